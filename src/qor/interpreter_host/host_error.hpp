#pragma once
// The one failure of a run in the interpreter host, wherever the program ran: the program raised
// (or did not compile), a budget ran out, the overlay failed, the program asked for something the
// host does not offer, or the worker process or its channel failed. Its display is the text the
// user sees; `render_exception` is the traceback inside an execution failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/budget.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::host {

enum class ExecutionFailureKind : std::uint8_t { Compile, Runtime };
// "Compile", "Runtime".
std::string_view execution_failure_kind_text(ExecutionFailureKind kind);

enum class WorkerErrorKind : std::uint8_t {
  Spawn = 0,
  Transport = 1,
  Protocol = 2,
  Crashed = 3,
  Timeout = 4,
};
// "Spawn", "Transport", "Protocol", "Crashed", "Timeout".
std::string_view worker_error_kind_text(WorkerErrorKind kind);

// The longest worker failure message kept whole, in bytes.
inline constexpr std::size_t kWorkerMessageBound = 4096;

// A message of at most 4,096 bytes unchanged; a longer one cut at the last character boundary at
// or below byte 4,096, then "…". The result is valid UTF-8 whenever the input is.
std::string bound_worker_message(std::string_view message);

struct InterpreterHostError;

struct WorkerError {
  std::string message;  // bounded: at most 4,099 bytes
  WorkerErrorKind kind = WorkerErrorKind::Protocol;

  // The only way to build a worker failure: applies the message bound.
  static InterpreterHostError make(std::string_view message, WorkerErrorKind kind);
};

namespace host_error {
struct Execution {
  ExecutionFailureKind kind = ExecutionFailureKind::Runtime;
  std::unique_ptr<interp::RaisedException> exception;  // never null
};
struct Budget {
  LimitExceeded limit;
};
struct Vfs {
  vfs::VfsError error;
};
struct Unsupported {
  std::string what;
  std::optional<std::string> detail;
};
struct Worker {
  WorkerError error;
};
}  // namespace host_error

struct InterpreterHostError {
  std::variant<host_error::Execution, host_error::Budget, host_error::Vfs, host_error::Unsupported,
               host_error::Worker>
      error;

  static InterpreterHostError execution(ExecutionFailureKind kind,
                                        interp::RaisedException exception);
  static InterpreterHostError budget(LimitExceeded limit);
  static InterpreterHostError overlay(vfs::VfsError error);
  static InterpreterHostError unsupported(std::string what,
                                          std::optional<std::string> detail = std::nullopt);

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(error);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(error);
  }

  // "Plumo {kind} failure: {traceback}", "execution budget failure: {limit}", "internal VFS
  // failure: {error}", "unsupported Plumo {what}[: {detail}]", "Plumo worker {kind} failure: {}".
  std::string display() const;
};

// A Python-style traceback: "Traceback (most recent call last):", the frames outermost first
// (a run of more than three equal frames folded into three and a repeat line), then the
// exception's last line without a trailing newline. No frames: the last line alone.
std::string render_exception(const interp::RaisedException& exception);

}  // namespace qor::host
