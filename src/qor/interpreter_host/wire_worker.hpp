#pragma once
// The worker's half of the wire: the host's requests (`WorkerRequest` bodies) as the worker
// decodes them, the run's progress events and print() output as `ChildEvent` bodies, and the
// host's replies as the answers that resume the suspended run. Frames, pipes and the worker's
// main loop are not here: a caller reads one body, hands it over, and writes the bytes it gets.
//   WorkerRequest: oneof 1 Configure, 3 Run, 4 CallReply, 5 NameLookupReply, 9 Reset (2, 6, 7, 8,
//   10 and 11 exist in the schema and are never sent); 20 opt bytes outside it.
//   Configure {1 script_name, 2 opt RunLimits, 3 bool, 4 opt string, 5 version, 6 opt uint32,
//              7 int32, 8 bool, 9 uint32}
//   RunLimits {1 max_duration_micros, 2 max_memory_bytes, 3, 4 max_recursion_depth,
//              5 max_suspensions: opt uint64}
//   Run {1 code, 2 repeated RunInput {1 name, 2 PlumoObject value}, 3 bool}
//   CallReply {1 call_id, 2 CallResult {oneof 1 PlumoObject | 2 RaisedException | 3 uint32 |
//              4 bytes | 5 {}}}
//   NameLookupReply {oneof 1 PlumoObject | 2 undefined {} | 3 RaisedException}   Reset {}

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/wire_events.hpp"
#include "qor/interpreter_host/wire_exception.hpp"
#include "qor/interpreter_host/wire_format.hpp"

namespace qor::host {

namespace request {
// Fields 3, 4, 6, 7, 8 and 9 of `Configure` and field 3 of `RunLimits` and `Run` have no meaning
// for this worker; they are kept so that a request decodes and re-encodes unchanged.
struct RunLimits {
  std::optional<std::uint64_t> max_duration_micros;
  std::optional<std::uint64_t> max_memory_bytes;
  std::optional<std::uint64_t> field3;
  std::optional<std::uint64_t> max_recursion_depth;
  std::optional<std::uint64_t> max_suspensions;
  friend bool operator==(const RunLimits&, const RunLimits&) = default;
};
struct Configure {
  std::string script_name;
  std::optional<RunLimits> limits;
  bool field3 = false;
  std::optional<std::string> field4;
  std::string version;
  std::optional<std::uint32_t> field6;
  std::int32_t field7 = 0;
  bool field8 = false;
  std::uint32_t field9 = 0;
};
struct RunInput {
  std::string name;
  std::optional<interp::PlumoObject> value;  // when present, it carries an arm
};
struct Run {
  std::string code;
  std::vector<RunInput> inputs;
  bool field3 = false;
};
// A `CallResult` or `NameLookupReply` arm that the host never sends: its field number.
struct UnsentArm {
  std::uint32_t field = 0;
};
struct Undefined {};
struct CallReply {
  std::uint32_t call_id = 0;
  bool result_present = false;
  std::variant<std::monostate, interp::PlumoObject, WireRaisedException, UnsentArm> result;
};
struct NameLookupReply {
  std::variant<std::monostate, interp::PlumoObject, Undefined, WireRaisedException> answer;
};
struct Reset {};
// A request arm that the host never sends (2, 6, 7, 8, 10, 11): its field number.
struct Unsent {
  std::uint32_t field = 0;
};
}  // namespace request

using WorkerRequestKind = std::variant<request::Configure, request::Run, request::CallReply,
                                       request::NameLookupReply, request::Reset, request::Unsent>;

struct WorkerRequest {
  std::optional<WorkerRequestKind> kind;
  std::optional<std::vector<std::uint8_t>> field20;

  template <class T>
  bool is() const {
    return kind && std::holds_alternative<T>(*kind);
  }
  template <class T>
  T& as() {
    return std::get<T>(*kind);
  }
};

// Decodes one request body under the recursion limit and a fresh decode-memory budget.
WireResult<WorkerRequest> decode_worker_request(std::span<const std::uint8_t> body);
// The body of a request, fields in number order (an unsent arm as an empty message, or 0).
std::vector<std::uint8_t> encode_worker_request(const WorkerRequest& request);

// ---- events of the run --------------------------------------------------------------------

// The arm of an OS call as the worker sends it.
OsCallArm os_call_arm(const interp::OsCallRequest& request);
// The event that a progress event becomes: FunctionCall, OsCall, NameLookup (an attribute
// lookup names its owner's identity), ResolveFutures, Complete or Error. Values are copied: a
// suspended event stays whole for its resume.
ChildEvent child_event_of(const interp::ProgressEvent& event);
std::vector<std::uint8_t> encode_progress_event(const interp::ProgressEvent& event);
// Print on standard output (stream 1), Ack, FatalError.
std::vector<std::uint8_t> encode_print_event(std::string text);
std::vector<std::uint8_t> encode_ack_event();
std::vector<std::uint8_t> encode_fatal_error_event(std::string message);

// print() output of a run, collected between two events and sent as one `Print` event before
// the next one, so a run's event count does not grow with its print calls. Not movable: the
// writer refers to the buffer.
class WorkerPrintBuffer {
 public:
  WorkerPrintBuffer();
  WorkerPrintBuffer(const WorkerPrintBuffer&) = delete;
  WorkerPrintBuffer& operator=(const WorkerPrintBuffer&) = delete;

  interp::PrintWriter& writer() { return writer_; }
  // The `Print` event of the text printed since the last call; nothing when none was.
  std::optional<std::vector<std::uint8_t>> take_event();

 private:
  std::string pending_;
  interp::PrintWriter writer_;
};

// ---- answers ------------------------------------------------------------------------------

// What resumes a suspended run: the answer to a call or to a name lookup.
using RunAnswer = std::variant<interp::ExternalResult, interp::NameLookupResult>;

// The answer that `request` gives the suspended event, or why it gives none: a `CallReply` with
// the waiting call's id answers a FunctionCall or OsCall (arm 1 a value, arm 2 an exception), a
// `NameLookupReply` a NameLookup; anything else is out of turn.
std::expected<RunAnswer, std::string> run_answer(const interp::ProgressEvent& suspended,
                                                 WorkerRequest request);
// Decodes one request body and takes its answer; a decode failure gives its display.
std::expected<RunAnswer, std::string> decode_run_answer(const interp::ProgressEvent& suspended,
                                                        std::span<const std::uint8_t> body);
// Resumes the run with the answer through the matching run step.
interp::ProgressEvent resume_with_answer(interp::ProgressEvent suspended, RunAnswer answer,
                                         interp::PrintWriter& print);

}  // namespace qor::host
