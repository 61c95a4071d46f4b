#pragma once
// Cooperative asyncio tasks. The module body runs as the main task (id 0); asyncio.gather makes
// one task per coroutine it is given. A task runs until it awaits something that is not ready;
// then the next ready task is switched in, and when none is ready the run leaves for the host
// with the ids of the pending external calls. Only one task's frames are live at a time: the
// others keep theirs, with their value and exception stacks, in their `Task` record.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// Who receives the result of a task, a gather or an external future: a task, or one slot of a
// gather (`key` is the child under which the result is registered there). A gather awaiter
// holds a reference to its gather.
struct Awaiter {
  enum class Kind : uint8_t { Task, GatherSlot };
  Kind kind = Kind::Task;
  uint32_t task = 0;
  HeapId gather{0};
  HeapId key{0};
};

struct Task {
  std::optional<HeapId> coroutine;   // none for the main task; a reference
  std::optional<HeapId> waiting_on;  // the awaited gather or future while parked; a reference
  // The saved state while the task is not current; empty frames and no coroutine start mean the
  // task never ran.
  std::vector<Frame> frames;  // outermost first; the last was the current frame
  ValueStack stack;
  std::vector<Value> exception_stack;
  std::size_t instruction_start = 0;
  std::size_t recursion_depth = 0;
  std::optional<Awaiter> awaiter;
  // An exception to raise at the task's await when it is switched in.
  std::unique_ptr<RunError> raise_on_resume;
};

struct Scheduler {
  std::deque<uint32_t> ready;
  std::optional<uint32_t> current = 0;
  std::unordered_map<uint32_t, Task> tasks;
  std::unordered_map<uint32_t, HeapId> pending;  // call id -> its ExternalFuture (a reference)
  std::unordered_map<uint64_t, uint32_t> coroutine_tasks;  // coroutine id -> its task
  uint32_t next_task_id = 1;
  // An exception the next run of the loop raises before its first instruction.
  std::unique_ptr<RunError> entry_error;
};

// What an async step leaves the loop: continue with the current frame (nothing), leave with an
// exit, or raise the error in the task that is then current.
using AsyncStep = std::expected<std::optional<FrameExit>, RunError>;

// The machine's scheduler, made on first use with the main task current.
Scheduler& vm_scheduler(Vm& vm);
// Whether a task made by gather (not the main task) is current, in the outermost loop.
bool vm_in_spawned_task(const Vm& vm);
// Releases everything the scheduler holds (the machine is going away).
void release_scheduler(Vm& vm);

// The Await opcode: pops the awaitable; a result that exists at once is pushed.
AsyncStep exec_get_awaitable(Vm& vm);
// The last frame of a spawned task returned `v` (consumed).
AsyncStep handle_task_completion(Vm& vm, Value v);
// An exception unwound out of the last frame of the current spawned task.
AsyncStep handle_task_failure(Vm& vm, RunError err);

// ---- the host's side ----
// The ids of the external calls still pending, in no particular order.
std::vector<uint32_t> pending_call_ids(Vm& vm);
// A new pending external future for `call_id`, entered in the pending calls.
std::expected<Value, RunError> new_external_future(Vm& vm, uint32_t call_id);
// The host's result for a pending call (the value is consumed); its awaiter is woken. An error
// when the id is not pending.
std::expected<void, RunError> resolve_external_future(Vm& vm, uint32_t call_id,
                                                      std::expected<Value, RunError> result);
// After the host's results: continue the current task when it was woken, else switch in the
// next ready task, else leave again (or fail when nothing can ever run).
AsyncStep resume_after_futures(Vm& vm);
// Makes the next run of the loop raise `err` first.
void set_entry_error(Vm& vm, RunError err);
// The exit when nothing can run: ResolveFutures with the pending ids, or the stall error when
// no call is pending either.
FrameExit stall_exit(Vm& vm);

}  // namespace qor::interp
