/*
 * Turns format specification text into a FormatSpec, words the failures, and converts a FormatSpec
 * to and from a 64-bit integer. Parsing decodes the text to code points and moves one index from
 * left to right through the optional fields, so each field is recognised only in its place. The
 * type is stored as a position in one letter table. Packing and unpacking share a bit layout
 * written out in both functions, so a change to one needs the same change in the other.
 */
#include "qor/interpreter/front/prepare/format_spec.hpp"

#include <fmt/format.h>

#include <vector>

#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

namespace {

// The order is part of the encoding: 'b' is stored as 1 and '%' as 15, so moving a letter changes
// what packed values mean.
constexpr std::string_view kTypeLetters = "bcdeEfFgGnosxX%";

// Decodes UTF-8 into code points; the text comes from the parser and is valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and the mask drops its length bits. Bytes E2 82 AC have n = 3
    // and go 0x2, 0x82, 0x20AC as each following byte adds six bits.
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // The size test keeps a sequence cut short at the end from being read past the text.
    for (int k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string utf8(char32_t cp) {
  std::string out;
  unicode::append_utf8(out, cp);
  return out;
}

FormatAlign align_of(char32_t c) {
  switch (c) {
    case U'<':
      return FormatAlign::Left;
    case U'>':
      return FormatAlign::Right;
    case U'^':
      return FormatAlign::Center;
    case U'=':
      return FormatAlign::AfterSign;
    default:
      return FormatAlign::None;
  }
}

FormatGrouping grouping_of(char32_t c) {
  return c == U','   ? FormatGrouping::Comma
         : c == U'_' ? FormatGrouping::Underscore
                     : FormatGrouping::None;
}

}  // namespace

std::expected<FormatSpec, FormatSpec::Error> FormatSpec::parse(std::string_view text) {
  using Kind = Error::Kind;
  FormatSpec spec;
  std::vector<char32_t> cps = code_points(text);
  std::size_t i = 0, n = cps.size();
  auto fail = [&](Kind k) { return std::unexpected(Error{k, std::string(text), 0, {}}); };
  // Reads digits from `i` onwards. With no digit it yields 0 and true, so an absent width stays 0.
  auto number = [&](uint64_t& out) -> bool {  // false on overflow
    out = 0;
    while (i < n && cps[i] >= U'0' && cps[i] <= U'9') {
      uint64_t d = cps[i] - U'0';
      // Tested before multiplying, because unsigned arithmetic would wrap silently.
      if (out > (UINT64_MAX - d) / 10) return false;
      out = out * 10 + d;
      ++i;
    }
    return true;
  };
  if (n == 0) return spec;
  bool explicit_fill = false;
  // The second code point is tested first so that an alignment character can itself be the fill:
  // "<>5" gives fill '<', alignment Right and width 5.
  if (n >= 2 && align_of(cps[1]) != FormatAlign::None) {
    spec.fill = cps[0];
    spec.align = align_of(cps[1]);
    explicit_fill = true;
    i = 2;
  } else if (align_of(cps[0]) != FormatAlign::None) {
    spec.align = align_of(cps[0]);
    i = 1;
  }
  if (i < n && (cps[i] == U'+' || cps[i] == U'-' || cps[i] == U' ')) {
    spec.sign = cps[i] == U'+'   ? FormatSign::Plus
                : cps[i] == U'-' ? FormatSign::Minus
                                 : FormatSign::Space;
    ++i;
  }
  if (i < n && cps[i] == U'z') {
    spec.z = true;
    ++i;
  }
  if (i < n && cps[i] == U'#') {
    spec.alternate = true;
    ++i;
  }
  if (i < n && cps[i] == U'0') {
    // "05" gives fill '0', zero set and width 5. "<05" also fills with '0' but leaves zero unset,
    // and "*<05" keeps its '*'.
    if (!explicit_fill) spec.fill = U'0';
    if (spec.align == FormatAlign::None) spec.zero = true;
    ++i;
  }
  if (!number(spec.width)) return fail(Kind::Overflow);
  if (i < n && grouping_of(cps[i]) != FormatGrouping::None) spec.grouping = grouping_of(cps[i++]);
  if (i < n && cps[i] == U'.') {
    ++i;
    bool digits = i < n && cps[i] >= U'0' && cps[i] <= U'9';
    if (digits) {
      uint64_t p;
      if (!number(p)) return fail(Kind::Overflow);
      spec.precision = p;
    }
    // A point may be followed by digits, a grouping or both, so ".," is accepted without a
    // precision while a bare "." is refused.
    if (i < n && grouping_of(cps[i]) != FormatGrouping::None) {
      spec.fraction_grouping = grouping_of(cps[i++]);
    } else if (!digits) {
      return fail(Kind::MissingPrecision);
    }
  }
  if (i == n) return spec;
  if (n - i > 1) return fail(Kind::Invalid);
  char32_t last = cps[i];
  // Only ASCII reaches the table, since narrowing a larger code point to char could match a letter
  // by accident.
  std::size_t t = last < 0x80 ? kTypeLetters.find(static_cast<char>(last)) : std::string_view::npos;
  if (t != std::string_view::npos) {
    spec.type = static_cast<uint8_t>(t + 1);
    return spec;
  }
  // After a grouping, a bad type is reported against the separator: ",_" gets the message about
  // both, ",k" gets "Cannot specify ',' with 'k'."
  if (spec.grouping == FormatGrouping::None) {
    Error e{Kind::UnknownType, std::string(text), last, {}};
    return std::unexpected(std::move(e));
  }
  char32_t sep = spec.grouping == FormatGrouping::Comma ? U',' : U'_';
  Error e{Kind::Message, std::string(text), 0, {}};
  if ((last == U',' || last == U'_') && last != sep)
    e.message = "Cannot specify both ',' and '_'.";
  else
    e.message = fmt::format("Cannot specify '{}' with '{}'.", utf8(sep), utf8(last));
  return std::unexpected(std::move(e));
}

std::string format_spec_error(const FormatSpec::Error& e) {
  using Kind = FormatSpec::Error::Kind;
  switch (e.kind) {
    case Kind::Invalid:
      return fmt::format("Invalid format specifier '{}'", e.spec);
    case Kind::Overflow:
      return fmt::format("Invalid format specifier '{}': width or precision overflows usize",
                         e.spec);
    case Kind::MissingPrecision:
      return "Format specifier missing precision";
    case Kind::UnknownType:
      return fmt::format("Unknown format code '{}'", utf8(e.character));
    case Kind::Message:
      return e.message;
  }
  return e.message;
}

std::optional<uint64_t> pack_format_spec(const FormatSpec& s) {
  if (s.z || s.fraction_grouping != FormatGrouping::None || s.fill > 255 ||
      s.width >= (uint64_t{1} << 20) || (s.precision && *s.precision > kMaxEncodedPrecision))
    return std::nullopt;
  // Bits from the lowest: fill 8, align 3, sign 2, zero 1, width 20, precision 21, type 5,
  // grouping 2, alternate 1. The top bit stays clear.
  uint64_t v = s.fill;
  v |= uint64_t{static_cast<uint8_t>(s.align)} << 8;
  v |= uint64_t{static_cast<uint8_t>(s.sign)} << 11;
  v |= uint64_t{s.zero} << 13;
  v |= s.width << 14;
  // Stored plus one so that 0 means no precision. The largest accepted value, 2097150, becomes
  // 2097151, which just fills 21 bits.
  v |= (s.precision ? *s.precision + 1 : 0) << 34;
  v |= uint64_t{s.type} << 55;
  v |= uint64_t{static_cast<uint8_t>(s.grouping)} << 60;
  v |= uint64_t{s.alternate} << 62;
  return v;
}

FormatSpec unpack_format_spec(uint64_t v) {
  FormatSpec s;
  s.fill = static_cast<char32_t>(v & 0xFF);
  s.align = static_cast<FormatAlign>((v >> 8) & 7);
  s.sign = static_cast<FormatSign>((v >> 11) & 3);
  s.zero = (v >> 13) & 1;
  s.width = (v >> 14) & ((uint64_t{1} << 20) - 1);
  uint64_t precision = (v >> 34) & ((uint64_t{1} << 21) - 1);
  if (precision != 0) s.precision = precision - 1;
  s.type = static_cast<uint8_t>((v >> 55) & 31);
  s.grouping = static_cast<FormatGrouping>((v >> 60) & 3);
  s.alternate = (v >> 62) & 1;
  return s;
}

}  // namespace qor::interp
