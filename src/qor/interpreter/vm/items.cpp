// Item access and attributes for the dispatch loop: the object protocol's subscript and
// attribute operations, with the hooks that reach the containers' own item operations and the
// outcomes that leave the run for the host.

#include <fmt/format.h>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/attribute.hpp"
#include "qor/interpreter/protocol/subscript.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/vm_util.hpp"

namespace qor::interp {

using namespace vm_util;

RunError vm_machine_key_error(RunError e) {
  if (!e.is_catchable() || e.exc_type() != ExcType::KeyError) return e;
  SimpleException& x = e.raise().exc;
  if (x.data && std::holds_alternative<std::unique_ptr<KeyErrorData>>(*x.data)) {
    x.data.reset();  // the message is the key's repr already
  } else if (x.arg) {
    x.arg = str_repr(*x.arg);
  }
  return e;
}

VmResult vm_machine_result(VmResult r) {
  if (!r) return std::unexpected(vm_machine_key_error(std::move(r.error())));
  return r;
}

namespace {

ItemHooks item_hooks(Vm& vm) {
  ItemHooks h;
  h.dict_getitem = [&vm](HeapId dict, Value key) {
    VmContainers& c = vm_containers(vm);
    bool defaultdict =
        dict_kind(std::get<DictData>(vm.heap.get(dict)).dict) == DictKind::DefaultDict;
    return vm_machine_result(defaultdict ? defaultdict_getitem(c.cx, dict, key)
                                         : dict_getitem(c.cx, dict, key));
  };
  h.dict_setitem = [&vm](HeapId dict, Value key, Value value) {
    return vm_dict_store(vm, dict, key, value);
  };
  h.list_setitem = [&vm](HeapId list, Value key, Value value) {
    VmContainers& c = vm_containers(vm);
    return list_setitem(c.cx, list, key, value);
  };
  h.deque_getitem = [&vm](HeapId deque, Value key) {
    LibContext cx = vm_lib_context(vm);
    return deque_getitem(cx, deque, key);
  };
  h.deque_setitem = [&vm](HeapId deque, Value key, Value value) {
    LibContext cx = vm_lib_context(vm);
    auto r = deque_setitem(cx, deque, key, value);
    vm.heap.release(key);
    return r;
  };
  return h;
}

}  // namespace

VmResult vm_getitem(Vm& vm, const Value& container, const Value& key) {
  ItemHooks hooks = item_hooks(vm);
  CallFromNative call = native_call(vm);
  return py_getitem(container, key, ItemContext{vm.heap, vm.interns, call, hooks});
}

VmStatus vm_setitem(Vm& vm, const Value& container, Value key, Value value) {
  ItemHooks hooks = item_hooks(vm);
  CallFromNative call = native_call(vm);
  return py_setitem(container, key, value, ItemContext{vm.heap, vm.interns, call, hooks});
}

// ---- attributes ----

namespace {

CallOutcome attr_outcome(Vm& vm, const Value& obj, std::expected<AttrOutcome, RunError> r) {
  if (!r) return CallOutcome::err(std::move(r.error()));
  if (auto* v = std::get_if<Value>(&*r)) return CallOutcome::value(*v);
  if (std::holds_alternative<EnvironRequest>(*r)) {
    HostRequest req;
    req.name = "os.environ";
    req.os_request = std::make_shared<OsCallRequest>(OsCallRequest::get_environ());
    return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(req));
  }
  // A name the host object or host class does not hold: the host answers it. The name is
  // passed on as the program wrote it; the object goes along so the host sees its identity.
  auto& ask = std::get<HostAttrRequest>(*r);
  HostRequest req;
  req.name = std::move(ask.class_name);
  req.attr_name = std::move(ask.name);
  req.is_type_object = ask.of_class;
  req.object = vm.heap.clone_value(obj);
  return CallOutcome::host(CallOutcome::Kind::NameLookup, std::move(req));
}

}  // namespace

CallOutcome vm_load_attr(Vm& vm, const Value& obj, StringId name) {
  LibContext cx = vm_lib_context(vm);
  AttrHooks hooks;
  hooks.timezone_utc = [&vm]() { return vm_timezone_utc(vm); };
  return attr_outcome(vm, obj, load_attr(cx, hooks, obj, vm.str_text(name)));
}

VmStatus vm_store_attr(Vm& vm, const Value& obj, StringId name, Value value) {
  LibContext cx = vm_lib_context(vm);
  return store_attr(cx, obj, vm.str_text(name), value);
}

}  // namespace qor::interp
