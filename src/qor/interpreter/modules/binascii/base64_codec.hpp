#pragma once
// The Base64 codec of RFC 4648 (standard alphabet, '=' padding) behind both modules. Other
// alphabets are the callers' translation of bytes before decoding or after encoding.
//
// Decoding skips every byte outside the alphabet and stops at the first complete padding (the
// rest of the input is ignored); in strict mode any such byte, misplaced padding or data after
// the padding is an error instead. Errors are binascii.Error.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

// 4 * ceil(n / 3) characters, no line breaks.
std::expected<std::vector<uint8_t>, RunError> b64_encode(const Heap& heap,
                                                         std::span<const uint8_t> input);
std::expected<std::vector<uint8_t>, RunError> b64_decode(const Heap& heap,
                                                         std::span<const uint8_t> input,
                                                         bool strict);

}  // namespace qor::interp
