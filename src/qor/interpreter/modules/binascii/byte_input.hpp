#pragma once
// The argument conversions shared by the base64 and binascii modules, and the result builder.
//
// A view borrows the argument's storage (an interned bytes literal or a heap bytes object, or
// the text of an ASCII str for the decoders): it is valid while the caller holds the argument
// value and is never written. Only bytes are bytes-like: the interpreter has no bytearray or
// memoryview.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

using ByteView = std::span<const uint8_t>;

// The bytes of an interned bytes literal or a heap bytes object; nothing for any other value.
std::optional<ByteView> value_bytes_view(const Value& v, const Heap& heap, const Interns& interns);
// The text of an interned or heap str; nothing for any other value.
std::optional<std::string_view> value_str_view(const Value& v, const Heap& heap,
                                               const Interns& interns);

// The type text of a rejected value: a user class's own name, else the type's Python name.
std::string rejected_type_text(const Value& v, const Heap& heap, const Interns& interns);

// Bytes, else TypeError "{prefix}a bytes-like object is required, not '{type}'".
std::expected<ByteView, RunError> encode_input_bytes(const Value& v, std::string_view prefix,
                                                     const Heap& heap, const Interns& interns);
// An all-ASCII str (ValueError "string argument should contain only ASCII characters"
// otherwise) or bytes, else TypeError "argument should be {expected}, not '{type}'".
std::expected<ByteView, RunError> decode_input_bytes(const Value& v, std::string_view expected,
                                                     const Heap& heap, const Interns& interns);
// Bytes, else TypeError "expected bytes-like object, not {type}".
std::expected<ByteView, RunError> encodebytes_input(const Value& v, const Heap& heap,
                                                    const Interns& interns);

// The expected-kind texts of the decoders of the two modules.
inline constexpr std::string_view kBase64DecodeKind = "a bytes-like object or ASCII string";
inline constexpr std::string_view kBinasciiDecodeKind = "bytes, buffer or ASCII string";

// Whether a result of `n` bytes may be built under the run's memory limits.
std::expected<void, RunError> check_output_size(const Heap& heap, std::size_t n);
// A new heap bytes object holding `bytes`.
std::expected<Value, RunError> new_bytes_value(Heap& heap, std::vector<uint8_t> bytes);

// binascii.Error with `message`.
RunError binascii_error(std::string message);

}  // namespace qor::interp
