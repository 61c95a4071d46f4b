// Awaiting, gathers and the task scheduler.
//
// A coroutine awaited directly runs inline in the awaiting task, as a call. A gather, when first
// awaited, registers its children in one depth-first pass over an explicit work stack: a task
// per new coroutine, the awaiting gather as the awaiter of each pending external future, nested
// gathers committed in the same pass. Results travel up through `settle`: a finished child fills
// its gather's slots, a complete gather hands its list to its own awaiter, and so on up to a
// task, which gets the value on its stack and becomes ready.

#include "qor/interpreter/vm/async_exec.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/raise.hpp"
#include "qor/try.hpp"

namespace qor {
namespace interp {

// The run state of a coroutine object; no coroutine state means it never started.
struct CoroutineFrameState {
  uint8_t status = 0;  // 0 not started, 1 started, 2 finished
};

// The registration of a gather that is being awaited.
struct GatherBookkeeping {
  std::unordered_map<uint64_t, std::vector<std::size_t>> pending;  // child id -> its slots
  std::optional<uint32_t> waiter_task;  // a task awaits it (else `GatherRecord::waiter`)
};

namespace {

constexpr std::string_view kStallText =
    "asyncio scheduler stalled: exception discarded with no task to run and no pending external "
    "calls";

RunError runtime_error(std::string_view text) {
  return RunError::exc(ExcType::RuntimeError, std::string(text));
}

// A null state counts as not started, so a coroutine needs no state object until it first runs.
uint8_t coroutine_status(const CoroutineData& co) { return co.state ? co.state->status : 0; }

// A fresh state object replaces the old one instead of being changed in place, so another holder
// of the old pointer keeps the status it saw.
void set_coroutine_status(Vm& vm, HeapId id, uint8_t status) {
  auto& co = std::get<CoroutineData>(vm.heap.get_mut(id));
  co.state = std::make_shared<CoroutineFrameState>(CoroutineFrameState{status});
}

void release_id(Vm& vm, HeapId id) { vm.heap.release(Value::ref(id)); }

// Only a GatherSlot awaiter owns a reference, the one on its gather; its key is a plain id and a
// Task awaiter carries just a number. After the reset a second call does nothing.
void release_awaiter(Vm& vm, std::optional<Awaiter>& a) {
  if (a && a->kind == Awaiter::Kind::GatherSlot) release_id(vm, a->gather);
  a.reset();
}

// The parked flag says that no task is live: save_task_state then has nothing to save, and
// push_to_task writes to the task's record instead of the machine's stack.
Frame idle_frame(Vm& vm) {
  Frame f;
  f.code = vm.module_code;
  f.bytecode = vm.module_code->bytecode.data();
  f.bytecode_len = vm.module_code->bytecode.size();
  f.parked = true;
  return f;
}

// Empties the machine's stacks and leaves it on the parked idle frame.
void reset_machine(Vm& vm) {
  // The stacks own their values, so the references go back to the heap before the vectors forget
  // them.
  for (Value v : vm.stack) vm.heap.release(v);
  for (Value v : vm.exception_stack) vm.heap.release(v);
  vm.stack.clear();
  vm.exception_stack.clear();
  vm.frames.clear();
  vm.frame = idle_frame(vm);
  vm.recursion_depth = 0;
}

// An exception delivered to a waiting task is raised at its await: the await's line joins the
// traceback, as the call site of a frame does.
RunError raised_at_await(Vm& vm, RunError e) {
  // Internal errors pass through without a traceback entry.
  if (e.kind() == RunError::Kind::Internal) return e;
  RaiseSite site;
  // Relies on rows in ascending offset order: the last row at or before the instruction wins. With
  // rows at 0, 4 and 10 and an instruction start of 6, the row at 4 gives the position. If no row
  // qualifies, the site keeps its default position.
  for (const LocationEntry& row : vm.frame.code->locations) {
    if (row.offset > vm.instruction_start) break;
    site.position = row.span;
  }
  site.frame_name = vm.frame.function_id
                        ? function_def(*vm.functions, *vm.frame.function_id).name.name
                        : sid(StaticString::Module);
  add_caller_entry(e.raise(), site);
  return e;
}

// For callers that require the task to exist. `settle` does its own lookup instead, because the
// task it delivers to may be gone.
Task& task_of(Scheduler& s, uint32_t id) {
  auto it = s.tasks.find(id);
  if (it == s.tasks.end()) throw InternalFault("Scheduler::get_task_mut: task not found");
  return it->second;
}

// The record is left as an empty Task, so releasing it again gives nothing back twice. A caller
// that still needs the awaiter has to move it out first.
void release_task(Vm& vm, Task& t) {
  if (t.coroutine) release_id(vm, *t.coroutine);
  if (t.waiting_on) release_id(vm, *t.waiting_on);
  for (Value v : t.stack) vm.heap.release(v);
  for (Value v : t.exception_stack) vm.heap.release(v);
  release_awaiter(vm, t.awaiter);
  t = Task{};
}

// Removes a task and releases what it holds; its awaiter is handed back.
std::optional<Awaiter> remove_task(Vm& vm, uint32_t id) {
  Scheduler& s = vm_scheduler(vm);
  auto it = s.tasks.find(id);
  if (it == s.tasks.end()) throw InternalFault("Scheduler::get_task_mut: task not found");
  Task t = std::move(it->second);
  s.tasks.erase(it);
  // A leftover entry would make `commit` refuse this coroutine id as already awaited. It has to go
  // before release_task wipes the id from the record.
  if (t.coroutine) s.coroutine_tasks.erase(raw(*t.coroutine));
  // Taken out before release_task, which would otherwise drop the gather reference that `settle`
  // still needs.
  std::optional<Awaiter> a = std::move(t.awaiter);
  t.awaiter.reset();
  release_task(vm, t);
  if (s.current == id) s.current.reset();
  return a;
}

// The current task's live state moves into its record; the machine is left idle.
void save_task_state(Vm& vm, uint32_t id) {
  // A parked machine holds no task's state; saving it would overwrite the frames and stacks
  // already stored in the record.
  if (vm.frame.parked) return;
  Task& t = task_of(vm_scheduler(vm), id);
  t.frames = std::move(vm.frames);
  // The live frame goes on top of its callers, which is where run_task looks for it when it
  // restores the task.
  t.frames.push_back(vm.frame);
  t.stack = std::move(vm.stack);
  t.exception_stack = std::move(vm.exception_stack);
  t.instruction_start = vm.instruction_start;
  t.recursion_depth = vm.recursion_depth;
  // Moved-from containers have unspecified contents, so they are replaced by empty ones.
  vm.frames = {};
  vm.stack = {};
  vm.exception_stack = {};
  vm.frame = idle_frame(vm);
  vm.recursion_depth = 0;
}

// Pushes a value onto a task's stack: the live one when the task is running.
void push_to_task(Vm& vm, uint32_t id, Task& t, Value v) {
  // Being current is not enough: after save_task_state the task is still named as current, but its
  // stack is in the record. The parked flag tells the two cases apart.
  if (vm_scheduler(vm).current == id && !vm.frame.parked) {
    vm.push(v);
  } else {
    t.stack.push_back(v);
  }
}

// An empty `waiting_on` is what makes a task ready in the eyes of run_task, so this both releases
// the awaited object and marks the task runnable.
void clear_wait(Vm& vm, Task& t) {
  if (t.waiting_on) release_id(vm, *t.waiting_on);
  t.waiting_on.reset();
}

GatherRecord& gather_record(Vm& vm, HeapId id) {
  auto* g = std::get_if<GatherFutureData>(&vm.heap.get_mut(id));
  if (!g) throw InternalFault("Awaiter::GatherSlot gather id is not a GatherFuture");
  return *g->rec;
}

// The gather's own awaiter, moved out of it.
std::optional<Awaiter> take_gather_awaiter(GatherRecord& rec, HeapId self) {
  // A waiting task is preferred over a parent gather. For a parent, the key is this gather's own
  // id, under which `commit` listed it as pending there. The reference held by `rec.waiter` moves
  // into the result, so the reset below releases nothing.
  std::optional<Awaiter> a;
  if (rec.bookkeeping && rec.bookkeeping->waiter_task) {
    a = Awaiter{Awaiter::Kind::Task, *rec.bookkeeping->waiter_task, HeapId{0}, HeapId{0}};
  } else if (rec.waiter) {
    a = Awaiter{Awaiter::Kind::GatherSlot, 0, *rec.waiter, self};
  }
  rec.waiter.reset();
  return a;
}

void release_slots(Vm& vm, std::vector<std::optional<Value>>& slots) {
  for (auto& v : slots)
    if (v) vm.heap.release(*v);
  slots.clear();
}

// Delivers a result or an exception to an awaiter and on up the chain of gathers it completes
// or fails. The task that receives it (if any) is returned; it is ready, with the value on its
// stack or the exception to raise at its await.
std::optional<uint32_t> settle(Vm& vm, std::optional<Awaiter> a,
                               std::expected<Value, RunError> outcome) {
  Scheduler& s = vm_scheduler(vm);
  // A loop, so that deep nesting costs no native stack. Suppose a task awaits gather A, whose last
  // pending child is gather B, whose last child has just finished: the first round completes B,
  // the second completes A with B's list, and the third pushes A's list onto the task's stack.
  while (true) {
    if (!a) {
      // Nobody waits: the result's reference is owned here and must be given back, while an
      // exception is simply dropped.
      if (outcome) vm.heap.release(*outcome);
      return std::nullopt;
    }
    if (a->kind == Awaiter::Kind::Task) {
      auto it = s.tasks.find(a->task);
      if (it == s.tasks.end()) {
        if (outcome) vm.heap.release(*outcome);
        return std::nullopt;
      }
      Task& t = it->second;
      // Ends the wait before the delivery; from here on run_task accepts the task.
      clear_wait(vm, t);
      if (outcome) {
        push_to_task(vm, a->task, t, *outcome);
      } else {
        // Only stored here. It is raised once the task is live, because the traceback entry needs
        // the task's own frame.
        t.raise_on_resume = std::make_unique<RunError>(std::move(outcome.error()));
      }
      return a->task;
    }
    HeapId g = a->gather;
    HeapId key = a->key;
    GatherRecord& rec = gather_record(vm, g);
    std::optional<Awaiter> next;
    std::expected<Value, RunError> up = Value::none();
    bool goes_up = false;
    if (rec.state == GatherRecord::State::NotStarted) {
      throw InternalFault("resolve_child called on a gather that was never awaited");
    }
    if (rec.state == GatherRecord::State::Collecting) {
      if (!outcome) {
        // The first failing child fails the gather; later results are dropped.
        release_slots(vm, rec.results);
        rec.bookkeeping->pending.clear();
        rec.state = GatherRecord::State::Failed;
        // The gather keeps a clone for later awaits, and the original travels on to the awaiter.
        rec.error = std::make_unique<RunError>(outcome.error().clone());
        next = take_gather_awaiter(rec, g);
        up = std::unexpected(std::move(outcome.error()));
        goes_up = true;
      } else {
        auto& pending = rec.bookkeeping->pending;
        auto it = pending.find(raw(key));
        if (it == pending.end()) {
          throw InternalFault("resolve_child: child not registered with this gather");
        }
        std::vector<std::size_t> positions = std::move(it->second);
        pending.erase(it);
        // A child given twice has two positions. For children a, b, a the list for `a` is 0 and 2:
        // slot 0 takes over the delivered reference and slot 2 gets a clone.
        for (std::size_t k = 0; k < positions.size(); ++k) {
          rec.results[positions[k]] = k == 0 ? *outcome : vm.heap.clone_value(*outcome);
        }
        // No slot took the reference, so it is given back.
        if (positions.empty()) vm.heap.release(*outcome);
        if (pending.empty()) {
          std::vector<Value> items;
          items.reserve(rec.results.size());
          for (auto& r : rec.results) {
            if (!r) throw InternalFault("all results filled when gather is complete");
            items.push_back(*r);
          }
          // The references now belong to `items`, so the slots are cleared without a release.
          rec.results.clear();
          next = take_gather_awaiter(rec, g);
          auto list = vm_new_list(vm, std::move(items));
          // The record is looked up afresh after the list allocation rather than trusting `rec`
          // across it.
          GatherRecord& again = gather_record(vm, g);
          if (list) {
            again.state = GatherRecord::State::Done;
            again.done = *list;
            // One reference stays in the gather for later awaits; the clone made next goes up the
            // chain.
            up = vm.heap.clone_value(*list);
          } else {
            again.state = GatherRecord::State::Failed;
            again.error = std::make_unique<RunError>(list.error().clone());
            up = std::unexpected(std::move(list.error()));
          }
          goes_up = true;
        }
      }
    } else if (outcome) {
      vm.heap.release(*outcome);  // the gather finished or failed already
    }
    // Dropped only now, because this reference may be what keeps the gather's record alive during
    // the steps above. The next awaiter and the outcome have already been moved out of it.
    release_awaiter(vm, a);
    if (!goes_up) return std::nullopt;
    a = std::move(next);
    outcome = std::move(up);
  }
}

// Makes `first` (or else the front of the ready queue) current and live. A task whose
// coroutine was started elsewhere fails at once and the search goes on with whoever its
// failure wakes.
AsyncStep run_task(Vm& vm, std::optional<uint32_t> first);

// Removes the failed current task and delivers its exception; the task woken by it is returned.
std::optional<uint32_t> fail_current_task(Vm& vm, RunError err) {
  Scheduler& s = vm_scheduler(vm);
  if (!s.current) throw InternalFault("handle_task_failure called without current task");
  // The record is removed first to obtain its awaiter; the running task's own values are on the
  // machine's stacks and are released by the reset that follows.
  std::optional<Awaiter> a = remove_task(vm, *s.current);
  reset_machine(vm);
  s.current.reset();
  return settle(vm, std::move(a), std::unexpected(std::move(err)));
}

AsyncStep run_task(Vm& vm, std::optional<uint32_t> first) {
  Scheduler& s = vm_scheduler(vm);
  // A chosen task runs ahead of the queue, but only for one round; if it turns out not to be
  // runnable, the search falls back to the queue.
  bool chosen = first.has_value();
  uint32_t next = first.value_or(0);
  while (true) {
    uint32_t id = next;
    if (chosen) {
      chosen = false;
    } else {
      // Nothing can run: the exit either asks the host to resolve the pending calls or reports a
      // stall when there are none.
      if (s.ready.empty()) return std::optional<FrameExit>(stall_exit(vm));
      id = s.ready.front();
      s.ready.pop_front();
    }
    // Queue entries can be stale: the task finished, or ran when it was woken and waits again.
    // A task that exists and waits on nothing is ready.
    if (auto it = s.tasks.find(id); it == s.tasks.end() || it->second.waiting_on) continue;
    // A task that resumes itself was saved before run_task was called. If another task is named as
    // current but the machine is parked, the save does nothing.
    if (s.current && *s.current != id) save_task_state(vm, *s.current);
    s.current = id;
    Task& t = task_of(s, id);
    if (!t.frames.empty()) {
      // The last saved frame was the live one; those left below it are its callers.
      vm.frame = t.frames.back();
      t.frames.pop_back();
      vm.frames = std::move(t.frames);
      t.frames = {};
      vm.stack = std::move(t.stack);
      t.stack = {};
      vm.exception_stack = std::move(t.exception_stack);
      t.exception_stack = {};
      vm.instruction_start = t.instruction_start;
      vm.recursion_depth = t.recursion_depth;
      // Checked only after the restore, since raised_at_await reads the live frame and instruction
      // start.
      if (t.raise_on_resume) {
        RunError e = std::move(*t.raise_on_resume);
        t.raise_on_resume.reset();
        return std::unexpected(raised_at_await(vm, std::move(e)));
      }
      return std::optional<FrameExit>();
    }
    if (!t.coroutine) throw InternalFault("task has no frames and no coroutine_id");
    const auto* co = std::get_if<CoroutineData>(&vm.heap.get(*t.coroutine));
    if (!co) throw InternalFault("task coroutine_id doesn't point to a Coroutine");
    // A gather's child can be queued here and then awaited directly before its turn, which starts
    // it inline. Its task then fails, and the task woken by that failure is tried next.
    if (coroutine_status(*co) != 0) {
      std::optional<uint32_t> woken =
          fail_current_task(vm, runtime_error("cannot reuse already awaited coroutine"));
      chosen = woken.has_value();
      next = woken.value_or(0);
      continue;
    }
    // The count is stored in 16 bits below; a larger one would be cut off by the cast.
    if (co->namespace_values.size() > UINT16_MAX) {
      throw InternalFault("coroutine namespace size exceeds u16");
    }
    FunctionId fid = co->function;
    ValueStack ns;
    ns.reserve(co->namespace_values.size());
    // The coroutine object keeps its own values. The clones become the bottom of the new stack,
    // where the frame finds them as its locals.
    for (Value v : co->namespace_values) ns.push_back(vm.heap.clone_value(v));
    // Marked before any of its code runs, so that another await of the same coroutine, even from
    // within itself, is refused.
    set_coroutine_status(vm, *t.coroutine, 1);
    const FunctionDef& def = function_def(*vm.functions, fid);
    // Must come before the new stack is installed, since it releases and clears whatever the
    // machine holds.
    reset_machine(vm);
    Frame f;
    f.function_id = fid;
    f.code = def.code.get();
    f.bytecode = f.code->bytecode.data();
    f.bytecode_len = f.code->bytecode.size();
    f.stack_base = 0;
    f.exception_base = 0;
    f.locals_count = static_cast<uint16_t>(ns.size());
    vm.stack = std::move(ns);
    vm.frame = f;
    vm.instruction_start = 0;
    return std::optional<FrameExit>();
  }
}

// The current task waits on `awaited` (a reference it takes over).
AsyncStep park(Vm& vm, Value awaited) {
  Scheduler& s = vm_scheduler(vm);
  Task& t = task_of(s, *s.current);
  if (vm.native_call_budget != kNativeCallBudget) {
    // Inside a call from native code the task cannot be switched out: the awaited object
    // forgets its awaiter and the nested loop refuses the exit with a catchable error.
    HeapData& d = vm.heap.get_mut(awaited.as_ref());
    if (auto* f = std::get_if<ExternalFutureData>(&d)) f->rec->waiter_task.reset();
    if (auto* g = std::get_if<GatherFutureData>(&d); g && g->rec->bookkeeping) {
      g->rec->bookkeeping->waiter_task.reset();
    }
    vm.heap.release(awaited);
    FrameExit x;
    x.kind = FrameExit::Kind::ResolveFutures;
    x.pending_calls = pending_call_ids(vm);
    return std::optional<FrameExit>(std::move(x));
  }
  clear_wait(vm, t);
  // The reference passed in moves into the task and is given back by clear_wait.
  t.waiting_on = awaited.as_ref();
  // With no other task to run, the waiting task stays live on the machine instead of being saved;
  // resume_after_futures can then continue it in place.
  if (s.ready.empty()) return std::optional<FrameExit>(stall_exit(vm));
  save_task_state(vm, *s.current);
  return run_task(vm, std::nullopt);
}

// One commit frame: a gather whose children are being registered.
struct CommitFrame {
  HeapId gather{0};
  std::optional<Awaiter> awaiter;  // the parent slot of a nested gather (a reference)
  std::size_t parent_pos = 0;
  std::vector<HeapId> children;
  // Results and pending positions are gathered here and moved into the gather's record only after
  // all its children have been visited, so a failure midway can release them from one place.
  std::vector<std::optional<Value>> slots;
  std::unordered_map<uint64_t, std::vector<std::size_t>> pending;
  std::size_t next = 0;
};

void add_pending(CommitFrame& f, HeapId child, std::size_t pos) {
  f.pending[raw(child)].push_back(pos);
}

// A child given again: its result fills this position too.
bool in_pending(CommitFrame& f, HeapId child, std::size_t pos) {
  // Only children still being waited for are listed. A finished child given again is not found
  // here and is cloned for its new position like the first time.
  auto it = f.pending.find(raw(child));
  if (it == f.pending.end()) return false;
  it->second.push_back(pos);
  return true;
}

CommitFrame commit_frame(Vm& vm, HeapId g, std::optional<Awaiter> awaiter, std::size_t pos) {
  CommitFrame f;
  f.gather = g;
  f.awaiter = std::move(awaiter);
  f.parent_pos = pos;
  f.children = gather_record(vm, g).children;
  f.slots.resize(f.children.size());
  return f;
}

// Registers the children of a gather awaited by task `task`: the list when everything is
// already done, nothing when the task must wait.
std::expected<std::optional<Value>, RunError> commit(Vm& vm, HeapId root, uint32_t task) {
  Scheduler& s = vm_scheduler(vm);
  std::vector<CommitFrame> work;
  work.push_back(commit_frame(vm, root, std::nullopt, 0));
  const bool limits = vm.heap.tracker().limits_configured();
  uint64_t steps = 0;
  auto fail = [&](RunError e) -> std::expected<std::optional<Value>, RunError> {
    // Fails the gathers still open on the work stack, from the root down. Child tasks queued
    // before the failure stay scheduled; when they finish, `settle` drops their results because
    // the gather is no longer collecting.
    for (CommitFrame& f : work) {
      GatherRecord& rec = gather_record(vm, f.gather);
      rec.state = GatherRecord::State::Failed;
      rec.error = std::make_unique<RunError>(e.clone());
      release_slots(vm, f.slots);
      release_awaiter(vm, f.awaiter);
    }
    return std::unexpected(std::move(e));
  };
  while (!work.empty()) {
    // Limits are checked once every 64 steps, at steps 63, 127, 191 and so on.
    if ((++steps & 63) == 63 && limits) {
      if (auto r = vm.heap.check_limits(true); !r) return fail(std::move(r.error()));
    }
    CommitFrame& top = work.back();
    if (top.next < top.children.size()) {
      // Advanced before the child is handled, so that after a nested gather has been worked off
      // its parent goes on with the following child.
      std::size_t i = top.next++;
      HeapId c = top.children[i];
      // Has to come before the coroutine test: a repeated child already has a task and would
      // otherwise be refused as reused.
      if (in_pending(top, c, i)) continue;
      const HeapData& d = vm.heap.get(c);
      if (const auto* co = std::get_if<CoroutineData>(&d)) {
        // Either the coroutine has started, or a task is registered for it that has not had its
        // turn yet.
        if (coroutine_status(*co) != 0 || s.coroutine_tasks.contains(raw(c))) {
          return fail(runtime_error("cannot reuse already awaited coroutine"));
        }
        uint32_t id = s.next_task_id++;
        Task t;
        // The new task owns two references: this one on its coroutine, and one on the gather
        // through its awaiter.
        vm.heap.inc_ref(c);
        t.coroutine = c;
        vm.heap.inc_ref(top.gather);
        t.awaiter = Awaiter{Awaiter::Kind::GatherSlot, 0, top.gather, c};
        if (auto old = s.tasks.find(id); old != s.tasks.end()) {
          release_task(vm, old->second);
          s.tasks.erase(old);
        }
        s.tasks.emplace(id, std::move(t));
        s.coroutine_tasks[raw(c)] = id;
        // Queued only; the child starts when the scheduler next looks for a task to run.
        s.ready.push_back(id);
        add_pending(top, c, i);
      } else if (const auto* ef = std::get_if<ExternalFutureData>(&d)) {
        ExternalFutureRecord& rec = *ef->rec;
        switch (rec.state) {
          case ExternalFutureRecord::State::Resolved:
            top.slots[i] = vm.heap.clone_value(rec.resolved);
            break;
          case ExternalFutureRecord::State::Failed:
            return fail(rec.error->clone());
          case ExternalFutureRecord::State::Waiting:
            // A waiting future has room for one awaiter, a gather or a task.
            if (rec.waiter || rec.waiter_task) {
              return fail(runtime_error("cannot reuse already awaited future"));
            }
            // Counted for `rec.waiter`; when the call is resolved the reference moves to the
            // awaiter and `settle` releases it.
            vm.heap.inc_ref(top.gather);
            rec.waiter = top.gather;
            add_pending(top, c, i);
            break;
        }
      } else if (const auto* gf = std::get_if<GatherFutureData>(&d)) {
        GatherRecord& rec = *gf->rec;
        switch (rec.state) {
          case GatherRecord::State::Done:
            top.slots[i] = vm.heap.clone_value(rec.done);
            break;
          case GatherRecord::State::Failed:
            return fail(rec.error->clone());
          case GatherRecord::State::Collecting:
            return fail(runtime_error("cannot reuse gather that is currently being awaited"));
          case GatherRecord::State::NotStarted: {
            // Charges the depth of the work stack against the memory limit before it grows: 10
            // open gathers give 10 * 2 * 144 = 2880, which fails if max_memory is lower.
            if (const auto& lim = vm.heap.tracker().limits().max_memory) {
              std::size_t grown = work.size() * 2 * 144;
              if (grown > *lim) {
                return fail(ResourceError::memory(*lim, grown).to_run_error());
              }
            }
            // Copied out because the push may reallocate the work stack and leave `top` dangling;
            // the loop fetches `top` again on its next round.
            HeapId parent = top.gather;
            vm.heap.inc_ref(parent);
            work.push_back(
                commit_frame(vm, c, Awaiter{Awaiter::Kind::GatherSlot, 0, parent, c}, i));
            break;
          }
        }
      } else {
        throw InternalFault("gather item is not a Coroutine, ExternalFuture, or GatherFuture");
      }
      continue;
    }
    CommitFrame f = std::move(work.back());
    work.pop_back();
    GatherRecord& rec = gather_record(vm, f.gather);
    // Nothing to wait for: each child was already done, or there were no children, in which case
    // the list is empty.
    if (f.pending.empty()) {
      std::vector<Value> items;
      items.reserve(f.slots.size());
      for (auto& v : f.slots) {
        if (!v) throw InternalFault("all results filled when gather is complete");
        items.push_back(*v);
      }
      // The references now belong to `items`; clearing keeps `fail` from releasing them a second
      // time.
      f.slots.clear();
      auto list = vm_new_list(vm, std::move(items));
      if (!list) {
        // Put back so that `fail` marks this gather as failed too and releases its awaiter.
        work.push_back(std::move(f));
        return fail(std::move(list.error()));
      }
      GatherRecord& done = gather_record(vm, f.gather);
      done.state = GatherRecord::State::Done;
      done.done = *list;
      release_awaiter(vm, f.awaiter);
      if (work.empty()) return std::optional<Value>(vm.heap.clone_value(*list));
      // The slot is filled without a pending entry, so the parent may in turn complete without
      // waiting.
      work.back().slots[f.parent_pos] = vm.heap.clone_value(*list);
      continue;
    }
    // From here `settle` accepts results for this gather. The slots moved in may be partly filled;
    // the others each have a position in `pending`.
    rec.state = GatherRecord::State::Collecting;
    rec.results = std::move(f.slots);
    rec.bookkeeping = std::make_shared<GatherBookkeeping>();
    rec.bookkeeping->pending = std::move(f.pending);
    if (work.empty()) {
      rec.bookkeeping->waiter_task = task;
      return std::optional<Value>();
    }
    // A nested gather: the parent slot is its awaiter, and it is pending in the parent.
    rec.waiter = f.awaiter->gather;
    f.awaiter.reset();
    add_pending(work.back(), f.gather, f.parent_pos);
  }
  // Both ways of removing the last frame return, so the loop cannot end normally.
  throw InternalFault("only the root commit frame has no parent slot");
}

}  // namespace

Scheduler& vm_scheduler(Vm& vm) {
  // Made on first use, with an empty record for task 0; vm_in_spawned_task counts the other ids as
  // spawned.
  if (!vm.scheduler) {
    vm.scheduler = std::make_shared<Scheduler>();
    vm.scheduler->tasks.emplace(0, Task{});
  }
  return *vm.scheduler;
}

bool vm_in_spawned_task(const Vm& vm) {
  // Also false inside a call from native code, where the remaining budget differs from the full
  // one, even if a spawned task is current.
  return vm.scheduler && vm.native_call_budget == kNativeCallBudget && vm.scheduler->current &&
         *vm.scheduler->current != 0;
}

void release_scheduler(Vm& vm) {
  if (!vm.scheduler) return;
  // Detached before the release; a later vm_scheduler call would start a new scheduler.
  std::shared_ptr<Scheduler> s = std::move(vm.scheduler);
  for (auto& [id, t] : s->tasks) release_task(vm, t);
  for (auto& [id, f] : s->pending) release_id(vm, f);
  s->tasks.clear();
  s->pending.clear();
}

FrameExit stall_exit(Vm& vm) {
  FrameExit x;
  std::vector<uint32_t> ids = pending_call_ids(vm);
  // No pending call means that no host action could wake a task, so the exit is an internal error
  // instead of a request.
  if (ids.empty()) {
    x.kind = FrameExit::Kind::Error;
    x.error = std::make_unique<RunError>(RunError::internal(std::string(kStallText)));
    return x;
  }
  x.kind = FrameExit::Kind::ResolveFutures;
  x.pending_calls = std::move(ids);
  return x;
}

AsyncStep exec_get_awaitable(Vm& vm) {
  Scheduler& s = vm_scheduler(vm);
  if (!s.current) throw InternalFault("exec_get_awaitable called without a current task");
  uint32_t cur = *s.current;
  // The popped reference is owned here: each path that returns releases it, except a wait, where
  // `park` takes it over.
  Value v = vm.pop();
  // A value without heap data matches none of the cases below and ends in the TypeError.
  const HeapData* d = v.is_ref() ? &vm.heap.get(v.as_ref()) : nullptr;
  if (const auto* co = d ? std::get_if<CoroutineData>(d) : nullptr) {
    if (coroutine_status(*co) != 0) {
      vm.heap.release(v);
      return std::unexpected(runtime_error("cannot reuse already awaited coroutine"));
    }
    if (co->namespace_values.size() > UINT16_MAX) {
      throw InternalFault("coroutine namespace size exceeds u16");
    }
    FunctionId fid = co->function;
    // The coroutine runs inline on the current stack. With 5 values there and 2 in its namespace,
    // the base is 5 and the locals are entries 5 and 6.
    std::size_t base = vm.stack.size();
    for (Value x : co->namespace_values) vm.push(vm.heap.clone_value(x));
    uint16_t count = static_cast<uint16_t>(vm.stack.size() - base);
    // Done before the release, which may free the coroutine; the function id was copied for the
    // same reason.
    set_coroutine_status(vm, v.as_ref(), 1);
    vm.heap.release(v);
    const FunctionDef& def = function_def(*vm.functions, fid);
    Frame f;
    f.function_id = fid;
    if (!vm.frame.parked && vm.instruction_start <= UINT32_MAX) {
      f.call_site = static_cast<uint32_t>(vm.instruction_start);
    }
    f.code = def.code.get();
    f.bytecode = f.code->bytecode.data();
    f.bytecode_len = f.code->bytecode.size();
    f.stack_base = base;
    f.exception_base = vm.exception_stack.size();
    f.locals_count = count;
    QOR_TRY(vm.push_frame(f));
    return std::optional<FrameExit>();
  }
  if (const auto* ef = d ? std::get_if<ExternalFutureData>(d) : nullptr) {
    ExternalFutureRecord& rec = *ef->rec;
    switch (rec.state) {
      case ExternalFutureRecord::State::Resolved:
        vm.push(vm.heap.clone_value(rec.resolved));
        vm.heap.release(v);
        return std::optional<FrameExit>();
      case ExternalFutureRecord::State::Failed: {
        RunError e = rec.error->clone();
        vm.heap.release(v);
        return std::unexpected(std::move(e));
      }
      case ExternalFutureRecord::State::Waiting:
        if (rec.waiter || rec.waiter_task) {
          vm.heap.release(v);
          return std::unexpected(runtime_error("cannot reuse already awaited future"));
        }
        // Registered before the wait, because `park` withdraws it again when native code is on the
        // call path.
        rec.waiter_task = cur;
        return park(vm, v);
    }
  }
  if (const auto* gf = d ? std::get_if<GatherFutureData>(d) : nullptr) {
    GatherRecord& rec = *gf->rec;
    switch (rec.state) {
      case GatherRecord::State::Done:
        vm.push(vm.heap.clone_value(rec.done));
        vm.heap.release(v);
        return std::optional<FrameExit>();
      case GatherRecord::State::Failed: {
        RunError e = rec.error->clone();
        vm.heap.release(v);
        return std::unexpected(std::move(e));
      }
      case GatherRecord::State::Collecting:
        vm.heap.release(v);
        return std::unexpected(
            runtime_error("cannot reuse gather that is currently being awaited"));
      case GatherRecord::State::NotStarted: {
        auto r = commit(vm, v.as_ref(), cur);
        if (!r) {
          vm.heap.release(v);
          return std::unexpected(std::move(r.error()));
        }
        if (*r) {
          // The list's reference passes to the stack; the gather keeps its own for later awaits.
          vm.push(**r);
          vm.heap.release(v);
          return std::optional<FrameExit>();
        }
        return park(vm, v);
      }
    }
  }
  // The name is read before the release, which may free the object.
  std::string tn = vm.type_name(v);
  vm.heap.release(v);
  return std::unexpected(
      RunError::exc(ExcType::TypeError, fmt::format("'{}' object can't be awaited", tn)));
}

AsyncStep handle_task_completion(Vm& vm, Value v) {
  Scheduler& s = vm_scheduler(vm);
  if (!s.current) throw InternalFault("handle_task_completion called without current task");
  uint32_t id = *s.current;
  Task& t = task_of(s, id);
  if (!t.coroutine) throw InternalFault("handle_task_completion: spawned task without a coroutine");
  // Set while the task record still names its coroutine; remove_task below erases that record and
  // leaves `t` invalid.
  set_coroutine_status(vm, *t.coroutine, 2);
  std::optional<Awaiter> a = remove_task(vm, id);
  reset_machine(vm);
  std::optional<uint32_t> woken = settle(vm, std::move(a), v);
  // The task that received the result runs next; if none did, the ready queue decides.
  return run_task(vm, woken);
}

AsyncStep handle_task_failure(Vm& vm, RunError err) {
  return run_task(vm, fail_current_task(vm, std::move(err)));
}

// ---- the host's side ----

std::vector<uint32_t> pending_call_ids(Vm& vm) {
  std::vector<uint32_t> ids;
  if (!vm.scheduler) return ids;
  ids.reserve(vm.scheduler->pending.size());
  for (const auto& [id, f] : vm.scheduler->pending) ids.push_back(id);
  return ids;
}

std::expected<Value, RunError> new_external_future(Vm& vm, uint32_t call_id) {
  auto rec = std::make_unique<ExternalFutureRecord>();
  rec->call_id = call_id;
  auto id = vm.heap.alloc(ExternalFutureData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  Scheduler& s = vm_scheduler(vm);
  // The allocation's reference goes to the returned value, and this second one belongs to the
  // pending table.
  vm.heap.inc_ref(*id);
  // A call id that is already pending gets the new future, and the table's reference on the old
  // one is given back.
  if (auto old = s.pending.find(call_id); old != s.pending.end()) {
    release_id(vm, old->second);
    old->second = *id;
  } else {
    s.pending.emplace(call_id, *id);
  }
  return Value::ref(*id);
}

std::expected<void, RunError> resolve_external_future(Vm& vm, uint32_t call_id,
                                                      std::expected<Value, RunError> result) {
  Scheduler& s = vm_scheduler(vm);
  auto it = s.pending.find(call_id);
  if (it == s.pending.end()) {
    // The result was handed over by the caller, so it is released even when no call matches.
    if (result) vm.heap.release(*result);
    return std::unexpected(
        RunError::internal(fmt::format("no pending external call has the id {}", call_id)));
  }
  HeapId fid = it->second;
  // The table's reference is not released yet: `fid` holds it until the end, which keeps `rec`
  // valid while `settle` runs.
  s.pending.erase(it);
  ExternalFutureRecord& rec = *std::get<ExternalFutureData>(vm.heap.get_mut(fid)).rec;
  std::optional<Awaiter> a;
  if (rec.waiter_task) {
    a = Awaiter{Awaiter::Kind::Task, *rec.waiter_task, HeapId{0}, HeapId{0}};
  } else if (rec.waiter) {
    // The key is the future's own id, under which the gather listed it as pending.
    a = Awaiter{Awaiter::Kind::GatherSlot, 0, *rec.waiter, fid};
  }
  rec.waiter.reset();
  rec.waiter_task.reset();
  std::expected<Value, RunError> delivered = Value::none();
  if (result) {
    rec.state = ExternalFutureRecord::State::Resolved;
    // The future keeps the result for later awaits and the awaiter is given a clone.
    rec.resolved = *result;
    delivered = vm.heap.clone_value(*result);
  } else {
    rec.state = ExternalFutureRecord::State::Failed;
    rec.error = std::make_unique<RunError>(result.error().clone());
    delivered = std::unexpected(std::move(result.error()));
  }
  std::optional<uint32_t> woken = settle(vm, std::move(a), std::move(delivered));
  if (woken && s.current != *woken) s.ready.push_back(*woken);
  release_id(vm, fid);
  return {};
}

AsyncStep resume_after_futures(Vm& vm) {
  Scheduler& s = vm_scheduler(vm);
  // A live current task means that `park` left it on the machine. If its wait is over, it
  // continues in place with the value already on its stack, or with the stored exception raised.
  if (s.current && !vm.frame.parked) {
    Task& t = task_of(s, *s.current);
    if (!t.waiting_on) {
      if (t.raise_on_resume) {
        RunError e = std::move(*t.raise_on_resume);
        t.raise_on_resume.reset();
        return std::unexpected(raised_at_await(vm, std::move(e)));
      }
      return std::optional<FrameExit>();
    }
    // Still waiting and nothing else can run, so the task stays live and the host is asked again.
    if (s.ready.empty()) return std::optional<FrameExit>(stall_exit(vm));
    save_task_state(vm, *s.current);
  }
  return run_task(vm, std::nullopt);
}

void set_entry_error(Vm& vm, RunError err) {
  vm_scheduler(vm).entry_error = std::make_unique<RunError>(std::move(err));
}

}  // namespace interp
}  // namespace qor
