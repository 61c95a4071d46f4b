#pragma once
// The oracle of every target that runs a program: the run's last event may be a value or any
// exception of the program's making, never the interpreter's internal error.

#include "fuzz_target.hpp"
#include "qor/interpreter/interpreter.hpp"

namespace qor::fuzz {

inline void check_final_event(interp::ProgressEvent& ev, std::string_view what) {
  if (!ev.is<interp::event::Error>()) return;
  const interp::RaisedException& e = ev.as<interp::event::Error>().exception;
  if (e.exc_type == interp::ExcType::RuntimeError && e.arg &&
      e.arg->starts_with("Internal error in plumo")) {
    fuzz_fail(what, *e.arg);
  }
}

}  // namespace qor::fuzz
