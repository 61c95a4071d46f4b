/*
 * Answers what a keyed lookup needs to know about values: whether two keys are equal, whether a
 * key is of a simple builtin kind, and what it hashes to. `builtin_key_eq` settles identical
 * values, numbers, strs and bytes and leaves other pairs open for its caller. `hash_key` turns an
 * unhashable key into a TypeError worded for the role the key was used in.
 */
#include "qor/interpreter/types/key_ops.hpp"

#include <fmt/format.h>

#include <cmath>
#include <span>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

std::optional<std::span<const uint8_t>> bytes_of(const Value& v, const Heap& heap,
                                                 const Interns& interns) {
  if (v.is(ValueKind::InternBytes)) return interns.get_bytes(v.as_bytes_id());
  if (v.is_ref()) {
    if (const auto* b = std::get_if<BytesData>(&heap.get(v.as_ref()))) {
      return std::span<const uint8_t>(b->bytes);
    }
  }
  return std::nullopt;
}

bool is_number(const Value& v) {
  return v.is(ValueKind::Int) || v.is(ValueKind::Bool) || v.is(ValueKind::Float);
}

// Exact comparison of two machine numbers (an int against a float compares their values, not
// a rounded copy of the int).
bool numbers_equal(const Value& a, const Value& b) {
  bool af = a.is(ValueKind::Float), bf = b.is(ValueKind::Float);
  if (!af && !bf) return a.as_int() == b.as_int();
  if (af && bf) return a.as_float() == b.as_float();
  double f = af ? a.as_float() : b.as_float();
  int64_t i = af ? b.as_int() : a.as_int();
  if (!std::isfinite(f) || f != std::trunc(f)) return false;
  // Both bounds are powers of two that a double holds exactly. 2^63 itself is excluded because it
  // does not fit int64_t, and casting it would be undefined.
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return false;
  // The float converts exactly here, whereas the int might round: 9007199254740993 against
  // 9007199254740992.0 is unequal, though as doubles the two would match.
  return static_cast<int64_t>(f) == i;
}

}  // namespace

// An empty result means undecided, not unequal: a str against an int falls through to the end, as
// do two tuples with different bits, and the caller has to settle it.
std::optional<bool> builtin_key_eq(const Value& a, const Value& b, const Heap& heap,
                                   const Interns& interns) {
  // Comes before the number test so that a NaN key matches itself.
  if (a.bits_equal(b)) return true;
  if (is_number(a) && is_number(b)) return numbers_equal(a, b);
  auto sa = str_text(a, heap, interns);
  if (sa) {
    if (auto sb = str_text(b, heap, interns)) return *sa == *sb;
  }
  auto ba = bytes_of(a, heap, interns);
  if (ba) {
    if (auto bb = bytes_of(b, heap, interns)) {
      return ba->size() == bb->size() && std::equal(ba->begin(), ba->end(), bb->begin());
    }
  }
  return std::nullopt;
}

bool is_simple_key(const Value& v, const Heap& heap) {
  if (!v.is_ref()) return true;
  const HeapData& d = heap.get(v.as_ref());
  return std::holds_alternative<StrData>(d) || std::holds_alternative<BytesData>(d) ||
         std::holds_alternative<RangeData>(d) || std::holds_alternative<LongIntData>(d);
}

std::expected<StoredHash, RunError> hash_key(KeyContext& cx, const Value& key,
                                             std::string_view role, bool name_inner_part) {
  auto h = cx.hash(key);
  if (!h) return std::unexpected(std::move(h.error()));
  // Hashing has three outcomes: an error, a hash, or nothing for an unhashable key. Only the last
  // goes on to build the message.
  if (*h) return **h;
  std::string outer = key.type_name(cx.heap, cx.interns);
  std::string inner = outer;
  if (name_inner_part) {
    // Descend into the first unhashable item of each tuple, without recursion. The items are
    // cloned first: a program `__hash__` may drop the last other reference to the tuple.
    // `current` is the value being descended into; Undefined once there is nothing more.
    Value current = cx.heap.clone_value(key);
    // For the key (1, (2, [3])), `inner` goes from the outer tuple's type to the nested tuple's
    // and then to list. The list adds no items, so the loop ends there.
    while (current.is_ref()) {
      std::vector<Value> items;
      if (const auto* t = std::get_if<TupleData>(&cx.heap.get(current.as_ref()))) {
        for (const Value& item : t->items.span()) items.push_back(cx.heap.clone_value(item));
      } else if (const auto* n = std::get_if<NamedTupleData>(&cx.heap.get(current.as_ref()))) {
        for (const Value& item : n->rec->items.span()) items.push_back(cx.heap.clone_value(item));
      }
      cx.heap.release(current);
      current = Value::undefined();
      std::optional<RunError> failure;
      for (Value& item : items) {
        // Once the item to follow is found, or a hash has failed, the remaining clones are only
        // released and no further hashes run.
        if (!current.is_undefined() || failure) {
          cx.heap.release(item);
          continue;
        }
        auto ih = cx.hash(item);
        if (!ih) {
          failure = std::move(ih.error());
          cx.heap.release(item);
        } else if (!*ih) {
          inner = item.type_name(cx.heap, cx.interns);
          // The clone's reference passes to `current`, so it is not released in this branch.
          current = item;
        } else {
          cx.heap.release(item);
        }
      }
      if (failure) {
        cx.heap.release(current);
        return std::unexpected(std::move(*failure));
      }
    }
    cx.heap.release(current);
  }
  return std::unexpected(RunError::exc(
      ExcType::TypeError,
      fmt::format("cannot use '{}' as a {} (unhashable type: '{}')", outer, role, inner)));
}

}  // namespace qor::interp
