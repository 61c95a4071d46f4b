#pragma once
// Exchange values on the worker wire: every `PlumoObject` travels as one `PlumoObject` message
// whose oneof `kind` selects the variant (field numbers in wire_value.cpp). The decoder builds
// `PlumoObject` values straight from the bytes, validates every field as it goes, and charges
// each finished value against the decode-memory budget; a failure releases everything built.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/wire_format.hpp"

namespace qor::host {

// The exchange-value error kinds, with their texts ("missing required field {}", ...).
struct ExchangeValueError {
  enum class Kind : std::uint8_t {
    MissingField,
    UnknownExceptionType,
    UnknownTypeName,
    UnknownBuiltinFunction,
    InvalidFileMode,
    InvalidValue,
  };
  Kind kind = Kind::MissingField;
  std::string subject;  // the field path, or the offending text
  std::string reason;   // InvalidValue only
  std::string display() const;
};

// The body of one `PlumoObject` message: the arm's key, length and payload.
void encode_plumo(const interp::PlumoObject& value, std::vector<std::uint8_t>& out);
std::size_t plumo_encoded_len(const interp::PlumoObject& value);

// Sinks for the message encoders of wire_messages.cpp.
void encode_plumo(const interp::PlumoObject& value, WireCounter& s);
void encode_plumo(const interp::PlumoObject& value, WireWriter& s);
// A value as a nested message field: key, length, body.
template <class Sink>
void put_plumo_field(Sink& s, std::uint32_t field, const interp::PlumoObject& value) {
  put_message_field(s, field, [&](auto& sub) { encode_plumo(value, sub); });
}

// Applies one field of a `PlumoObject` message: sets `into` when `field` is an arm, skips it
// otherwise.
WireResult<void> merge_plumo_arm(WireReader::Key key, WireReader& in,
                                 std::optional<interp::PlumoObject>& into);
// Reads the body of one `PlumoObject` message; nullopt when it carries no arm.
WireResult<std::optional<interp::PlumoObject>> merge_plumo(WireReader& body);
// A nested `PlumoObject` message field that must carry an arm ("PlumoObject.kind").
WireResult<interp::PlumoObject> read_required_plumo(WireReader& in, WireType type);

// A `Pair` message: both halves present and carrying an arm ("Pair.key", "Pair.value",
// "PlumoObject.kind").
WireResult<interp::PlumoPair> read_pair_body(WireReader& body);
template <class Sink>
void put_pair_body(Sink& s, const interp::PlumoPair& pair) {
  put_plumo_field(s, 1, pair.key);
  put_plumo_field(s, 2, pair.value);
}

// Decodes one whole `PlumoObject` body under a fresh budget (tests, tools).
WireResult<std::optional<interp::PlumoObject>> decode_plumo(
    std::span<const std::uint8_t> body, std::uint32_t depth = kWireRecursionLimit,
    std::uint64_t budget = kDecodeMemoryBudget);

// Messages shared with the worker messages.
template <class Sink>
void put_timezone_body(Sink& s, const interp::plumo::TimeZone& tz) {
  if (tz.offset_seconds != 0) put_int32_field(s, 1, tz.offset_seconds);
  if (tz.name) put_string_field(s, 2, *tz.name);
}
// A `TimeZone` message as it was sent, without its range check.
WireResult<interp::plumo::TimeZone> read_timezone_unchecked(WireReader& body);
// The 16 bytes of a `Uuid` message, or the "uuid must be 16 bytes, got {}" text.
std::optional<interp::BoundaryId> boundary_id_of(const std::vector<std::uint8_t>& data);
WireResult<std::vector<std::uint8_t>> read_uuid_body(WireReader& body);

}  // namespace qor::host
