// The dispatch loop's text values, container building, and the hooks it hands the dict and set
// cores and the library containers.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "qor/fault.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/protocol/subscript.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/lib_protocol.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/interpreter/vm/immediate_ops.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// The keys of a whole sort called from native code (vm/call.cpp; the contract of
// `SortHooks::call_key`).
std::expected<void, RunError> call_keys_from_native(
    Vm& vm, std::string_view caller, const Value& callee, std::span<const Value> items,
    std::vector<Value>& keys, const std::function<std::expected<void, RunError>()>& deadline);

using namespace vm_util;

// Bundles the hash, equality and deadline hooks that the dict and set cores call while probing.
// Each hook captures the machine by reference, so the context must not outlive it. Hashing and
// equality go through the machine and can run a program's `__hash__` or `__eq__`, so a lookup made
// with this context may change containers midway.
KeyContext vm_key_context(Vm& vm) {
  return KeyContext{vm.heap, vm.interns,
                    [&vm](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
                      auto h = QOR_TRY(hash_value(v, vm.heap, vm.interns, native_call(vm)));
                      // A hash of 0 means the value has none, the same reading as `lookup_hash` in
                      // compare.cpp; it becomes an empty optional, which keeps "unhashable" apart
                      // from a hash call that failed with an error.
                      if (h == 0) return std::optional<StoredHash>();
                      return std::optional<StoredHash>(h);
                    },
                    [&vm](const Value& a, const Value& b) { return vm_eq_bool(vm, a, b); },
                    [&vm]() -> std::expected<void, RunError> {
                      auto t = vm.heap.tracker().check_time();
                      if (!t) return std::unexpected(t.error().to_run_error());
                      return {};
                    }};
}

// ---- text values ----

VmResult vm_text_value(Vm& vm, std::string_view text) {
  auto v = vm.heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// Gives nullopt for a value that is not a string, which `contains_str` turns into its TypeError.
// The view owns nothing, so the value must stay alive while it is used.
std::optional<std::string_view> vm_str_view(Vm& vm, const Value& v) {
  return str_text(v, vm.heap, vm.interns);
}

// ---- containers ----

VmResult vm_new_list(Vm& vm, std::vector<Value> items) {
  // Computed in its own statement because the next one moves `items` away. The flag records
  // whether some item is a heap reference: a list of two ints starts with false.
  bool refs = std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_ref(); });
  return alloc(vm, ListData{std::move(items), refs});
}
VmResult vm_new_dict(Vm& vm) { return alloc(vm, DictData{}); }
VmResult vm_new_set(Vm& vm) { return alloc(vm, SetData{}); }

VmStatus vm_dict_store(Vm& vm, HeapId dict, Value key, Value value) {
  KeyContext cx = vm_key_context(vm);
  auto r = QOR_TRY(dict_set_item(cx, dict, key, value));
  // A value handed back by the store belongs to this function, so it is released here; dropping it
  // would leak a reference.
  if (r) vm.heap.release(*r);
  return {};
}

VmStatus vm_set_store(Vm& vm, HeapId set, Value v) {
  KeyContext cx = vm_key_context(vm);
  QOR_TRY(set_add(cx, set, v));
  return {};
}

// Takes over `v` whatever the outcome: it ends up in the list or is released on failure, so the
// caller must not release it again. Room is reserved before the push, so a refusal adds no item.
VmStatus vm_list_append(Vm& vm, HeapId list, Value v) {
  auto& l = std::get<ListData>(vm.heap.get_mut(list));
  if (auto ok = vm.heap.reserve_items(list, l.items); !ok) [[unlikely]] {
    vm.heap.release(v);
    return std::unexpected(ok.error().to_run_error());
  }
  l.items.push_back(v);
  // The flag can only turn on here, so one reference item keeps it set through later appends of
  // ints.
  l.holds_refs |= v.is_ref();
  return {};
}

// Hooks are matched to the context's fields by position, so their order here matters. They capture
// the machine by reference and route calls, equality and iteration back into it.
LibContext vm_lib_context(Vm& vm) {
  return LibContext{vm.heap,
                    vm.interns,
                    native_call(vm),
                    [&vm](Value callable, std::vector<Value> args, std::string_view label) {
                      return vm.call_from_native(label, callable,
                                                 args_from_positional(std::move(args)));
                    },
                    [&vm](Value a, Value b) { return vm_eq(vm, a, b); },
                    [&vm](Value v) { return vm_iter(vm, v); },
                    [&vm](Value it) { return vm_next(vm, it); },
                    [](Value) -> uint64_t { return 0; },
                    [&vm]() -> std::expected<void, RunError> {
                      auto t = vm.heap.tracker().check_time();
                      if (!t) return std::unexpected(t.error().to_run_error());
                      return {};
                    }};
}

ContainerContext vm_container_context(Vm& vm) {
  // The five empty slots are filled by the assignments below, once the hooks they share exist.
  ContainerContext cx{vm_key_context(vm), native_call(vm), {}, {}, {}, {}, {}};
  // The ordering protocol's hooks, made once for every comparison of this context.
  auto hooks = std::make_shared<const ProtocolHooks>(
      ProtocolHooks{native_call(vm), [&vm](FunctionId id) -> std::optional<StringId> {
                      // An id beyond the function table yields no name instead of an out-of-bounds
                      // read.
                      if (raw(id) >= vm.functions->size()) return std::nullopt;
                      return (*vm.functions)[raw(id)].name.name;
                    }});
  // Captures the shared pointer by value, so the protocol hooks outlive this function and copies
  // of the comparator share one set.
  cx.cmp = [&vm, hooks](const Value& a, const Value& b) -> std::expected<Ordering, RunError> {
    // Two ints or two floats (the keys of most sorts) are ordered here, without the hooks.
    if (a.kind() == b.kind() && (a.is(ValueKind::Int) || a.is(ValueKind::Float))) {
      // Codes 2, 4 and 0 are less, greater and equal, as in `vm_compare_order`. The results are
      // dereferenced unchecked, relying on the kind test above. With a NaN all three are false,
      // giving Unordered.
      auto less = immediate_compare(2, a, b);
      auto greater = immediate_compare(4, a, b);
      if (*less) return Ordering::Less;
      if (*greater) return Ordering::Greater;
      return *immediate_compare(0, a, b) ? Ordering::Equal : Ordering::Unordered;
    }
    // Two tuples (sort keys such as `(len(w), w[0])`) decided by int items: the first unequal
    // pair orders them, else the lengths do. An item of another kind before that point leaves
    // the pair to the protocol.
    if (a.is_ref() && b.is_ref()) {
      // These pointers borrow from the heap; they hold because only ints are compared before the
      // protocol takes over, and no program code runs. Namedtuples are a different record and go
      // to the protocol.
      const auto* ta = std::get_if<TupleData>(&vm.heap.get(a.as_ref()));
      const auto* tb = ta ? std::get_if<TupleData>(&vm.heap.get(b.as_ref())) : nullptr;
      if (tb) {
        std::span<const Value> x = ta->items.span(), y = tb->items.span();
        std::size_t n = std::min(x.size(), y.size()), i = 0;
        // For (3, 7) and (3, 9) this stops at i = 1, and 7 < 9 gives Less. For (3, "a") and (3,
        // "b") it also stops at 1, but neither test below matches, so the protocol decides. Bools
        // are not of kind Int and end the loop too.
        while (i < n && x[i].is(ValueKind::Int) && y[i].is(ValueKind::Int) &&
               x[i].as_int() == y[i].as_int()) {
          ++i;
        }
        // The loop stopped on two ints, so they must differ and Equal needs no case.
        if (i < n && x[i].is(ValueKind::Int) && y[i].is(ValueKind::Int)) {
          return x[i].as_int() < y[i].as_int() ? Ordering::Less : Ordering::Greater;
        }
        // One tuple is a prefix of the other: (1, 2) against (1, 2, 3) is Less, and two empty
        // tuples are Equal.
        if (i == n) {
          return x.size() < y.size()   ? Ordering::Less
                 : x.size() > y.size() ? Ordering::Greater
                                       : Ordering::Equal;
        }
      }
    }
    // Compares the original pair from the start, not from where the tuple scan stopped. An error
    // raised during comparison returns here, separately from the NotComparable outcome.
    auto c = QOR_TRY(py_cmp(ValueContext{vm.heap, vm.interns, *hooks}, a, b));
    switch (c) {
      case CmpOutcome::Less:
        return Ordering::Less;
      case CmpOutcome::Equal:
        return Ordering::Equal;
      case CmpOutcome::Greater:
        return Ordering::Greater;
      case CmpOutcome::Unordered:
        return Ordering::Unordered;
      case CmpOutcome::NotComparable:
        break;
    }
    // Unlike `vm_compare_order`, which builds the TypeError itself, this reports the outcome and
    // leaves the message to the caller.
    return Ordering::NotComparable;
  };
  cx.repr = [&vm](const Value& v) { return vm_repr_text(vm, v); };
  // Only '-' subtracts; every other operator character adds.
  cx.arith = [&vm](const Value& a, const Value& b, char op) {
    return vm_binary(vm, op == '-' ? BinaryOp::Sub : BinaryOp::Add, a, b, false);
  };
  // Without a library context of its own, an itertools step makes one for that step.
  cx.itertools_next = [&vm](HeapId id) {
    LibContext lib = vm_lib_context(vm);
    return library_kind(HeapKind::ItertoolsIter).lib_step(lib, id);
  };
  // Captures nothing, so the machine arrives as an untyped pointer and is cast back to `Vm`;
  // `key_context`, set below, must therefore hold exactly a `Vm*`.
  cx.call_key = [](void* machine, const Value& callable, std::span<const Value> items,
                   std::vector<Value>& keys, std::string_view label,
                   const std::function<std::expected<void, RunError>()>& deadline) {
    return call_keys_from_native(*static_cast<Vm*>(machine), label, callable, items, keys,
                                 deadline);
  };
  cx.key_context = &vm;
  return cx;
}

// The itertools link is made in the body because it needs both contexts already built.
VmContainers::VmContainers(Vm& vm) : cx(vm_container_context(vm)), lib(vm_lib_context(vm)) {
  connect_itertools(cx, lib);
}

// Builds the contexts on first use and keeps them in the machine, so later calls reuse the same
// hooks. The pointer is still null while the constructor runs, so nothing called from there may
// come back here.
VmContainers& vm_containers(Vm& vm) {
  if (!vm.containers) vm.containers = std::make_unique<VmContainers>(vm);
  return *vm.containers;
}

}  // namespace qor::interp
