// Calls of module-function values: asyncio.run and asyncio.gather here, the functions that the
// library types already provide through their own entry points, and a NotImplementedError
// naming the function for the rest.

#include <fmt/format.h>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/dataclasses/dataclass.hpp"
#include "qor/interpreter/modules/itertools/itertools.hpp"
#include "qor/interpreter/modules/module_names.hpp"
#include "qor/interpreter/modules/os/os_functions.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"

namespace qor::interp {

namespace {

RunError not_supported(ModuleFunction f) {
  return RunError::exc(ExcType::NotImplementedError,
                       fmt::format("{}() is not supported yet", module_function_qualified_name(f)));
}

// asyncio.run(awaitable): the loop awaits the value at once, so its result is the call's.
CallOutcome asyncio_run(Vm& vm, ArgValues args) {
  if (args.form() == ArgValues::Form::One) return CallOutcome::await_value(args.first());
  std::size_t given = args.positional_count();
  args.release(vm.heap);
  return CallOutcome::err(RunError::exc(
      ExcType::TypeError,
      fmt::format("{}() takes exactly one argument ({} given)", "asyncio.run", given)));
}

// asyncio.gather(*awaitables): a gather future over coroutines, gathers and external futures,
// in argument order; nothing runs until it is awaited.
CallOutcome asyncio_gather(Vm& vm, ArgValues args) {
  if (args.keyword_count() != 0) {
    args.release(vm.heap);
    return CallOutcome::err(
        RunError::exc(ExcType::NotImplementedError,
                      fmt::format("{}() does not yet support keyword arguments", "gather")));
  }
  std::size_t n = args.positional_count();
  for (std::size_t i = 0; i < n; ++i) {
    Value v = args.positional(i);
    bool awaitable = false;
    if (v.is_ref()) {
      const HeapData& d = vm.heap.get(v.as_ref());
      awaitable = std::holds_alternative<CoroutineData>(d) ||
                  std::holds_alternative<GatherFutureData>(d) ||
                  std::holds_alternative<ExternalFutureData>(d);
    }
    if (!awaitable) {
      args.release(vm.heap);
      return CallOutcome::err(RunError::exc(
          ExcType::TypeError, "An asyncio.Future, a coroutine or an awaitable is required"));
    }
  }
  auto rec = std::make_unique<GatherRecord>();
  rec->children.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rec->children.push_back(args.positional(i).as_ref());
  // The references move from the argument pack into the gather.
  args = ArgValues();
  auto id = vm.heap.alloc(GatherFutureData{std::move(rec)});
  if (!id) return CallOutcome::err(id.error().to_run_error());
  return CallOutcome::value(Value::ref(*id));
}

}  // namespace

CallOutcome vm_call_module_function(Vm& vm, ModuleFunction f, ArgValues args) {
  using B = BuiltinModule;
  switch (f.module) {
    case B::Asyncio:
      return f.function == 0 ? asyncio_gather(vm, std::move(args))
                             : asyncio_run(vm, std::move(args));
    case B::Itertools: {
      LibContext cx = vm_lib_context(vm);
      return CallOutcome::from(
          itertools_call(cx, static_cast<ItertoolsKind>(f.function), std::move(args)));
    }
    case B::Dataclasses: {
      LibContext cx = vm_lib_context(vm);
      if (f.function == 0) return CallOutcome::from(dataclass_call(cx, std::move(args)));
      if (f.function == 2) {
        return CallOutcome::from(dataclass_wrap_call(cx, f.options, std::move(args)));
      }
      break;
    }
    case B::Os:
      return os_module_call(vm, static_cast<OsModuleFunction>(f.function), std::move(args));
    default:
      break;
  }
  args.release(vm.heap);
  return CallOutcome::err(not_supported(f));
}

}  // namespace qor::interp
