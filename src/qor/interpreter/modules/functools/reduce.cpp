// functools.reduce: a left fold through nested calls of the function, so the fold finishes
// inside the call and a host call made by the function is refused with the "reduce()" text.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/functools/functools.hpp"
#include "qor/interpreter/modules/functools/partial.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

enum Slot : std::size_t { kFunction, kIterable, kInitial };

RunError empty_error() {
  return RunError::exc(ExcType::TypeError, "reduce() of empty iterable with no initial value");
}

std::expected<Value, RunError> reduce(Vm& vm, ArgValues&& args) {
  Heap& heap = vm.heap;
  BoundArgs<3> bound(sig::kReduce);
  if (auto ok = bind_native_args(bound, std::move(args), heap, vm.interns); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  for (std::size_t slot : {kFunction, kIterable}) {
    if (!bound.is_set(slot)) {
      return std::unexpected(arg_binding_error_for_param(bound.spec(), slot));
    }
  }
  if (auto ok = take_binding_error(bound); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  OwnedValue function(heap, bound.take(kFunction));
  OwnedValue iterable(heap, bound.take(kIterable));
  // Unset (Undefined) is no initial value; an explicit None starts the fold with None.
  OwnedValue acc(heap, bound.take(kInitial));

  auto made = vm_iter(vm, iterable.get());
  iterable.reset();
  if (!made) return std::unexpected(reduce_not_iterable_error(std::move(made.error())));
  OwnedValue iterator(heap, *made);

  LibContext cx = vm_lib_context(vm);
  if (acc.get().is_undefined()) {
    std::optional<Value> first = QOR_TRY(vm_next(vm, iterator.get()));
    if (!first) return std::unexpected(empty_error());
    acc = OwnedValue(heap, *first);
  }
  for (std::size_t n = 1;; ++n) {
    // A builtin function runs no loop of its own that would test the time limit.
    if (n % 64 == 0) QOR_TRY(cx.deadline());
    std::optional<Value> item = QOR_TRY(vm_next(vm, iterator.get()));
    if (!item) return acc.take();
    // The callee gets a count of its own: the function may drop the last other reference to
    // itself while it runs.
    Value callee = heap.clone_value(function.get());
    auto r = vm.call_from_native("reduce()", callee, ArgValues::two(acc.take(), *item));
    heap.release(callee);
    if (!r) return std::unexpected(std::move(r.error()));
    acc = OwnedValue(heap, *r);
  }
}

}  // namespace

std::expected<Value, RunError> functools_call(Vm& vm, uint8_t function, ArgValues&& args) {
  if (function != 0) {
    args.release(vm.heap);
    throw InternalFault(fmt::format("functools has no function {}", function));
  }
  return reduce(vm, std::move(args));
}

}  // namespace qor::interp
