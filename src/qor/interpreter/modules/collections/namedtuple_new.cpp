// collections.namedtuple(): binding, the conversion of the type name and the field names into
// texts, and the class record. The checks of the names live with the class (namedtuple.cpp).

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/collections/collections.hpp"
#include "qor/interpreter/modules/collections/namedtuple.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/bind_python.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

inline constexpr FromArgsSpec kNamedtupleSpec = make_spec(
    "namedtuple", "typename, field_names, *, [rename], [defaults], [module]", ArgStyle::Def);

enum Slot : std::size_t { kTypename, kFieldNames, kRename, kDefaults, kModule };

// The bytes one stored field name costs at least (its text object and its place in the
// record), checked against the memory limit before the record is built.
constexpr std::size_t kFieldNameBytes = 48;

// The field names of a value that is not a str: str() of every item, in order. The items are
// released as they are consumed; the time limit is tested every 64 items.
std::expected<std::vector<std::string>, RunError> field_names_of_iterable(Vm& vm, LibContext& cx,
                                                                          Value field_names) {
  std::vector<Value> items = QOR_TRY(collect_iterable(cx, vm.heap.clone_value(field_names)));
  std::vector<std::string> out;
  out.reserve(items.size());
  std::optional<RunError> failure;
  for (std::size_t i = 0; i < items.size(); ++i) {
    OwnedValue item(vm.heap, std::exchange(items[i], Value()));
    if (failure) continue;
    if (i % 64 == 63) {
      if (auto t = cx.deadline(); !t) {
        failure = std::move(t.error());
        continue;
      }
    }
    auto text = vm_str_text(vm, item.get());
    if (!text) {
      failure = std::move(text.error());
      continue;
    }
    out.push_back(std::move(*text));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

std::expected<std::vector<std::string>, RunError> field_names_of(Vm& vm, LibContext& cx,
                                                                 Value field_names) {
  if (auto text = vm_str_view(vm, field_names)) return namedtuple_split_field_names(*text);
  return field_names_of_iterable(vm, cx, field_names);
}

std::expected<Value, RunError> namedtuple_new(Vm& vm, ArgValues&& args) {
  Heap& heap = vm.heap;
  BoundArgs<5> bound(kNamedtupleSpec);
  if (auto ok = bind_native_args(bound, std::move(args), heap, vm.interns); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  for (std::size_t slot : {kTypename, kFieldNames}) {
    if (!bound.is_set(slot)) {
      return std::unexpected(arg_binding_error_for_param(bound.spec(), slot));
    }
  }
  if (auto ok = take_binding_error(bound); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  OwnedValue type_name_value(heap, bound.take(kTypename));
  OwnedValue field_names_value(heap, bound.take(kFieldNames));
  OwnedValue rename_value(heap, bound.take(kRename));
  OwnedValue defaults_value(heap, bound.take(kDefaults));
  OwnedValue module_value(heap, bound.take(kModule));

  LibContext cx = vm_lib_context(vm);
  std::string type_name = QOR_TRY(vm_str_text(vm, type_name_value.get()));
  bool rename = false;
  if (!rename_value.get().is_undefined()) {
    rename = QOR_TRY(py_bool(rename_value.get(), heap, vm.interns));
  }
  std::vector<std::string> fields = QOR_TRY(field_names_of(vm, cx, field_names_value.get()));
  QOR_TRY(check_copy_size(heap, fields.size(), kFieldNameBytes));
  fields = QOR_TRY(namedtuple_check_names(type_name, std::move(fields), rename, cx.deadline));

  std::vector<Value> defaults;
  if (!defaults_value.get().is_undefined() && !defaults_value.get().is(ValueKind::None)) {
    defaults = QOR_TRY(collect_iterable(cx, heap.clone_value(defaults_value.get())));
  }
  Value module =
      module_value.get().is_undefined() ? Value::none() : heap.clone_value(module_value.get());
  return namedtuple_class_new(heap, vm.interns, type_name, std::move(fields), std::move(defaults),
                              module);
}

}  // namespace

std::expected<Value, RunError> collections_call(Vm& vm, uint8_t function, ArgValues&& args) {
  if (function != 0) {
    args.release(vm.heap);
    throw InternalFault(fmt::format("collections has no function {}", function));
  }
  return namedtuple_new(vm, std::move(args));
}

// The fields are parameters of "{name}.__new__"; the class's defaults belong to its last fields.
CallOutcome namedtuple_class_call(Vm& vm, HeapId cls, ArgValues args) {
  const NamedTupleClassRecord& rec = *std::get<NamedTupleClassData>(vm.heap.get(cls)).rec;
  HeapName type_name = rec.type_name;
  std::vector<HeapName> fields = rec.field_names;
  const std::size_t n = fields.size();
  if (rec.defaults.size() > n)
    throw InternalFault("named tuple class with more defaults than fields");
  std::vector<Value> defaults(n);
  for (std::size_t i = 0; i < rec.defaults.size(); ++i) {
    defaults[n - rec.defaults.size() + i] = vm.heap.clone_value(rec.defaults[i]);
  }
  std::vector<std::string_view> names;
  names.reserve(n);
  for (const HeapName& f : fields) names.push_back(heap_name_text(f, vm.interns));
  std::string fname = fmt::format("{}.__new__", heap_name_text(type_name, vm.interns));
  auto items = bind_fields(vm, fname, names, defaults, n + 1, std::move(args));
  for (Value v : defaults) vm.heap.release(v);
  if (!items) return CallOutcome::err(std::move(items.error()));
  return CallOutcome::from(namedtuple_from_items(vm.heap, std::move(type_name), std::move(fields),
                                                 std::move(*items), cls));
}

}  // namespace qor::interp
