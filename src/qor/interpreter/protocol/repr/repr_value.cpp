/*
 * Turns interpreter values into their repr and str texts. Render::value writes immediate values
 * itself and sends heap values through dispatch to a writer for their kind, while a visited set
 * shared by the walk cuts cycles. Output goes to a TextSink that may refuse a write, which ends
 * the walk with an error. repr_text runs the walk into a writer that truncates at a budget, and
 * repr_plain into one bound by the run's memory limit and clock. repr_as_str and py_str build
 * string values on top of that, taking shortcuts where no walk is needed.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/module_names.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/protocol/identity.hpp"
#include "qor/interpreter/protocol/repr/render.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Long texts are escaped piece by piece, so that a bounded writer stops early and no escaped
// copy of a whole huge text is ever built.
constexpr std::size_t kEscapeChunk = 4096;

// An interned big integer of more bits than this has more than 4300 decimal digits.
constexpr std::size_t kMaxLiteralBits = 14284;

RunError digit_limit_error() {
  return RunError::exc(ExcType::ValueError,
                       "Exceeds the limit (4300 digits) for integer string conversion; use "
                       "sys.set_int_max_str_digits() to increase the limit");
}

// Written in place of a value that is still being written further up, so a list that holds itself
// shows "[...]" at the inner meeting and the recursion ends.
std::string_view visited_marker(HeapKind k) {
  switch (k) {
    case HeapKind::List:
    case HeapKind::Deque:
      return "[...]";
    case HeapKind::Tuple:
      return "(...)";
    case HeapKind::Dict:
      return "{...}";
    default:
      return "...";
  }
}

Written write_builtin(Render& r, Builtins b) {
  switch (b.kind) {
    case Builtins::Kind::Function:
      return r.putf("<built-in function {}>", builtin_name(b.function));
    case Builtins::Kind::ExcType:
      return r.putf("<class '{}'>", exception_kind_name(b.exc_type));
    case Builtins::Kind::Type:
      break;
  }
  // Only types get this far. An instance class keeps its name with the class object, so it needs
  // the heap and the interns, while the other types are named without them.
  if (b.type.kind == TypeKind::Instance) {
    return r.putf("<class '{}'>", class_name(r.heap, b.type.class_id(), r.interns));
  }
  if (b.type.kind == TypeKind::Exception) {
    return r.putf("<class '{}'>", exception_kind_name(b.type.exc_type()));
  }
  return r.putf("<class '{}'>", b.type.name());
}

Written write_marker(Render& r, StringId id) {
  // These three markers do not take the "typing." prefix, so they are handled before the general
  // case. The range check must precede the cast below, which would cut an id too large for 16 bits
  // down to some other code.
  if (id == kStdoutMarker) return r.put("<stdout>");
  if (id == kStderrMarker) return r.put("<stderr>");
  if (id == kUnionMarker) return r.put("<class 'typing.Union'>");
  uint32_t code = raw(id);
  if (code < kFirstStaticString || code >= kFirstStaticString + kStaticStringCount) {
    throw InternalFault("Invalid static string ID");
  }
  return r.putf("typing.{}", static_string_text(static_cast<uint16_t>(code)));
}

}  // namespace

std::expected<std::string, RunError> bigint_decimal(const BigInt& v) {
  // 2^14284 < 10^4300 < 2^14286: only values in between need their digits counted.
  std::size_t bits = v.bit_length();
  // A value this large is refused before the costly decimal conversion.
  if (bits > kMaxLiteralBits + 2) return std::unexpected(digit_limit_error());
  std::string text = v.to_decimal();
  // The minus sign is not a digit: the negative of 10^4299 has 4301 characters but 4300 digits,
  // and passes.
  if (text.size() - (v.sign() < 0 ? 1 : 0) > 4300) return std::unexpected(digit_limit_error());
  return text;
}

// Empty when the tracker grants no further level, so a caller must test the result before it goes
// deeper.
std::optional<NestingLevel> Render::enter() {
  auto level = NestedLevel::enter(heap.tracker());
  if (!level) return std::nullopt;
  return std::move(*level);
}

bool Render::deadline_passed(std::size_t p) {
  // The clock is read only at positions 63, 127, 191 and so on, which keeps long loops cheap. A
  // true result also leaves the expiry recorded in the tracker; without a time limit the answer is
  // false.
  if (p % 64 != 63) return false;
  ResourceTracker& t = heap.tracker();
  const auto& limit = t.limits().time_limit;
  if (!limit) return false;
  Duration elapsed = t.elapsed_time();
  if (!(elapsed > *limit)) return false;
  t.record_expired_deadline(elapsed);
  return true;
}

Written Render::str_repr(std::string_view utf8) {
  // The quote is chosen from the whole text, before it is cut, because the pieces and both ends
  // must agree on it even if a quote character first appears in the last piece.
  char quote = str_repr_quote(utf8);
  char q[1] = {quote};
  QOR_TRY(put({q, 1}));
  std::string piece;
  while (!utf8.empty()) {
    // The cut falls on a character boundary, so no multi-byte character is split between two
    // pieces. The loop relies on n being at least 1 for a non-empty text.
    std::size_t n = utf8_prefix_at_boundary(utf8, kEscapeChunk);
    piece.clear();
    append_str_repr_body(piece, utf8.substr(0, n), quote);
    QOR_TRY(put(piece));
    utf8.remove_prefix(n);
  }
  return put({q, 1});
}

Written Render::bytes_repr(std::span<const uint8_t> bytes) {
  char quote = bytes_repr_quote(bytes);
  char open[2] = {'b', quote};
  QOR_TRY(put({open, 2}));
  std::string piece;
  while (!bytes.empty()) {
    // Bytes can be cut anywhere, unlike UTF-8 text: 10'000 bytes go out as pieces of 4096, 4096
    // and 1808.
    std::size_t n = std::min(bytes.size(), kEscapeChunk);
    piece.clear();
    append_bytes_repr_body(piece, bytes.first(n), quote);
    QOR_TRY(put(piece));
    bytes = bytes.subspan(n);
  }
  return put({&quote, 1});
}

Written Render::identity_hex(const Value& v) {
  Identity id = value_identity(v);
  // The low half is padded to 16 digits when a high half precedes it. With high = 1 and low =
  // 0x2a, an unpadded "12a" would stand for a different number.
  if (id.high != 0) return putf("{:x}{:016x}", id.high, id.low);
  return putf("{:x}", id.low);
}

std::string Render::name_text(const HeapName& name) const {
  if (const auto* id = std::get_if<StringId>(&name)) return std::string(interns.get_str(*id));
  return std::get<std::string>(name);
}

std::expected<std::string, RunError> Render::function_name(FunctionId id) const {
  std::optional<StringId> name;
  if (cx.hooks.function_name) name = cx.hooks.function_name(id);
  // A hook that is not set and a hook that does not know the id end in the same internal error.
  if (!name) return std::unexpected(RunError::internal("Function not found"));
  return std::string(interns.get_str(*name));
}

Written Render::value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Undefined:
      return put("Undefined");
    case ValueKind::Ellipsis:
      return put("Ellipsis");
    case ValueKind::NotImplemented:
      return put("NotImplemented");
    case ValueKind::None:
      return put("None");
    case ValueKind::Bool:
      return put(v.as_bool() ? "True" : "False");
    case ValueKind::Int:
      return putf("{}", v.as_int());
    case ValueKind::Float: {
      std::string text;
      append_float_repr(text, v.as_float());
      return put(text);
    }
    case ValueKind::InternString:
      return str_repr(interns.get_str(v.as_string_id()));
    case ValueKind::InternBytes:
      return bytes_repr(interns.get_bytes(v.as_bytes_id()));
    case ValueKind::InternLongInt: {
      const BigInt& big = interns.get_long_int(v.as_long_int_id());
      if (big.bit_length() > kMaxLiteralBits) return std::unexpected(digit_limit_error());
      return put(big.to_decimal());
    }
    case ValueKind::Builtin:
      return write_builtin(*this, v.as_builtin());
    case ValueKind::ModuleFunction:
      QOR_TRY(putf("<function {} at 0x", module_function_name(v.as_module_function())));
      QOR_TRY(identity_hex(v));
      return put(">");
    case ValueKind::DefFunction: {
      auto name = QOR_TRY(function_name(v.as_function_id()));
      QOR_TRY(putf("<function '{}' at 0x", name));
      QOR_TRY(identity_hex(v));
      return put(">");
    }
    case ValueKind::Marker:
      return write_marker(*this, v.as_marker());
    case ValueKind::Property:
      return put("<property Os(GetEnviron)>");
    case ValueKind::Ref:
      break;
  }
  HeapId id = v.as_ref();
  HeapKind kind = heap_kind(heap.get(id));
  // The set holds the ids on the path from the root to here, so finding one means a cycle.
  // Instances go on without being added at this point; the check catches them only if their id was
  // put in elsewhere.
  if (visited_.contains(id)) return put(visited_marker(kind));
  if (kind == HeapKind::Instance) return dispatch(id);
  visited_.insert(id);
  auto w = dispatch(id);
  // The erase runs on failure too, since the result is kept in `w` and not returned early, and the
  // set belongs to the caller. It also lets a list that occurs twice side by side be written in
  // full both times.
  visited_.erase(id);
  return w;
}

Written Render::dispatch(HeapId id) {
  HeapReader reader = HeapReader::read_ptr(heap, id);
  const HeapData& d = reader.data();
  HeapKind k = heap_kind(d);
  if (k == HeapKind::Str) return str_repr(std::get<StrData>(d).text);
  if (k == HeapKind::Bytes) return bytes_repr(std::get<BytesData>(d).bytes);
  // Containers and objects receive this Render, so their writers can come back through value() for
  // nested values with the same sink and visited set.
  if (is_container_kind(k)) return repr_container(*this, id, d);
  if (is_temporal_kind(k)) return repr_temporal(*this, d);
  return repr_object(*this, id, d);
}

std::expected<void, RunError> repr_value(const ValueContext& cx, const Value& v, TextSink& sink,
                                         ReprVisited& visited) {
  Render r(cx, sink, visited);
  return r.value(v);
}

std::expected<std::string, RunError> repr_text(const ValueContext& cx, const Value& v,
                                               std::size_t budget) {
  BoundedWriter writer(budget);
  ReprVisited visited;
  auto w = repr_value(cx, v, writer, visited);
  if (!w) {
    // Only the writer's own refusal is absorbed: it happens exactly when the budget ran out.
    const RunError& e = w.error();
    // All three conditions are needed: the writer may have truncated while the walk failed for
    // another reason, and that error must reach the caller.
    bool budget_failure = writer.truncated() && e.kind() == RunError::Kind::Internal &&
                          e.message() == kSinkFailureText;
    if (!budget_failure) return std::unexpected(std::move(w.error()));
  }
  std::string text = writer.take_buffer();
  // The ellipsis is added after the writer has stopped, so it comes on top of the text kept within
  // the budget.
  if (writer.truncated()) text += "\u2026";
  return text;
}

namespace {

// A text that may not grow past the run's memory bound: a structure that holds one large
// container many times has a repr far larger than itself. Such a text would take seconds to
// write and, growing by doubling, copies of hundreds of megabytes that read no clock; so past
// one block the text is kept in blocks that never move, the clock is read after every few
// megabytes appended, and the blocks are joined once at the end, in slices with a reading of the
// clock between them.
constexpr std::size_t kBlockBytes = std::size_t{16} << 20;
// Counted in bytes and not in writes, so thousands of tiny pieces share one reading of the clock.
constexpr std::size_t kTimedAppendBytes = std::size_t{4} << 20;

// The block list is never empty before take(), and size_ is the sum of the block sizes. A refused
// write returns just false; the reason stays in requested_ for memory or expired_ for time, and
// the owner must look there.
class LimitedSink final : public TextSink {
 public:
  LimitedSink(std::size_t limit, const ResourceTracker& tracker)
      : limit_(limit), tracker_(tracker) {
    blocks_.emplace_back();
  }
  bool write_str(std::string_view text) override {
    // The room left is found by subtraction from a clamped size, so it cannot wrap. With a limit
    // of 100 and 90 held, a text of 20 exceeds the room of 10 and 110 is noted as requested.
    if (text.size() > limit_ - std::min(limit_, size_)) {
      requested_ = size_ + text.size();
      return false;
    }
    // The incoming text counts as well, so a single piece of 4 MiB or more is preceded by a
    // reading of the clock.
    if (size_ + text.size() - checked_at_ >= kTimedAppendBytes) {
      checked_at_ = size_;
      if (!clock_ok()) return false;
    }
    std::string* block = &blocks_.back();
    // An empty block accepts a text of whatever size, so an oversized one does not leave an empty
    // block behind. The first block is not reserved, which keeps short texts from claiming 16 MiB.
    if (block->size() + text.size() > kBlockBytes && !block->empty()) {
      block = &blocks_.emplace_back();
      block->reserve(std::max(kBlockBytes, text.size()));
    }
    block->append(text);
    size_ += text.size();
    return true;
  }
  std::optional<std::size_t> requested() const { return requested_; }
  const std::optional<ResourceError>& expired() const { return expired_; }

  // The whole text; nothing once the deadline passed while the blocks were joined.
  std::optional<std::string> take() {
    // A text that fits in one block is moved out, with no copy and no further reading of the
    // clock.
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::string out;
    out.reserve(size_);
    for (std::string& b : blocks_) {
      if (!clock_ok()) return std::nullopt;
      out.append(b);
      // Swapping with an empty string frees the block at once, where clear() could keep its
      // capacity, so memory held by the blocks shrinks as the joined text fills.
      std::string().swap(b);
    }
    return out;
  }

 private:
  bool clock_ok() {
    if (auto t = tracker_.check_time(); !t) {
      // Kept because write_str and take can report only that they stopped, not why.
      expired_ = t.error();
      return false;
    }
    return true;
  }

  std::size_t limit_;
  const ResourceTracker& tracker_;
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
  std::optional<std::size_t> requested_;
  std::optional<ResourceError> expired_;
  std::size_t checked_at_ = 0;  // the text's size at the last reading of the clock
};

}  // namespace

std::expected<std::string, RunError> repr_plain(const ValueContext& cx, const Value& v) {
  std::size_t limit = cx.heap.tracker().total_limit();
  LimitedSink sink(limit, cx.heap.tracker());
  ReprVisited visited;
  auto w = repr_value(cx, v, sink, visited);
  // The sink's own reasons are looked at before `w`, whose error says only that a write failed. In
  // this order the caller gets the memory or time error behind it.
  if (sink.requested()) {
    return std::unexpected(ResourceError::memory(limit, *sink.requested()).to_run_error());
  }
  if (sink.expired()) return std::unexpected(sink.expired()->to_run_error());
  if (!w) return std::unexpected(std::move(w.error()));
  std::optional<std::string> text = sink.take();
  // take() returns nothing only after clock_ok has stored an error, so expired() holds a value
  // here.
  if (!text) return std::unexpected(sink.expired()->to_run_error());
  return std::move(*text);
}

namespace {

std::expected<Value, RunError> text_value(Heap& heap, std::string_view text) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// The same for a text the caller gives up: a repr can be hundreds of megabytes, so it becomes
// the value's storage instead of being copied.
std::expected<Value, RunError> text_value(Heap& heap, std::string&& text) {
  // An empty or one-byte text takes the copying overload and its str_value_from_text. Longer ones
  // are allocated directly below, so the size check has to be made here first.
  if (text.size() <= 1) return text_value(heap, std::string_view(text));
  if (auto ok = heap.tracker().check_result_size(text.size()); !ok)
    return std::unexpected(ok.error().to_run_error());
  auto id = heap.alloc(StrData{std::move(text), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace

std::expected<Value, RunError> repr_as_str(const ValueContext& cx, const Value& v) {
  // None and the booleans map to interned strings and small integers are formatted directly, so
  // these cases skip the sink and the walk.
  switch (v.kind()) {
    case ValueKind::None:
      return Value::intern_string(sid(StaticString::NoneRepr));
    case ValueKind::Bool:
      return Value::intern_string(
          sid(v.as_bool() ? StaticString::TrueRepr : StaticString::FalseRepr));
    case ValueKind::Int:
      return text_value(cx.heap, fmt::format("{}", v.as_int()));
    default:
      break;
  }
  auto text = QOR_TRY(repr_plain(cx, v));
  return text_value(cx.heap, std::move(text));
}

std::string exception_str_text(const SimpleException& exc) {
  if (!exc.arg) return {};
  // A KeyError shows its argument quoted, so the argument k reads 'k' with the quotes, while other
  // exceptions show theirs as it stands.
  if (exc.exc_type == ExcType::KeyError) return str_repr(*exc.arg);
  return *exc.arg;
}

std::expected<std::optional<std::string>, RunError> call_user_repr_method(const ValueContext& cx,
                                                                          HeapId instance,
                                                                          std::string_view method) {
  Heap& heap = cx.heap;
  // An empty optional means there is no such method and the caller should fall back; an error
  // means the call failed or returned a non-string. Looking in the class first means an attribute
  // set only on the instance does not count.
  if (!class_lookup_str(heap, instance_class(heap, instance), method, cx.interns)) {
    return std::optional<std::string>();
  }
  auto r =
      instance_get_attr_slot(heap, instance, method, std::nullopt, cx.interns, cx.program_call());
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::optional<std::string>();
  Value result = **r;
  auto text = str_text(result, heap, cx.interns);
  if (!text) {
    // The type name is read before the release, since `result` may be gone afterwards.
    std::string type = result.type_name(heap, cx.interns);
    heap.release(result);
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("{} returned non-string (type {})", method, type)));
  }
  // `text` is a view that may point into `result`, so it is copied before the reference is given
  // up.
  std::string owned(*text);
  heap.release(result);
  return std::optional<std::string>(std::move(owned));
}

std::expected<Value, RunError> py_str(const ValueContext& cx, const Value& v) {
  Heap& heap = cx.heap;
  if (v.is(ValueKind::InternString)) return v;
  if (!v.is_ref()) return repr_as_str(cx, v);
  HeapId id = v.as_ref();
  std::string text;
  {
    // The reader lives only inside this block. `text` owns its characters, so the allocation after
    // the block uses nothing borrowed from the reader.
    HeapReader reader = HeapReader::read_ptr(heap, id);
    const HeapData& d = reader.data();
    switch (heap_kind(d)) {
      case HeapKind::Str:
        return heap.clone_value(v);
      case HeapKind::Instance: {
        auto s = QOR_TRY(call_user_repr_method(cx, id, "__str__"));
        if (s) return text_value(heap, *s);
        // A class without __str__ falls back to its repr.
        auto r = QOR_TRY(repr_plain(cx, v));
        text = std::move(r);
        break;
      }
      case HeapKind::Exception:
        text = exception_str_text(std::get<ExceptionObjData>(d).exc);
        break;
      case HeapKind::LongInt: {
        auto r = QOR_TRY(bigint_decimal(std::get<LongIntData>(d).value));
        text = std::move(r);
        break;
      }
      case HeapKind::Path:
        text = std::get<PathData>(d).text;
        break;
      case HeapKind::BoundMethod:
        text = "<bound method>";
        break;
      default:
        // Date and time kinds have a str form of their own; for the kinds that remain, str is the
        // same as repr.
        if (is_temporal_kind(heap_kind(d))) {
          text = temporal_str(heap, d);
          break;
        }
        auto r = QOR_TRY(repr_plain(cx, v));
        text = std::move(r);
        break;
    }
  }
  return text_value(heap, std::move(text));
}

std::expected<std::string_view, RunError> expect_str(const Value& v, const Heap& heap,
                                                     const Interns& interns) {
  // The view borrows its characters from the value's storage or the interns, so it must not be
  // used after `v` is released.
  if (auto t = str_text(v, heap, interns)) return *t;
  return std::unexpected(RunError::exc(
      ExcType::TypeError, fmt::format("expected string, not {}", v.type_name(heap, interns))));
}

std::expected<std::string, RunError> take_str_text(Value v, Heap& heap, const Interns& interns) {
  // `v` is consumed on success and on failure alike. Both the copied text and the error message,
  // which names the type of `v`, are finished before the release below.
  auto t = expect_str(v, heap, interns);
  std::expected<std::string, RunError> out =
      t ? std::expected<std::string, RunError>(std::string(*t))
        : std::unexpected(std::move(t.error()));
  heap.release(v);
  return out;
}

std::string module_function_name(ModuleFunction f) {
  return std::string(module_function_display_name(f));
}

}  // namespace qor::interp
