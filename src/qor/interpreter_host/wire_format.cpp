/*
 * Reads and writes the Protobuf wire encoding at the level of single values. `WireWriter` appends
 * to its buffer, while `WireReader` moves through a byte range, checking what is left before each
 * step. A caller takes a `key`, then passes its type to the matching field method, or the whole
 * key to `skip`. Nested readers get one level less of depth and share the decode state of their
 * parent.
 */
#include "qor/interpreter_host/wire_format.hpp"

#include <fmt/format.h>

#include <cstring>

#include "qor/try.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::host {

// Strict means without the flag that `surrogate_text` passes, so lone surrogates are refused.
bool is_strict_utf8(std::string_view text) { return vfs::is_valid_utf8(text); }

// With the fields A and B and the description "buffer underflow", the text ends in "A: B: buffer
// underflow".
std::string WireDecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& f : fields) {
    out += f;
    out += ": ";
  }
  out += description;
  return out;
}

// Must agree with `WireWriter::varint`: 7 bits to a byte, at least one byte. 0 and 127 take 1, 128
// takes 2, and the largest value takes 10.
std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Lowest 7 bits first, with the high bit set on all but the last byte: 300 becomes AC 02.
void WireWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// `data` must not point into `out`, since the insertion may move the buffer.
void WireWriter::raw(const void* data, std::size_t len) {
  const auto* b = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), b, b + len);
}

// Shifts give little-endian order on any host.
void WireWriter::fixed64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Compares before subtracting, so the unsigned budget cannot wrap; a refused charge leaves it
// unchanged, and one equal to the rest brings it to 0.
WireResult<void> WireDecodeState::charge(std::uint64_t amount) {
  if (budget_left < amount) return wire_error("frame exceeds decode memory budget");
  budget_left -= amount;
  return {};
}

WireResult<std::uint64_t> WireReader::varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return wire_error("buffer underflow");
    std::uint8_t b = *p_++;
    // The tenth byte may carry only the top bit of the value.
    if (i == 9 && b > 1) return wire_error("invalid varint");
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return v;
  }
  return wire_error("invalid varint");
}

// The low 3 bits are the wire type and the rest is the field number: 0x12 is field 2 of type 2.
// The check against 5 has to come before the cast, so that `Key` holds only known types.
WireResult<WireReader::Key> WireReader::key() {
  std::uint64_t k = QOR_TRY(varint());
  if (k > 0xFFFFFFFFu) return wire_error(fmt::format("invalid key value: {}", k));
  std::uint32_t type = static_cast<std::uint32_t>(k & 7);
  if (type > 5) return wire_error(fmt::format("invalid wire type value: {}", type));
  std::uint32_t field = static_cast<std::uint32_t>(k >> 3);
  if (field == 0) return wire_error("invalid tag value: 0");
  return Key{field, static_cast<WireType>(type)};
}

WireResult<std::uint64_t> WireReader::fixed64() {
  if (end_ - p_ < 8) return wire_error("buffer underflow");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += 8;
  return v;
}

WireResult<std::span<const std::uint8_t>> WireReader::len_bytes() {
  std::uint64_t len = QOR_TRY(varint());
  // Compared in 64 bits before the narrowing and the pointer step, so a huge length fails here.
  // The returned span views the input and lasts only as long as it does.
  if (len > static_cast<std::uint64_t>(end_ - p_)) return wire_error("buffer underflow");
  std::span<const std::uint8_t> out(p_, static_cast<std::size_t>(len));
  p_ += len;
  return out;
}

WireResult<std::string> WireReader::string() {
  auto b = QOR_TRY(len_bytes());
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (!vfs::is_valid_utf8(text))
    return wire_error("invalid string value: data is not UTF-8 encoded");
  return std::string(text);
}

WireResult<std::string> WireReader::surrogate_text() {
  auto b = QOR_TRY(len_bytes());
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (!vfs::is_valid_utf8(text, true)) {
    return wire_error("invalid surrogate text value: data is not UTF-8 with lone surrogates");
  }
  return std::string(text);
}

WireResult<std::vector<std::uint8_t>> WireReader::bytes() {
  auto b = QOR_TRY(len_bytes());
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

static std::unexpected<WireDecodeError> wrong_type(WireType got, WireType want) {
  return wire_error(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got),
                                wire_type_name(want)));
}

WireResult<WireReader> WireReader::message(WireType type) {
  if (type != WireType::Len) return wrong_type(type, WireType::Len);
  // At depth 0 a reader can still read plain values but can open no further message.
  if (depth_ == 0) return wire_error("recursion limit reached");
  auto b = QOR_TRY(len_bytes());
  return WireReader(b, depth_ - 1, *state_);
}

WireResult<std::uint64_t> WireReader::varint_field(WireType type) {
  if (type != WireType::Varint) return wrong_type(type, WireType::Varint);
  return varint();
}

WireResult<std::string> WireReader::string_field(WireType type) {
  if (type != WireType::Len) return wrong_type(type, WireType::Len);
  return string();
}

WireResult<std::string> WireReader::surrogate_text_field(WireType type) {
  if (type != WireType::Len) return wrong_type(type, WireType::Len);
  return surrogate_text();
}

WireResult<std::vector<std::uint8_t>> WireReader::bytes_field(WireType type) {
  if (type != WireType::Len) return wrong_type(type, WireType::Len);
  return bytes();
}

// Must consume exactly the value that belongs to `k`, or the next key is read from the wrong
// place. Skipped text is not checked for UTF-8, nor are nested messages looked into.
WireResult<void> WireReader::skip(Key k) {
  switch (k.type) {
    case WireType::Varint:
      QOR_TRY(varint());
      return {};
    case WireType::Fixed64:
      QOR_TRY(fixed64());
      return {};
    case WireType::Len:
      QOR_TRY(len_bytes());
      return {};
    case WireType::Fixed32:
      if (end_ - p_ < 4) return wire_error("buffer underflow");
      p_ += 4;
      return {};
    case WireType::Start:
      return skip_group(k.field);
    case WireType::End:
      return wire_error("unexpected end group tag");
  }
  return wire_error("invalid wire type");
}

// A group nests: its fields are skipped one level down, and nested groups are counted with a
// work list rather than recursion.
WireResult<void> WireReader::skip_group(std::uint32_t field) {
  // Field numbers of the groups still open, innermost last. Its size counts as nesting, so with
  // `depth_` 1 a single group passes and a group inside it is refused.
  std::vector<std::uint32_t> open{field};
  while (!open.empty()) {
    if (depth_ < open.size()) return wire_error("recursion limit reached");
    Key k = QOR_TRY(key());
    if (k.type == WireType::End) {
      if (k.field != open.back()) return wire_error("unexpected end group tag");
      open.pop_back();
    } else if (k.type == WireType::Start) {
      open.push_back(k.field);
    } else {
      // Start and End are handled above, so this call cannot come back into `skip_group`.
      QOR_TRY(skip(k));
    }
  }
  return {};
}

// These names go into the error text of `wrong_type`, as in "invalid wire type: Varint (expected
// LengthDelimited)".
std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint:
      return "Varint";
    case WireType::Fixed64:
      return "SixtyFourBit";
    case WireType::Len:
      return "LengthDelimited";
    case WireType::Start:
      return "StartGroup";
    case WireType::End:
      return "EndGroup";
    case WireType::Fixed32:
      return "ThirtyTwoBit";
  }
  return "?";
}

}  // namespace qor::host
