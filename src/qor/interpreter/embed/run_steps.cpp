// The run steps: starting a run, one step with its time and collection bookkeeping, the turning
// of each machine exit into a progress event, and the resume operations.

#include <fmt/format.h>

#include <initializer_list>
#include <new>
#include <stdexcept>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/embed/object_bridge.hpp"
#include "qor/interpreter/embed/run.hpp"
#include "qor/interpreter/embed/run_snapshot.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/io/apply_os_result.hpp"
#include "qor/interpreter/modules/os/os_functions.hpp"
#include "qor/interpreter/vm/async_exec.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp {

namespace {

ProgressEvent error_event(RaisedException e) {
  return ProgressEvent{event::Error{std::move(e)}, {}};
}

FrameExit error_exit(RunError e) {
  FrameExit x;
  x.kind = FrameExit::Kind::Error;
  x.error = std::make_unique<RunError>(std::move(e));
  return x;
}

BridgeContext bridge_context(Vm& vm) {
  BridgeContext cx{vm.heap, vm.interns, {}, vm.recursion_depth};
  cx.hooks.repr = [&vm](Value v) { return vm_repr_text(vm, v); };
  KeyContext keys = vm_key_context(vm);
  cx.hooks.hash = keys.hash;
  cx.hooks.eq = keys.eq;
  cx.hooks.function_name = [&vm](FunctionId f) -> std::string {
    uint32_t id = raw(f);
    if (id >= vm.functions->size()) return "?";
    return std::string(vm.interns.get_str((*vm.functions)[id].name.name));
  };
  return cx;
}

// os.getenv's request leaves the machine with the program's default, a value of the run, in
// the host request; here it becomes the host object the host answers for an unset variable.
void with_getenv_default(Vm& vm, OsCallRequest& request, const HostRequest& host) {
  BridgeContext cx{vm.heap, vm.interns, {}, vm.recursion_depth};
  cx.hooks.repr = [&vm](Value v) { return vm_repr_text(vm, v); };
  Value fallback = host.object.is_undefined() ? Value::none() : host.object;
  const auto& args = request.as<os_args::Getenv>();
  request = OsCallRequest::getenv(args.key, plumo_from_value(cx, fallback));
}

// One step: the machine runs with the clock started, then the collector when it is due (timed
// as well), then the time limit is checked at the step boundary.
FrameExit run_step(Vm& vm) {
  Heap& heap = vm.heap;
  ResourceTracker& t = heap.tracker();
  FrameExit x;
  {
    GmpAccountScope gmp = heap.bind_gmp();
    t.start_clock();
    x = vm.run();
    t.stop_clock();
  }
  bool uncatchable = x.kind == FrameExit::Kind::Error && x.error &&
                     x.error->kind() == RunError::Kind::UncatchableExc;
  if (!uncatchable && heap.collection_due()) {
    t.start_clock();
    heap.collect_cycles();
    t.stop_clock();
  }
  if (const auto& limit = t.limits().time_limit) {
    Duration elapsed = t.elapsed_time();
    if (elapsed > *limit) {
      x.drop_with_heap(heap);
      return error_exit(ResourceError::time(*limit, elapsed).to_run_error());
    }
  }
  return x;
}

std::vector<PlumoObject> convert_positional(BridgeContext& cx, ArgValues& args) {
  std::vector<PlumoObject> out;
  std::size_t n = args.positional_count();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(plumo_from_value(cx, args.positional(i)));
  return out;
}

std::vector<PlumoPair> convert_keywords(BridgeContext& cx, KwargsValues& kw) {
  std::vector<PlumoPair> out;
  out.reserve(kw.size());
  switch (kw.form) {
    case KwargsValues::Form::None:
      break;
    case KwargsValues::Form::Names:
      for (auto& [name, v] : kw.names) {
        out.push_back(PlumoPair{PlumoObject::str(std::string(cx.interns.get_str(name))),
                                plumo_from_value(cx, v)});
      }
      break;
    case KwargsValues::Form::Pairs:
      for (auto& [k, v] : kw.pairs) {
        out.push_back(PlumoPair{plumo_from_value(cx, k), plumo_from_value(cx, v)});
      }
      break;
    case KwargsValues::Form::Dict:
      for (auto& e : kw.entries) {
        if (e.key.is_undefined()) continue;
        out.push_back(PlumoPair{plumo_from_value(cx, e.key), plumo_from_value(cx, e.value)});
      }
      break;
  }
  return out;
}

// The identity of the host object whose method is called.
std::optional<BoundaryId> object_identity(Heap& heap, Value obj) {
  if (!obj.is_ref()) return std::nullopt;
  const HeapData& d = heap.get(obj.as_ref());
  if (const auto* h = std::get_if<HostClassData>(&d)) return h->rec->instance_id;
  if (const auto* t = std::get_if<HostClassTypeData>(&d)) return t->rec->identity;
  if (std::holds_alternative<InstanceData>(d) || std::holds_alternative<ClassData>(d)) {
    return heap.boundary_uuid(obj.as_ref());
  }
  return std::nullopt;
}

// Turns the exit of a step into the next event: a final event tears the machine and the run
// down, any other parks the machine in the run.
ProgressEvent finish_step(SuspendedRunPtr run, std::unique_ptr<Vm> vm, FrameExit x) {
  Heap& heap = *run->heap;
  std::optional<ProgressPayload> payload;
  switch (x.kind) {
    case FrameExit::Kind::Return: {
      BridgeContext cx = bridge_context(*vm);
      PlumoObject result = plumo_from_value(cx, x.value);
      x.drop_with_heap(heap);
      vm.reset();
      return ProgressEvent{event::Complete{std::move(result)}, {}};
    }
    case FrameExit::Kind::Error: {
      RaisedException e = x.error
                              ? raised_from_run_error(std::move(*x.error), *run->program.interns,
                                                      run->program.program_text)
                              : internal_error_exception("no error");
      x.drop_with_heap(heap);
      vm.reset();
      return error_event(std::move(e));
    }
    case FrameExit::Kind::ExternalCall:
    case FrameExit::Kind::MethodCall: {
      if (!x.request) throw InternalFault("host-call exit without its request");
      BridgeContext cx = bridge_context(*vm);
      event::FunctionCall call;
      call.function_name = x.request->name;
      call.args = convert_positional(cx, x.request->args);
      call.kwargs = convert_keywords(cx, x.request->args.keywords());
      call.call_id = x.call_id;
      call.method_call = x.kind == FrameExit::Kind::MethodCall;
      if (call.method_call) call.object_id = object_identity(heap, x.request->object);
      run->awaiting = Awaiting::Call;
      payload = std::move(call);
      break;
    }
    case FrameExit::Kind::OsCall: {
      if (!x.request || !x.request->os_request)
        throw InternalFault("OS-call exit without its request");
      // The request moves once, into the event (every write of a file passes here).
      std::shared_ptr<OsCallRequest> request = std::move(x.request->os_request);
      if (request->function() == OsFunction::Getenv) with_getenv_default(*vm, *request, *x.request);
      const std::uint32_t call_id = x.call_id;
      run->pending_os_result = x.request->pending_result.take();
      run->awaiting = Awaiting::OsCall;
      x.drop_with_heap(heap);
      suspend_vm(*run, std::move(vm));
      return ProgressEvent{
          ProgressPayload(std::in_place_type<event::OsCall>, std::move(*request), call_id),
          std::move(run)};
    }
    case FrameExit::Kind::NameLookup: {
      if (!x.request) throw InternalFault("lookup exit without its request");
      event::AttributeOwner owner;
      owner.is_class = x.request->is_type_object;
      owner.owner_type = x.request->object.is_undefined()
                             ? std::string()
                             : x.request->object.type_name(heap, *run->program.interns);
      if (auto id = object_identity(heap, x.request->object)) owner.owner_id = *id;
      std::string name = x.request->attr_name.empty() ? x.request->name : x.request->attr_name;
      run->awaiting = Awaiting::Attribute;
      run->name = name;
      run->owner_type = owner.owner_type;
      run->owner_is_class = owner.is_class;
      run->lookup_mode = x.request->lookup_mode;
      run->lookup_default = std::exchange(x.request->lookup_default, Value());
      payload = event::NameLookup{std::move(name), std::move(owner)};
      break;
    }
    case FrameExit::Kind::GlobalLookup: {
      std::string name(run->program.interns->get_str(x.global_name));
      run->awaiting = Awaiting::GlobalName;
      run->name = name;
      run->slot = x.global_slot;
      payload = event::NameLookup{std::move(name), event::NameSlot{x.global_slot, true}};
      break;
    }
    case FrameExit::Kind::ResolveFutures:
      run->awaiting = Awaiting::Futures;
      payload = event::ResolveFutures{x.pending_calls};
      break;
  }
  x.drop_with_heap(heap);
  suspend_vm(*run, std::move(vm));
  return ProgressEvent{std::move(*payload), std::move(run)};
}

SuspendedRunPtr take_suspended(ProgressEvent& ev, std::initializer_list<Awaiting> allowed) {
  if (!ev.run) throw InternalFault("resume: the event owns no suspended run");
  SuspendedRunPtr run = std::move(ev.run);
  if (allowed.size() != 0) {
    bool ok = false;
    for (Awaiting a : allowed) ok |= run->awaiting == a;
    if (!ok) throw InternalFault("resume: the answer does not fit the suspended event");
  }
  return run;
}

RunError exception_error(answer::Error e) {
  RunError err = RunError::exc(e.exc_type, std::move(e.arg));
  err.raise().exc.data = std::move(e.data);
  return err;
}

// Raises at the suspended instruction; a handler that takes it lets the run go on, and an
// exception that ends a task goes to its awaiter. A machine whose tasks all wait has no
// instruction to raise at: the exception is dropped and the run waits on.
FrameExit resume_raising(Vm& vm, RunError err) {
  if (vm.frame.parked) return stall_exit(vm);
  set_entry_error(vm, std::move(err));
  return run_step(vm);
}

// An answer the run cannot hold ends the run; the program never sees it.
RunError invalid_answer_error(const ConversionFailure& e) {
  return e.resource ? e.resource->to_run_error()
                    : RunError::uncatchable(ExcType::RuntimeError,
                                            fmt::format("invalid return type: {}", e.text));
}

FrameExit apply_lookup_answer(SuspendedRun& run, Vm& vm, NameLookupResult answer) {
  using Mode = HostRequest::LookupMode;
  const Mode mode = run.awaiting == Awaiting::Attribute ? run.lookup_mode : Mode::Plain;
  // getattr's default, owned here from now on: pushed for an undefined name, else released.
  OwnedValue fallback(vm.heap, std::exchange(run.lookup_default, Value()));
  run.lookup_mode = Mode::Plain;
  if (std::holds_alternative<lookup::Undefined>(answer) && mode != Mode::Plain) {
    vm.push(mode == Mode::Hasattr ? Value::from_bool(false) : fallback.take());
    return run_step(vm);
  }
  if (auto* err = std::get_if<lookup::Error>(&answer)) {
    RaisedException& e = err->exception;
    return resume_raising(
        vm, exception_error(answer::Error{e.exc_type, std::move(e.arg), std::move(e.data)}));
  }
  if (std::holds_alternative<lookup::Undefined>(answer)) {
    if (run.awaiting == Awaiting::GlobalName) {
      SimpleException e = name_error(run.name);
      return resume_raising(vm, RunError::exc(e.exc_type, std::move(e.arg)));
    }
    if (run.owner_is_class) {
      return resume_raising(vm, attribute_error_for_type(run.owner_type, run.name));
    }
    return resume_raising(vm, no_attribute_error_owned(run.owner_type, run.name));
  }
  BridgeContext cx = bridge_context(vm);
  auto v = plumo_into_value(cx, std::move(std::get<lookup::Value>(answer).value));
  if (!v) {
    if (v.error().resource) return resume_raising(vm, v.error().resource->to_run_error());
    return resume_raising(
        vm, RunError::exc(ExcType::RuntimeError,
                          fmt::format("invalid name lookup result: {}", v.error().text)));
  }
  if (run.awaiting == Awaiting::GlobalName) {
    if (run.slot >= vm.globals.size()) throw InternalFault("lookup answer for a missing slot");
    vm.heap.release(vm.globals[run.slot]);
    vm.globals[run.slot] = vm.heap.clone_value(*v);
  }
  if (mode == Mode::Hasattr) {
    vm.heap.release(*v);
    vm.push(Value::from_bool(true));
  } else {
    vm.push(*v);
  }
  return run_step(vm);
}

// ---- starting -----------------------------------------------------------------------------

ProgressEvent start_run_unguarded(PreparedProgram program, std::vector<PlumoObject> inputs,
                                  const ResourceLimits& limits, PrintWriter& print) {
  std::size_t n = program.namespace_size;
  if (inputs.size() > n) {
    return error_event(RaisedException(ExcType::RuntimeError, "too many inputs for namespace"));
  }
  SuspendedRunPtr run(new SuspendedRun());
  run->program = std::move(program);
  run->heap = std::make_unique<Heap>(limits, n);
  // The run's time started with the preparation of its program.
  run->heap->tracker().carry_over(run->program.preparation_time);
  std::unique_ptr<Vm> vm = fresh_vm(*run, print);
  vm->stack.reserve(64);
  vm->frames.reserve(16);
  BridgeContext cx = bridge_context(*vm);
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    auto v = plumo_into_value(cx, std::move(inputs[j]));
    if (!v) {
      // A limit reached while converting an input is that limit's own error; only an input the
      // interpreter cannot hold is an invalid input.
      RaisedException e =
          v.error().resource
              ? raised_from_run_error(v.error().resource->to_run_error(), *run->program.interns,
                                      run->program.program_text)
              : RaisedException(ExcType::RuntimeError,
                                fmt::format("invalid input type: {}", v.error().text));
      vm.reset();
      return error_event(std::move(e));
    }
    vm->globals[j] = *v;
  }
  FrameExit x = run_step(*vm);
  return finish_step(std::move(run), std::move(vm), std::move(x));
}

// ---- resuming -----------------------------------------------------------------------------

// The event is the caller's (taken by reference: every write of a file passes here); its run
// is taken out of it.
ProgressEvent resume_with_result_unguarded(ProgressEvent& suspended, ExternalResult& answer,
                                           PrintWriter& print) {
  SuspendedRunPtr run = take_suspended(suspended, {Awaiting::Call, Awaiting::OsCall});
  std::unique_ptr<Vm> vm = restore_vm(*run, print);
  // The continuation of the suspended OS call: applied, then its file reference released before
  // the program runs on (a pending future leaves the file as the call found it).
  PendingOsResult pending = run->pending_os_result.take();
  Heap& heap = *run->heap;
  FrameExit x;
  if (auto* exc = std::get_if<answer::Error>(&answer)) {
    undo_os_call(heap, pending);
    pending.clear(heap);
    x = resume_raising(*vm, exception_error(std::move(*exc)));
  } else if (auto* name = std::get_if<answer::UndefinedName>(&answer)) {
    pending.clear(heap);
    SimpleException e = name_error(name->name);
    x = resume_raising(*vm, RunError::exc(e.exc_type, std::move(e.arg)));
  } else if (auto* future = std::get_if<answer::Future>(&answer)) {
    pending.clear(heap);
    // The call's value is a pending future, resolved later through `resume_with_futures`.
    auto f = new_external_future(*vm, future->call_id);
    if (!f) {
      x = error_exit(std::move(f.error()));
    } else {
      vm->push(*f);
      x = run_step(*vm);
    }
  } else {
    PlumoObject& value = std::get<answer::Return>(answer).value;
    std::expected<void, RunError> cut;
    if (pending.kind == PendingOsResult::Kind::ListdirNames) cut = cut_listdir_names(value);
    // A scalar answer (the count of a write, a read's text) converts without the hooks, which
    // only the keys of dicts and sets use.
    bool scalar = value.is<plumo::Int>() || value.is<plumo::None>() || value.is<plumo::Bool>() ||
                  value.is<plumo::Str>() || value.is<plumo::Bytes>();
    BridgeContext cx =
        scalar ? BridgeContext{heap, vm->interns, {}, vm->recursion_depth} : bridge_context(*vm);
    auto v = cut ? plumo_into_value(cx, std::move(value))
                 : std::expected<Value, ConversionFailure>(Value::none());
    auto out = v ? apply_os_value(*vm, pending, *v) : std::expected<Value, RunError>();
    pending.clear(heap);
    if (!cut) {
      x = resume_raising(*vm, std::move(cut.error()));
    } else if (!v) {
      // An answer the run cannot hold ends the run; the program never sees it.
      x = error_exit(
          v.error().resource
              ? v.error().resource->to_run_error()
              : RunError::uncatchable(ExcType::RuntimeError,
                                      fmt::format("invalid return type: {}", v.error().text)));
    } else if (!out) {
      x = out.error().is_catchable() ? resume_raising(*vm, std::move(out.error()))
                                     : error_exit(std::move(out.error()));
    } else {
      vm->push(*out);
      x = run_step(*vm);
    }
  }
  return finish_step(std::move(run), std::move(vm), std::move(x));
}

ProgressEvent resume_with_futures_unguarded(ProgressEvent suspended,
                                            std::vector<FutureResult> results, PrintWriter& print) {
  SuspendedRunPtr run = take_suspended(suspended, {Awaiting::Futures});
  std::unique_ptr<Vm> vm = restore_vm(*run, print);
  std::optional<FrameExit> exit;
  for (FutureResult& r : results) {
    std::expected<Value, RunError> outcome = Value::none();
    if (auto* e = std::get_if<answer::Error>(&r.result)) {
      outcome = std::unexpected(exception_error(std::move(*e)));
    } else {
      BridgeContext cx = bridge_context(*vm);
      auto v = plumo_into_value(cx, std::move(std::get<answer::Return>(r.result).value));
      if (!v) {
        exit = error_exit(invalid_answer_error(v.error()));
        break;
      }
      outcome = *v;
    }
    if (auto done = resolve_external_future(*vm, r.call_id, std::move(outcome)); !done) {
      exit = error_exit(std::move(done.error()));
      break;
    }
  }
  if (!exit) {
    auto step = resume_after_futures(*vm);
    if (!step) {
      set_entry_error(*vm, std::move(step.error()));
      exit = run_step(*vm);
    } else if (*step) {
      exit = std::move(**step);
    } else {
      exit = run_step(*vm);
    }
  }
  return finish_step(std::move(run), std::move(vm), std::move(*exit));
}

ProgressEvent resume_with_lookup_unguarded(ProgressEvent suspended, NameLookupResult answer,
                                           PrintWriter& print) {
  SuspendedRunPtr run = take_suspended(suspended, {Awaiting::GlobalName, Awaiting::Attribute});
  std::unique_ptr<Vm> vm = restore_vm(*run, print);
  FrameExit x = apply_lookup_answer(*run, *vm, std::move(answer));
  return finish_step(std::move(run), std::move(vm), std::move(x));
}

ProgressEvent resume_with_exception_unguarded(ProgressEvent suspended, answer::Error exc,
                                              PrintWriter& print) {
  SuspendedRunPtr run = take_suspended(suspended, {});
  std::unique_ptr<Vm> vm = restore_vm(*run, print);
  PendingOsResult pending = run->pending_os_result.take();
  undo_os_call(*run->heap, pending);
  pending.clear(*run->heap);
  FrameExit x = resume_raising(*vm, exception_error(std::move(exc)));
  return finish_step(std::move(run), std::move(vm), std::move(x));
}

// An InternalFault escaping a step ends the run with the event an internal error value gives;
// the machine and the run are released as the fault unwinds out of the step. An allocation the
// system itself refuses (std::bad_alloc: the memory bound is checked before growth, so this is
// storage it does not count) ends the run the same way with the MemoryError no handler could
// catch, never the process. However the step ends, the print sink is no longer charged to the
// run's heap, which may be gone.
template <class Step>
ProgressEvent fault_guarded(PrintWriter& print, Step&& step) {
  struct Uncharge {
    PrintWriter& print;
    ~Uncharge() { print.charge_to(nullptr); }
  } uncharge{print};
  try {
    return step();
  } catch (const InternalFault& f) {
    return error_event(internal_error_exception(f.what()));
  } catch (const std::bad_alloc&) {
    return error_event(RaisedException(ExcType::MemoryError, "out of memory"));
  } catch (const std::length_error&) {
    return error_event(RaisedException(ExcType::MemoryError, "out of memory"));
  }
}

}  // namespace

// ---- the host's steps ---------------------------------------------------------------------

ProgressEvent start_run(PreparedProgram program, std::vector<PlumoObject> inputs,
                        const ResourceLimits& limits, PrintWriter& print) {
  return fault_guarded(print, [&] {
    return start_run_unguarded(std::move(program), std::move(inputs), limits, print);
  });
}

ProgressEvent resume_with_result(ProgressEvent suspended, ExternalResult answer,
                                 PrintWriter& print) {
  return fault_guarded(print,
                       [&] { return resume_with_result_unguarded(suspended, answer, print); });
}

ProgressEvent resume_with_futures(ProgressEvent suspended, std::vector<FutureResult> results,
                                  PrintWriter& print) {
  return fault_guarded(print, [&] {
    return resume_with_futures_unguarded(std::move(suspended), std::move(results), print);
  });
}

ProgressEvent resume_with_lookup(ProgressEvent suspended, NameLookupResult answer,
                                 PrintWriter& print) {
  return fault_guarded(print, [&] {
    return resume_with_lookup_unguarded(std::move(suspended), std::move(answer), print);
  });
}

ProgressEvent resume_with_exception(ProgressEvent suspended, answer::Error exc,
                                    PrintWriter& print) {
  return fault_guarded(print, [&] {
    return resume_with_exception_unguarded(std::move(suspended), std::move(exc), print);
  });
}

SuspendedRunInfo suspended_run_info(const ProgressEvent& suspended) {
  if (!suspended.run) throw InternalFault("suspended_run_info: the event owns no run");
  const SuspendedRun& r = *suspended.run;
  SuspendedRunInfo info;
  info.frames = parked_frame_count(r);
  info.recursion_depth = info.frames == 0 ? 0 : info.frames - 1;
  info.next_call_id = r.machine ? r.machine->next_call_id : 0;
  info.live_objects = r.heap->issued() - r.heap->free_count();
  info.heap_chunks = r.heap->chunk_count();
  return info;
}

}  // namespace qor::interp
