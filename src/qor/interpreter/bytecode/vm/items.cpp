// Item access and attributes for the dispatch loop.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/vm/protocol_util.hpp"
#include "qor/interpreter/equality.hpp"
#include "qor/interpreter/exception_builders.hpp"
#include "qor/interpreter/hash_value.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/protocol/subscript.hpp"
#include "qor/interpreter/text_repr.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/set_core.hpp"

namespace qor::interp {

using namespace vm_util;

// ---- items ----

static VmResult fallback_getitem(Vm& vm, const Value& container, const Value& key) {
  // Container kinds are tried in turn: text, list or tuple, dict, range. A container that fits
  // none of them reaches the TypeError at the end. Errors come back through the expected result,
  // and nothing is thrown.
  std::string hold;
  if (auto text = vm_str_view(vm, container)) {
    std::string_view s = *text;
    if (key.is_ref()) {
      if (auto* sl = std::get_if<SliceData>(&vm.heap.get(key.as_ref()))) {
        // The offsets hold the byte position of each character plus one closing entry for the end
        // of the text, so the character count is the size less one and character p spans offs[p]
        // to offs[p + 1]. For "aé" they are 0, 1 and 3, which gives a length of 2.
        auto offs = char_offsets(s);
        auto ix = adjust_slice(*sl, static_cast<int64_t>(offs.size() - 1));
        if (!ix) return std::unexpected(std::move(ix.error()));
        std::string out;
        // The loop runs on the selected length and never compares p with a stop, so a negative
        // step needs no case of its own. "abc" sliced with step -1 starts at p = 2 and visits 2,
        // 1, 0.
        for (int64_t i = 0, p = ix->start; i < ix->length; ++i, p += ix->step) {
          out += s.substr(offs[p], offs[p + 1] - offs[p]);
        }
        return vm_text_value(vm, out);
      }
    }
    auto i = int_of(key);
    if (!i) {
      return std::unexpected(type_error(
          fmt::format("string indices must be integers, not '{}'", type_word(vm, key, hold))));
    }
    auto offs = char_offsets(s);
    auto n = static_cast<int64_t>(offs.size() - 1);
    // A negative index counts from the end and gets the length added once. With n = 3, -1 becomes
    // 2 and passes, while -4 becomes -1 and ends as an IndexError.
    int64_t idx = *i < 0 ? *i + n : *i;
    if (idx < 0 || idx >= n) {
      return std::unexpected(RunError::exc(ExcType::IndexError, "string index out of range"));
    }
    return vm_text_value(vm, s.substr(offs[idx], offs[idx + 1] - offs[idx]));
  }
  const HeapData* d = data_of(vm, container);
  if (d) {
    if (auto items = seq_items(vm, container)) {
      bool is_list = std::holds_alternative<ListData>(*d);
      const char* kind = is_list ? "list" : "tuple";
      if (key.is_ref()) {
        if (auto* sl = std::get_if<SliceData>(&vm.heap.get(key.as_ref()))) {
          auto ix = adjust_slice(*sl, static_cast<int64_t>(items->size()));
          if (!ix) return std::unexpected(std::move(ix.error()));
          std::vector<Value> out;
          out.reserve(static_cast<std::size_t>(ix->length));
          for (int64_t i = 0, p = ix->start; i < ix->length; ++i, p += ix->step) {
            // The source keeps its own reference to the element, so the new sequence needs a
            // clone, not a bare copy of the handle.
            out.push_back(vm.heap.clone_value((*items)[static_cast<std::size_t>(p)]));
          }
          // A slice of a list is a new list, and a slice of the other sequences accepted here is a
          // plain tuple.
          if (is_list) return vm_new_list(vm, std::move(out));
          auto t = vm.heap.alloc_tuple(out);
          if (!t) return std::unexpected(t.error().to_run_error());
          return *t;
        }
      }
      auto i = int_of(key);
      if (!i) {
        return std::unexpected(type_error(fmt::format(
            "{} indices must be integers or slices, not {}", kind, type_word(vm, key, hold))));
      }
      auto n = static_cast<int64_t>(items->size());
      int64_t idx = *i < 0 ? *i + n : *i;
      if (idx < 0 || idx >= n) {
        return std::unexpected(
            RunError::exc(ExcType::IndexError, fmt::format("{} index out of range", kind)));
      }
      return vm.heap.clone_value((*items)[static_cast<std::size_t>(idx)]);
    }
    if (std::holds_alternative<DictData>(*d)) {
      KeyContext cx = vm_key_context(vm);
      // The lookup has three outcomes: an error that is passed on, a value, or an empty optional
      // for an absent key. The last becomes a KeyError carrying the key's repr, and if building
      // the repr fails, that failure is returned instead.
      auto r = dict_get(cx, container.as_ref(), key);
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r) return **r;
      auto text = vm_repr_text(vm, key);
      if (!text) return std::unexpected(std::move(text.error()));
      return std::unexpected(RunError::exc(ExcType::KeyError, *text));
    }
    if (auto* r = std::get_if<RangeData>(d)) {
      auto i = int_of(key);
      if (!i) {
        return std::unexpected(type_error(fmt::format(
            "range indices must be integers or slices, not {}", type_word(vm, key, hold))));
      }
      // The element count is worked out in 128 bits because stop minus start can exceed int64_t,
      // and so can the negation of the smallest step. For start 0, stop 10, step 3 it is (10 - 0 -
      // 1) / 3 + 1 = 4. A range whose step points away from its stop keeps n = 0, so each index is
      // refused.
      __int128 n = 0;
      if (r->step > 0 && r->start < r->stop)
        n = (static_cast<__int128>(r->stop) - r->start - 1) / r->step + 1;
      if (r->step < 0 && r->stop < r->start)
        n = (static_cast<__int128>(r->start) - r->stop - 1) / -static_cast<__int128>(r->step) + 1;
      __int128 idx = *i < 0 ? *i + n : *i;
      if (idx < 0 || idx >= n) {
        return std::unexpected(
            RunError::exc(ExcType::IndexError, "range object index out of range"));
      }
      // Narrowing back is exact: an index below n gives an element between start and stop. For
      // start 10, stop 0, step -3, index -1 becomes 3 and yields 10 + 3 * -3 = 1.
      return Value::from_int(static_cast<int64_t>(r->start + idx * r->step));
    }
  }
  return std::unexpected(
      type_error(fmt::format("'{}' object is not subscriptable", vm.type_name(container))));
}

static VmStatus fallback_setitem(Vm& vm, const Value& container, Value key, Value value) {
  // Takes over the reference to value: it ends up in the container or is released on the failure
  // paths. The caller must not release it again after an error.
  const HeapData* d = data_of(vm, container);
  if (d) {
    if (std::holds_alternative<ListData>(*d)) {
      auto i = int_of(key);
      if (!i) {
        // The type name is read before the release, which may free the key the message describes.
        std::string tn = vm.type_name(key);
        vm.heap.release(key);
        vm.heap.release(value);
        return std::unexpected(
            type_error(fmt::format("list indices must be integers or slices, not {}", tn)));
      }
      auto& items = std::get<ListData>(vm.heap.get_mut(container.as_ref())).items;
      auto n = static_cast<int64_t>(items.size());
      int64_t idx = *i < 0 ? *i + n : *i;
      if (idx < 0 || idx >= n) {
        vm.heap.release(value);
        return std::unexpected(
            RunError::exc(ExcType::IndexError, "list assignment index out of range"));
      }
      // The new element goes into the slot before the old one is released, so the list never holds
      // a handle whose reference has been given up.
      Value old = items[static_cast<std::size_t>(idx)];
      items[static_cast<std::size_t>(idx)] = value;
      // The flag is only raised here, never cleared. Overwriting the last heap reference with a
      // plain integer leaves it set.
      std::get<ListData>(vm.heap.get_mut(container.as_ref())).holds_refs |= value.is_ref();
      vm.heap.release(old);
      return {};
    }
    // Both references pass to vm_dict_store, so this branch releases neither of them.
    if (std::holds_alternative<DictData>(*d))
      return vm_dict_store(vm, container.as_ref(), key, value);
  }
  std::string tn = vm.type_name(container);
  vm.heap.release(key);
  vm.heap.release(value);
  return std::unexpected(
      type_error(fmt::format("'{}' object does not support item assignment", tn)));
}

namespace {

// Builds the callbacks through which the subscript protocol gets back to this VM. Dict reads and
// writes and list writes land in the fallback functions above, and deques go to their library
// functions with a fresh context. The lambdas capture vm by reference, so the hooks must not
// outlive it.
ItemHooks item_hooks(Vm& vm) {
  ItemHooks h;
  h.dict_getitem = [&vm](HeapId dict, Value key) {
    return fallback_getitem(vm, Value::ref(dict), key);
  };
  h.dict_setitem = [&vm](HeapId dict, Value key, Value value) {
    return fallback_setitem(vm, Value::ref(dict), key, value);
  };
  h.list_setitem = [&vm](HeapId list, Value key, Value value) {
    return fallback_setitem(vm, Value::ref(list), key, value);
  };
  h.deque_getitem = [&vm](HeapId deque, Value key) {
    LibContext cx = vm_lib_context(vm);
    return deque_getitem(cx, deque, key);
  };
  h.deque_setitem = [&vm](HeapId deque, Value key, Value value) {
    LibContext cx = vm_lib_context(vm);
    return deque_setitem(cx, deque, key, value);
  };
  h.match_getitem = [&vm](HeapId, Value) -> std::expected<Value, RunError> {
    return std::unexpected(
        RunError::exc(ExcType::NotImplementedError, "match groups are not supported yet"));
  };
  (void)vm;
  return h;
}

}  // namespace

VmResult vm_getitem(Vm& vm, const Value& container, const Value& key) {
  // The hooks and the native call adapter are locals of this frame, so they stay alive until
  // py_getitem returns. They are built anew for each access and hold no state between accesses.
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

CallOutcome vm_load_attr(Vm& vm, const Value& obj, StringId name) {
  std::string_view attr = vm.str_text(name);
  // The name is computed for builtins, functions and classes before the ordinary lookup. For other
  // objects n stays empty and the search goes on below, so an instance can still supply its own
  // __name__.
  if (attr == "__name__") {
    std::optional<std::string> n;
    if (obj.is(ValueKind::Builtin)) {
      Builtins b = obj.as_builtin();
      n = b.kind == Builtins::Kind::Function  ? std::string(builtin_name(b.function))
          : b.kind == Builtins::Kind::ExcType ? std::string(exception_kind_name(b.exc_type))
                                              : b.type.write_name(vm.heap, vm.interns);
    } else if (obj.is(ValueKind::DefFunction)) {
      n = std::string(vm.str_text(function_def(*vm.functions, obj.as_function_id()).name.name));
    } else if (obj.is_ref()) {
      const HeapData& d = vm.heap.get(obj.as_ref());
      if (std::holds_alternative<ClassData>(d)) n = class_name(vm.heap, obj.as_ref(), vm.interns);
      // A function with captured variables or with defaults lives on the heap as a record that
      // carries the function id, and the name is read from the same definition table as for a
      // plain function.
      if (auto* c = std::get_if<ClosureData>(&d)) {
        n = std::string(vm.str_text(function_def(*vm.functions, c->function).name.name));
      }
      if (auto* f = std::get_if<FunctionDefaultsData>(&d)) {
        n = std::string(vm.str_text(function_def(*vm.functions, f->function).name.name));
      }
    }
    if (n) return CallOutcome::from(vm_text_value(vm, *n));
  }
  if (obj.is_ref()) {
    const HeapData& d = vm.heap.get(obj.as_ref());
    if (std::holds_alternative<InstanceData>(d)) {
      // An instance lookup that succeeds without finding anything falls through to the shared
      // attribute error at the end. The class and module branches build their own messages and
      // return at once.
      auto r = instance_getattr(vm.heap, obj.as_ref(), attr, vm.interns);
      if (!r) return CallOutcome::err(r.error().to_run_error());
      if (*r) return CallOutcome::value(**r);
    } else if (std::holds_alternative<ClassData>(d)) {
      if (auto v = class_get_str(vm.heap, obj.as_ref(), attr, vm.interns))
        return CallOutcome::value(*v);
      return CallOutcome::err(
          attribute_error_for_type(class_name(vm.heap, obj.as_ref(), vm.interns), attr));
    } else if (auto* m = std::get_if<ModuleData>(&d)) {
      // The stored hash of the interned name is passed along, so the text need not be hashed again
      // for the search.
      auto pos = dict_find_str(m->rec->ns, attr, intern_str_stored_hash(name, vm.interns), vm.heap,
                               vm.interns);
      if (pos) return CallOutcome::value(vm.heap.clone_value(m->rec->ns.entries[*pos].value));
      return CallOutcome::err(RunError::exc(
          ExcType::AttributeError,
          fmt::format("module '{}' has no attribute '{}'", vm.str_text(m->rec->name), attr)));
    } else if (auto* e = std::get_if<ExceptionObjData>(&d)) {
      if (attr == "args") {
        // The exception record holds at most one text argument, so the tuple built here has one
        // element, or none when no argument was given.
        std::vector<Value> items;
        if (e->exc.arg) {
          auto s = vm_text_value(vm, *e->exc.arg);
          if (!s) return CallOutcome::err(std::move(s.error()));
          items.push_back(*s);
        }
        auto t = vm.heap.alloc_tuple(items);
        if (!t) return CallOutcome::err(t.error().to_run_error());
        return CallOutcome::value(*t);
      }
    }
  }
  return CallOutcome::err(no_attribute_error_owned(vm.type_name(obj), attr));
}

VmStatus vm_store_attr(Vm& vm, const Value& obj, StringId name, Value value) {
  std::string_view attr = vm.str_text(name);
  if (obj.is_ref()) {
    // Only instances and classes have a namespace that can be written here. For other objects ns
    // stays null and the store ends in an attribute error that releases value.
    HeapData& d = vm.heap.get_mut(obj.as_ref());
    DictRecord* ns = nullptr;
    if (auto* i = std::get_if<InstanceData>(&d)) ns = &i->rec->attrs;
    if (auto* c = std::get_if<ClassData>(&d)) ns = &c->rec->ns;
    if (ns) {
      // One hash serves both the search and the append, so a new entry is filed under the same
      // hash that later lookups of this name use.
      StoredHash h = intern_str_stored_hash(name, vm.interns);
      auto pos = dict_find_str(*ns, attr, h, vm.heap, vm.interns);
      if (pos) {
        // As with list items, the old value is released only after the slot holds the new one.
        Value old = ns->entries[*pos].value;
        ns->entries[*pos].value = value;
        ns->holds_refs |= value.is_ref();
        vm.heap.release(old);
      } else {
        dict_append(*ns, Value::intern_string(name), value, h);
      }
      return {};
    }
  }
  std::string tn = vm.type_name(obj);
  vm.heap.release(value);
  return std::unexpected(no_attribute_error_owned(tn, attr));
}

}  // namespace qor::interp
