#pragma once
// A worker's events (`ChildEvent` bodies, without the frame's length prefix), as the host decodes
// them. Fields 1 to 12 form the oneof `kind`; 20 to 23 lie outside it:
//   1 Print {1 int32 stream, 2 text}
//   2 FunctionCall {1 function_name, 2 repeated PlumoObject args, 3 repeated Pair kwargs,
//                   4 call_id, 5 opt Uuid object_id}
//   3 OsCall {1 call_id, oneof call 2..24 (below)}
//   4 NameLookup {1 name, 2 opt Uuid object_id}   5 ResolveFutures {1 repeated pending_call_ids}
//   6 Complete {1 PlumoObject value}   7 Error {1 RaisedException, 2 bool preparing}   8
//   TypingError {1 text} 9 DumpResult {1 bytes}   10 Ack {}   11 FatalError {1 message}   12
//   ShutdownDump {1 opt bytes} 20 uint64 total_execution_micros, 21 opt uint64 max_duration_micros,
//   22 opt string restored_script_name, 23 opt uint64 max_suspensions
// OsCall arms: 2..13 a path string (exists, is_file, is_dir, is_symlink, read_text, read_bytes,
// stat, iterdir, resolve, absolute, unlink, rmdir), 14/15 TextWrite {1 path, 2 data} (write,
// append), 16/17 BytesWrite {1 path, 2 bytes data}, 18 Open {1 path, 2 mode}, 19 Mkdir {1 path,
// 2 parents, 3 exist_ok}, 20 Rename {1 src, 2 dst}, 21 Getenv {1 key, 2 PlumoObject default},
// 22 GetEnviron {}, 23 DateToday {}, 24 DateTimeNow {1 opt TimeZone tz}.
//
// Decoding checks what the wire itself must satisfy (wire types, UTF-8, the recursion limit, the
// decode-memory budget, exchange values, a 16-byte `FunctionCall.object_id`, an arm in every
// call argument and pair half); what the host accepts at a point of the conversation (a
// `Complete` without value, an unknown exception kind, an `OsCall` without arm) is left to the
// reader of the event and the conversions below.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/host_error.hpp"
#include "qor/interpreter_host/wire_exception.hpp"
#include "qor/interpreter_host/wire_format.hpp"

namespace qor::host {

namespace os_arm {
// Arms 2 to 13.
struct Path {
  interp::OsFunction function = interp::OsFunction::Exists;
  std::string path;
};
// Arms 14 and 15.
struct TextWrite {
  interp::OsFunction function = interp::OsFunction::WriteText;
  std::string path;
  std::string data;
};
// Arms 16 and 17.
struct BytesWrite {
  interp::OsFunction function = interp::OsFunction::WriteBytes;
  std::string path;
  std::vector<std::uint8_t> data;
};
struct Open {
  std::string path;
  std::string mode;  // parsed by the conversion
};
struct Mkdir {
  std::string path;
  bool parents = false;
  bool exist_ok = false;
};
struct Rename {
  std::string src;
  std::string dst;
};
// `default_present` tells an absent field 2 from a message without an arm.
struct Getenv {
  std::string key;
  bool default_present = false;
  std::optional<interp::PlumoObject> fallback;
};
// Arms 22 (environ) and 23 (date.today).
struct NoFields {
  interp::OsFunction function = interp::OsFunction::GetEnviron;
};
struct DateTimeNow {
  std::optional<interp::plumo::TimeZone> tz;  // taken as sent, without range check
};
}  // namespace os_arm

using OsCallArm =
    std::variant<os_arm::Path, os_arm::TextWrite, os_arm::BytesWrite, os_arm::Open, os_arm::Mkdir,
                 os_arm::Rename, os_arm::Getenv, os_arm::NoFields, os_arm::DateTimeNow>;

// The field number of an OS function's arm, and the function of an arm (2..24).
std::uint32_t os_call_arm_field(interp::OsFunction function);
std::optional<interp::OsFunction> os_function_of_arm(std::uint32_t field);

namespace child {
struct Print {
  std::int32_t stream = 0;
  std::string text;
};
struct FunctionCall {
  std::string function_name;
  std::vector<interp::PlumoObject> args;
  std::vector<interp::PlumoPair> kwargs;
  std::uint32_t call_id = 0;
  std::optional<interp::BoundaryId> object_id;
};
struct OsCall {
  std::uint32_t call_id = 0;
  std::optional<OsCallArm> call;
};
struct NameLookup {
  std::string name;
  std::optional<std::vector<std::uint8_t>> object_id;
};
struct ResolveFutures {
  std::vector<std::uint32_t> pending_call_ids;
};
// `value_present` tells an absent field 1 from a value message without an arm.
struct Complete {
  bool value_present = false;
  std::optional<interp::PlumoObject> value;
};
struct Error {
  std::optional<WireRaisedException> exception;
  // Field 2: the exception was raised while the program was prepared (parsed and compiled), so
  // the run is a compile failure; absent (false) for every exception of a running program.
  bool preparing = false;
};
struct TypingError {
  std::string diagnostics;
};
struct DumpResult {
  std::vector<std::uint8_t> state;
};
struct Ack {};
struct FatalError {
  std::string message;
};
struct ShutdownDump {
  std::optional<std::vector<std::uint8_t>> dump;
};
}  // namespace child

// The arms in field order: the index of an alternative is its field number minus one.
using ChildEventKind =
    std::variant<child::Print, child::FunctionCall, child::OsCall, child::NameLookup,
                 child::ResolveFutures, child::Complete, child::Error, child::TypingError,
                 child::DumpResult, child::Ack, child::FatalError, child::ShutdownDump>;

struct ChildEvent {
  std::optional<ChildEventKind> kind;  // absent: an event without a kind
  std::uint64_t total_execution_micros = 0;
  std::optional<std::uint64_t> max_duration_micros;
  std::optional<std::string> restored_script_name;
  std::optional<std::uint64_t> max_suspensions;

  // The field number of the kind (1..12), 0 without one.
  std::uint32_t kind_field() const {
    return kind ? static_cast<std::uint32_t>(kind->index()) + 1 : 0;
  }
  template <class T>
  bool is() const {
    return kind && std::holds_alternative<T>(*kind);
  }
  template <class T>
  T& as() {
    return std::get<T>(*kind);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(*kind);
  }
};

// Decodes one event body with the recursion limit (`nesting` message levels) counted from the
// event and under `state`'s decode-memory budget. On failure nothing built survives.
WireResult<ChildEvent> decode_child_event(std::span<const std::uint8_t> body,
                                          WireDecodeState& state,
                                          std::uint32_t nesting = kWireRecursionLimit);
// The same under a fresh budget.
WireResult<ChildEvent> decode_child_event(std::span<const std::uint8_t> body);

// The body of an event: fields in number order, by the omission rules of the wire.
std::vector<std::uint8_t> encode_child_event(const ChildEvent& event);

// The `OsCallRequest` that a decoded call becomes. Its failures are Protocol worker failures:
// "OS call has no typed arm", "invalid file mode {}", "missing required field Getenv.default"
// and "missing required field PlumoObject.kind".
std::expected<interp::OsCallRequest, InterpreterHostError> os_call_request(child::OsCall call);

}  // namespace qor::host
