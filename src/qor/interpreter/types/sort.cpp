#include "qor/interpreter/types/sort.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

struct SortContext {
  SortHooks& hooks;
  bool reverse;
  uint64_t comparisons = 0;
  std::optional<RunError> error;

  // Counts one comparison and tests the time limit at every 64th; false once a failure is
  // recorded (every later comparison then answers "not less").
  bool proceed() {
    ++comparisons;
    if (error) return false;
    if (comparisons % 64 == 63) {
      if (auto d = hooks.deadline(); !d) {
        error = std::move(d.error());
        return false;
      }
    }
    return true;
  }

  // Whether a is less than b; the first failure is recorded and answers "not less" from then on.
  bool less(const Value& a, const Value& b) {
    if (!proceed()) return false;
    auto r = hooks.cmp(a, b);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    switch (*r) {
      case Ordering::Less:
        return !reverse;
      case Ordering::Greater:
        return reverse;
      case Ordering::Equal:
      case Ordering::Unordered:
        return false;
      case Ordering::NotComparable:
        error = unorderable_types_error("<", a.type_name(hooks.heap, hooks.interns),
                                        b.type_name(hooks.heap, hooks.interns));
        return false;
    }
    return false;
  }
};

// Whether every value is an int (ordered by its number alone).
bool all_ints(std::span<const Value> values) {
  for (const Value& v : values) {
    if (!v.is(ValueKind::Int)) return false;
  }
  return true;
}

// Sorts `keyed` (each element a key and its position) stably by `key_less` and writes the
// positions in their sorted order. The keys sit beside their positions, so a comparison reads
// no other memory. Number keys never fail to compare, so runs already in order are not merged
// again; the time limit is tested at every 64th comparison as `SortContext::less` tests it.
// Flattened: the countdown and the failure flag stay in registers across the whole sort.
template <class Keyed, class KeyLess>
__attribute__((flatten)) void sort_keyed_positions(SortContext& cx, std::vector<Keyed>& keyed,
                                                   KeyLess key_less,
                                                   std::vector<std::size_t>& positions) {
  std::vector<Keyed> buffer;
  // The time limit is tested at the comparisons `less` tests it at (the count so far is 63
  // modulo 64), counted down instead of divided; `failed` mirrors `cx.error`.
  uint64_t until_check = 63 - cx.comparisons % 64;
  if (until_check == 0) until_check = 64;
  bool failed = cx.error.has_value();
  auto deadline_passed = [&] {
    if (--until_check != 0) [[likely]]
      return failed;
    until_check = 64;
    if (failed) return true;
    if (auto d = cx.hooks.deadline(); !d) {
      cx.error = std::move(d.error());
      failed = true;
    }
    return failed;
  };
  if (cx.reverse) {
    stable_sort_by<true>(
        std::span(keyed), buffer,
        [&](const Keyed& a, const Keyed& b) { return !deadline_passed() && key_less(b, a); },
        [&] { return failed; });
  } else {
    stable_sort_by<true>(
        std::span(keyed), buffer,
        [&](const Keyed& a, const Keyed& b) { return !deadline_passed() && key_less(a, b); },
        [&] { return failed; });
  }
  for (std::size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].position;
}

// The positions of `keys` (all ints) in their stable sorted order.
void sort_positions_by_ints(SortContext& cx, std::span<const Value> keys,
                            std::vector<std::size_t>& positions) {
  struct Keyed {
    int64_t number;
    std::size_t position;
  };
  std::vector<Keyed> keyed(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keyed[i] = Keyed{keys[i].as_int(), i};
  sort_keyed_positions(
      cx, keyed, [](const Keyed& a, const Keyed& b) { return a.number < b.number; }, positions);
}

// Keys that all are tuples of ints alone, laid out flat: key k's numbers are
// numbers[starts[k] .. starts[k + 1]).
struct IntTupleKeys {
  std::vector<int64_t> numbers;
  std::vector<std::size_t> starts;
};

// The flat layout of `keys` when every key is a tuple holding only ints; nothing otherwise.
// Such tuples order as the interpreter orders them: item by item by their numbers, the first
// unequal pair deciding, a tuple that is a prefix of the other first.
std::optional<IntTupleKeys> int_tuple_keys(const Heap& heap, std::span<const Value> keys) {
  IntTupleKeys out;
  out.starts.reserve(keys.size() + 1);
  // Room for pairs, the common width, at once.
  out.numbers.reserve(keys.size() * 2);
  out.starts.push_back(0);
  for (const Value& k : keys) {
    if (!k.is_ref()) return std::nullopt;
    const auto* t = std::get_if<TupleData>(&heap.get(k.as_ref()));
    if (!t || t->holds_refs) return std::nullopt;
    for (const Value& v : t->items.span()) {
      if (!v.is(ValueKind::Int)) return std::nullopt;
      out.numbers.push_back(v.as_int());
    }
    out.starts.push_back(out.numbers.size());
  }
  return out;
}

// The positions of tuple keys that all hold `W` ints: their numbers sit beside the positions.
template <std::size_t W>
void sort_positions_by_int_rows(SortContext& cx, const IntTupleKeys& keys,
                                std::vector<std::size_t>& positions) {
  struct Keyed {
    std::array<int64_t, W> numbers;
    std::size_t position;
  };
  std::vector<Keyed> keyed(positions.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    keyed[i].position = i;
    for (std::size_t j = 0; j < W; ++j) keyed[i].numbers[j] = keys.numbers[keys.starts[i] + j];
  }
  sort_keyed_positions(
      cx, keyed, [](const Keyed& a, const Keyed& b) { return a.numbers < b.numbers; }, positions);
}

// The positions of `keys` in their stable sorted order, each comparison counted and
// time-checked as `SortContext::less` counts it. Keys of one common width up to three are
// ordered beside their positions.
void sort_positions_by_int_tuples(SortContext& cx, const IntTupleKeys& keys,
                                  std::vector<std::size_t>& positions) {
  std::size_t width = keys.starts.size() > 1 ? keys.starts[1] : 0;
  bool one_width = keys.numbers.size() == width * positions.size();
  for (std::size_t k = 0; one_width && k < positions.size(); ++k) {
    one_width = keys.starts[k + 1] - keys.starts[k] == width;
  }
  if (one_width && width == 1) return sort_positions_by_int_rows<1>(cx, keys, positions);
  if (one_width && width == 2) return sort_positions_by_int_rows<2>(cx, keys, positions);
  if (one_width && width == 3) return sort_positions_by_int_rows<3>(cx, keys, positions);
  const int64_t* numbers = keys.numbers.data();
  const std::size_t* starts = keys.starts.data();
  auto tuple_less = [&](std::size_t a, std::size_t b) {
    std::size_t ia = starts[a], ea = starts[a + 1];
    std::size_t ib = starts[b], eb = starts[b + 1];
    for (; ia < ea && ib < eb; ++ia, ++ib) {
      if (numbers[ia] != numbers[ib]) return numbers[ia] < numbers[ib];
    }
    return ea - starts[a] < eb - starts[b];
  };
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  std::vector<std::size_t> buffer;
  stable_sort_by<true>(
      std::span(positions), buffer,
      [&](std::size_t a, std::size_t b) {
        if (!cx.proceed()) return false;
        return cx.reverse ? tuple_less(b, a) : tuple_less(a, b);
      },
      [&] { return cx.error.has_value(); });
}

}  // namespace

RunError unorderable_types_error(std::string_view op, std::string_view left,
                                 std::string_view right) {
  return RunError::exc(
      ExcType::TypeError,
      fmt::format("'{}' not supported between instances of '{}' and '{}'", op, left, right));
}

std::expected<void, RunError> sort_values(SortHooks& hooks, std::string_view label,
                                          std::span<Value> items, std::optional<Value> key,
                                          bool reverse) {
  if (key && key->is(ValueKind::None)) key.reset();
  SortContext cx{hooks, reverse, 0, std::nullopt};
  if (!key) {
    // Ints and tuples of ints are ordered as keys of themselves, beside their positions.
    std::optional<IntTupleKeys> tuples;
    bool ints = all_ints(items);
    if (ints || (tuples = int_tuple_keys(hooks.heap, items))) {
      std::vector<std::size_t> positions(items.size());
      if (ints) {
        sort_positions_by_ints(cx, items, positions);
      } else {
        sort_positions_by_int_tuples(cx, *tuples, positions);
      }
      if (cx.error) return std::unexpected(std::move(*cx.error));
      std::vector<Value> old(items.begin(), items.end());
      for (std::size_t k = 0; k < positions.size(); ++k) items[k] = old[positions[k]];
      return {};
    }
    std::vector<Value> buffer;
    stable_sort_by(
        items, buffer, [&](const Value& a, const Value& b) { return cx.less(a, b); },
        [&] { return cx.error.has_value(); });
    if (cx.error) return std::unexpected(std::move(*cx.error));
    return {};
  }
  std::vector<Value> keys;
  keys.reserve(items.size());
  auto release_keys = [&] {
    for (Value& k : keys) hooks.heap.release(k);
  };
  if (hooks.call_key) {
    if (auto made = hooks.call_key(hooks.key_context, *key, items, keys, label, hooks.deadline);
        !made) {
      release_keys();
      return std::unexpected(std::move(made.error()));
    }
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i % 64 == 63) {
        if (auto d = hooks.deadline(); !d) {
          release_keys();
          return std::unexpected(std::move(d.error()));
        }
      }
      Value item = hooks.heap.clone_value(items[i]);
      auto k = hooks.call(*key, item, label);
      if (!k) {
        release_keys();
        return std::unexpected(std::move(k.error()));
      }
      keys.push_back(*k);
    }
  }
  std::vector<std::size_t> positions(items.size());
  if (all_ints(keys)) {
    sort_positions_by_ints(cx, keys, positions);
  } else if (std::optional<IntTupleKeys> tuples = int_tuple_keys(hooks.heap, keys)) {
    sort_positions_by_int_tuples(cx, *tuples, positions);
  } else {
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    std::vector<std::size_t> buffer;
    stable_sort_by(
        std::span(positions), buffer,
        [&](std::size_t a, std::size_t b) { return cx.less(keys[a], keys[b]); },
        [&] { return cx.error.has_value(); });
  }
  release_keys();
  if (cx.error) return std::unexpected(std::move(*cx.error));
  std::vector<Value> old(items.begin(), items.end());
  for (std::size_t k = 0; k < positions.size(); ++k) items[k] = old[positions[k]];
  return {};
}

std::expected<void, RunError> list_sort(SortHooks& hooks, HeapId list, std::optional<Value> key,
                                        bool reverse) {
  std::vector<Value> items = std::move(std::get<ListData>(hooks.heap.get_mut(list)).items);
  std::get<ListData>(hooks.heap.get_mut(list)).items.clear();
  auto sorted = sort_values(hooks, "sort() key argument", std::span(items), key, reverse);
  ListData& l = std::get<ListData>(hooks.heap.get_mut(list));
  std::vector<Value> added = std::move(l.items);
  l.items = std::move(items);
  for (Value& v : added) hooks.heap.release(v);
  if (sorted && !added.empty()) {
    return std::unexpected(RunError::exc(ExcType::ValueError, "list modified during sort"));
  }
  return sorted;
}

}  // namespace qor::interp
