#pragma once
// A suspended run: the heap, the prepared program and the machine between two steps, which hold
// everything a run needs to continue. At the end of a step the machine is parked in the run as
// it is (`suspend_vm`), with what a step leaves behind released; the next step takes it back
// (`restore_vm`) with its stack, globals, frames and caches where they were, and gets the same
// state a machine rebuilt from a stored copy of those would have.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/embed/run.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// What the suspended step waits for, and what applying the answer needs.
enum class Awaiting : uint8_t { Call, OsCall, GlobalName, Attribute, Futures };

struct SuspendedRun {
  PreparedProgram program;
  std::unique_ptr<Heap> heap;
  // The machine between steps (declared after the heap: it goes first).
  std::unique_ptr<Vm> machine;
  Awaiting awaiting = Awaiting::Call;
  std::string name;        // the name of a pending lookup
  uint16_t slot = 0;       // GlobalName: the module slot
  std::string owner_type;  // Attribute: the owner's type name
  bool owner_is_class = false;
  // Attribute: what the answer becomes (a plain load, hasattr, getattr with a default); the
  // default is owned, counted in the run's heap.
  HostRequest::LookupMode lookup_mode = HostRequest::LookupMode::Plain;
  Value lookup_default;
  // OsCall: what the suspended call does with its answer (owns its file reference).
  PendingOsResult pending_os_result;
};

// A machine over the run's heap and program with nothing stored yet.
std::unique_ptr<Vm> fresh_vm(SuspendedRun& run, PrintWriter& print);
// Parks the machine in the run; what lives only for one step (the objects parked for exception
// handlers, json's decoded-string cache) is released.
void suspend_vm(SuspendedRun& run, std::unique_ptr<Vm> vm);
// Takes the parked machine back for the next step, bound to `print`.
std::unique_ptr<Vm> restore_vm(SuspendedRun& run, PrintWriter& print);
// The frames a restored machine runs (0 while every task waits), outermost first.
std::size_t parked_frame_count(const SuspendedRun& run);

}  // namespace qor::interp
