/*
 * Lets a test drive key hashing and equality from C++ and watch each call. A test makes values
 * through KeyWorld and hands `cx` to the code under test, whose callbacks lead back into `hash`,
 * `eq` and the deadline counter. Instances are looked up by heap id in one table of Behaviour, so
 * a test can change an answer between calls. `on_hash` and `on_eq` run in the middle of an
 * operation, which is where a test can alter the heap or the container being searched.
 */
#pragma once
// A heap with stand-ins for the virtual machine's hooks: ints, floats and strs hash as Python
// hashes them, lists are unhashable, tuples combine their items, and instances of one test
// class carry a hash, an equality tag and optional behaviour that runs inside `__eq__`.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../heap/heap_fixtures.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/hash_table.hpp"
#include "qor/interpreter/types/set_core.hpp"

namespace qor::interp::testing {

struct Behaviour {
  int64_t tag = 0;  // instances with the same tag are equal
  StoredHash hash = ~uint64_t{7};
  bool always_equal = false;
  bool eq_raises = false;
};

class KeyWorld {
 public:
  // The callbacks capture `this`, so a copied world would still call into the one it was copied
  // from.
  explicit KeyWorld(ResourceLimits limits = {}) : heap(limits), cx{heap, interns, {}, {}, {}} {
    cls = class_named(heap, interns.intern("C"));
    cx.hash = [this](const Value& v) { return hash(v); };
    cx.eq = [this](const Value& a, const Value& b) { return eq(a, b); };
    cx.deadline = [this]() -> std::expected<void, RunError> {
      ++deadline_checks;
      // The counter is raised first: with a limit of 2, checks 1 and 2 pass and the third fails.
      // Left empty, no check fails.
      if (deadline_fails_after && deadline_checks > *deadline_fails_after) {
        return std::unexpected(RunError::uncatchable(ExcType::TimeoutError, "time limit"));
      }
      return {};
    };
  }
  // The body runs before the members are destroyed, so `heap` is still there to take the class
  // reference back.
  ~KeyWorld() { heap.release(Value::ref(cls)); }

  Value instance(Behaviour b) {
    HeapId id = instance_of(heap, cls);
    behaviours[raw(id)] = b;
    return Value::ref(id);
  }
  Value str(std::string_view text) { return ok(heap.str_value_from_text(text)); }
  Value list(std::vector<Value> items) { return Value::ref(list_of(heap, std::move(items))); }
  Value tuple(std::vector<Value> items) { return ok(heap.alloc_tuple(items)); }
  HeapId new_dict() { return ok(heap.alloc(DictData{})); }
  HeapId new_set() { return ok(heap.alloc(SetData{})); }

  // -1 is hashed as -2, as Python does, and the result is complemented: 0 gives all ones, while -1
  // and -2 both give 1.
  static StoredHash int_hash(int64_t i) { return ~static_cast<uint64_t>(i == -1 ? -2 : i); }

  std::expected<std::optional<StoredHash>, RunError> hash(const Value& v) {
    ++hash_calls;
    switch (v.kind()) {
      case ValueKind::Int:
      case ValueKind::Bool:
        return int_hash(v.as_int());
      case ValueKind::Float: {
        double f = v.as_float();
        // Whole floats share the int hash, so 1.0 finds the key 1. The bound keeps the cast within
        // int64_t and sends infinities to the bit hash below.
        if (f == std::trunc(f) && std::abs(f) < 1e18) return int_hash(static_cast<int64_t>(f));
        uint64_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return bits * 0x9E3779B97F4A7C15ull;
      }
      case ValueKind::None:
        return StoredHash{12345};
      default:
        break;
    }
    if (auto t = str_text(v, heap, interns)) return str_stored_hash(*t);
    if (!v.is_ref()) return StoredHash{99};
    const HeapData& d = heap.get(v.as_ref());
    // An empty optional means unhashable, which callers must tell apart from an error.
    if (std::holds_alternative<ListData>(d)) return std::nullopt;
    if (const auto* t = std::get_if<TupleData>(&d)) {
      StoredHash acc = 0x345678;
      // The items are copied because hashing one may run `on_hash`, and test code there could
      // invalidate the span.
      std::vector<Value> items(t->items.span().begin(), t->items.span().end());
      for (const Value& item : items) {
        auto h = hash(item);
        // The first unhashable or failing item decides for the whole tuple, so (1, [2]) is
        // unhashable.
        if (!h || !*h) return h;
        acc = (acc ^ **h) * 1000003;
      }
      return acc;
    }
    if (auto it = behaviours.find(raw(v.as_ref())); it != behaviours.end()) {
      if (on_hash) on_hash(v);
      return it->second.hash;
    }
    return std::nullopt;
  }

  std::expected<bool, RunError> eq(const Value& a, const Value& b) {
    ++eq_calls;
    if (auto r = builtin_key_eq(a, b, heap, interns)) return *r;
    const Behaviour* ba = behaviour(a);
    const Behaviour* bb = behaviour(b);
    if (!ba || !bb) return false;
    if (ba->eq_raises || bb->eq_raises) {
      return std::unexpected(RunError::exc(ExcType::ValueError, "eq failed"));
    }
    // The result is fixed before `on_eq` runs, so a hook that edits or erases behaviours neither
    // changes this answer nor leaves a dead pointer in use.
    bool result = ba->always_equal || bb->always_equal || ba->tag == bb->tag;
    if (on_eq) on_eq(a, b);
    return result;
  }

  const Behaviour* behaviour(const Value& v) const {
    if (!v.is_ref()) return nullptr;
    auto it = behaviours.find(raw(v.as_ref()));
    return it == behaviours.end() ? nullptr : &it->second;
  }

  // `cx` is initialised from `heap` and `interns`, so both must stay declared before it.
  Heap heap;
  Interns interns;
  KeyContext cx;
  HeapId cls{};
  std::map<uint64_t, Behaviour> behaviours;
  std::function<void(const Value&, const Value&)> on_eq;
  std::function<void(const Value&)> on_hash;
  // Nested calls count too: hashing (1, 2) adds 3 to `hash_calls`.
  int hash_calls = 0, eq_calls = 0, deadline_checks = 0;
  std::optional<int> deadline_fails_after;
};

template <class T>
T must(std::expected<T, RunError> r) {
  if (!r) throw std::runtime_error("operation failed: " + std::string(r.error().message()));
  return std::move(*r);
}

}  // namespace qor::interp::testing
