// Formatting and slice opcodes: FormatValue (conversion and format spec of one f-string field),
// BuildFString (joining the pieces) and BuildSlice.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/bytecode/op.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/format/apply.hpp"
#include "qor/interpreter/format/float_text.hpp"
#include "qor/interpreter/format/strftime.hpp"
#include "qor/interpreter/front/prepare/format_spec.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/unicode/unicode.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// The short formatted fields of f-strings still being built. A field's text of at most
// kPieceText bytes is kept here, and the value stack holds a marker in its place: an int, the
// piece's serial. Nothing else ever lies where a marker does: the pieces BuildFString joins and
// the computed spec FormatValue reads are strs (constants or FormatValue results), never ints.
// The pieces are in the order of their stack positions, as their markers are. A marker leaves
// the stack only through BuildFString or FormatValue, which take its piece, or through an
// unwinding that drops it; a piece whose position is at or above the stack's top is then stale
// and goes when the next piece is kept. So the pieces never outnumber the stack's values, and
// at most kMaxPieces are kept (a field beyond that becomes a str value as before).
//
// Pieces are kept and dropped only while no asyncio scheduler exists (once made it stays): tasks
// swap the value stack, so a position then no longer tells a stale piece from a live one. With a
// scheduler, fields become str values as before, and pieces kept earlier are still read.
struct FStringPieces {
  static constexpr std::size_t kPieceText = 23;
  static constexpr std::size_t kMaxPieces = 64;
  struct Piece {
    std::size_t position;
    int64_t serial;
    uint8_t size;
    char text[kPieceText];
  };
  std::vector<Piece> pieces;
  int64_t next_serial = 0;
};

namespace {

// Keeps `text` as the piece of a marker pushed onto the stack; false when it cannot.
bool push_piece(Vm& vm, std::string_view text) {
  if (text.size() > FStringPieces::kPieceText || vm.scheduler) return false;
  if (!vm.fstring_pieces) vm.fstring_pieces = std::make_shared<FStringPieces>();
  FStringPieces& fp = *vm.fstring_pieces;
  std::size_t position = vm.stack.size();
  while (!fp.pieces.empty() && fp.pieces.back().position >= position) fp.pieces.pop_back();
  if (fp.pieces.size() >= FStringPieces::kMaxPieces) return false;
  FStringPieces::Piece& p = fp.pieces.emplace_back();
  p.position = position;
  p.serial = fp.next_serial++;
  p.size = static_cast<uint8_t>(text.size());
  std::memcpy(p.text, text.data(), text.size());
  vm.push(Value::from_int(p.serial));
  return true;
}

// The kept piece of the marker `marker` at stack position `position` (it stays kept).
std::string_view piece_text(Vm& vm, std::size_t position, const Value& marker) {
  if (vm.fstring_pieces) {
    auto& pieces = vm.fstring_pieces->pieces;
    for (std::size_t i = pieces.size(); i-- > 0 && pieces[i].position >= position;) {
      const FStringPieces::Piece& p = pieces[i];
      if (p.position == position && p.serial == marker.as_int()) return {p.text, p.size};
    }
  }
  throw InternalFault("f-string piece without its kept text");
}

// Drops the kept pieces at stack positions `from` and above (taken, or stale).
void drop_pieces(Vm& vm, std::size_t from) {
  if (!vm.fstring_pieces || vm.scheduler) return;
  auto& pieces = vm.fstring_pieces->pieces;
  while (!pieces.empty() && pieces.back().position >= from) pieces.pop_back();
}

RunError value_error(std::string msg) { return RunError::exc(ExcType::ValueError, std::move(msg)); }

// A built text as a str value, as `vm_text_value` makes it. A str is charged by its storage's
// capacity, so a text whose storage is exactly its size becomes the str's own storage (the
// charge a copy would have); any other is copied.
VmResult text_value_taking(Vm& vm, std::string&& text) {
  if (text.size() <= 15 || text.capacity() != text.size()) return vm_text_value(vm, text);
  if (auto ok = vm.heap.tracker().check_result_size(text.size()); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  auto id = vm.heap.alloc(StrData{std::move(text), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

FormatSpec unpack_spec(uint64_t v) {
  FormatSpec s;
  s.fill = static_cast<char32_t>(v & 0xff);
  uint64_t align = (v >> 8) & 7;
  s.align = align <= 4 ? static_cast<FormatAlign>(align) : FormatAlign::None;
  s.sign = static_cast<FormatSign>((v >> 11) & 3);
  s.zero = ((v >> 13) & 1) != 0;
  s.width = (v >> 14) & ((uint64_t{1} << 20) - 1);
  uint64_t prec = (v >> 34) & ((uint64_t{1} << 21) - 1);
  if (prec) s.precision = prec - 1;
  uint64_t type = (v >> 55) & 31;
  s.type = type <= 15 ? static_cast<uint8_t>(type) : 0;
  uint64_t grouping = (v >> 60) & 3;
  s.grouping = grouping <= 2 ? static_cast<FormatGrouping>(grouping) : FormatGrouping::None;
  s.alternate = ((v >> 62) & 1) != 0;
  return s;
}

FormatContext format_context(Vm& vm) {
  return FormatContext{vm.heap, vm.interns, [&vm](Value v) { return vm_str_text(vm, v); }};
}

// The repr of a str of printable ASCII without quote or backslash: the text in single quotes,
// as the repr protocol writes it; nothing for any other text.
std::optional<std::string> plain_str_repr(Vm& vm, const Value& v) {
  auto t = vm_str_view(vm, v);
  if (!t) return std::nullopt;
  for (char c : *t) {
    if (c < 0x20 || c > 0x7e || c == '\'' || c == '\\') return std::nullopt;
  }
  std::string out;
  out.reserve(t->size() + 2);
  out += '\'';
  out += *t;
  out += '\'';
  return out;
}

std::expected<std::string, RunError> convert(Vm& vm, const Value& v, int conversion) {
  if (conversion == 2) {
    if (auto r = plain_str_repr(vm, v)) return std::move(*r);
    return vm_repr_text(vm, v);
  }
  if (conversion == 3) {
    auto r = QOR_TRY(vm_repr_text(vm, v));
    return ascii_escape(r);
  }
  return vm_str_text(vm, v);
}

// The text a packed specification was written as, in its one canonical spelling (an explicit
// space fill before an alignment is the default and is not written back).
std::string packed_spec_text(const FormatSpec& s) {
  std::string out;
  if (s.align != FormatAlign::None) {
    if (s.fill != U' ') unicode::append_utf8(out, s.fill);
    out += "\0<>^="[static_cast<int>(s.align)];
  }
  if (s.sign != FormatSign::None) out += "\0+- "[static_cast<int>(s.sign)];
  if (s.alternate) out += '#';
  if (s.zero) out += '0';
  if (s.width) out += std::to_string(s.width);
  if (s.grouping != FormatGrouping::None) out += s.grouping == FormatGrouping::Comma ? ',' : '_';
  if (s.precision) out += "." + std::to_string(*s.precision);
  if (s.type) out += "bcdeEfFgGnosxX%"[s.type - 1];
  return out;
}

// A date, datetime or time field hands its specification text to its strftime: an empty text
// formats as str(value). Nothing for any other value.
std::optional<std::expected<std::string, RunError>> format_temporal(Vm& vm, Value v,
                                                                    const Value& spec,
                                                                    bool packed) {
  if (!v.is_ref()) return std::nullopt;
  const HeapData& data = vm.heap.get(v.as_ref());
  const bool temporal = std::holds_alternative<DateData>(data) ||
                        std::holds_alternative<DateTimeData>(data) ||
                        std::holds_alternative<TimeData>(data);
  if (!temporal) return std::nullopt;
  std::string text;
  if (packed) {
    text = packed_spec_text(unpack_spec(static_cast<uint64_t>(spec.as_int())));
  } else {
    auto t = vm_str_text(vm, spec);
    if (!t) return std::unexpected(std::move(t.error()));
    text = std::move(*t);
  }
  if (text.empty()) return vm_str_text(vm, v);
  const ResourceTracker* tracker = &vm.heap.tracker();
  const HeapData& again = vm.heap.get(v.as_ref());
  if (const auto* d = std::get_if<DateData>(&again)) return date_strftime(*d, text, tracker);
  if (const auto* dt = std::get_if<DateTimeData>(&again))
    return datetime_strftime(*dt, text, tracker);
  return time_strftime(std::get<TimeData>(again), text, tracker);
}

// The text of an int with `d` or no type, or a finite float with `.Nf`, under a spec that sets
// nothing else but a width (numbers align right; an int's zero flag pads after the sign),
// written into `buf`; nothing for any other value or spec. The text is the general
// formatting's: the same digits (exact conversions both), sign and padding.
std::optional<std::string_view> plain_number_text(const Value& v, const FormatSpec& s,
                                                  std::array<char, 48>& buf) {
  // The zero flag without an explicit fill or align sets the fill to '0' as well.
  if ((s.fill != U' ' && !(s.zero && s.fill == U'0')) || s.align != FormatAlign::None ||
      s.sign != FormatSign::None || s.z || s.alternate || s.grouping != FormatGrouping::None ||
      s.fraction_grouping != FormatGrouping::None || s.width > 24) {
    return std::nullopt;
  }
  constexpr uint8_t kTypeD = 3, kTypeF = 6;  // 1 + the index in "bcdeEfFgGnosxX%"
  char* const end = buf.data() + buf.size();
  char* start = buf.data() + 24;  // room for the padding before the text
  std::to_chars_result r;
  if (v.is(ValueKind::Int) && (s.type == 0 || s.type == kTypeD) && !s.precision) {
    r = std::to_chars(start, end, v.as_int());
  } else if (v.is(ValueKind::Float) && s.type == kTypeF && s.precision && *s.precision <= 15 &&
             !s.zero && std::isfinite(v.as_float()) && std::fabs(v.as_float()) < 1e15) {
    // As many bytes as the conversion may write; a text longer than the room left takes the
    // general path.
    char text[33];
    auto n = static_cast<std::size_t>(
        write_small_fixed(text, v.as_float(), static_cast<unsigned>(*s.precision)) - text);
    if (n > static_cast<std::size_t>(end - start)) return std::nullopt;
    std::memcpy(start, text, n);
    r = {start + n, std::errc()};
  } else {
    return std::nullopt;
  }
  if (r.ec != std::errc()) return std::nullopt;
  auto len = static_cast<std::size_t>(r.ptr - start);
  if (s.width > len) {
    std::size_t pad = s.width - len;
    start -= pad;
    if (s.zero) {
      // Zeros go after a sign: the sign moves to the front.
      bool negative = start[pad] == '-';
      std::memset(start, '0', pad + negative);
      if (negative) start[0] = '-';
    } else {
      std::memset(start, ' ', pad);
    }
    len = s.width;
  }
  return std::string_view(start, len);
}

}  // namespace

VmStatus op_format_value(Vm& vm, uint8_t flags) {
  std::optional<Value> spec;
  if (flags & 4) {
    spec = vm.pop();
    // A computed spec kept as a piece becomes the str it stands for (computed specs are rare).
    if (!(flags & 8) && spec->is(ValueKind::Int)) {
      auto text = vm_text_value(vm, piece_text(vm, vm.stack.size(), *spec));
      drop_pieces(vm, vm.stack.size());
      if (!text) {
        vm.heap.release(vm.pop());
        return std::unexpected(std::move(text.error()));
      }
      spec = *text;
    }
  }
  Value v = vm.pop();
  int conversion = flags & 3;
  // A str field without conversion or spec is its own text: the value itself is the piece.
  if (!spec && conversion == 0 && vm_str_view(vm, v)) {
    vm.push(v);
    return {};
  }
  // True, False and None have one text whatever the conversion: the static str.
  if (!spec && (v.is(ValueKind::Bool) || v.is(ValueKind::None))) {
    StaticString t = v.is(ValueKind::None) ? StaticString::NoneRepr
                     : v.as_bool()         ? StaticString::TrueRepr
                                           : StaticString::FalseRepr;
    vm.push(Value::intern_string(sid(t)));
    return {};
  }
  auto done = [&](std::expected<std::string, RunError> text) -> VmStatus {
    if (spec) vm.heap.release(*spec);
    vm.heap.release(v);
    if (!text) return std::unexpected(std::move(text.error()));
    // A short text (two bytes or more: shorter ones are interned) waits beside the stack for
    // the join instead of becoming a str value first.
    if (text->size() >= 2 && push_piece(vm, *text)) return {};
    VmResult r = text_value_taking(vm, std::move(*text));
    if (!r) return std::unexpected(std::move(r.error()));
    vm.push(*r);
    return {};
  };
  if (!spec) return done(convert(vm, v, conversion));
  if (conversion == 0) {
    if (auto text = format_temporal(vm, v, *spec, (flags & 8) != 0)) return done(std::move(*text));
  }
  FormatSpec s;
  if (flags & 8) {
    if (!spec->is(ValueKind::Int)) throw InternalFault("FormatValue: static spec must be an Int");
    s = unpack_spec(static_cast<uint64_t>(spec->as_int()));
    std::array<char, 48> buf;
    if (conversion == 0) {
      if (auto t = plain_number_text(v, s, buf)) {
        if (t->size() >= 2 && push_piece(vm, *t)) return {};
        return done(std::string(*t));
      }
    }
  } else {
    auto text = vm_str_text(vm, *spec);
    if (!text) return done(std::unexpected(std::move(text.error())));
    auto parsed = FormatSpec::parse(*text);
    if (!parsed) {
      std::string msg = format_spec_error(parsed.error());
      using K = FormatSpec::Error::Kind;
      if (parsed.error().kind == K::Invalid || parsed.error().kind == K::Overflow ||
          parsed.error().kind == K::UnknownType) {
        msg += fmt::format(" for object of type '{}'", vm.type_name(v));
      }
      return done(std::unexpected(value_error(msg)));
    }
    s = *parsed;
  }
  // A huge width fails before any text is built.
  std::size_t fill_len = s.fill < 0x80 ? 1 : s.fill < 0x800 ? 2 : s.fill < 0x10000 ? 3 : 4;
  __int128 requested = static_cast<__int128>(s.width) * fill_len;
  auto limit = vm.heap.tracker().limits().max_memory;
  if (requested >= 100001 && limit && static_cast<__int128>(*limit) < requested) {
    return done(std::unexpected(
        ResourceError::memory(*limit,
                              static_cast<std::size_t>(std::min<__int128>(requested, SIZE_MAX)))
            .to_run_error()));
  }
  if (requested > static_cast<__int128>(vm.heap.tracker().total_limit())) {
    return done(std::unexpected(
        ResourceError::memory(vm.heap.tracker().total_limit(),
                              static_cast<std::size_t>(std::min<__int128>(requested, SIZE_MAX)))
            .to_run_error()));
  }
  if (conversion != 0) {
    auto text = convert(vm, v, conversion);
    if (!text) return done(std::move(text));
    if (auto ok = s.check_str(); !ok) return done(std::unexpected(std::move(ok.error())));
    return done(format_str_with_spec(*text, s));
  }
  auto text = format_with_spec(v, s, format_context(vm));
  if (!text || text->size() <= kLargeResultThreshold) return done(std::move(text));
  // A long text (a precision may ask for hundreds of megabytes) becomes the str's own storage
  // instead of being copied into it.
  auto ok = vm.heap.tracker().check_result_size(text->size());
  auto id = ok ? vm.heap.alloc(StrData{std::move(*text), 0})
               : std::expected<HeapId, ResourceError>(std::unexpected(ok.error()));
  vm.heap.release(*spec);
  vm.heap.release(v);
  if (!id) return std::unexpected(id.error().to_run_error());
  vm.push(Value::ref(*id));
  return {};
}

VmStatus op_build_fstring(Vm& vm, uint16_t n) {
  if (n > vm.stack.size()) throw InternalFault("index out of range: drain_stack_top");
  std::size_t base = vm.stack.size() - n;
  // A piece's text: a str's own, or a kept piece's (a marker); nothing for any other value.
  auto piece_view = [&](std::size_t i) -> std::optional<std::string_view> {
    const Value& v = vm.stack[i];
    if (v.is(ValueKind::Int)) return piece_text(vm, i, v);
    return vm_str_view(vm, v);
  };
  // A single str piece is the whole text: a long formatted field is not copied again.
  if (n == 1 && vm_str_view(vm, vm.stack[base])) return {};
  // The pieces are read where they lie (by index: a piece converted by str() may run program
  // code that pushes). Pieces that all are strs are measured first and written once into a
  // result of exactly their size.
  constexpr std::size_t kMeasured = 16;
  std::array<std::string_view, kMeasured> texts;
  std::size_t size = 0;
  bool all_str = n <= kMeasured;
  for (std::size_t i = 0; i < n && all_str; ++i) {
    if (auto t = piece_view(base + i)) {
      texts[i] = *t;
      size += t->size();
    } else {
      all_str = false;
    }
  }
  std::string out;
  std::optional<RunError> err;
  if (all_str) {
    // The texts stay where they are: no program code runs while they are copied.
    out = std::string(size, '\0');  // storage of exactly `size` bytes
    char* at = out.data();
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(at, texts[i].data(), texts[i].size());
      at += texts[i].size();
    }
  } else {
    for (std::size_t i = base; i < base + n; ++i) {
      if (auto t = piece_view(i)) {
        out += *t;
        continue;
      }
      auto t = vm_str_text(vm, vm.stack[i]);
      if (!t) {
        err.emplace(std::move(t.error()));
        break;
      }
      out += *t;
    }
  }
  drop_pieces(vm, base);
  for (std::size_t i = base; i < base + n; ++i) vm.heap.release(vm.stack[i]);
  vm.stack.resize(base);
  if (err) return std::unexpected(std::move(*err));
  if (out.size() > kLargeResultThreshold) {
    // A long text becomes the str's own storage.
    if (auto ok = vm.heap.tracker().check_result_size(out.size()); !ok)
      return std::unexpected(ok.error().to_run_error());
    auto id = vm.heap.alloc(StrData{std::move(out), 0});
    if (!id) return std::unexpected(id.error().to_run_error());
    vm.push(Value::ref(*id));
    return {};
  }
  auto r = QOR_TRY(text_value_taking(vm, std::move(out)));
  vm.push(r);
  return {};
}

// A bound of a slice, from slice() or the slice syntax alike: None is absent; an int-like value
// (or an instance through its __index__) is read as a signed 64-bit integer, big integers
// saturating at the bounds.
std::expected<std::optional<int64_t>, RunError> slice_bound(Vm& vm, const Value& v) {
  if (v.is(ValueKind::None)) return std::nullopt;
  if (v.is(ValueKind::Int)) return v.as_int();
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  CallFromNative call = vm_util::native_call(vm);
  ArgConvertContext cx{vm.heap, vm.interns, call};
  auto r = QOR_TRY(index_protocol(v, cx));
  if (!r) {
    return std::unexpected(
        arg_type_error("slice indices must be integers or None or have an __index__ method"));
  }
  Value n = *r;
  auto num = as_number(vm.heap, vm.interns, n);
  std::optional<int64_t> out;
  if (num && num->kind == Number::Kind::Small) {
    out = num->small;
  } else if (num && num->kind == Number::Kind::Big) {
    out = num->big->sign() < 0 ? INT64_MIN : INT64_MAX;
  } else if (n.is(ValueKind::Bool)) {
    out = n.as_bool() ? 1 : 0;
  }
  vm.heap.release(n);
  if (!out) throw InternalFault("the index protocol gave a value that is no integer");
  return out;
}

VmStatus op_build_slice(Vm& vm) {
  // `text[a:b]` of an ASCII str: the slice's text at once, without a slice object; the
  // subscript after it is passed over.
  if (std::size_t subscr = vm.frame.ip;
      subscr < vm.frame.bytecode_len &&
      vm.frame.bytecode[subscr] == static_cast<uint8_t>(Opcode::BinarySubscr)) {
    if (std::optional<VmResult> r = vm_str_slice_at_once(vm)) {
      vm.instruction_start = subscr;
      vm.frame.ip = subscr + 1;
      if (!*r) return std::unexpected(std::move(r->error()));
      vm.push(**r);
      return {};
    }
  }
  Value step = vm.pop();
  Value stop = vm.pop();
  Value start = vm.pop();
  auto release = [&]() {
    vm.heap.release(start);
    vm.heap.release(stop);
    vm.heap.release(step);
  };
  SliceData s;
  for (auto [v, slot] :
       {std::pair{start, &s.start}, std::pair{stop, &s.stop}, std::pair{step, &s.step}}) {
    auto r = slice_bound(vm, v);
    if (!r) {
      release();
      return std::unexpected(std::move(r.error()));
    }
    *slot = *r;
  }
  release();
  auto id = vm.heap.alloc(s);
  if (!id) return std::unexpected(id.error().to_run_error());
  vm.push(Value::ref(*id));
  return {};
}

}  // namespace qor::interp
