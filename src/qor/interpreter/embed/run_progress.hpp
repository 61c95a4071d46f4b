#pragma once
// What a run step gives its host: exactly one progress event. The four suspended kinds own the
// whole suspended run (heap, machine snapshot, prepared program); the two final kinds own
// neither. Also the exception as the host sees it, with its traceback, and the host's answers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/core/plumo_object.hpp"
#include "qor/interpreter/core/stack_frame.hpp"

namespace qor::interp {

struct FrontEndException;

// An exception as the host sees it: the traceback runs outermost call first.
struct RaisedException {
  ExcType exc_type = ExcType::Exception;
  std::optional<std::string> arg;
  std::optional<ExceptionData> data;
  std::vector<StackFrame> traceback;

  RaisedException() = default;
  RaisedException(ExcType kind, std::optional<std::string> message)
      : exc_type(kind), arg(std::move(message)) {}
  RaisedException(RaisedException&&) noexcept = default;
  RaisedException& operator=(RaisedException&&) noexcept = default;

  // "ExcType: message", or the kind's name alone when there is no message (or it is empty).
  std::string summary() const;
};

// The exception of a front-end or compile failure, with its one traceback entry.
RaisedException raised_from_front_end(FrontEndException e);

// The exception that ends a run on an internal failure, an error value or a thrown
// `InternalFault` alike: RuntimeError "Internal error in plumo: {what}", without traceback.
RaisedException internal_error_exception(std::string_view what);

// The exception of an `Error` event: an internal failure becomes `internal_error_exception`; a
// raised exception keeps its kind, message and data, and its raw traceback becomes frames located
// in `program_text` (outermost first).
RaisedException raised_from_run_error(RunError err, const Interns& interns,
                                      std::string_view program_text);

// ---- the host's answers -------------------------------------------------------------------

namespace answer {
struct Return {
  PlumoObject value;
};
struct Error {
  ExcType exc_type = ExcType::Exception;
  std::optional<std::string> arg;
  std::optional<ExceptionData> data;
};
struct Future {
  uint32_t call_id = 0;
};
struct UndefinedName {
  std::string name;
};
}  // namespace answer

// The answer to a function call or an OS call.
using ExternalResult =
    std::variant<answer::Return, answer::Error, answer::Future, answer::UndefinedName>;

namespace lookup {
struct Value {
  PlumoObject value;
};
struct Undefined {};
struct Error {
  RaisedException exception;  // its traceback is not used
};
}  // namespace lookup

// The answer to a name lookup.
using NameLookupResult = std::variant<lookup::Value, lookup::Undefined, lookup::Error>;

// ---- events -------------------------------------------------------------------------------

// The suspended run that a suspended event owns; opaque to hosts (defined by the run steps).
struct SuspendedRun;
struct SuspendedRunDeleter {
  void operator()(SuspendedRun* run) const;
};
using SuspendedRunPtr = std::unique_ptr<SuspendedRun, SuspendedRunDeleter>;

namespace event {
struct FunctionCall {
  std::string function_name;
  std::vector<PlumoObject> args;
  std::vector<PlumoPair> kwargs;  // named keywords have Str keys, in call order
  uint32_t call_id = 0;
  bool method_call = false;
  std::optional<BoundaryId> object_id;  // method calls: the object whose method is called
};
// An OS call: the typed request, answered by `resume_with_result`.
struct OsCall {
  OsCallRequest request;
  uint32_t call_id = 0;
};
struct ResolveFutures {
  std::vector<uint32_t> pending_call_ids;
};
// A plain name the program read but never bound.
struct NameSlot {
  uint16_t slot = 0;
  bool global = true;
};
// An attribute of a host instance or host class that neither holds.
struct AttributeOwner {
  std::string owner_type;
  BoundaryId owner_id{};
  bool is_class = false;
};
struct NameLookup {
  std::string name;
  std::variant<NameSlot, AttributeOwner> context;
};
struct Complete {
  PlumoObject result;
};
struct Error {
  RaisedException exception;
};
}  // namespace event

using ProgressPayload = std::variant<event::FunctionCall, event::OsCall, event::ResolveFutures,
                                     event::NameLookup, event::Complete, event::Error>;

struct ProgressEvent {
  ProgressPayload payload;
  SuspendedRunPtr run;  // set exactly for the four suspended kinds

  bool is_final() const {
    return std::holds_alternative<event::Complete>(payload) ||
           std::holds_alternative<event::Error>(payload);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(payload);
  }
  template <class T>
  T& as() {
    return std::get<T>(payload);
  }
};

}  // namespace qor::interp
