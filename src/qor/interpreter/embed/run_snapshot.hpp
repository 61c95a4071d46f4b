#pragma once
// A suspended run: the heap, the prepared program and the snapshot of the machine, which hold
// everything a run needs to continue. A live machine is moved into a snapshot at the end of a
// step (`suspend_vm`) and rebuilt from it at the next (`restore_vm`); frames are stored without
// their code references and find their code again through the function table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/embed/run.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// A frame without its code references.
struct StoredFrame {
  std::optional<FunctionId> function_id;  // none for module code
  std::optional<uint32_t> call_site;
  std::size_t ip = 0;
  std::size_t stack_base = 0;
  std::size_t exception_base = 0;
  uint16_t locals_count = 0;
  bool init_frame = false;
};

struct VmSnapshot {
  std::vector<Value> stack;
  std::vector<Value> globals;
  std::vector<StoredFrame> frames;  // outermost first; the last becomes the current frame
  std::vector<Value> exception_stack;
  uint32_t next_call_id = 0;
  uint32_t current_task = 0;
  std::size_t instruction_start = 0;
  std::optional<std::size_t> pending_name_offset;
  std::shared_ptr<Scheduler> scheduler;      // the asyncio tasks and pending external calls
  Value timezone_utc;                        // the shared timezone.utc object, when made
  std::shared_ptr<RePatternCache> re_cache;  // the compiled patterns of the run, when made
};

// What the suspended step waits for, and what applying the answer needs.
enum class Awaiting : uint8_t { Call, OsCall, GlobalName, Attribute, Futures };

struct SuspendedRun {
  PreparedProgram program;
  std::unique_ptr<Heap> heap;
  VmSnapshot snapshot;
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
// Moves the machine's state into the run's snapshot; the machine is left empty.
void suspend_vm(SuspendedRun& run, Vm& vm);
// Rebuilds the machine from the run's snapshot, which is consumed.
std::unique_ptr<Vm> restore_vm(SuspendedRun& run, PrintWriter& print);

}  // namespace qor::interp
