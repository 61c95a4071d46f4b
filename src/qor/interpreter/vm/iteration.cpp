// The dispatch loop's iteration over the iteration protocol of the containers: iter() and one
// step of every iterator kind, with the program's `__iter__` and `__next__` run through the
// machine. The kinds whose steps run no program code are served without building the hooks.

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/vm/vm_util.hpp"

namespace qor::interp {

using namespace vm_util;

namespace {

bool is_instance(Vm& vm, const Value& v) {
  return v.is_ref() && heap_kind(vm.heap.get(v.as_ref())) == HeapKind::Instance;
}

}  // namespace

bool vm_is_iterable(Vm& vm, const Value& v) { return is_iterable(vm.heap, vm.interns, v); }

VmResult vm_iter(Vm& vm, const Value& v) {
  if (!is_instance(vm, v)) return py_iter_builtin(vm.heap, vm.interns, v);
  ContainerContext& cx = vm_containers(vm).cx;
  return py_iter(cx, v);
}

std::expected<std::optional<Value>, RunError> vm_next(Vm& vm, const Value& it) {
  if (it.is_ref()) {
    if (auto step = py_next_native(vm.heap, vm.interns, it.as_ref())) return std::move(*step);
  }
  ContainerContext& cx = vm_containers(vm).cx;
  return py_next(cx, it);
}

std::expected<std::vector<Value>, RunError> vm_collect(Vm& vm, const Value& v) {
  ContainerContext& cx = vm_containers(vm).cx;
  return collect_iterable(cx, vm.heap.clone_value(v));
}

uint64_t vm_length_hint(Vm& vm, const Value& it) {
  ContainerContext& cx = vm_containers(vm).cx;
  return length_hint(cx, it);
}

std::optional<std::size_t> vm_known_length(Vm& vm, const Value& v) {
  const HeapData* d = data_of(vm, v);
  if (!d) return std::nullopt;
  if (auto* l = std::get_if<ListData>(d)) return l->items.size();
  if (auto* t = std::get_if<TupleData>(d)) return t->items.size();
  if (auto* m = std::get_if<DictData>(d)) return m->dict.live;
  return std::nullopt;
}

}  // namespace qor::interp
