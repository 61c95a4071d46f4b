// Method calls on objects: the per-kind operations that `Vm::call_attr` routes to. Containers
// answer through their own method tables; modules, user classes, instances, host objects and
// host classes call what they hold; the builtin type objects offer their alternate
// constructors; str and bytes receivers go to their methods; every other kind has no methods.

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/attribute.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/types/bytes/bytes_methods.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/interpreter/types/set.hpp"
#include "qor/interpreter/types/str/str_methods.hpp"
#include "qor/interpreter/types/tuple.hpp"
#include "qor/interpreter/vm/direct_lookup.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/receiver_args.hpp"

namespace qor::interp {

namespace {

// What the str methods need of this machine; the container hooks are the machine's own, made on
// the first method that iterates or converts an argument through `__index__`.
class VmStrHost final : public StrHost {
 public:
  explicit VmStrHost(Vm& vm) : vm_(vm) {}
  std::expected<void, RunError> deadline() override {
    if (auto t = vm_.heap.tracker().check_time(); !t)
      return std::unexpected(t.error().to_run_error());
    return {};
  }
  ContainerContext& containers() override { return vm_containers(vm_).cx; }

 private:
  Vm& vm_;
};

// ---- calling what an object holds ----

// Calls a value found in a namespace (borrowed) with the arguments as they are.
CallOutcome call_found(Vm& vm, Value found, ArgValues args) {
  Value f = vm.heap.clone_value(found);
  CallOutcome o = vm.call_value(f, std::move(args));
  vm.heap.release(f);
  return o;
}

// The value a namespace binds to the name's text, borrowed.
std::optional<Value> ns_find(Vm& vm, const DictRecord& ns, StringId name) {
  auto pos = dict_find_str(ns, vm.str_text(name), intern_str_stored_hash(name, vm.interns), vm.heap,
                           vm.interns);
  if (!pos) return std::nullopt;
  return ns.entries[*pos].value;
}

CallOutcome attr_error(Vm& vm, RunError e, ArgValues& args) {
  args.release(vm.heap);
  return CallOutcome::err(std::move(e));
}

CallOutcome module_call(Vm& vm, HeapId module, StringId name, ArgValues args) {
  const ModuleRecord& rec = *std::get<ModuleData>(vm.heap.get(module)).rec;
  if (auto v = ns_find(vm, rec.ns, name)) return call_found(vm, *v, std::move(args));
  // Like every missing-method error, it hides the caret of the calling line.
  return attr_error(vm,
                    RunError::exc(ExcType::AttributeError,
                                  fmt::format("module '{}' has no attribute '{}'",
                                              vm.str_text(rec.name), vm.str_text(name)),
                                  true),
                    args);
}

CallOutcome class_call(Vm& vm, HeapId cls, StringId name, ArgValues args) {
  std::string_view text = vm.str_text(name);
  if (text == "__name__") {
    // The class name is a str, and calling it fails as calling any str fails.
    auto s = vm_text_value(vm, class_name(vm.heap, cls, vm.interns));
    if (!s) return attr_error(vm, std::move(s.error()), args);
    CallOutcome o = vm.call_value(*s, std::move(args));
    vm.heap.release(*s);
    return o;
  }
  if (auto v = ns_find(vm, std::get<ClassData>(vm.heap.get(cls)).rec->ns, name)) {
    return call_found(vm, *v, std::move(args));
  }
  return attr_error(vm, attribute_error_for_type(class_name(vm.heap, cls, vm.interns), text), args);
}

CallOutcome instance_call(Vm& vm, HeapId instance, StringId name, ArgValues args) {
  if (auto m = instance_member(vm.heap, vm.interns, instance, name)) {
    if (!m->from_class) return call_found(vm, m->value, std::move(args));
    Value f = vm.heap.clone_value(m->value);
    CallOutcome o = vm_call_with_self(vm, f, instance, std::move(args));
    vm.heap.release(f);
    return o;
  }
  if (auto v = ns_find(vm, std::get<InstanceData>(vm.heap.get(instance)).rec->attrs, name)) {
    return call_found(vm, *v, std::move(args));
  }
  HeapId cls = instance_class(vm.heap, instance);
  if (auto v = class_lookup_str(vm.heap, cls, vm.str_text(name), vm.interns)) {
    Value f = vm.heap.clone_value(*v);
    CallOutcome o = vm_call_with_self(vm, f, instance, std::move(args));
    vm.heap.release(f);
    return o;
  }
  if (vm.str_text(name) == "__class__") {
    vm.heap.inc_ref(cls);
    CallOutcome o = vm.call_value(Value::ref(cls), std::move(args));
    vm.heap.release(Value::ref(cls));
    return o;
  }
  return attr_error(
      vm, no_attribute_error_owned(class_name(vm.heap, cls, vm.interns), vm.str_text(name)), args);
}

// A host object or host class: a value it holds is called here; any other public name is the
// host's to answer, with the name and arguments passed on exactly as the program gave them.
CallOutcome host_call(Vm& vm, HeapId id, StringId name, ArgValues args) {
  const HeapData& d = vm.heap.get(id);
  bool of_class = std::holds_alternative<HostClassTypeData>(d);
  const DictRecord& attrs =
      of_class ? std::get<HostClassTypeData>(d).rec->ns : std::get<HostClassData>(d).rec->attrs;
  if (auto v = ns_find(vm, attrs, name)) return call_found(vm, *v, std::move(args));
  std::string_view text = vm.str_text(name);
  if (!text.empty() && text[0] == '_') {
    HeapId type = of_class ? id : std::get<HostClassData>(d).rec->class_type;
    std::string cname(heap_name_text(host_class_type(vm.heap, type).name, vm.interns));
    return attr_error(
        vm,
        of_class ? attribute_error_for_type(cname, text) : no_attribute_error_named(cname, text),
        args);
  }
  HostRequest req;
  req.name = std::string(text);
  req.name_id = name;
  req.args = std::move(args);
  vm.heap.inc_ref(id);
  req.object = Value::ref(id);
  return CallOutcome::host(CallOutcome::Kind::MethodCall, std::move(req));
}

// The content of an interned bytes literal or a heap bytes.
std::optional<std::string_view> bytes_content(Vm& vm, const Value& v) {
  std::span<const uint8_t> b;
  if (v.is(ValueKind::InternBytes)) {
    b = vm.interns.get_bytes(v.as_bytes_id());
  } else if (const auto* d =
                 v.is_ref() ? std::get_if<BytesData>(&vm.heap.get(v.as_ref())) : nullptr) {
    b = d->bytes;
  } else {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

CallOutcome no_methods(Vm& vm, const Value& receiver, StringId name, ArgValues args) {
  return attr_error(vm, no_attribute_error_owned(vm.type_name(receiver), vm.str_text(name)), args);
}

}  // namespace

CallOutcome vm_call_with_self(Vm& vm, Value found, HeapId instance, ArgValues args) {
  if (!is_def_function(found, vm.heap)) return vm.call_value(found, std::move(args));
  vm.heap.inc_ref(instance);
  return vm.call_value(found, args_with_receiver(Value::ref(instance), std::move(args)));
}

CallOutcome vm_call_enter(Vm& vm, HeapId id) {
  // Of the builtin kinds only open files are context managers: they enter as themselves.
  if (auto* f = std::get_if<OpenFileData>(&vm.heap.get(id))) {
    if (f->rec->closed) {
      return CallOutcome::err(RunError::exc(ExcType::ValueError, "I/O operation on closed file."));
    }
    vm.heap.inc_ref(id);
    return CallOutcome::value(Value::ref(id));
  }
  return CallOutcome::err(no_attribute_error_owned(vm.type_name(Value::ref(id)), "__enter__"));
}

CallOutcome vm_call_exit(Vm& vm, HeapId id, std::optional<HeapId> exception) {
  // An open file closes on exit and never swallows the exception.
  (void)exception;
  if (auto* f = std::get_if<OpenFileData>(&vm.heap.get_mut(id))) {
    f->rec->closed = true;
    return CallOutcome::value(Value::none());
  }
  return CallOutcome::err(no_attribute_error_owned(vm.type_name(Value::ref(id)), "__exit__"));
}

CallOutcome vm_call_context_method(Vm& vm, HeapId id, StringId name, ArgValues args) {
  if (vm.str_text(name) == "__enter__") {
    if (auto ok = check_no_args(std::move(args), "__enter__", vm.heap); !ok) {
      return CallOutcome::err(std::move(ok.error()));
    }
    return vm_call_enter(vm, id);
  }
  auto pos = into_positional(std::move(args), "__exit__", vm.heap);
  if (!pos) return CallOutcome::err(std::move(pos.error()));
  if (pos->size() != 3) {
    std::size_t n = pos->size();
    release_values(vm.heap, *pos);
    return CallOutcome::err(arg_count_error("__exit__", 3, n));
  }
  // Only the exception value matters: a heap exception means the block raised.
  std::optional<HeapId> exception;
  if ((*pos)[1].is_ref()) exception = (*pos)[1].as_ref();
  CallOutcome o = vm_call_exit(vm, id, exception);
  release_values(vm.heap, *pos);
  return o;
}

CallOutcome vm_call_text_method(Vm& vm, const Value& receiver, StringId name, ArgValues args) {
  if (auto t = vm_str_view(vm, receiver)) {
    VmStrHost host(vm);
    StrContext cx{vm.heap, vm.interns, host};
    if (receiver.is_ref()) {
      if (auto* s = std::get_if<StrData>(&vm.heap.get_mut(receiver.as_ref()))) {
        cx.positions = &s->positions;
      }
    }
    return CallOutcome::from(str_call_attr(cx, *t, name, std::move(args)));
  }
  if (auto b = bytes_content(vm, receiver)) {
    VmStrHost host(vm);
    StrContext cx{vm.heap, vm.interns, host};
    return CallOutcome::from(bytes_call_attr(cx, *b, name, std::move(args)));
  }
  return no_methods(vm, receiver, name, std::move(args));
}

DirectCall vm_call_text_method_in_place(Vm& vm, std::string_view text, StringId name, uint8_t n) {
  std::size_t base = vm.stack.size() - n - 1;
  Value receiver = vm.stack[base];
  if (n == 0 && receiver.is_ref() &&
      (name == sid(StaticString::Lower) || name == sid(StaticString::Casefold))) {
    // A str only the stack holds (a result that is lowered at once, `w.strip(...).lower()`):
    // nothing can tell its storage from a new str's, so it is lowered where it lies and its
    // count passes to the result.
    const HeapEntry& e = vm.heap.entry(receiver.as_ref());
    if (e.refcount == 1 && e.readers == 0 &&
        str_lower_ascii_in_place(std::get<StrData>(vm.heap.get_mut(receiver.as_ref())))) {
      vm.stack.resize(base);
      return {DirectCall::State::Value, receiver, nullptr};
    }
  }
  VmStrHost host(vm);
  StrContext cx{vm.heap, vm.interns, host};
  DirectCall r =
      str_call_direct(cx, text, name, std::span<const Value>(vm.stack.data() + base + 1, n));
  if (r.state != DirectCall::State::NotTaken) {
    for (std::size_t i = base; i < vm.stack.size(); ++i) vm.heap.release(vm.stack[i]);
    vm.stack.resize(base);
  }
  return r;
}

CallOutcome vm_call_heap_method(Vm& vm, HeapId id, StringId name, ArgValues args) {
  HeapReader pin = HeapReader::read_ptr(vm.heap, id);
  Value receiver = Value::ref(id);
  Value name_value = Value::intern_string(name);
  auto table = [&](auto&& call) -> CallOutcome {
    VmContainers& c = vm_containers(vm);
    return CallOutcome::from(vm_machine_result(call(c)));
  };
  switch (pin.kind()) {
    case HeapKind::Str:
    case HeapKind::Bytes:
      return vm_call_text_method(vm, receiver, name, std::move(args));
    case HeapKind::List:
      return table(
          [&](VmContainers& c) { return list_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::Tuple:
      return table(
          [&](VmContainers& c) { return tuple_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::Dict:
      return table(
          [&](VmContainers& c) { return dict_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::DictKeys:
    case HeapKind::DictItems:
    case HeapKind::DictValues:
      return table([&](VmContainers& c) {
        return dict_view_call_attr(c.cx, id, name_value, std::move(args));
      });
    case HeapKind::Set:
    case HeapKind::FrozenSet:
      return table(
          [&](VmContainers& c) { return set_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::Deque:
      return table(
          [&](VmContainers& c) { return deque_call_attr(c.lib, id, name, std::move(args)); });
    case HeapKind::Module:
      return module_call(vm, id, name, std::move(args));
    case HeapKind::Class:
      return class_call(vm, id, name, std::move(args));
    case HeapKind::Instance:
      return instance_call(vm, id, name, std::move(args));
    case HeapKind::HostClass:
    case HeapKind::HostClassType:
      return host_call(vm, id, name, std::move(args));
    default:
      // The library kinds' methods are their modules'. Ranges, slices, iterators, functions,
      // exceptions, big ints, partials and the rest have no methods: the error names the kind.
      if (auto call = library_kind(pin.kind()).call_method) {
        return call(vm, id, name, std::move(args));
      }
      return no_methods(vm, receiver, name, std::move(args));
  }
}

CallOutcome vm_call_type_method(Vm& vm, Type type, StringId name, ArgValues args) {
  if (type.kind == TypeKind::Instance)
    return class_call(vm, type.class_id(), name, std::move(args));
  std::string_view text = vm.str_text(name);
  auto with_containers = [&](auto&& call) -> CallOutcome {
    VmContainers& c = vm_containers(vm);
    return CallOutcome::from(vm_machine_result(call(c)));
  };
  switch (type.kind) {
    case TypeKind::Dict:
      if (text == "fromkeys") {
        return with_containers(
            [&](VmContainers& c) { return dict_fromkeys(c.cx, std::move(args), std::nullopt); });
      }
      break;
    case TypeKind::DefaultDict:
      if (text == "fromkeys") {
        // A defaultdict without a default factory.
        return with_containers(
            [&](VmContainers& c) { return dict_fromkeys(c.cx, std::move(args), Value()); });
      }
      break;
    case TypeKind::Counter:
      if (text == "fromkeys") return attr_error(vm, counter_fromkeys(), args);
      break;
    case TypeKind::Bytes:
      if (text == "fromhex") {
        VmStrHost host(vm);
        StrContext cx{vm.heap, vm.interns, host};
        return CallOutcome::from(bytes_fromhex_call(cx, std::move(args)));
      }
      break;
    case TypeKind::Object:
      if (text == "__setattr__") {
        LibContext cx = vm_lib_context(vm);
        return CallOutcome::from(object_setattr(cx, std::move(args)));
      }
      break;
    case TypeKind::Date:
      return library_kind(HeapKind::Date).call_type_method(vm, type, name, std::move(args));
    case TypeKind::DateTime:
      return library_kind(HeapKind::DateTime).call_type_method(vm, type, name, std::move(args));
    case TypeKind::Time:
      return library_kind(HeapKind::Time).call_type_method(vm, type, name, std::move(args));
    default:
      break;
  }
  return attr_error(vm, attribute_error_for_type(type.write_name(vm.heap, vm.interns), text), args);
}

}  // namespace qor::interp
