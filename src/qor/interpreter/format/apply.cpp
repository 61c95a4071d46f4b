/*
 * Formats a value by reducing it to an Operand, guarding the size of the result, checking the
 * specification and then picking a presenter. The order of the checks decides which error is
 * reported when several apply. Strings branch off early to their own rules and padding, numbers go
 * on to the integer, big-integer or float presenters, and other values are converted through the
 * context's str_text and padded like strings. Failures come back as RunError, except a missing
 * str_text, which throws.
 */
#include "qor/interpreter/format/apply.hpp"

#include <fmt/format.h>

#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/format/float_text.hpp"
#include "qor/interpreter/format/number_text.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/unicode/unicode.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError value_error(std::string message) {
  return RunError::exc(ExcType::ValueError, std::move(message));
}

// The absent type counts as an integer type, and 'n' stands in both this list and the float one,
// so callers combine these tests with the operand's kind.
bool is_integer_type(char t) {
  return t == '\0' || t == 'b' || t == 'c' || t == 'd' || t == 'n' || t == 'o' || t == 'x' ||
         t == 'X';
}

bool is_float_type(char t) {
  return t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == 'n' ||
         t == '%';
}

// Every field at its default; the fractional grouping is not looked at.
bool is_plain_spec(const FormatSpec& s) {
  return s.fill == U' ' && s.align == FormatAlign::None && s.sign == FormatSign::None && !s.z &&
         !s.alternate && !s.zero && s.width == 0 && s.grouping == FormatGrouping::None &&
         !s.precision && s.type == 0;
}

// A saturating product of two sizes.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  // On overflow r holds the wrapped product, which could look small enough to pass the size guard,
  // so the maximum is returned in its place.
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Refuses a text of `bytes` before it is built, from the large-result threshold up: above the
// max memory, or when the run's live total could not take it. Such a text takes a while to
// write, so none is begun once the time limit has passed.
std::expected<void, RunError> guard_size(const Heap& heap, uint64_t bytes) {
  // A text of exactly the threshold still passes, and none of the limits is consulted for it.
  if (bytes <= kLargeResultThreshold) return {};
  std::size_t n = bytes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bytes);
  const ResourceTracker& tracker = heap.tracker();
  if (auto ok = tracker.check_result_size(n); !ok)
    return std::unexpected(ok.error().to_run_error());
  if (auto ok = tracker.check_growth(n); !ok) return std::unexpected(ok.error().to_run_error());
  if (auto ok = tracker.check_time(); !ok) return std::unexpected(ok.error().to_run_error());
  return {};
}

// The value as formatting sees it.
struct Operand {
  // Only the member that matches the kind is set. The big integer and the text are borrowed from
  // the heap or the interns, so an operand must not outlive them.
  enum class Kind : uint8_t { Int, BigInt, Float, Str, Other } kind = Kind::Other;
  int64_t i = 0;
  const BigInt* big = nullptr;
  double f = 0;
  std::string_view text;
};

Operand classify(Value v, const FormatContext& ctx) {
  Operand op;
  switch (v.kind()) {
    // A bool becomes 1 or 0 here, which is why format_with_spec has to produce "True" and "False"
    // before it classifies.
    case ValueKind::Bool:
      op.kind = Operand::Kind::Int;
      op.i = v.as_bool() ? 1 : 0;
      return op;
    case ValueKind::Int:
      op.kind = Operand::Kind::Int;
      op.i = v.as_int();
      return op;
    case ValueKind::Float:
      op.kind = Operand::Kind::Float;
      op.f = v.as_float();
      return op;
    case ValueKind::InternString:
      op.kind = Operand::Kind::Str;
      op.text = ctx.interns.get_str(v.as_string_id());
      return op;
    case ValueKind::InternLongInt:
      op.kind = Operand::Kind::BigInt;
      op.big = &ctx.interns.get_long_int(v.as_long_int_id());
      return op;
    case ValueKind::Ref: {
      const HeapData& data = ctx.heap.get(v.as_ref());
      if (auto* s = std::get_if<StrData>(&data)) {
        op.kind = Operand::Kind::Str;
        op.text = s->text;
      } else if (auto* l = std::get_if<LongIntData>(&data)) {
        op.kind = Operand::Kind::BigInt;
        op.big = &l->value;
      }
      // A heap object that is neither a string nor a big integer stays Other.
      return op;
    }
    default:
      return op;
  }
}

}  // namespace

// Call this only with a grouping set: None would be refused for 'c', and the message would name
// '_'. Letters without a case pass, even unknown ones, because the callers test the type itself
// afterwards.
std::expected<void, RunError> check_grouping_for_type(FormatGrouping grouping, char type,
                                                      FormatValueKind kind) {
  bool refused = false;
  switch (type) {
    case 'b':
    case 'o':
    case 'x':
    case 'X':
      refused = grouping == FormatGrouping::Comma;
      break;
    case 'c':
    case 'n':
    case 's':
      refused = true;
      break;
    case '\0':
      refused = kind != FormatValueKind::Number;
      break;
    default:
      break;
  }
  if (!refused) return {};
  // An absent type is reported as 's': a comma on a string with no type gives "Cannot specify ','
  // with 's'."
  return std::unexpected(value_error(fmt::format("Cannot specify '{}' with '{}'.",
                                                 grouping == FormatGrouping::Comma ? ',' : '_',
                                                 type == '\0' ? 's' : type)));
}

std::expected<void, RunError> FormatSpec::check_str() const {
  char t = format_type_letter(type);
  // Grouping is checked ahead of the type letter, so on a string ",x" complains about the comma,
  // while ",d" gets past this and fails as an unknown format code.
  if (grouping != FormatGrouping::None) {
    QOR_TRY(check_grouping_for_type(grouping, t, FormatValueKind::Str));
  }
  if (t != '\0' && t != 's')
    return std::unexpected(
        value_error(fmt::format("Unknown format code '{}' for object of type 'str'", t)));
  if (sign == FormatSign::Plus || sign == FormatSign::Minus)
    return std::unexpected(value_error("Sign not allowed in string format specifier"));
  if (sign == FormatSign::Space)
    return std::unexpected(value_error("Space not allowed in string format specifier"));
  if (z)
    return std::unexpected(
        value_error("Negative zero coercion (z) not allowed in string format specifier"));
  if (alternate)
    return std::unexpected(
        value_error("Alternate form (#) not allowed in string format specifier"));
  if (align == FormatAlign::AfterSign)
    return std::unexpected(value_error("'=' alignment not allowed in string format specifier"));
  return {};
}

std::expected<std::string, RunError> format_str_with_spec(std::string_view text,
                                                          const FormatSpec& spec) {
  if (spec.precision) {
    // Keep the first `precision` characters.
    std::size_t chars = 0, end = 0;
    while (end < text.size()) {
      // A byte whose top bits are not 10 starts a UTF-8 character. With precision 2, "héllo"
      // counts h and é, steps over é's second byte and stops at the first l, keeping three bytes.
      // Stopping only at a start byte keeps a character from being split, and precision 0 gives an
      // empty text.
      if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
        if (chars == *spec.precision) break;
        ++chars;
      }
      ++end;
    }
    text = text.substr(0, end);
  }
  // Values converted by str() arrive without passing through check_str, so this alignment has to
  // be refused here too.
  if (spec.align == FormatAlign::AfterSign)
    return std::unexpected(value_error("'=' alignment not allowed in string format specifier"));
  return pad_aligned(text, spec.width, spec.align, spec.fill);
}

std::string ascii_escape(std::string_view text) {
  std::string out;
  // Only a starting size: each escape is longer than the bytes it replaces, so the string may
  // still grow.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The lead byte alone gives the sequence length, which relies on the text being valid UTF-8.
    int n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte's payload bits come first, then six from each following byte. For é, C3 A9,
    // that is 3, then 3 * 64 + 0x29 = 0xE9, written \xe9. The bound on i + k stops the loop at the
    // end of the text.
    char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (cp < 0x100)
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(cp));
    else if (cp < 0x10000)
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    else
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
  }
  return out;
}

std::expected<std::string, RunError> format_with_spec(Value value, const FormatSpec& spec,
                                                      const FormatContext& ctx) {
  using Kind = Operand::Kind;
  // Must come before classify. With a width, for instance, True is formatted as the integer 1.
  if (value.is(ValueKind::Bool) && is_plain_spec(spec))
    return std::string(value.as_bool() ? "True" : "False");
  Operand op = classify(value, ctx);
  char type = spec_type(spec);

  // The memory guards run before any text is built.
  QOR_TRY(guard_size(ctx.heap, saturating_mul(utf8_width(spec.fill), spec.width)));
  // The cases where the precision sets the length of the text. Without '#', the general form drops
  // trailing zeros, so a huge precision does not make it long.
  bool long_float_text =
      type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == '%' ||
      (spec.alternate && (type == 'g' || type == 'G' || type == 'n' || type == '\0'));
  // Infinity and NaN print as a short word whatever the precision. Integers count because a type
  // such as 'f' presents them as floats.
  bool numeric = op.kind == Kind::Int || op.kind == Kind::BigInt ||
                 (op.kind == Kind::Float && std::isfinite(op.f));
  if (long_float_text && spec.precision && numeric) {
    uint64_t p = *spec.precision;
    if (spec.fraction_grouping != FormatGrouping::None) {
      // One separator for every three digits: a precision of 3000 is guarded as 4000 bytes. The
      // sum is capped at the maximum, so it cannot wrap to a small number.
      uint64_t third = p / 3;
      p = p > UINT64_MAX - third ? UINT64_MAX : p + third;
    }
    QOR_TRY(guard_size(ctx.heap, p));
  }

  // Strings finish here, so the checks below see only numbers and Other values.
  if (op.kind == Kind::Str) {
    QOR_TRY(spec.check_str());
    return format_str_with_spec(op.text, spec);
  }
  bool is_int = op.kind == Kind::Int || op.kind == Kind::BigInt;
  bool is_number = is_int || op.kind == Kind::Float;
  if (spec.grouping != FormatGrouping::None) {
    auto kind = is_number ? FormatValueKind::Number : FormatValueKind::Other;
    QOR_TRY(check_grouping_for_type(spec.grouping, type, kind));
  }
  // "10.2d" and a bare ".2" are refused for an integer, but ".2f" passes, as 'f' is not an integer
  // type.
  if (spec.precision && is_int && is_integer_type(type))
    return std::unexpected(value_error("Precision not allowed in integer format specifier"));
  // An integer with 'n' is accepted through the float list, which holds 'n' as well. An Other
  // value passes only with no type.
  bool type_ok = type == '\0' || (is_float_type(type) && is_number) ||
                 (is_integer_type(type) && type != 'n' && is_int);
  if (!type_ok)
    return std::unexpected(
        value_error(fmt::format("Unknown format code '{}' for object of type '{}'", type,
                                value.type_name(ctx.heap, ctx.interns))));
  if (spec.z) {
    // An integer may use z with a float type such as 'f'; with 'n' or no type the value itself has
    // to be a float.
    bool allowed = (is_float_type(type) && type != 'n') ||
                   ((type == 'n' || type == '\0') && op.kind == Kind::Float);
    if (!allowed)
      return std::unexpected(
          value_error(fmt::format("Negative zero coercion (z) not allowed in {} format specifier",
                                  is_integer_type(type) && is_int ? "integer" : "string")));
  }
  if (type == 'c' && is_int && spec.sign != FormatSign::None)
    return std::unexpected(value_error("Sign not allowed with integer format specifier 'c'"));
  if (spec.alternate) {
    if (type == 'c')
      return std::unexpected(
          value_error("Alternate form (#) not allowed with integer format specifier 'c'"));
    if (type == 's' || (type == '\0' && !is_number))
      return std::unexpected(
          value_error("Alternate form (#) not allowed in string format specifier"));
  }

  switch (op.kind) {
    // Every type, the float ones included, is left to the big-integer presenter.
    case Kind::BigInt:
      return format_bigint_with_spec(*op.big, "int", spec, ctx.heap.tracker());
    case Kind::Int:
      switch (type) {
        case '\0':
        case 'd':
        case 'n':
          return format_int_decimal(op.i, spec);
        case 'b':
          return format_int_radix(op.i, 2, false, spec);
        case 'o':
          return format_int_radix(op.i, 8, false, spec);
        case 'x':
          return format_int_radix(op.i, 16, false, spec);
        case 'X':
          return format_int_radix(op.i, 16, true, spec);
        case 'c':
          return format_int_char(op.i, spec);
        default:
          // The type check leaves only float letters here. Above 2^53 the conversion may round:
          // 9007199254740993 becomes 9007199254740992.
          return present_float(static_cast<double>(op.i), type, spec, ctx.heap.tracker());
      }
    case Kind::Float:
      return present_float(op.f, type, spec, ctx.heap.tracker());
    default:
      break;
  }
  // Any other value with no type: its str() text, padded like a str.
  if (!ctx.str_text) throw InternalFault("format_with_spec: no str() conversion supplied");
  // This may run user code and may fail. Since check_str is not applied to these values, '='
  // alignment is refused only after the conversion has run.
  auto text = QOR_TRY(ctx.str_text(value));
  return format_str_with_spec(text, spec);
}

std::expected<std::string, RunError> format_with_packed_spec(Value value, uint64_t packed,
                                                             const FormatContext& ctx) {
  return format_with_spec(value, unpack_format_spec(packed), ctx);
}

}  // namespace qor::interp
