/*
 * Turns machine integers and big integers into text under a format specification, and supplies the
 * shared sign, grouping and padding steps. A value is split into sign, radix prefix and bare
 * digits; sign_text picks the sign, and finish_number joins the three pieces, inserts separators
 * and pads to the width. Big integers are routed by type letter either to bigint_radix_digits or,
 * as a double, to present_float. No state is kept between calls. Digits must arrive at
 * finish_number without a sign or prefix, because both are counted and placed separately.
 */
#include "qor/interpreter/format/number_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/format/float_text.hpp"
#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

namespace {

// A type code is the position here plus one: 1 is 'b' and 15 is '%'. Reordering the letters
// changes the meaning of stored codes.
constexpr std::string_view kTypeLetters = "bcdeEfFgGnosxX%";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

void upper_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Any value but Comma gives '_', None included, so finish_number tests for None before asking.
char separator_of(FormatGrouping g) { return g == FormatGrouping::Comma ? ',' : '_'; }

// Inserts the separator after every third digit of the run that follows the first point.
void group_fraction(std::string& text, char sep) {
  // With ',' the text "0.1234567" becomes "0.123,456,7". Whatever follows the digit run, such as
  // an exponent or '%', is carried over untouched.
  std::size_t dot = text.find('.');
  if (dot == std::string::npos) return;
  std::size_t end = dot + 1;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  std::size_t run = end - dot - 1;
  // Three digits or fewer need no separator, so the text is left in place without a copy.
  if (run <= 3) return;
  std::string out;
  out.reserve(text.size() + run / 3);
  out.append(text, 0, dot + 1);
  for (std::size_t i = 0; i < run; ++i) {
    if (i > 0 && i % 3 == 0) out.push_back(sep);
    out.push_back(text[dot + 1 + i]);
  }
  out.append(text, end, std::string::npos);
  text.swap(out);
}

// Length of d digits with a separator between groups of k: 7 digits in threes give 7 + 6 / 3 = 9.
// Zero is handled apart because d - 1 would wrap around.
std::size_t grouped_length(std::size_t d, std::size_t k) { return d == 0 ? 0 : d + (d - 1) / k; }

// Digits of a magnitude given least significant byte first, in base 2, 8 or 16.
std::string power_of_two_digits(const std::vector<uint8_t>& le, int bits_per_digit,
                                std::size_t bit_length) {
  if (bit_length == 0) return "0";
  // Rounded up so that a partial top digit is kept: 10 bits in octal need (10 + 2) / 3 = 4 digits.
  std::size_t count = (bit_length + bits_per_digit - 1) / bits_per_digit;
  std::string out(count, '0');
  auto bit = [&](std::size_t p) -> unsigned {
    // The top digit may reach past the last byte; those bits read as 0.
    return p / 8 < le.size() ? (le[p / 8] >> (p % 8)) & 1u : 0u;
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Digits are produced from the most significant end. For 683, ten bits in octal, the low bit
    // positions are 9, 6, 3 and 0, which gives "1253".
    std::size_t low = (count - 1 - i) * bits_per_digit;
    unsigned d = 0;
    for (int b = bits_per_digit - 1; b >= 0; --b) d = d << 1 | bit(low + b);
    out[i] = "0123456789abcdef"[d];
  }
  return out;
}

}  // namespace

char format_type_letter(uint8_t code) {
  return code >= 1 && code <= kTypeLetters.size() ? kTypeLetters[code - 1] : '\0';
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once, at
  // its lead byte.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void push_fill(std::string& out, std::size_t count, char32_t fill) {
  if (fill < 0x80) {
    out.append(count, static_cast<char>(fill));
    return;
  }
  // A fill beyond ASCII is encoded once and the bytes are then repeated; `count` is in characters,
  // not bytes.
  std::string one;
  unicode::append_utf8(one, fill);
  out.reserve(out.size() + count * one.size());
  for (std::size_t i = 0; i < count; ++i) out += one;
}

std::string pad_aligned(std::string_view text, uint64_t width, FormatAlign align, char32_t fill) {
  // The width is measured in characters while the reservation below is in bytes, since the fill
  // can take up to four bytes. Five missing characters under Center go two to the left and three
  // to the right.
  std::size_t chars = utf8_char_count(text);
  if (chars >= width) return std::string(text);
  std::size_t total = width - chars;
  std::size_t left = align == FormatAlign::Right    ? total
                     : align == FormatAlign::Center ? total / 2
                                                    : 0;
  std::string out;
  out.reserve(text.size() + total * utf8_width(fill));
  push_fill(out, left, fill);
  out += text;
  push_fill(out, total - left, fill);
  return out;
}

std::string_view sign_text(bool negative, std::string_view digits, const FormatSpec& spec) {
  if (negative) {
    // The search for a '0' keeps the minus on texts such as "inf", which have no digits from 1 to
    // 9 either. When the minus is dropped, control falls to the switch, so "0.00" can still get
    // "+" or a space.
    bool zero_only =
        spec.z && digits.find('0') != std::string_view::npos &&
        std::none_of(digits.begin(), digits.end(), [](char c) { return c >= '1' && c <= '9'; });
    if (!zero_only) return "-";
  }
  switch (spec.sign) {
    case FormatSign::Plus:
      return "+";
    case FormatSign::Space:
      return " ";
    default:
      return "";
  }
}

std::string group_digits(std::string_view digits, std::size_t k, char separator,
                         std::size_t minimum) {
  std::size_t n = digits.size();
  std::size_t d = n;
  // Example with k = 3: "1234" with minimum 10 starts from the estimate 10 / 4 * 3 = 6, then grows
  // to 8 digits, giving "00,001,234". With minimum 8 the result is "0,001,234", nine characters,
  // because seven digits are the fewest that reach it.
  if (grouped_length(d, k) < minimum) {
    // The smallest count whose grouped length reaches the minimum, found from an estimate.
    d = std::max(n, minimum / (k + 1) * k);
    while (grouped_length(d, k) < minimum) ++d;
    while (d > n && grouped_length(d - 1, k) >= minimum) --d;
  }
  std::string out;
  out.reserve(grouped_length(d, k));
  for (std::size_t i = 0; i < d; ++i) {
    std::size_t remaining = d - i;
    // The distance is counted from the right end, and i > 0 prevents a separator before the first
    // digit.
    if (i > 0 && remaining % k == 0) out.push_back(separator);
    out.push_back(i < d - n ? '0' : digits[i - (d - n)]);
  }
  return out;
}

std::string pad_number(std::string_view sign, std::string_view prefix, std::string_view digits,
                       FormatAlign align, const FormatSpec& spec) {
  std::size_t len = sign.size() + prefix.size() + digits.size();
  // The zero flag wins over both the alignment and the fill character of the specification. The
  // padding goes between prefix and digits, so -255 in hexadecimal at width 8 reads "-0x000ff".
  if (spec.zero || align == FormatAlign::AfterSign) {
    char32_t fill = spec.zero ? U'0' : spec.fill;
    std::string out;
    out.reserve(std::max<uint64_t>(len, spec.width) + 4);
    out += sign;
    out += prefix;
    if (len < spec.width) push_fill(out, spec.width - len, fill);
    out += digits;
    return out;
  }
  std::string body;
  body.reserve(len);
  body += sign;
  body += prefix;
  body += digits;
  return pad_aligned(body, spec.width, align, spec.fill);
}

std::string finish_number(std::string_view sign, std::string_view prefix, std::string digits,
                          const FormatSpec& spec) {
  // Fraction separators go in first, so that the width computations below count them.
  if (spec.fraction_grouping != FormatGrouping::None)
    group_fraction(digits, separator_of(spec.fraction_grouping));
  FormatAlign align = spec.align == FormatAlign::None ? FormatAlign::Right : spec.align;
  if (spec.grouping == FormatGrouping::None) {
    // Without padding the digits' own storage becomes the text: a long fraction (hundreds of
    // megabytes under a large precision) is not copied again.
    bool wide_enough =
        spec.width == 0 ||
        utf8_char_count(sign) + utf8_char_count(prefix) + utf8_char_count(digits) >= spec.width;
    if (!wide_enough) return pad_number(sign, prefix, digits, align, spec);
    // The prefix goes in before the sign, because each insertion is at the front and the sign must
    // end up first.
    digits.insert(0, prefix);
    digits.insert(0, sign);
    return digits;
  }
  char sep = separator_of(spec.grouping);
  char type = spec_type(spec);
  std::size_t k = 3;
  // Both are views into `digits`, which must stay unmodified from here on.
  std::string_view group, rest;
  if (type == 'b' || type == 'o' || type == 'x' || type == 'X') {
    k = 4;
    group = digits;
  } else {
    // Just the leading digit run is grouped: "1234.5" splits into "1234" and ".5". In the branch
    // above the whole text is the group, as hexadecimal digits include letters.
    std::size_t run = 0;
    while (run < digits.size() && is_ascii_digit(digits[run])) ++run;
    group = std::string_view(digits).substr(0, run);
    rest = std::string_view(digits).substr(run);
  }
  // Texts such as "inf" or "nan" have no leading digits to group and are padded as they are.
  if (group.empty()) return pad_number(sign, prefix, digits, align, spec);
  std::size_t fixed = sign.size() + prefix.size() + rest.size();
  std::string out;
  // A '0' fill after the sign is zero padding, so the separators run through it as well.
  if (spec.zero || (align == FormatAlign::AfterSign && spec.fill == U'0')) {
    // The width left for digits and separators once the fixed parts are taken out. For "-1234.5"
    // at width 10 the fixed parts take 3, so the group must reach 7: "001,234", and the text is
    // "-001,234.5".
    std::size_t minimum = spec.width > fixed ? spec.width - fixed : 0;
    out += sign;
    out += prefix;
    out += group_digits(group, k, sep, minimum);
    out += rest;
    return out;
  }
  std::string body = group_digits(group, k, sep, 0);
  body += rest;
  if (align == FormatAlign::AfterSign) {
    out += sign;
    out += prefix;
    // `body` already includes `rest`, so it is taken out of `fixed` to avoid counting it twice.
    std::size_t len = fixed - rest.size() + body.size();
    if (len < spec.width) push_fill(out, spec.width - len, spec.fill);
    out += body;
    return out;
  }
  out += sign;
  out += prefix;
  out += body;
  return pad_aligned(out, spec.width, align, spec.fill);
}

std::string format_int_decimal(int64_t value, const FormatSpec& spec) {
  // The negation is done in unsigned arithmetic, so the most negative value gives 2^63 without
  // signed overflow.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, mag);
  std::string digits(buf, r.ptr);
  // The digits are read before they are moved away. The returned view refers to a string literal,
  // so it outlives the move.
  std::string_view sign = sign_text(value < 0, digits, spec);
  return finish_number(sign, "", std::move(digits), spec);
}

std::expected<std::string, RunError> format_int_radix(int64_t value, int base, bool upper,
                                                      const FormatSpec& spec) {
  if (base != 2 && base != 8 && base != 16)
    return std::unexpected(RunError::exc(ExcType::ValueError, "Invalid base"));
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Base 2 is the longest case: 64 digits for a 64-bit magnitude, which fits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) upper_ascii(digits);
  std::string_view prefix;
  if (spec.alternate) prefix = base == 2 ? "0b" : base == 8 ? "0o" : upper ? "0X" : "0x";
  std::string_view sign = sign_text(value < 0, digits, spec);
  return finish_number(sign, prefix, std::move(digits), spec);
}

std::expected<std::string, RunError> format_int_char(int64_t value, const FormatSpec& spec) {
  // A negative value wraps to a huge unsigned one, so the single comparison below rejects it too.
  auto u = static_cast<uint64_t>(value);
  if (u > 0x10FFFF)
    return std::unexpected(RunError::exc(ExcType::OverflowError, "%c arg not in range(0x110000)"));
  // Surrogates lie inside the numeric range but are not characters and have no valid UTF-8 form.
  if (u >= 0xD800 && u <= 0xDFFF)
    return std::unexpected(RunError::exc(ExcType::ValueError, "Invalid Unicode code point"));
  std::string text;
  unicode::append_utf8(text, static_cast<char32_t>(u));
  // A character has no sign to pad after, so AfterSign is treated as Right, as is a missing
  // alignment.
  FormatAlign align = spec.align == FormatAlign::Left || spec.align == FormatAlign::Center
                          ? spec.align
                          : FormatAlign::Right;
  return pad_aligned(text, spec.width, align, spec.fill);
}

std::string int_max_str_digits_message() {
  return "Exceeds the limit (4300 digits) for integer string conversion; use "
         "sys.set_int_max_str_digits() to increase the limit";
}

std::expected<std::string, RunError> bigint_radix_digits(std::string_view sign, const BigInt& n,
                                                         int base, std::string_view prefix,
                                                         bool upper, const FormatSpec& spec,
                                                         const ResourceTracker& tracker) {
  if (base != 2 && base != 8 && base != 10 && base != 16)
    return std::unexpected(RunError::exc(ExcType::ValueError, "Invalid base"));
  std::size_t bits = n.bit_length();
  std::size_t per = base == 8 ? 3 : base == 16 ? 4 : 1;
  // An upper bound on the digits, checked before they are built. The extra 2 covers the
  // rounded-down division: 1000 bits in octal give 333 + 2, while 334 digits are needed. Base 10
  // uses one bit per digit, which overestimates. The addition saturates rather than wraps.
  std::size_t estimate = bits / per;
  estimate = estimate > SIZE_MAX - 2 ? SIZE_MAX : estimate + 2;
  if (estimate > kLargeResultThreshold) {
    if (auto ok = tracker.check_result_size(estimate); !ok)
      return std::unexpected(ok.error().to_run_error());
  }
  std::string digits;
  if (base == 10) {
    digits = n.to_decimal();
    // The sign arrives as a separate argument, so a minus left here would appear twice.
    if (!digits.empty() && digits[0] == '-') digits.erase(0, 1);
  } else {
    digits = power_of_two_digits(n.magnitude_le(), base == 2 ? 1 : base == 8 ? 3 : 4, bits);
  }
  if (upper) upper_ascii(digits);
  // With `upper` the prefix is "0X" whatever the caller passed.
  std::string_view shown = !spec.alternate ? std::string_view() : upper ? "0X" : prefix;
  return finish_number(sign, shown, std::move(digits), spec);
}

std::expected<std::string, RunError> format_bigint_with_spec(const BigInt& n,
                                                             std::string_view type_name,
                                                             const FormatSpec& spec,
                                                             const ResourceTracker& tracker) {
  // A big integer is never zero, so the negative-zero rule cannot drop its sign.
  std::string_view sign = sign_text(n.sign() < 0, "1", spec);
  char type = spec_type(spec);
  switch (type) {
    case '\0':
    case 'd':
    case 'n':
      // A value let through has at most 14,284 bits and so at most 4300 decimal digits, which
      // keeps the costly conversion bounded.
      if (n.bit_length() >= kDecimalRefusalBits)
        return std::unexpected(RunError::exc(ExcType::ValueError, int_max_str_digits_message()));
      return bigint_radix_digits(sign, n, 10, "", false, spec, tracker);
    case 'b':
      return bigint_radix_digits(sign, n, 2, "0b", false, spec, tracker);
    case 'o':
      return bigint_radix_digits(sign, n, 8, "0o", false, spec, tracker);
    case 'x':
      return bigint_radix_digits(sign, n, 16, "0x", false, spec, tracker);
    case 'X':
      return bigint_radix_digits(sign, n, 16, "0X", true, spec, tracker);
    case 'c':
      return std::unexpected(
          RunError::exc(ExcType::OverflowError, "Python int too large to convert to C long"));
    case 's':
      return std::unexpected(
          RunError::exc(ExcType::ValueError,
                        fmt::format("Unknown format code 's' for object of type '{}'", type_name)));
    default:
      break;
  }
  // The remaining types present a float. Both an absent result and an infinite one count as
  // overflow, so present_float receives finite values from here.
  std::optional<double> d = n.to_double();
  if (!d || !std::isfinite(*d))
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "int too large to convert to float"));
  return present_float(*d, type, spec, tracker);
}

}  // namespace qor::interp
