#pragma once
// Raising: the records the virtual machine builds when a program raises or an assertion fails,
// and the two traceback operations unwinding performs on a record (creating the innermost entry
// and adding the entry of a caller). Where the running code stands is passed in by the virtual
// machine as a `RaiseSite`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/protocol/protocol_context.hpp"

namespace qor::interp {

class Heap;
class Interns;

// The position of the current instruction and the name of the running frame ("<module>" for
// module code).
struct RaiseSite {
  CodeRange position;
  std::optional<StringId> frame_name;
};

// `raise value`: an exception class gives a new exception of that kind without message, an
// exception object a deep copy of its exception, anything else TypeError "exceptions must
// derive from BaseException". One traceback entry at the site, caret hidden.
RunError raise_value(const Heap& heap, const Value& raised, const RaiseSite& site);

// AssertionError with an optional message and one caret-hidden entry at the site.
RunError assertion_error(std::optional<std::string> message, const RaiseSite& site);
// "{left} {op} {repr of right}" with the bounded repr of `right`; a failure of the repr is
// returned unchanged.
std::expected<std::string, RunError> assert_compare_text(const ValueContext& cx, const Value& right,
                                                         uint8_t op, std::string_view left_text,
                                                         std::size_t budget);
// The failed assertion, given the outcome of building its text: AssertionError "assert {}" for
// a text, without message for no text or an ordinary exception while building it; time,
// memory and internal failures are returned unchanged.
RunError assert_failed_error(std::expected<std::optional<std::string>, RunError> outcome,
                             const RaiseSite& site);

// Unwinding, first step: an exception without traceback entry gets one at the site, with the
// record's own caret flag. Internal failures get none.
void ensure_innermost_entry(RunError& error, const RaiseSite& site);
// Unwinding into a caller: the caller's entry (caret shown) becomes the innermost entry when
// there is none; an innermost entry without frame name takes the caller's name and shows its
// caret instead; otherwise the entry is appended at the outer end of the chain.
void add_caller_entry(ExceptionRaise& raise, const RaiseSite& caller);

// The same rule for the many callers of one unwinding: the outer end of the chain is found once,
// so each further entry costs constant time however deep the chain grows. While the appender is
// in use the chain may change only through it.
class CallerEntryAppender {
 public:
  explicit CallerEntryAppender(ExceptionRaise& raise);
  void add(const RaiseSite& caller);

 private:
  ExceptionRaise& raise_;
  RawStackFrame* outermost_ = nullptr;
};

// Diagnostic rendering of a failure for internal-failure texts, in field-list form.
std::string run_error_fmt_debug(const RunError& error);

}  // namespace qor::interp
