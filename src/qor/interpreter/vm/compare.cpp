// Equality, ordering and membership for the dispatch loop.
//
// Equality and ordering are the value protocols of equality.cpp and ordering.cpp run against
// the machine. Membership is here: one test per container kind, each comparing the item with
// the members by identity first and then by the equality protocol, reading the container
// afresh at every step because a program `__eq__` may change it.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/types/bytes/bytes_methods.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/interpreter/vm/value_context.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

using namespace vm_util;

// ---- equality ----

VmResult vm_eq(Vm& vm, const Value& a, const Value& b) {
  VmValueContext cx(vm);
  return eq_protocol(*cx, a, b);
}

std::expected<bool, RunError> vm_eq_bool(Vm& vm, const Value& a, const Value& b) {
  VmValueContext cx(vm);
  return eq_for_key(*cx, a, b);
}

// ---- ordering ----

namespace {

using Truth = std::expected<bool, RunError>;

RunError unorderable(std::string_view op, const std::string& left, const std::string& right) {
  return type_error(
      fmt::format("'{}' not supported between instances of '{}' and '{}'", op, left, right));
}

}  // namespace

std::expected<bool, RunError> vm_compare_order(Vm& vm, int code, const Value& a, const Value& b) {
  VmValueContext cx(vm);
  switch (code) {
    case 0:
      return eq_for_key(*cx, a, b);
    case 1:
      return ne_protocol(*cx, a, b);
    case 6:
      return is_identical(a, b);
    case 7:
      return !is_identical(a, b);
    case 8:
      return vm_contains(vm, b, a);
    case 9: {
      auto found = QOR_TRY(vm_contains(vm, b, a));
      return !found;
    }
    case 2:
    case 3:
    case 4:
    case 5:
      break;
    default:
      throw InternalFault("comparison operator code out of range");
  }
  if (a.is_ref() && std::holds_alternative<DictData>(vm.heap.get(a.as_ref()))) {
    auto c = order_counter(*cx, static_cast<uint8_t>(code), a, b);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c) return **c;
  }
  auto c = QOR_TRY(py_cmp(*cx, a, b));
  switch (c) {
    case CmpOutcome::NotComparable:
      return std::unexpected(unorderable(compare_op_text(static_cast<uint8_t>(code)),
                                         vm.type_name(a), vm.type_name(b)));
    case CmpOutcome::Unordered:
      return false;
    case CmpOutcome::Less:
      return code == 2 || code == 3;
    case CmpOutcome::Equal:
      return code == 3 || code == 5;
    case CmpOutcome::Greater:
      return code == 4 || code == 5;
  }
  throw InternalFault("ordering outcome out of range");
}

// ---- membership ----

namespace {

RunError not_a_container(Vm& vm, const Value& container) {
  return type_error(
      fmt::format("argument of type '{}' is not a container or iterable", vm.type_name(container)));
}

// The deadline test of the scans, once every 64 members.
std::expected<void, RunError> scan_deadline(Vm& vm, std::size_t i) {
  if (i % 64 != 63) return {};
  auto t = vm.heap.tracker().check_time();
  if (!t) return std::unexpected(t.error().to_run_error());
  return {};
}

// Identity, then the equality protocol with `a` on the left; both are borrowed and cloned for
// the time of the call.
Truth member_equal(Vm& vm, const ValueContext& cx, const Value& a, const Value& b) {
  if (is_identical(a, b)) return true;
  Value x = vm.heap.clone_value(a);
  Value y = vm.heap.clone_value(b);
  auto r = eq_for_key(cx, x, y);
  vm.heap.release(x);
  vm.heap.release(y);
  return r;
}

std::span<const Value> positional_items(const HeapData& d) {
  if (const auto* l = std::get_if<ListData>(&d)) return l->items;
  if (const auto* t = std::get_if<TupleData>(&d)) return t->items.span();
  if (const auto* n = std::get_if<NamedTupleData>(&d)) return n->rec->items.span();
  throw InternalFault("positional scan of a non-sequence");
}

// list, tuple and namedtuple: members by position, eq(member, item), under the recursion
// guard. The length is read again before every member.
Truth contains_positional(Vm& vm, const ValueContext& cx, HeapId seq, const Value& item) {
  auto guard = NestedLevel::enter(vm.heap.tracker());
  if (!guard) return std::unexpected(guard.error().to_run_error());
  for (std::size_t i = 0;; ++i) {
    auto items = positional_items(vm.heap.get(seq));
    if (i >= items.size()) return false;
    QOR_TRY(scan_deadline(vm, i));
    Value member = vm.heap.clone_value(items[i]);
    auto same = member_equal(vm, cx, member, item);
    vm.heap.release(member);
    if (!same || *same) return same;
  }
}

// The values of a dict in insertion order, eq(value, item), under the recursion guard; the
// walk fails when the dict changes size.
Truth contains_dict_values(Vm& vm, const ValueContext& cx, HeapId dict, const Value& item) {
  auto guard = NestedLevel::enter(vm.heap.tracker());
  if (!guard) return std::unexpected(guard.error().to_run_error());
  KeyContext kc = vm_key_context(vm);
  DictWalk walk = dict_walk(vm.heap, dict);
  for (;;) {
    auto pos = QOR_TRY(dict_iter_next(kc, walk));
    if (!pos) return false;
    Value member =
        vm.heap.clone_value(std::get<DictData>(vm.heap.get(dict)).dict.entries[*pos].value);
    auto same = member_equal(vm, cx, member, item);
    vm.heap.release(member);
    if (!same || *same) return same;
  }
}

// A deque by index from the front, eq(item, member); a change of the deque after any
// comparison ends the scan.
Truth contains_deque(Vm& vm, const ValueContext& cx, HeapId dq, const Value& item) {
  const auto& start = std::get<DequeData>(vm.heap.get(dq));
  std::size_t n = start.length;
  uint64_t mods = start.modifications;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& d = std::get<DequeData>(vm.heap.get(dq));
    Value member = vm.heap.clone_value(d.ring[(d.start + i) % d.capacity]);
    auto same = member_equal(vm, cx, item, member);
    vm.heap.release(member);
    if (!same || *same) return same;
    const auto& now = std::get<DequeData>(vm.heap.get(dq));
    if (now.modifications != mods || now.length != n) {
      return std::unexpected(
          RunError::exc(ExcType::RuntimeError, "deque mutated during iteration"));
    }
  }
  return false;
}

// The item's hash for a key lookup; TypeError "unhashable type: '{}'" when it has none.
std::expected<StoredHash, RunError> lookup_hash(Vm& vm, const Value& item) {
  auto h = hash_value(item, vm.heap, vm.interns, native_call(vm));
  if (!h) return std::unexpected(std::move(h.error()));
  if (*h == 0) {
    auto name = QOR_TRY(unhashable_type_name(item, vm.heap, vm.interns, native_call(vm)));
    return std::unexpected(type_error(fmt::format("unhashable type: '{}'", name)));
  }
  return *h;
}

// Whether `key` (hash `h`) is a key of `dict`. The key context answers the hash already
// computed, so a program `__hash__` runs once.
Truth dict_has_key(Vm& vm, HeapId dict, const Value& key, StoredHash h) {
  KeyContext kc = vm_key_context(vm);
  kc.hash = [h](const Value&) -> std::expected<std::optional<StoredHash>, RunError> {
    return std::optional<StoredHash>(h);
  };
  auto r = QOR_TRY(dict_lookup(kc, dict, key));
  return r.position.has_value();
}

Truth contains_key(Vm& vm, HeapId dict, const Value& item) {
  auto h = QOR_TRY(lookup_hash(vm, item));
  return dict_has_key(vm, dict, item, h);
}

Truth contains_set(Vm& vm, HeapId set, const Value& item) {
  auto h = QOR_TRY(lookup_hash(vm, item));
  KeyContext kc = vm_key_context(vm);
  auto r = QOR_TRY(set_contains_hashed(kc, set, item, h));
  return r.has_value();
}

// A (key, value) pair against a dict's items: only a two-item tuple or namedtuple can be
// one; the stored value is compared first.
Truth contains_dict_items(Vm& vm, const ValueContext& cx, HeapId dict, const Value& item) {
  if (!item.is_ref()) return false;
  const HeapData& d = vm.heap.get(item.as_ref());
  if (!std::holds_alternative<TupleData>(d) && !std::holds_alternative<NamedTupleData>(d)) {
    return false;
  }
  auto pair = positional_items(d);
  if (pair.size() != 2) return false;
  Value key = vm.heap.clone_value(pair[0]);
  Value value = vm.heap.clone_value(pair[1]);
  auto done = [&](Truth t) {
    vm.heap.release(key);
    vm.heap.release(value);
    return t;
  };
  auto h = lookup_hash(vm, key);
  if (!h) return done(std::unexpected(std::move(h.error())));
  KeyContext kc = vm_key_context(vm);
  StoredHash hash = *h;
  kc.hash = [hash](const Value&) -> std::expected<std::optional<StoredHash>, RunError> {
    return std::optional<StoredHash>(hash);
  };
  auto stored = dict_get(kc, dict, key);
  if (!stored) return done(std::unexpected(std::move(stored.error())));
  if (!*stored) return done(false);
  Value s = **stored;
  auto same = member_equal(vm, cx, s, value);
  vm.heap.release(s);
  return done(std::move(same));
}

// Arithmetic membership of a range: ints, bools and integral floats in the int64 range; any
// other item is not a member.
bool contains_range(const RangeData& r, const Value& item) {
  int64_t d;
  if (item.is(ValueKind::Int)) {
    d = item.as_int();
  } else if (item.is(ValueKind::Bool)) {
    d = item.as_bool() ? 1 : 0;
  } else if (item.is(ValueKind::Float)) {
    double x = item.as_float();
    if (std::trunc(x) != x || !(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
      return false;
    }
    d = static_cast<int64_t>(x);
  } else {
    return false;
  }
  if (r.step > 0 ? (d < r.start || d >= r.stop) : (d > r.start || d <= r.stop)) return false;
  __int128 offset = static_cast<__int128>(d) - r.start;
  return offset % r.step == 0;
}

std::string arg_type_name(Vm& vm, const Value& v) {
  if (v.is_ref() && std::holds_alternative<InstanceData>(vm.heap.get(v.as_ref()))) {
    return vm.type_name(v);
  }
  return v.arg_type(vm.heap).write_name(vm.heap, vm.interns);
}

// Whether `needle` occurs in `hay`: the C library's linear-time search over windows of the
// haystack, with a deadline test between windows, so that no search holds the run past its
// time limit. Consecutive windows overlap by the needle's length less one byte, so every
// occurrence lies whole inside one of them.
Truth text_contains(Heap& heap, std::string_view hay, std::string_view needle) {
  constexpr std::size_t kWindow = std::size_t{1} << 22;
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  std::size_t step = std::max(kWindow, needle.size());
  for (std::size_t at = 0; at + needle.size() <= hay.size(); at += step) {
    if (at != 0) {
      if (auto t = heap.tracker().check_time(); !t) {
        return std::unexpected(t.error().to_run_error());
      }
    }
    std::size_t len = std::min(hay.size() - at, step + needle.size() - 1);
    if (memmem(hay.data() + at, len, needle.data(), needle.size()) != nullptr) return true;
  }
  return false;
}

Truth contains_str(Vm& vm, std::string_view hay, const Value& item) {
  auto needle = vm_str_view(vm, item);
  if (!needle) {
    return std::unexpected(type_error(fmt::format(
        "'in <string>' requires string as left operand, not {}", arg_type_name(vm, item))));
  }
  return text_contains(vm.heap, hay, *needle);
}

std::optional<std::span<const uint8_t>> bytes_of(Vm& vm, const Value& v) {
  if (v.is(ValueKind::InternBytes)) return vm.interns.get_bytes(v.as_bytes_id());
  if (v.is_ref()) {
    if (const auto* b = std::get_if<BytesData>(&vm.heap.get(v.as_ref()))) {
      return std::span<const uint8_t>(b->bytes);
    }
  }
  return std::nullopt;
}

bool is_big_int(Vm& vm, const Value& v) {
  return v.is(ValueKind::InternLongInt) ||
         (v.is_ref() && std::holds_alternative<LongIntData>(vm.heap.get(v.as_ref())));
}

// The run's deadline for the windowed byte search; the search needs no container hooks.
class DeadlineOnly final : public StrHost {
 public:
  explicit DeadlineOnly(Vm& vm) : vm_(vm) {}
  std::expected<void, RunError> deadline() override {
    if (auto t = vm_.heap.tracker().check_time(); !t) {
      return std::unexpected(t.error().to_run_error());
    }
    return {};
  }
  ContainerContext& containers() override {
    throw InternalFault("the byte search uses no container hooks");
  }

 private:
  Vm& vm_;
};

Truth find_bytes(Vm& vm, std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  if (needle.empty()) return true;
  DeadlineOnly host(vm);
  auto at = bytes_find_checked(
      std::string_view(reinterpret_cast<const char*>(hay.data()), hay.size()),
      std::string_view(reinterpret_cast<const char*>(needle.data()), needle.size()), host);
  if (!at) return std::unexpected(std::move(at.error()));
  return at->has_value();
}

Truth contains_bytes(Vm& vm, std::span<const uint8_t> hay, const Value& item) {
  std::optional<int64_t> byte;
  if (item.is(ValueKind::Int)) byte = item.as_int();
  if (item.is(ValueKind::Bool)) byte = item.as_bool() ? 1 : 0;
  if (byte || is_big_int(vm, item)) {
    if (!byte || *byte < 0 || *byte > 255) {
      return std::unexpected(RunError::exc(ExcType::ValueError, "byte must be in range(0, 256)"));
    }
    return std::find(hay.begin(), hay.end(), static_cast<uint8_t>(*byte)) != hay.end();
  }
  if (auto needle = bytes_of(vm, item)) {
    // The container may be the item itself: both stay alive, and nothing here runs program
    // code, so the spans stay valid.
    return find_bytes(vm, hay, *needle);
  }
  return std::unexpected(
      type_error(fmt::format("a bytes-like object is required, not '{}'", vm.type_name(item))));
}

// Runs an iterator to the first item equal to `item`, eq(item, member).
Truth contains_by_iteration(Vm& vm, const ValueContext& cx, const Value& container,
                            const Value& item) {
  auto it = QOR_TRY(vm_iter(vm, container));
  Truth found = false;
  for (std::size_t i = 0;; ++i) {
    if (auto t = scan_deadline(vm, i); !t) {
      found = std::unexpected(std::move(t.error()));
      break;
    }
    auto next = vm_next(vm, it);
    if (!next) {
      found = std::unexpected(std::move(next.error()));
      break;
    }
    if (!*next) break;
    found = member_equal(vm, cx, item, **next);
    vm.heap.release(**next);
    if (!found || *found) break;
  }
  vm.heap.release(it);
  return found;
}

// An instance: its class's `__contains__`, else iteration when the class defines `__iter__`.
Truth contains_instance(Vm& vm, const ValueContext& cx, HeapId inst, const Value& container,
                        const Value& item) {
  HeapId cls = instance_class(vm.heap, inst);
  if (auto method = class_lookup_str(vm.heap, cls, "__contains__", vm.interns)) {
    if (method->is(ValueKind::None)) {
      return std::unexpected(
          type_error(fmt::format("'{}' object is not a container", vm.type_name(container))));
    }
    auto r = QOR_TRY(instance_get_attr_slot(
        vm.heap, inst, "__contains__", vm.heap.clone_value(item), vm.interns, native_call(vm)));
    if (!r) return false;
    auto truth = py_bool(*r, vm.heap, vm.interns);
    vm.heap.release(*r);
    return truth;
  }
  auto iter = class_lookup_str(vm.heap, cls, "__iter__", vm.interns);
  if (!iter || iter->is(ValueKind::None)) return std::unexpected(not_a_container(vm, container));
  return contains_by_iteration(vm, cx, container, item);
}

}  // namespace

std::expected<bool, RunError> vm_contains(Vm& vm, const Value& container, const Value& item) {
  if (container.is(ValueKind::InternString)) {
    return contains_str(vm, vm.interns.get_str(container.as_string_id()), item);
  }
  if (container.is(ValueKind::InternBytes)) {
    return contains_bytes(vm, vm.interns.get_bytes(container.as_bytes_id()), item);
  }
  if (!container.is_ref()) return std::unexpected(not_a_container(vm, container));
  VmValueContext cx(vm);
  HeapId id = container.as_ref();
  const HeapData& d = vm.heap.get(id);
  switch (heap_kind(d)) {
    case HeapKind::Str: {
      // A str never changes: its text stays valid while the item is examined.
      return contains_str(vm, std::get<StrData>(d).text, item);
    }
    case HeapKind::Bytes:
      return contains_bytes(vm, std::get<BytesData>(d).bytes, item);
    case HeapKind::List:
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
      return contains_positional(vm, *cx, id, item);
    case HeapKind::Deque:
      return contains_deque(vm, *cx, id, item);
    case HeapKind::Dict:
      return contains_key(vm, id, item);
    case HeapKind::DictKeys:
      return contains_key(vm, std::get<DictKeysData>(d).dict, item);
    case HeapKind::DictItems:
      return contains_dict_items(vm, *cx, std::get<DictItemsData>(d).dict, item);
    case HeapKind::DictValues:
      return contains_dict_values(vm, *cx, std::get<DictValuesData>(d).dict, item);
    case HeapKind::Set:
    case HeapKind::FrozenSet:
      return contains_set(vm, id, item);
    case HeapKind::Range:
      return contains_range(std::get<RangeData>(d), item);
    case HeapKind::Instance:
      return contains_instance(vm, *cx, id, container, item);
    default:
      break;
  }
  if (!vm_is_iterable(vm, container)) return std::unexpected(not_a_container(vm, container));
  return contains_by_iteration(vm, *cx, container, item);
}

}  // namespace qor::interp
