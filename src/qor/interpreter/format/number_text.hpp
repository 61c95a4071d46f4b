#pragma once
// Integer presentation and the finishing step every numeric presentation shares: the sign,
// the radix prefix, digit grouping, zero fill and alignment. Also the padding helpers that the
// text paths use.
//
// Every text handled here is ASCII apart from the fill character, so byte lengths and character
// counts agree on everything but the fill.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/front/prepare/format_spec.hpp"

namespace qor::interp {

class BigInt;
class ResourceTracker;

// The presentation type letter of a specification ('b' ... '%'), 0 when it has no type.
char format_type_letter(uint8_t code);
inline char spec_type(const FormatSpec& spec) { return format_type_letter(spec.type); }

// Characters (Unicode scalar values) of valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);
// UTF-8 length of one character.
std::size_t utf8_width(char32_t c);

// Appends the fill character `count` times.
void push_fill(std::string& out, std::size_t count, char32_t fill);
// `text` padded to `width` characters with `fill`; Left, Right or Center (Center puts the smaller
// half on the left); any other alignment is taken as Left. Unchanged when already that wide.
std::string pad_aligned(std::string_view text, uint64_t width, FormatAlign align, char32_t fill);

// The sign text of a number: "-" for a negative value (unless `z` is set and the digits hold a
// '0' and no other digit), else "+" or " " as the format asks for a sign, else "".
std::string_view sign_text(bool negative, std::string_view digits, const FormatSpec& spec);

// `digits` with leading zeros added until the grouped text reaches `minimum` characters, and
// `separator` before every digit whose distance from the end is a multiple of `k`.
std::string group_digits(std::string_view digits, std::size_t k, char separator,
                         std::size_t minimum);
// sign + prefix + digits padded to the requested width: zero fill or fill after the sign when
// the format asks for it, else aligned.
std::string pad_number(std::string_view sign, std::string_view prefix, std::string_view digits,
                       FormatAlign align, const FormatSpec& spec);
// Fraction grouping, integral grouping, zero fill and alignment of a numeric text.
std::string finish_number(std::string_view sign, std::string_view prefix, std::string digits,
                          const FormatSpec& spec);

// Types d, n and none.
std::string format_int_decimal(int64_t value, const FormatSpec& spec);
// Types b, o, x, X: `base` 2, 8 or 16; ValueError "Invalid base" for any other.
std::expected<std::string, RunError> format_int_radix(int64_t value, int base, bool upper,
                                                      const FormatSpec& spec);
// Type c.
std::expected<std::string, RunError> format_int_char(int64_t value, const FormatSpec& spec);

// The message of a decimal conversion beyond the digit limit.
std::string int_max_str_digits_message();
// Bit length from which a big integer's decimal form is refused without counting its digits.
inline constexpr std::size_t kDecimalRefusalBits = 14'285;

// Any presentation type on a big integer; `tracker` bounds the digits' memory.
std::expected<std::string, RunError> format_bigint_with_spec(const BigInt& n,
                                                             std::string_view type_name,
                                                             const FormatSpec& spec,
                                                             const ResourceTracker& tracker);
// The digits of |n| in base 2, 8, 10 or 16, finished; the memory estimate is checked first.
std::expected<std::string, RunError> bigint_radix_digits(std::string_view sign, const BigInt& n,
                                                         int base, std::string_view prefix,
                                                         bool upper, const FormatSpec& spec,
                                                         const ResourceTracker& tracker);

}  // namespace qor::interp
