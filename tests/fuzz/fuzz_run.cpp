// Fuzz target: a whole run of a program text under small limits (memory, time, recursion). Name
// lookups are answered "undefined", external calls with None, OS calls with PermissionError, and
// a wait on futures with an exception; a run that keeps suspending is stopped after a fixed
// number of events. The run must end in a value or an exception of the program's making (a
// limit's included), never in the interpreter's internal error.

#include <string>

#include "fuzz_target.hpp"
#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"
#include "run_oracle.hpp"

QOR_FUZZ_TARGET(run) {
  using namespace qor::interp;
  auto prepared = prepare_program(std::string(qor::fuzz::as_text({data, size})), "<qor>", {});
  if (!prepared) return 0;
  ResourceLimits limits;
  limits.max_memory = std::size_t{32} << 20;
  limits.time_limit = Duration{0, 200'000'000};
  limits.recursion_limit = 200;
  PrintWriter print = PrintWriter::discard();
  ProgressEvent ev = start_run(std::move(*prepared), {}, limits, print);
  for (int events = 0; !ev.is_final(); ++events) {
    if (events == 64) return 0;  // the suspended run is released with the event
    if (ev.is<event::NameLookup>()) {
      ev = resume_with_lookup(std::move(ev), lookup::Undefined{}, print);
    } else if (ev.is<event::FunctionCall>()) {
      ev = resume_with_result(std::move(ev), answer::Return{PlumoObject()}, print);
    } else if (ev.is<event::OsCall>()) {
      answer::Error denied{ExcType::PermissionError, "[Errno 13] Permission denied", {}};
      ev = resume_with_result(std::move(ev), std::move(denied), print);
    } else {
      answer::Error stop{ExcType::RuntimeError, "no futures here", {}};
      ev = resume_with_exception(std::move(ev), std::move(stop), print);
    }
  }
  qor::fuzz::check_final_event(ev, "a run ended in an internal error");
  return 0;
}
