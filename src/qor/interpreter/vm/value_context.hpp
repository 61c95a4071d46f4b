#pragma once
// The value protocols (equality, ordering, repr and str) run against the machine: their hooks
// call program code through `Vm::call_from_native` and name compiled functions from the
// machine's function table. One object per protocol call; it borrows the machine.

#include "qor/interpreter/protocol/protocol_context.hpp"
#include "qor/interpreter/vm/code_view.hpp"
#include "qor/interpreter/vm/vm_util.hpp"

namespace qor::interp {

class VmValueContext {
 public:
  explicit VmValueContext(Vm& vm)
      : hooks_{vm_util::native_call(vm),
               [&vm](FunctionId id) -> std::optional<StringId> {
                 if (!vm.functions || raw(id) >= vm.functions->size()) return std::nullopt;
                 return function_def(*vm.functions, id).name.name;
               }},
        cx_{vm.heap, vm.interns, hooks_} {}
  VmValueContext(const VmValueContext&) = delete;
  VmValueContext& operator=(const VmValueContext&) = delete;

  const ValueContext& operator*() const { return cx_; }
  const ValueContext* operator->() const { return &cx_; }

 private:
  ProtocolHooks hooks_;
  ValueContext cx_;
};

}  // namespace qor::interp
