#pragma once
// The binascii module: hexlify, unhexlify, b2a_hex, a2b_hex, b2a_base64, a2b_base64 and crc32
// (function indexes 0..6 in that order). Every function consumes its argument pack, releases
// every argument on every path and returns a new bytes object (an int for crc32) or the error.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Vm;

std::expected<Value, RunError> binascii_call(Vm& vm, uint8_t function, ArgValues&& args);

// Lower-case hexadecimal digits of `data`; with a separator, one before every group of
// |bytes_per_sep| bytes after the first, the groups counted from the right for a positive
// count and from the left for a negative one (0: no separator).
std::vector<uint8_t> hex_render(std::span<const uint8_t> data, std::optional<uint8_t> sep,
                                int32_t bytes_per_sep);

// The CRC-32 of zlib over `data`, continuing from `start`.
uint32_t crc32_update(uint32_t start, std::span<const uint8_t> data);

}  // namespace qor::interp
