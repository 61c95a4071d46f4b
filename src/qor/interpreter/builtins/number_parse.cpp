/*
 * Builds ints and floats from Python arguments, either directly from numbers or by parsing text.
 * construct_int and construct_float choose a path by the kind of the argument; text is stripped of
 * outer whitespace and handed to a literal parser. The parsers report bad grammar as an empty
 * optional, which their callers turn into a ValueError quoting the unstripped input, while
 * failures such as the digit limit travel as errors of their own. Integers are gathered in 64 bits
 * first and go through BigInt only when they do not fit, after the limit and size checks.
 */
#include "qor/interpreter/builtins/number_parse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "qor/interpreter/builtins/int_text.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

RunError invalid_int_literal_error(int base, std::string_view shown) {
  return RunError::exc(ExcType::ValueError,
                       fmt::format("invalid literal for int() with base {}: {}", base, shown));
}

RunError int_str_digits_limit_error(std::size_t digits) {
  return RunError::exc(
      ExcType::ValueError,
      fmt::format("Exceeds the limit ({} digits) for integer string conversion: value has {} "
                  "digits; use sys.set_int_max_str_digits() to increase the limit",
                  kIntMaxStrDigits, digits));
}

RunError float_nan_to_int_error() {
  return RunError::exc(ExcType::ValueError, "cannot convert float NaN to integer");
}

RunError float_infinity_to_int_error() {
  return RunError::exc(ExcType::OverflowError, "cannot convert float infinity to integer");
}

RunError int_explicit_base_error() {
  return RunError::exc(ExcType::TypeError, "int() can't convert non-string with explicit base");
}

RunError float_arg_type_error(std::string_view type_name) {
  return RunError::exc(
      ExcType::TypeError,
      fmt::format("float() argument must be a string or a real number, not '{}'", type_name));
}

namespace {

// ---- whitespace -------------------------------------------------------------------------------

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point that starts at `i` of valid UTF-8 text, and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length; continuation bytes are not checked here, so callers
  // must pass valid UTF-8 or, like valid_utf8, check those bytes first.
  len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  // A sequence cut off by the end of the text reads as U+FFFD of length 1, which keeps the reads
  // below in bounds and is not whitespace.
  if (i + len > s.size()) {
    len = 1;
    return 0xfffd;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return c;
}

// Strips Unicode White_Space from both ends of valid UTF-8 text.
std::string_view strip_unicode_space(std::string_view s) {
  std::size_t len;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // UTF-8 can't be decoded backwards, so step back over the continuation bytes (10xxxxxx) to the
    // lead byte of the last character. For a trailing U+3000, stored as e3 80 80, this moves two
    // bytes back and then removes all three.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool is_bytes_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view strip_bytes_space(std::string_view s) {
  while (!s.empty() && is_bytes_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_bytes_space(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Leads c0 and c1 could only start overlong forms of ASCII, and leads from f5 up lie beyond
    // U+10FFFF, so both get length 0 and are refused, as is a stray continuation byte.
    std::size_t len = b < 0x80                  ? 1
                      : (b >= 0xc2 && b < 0xe0) ? 2
                      : (b >= 0xe0 && b < 0xf0) ? 3
                      : (b >= 0xf0 && b < 0xf5) ? 4
                                                : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    // Longer sequences can still be overlong, a surrogate or above U+10FFFF, which only the
    // decoded value shows: e0 80 80 has the right shape but decodes to 0. Two-byte sequences need
    // no such test because lead c2 already starts at U+0080.
    if (len >= 3) {
      char32_t c = decode_at(s, i, len);
      if ((len == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) ||
          (len == 4 && (c < 0x10000 || c > 0x10ffff)))
        return false;
    }
    i += len;
  }
  return true;
}

// ---- integer literals -------------------------------------------------------------------------

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base, 36, so the caller's single test d >= base also rejects
  // characters that are no digits at all.
  return 99;
}

bool power_of_two(int base) { return (base & (base - 1)) == 0; }

// The repr in an invalid-literal message is cut to 200 characters, so that a huge text does not
// make a huge message.
std::string shown_text(std::string repr) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < repr.size(); ++i) {
    // Continuation bytes are not counted, so the limit is in characters and the cut falls just
    // before the lead byte of the 201st, never inside a character.
    if ((static_cast<unsigned char>(repr[i]) & 0xc0) == 0x80) continue;
    if (++chars > 200) {
      repr.resize(i);
      break;
    }
  }
  return repr;
}

// The integer a stripped literal spells in `base` (0 or 2..36), or Invalid; the digit limit
// and the memory checks fail with their own errors.
std::expected<std::optional<Value>, RunError> parse_int_literal(Heap& heap, std::string_view s,
                                                                int base) {
  // The sign comes before the prefix, so "-0x1f" is accepted. A second sign or a space after the
  // sign reaches the digit loop and is rejected there.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds upper case to lower, so "0X" and "0x" are the same prefix.
    char p = static_cast<char>(s[1] | 0x20);
    int prefix_base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
    // A prefix counts only for base 0 or its own base. Otherwise its letter is read as a digit:
    // "0b1" in base 16 is 0xb1 = 177, while in base 10 the b makes the literal invalid.
    if (prefix_base != 0 && (base == 0 || base == prefix_base)) {
      base = prefix_base;
      prefixed = true;
      s.remove_prefix(2);
    }
  }
  // Base 0 without a prefix reads decimal, where a leading zero allows only zeros.
  bool zeros_only = false;
  if (base == 0) {
    base = 10;
    // In base 0, "00" is 0 but "007" is invalid; with an explicit base 10, "007" is 7.
    zeros_only = s.size() > 1 && s[0] == '0';
  }
  std::size_t digits = 0;
  bool previous_underscore = false, overflow = false, nonzero = false;
  uint64_t magnitude = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore must stand between two digits or directly after a prefix: "1_000" and
      // "0x_ff" pass, "_1" and "1__0" fail here, and a trailing one fails after the loop.
      if (previous_underscore || (digits == 0 && !(prefixed && i == 0))) return std::nullopt;
      previous_underscore = true;
      continue;
    }
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    previous_underscore = false;
    ++digits;
    if (d != 0) nonzero = true;
    // After an overflow the magnitude is meaningless and is no longer updated, but the loop runs
    // on, because the remaining characters must still be validated and counted.
    if (!overflow && (__builtin_mul_overflow(magnitude, static_cast<uint64_t>(base), &magnitude) ||
                      __builtin_add_overflow(magnitude, static_cast<uint64_t>(d), &magnitude)))
      overflow = true;
  }
  // Rejects an empty literal, a lone sign or a bare prefix such as "0x", as well as a trailing
  // underscore.
  if (digits == 0 || previous_underscore) return std::nullopt;
  if (zeros_only && nonzero) return std::nullopt;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (!overflow && magnitude < kMinMagnitude)
    return Value::from_int(negative ? -static_cast<int64_t>(magnitude)
                                    : static_cast<int64_t>(magnitude));
  // -2**63 fits an int64 although +2**63 does not. It has its own case because the cast and
  // negation above work only for magnitudes below 2**63.
  if (!overflow && negative && magnitude == kMinMagnitude)
    return Value::from_int(std::numeric_limits<int64_t>::min());
  // Only bases that are not powers of two have the digit limit, as their conversion costs more
  // than linear time. The count leaves out sign, prefix and underscores.
  if (!power_of_two(base) && digits > kIntMaxStrDigits)
    return std::unexpected(int_str_digits_limit_error(digits));
  // The size is estimated from the digit count and checked against the limits before the digits
  // are copied and the big integer is built.
  QOR_TRY(check_result_bytes(heap, BigInt::digits_result_bytes(digits, base)));
  std::string clean;
  clean.reserve(digits);
  for (char c : s)
    if (c != '_') clean += c;
  auto big = BigInt::from_digits(clean, base, negative);
  if (!big) return std::unexpected(bigint_error(big.error()));
  auto v = int_value(heap, std::move(*big));
  if (!v) return std::unexpected(std::move(v.error()));
  return *v;
}

// ---- float literals ---------------------------------------------------------------------------

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only `a` is case-folded, so `b` must be given in lower-case letters.
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

// The float of a decimal literal: [sign] digits with at most one '.', at least one digit, then
// optionally e or E, [sign], digits. Nothing for any other text.
std::optional<double> parse_decimal_float(std::string_view s) {
  bool negative = false;
  // The sign is taken off here because std::from_chars does not accept a leading plus. The grammar
  // is also checked by hand before the call, so spellings such as "inf" that from_chars would take
  // are refused in this function.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::size_t i = 0, mantissa_digits = 0;
  bool dot = false;
  // The decimal exponent of the first nonzero digit, to tell overflow from underflow.
  int64_t lead_exponent = 0;
  bool seen_nonzero = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++mantissa_digits;
    if (c != '0' && !seen_nonzero) seen_nonzero = true;
    if (seen_nonzero && !dot) ++lead_exponent;
    if (!seen_nonzero && dot) --lead_exponent;
  }
  if (mantissa_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < body.size()) {
    if ((body[i] | 0x20) != 'e') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    if (i == body.size()) return std::nullopt;
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (c < '0' || c > '9') return std::nullopt;
      // Stops growing once it reaches a billion, so a very long exponent can't overflow: the
      // largest possible value is 9,999,999,999. That is still far outside the range of a double,
      // while the remaining characters go on being checked.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  double value = 0.0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars gives the same error for too large and too small and leaves the value unset, so the
  // decimal exponent decides: "1e400" has 1 + 400 > 0 and becomes infinity, "1e-400" has 1 - 400 <
  // 0 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    value = lead_exponent + exponent > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating the finished value keeps the sign of zero, so "-0" gives -0.0.
  return negative ? -value : value;
}

RunError invalid_float_error(std::string_view text) {
  return RunError::exc(ExcType::ValueError,
                       fmt::format("could not convert string to float: {}", str_repr(text)));
}

// ---- argument kinds ---------------------------------------------------------------------------

std::optional<std::string_view> str_text(const Heap& heap, const Interns& interns, const Value& v) {
  if (v.is(ValueKind::InternString)) return interns.get_str(v.as_string_id());
  if (v.is_ref())
    if (auto* s = std::get_if<StrData>(&heap.get(v.as_ref()))) return std::string_view(s->text);
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> bytes_content(const Heap& heap, const Interns& interns,
                                                      const Value& v) {
  if (v.is(ValueKind::InternBytes)) return interns.get_bytes(v.as_bytes_id());
  if (v.is_ref())
    if (auto* b = std::get_if<BytesData>(&heap.get(v.as_ref())))
      return std::span<const uint8_t>(b->bytes);
  return std::nullopt;
}

RunError int_base_range_error() {
  return RunError::exc(ExcType::ValueError, "int() base must be >= 2 and <= 36, or 0");
}

}  // namespace

std::expected<Value, RunError> int_from_str(Heap& heap, std::string_view text, int base) {
  // Only the parser sees the stripped text and resolves base 0. The error below shows the text and
  // base as passed, so a bad literal in base 0 is reported with base 0.
  auto r = parse_int_literal(heap, strip_unicode_space(text), base);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r) return **r;
  return std::unexpected(invalid_int_literal_error(base, shown_text(str_repr(text))));
}

std::expected<Value, RunError> int_from_bytes_text(Heap& heap, std::span<const uint8_t> content,
                                                   int base) {
  std::string_view all(reinterpret_cast<const char*>(content.data()), content.size());
  std::string_view stripped = strip_bytes_space(all);
  // Content that is not UTF-8 skips the parser and ends in the same invalid-literal error as bad
  // digits.
  if (valid_utf8(stripped)) {
    auto r = parse_int_literal(heap, stripped, base);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return **r;
  }
  std::string repr;
  // Each byte takes at least one character in the repr, so the first 200 bytes are enough to fill
  // the 200 characters that shown_text keeps, however long the content is.
  append_bytes_repr(repr, content.first(std::min<std::size_t>(content.size(), 200)));
  return std::unexpected(invalid_int_literal_error(base, shown_text(std::move(repr))));
}

std::expected<Value, RunError> float_to_int(Heap& heap, double f) {
  // Infinities and NaN must be gone before the cast and the big integer conversion, as neither has
  // an integer value.
  if (std::isinf(f)) return std::unexpected(float_infinity_to_int_error());
  if (std::isnan(f)) return std::unexpected(float_nan_to_int_error());
  constexpr double kTwo63 = 9223372036854775808.0;
  // The upper bound is strict because 2**63 is exact as a double but does not fit an int64, while
  // -2**63 does. Casting a double outside this range would be undefined behaviour.
  if (f >= -kTwo63 && f < kTwo63) return Value::from_int(static_cast<int64_t>(f));
  auto big = BigInt::from_double(std::trunc(f));
  if (!big) return std::unexpected(bigint_error(big.error()));
  return int_value(heap, std::move(*big));
}

std::expected<double, RunError> float_from_str(std::string_view text) {
  std::string_view s = strip_unicode_space(text);
  if (s.empty()) return std::unexpected(invalid_float_error(text));
  // The word without its sign serves only the special names. The decimal parser gets `s` with the
  // sign still on, since it handles signs itself; passing the shortened word would lose a minus.
  std::string_view word = s;
  bool negative = false;
  if (word[0] == '+' || word[0] == '-') {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (ascii_iequal(word, "inf") || ascii_iequal(word, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (ascii_iequal(word, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
  if (auto d = parse_decimal_float(s)) return *d;
  return std::unexpected(invalid_float_error(text));
}

std::expected<Value, RunError> construct_int(Heap& heap, const Interns& interns, const Value& x,
                                             const Value& base) {
  if (base.is_undefined()) {
    if (x.is_undefined()) return Value::from_int(0);
    // Bool comes before the general integer branch so that int(True) is the int 1 and not a clone
    // of the bool.
    if (x.is(ValueKind::Bool)) return Value::from_int(x.as_bool() ? 1 : 0);
    if (x.is(ValueKind::Float)) return float_to_int(heap, x.as_float());
    // An existing int is cloned rather than returned bare, since `x` is only borrowed and the
    // caller owns the result.
    if (auto n = as_number(heap, interns, x); n && n->is_int()) return heap.clone_value(x);
    if (auto text = str_text(heap, interns, x)) return int_from_str(heap, *text, 10);
    if (auto content = bytes_content(heap, interns, x))
      return int_from_bytes_text(heap, *content, 10);
    return std::unexpected(RunError::exc(
        ExcType::TypeError,
        fmt::format(
            "int() argument must be a string, a bytes-like object or a real number, not '{}'",
            x.type_name(heap, interns))));
  }
  if (x.is_undefined())
    return std::unexpected(RunError::exc(ExcType::TypeError, "int() missing string argument"));
  int64_t b;
  if (base.is(ValueKind::Bool)) {
    b = base.as_bool() ? 1 : 0;
  } else if (base.is(ValueKind::Int)) {
    b = base.as_int();
  } else if (auto n = as_number(heap, interns, base); n && n->is_int()) {
    return std::unexpected(int_base_range_error());
  } else {
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("'{}' object cannot be interpreted as an integer",
                                        base.type_name(heap, interns))));
  }
  // Past this test the base is 0 or 2..36, which makes the narrowing casts below exact. A base of
  // False acts as 0, and True is refused as 1.
  if (b != 0 && (b < 2 || b > 36)) return std::unexpected(int_base_range_error());
  if (auto text = str_text(heap, interns, x)) return int_from_str(heap, *text, static_cast<int>(b));
  if (auto content = bytes_content(heap, interns, x))
    return int_from_bytes_text(heap, *content, static_cast<int>(b));
  // Reached by numbers and other non-text values. The base is checked first, so int(5, 99) reports
  // the bad base and int(5, 10) reports this error.
  return std::unexpected(int_explicit_base_error());
}

std::expected<Value, RunError> construct_float(Heap& heap, const Interns& interns, const Value& x) {
  if (x.is_undefined()) return Value::from_float(0.0);
  if (x.is(ValueKind::Float)) return x;
  if (x.is(ValueKind::Bool)) return Value::from_float(x.as_bool() ? 1.0 : 0.0);
  if (auto n = as_number(heap, interns, x); n && n->is_int()) {
    if (n->kind == Number::Kind::Small) return Value::from_float(static_cast<double>(n->small));
    // A big integer beyond the range of a double is an OverflowError, unlike text: float("1e400")
    // goes through float_from_str and gives infinity.
    if (auto d = n->big->to_double()) return Value::from_float(*d);
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "int too large to convert to float"));
  }
  if (auto text = str_text(heap, interns, x)) {
    auto d = QOR_TRY(float_from_str(*text));
    return Value::from_float(d);
  }
  return std::unexpected(float_arg_type_error(x.type_name(heap, interns)));
}

}  // namespace qor::interp
