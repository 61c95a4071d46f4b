// dataclasses.is_dataclass, and the one entry of the dataclasses module's functions.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/modules/dataclasses/dataclass.hpp"

namespace qor::interp {

namespace {

// A user class processed by dataclass(), an instance of one, a host class type declared as a
// dataclass, or a host object of such a type.
bool is_dataclass_value(const Heap& heap, const Interns& interns, Value v) {
  if (!v.is_ref()) return false;
  const HeapData& d = heap.get(v.as_ref());
  if (std::holds_alternative<ClassData>(d)) {
    return dataclass_fields_of(heap, v.as_ref(), interns).has_value();
  }
  if (const auto* inst = std::get_if<InstanceData>(&d)) {
    return dataclass_fields_of(heap, inst->rec->cls, interns).has_value();
  }
  if (const auto* type = std::get_if<HostClassTypeData>(&d)) return type->rec->is_dataclass;
  if (const auto* obj = std::get_if<HostClassData>(&d)) {
    const auto* type = std::get_if<HostClassTypeData>(&heap.get(obj->rec->class_type));
    return type != nullptr && type->rec->is_dataclass;
  }
  return false;
}

}  // namespace

std::expected<Value, RunError> is_dataclass_call(LibContext& cx, ArgValues&& args) {
  if (args.form() != ArgValues::Form::One) {
    std::size_t given = args.positional_count();
    args.release(cx.heap);
    return std::unexpected(arg_count_error("is_dataclass", 1, given));
  }
  Value v = args.first();
  bool result = is_dataclass_value(cx.heap, cx.interns, v);
  cx.heap.release(v);
  return Value::from_bool(result);
}

std::expected<Value, RunError> dataclasses_call(LibContext& cx, ModuleFunction f,
                                                ArgValues&& args) {
  switch (f.function) {
    case 0:
      return dataclass_call(cx, std::move(args));
    case 1:
      return is_dataclass_call(cx, std::move(args));
    case 2:
      return dataclass_wrap_call(cx, f.options, std::move(args));
    default:
      break;
  }
  args.release(cx.heap);
  throw InternalFault(fmt::format("dataclasses has no function {}", f.function));
}

}  // namespace qor::interp
