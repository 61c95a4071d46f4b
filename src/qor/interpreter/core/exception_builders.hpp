#pragma once
// The exceptions the interpreter raises itself for names, attributes and text decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

class Interns;

// NameError "name '{}' is not defined", with an import hint for a few module names.
SimpleException name_error(std::string_view name);
// AttributeError "type object '{}' has no attribute '{}'" (caret hidden).
RunError attribute_error_for_type(std::string_view type_name, std::string_view attr);
// UnboundLocalError for a slot, named by its StringId or "<local {slot}>".
RunError unbound_local_error(const Interns& interns, uint16_t slot,
                             std::optional<StringId> slot_name);

// The data records of decode and encode errors; absent for an object above 65,536 bytes.
std::optional<ExceptionData> make_unicode_decode_error(std::string_view encoding,
                                                       std::span<const uint8_t> object,
                                                       std::size_t start, std::size_t end,
                                                       std::string_view reason);
std::optional<ExceptionData> make_unicode_encode_error(std::string_view encoding,
                                                       std::string_view object, std::size_t start,
                                                       std::size_t end, std::string_view reason);
// "'{}' codec can't decode byte 0x{:02x} in position {}: {}" or the "bytes in position {}-{}"
// form for a longer range.
std::string format_unicode_decode_error(std::string_view encoding, uint8_t byte, std::size_t start,
                                        std::size_t end, std::string_view reason);

}  // namespace qor::interp
