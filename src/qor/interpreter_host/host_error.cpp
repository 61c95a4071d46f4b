/*
 * Builds the failures that end a run and renders them as text. Each factory wraps its cause in one
 * alternative of the error variant, and display chooses the wording by the alternative it finds.
 * An execution failure also passes through render_exception, so its text spans several lines when
 * there is a traceback. Worker messages are shortened when the failure is built, not when it is
 * shown.
 */
#include "qor/interpreter_host/host_error.hpp"

#include <fmt/format.h>

#include <array>

#include "qor/error_table.hpp"

namespace qor::host {

std::string_view execution_failure_kind_text(ExecutionFailureKind kind) {
  return kind == ExecutionFailureKind::Compile ? "Compile" : "Runtime";
}

std::string_view worker_error_kind_text(WorkerErrorKind kind) {
  static constexpr std::array<std::string_view, 5> kTexts = {"Spawn", "Transport", "Protocol",
                                                             "Crashed", "Timeout"};
  return error_table::text_of(kTexts, kind, "unknown worker error kind");
}

std::string bound_worker_message(std::string_view message) {
  if (message.size() <= kWorkerMessageBound) return std::string(message);
  // message[cut] is the first byte to be dropped, and it exists because the message is longer than
  // the bound. If a three-byte character fills bytes 4094 to 4096, cut moves back from 4096 to
  // 4094 and the whole character goes.
  std::size_t cut = kWorkerMessageBound;
  // Back off over continuation bytes (10xxxxxx) to the first byte of the character.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  std::string out(message.substr(0, cut));
  // The ellipsis takes three bytes in UTF-8, which is why a cut message may exceed the bound by
  // three.
  out += "\u2026";
  return out;
}

InterpreterHostError WorkerError::make(std::string_view message, WorkerErrorKind kind) {
  return InterpreterHostError{host_error::Worker{WorkerError{bound_worker_message(message), kind}}};
}

InterpreterHostError InterpreterHostError::execution(ExecutionFailureKind kind,
                                                     interp::RaisedException exception) {
  // Allocating here is what keeps the pointer non-null; display dereferences it without a test.
  return InterpreterHostError{
      host_error::Execution{kind, std::make_unique<interp::RaisedException>(std::move(exception))}};
}

InterpreterHostError InterpreterHostError::budget(LimitExceeded limit) {
  return InterpreterHostError{host_error::Budget{limit}};
}

InterpreterHostError InterpreterHostError::overlay(vfs::VfsError error) {
  return InterpreterHostError{host_error::Vfs{std::move(error)}};
}

InterpreterHostError InterpreterHostError::unsupported(std::string what,
                                                       std::optional<std::string> detail) {
  return InterpreterHostError{host_error::Unsupported{std::move(what), std::move(detail)}};
}

std::string InterpreterHostError::display() const {
  if (const auto* e = std::get_if<host_error::Execution>(&error)) {
    return fmt::format("Plumo {} failure: {}", execution_failure_kind_text(e->kind),
                       render_exception(*e->exception));
  }
  if (const auto* b = std::get_if<host_error::Budget>(&error)) {
    return fmt::format("execution budget failure: {}", b->limit.display());
  }
  if (const auto* v = std::get_if<host_error::Vfs>(&error)) {
    return fmt::format("internal VFS failure: {}", v->error.message());
  }
  if (const auto* u = std::get_if<host_error::Unsupported>(&error)) {
    if (u->detail) return fmt::format("unsupported Plumo {}: {}", u->what, *u->detail);
    return fmt::format("unsupported Plumo {}", u->what);
  }
  // The last alternative is assumed, not tested: a new one without its own branch above would make
  // std::get throw.
  const WorkerError& w = std::get<host_error::Worker>(error).error;
  return fmt::format("Plumo worker {} failure: {}", worker_error_kind_text(w.kind), w.message);
}

namespace {

// Frames fold on file, line and frame name; the column does not count.
bool same_frame(const interp::StackFrame& a, const interp::StackFrame& b) {
  return a.filename == b.filename && a.start.line == b.start.line && a.frame_name == b.frame_name;
}

}  // namespace

std::string render_exception(const interp::RaisedException& exception) {
  std::string out;
  const auto& frames = exception.traceback;
  if (!frames.empty()) {
    out += "Traceback (most recent call last):\n";
    std::size_t i = 0;
    while (i < frames.size()) {
      // Starts at 1 because a frame equals itself, so i moves forward on every pass and the loop
      // ends.
      std::size_t run = 1;
      while (i + run < frames.size() && same_frame(frames[i], frames[i + run])) ++run;
      // A run of 3 is printed whole; a run of 10 prints three frames and "repeated 7 more times".
      if (run > 3) {
        // Prints the run's own first three frames, not one frame three times, as their columns may
        // differ.
        for (std::size_t k = 0; k < 3; ++k) out += frames[i + k].fmt();
        out += fmt::format("  [Previous line repeated {} more times]\n", run - 3);
      } else {
        for (std::size_t k = 0; k < run; ++k) out += frames[i + k].fmt();
      }
      i += run;
    }
  }
  std::string_view name = interp::exception_kind_name(exception.exc_type);
  if (exception.arg) {
    out += fmt::format("{}: {}", name, *exception.arg);
  } else {
    // Without an argument the name stands alone, with no colon.
    out += name;
  }
  return out;
}

}  // namespace qor::host
