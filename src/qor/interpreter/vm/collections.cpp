// Collection-building, subscript and unpacking opcodes. Values move from the stack into new
// containers without count changes; every popped value is stored, pushed back or released.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string msg) { return RunError::exc(ExcType::TypeError, std::move(msg)); }

// Releases items[from] to the end and leaves the vector's size alone. Callers pass the index just
// past the value they last handed to a store call, so a `from` equal to the size releases nothing.
void release_from(Vm& vm, std::vector<Value>& items, std::size_t from) {
  for (std::size_t i = from; i < items.size(); ++i) vm.heap.release(items[i]);
}

// The container `depth` places below the top, checked to be a heap entry of kind T.
template <class T>
std::expected<HeapId, RunError> accumulator(Vm& vm, uint8_t depth, const char* not_ref,
                                            const char* wrong_kind) {
  // Depth counts from the stack as it is now, so handlers pop their operands before calling this.
  // A wrong kind here means malformed bytecode, not a user error, hence InternalFault and not a
  // RunError.
  Value t = vm.peek(depth);
  if (!t.is_ref()) throw InternalFault(not_ref);
  if (!std::holds_alternative<T>(vm.heap.get(t.as_ref()))) throw InternalFault(wrong_kind);
  return t.as_ref();
}

// Copies the entries of `m` out as a separate vector, so storing into another dict, or into `m`
// itself, cannot disturb the loop over them. The caller owns both halves of each pair and must
// store or release them. `m` must already have passed is_dict, since as_ref is taken unchecked.
std::expected<std::vector<std::pair<Value, Value>>, RunError> mapping_pairs(Vm& vm,
                                                                            const Value& m) {
  KeyContext cx = vm_key_context(vm);
  return dict_clone_items(cx, m.as_ref());
}

bool is_dict(Vm& vm, const Value& v) {
  return v.is_ref() && std::holds_alternative<DictData>(vm.heap.get(v.as_ref()));
}

}  // namespace

VmStatus op_build_list(Vm& vm, uint16_t n) {
  // The items pass from the top of the stack to the new list, made in its heap slot.
  if (n > vm.stack.size()) throw InternalFault("index out of range: drain_stack_top");
  // The bound check above keeps this unsigned subtraction from wrapping. With 5 values on the
  // stack and n = 3, base is 2 and the list takes slots 2 to 4.
  std::size_t base = vm.stack.size() - n;
  auto l = vm.heap.alloc_list(std::span<const Value>(vm.stack.data() + base, n));
  // Cuts the moved slots off without releasing them, because alloc_list has been given their
  // references. It runs before the error check so the stack is the same height on success and
  // failure.
  vm.stack.resize(base);
  if (!l) return std::unexpected(l.error().to_run_error());
  vm.push(*l);
  return {};
}

VmStatus op_build_tuple(Vm& vm, uint16_t n) {
  std::vector<Value> items = vm.drain_stack_top(n);
  auto t = vm.heap.alloc_tuple(items);
  if (!t) return std::unexpected(t.error().to_run_error());
  vm.push(*t);
  return {};
}

VmStatus op_build_dict(Vm& vm, uint16_t n) {
  // Keys and values alternate, so n entries take 2n slots: for n = 2 the vector is k0, v0, k1, v1.
  std::vector<Value> items = vm.drain_stack_top(static_cast<std::size_t>(n) * 2);
  auto d = vm_new_dict(vm);
  if (!d) {
    release_from(vm, items, 0);
    return std::unexpected(std::move(d.error()));
  }
  for (std::size_t i = 0; i < items.size(); i += 2) {
    auto r = vm_dict_store(vm, d->as_ref(), items[i], items[i + 1]);
    if (!r) {
      // The store call has taken over the pair at i even though it failed, so cleanup starts at
      // the next pair. With three pairs and a failure at i = 2, items 4 and 5 are released here,
      // and the entries already stored go with the dict.
      release_from(vm, items, i + 2);
      vm.heap.release(*d);
      return r;
    }
  }
  vm.push(*d);
  return {};
}

VmStatus op_build_set(Vm& vm, uint16_t n) {
  std::vector<Value> items = vm.drain_stack_top(n);
  auto s = vm_new_set(vm);
  if (!s) {
    release_from(vm, items, 0);
    return std::unexpected(std::move(s.error()));
  }
  // Items are stored from the deepest slot up, which is the order they were pushed in.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto r = vm_set_store(vm, s->as_ref(), items[i]);
    if (!r) {
      release_from(vm, items, i + 1);
      vm.heap.release(*s);
      return r;
    }
  }
  vm.push(*s);
  return {};
}

// Pops the iterable and the list beneath it, appends the collected items, and pushes the same list
// back. The list is off the stack in between, so the error paths have to release it as well.
VmStatus op_list_extend(Vm& vm) {
  Value it = vm.pop();
  Value list = vm.pop();
  if (!vm_is_iterable(vm, it)) {
    std::string tn = vm.type_name(it);
    vm.heap.release(it);
    vm.heap.release(list);
    return std::unexpected(
        type_error(fmt::format("Value after * must be an iterable, not {}", tn)));
  }
  auto items = vm_collect(vm, it);
  if (!items) {
    vm.heap.release(it);
    vm.heap.release(list);
    return std::unexpected(std::move(items.error()));
  }
  auto& l = std::get<ListData>(vm.heap.get_mut(list.as_ref()));
  // Room is reserved for the whole batch before the first append. A refusal therefore leaves the
  // list unchanged, and the loop below has no failure to unwind from.
  if (auto ok = vm.heap.reserve_items(list.as_ref(), l.items, items->size()); !ok) {
    for (Value v : *items) vm.heap.release(v);
    vm.heap.release(it);
    vm.heap.release(list);
    return std::unexpected(ok.error().to_run_error());
  }
  for (Value v : *items) {
    l.items.push_back(v);
    // The flag is only ever raised here: one reference among the new items sets it, and plain
    // values leave the earlier setting alone. Appending to `items` directly means this code must
    // keep it correct.
    l.holds_refs |= v.is_ref();
  }
  vm.push(list);
  vm.heap.release(it);
  return {};
}

VmStatus op_list_to_tuple(Vm& vm) {
  Value list = vm.pop();
  if (!list.is_ref()) throw InternalFault("ListToTuple: expected list ref");
  const auto* l = std::get_if<ListData>(&vm.heap.get(list.as_ref()));
  if (!l) throw InternalFault("ListToTuple: expected list");
  std::vector<Value> items;
  items.reserve(l->items.size());
  // The list keeps its own references until it is released, and others may still hold it, so the
  // tuple needs counted copies and not moved values.
  for (Value v : l->items) items.push_back(vm.heap.clone_value(v));
  auto t = vm.heap.alloc_tuple(items);
  // Released before the result is checked, so one call covers both success and failure.
  vm.heap.release(list);
  if (!t) return std::unexpected(t.error().to_run_error());
  vm.push(*t);
  return {};
}

// Merges a mapping into the keyword dict beneath it, rejecting keys that are not strings and keys
// already present. The dict is popped for the duration and pushed back only on success.
VmStatus op_dict_merge(Vm& vm, uint16_t name_id, bool method) {
  std::string display = "<unknown>";
  // 65535 marks a call with no name to show, and the messages then use the placeholder.
  if (name_id != 65535) {
    display = std::string(vm.str_text(StringId{name_id}));
    // This has to be read before the two pops below, which would shift the depth: the value at 3
    // now would be at 1 afterwards.
    if (method) display = vm.type_name(vm.peek(3)) + "." + display;
  }
  Value m = vm.pop();
  Value k = vm.pop();
  if (!k.is_ref()) throw InternalFault("DictMerge: expected dict ref");
  if (!is_dict(vm, m)) {
    std::string tn = vm.type_name(m);
    vm.heap.release(m);
    vm.heap.release(k);
    return std::unexpected(
        type_error(fmt::format("{}() argument after ** must be a mapping, not {}", display, tn)));
  }
  auto pairs = mapping_pairs(vm, m);
  if (!pairs) {
    vm.heap.release(m);
    vm.heap.release(k);
    return std::unexpected(std::move(pairs.error()));
  }
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    auto [key, value] = (*pairs)[i];
    // Shared exit for a failure at pair i. It releases the later pairs, the mapping and the dict,
    // but not pair i itself, which must already have been released or handed to dict_set_item.
    auto fail = [&](RunError e) -> VmStatus {
      for (std::size_t j = i + 1; j < pairs->size(); ++j) {
        vm.heap.release((*pairs)[j].first);
        vm.heap.release((*pairs)[j].second);
      }
      vm.heap.release(m);
      vm.heap.release(k);
      return std::unexpected(std::move(e));
    };
    auto text = vm_str_view(vm, key);
    if (!text) {
      vm.heap.release(key);
      vm.heap.release(value);
      return fail(type_error("keywords must be strings"));
    }
    // Copied because the duplicate message needs the text after the key itself has been given
    // away.
    std::string key_text(*text);
    KeyContext cx = vm_key_context(vm);
    auto r = dict_set_item(cx, k.as_ref(), key, value);
    if (!r) return fail(std::move(r.error()));
    // A returned value is the one the new entry displaced, which means the keyword was already
    // there. It belongs to this code now, so it is released before the error goes out.
    if (*r) {
      vm.heap.release(**r);
      return fail(type_error(
          fmt::format("{}() got multiple values for keyword argument '{}'", display, key_text)));
    }
  }
  vm.push(k);
  vm.heap.release(m);
  return {};
}

// The value comes off first, so depth 0 would name the slot directly beneath it. The list stays on
// the stack throughout, ready for the next append.
VmStatus op_list_append(Vm& vm, uint8_t depth) {
  Value v = vm.pop();
  auto t = accumulator<ListData>(vm, depth, "ListAppend: expected list ref on stack",
                                 "ListAppend: expected list on heap");
  if (!t) {
    vm.heap.release(v);
    return std::unexpected(std::move(t.error()));
  }
  return vm_list_append(vm, *t, v);
}

VmStatus op_set_add(Vm& vm, uint8_t depth) {
  Value v = vm.pop();
  auto t = accumulator<SetData>(vm, depth, "SetAdd: expected set ref on stack",
                                "SetAdd: expected set on heap");
  if (!t) {
    vm.heap.release(v);
    return std::unexpected(std::move(t.error()));
  }
  return vm_set_store(vm, *t, v);
}

VmStatus op_dict_set_item(Vm& vm, uint8_t depth) {
  Value v = vm.pop();
  // The value was on top with its key beneath, so the pops run in the reverse of the argument
  // order used for the store.
  Value k = vm.pop();
  auto t = accumulator<DictData>(vm, depth, "DictSetItem: expected dict ref on stack",
                                 "DictSetItem: expected dict on heap");
  if (!t) {
    vm.heap.release(v);
    vm.heap.release(k);
    return std::unexpected(std::move(t.error()));
  }
  return vm_dict_store(vm, *t, k, v);
}

// Unlike op_dict_merge, this puts no string requirement on keys and raises no duplicate error of
// its own. The target dict stays on the stack, and its depth is counted after the mapping is
// popped.
VmStatus op_dict_update(Vm& vm, uint8_t depth) {
  Value m = vm.pop();
  if (!is_dict(vm, m)) {
    std::string tn = vm.type_name(m);
    vm.heap.release(m);
    return std::unexpected(type_error(fmt::format("'{}' object is not a mapping", tn)));
  }
  HeapId dict = vm.peek(depth).as_ref();
  auto pairs = mapping_pairs(vm, m);
  if (!pairs) {
    vm.heap.release(m);
    return std::unexpected(std::move(pairs.error()));
  }
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    auto r = vm_dict_store(vm, dict, (*pairs)[i].first, (*pairs)[i].second);
    if (!r) {
      for (std::size_t j = i + 1; j < pairs->size(); ++j) {
        vm.heap.release((*pairs)[j].first);
        vm.heap.release((*pairs)[j].second);
      }
      vm.heap.release(m);
      return r;
    }
  }
  vm.heap.release(m);
  return {};
}

VmStatus op_set_extend(Vm& vm, uint8_t depth) {
  Value it = vm.pop();
  if (!vm_is_iterable(vm, it)) {
    std::string tn = vm.type_name(it);
    vm.heap.release(it);
    return std::unexpected(type_error(fmt::format("'{}' object is not iterable", tn)));
  }
  // The iterable is drained completely before the first store, so an error while iterating leaves
  // the set untouched. An error from a store leaves the earlier items in it.
  auto items = vm_collect(vm, it);
  if (!items) {
    vm.heap.release(it);
    return std::unexpected(std::move(items.error()));
  }
  HeapId set = vm.peek(depth).as_ref();
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto r = vm_set_store(vm, set, (*items)[i]);
    if (!r) {
      release_from(vm, *items, i + 1);
      vm.heap.release(it);
      return r;
    }
  }
  vm.heap.release(it);
  return {};
}

// ---- subscripts ----

VmStatus op_binary_subscr(Vm& vm) {
  Value key = vm.pop();
  Value container = vm.pop();
  auto r = vm_getitem(vm, container, key);
  // Both operands are released whether or not the lookup worked, and before the result is pushed,
  // so the result must hold its own reference and not lean on the container.
  vm.heap.release(container);
  vm.heap.release(key);
  if (!r) return std::unexpected(std::move(r.error()));
  vm.push(*r);
  return {};
}

VmStatus op_store_subscr(Vm& vm) {
  Value key = vm.pop();
  Value container = vm.pop();
  Value value = vm.pop();
  auto r = vm_setitem(vm, container, key, value);
  // Key and value were handed to vm_setitem, so the container is the one operand left to release,
  // on success and failure alike.
  vm.heap.release(container);
  return r;
}

// ---- unpacking ----

namespace {

RunError non_iterable_error(Vm& vm, const Value& v) {
  return unpack_non_iterable_error(vm.heap, vm.interns, v);
}

}  // namespace

VmStatus op_unpack_sequence(Vm& vm, uint8_t n) {
  Value iterable = vm.pop();
  if (!vm_is_iterable(vm, iterable)) {
    RunError e = non_iterable_error(vm, iterable);
    vm.heap.release(iterable);
    return std::unexpected(std::move(e));
  }
  // Taken before iteration starts, so the count in the error message is that of the untouched
  // iterable. It is empty when the length is not known up front.
  std::optional<std::size_t> length = vm_known_length(vm, iterable);
  auto it = vm_iter(vm, iterable);
  if (!it) {
    vm.heap.release(iterable);
    return std::unexpected(std::move(it.error()));
  }
  std::vector<Value> items;
  std::optional<RunError> err;
  uint64_t steps = 0;
  // Pulls at most n + 1 items: the extra one proves there are too many without draining the rest,
  // so an endless iterator still ends here. For n = 2, a third item stops the loop.
  while (items.size() <= n) {
    // Checks the time limit on every 64th step, so an unpack of fewer than 64 steps does not reach
    // it.
    if ((++steps & 63) == 0) {
      if (auto t = vm.heap.tracker().check_time(); !t) {
        err.emplace(t.error().to_run_error());
        break;
      }
    }
    auto next = vm_next(vm, *it);
    if (!next) {
      err.emplace(std::move(next.error()));
      break;
    }
    if (!*next) break;
    items.push_back(**next);
  }
  vm.heap.release(*it);
  if (!err && items.size() < n) {
    err.emplace(RunError::exc(
        ExcType::ValueError,
        fmt::format("not enough values to unpack (expected {}, got {})", n, items.size())));
  }
  if (!err && items.size() > n) {
    err.emplace(RunError::exc(
        ExcType::ValueError,
        length ? fmt::format("too many values to unpack (expected {}, got {})", n, *length)
               : fmt::format("too many values to unpack (expected {})", n)));
  }
  if (err) {
    release_from(vm, items, 0);
    vm.heap.release(iterable);
    return std::unexpected(std::move(*err));
  }
  // Pushed last to first, so the first item ends on top and is the first one popped by the stores
  // that follow.
  for (std::size_t i = items.size(); i-- > 0;) vm.push(items[i]);
  vm.heap.release(iterable);
  return {};
}

// Unpacks with a starred target: `before` items, a list of the middle, then `after` items. With
// before = 1, after = 1 and a, b, c, d, e, the list is b, c, d, and the pushes are e, the list,
// then a on top.
VmStatus op_unpack_ex(Vm& vm, uint8_t before, uint8_t after) {
  Value iterable = vm.pop();
  if (!vm_is_iterable(vm, iterable)) {
    RunError e = non_iterable_error(vm, iterable);
    vm.heap.release(iterable);
    return std::unexpected(std::move(e));
  }
  auto items = vm_collect(vm, iterable);
  if (!items) {
    vm.heap.release(iterable);
    return std::unexpected(std::move(items.error()));
  }
  std::size_t m = items->size();
  std::size_t need = static_cast<std::size_t>(before) + after;
  if (m < need) {
    release_from(vm, *items, 0);
    vm.heap.release(iterable);
    return std::unexpected(RunError::exc(
        ExcType::ValueError,
        fmt::format("not enough values to unpack (expected at least {}, got {})", need, m)));
  }
  // The size check above guarantees m - after is not below `before`. When m equals `need` the
  // range is empty and the starred target gets an empty list.
  std::vector<Value> middle((*items).begin() + before,
                            (*items).begin() + static_cast<std::ptrdiff_t>(m - after));
  auto list = vm_new_list(vm, std::move(middle));
  if (!list) {
    release_from(vm, *items, 0);
    vm.heap.release(iterable);
    return std::unexpected(std::move(list.error()));
  }
  // Walks down from m - 1 to m - after. With m = 5 and after = 2 it pushes items 4 and 3, and with
  // after = 0 it pushes nothing.
  for (std::size_t i = m; i-- > m - after;) vm.push((*items)[i]);
  vm.push(*list);
  for (std::size_t i = before; i-- > 0;) vm.push((*items)[i]);
  vm.heap.release(iterable);
  return {};
}

}  // namespace qor::interp
