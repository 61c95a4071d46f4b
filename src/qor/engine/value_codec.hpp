#pragma once
// The compact encoding of a run's result value inside a pending artifact: self-delimiting, no
// version, checksum or field names. A value is its variant index (a u32 varint, 0 to 28, the
// order of the `PlumoObject` variants) followed by that variant's payload, built from:
//
//   varint    unsigned LEB128, shortest form; a u32 varint has at most 5 bytes (the fifth below
//             16), a u64 varint at most 10 (the tenth 0 or 1)
//   zigzag    signed n as (n << 1) ^ (n >> 31 | 63), then a u32 | u64 varint
//   length    u64 varint count of bytes, elements or pairs
//   text      length, UTF-8 bytes          optional X   0, or 1 then X
//   list      length, values               pairs        length, (key value, value value)...
//   id        16 raw bytes                 f64          8 bytes, least significant first
//
// Nesting is bounded: the top value is level 1 and a value below level 1000 is refused by the
// size, encode and decode walks alike. The decoder keeps its open containers on a stack of its
// own, so corrupt input cannot deepen the native stack; the size and encode walks recurse once
// per level of a tree that is already in memory. Results are checked to 200 levels before they
// are stored, so nothing the pipeline writes is refused.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "qor/interpreter/interpreter.hpp"

namespace qor::engine {

inline constexpr std::uint64_t kMaxValueNesting = 1000;

// A refusal of the value codec; `message` is its whole text.
struct ValueCodecError {
  std::string message;
  friend bool operator==(const ValueCodecError&, const ValueCodecError&) = default;
};

// The exact number of bytes `encode_result_value` writes.
std::expected<std::uint64_t, ValueCodecError> result_value_size(const interp::PlumoObject& value);

// Writes the value at the front of `buffer`; returns the bytes written, or "The serialize buffer
// is full" when the buffer is shorter than the encoding.
std::expected<std::size_t, ValueCodecError> encode_result_value(const interp::PlumoObject& value,
                                                                std::span<std::uint8_t> buffer);

// Reads one value from the front of `bytes`; whatever follows it is left to the caller. Memory
// for a counted sequence is reserved only as far as the remaining input can back it.
std::expected<interp::PlumoObject, ValueCodecError> decode_result_value(
    std::span<const std::uint8_t> bytes);

}  // namespace qor::engine
