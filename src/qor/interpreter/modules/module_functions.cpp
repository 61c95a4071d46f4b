// Calls of module-function values: each function's arm is named by its row in
// core/module_functions.def. asyncio.run and asyncio.gather are here, the functions that the
// library types already provide go to their own entry points, and `refused` answers
// NotImplementedError naming the function for the rest.

#include <fmt/format.h>

#include <array>
#include <span>

#include "qor/fault.hpp"
#include "qor/interpreter/core/module_names.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/base64/base64.hpp"
#include "qor/interpreter/modules/binascii/binascii.hpp"
#include "qor/interpreter/modules/collections/collections.hpp"
#include "qor/interpreter/modules/dataclasses/dataclass.hpp"
#include "qor/interpreter/modules/functools/functools.hpp"
#include "qor/interpreter/modules/itertools/itertools.hpp"
#include "qor/interpreter/modules/json/json.hpp"
#include "qor/interpreter/modules/math/math.hpp"
#include "qor/interpreter/modules/os/os_functions.hpp"
#include "qor/interpreter/modules/re/re.hpp"
#include "qor/interpreter/modules/unicodedata/unicodedata.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"

namespace qor::interp {

namespace {

// Every arm has this shape; it owns the argument pack.
using ModuleFunctionArm = CallOutcome (*)(Vm&, ModuleFunction, ArgValues);

// The functions not built yet (no row names it at present).
[[maybe_unused]] CallOutcome refused(Vm& vm, ModuleFunction f, ArgValues args) {
  args.release(vm.heap);
  return CallOutcome::err(
      RunError::exc(ExcType::NotImplementedError,
                    fmt::format("{}() is not supported yet", module_function_qualified_name(f))));
}

// asyncio.run(awaitable): the loop awaits the value at once, so its result is the call's.
CallOutcome asyncio_run(Vm& vm, ModuleFunction, ArgValues args) {
  if (args.form() == ArgValues::Form::One) return CallOutcome::await_value(args.first());
  std::size_t given = args.positional_count();
  args.release(vm.heap);
  return CallOutcome::err(RunError::exc(
      ExcType::TypeError,
      fmt::format("{}() takes exactly one argument ({} given)", "asyncio.run", given)));
}

// asyncio.gather(*awaitables): a gather future over coroutines, gathers and external futures,
// in argument order; nothing runs until it is awaited.
CallOutcome asyncio_gather(Vm& vm, ModuleFunction, ArgValues args) {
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

// The itertools functions, by their iterator kind (the codes are in the same order).
CallOutcome itertools_function(Vm& vm, ModuleFunction f, ArgValues args) {
  LibContext cx = vm_lib_context(vm);
  return CallOutcome::from(
      itertools_call(cx, static_cast<ItertoolsKind>(f.function), std::move(args)));
}
static_assert(static_cast<int>(ItertoolsFunctionCode::Count) ==
              static_cast<int>(ItertoolsKind::Count));
static_assert(static_cast<int>(ItertoolsFunctionCode::Takewhile) ==
              static_cast<int>(ItertoolsKind::TakeWhile));
static_assert(static_cast<int>(ItertoolsFunctionCode::Starmap) ==
              static_cast<int>(ItertoolsKind::StarMap));

// dataclasses.dataclass, plain.
CallOutcome dataclass_decorator(Vm& vm, ModuleFunction, ArgValues args) {
  LibContext cx = vm_lib_context(vm);
  return CallOutcome::from(dataclass_call(cx, std::move(args)));
}

// The decorator that dataclass(eq=..., frozen=...) returns.
CallOutcome dataclass_configured(Vm& vm, ModuleFunction f, ArgValues args) {
  LibContext cx = vm_lib_context(vm);
  return CallOutcome::from(dataclass_wrap_call(cx, f.options, std::move(args)));
}

// The math, json, re, base64 and binascii functions, by their code within the module.
CallOutcome math_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return CallOutcome::from(call_math_function(vm.heap, vm.interns, f.function, std::move(args)));
}
CallOutcome json_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return json_module_call(vm, f.function, std::move(args));
}
CallOutcome re_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return re_module_call(vm, f.function, std::move(args));
}
CallOutcome base64_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return CallOutcome::from(base64_call(vm, f.function, std::move(args)));
}
CallOutcome binascii_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return CallOutcome::from(binascii_call(vm, f.function, std::move(args)));
}

// dataclasses.is_dataclass.
CallOutcome dataclasses_function(Vm& vm, ModuleFunction f, ArgValues args) {
  LibContext cx = vm_lib_context(vm);
  return CallOutcome::from(dataclasses_call(cx, f, std::move(args)));
}

// The collections, functools and unicodedata functions, by their code within the module.
CallOutcome collections_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return CallOutcome::from(collections_call(vm, f.function, std::move(args)));
}
CallOutcome functools_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return CallOutcome::from(functools_call(vm, f.function, std::move(args)));
}
CallOutcome unicodedata_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return CallOutcome::from(unicodedata_module_call(
      vm.heap, vm.interns, static_cast<UnicodedataFunction>(f.function), std::move(args)));
}

// The os functions, by their code within the module.
CallOutcome os_function(Vm& vm, ModuleFunction f, ArgValues args) {
  return os_module_call(vm, static_cast<OsModuleFunction>(f.function), std::move(args));
}

// The arms of each module's functions, in code order.
// clang-format off
#define QOR_BUILTIN_MODULE(module, import_name) constexpr ModuleFunctionArm k##module##Arms[] = {
#define QOR_MODULE_FUNCTION(module, function, name, import, arm) &arm,
#define QOR_BUILTIN_MODULE_END(module) };
#include "qor/interpreter/core/module_functions.def"
// clang-format on

constexpr std::array<std::span<const ModuleFunctionArm>, kBuiltinModuleCount> kArms = {{
#define QOR_BUILTIN_MODULE(module, import_name) k##module##Arms,
#include "qor/interpreter/core/module_functions.def"
}};

}  // namespace

CallOutcome vm_call_module_function(Vm& vm, ModuleFunction f, ArgValues args) {
  const auto m = static_cast<std::size_t>(f.module);
  if (m >= kArms.size() || f.function >= kArms[m].size()) {
    throw InternalFault("ModuleFunction: function code out of range");
  }
  return kArms[m][f.function](vm, f, std::move(args));
}

}  // namespace qor::interp
