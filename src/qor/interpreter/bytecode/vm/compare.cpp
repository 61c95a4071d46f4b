// Equality, ordering and membership for the dispatch loop.
//
// Nested containers are walked with an explicit depth bound, so a deeply nested value raises
// RecursionError instead of deepening the native stack without limit.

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

// ---- equality and ordering ----

namespace {

// Declared ahead because seq_eq and eq_depth call each other. The depth goes up by one for each
// nested level and is tested on entry to eq_depth.
std::expected<bool, RunError> eq_depth(Vm& vm, const Value& a, const Value& b, int depth);

// Unequal lengths settle the answer before any element is compared. Otherwise elements are
// compared pairwise, and the first difference or error ends the walk.
std::expected<bool, RunError> seq_eq(Vm& vm, std::span<const Value> x, std::span<const Value> y,
                                     int depth) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Each pair gets its own references for the duration of the comparison, since eq_depth can run
    // a user __eq__ that drops the containers' references.
    Value xi = vm.heap.clone_value(x[i]);
    Value yi = vm.heap.clone_value(y[i]);
    auto r = eq_depth(vm, xi, yi, depth + 1);
    vm.heap.release(xi);
    vm.heap.release(yi);
    if (!r || !*r) return r;
    // The containers may have changed under a user __eq__: re-read them.
  }
  return true;
}

// Tries the cheapest rules first: builtin_key_eq, then numbers, then containers of matching kinds,
// then a user __eq__, and at the end identity. A branch that cannot decide falls through to the
// next one.
std::expected<bool, RunError> eq_depth(Vm& vm, const Value& a, const Value& b, int depth) {
  if (depth > kMaxNesting) return std::unexpected(nesting_error());
  if (auto k = builtin_key_eq(a, b, vm.heap, vm.interns)) return *k;
  // Ints and floats compare across kinds; big ints by value.
  auto num = [&](const Value& v) -> std::optional<double> {
    if (v.is(ValueKind::Float)) return v.as_float();
    if (auto i = int_of(v)) return static_cast<double>(*i);
    return std::nullopt;
  };
  // The doubles only tell whether both sides are numbers. The comparison below goes back to the
  // original values, because a double cannot hold every 64-bit int.
  if (auto x = num(a)) {
    if (auto y = num(b)) {
      if (a.is(ValueKind::Float) || b.is(ValueKind::Float)) {
        // Exact comparison between a float and an int.
        if (a.is(ValueKind::Float) && b.is(ValueKind::Float)) return a.as_float() == b.as_float();
        double f = a.is(ValueKind::Float) ? a.as_float() : b.as_float();
        int64_t i = a.is(ValueKind::Float) ? *int_of(b) : *int_of(a);
        // Infinities, NaN and fractions cannot equal an int, so 2.5 against 2 stops here.
        if (!std::isfinite(f) || std::trunc(f) != f) return false;
        // The bounds are 2^63 and -2^63. Casting a float outside them to int64_t is undefined, so
        // this test must come before the cast; -2^63 itself fits and is let through.
        if (f >= 9223372036854775808.0 || f < -9223372036854775808.0) return false;
        // Comparing as integers keeps precision: 9007199254740992.0 against 9007199254740993 is
        // false here, while converting the int to double would round it to the same value.
        return static_cast<int64_t>(f) == i;
      }
      return *int_of(a) == *int_of(b);
    }
  }
  const HeapData* da = data_of(vm, a);
  const HeapData* db = data_of(vm, b);
  if (da && db) {
    auto sa = seq_items(vm, a);
    auto sb = seq_items(vm, b);
    // Both sides must be the same kind of heap object, so a list never equals a tuple even when
    // their elements match.
    if (sa && sb && da->index() == db->index()) {
      // The elements are cloned first, so the spans from seq_items are not read again once user
      // code may have changed the containers.
      std::vector<Value> x = clone_all(vm, *sa);
      std::vector<Value> y = clone_all(vm, *sb);
      auto r = seq_eq(vm, x, y, depth);
      release_all(vm, x);
      release_all(vm, y);
      return r;
    }
    if (auto* la = std::get_if<LongIntData>(da)) {
      if (auto* lb = std::get_if<LongIntData>(db)) return la->value.compare(lb->value) == 0;
    }
    if (std::holds_alternative<DictData>(*da) && std::holds_alternative<DictData>(*db)) {
      KeyContext cx = vm_key_context(vm);
      auto mine = dict_clone_items(cx, a.as_ref());
      if (!mine) return std::unexpected(std::move(mine.error()));
      // With equal sizes, finding every key of one dict in the other proves that the key sets
      // match, so one direction of lookup is enough. Insertion order plays no part: {1: 2, 3: 4}
      // equals {3: 4, 1: 2}.
      if (mine->size() != std::get<DictData>(*db).dict.live) {
        release_pairs(vm.heap, *mine);
        return false;
      }
      bool same = true;
      for (auto& [k, v] : *mine) {
        if (!same) break;
        auto other = dict_get(cx, b.as_ref(), k);
        if (!other) {
          release_pairs(vm.heap, *mine);
          return std::unexpected(std::move(other.error()));
        }
        if (!*other) {
          same = false;
          break;
        }
        auto r = eq_depth(vm, v, **other, depth + 1);
        // dict_get hands back a reference that this loop owns, so it is released before the result
        // is examined, on success and on error alike.
        vm.heap.release(**other);
        if (!r) {
          release_pairs(vm.heap, *mine);
          return r;
        }
        same = *r;
      }
      release_pairs(vm.heap, *mine);
      return same;
    }
    bool sa_set =
        std::holds_alternative<SetData>(*da) || std::holds_alternative<FrozenSetData>(*da);
    bool sb_set =
        std::holds_alternative<SetData>(*db) || std::holds_alternative<FrozenSetData>(*db);
    // Sets and frozensets may be mixed here, unlike lists and tuples above.
    if (sa_set && sb_set) {
      KeyContext cx = vm_key_context(vm);
      const SetRecord& ra = set_record(vm.heap, a.as_ref());
      if (ra.live != set_record(vm.heap, b.as_ref()).live) return false;
      std::vector<SetEntry> members(ra.members.begin(), ra.members.end());
      for (const SetEntry& m : members) {
        // The member array can contain undefined slots, which is why sizes are compared through
        // live and these slots are passed over.
        if (m.value.is_undefined()) continue;
        // The hash stored with each member is reused, so the members of the left set are not
        // hashed again.
        auto found = set_contains_hashed(cx, b.as_ref(), m.value, m.hash);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return false;
      }
      return true;
    }
    // The instance's __eq__ receives its own reference to the other operand. Its result is reduced
    // to a truth value and released; a missing method or a NotImplemented result leads on to the
    // identity test.
    if (std::holds_alternative<InstanceData>(*da)) {
      auto r = instance_get_attr_slot(vm.heap, a.as_ref(), "__eq__", vm.heap.clone_value(b),
                                      vm.interns, native_call(vm));
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r && !(**r).is(ValueKind::NotImplemented)) {
        auto t = py_bool(**r, vm.heap, vm.interns);
        vm.heap.release(**r);
        return t;
      }
      if (*r) vm.heap.release(**r);
    }
  }
  return is_identical(a, b);
}

// -1, 0, 1, or nothing when the pair has no order.
std::expected<std::optional<int>, RunError> cmp_depth(Vm& vm, const Value& a, const Value& b,
                                                      int depth) {
  using R = std::expected<std::optional<int>, RunError>;
  // Ordering shares the nesting limit with equality, because nested sequences recurse through both
  // functions.
  if (depth > kMaxNesting) return std::unexpected(nesting_error());
  auto num = [&](const Value& v) -> std::optional<double> {
    if (v.is(ValueKind::Float)) return v.as_float();
    if (auto i = int_of(v)) return static_cast<double>(*i);
    return std::nullopt;
  };
  // Two ints are ordered before the double path is tried, since doubles would make
  // 9007199254740993 and 9007199254740992 look equal.
  if (auto x = int_of(a)) {
    if (auto y = int_of(b)) return R(*x < *y ? -1 : *x > *y ? 1 : 0);
  }
  if (auto x = num(a)) {
    if (auto y = num(b)) {
      // The value 2 is a fourth result, kept apart from the empty one: an empty result becomes a
      // TypeError in vm_compare_order, while 2 just makes the comparison false.
      if (std::isnan(*x) || std::isnan(*y)) return R(2);  // every comparison false
      return R(*x < *y ? -1 : *x > *y ? 1 : 0);
    }
  }
  auto ta = vm_str_view(vm, a);
  auto tb = vm_str_view(vm, b);
  if (ta && tb) {
    // string_view compares bytes as unsigned values, which for UTF-8 text gives the same order as
    // comparing code points.
    int c = ta->compare(*tb);
    return R(c < 0 ? -1 : c > 0 ? 1 : 0);
  }
  const HeapData* da = data_of(vm, a);
  const HeapData* db = data_of(vm, b);
  if (da && db) {
    if (auto* la = std::get_if<LongIntData>(da)) {
      if (auto* lb = std::get_if<LongIntData>(db)) {
        int c = la->value.compare(lb->value);
        return R(c < 0 ? -1 : c > 0 ? 1 : 0);
      }
    }
    auto sa = seq_items(vm, a);
    auto sb = seq_items(vm, b);
    // Skips the equal prefix, then orders the first differing pair; if there is none, the shorter
    // sequence is smaller. [1, 2] against [1, 3, 0] stops at index 1 and gives -1 from 2 and 3,
    // while [1, 2] against [1, 2, 0] gives -1 from the lengths.
    if (sa && sb && da->index() == db->index()) {
      std::vector<Value> x = clone_all(vm, *sa);
      std::vector<Value> y = clone_all(vm, *sb);
      R result = R(0);
      std::size_t n = std::min(x.size(), y.size());
      std::size_t i = 0;
      for (; i < n; ++i) {
        auto e = eq_depth(vm, x[i], y[i], depth + 1);
        if (!e) {
          result = std::unexpected(std::move(e.error()));
          break;
        }
        if (!*e) break;
      }
      // An error from the equality scan is already stored in the result and must not be
      // overwritten by an ordering. Either way control reaches the two releases below.
      if (result) {
        if (i < n) {
          result = cmp_depth(vm, x[i], y[i], depth + 1);
        } else {
          result = R(x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0);
        }
      }
      release_all(vm, x);
      release_all(vm, y);
      return result;
    }
  }
  if (da) {
    if (auto* la = std::get_if<LongIntData>(da)) {
      if (auto y = int_of(b)) {
        int c = la->value.compare(*y);
        return R(c < 0 ? -1 : c > 0 ? 1 : 0);
      }
    }
  }
  if (db) {
    if (auto* lb = std::get_if<LongIntData>(db)) {
      if (auto x = int_of(a)) {
        // The big int is on the right here, so the sign is flipped to express the order of a
        // relative to b.
        int c = -lb->value.compare(*x);
        return R(c < 0 ? -1 : c > 0 ? 1 : 0);
      }
    }
  }
  return R(std::nullopt);
}

}  // namespace

// Wraps the answer as a language-level bool; vm_eq_bool gives the same answer as a native one.
VmResult vm_eq(Vm& vm, const Value& a, const Value& b) {
  auto r = eq_depth(vm, a, b, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  return Value::from_bool(*r);
}

std::expected<bool, RunError> vm_eq_bool(Vm& vm, const Value& a, const Value& b) {
  return eq_depth(vm, a, b, 0);
}

// The code must be 2 for <, 3 for <=, 4 for > or 5 for >=, because it also indexes kText after
// subtracting 2. All four operators derive from a single three-way comparison.
std::expected<bool, RunError> vm_compare_order(Vm& vm, int code, const Value& a, const Value& b) {
  static constexpr std::string_view kText[] = {"<", "<=", ">", ">="};
  auto c = cmp_depth(vm, a, b, 0);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!*c) {
    return std::unexpected(
        type_error(fmt::format("'{}' not supported between instances of '{}' and '{}'",
                               kText[code - 2], vm.type_name(a), vm.type_name(b))));
  }
  int v = **c;
  if (v == 2) return false;  // NaN
  switch (code) {
    case 2:
      return v < 0;
    case 3:
      return v <= 0;
    case 4:
      return v > 0;
    default:
      return v >= 0;
  }
}

// Picks the test by container kind: substring search for text, element equality for sequences,
// hashing for dicts and sets, arithmetic for ranges, and collecting the items for other iterables.
std::expected<bool, RunError> vm_contains(Vm& vm, const Value& container, const Value& item) {
  if (auto hay = vm_str_view(vm, container)) {
    auto needle = vm_str_view(vm, item);
    if (!needle) {
      return std::unexpected(type_error(fmt::format(
          "'in <string>' requires string as left operand, not {}", vm.type_name(item))));
    }
    // An empty needle is found at position 0, so the empty string is contained in every string.
    return hay->find(*needle) != std::string_view::npos;
  }
  const HeapData* d = data_of(vm, container);
  if (d) {
    if (auto items = seq_items(vm, container)) {
      // Works on cloned elements, because a user __eq__ can change the container during the scan.
      std::vector<Value> copy = clone_all(vm, *items);
      std::expected<bool, RunError> found = false;
      for (Value v : copy) {
        // The search starts at depth 1, counting the container itself as a level of nesting.
        found = eq_depth(vm, v, item, 1);
        if (!found || *found) break;
      }
      release_all(vm, copy);
      return found;
    }
    KeyContext cx = vm_key_context(vm);
    if (std::holds_alternative<DictData>(*d)) {
      auto r = dict_lookup(cx, container.as_ref(), item);
      if (!r) return std::unexpected(std::move(r.error()));
      return r->position.has_value();
    }
    if (std::holds_alternative<SetData>(*d) || std::holds_alternative<FrozenSetData>(*d)) {
      auto h = set_element_hash(cx, item);
      if (!h) return std::unexpected(std::move(h.error()));
      auto r = set_contains_hashed(cx, container.as_ref(), item, *h);
      if (!r) return std::unexpected(std::move(r.error()));
      return r->has_value();
    }
    if (auto* r = std::get_if<RangeData>(d)) {
      auto i = int_of(item);
      if (!i) return false;
      // 128-bit arithmetic keeps x - start from overflowing when the two lie at opposite ends of
      // the 64-bit range.
      __int128 x = *i;
      // A bounds test that depends on direction, followed by a step test. For start 0, stop 10,
      // step 3, the value 9 passes since 9 % 3 is 0, and 10 fails at the excluded stop. For start
      // 10, stop 0, step -3, the value 7 gives -3 % -3, also 0.
      if (r->step > 0 ? (x < r->start || x >= r->stop) : (x > r->start || x <= r->stop))
        return false;
      return (x - r->start) % r->step == 0;
    }
    if (vm_is_iterable(vm, container)) {
      auto items2 = vm_collect(vm, container);
      if (!items2) return std::unexpected(std::move(items2.error()));
      std::expected<bool, RunError> found = false;
      for (Value v : *items2) {
        // Once a match or an error is recorded, the remaining items are skipped and the recorded
        // outcome stands. All collected items are then released together.
        if (found && !*found) found = eq_depth(vm, v, item, 1);
      }
      release_all(vm, *items2);
      return found;
    }
  }
  return std::unexpected(type_error(fmt::format(
      "argument of type '{}' is not a container or iterable", vm.type_name(container))));
}

}  // namespace qor::interp
