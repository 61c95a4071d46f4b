#pragma once
// The protocol-buffer wire format of the worker messages, written by hand: varints, zigzag,
// fixed64, keys and length-delimited fields, a reading cursor with a recursion allowance and
// the decode-memory budget, and the decode error with its chain of enclosing fields.
//
// Encoding is one pass: a message body is produced by a function template over a sink, run
// once with a `WireCounter` to learn the exact length that prefixes it and once with a
// `WireWriter` to append the bytes, so no length is ever patched afterwards.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor::host {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Len = 2,
  Start = 3,
  End = 4,
  Fixed32 = 5
};

// The recursion limit of one decoded frame (a run's result is decoded with the nesting its budget
// allows, worker_frames.hpp) and the decode-memory budget reset before each one.
inline constexpr std::uint32_t kWireRecursionLimit = 100;
inline constexpr std::uint64_t kDecodeMemoryBudget = 1073741824;

// A decode failure: `description` is the innermost cause; `fields` holds "Message.field" for
// every enclosing field, innermost first.
struct WireDecodeError {
  std::string description;
  std::vector<std::string> fields;

  // "failed to decode Protobuf message: Date.day: ... : {description}".
  std::string display() const;
  WireDecodeError& within(std::string_view message, std::string_view field) {
    fields.emplace_back(std::string(message) + "." + std::string(field));
    return *this;
  }
};

template <class T>
using WireResult = std::expected<T, WireDecodeError>;

// A failure inside a nested message gains "Message.field" on its way out.
template <class T>
WireResult<T> within(WireResult<T> r, std::string_view message, std::string_view field) {
  if (!r) return std::unexpected(std::move(r.error().within(message, field)));
  return r;
}

inline std::unexpected<WireDecodeError> wire_error(std::string description) {
  return std::unexpected(WireDecodeError{std::move(description), {}});
}

std::size_t varint_len(std::uint64_t v);
std::string_view wire_type_name(WireType t);
inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Counts the bytes that a `WireWriter` would append.
struct WireCounter {
  std::size_t n = 0;
  void varint(std::uint64_t v) { n += varint_len(v); }
  void raw(const void*, std::size_t len) { n += len; }
  void fixed64(std::uint64_t) { n += 8; }
};

// Appends to a byte vector.
struct WireWriter {
  std::vector<std::uint8_t>& out;
  void varint(std::uint64_t v);
  void raw(const void* data, std::size_t len);
  void fixed64(std::uint64_t v);
};

template <class Sink>
void put_key(Sink& s, std::uint32_t field, WireType type) {
  s.varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}
template <class Sink>
void put_varint_field(Sink& s, std::uint32_t field, std::uint64_t v) {
  put_key(s, field, WireType::Varint);
  s.varint(v);
}
// int32: a negative value is sign-extended to ten bytes.
template <class Sink>
void put_int32_field(Sink& s, std::uint32_t field, std::int32_t v) {
  put_varint_field(s, field, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
template <class Sink>
void put_bytes_field(Sink& s, std::uint32_t field, const void* data, std::size_t len) {
  put_key(s, field, WireType::Len);
  s.varint(len);
  s.raw(data, len);
}
template <class Sink>
void put_string_field(Sink& s, std::uint32_t field, std::string_view text) {
  put_bytes_field(s, field, text.data(), text.size());
}

// Strict UTF-8: what a protobuf string field may hold.
bool is_strict_utf8(std::string_view text);
// An interpreter str: in the string field `field` when it is strict UTF-8, else, lone surrogates
// and all, as the bytes of `surrogate_field` (read back by `surrogate_text`), so that every str
// crosses the wire unchanged.
template <class Sink>
void put_text_field(Sink& s, std::uint32_t field, std::uint32_t surrogate_field,
                    std::string_view text) {
  put_string_field(s, is_strict_utf8(text) ? field : surrogate_field, text);
}
// A nested message whose body `body(sink)` writes; its length is counted first.
template <class Sink, class Body>
void put_message_field(Sink& s, std::uint32_t field, Body&& body) {
  WireCounter counter;
  body(counter);
  put_key(s, field, WireType::Len);
  s.varint(counter.n);
  if constexpr (std::is_same_v<Sink, WireCounter>) {
    s.n += counter.n;
  } else {
    body(s);
  }
}

// One whole message body: `body(sink)` runs once to count and once to write into a buffer of
// exactly that size.
template <class Body>
std::vector<std::uint8_t> wire_encode(Body&& body) {
  WireCounter counter;
  body(counter);
  std::vector<std::uint8_t> out;
  out.reserve(counter.n);
  WireWriter w{out};
  body(w);
  return out;
}

// The shared state of one decode: the decode-memory budget left.
struct WireDecodeState {
  std::uint64_t budget_left = kDecodeMemoryBudget;
  // Lowers the budget by `charge`, or fails "frame exceeds decode memory budget".
  WireResult<void> charge(std::uint64_t charge);
};

// A reading cursor over one message body.
class WireReader {
 public:
  WireReader(std::span<const std::uint8_t> bytes, std::uint32_t depth, WireDecodeState& state)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), depth_(depth), state_(&state) {}

  bool done() const { return p_ == end_; }
  std::uint32_t depth() const { return depth_; }
  WireDecodeState& state() { return *state_; }

  struct Key {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
  };
  WireResult<Key> key();
  WireResult<std::uint64_t> varint();
  WireResult<std::uint64_t> fixed64();
  WireResult<std::span<const std::uint8_t>> len_bytes();
  // A length-delimited field that must hold UTF-8.
  WireResult<std::string> string();
  // A length-delimited field of UTF-8 in which lone surrogates may stand in their three-byte
  // forms (the bytes `put_text_field` writes for a str that is not strict UTF-8).
  WireResult<std::string> surrogate_text();
  WireResult<std::vector<std::uint8_t>> bytes();
  // The reader of a nested message: checks the wire type and takes one recursion level.
  WireResult<WireReader> message(WireType type);
  // Takes one more recursion level for a message that costs two.
  WireResult<void> take_level() {
    if (depth_ == 0) return std::unexpected(WireDecodeError{"recursion limit reached", {}});
    --depth_;
    return {};
  }
  // Skips a field this reader does not know (groups with the remaining recursion depth).
  WireResult<void> skip(Key key);

  // Scalar fields with their wire-type check.
  WireResult<std::uint64_t> varint_field(WireType type);
  WireResult<std::string> string_field(WireType type);
  WireResult<std::string> surrogate_text_field(WireType type);
  WireResult<std::vector<std::uint8_t>> bytes_field(WireType type);

 private:
  WireResult<void> skip_group(std::uint32_t field);
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint32_t depth_;
  WireDecodeState* state_;
};

}  // namespace qor::host
