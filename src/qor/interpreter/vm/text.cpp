// str() and repr() for the dispatch loop: the writers of repr/ run against the machine.

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"
#include "qor/interpreter/vm/value_context.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

std::expected<std::string, RunError> vm_repr_text(Vm& vm, const Value& v) {
  VmValueContext cx(vm);
  return repr_plain(*cx, v);
}

std::expected<std::string, RunError> vm_str_text(Vm& vm, const Value& v) {
  if (auto t = vm_str_view(vm, v)) return std::string(*t);
  if (v.is_ref()) {
    // The machine's own KeyErrors carry the display text of their key as the message (the
    // repr of a key that is no str), and the exceptions of missing keys record it.
    if (const auto* e = std::get_if<ExceptionObjData>(&vm.heap.get(v.as_ref()))) {
      if (e->exc.data) {
        if (const auto* k = std::get_if<std::unique_ptr<KeyErrorData>>(&*e->exc.data)) {
          return (*k)->key_repr;
        }
      }
      return e->exc.arg.value_or("");
    }
  }
  VmValueContext cx(vm);
  auto s = QOR_TRY(py_str(*cx, v));
  return take_str_text(s, vm.heap, vm.interns);
}

}  // namespace qor::interp
