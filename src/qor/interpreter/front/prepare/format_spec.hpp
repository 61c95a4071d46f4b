#pragma once
// The format-specification mini-language's parse ([[fill]align][sign][z][#][0][width][grouping]
// [.precision[grouping]][type]) and the 64-bit packing of a parsed specification that f-string
// fields with a constant specification carry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor::interp {

class RunError;

enum class FormatAlign : uint8_t { None, Left, Right, Center, AfterSign };
enum class FormatSign : uint8_t { None, Plus, Minus, Space };
enum class FormatGrouping : uint8_t { None, Comma, Underscore };

struct FormatSpec {
  char32_t fill = U' ';
  FormatAlign align = FormatAlign::None;
  FormatSign sign = FormatSign::None;
  bool z = false;
  bool alternate = false;
  bool zero = false;
  uint64_t width = 0;
  FormatGrouping grouping = FormatGrouping::None;
  std::optional<uint64_t> precision;
  FormatGrouping fraction_grouping = FormatGrouping::None;
  // 0 none, else 1 + the index in "bcdeEfFgGnosxX%".
  uint8_t type = 0;

  struct Error {
    enum class Kind : uint8_t { Invalid, Overflow, MissingPrecision, UnknownType, Message };
    Kind kind = Kind::Invalid;
    std::string spec;        // the whole specification text
    char32_t character = 0;  // UnknownType
    std::string message;     // Message
  };

  static std::expected<FormatSpec, Error> parse(std::string_view text);

  // The rules for str values: the first refused field as ValueError (format/apply.cpp).
  std::expected<void, RunError> check_str() const;
};

// The message of a parse failure.
std::string format_spec_error(const FormatSpec::Error& e);

inline constexpr uint64_t kMaxEncodedPrecision = 2097150;

// The packed form, or nothing when the specification does not fit it (a `z` flag, a fractional
// grouping, a fill above code point 255, a width of 2^20 or more, a larger precision).
std::optional<uint64_t> pack_format_spec(const FormatSpec& spec);
// The specification a packed form stands for.
FormatSpec unpack_format_spec(uint64_t packed);

}  // namespace qor::interp
