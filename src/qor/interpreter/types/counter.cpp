// Counter: counting updates, most_common, elements, total and subtract.

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/interpreter/types/sort.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Result = std::expected<Value, RunError>;

// Counters are kept in the heap as DictData, so std::get throws std::bad_variant_access for an
// entry of another kind. The reference points into the heap entry and owns nothing.
const DictRecord& record(const Heap& heap, HeapId dict) {
  return std::get<DictData>(heap.get(dict)).dict;
}

// Error paths pass the index after the failing pair, because the earlier pairs have already been
// handed on.
void release_pairs_from(Heap& heap, std::vector<std::pair<Value, Value>>& pairs, std::size_t from) {
  for (std::size_t i = from; i < pairs.size(); ++i) {
    heap.release(pairs[i].first);
    heap.release(pairs[i].second);
  }
}

// Clones the counts in entry order and skips deleted slots, whose key is undefined. Element k is
// therefore the count of the k-th live entry, not of entries[k]. The caller owns the clones.
std::vector<Value> entry_values(Heap& heap, const DictRecord& d) {
  std::vector<Value> out;
  out.reserve(d.live);
  for (const DictEntry& e : d.entries) {
    if (!e.key.is_undefined()) out.push_back(heap.clone_value(e.value));
  }
  return out;
}

// Sorts positions rather than entries: the counts are cloned and ranked, each rank is mapped back
// to its entry, and a (key, count) tuple is built for each of the first `limit` ranks.
Result most_common(ContainerContext& cx, HeapId counter, ArgValues&& args) {
  std::size_t n_pos = args.positional_count();
  if (n_pos > 1 || args.keyword_count() > 0) {
    args.release(cx.heap);
    return std::unexpected(too_many_args_error("most_common", 1, n_pos));
  }
  // SIZE_MAX stands for no limit and stays in place when the argument is absent or None.
  std::size_t limit = SIZE_MAX;
  if (n_pos == 1) {
    Value n = args.first();
    args = ArgValues();
    switch (n.kind()) {
      case ValueKind::None:
        break;
      case ValueKind::Bool:
        limit = n.as_bool() ? 1 : 0;
        break;
      case ValueKind::Int:
        // A negative n gives an empty list: -3 becomes 0, since a direct cast would turn it into a
        // huge limit.
        limit = n.as_int() < 0 ? 0 : static_cast<std::size_t>(n.as_int());
        break;
      case ValueKind::InternLongInt:
        // For a long integer the sign alone decides: a positive one asks for everything, zero or a
        // negative one for nothing.
        limit = cx.interns.get_long_int(n.as_long_int_id()).sign() > 0 ? SIZE_MAX : 0;
        break;
      default: {
        const LongIntData* big =
            n.is_ref() ? std::get_if<LongIntData>(&cx.heap.get(n.as_ref())) : nullptr;
        if (!big) {
          // The type name is read before the release, since the message needs the value to be
          // alive.
          std::string type = n.type_name(cx.heap, cx.interns);
          cx.heap.release(n);
          return std::unexpected(
              arg_type_error(fmt::format("'{}' object cannot be interpreted as an integer", type)));
        }
        limit = big->value.sign() > 0 ? SIZE_MAX : 0;
        cx.heap.release(n);
      }
    }
  }
  // The clones are handed over to counter_ordered_indices, which releases them whether or not the
  // ordering succeeds.
  auto order = counter_ordered_indices(cx, entry_values(cx.heap, record(cx.heap, counter)));
  if (!order) return std::unexpected(std::move(order.error()));
  // Entry positions of live entries, so that an order index maps to its entry.
  std::vector<std::size_t> live;
  // With entries a, (deleted), b this gives live = {0, 2}, so order index 1 leads to entry
  // position 2.
  for (std::size_t p = 0; const DictEntry& e : record(cx.heap, counter).entries) {
    if (!e.key.is_undefined()) live.push_back(p);
    ++p;
  }
  std::vector<Value> out;
  std::size_t take = std::min(limit, order->size());
  out.reserve(take);
  for (std::size_t k = 0; k < take; ++k) {
    // The entry is looked up again in each pass, so no reference into the entries is held across
    // alloc_tuple.
    const DictEntry& e = record(cx.heap, counter).entries[live[(*order)[k]]];
    Value pair[2] = {cx.heap.clone_value(e.key), cx.heap.clone_value(e.value)};
    auto t = cx.heap.alloc_tuple(pair);
    if (!t) {
      // The tuples built so far belong to `out` and would leak without this release.
      release_all(cx.heap, out);
      return std::unexpected(t.error().to_run_error());
    }
    out.push_back(*t);
  }
  return new_list(cx.heap, std::move(out));
}

// Works in two passes: the first checks every count and sums them, the second clones keys. A bad
// count or an excessive total is thus reported before any clone exists that would need releasing.
Result elements(ContainerContext& cx, HeapId counter) {
  std::vector<std::pair<Value, int64_t>> runs;
  uint64_t total = 0;
  for (const DictEntry& e : record(cx.heap, counter).entries) {
    if (e.key.is_undefined()) continue;
    const Value& c = e.value;
    int64_t n;
    if (c.is(ValueKind::Bool) || c.is(ValueKind::Int)) {
      // Zero and negative counts contribute no elements, and True counts as 1.
      n = std::max<int64_t>(c.as_int(), 0);
    } else if (c.is(ValueKind::InternLongInt) ||
               (c.is_ref() && std::holds_alternative<LongIntData>(cx.heap.get(c.as_ref())))) {
      // A long integer is refused as an overflow whatever its sign, unlike in most_common.
      return std::unexpected(ssize_overflow_error());
    } else {
      return std::unexpected(arg_type_error(fmt::format(
          "'{}' object cannot be interpreted as an integer", c.type_name(cx.heap, cx.interns))));
    }
    // The sum saturates at UINT64_MAX instead of wrapping, so a huge total cannot look small to
    // the memory check below.
    total = total > UINT64_MAX - static_cast<uint64_t>(n) ? UINT64_MAX : total + n;
    // The key is stored without a new reference; the clones made in the second pass are the ones
    // the list owns.
    runs.emplace_back(e.key, n);
  }
  // Totals up to 6250 skip the check. At 6251 the estimate is 6251 * 16 = 100016 bytes, which is
  // compared with the limit before the vector grows.
  if (const auto& limit = cx.heap.tracker().limits().max_memory; limit && total >= 6'251) {
    // From 2^60 on, total * 16 would no longer fit in 64 bits, so the estimate is pinned to the
    // maximum.
    uint64_t bytes = total >= (uint64_t{1} << 60) ? UINT64_MAX : total * 16;
    if (bytes > *limit) {
      return std::unexpected(
          ResourceError::memory(*limit, static_cast<std::size_t>(bytes)).to_run_error());
    }
  }
  std::vector<Value> out;
  for (auto& [key, n] : runs) {
    for (int64_t k = 0; k < n; ++k) out.push_back(cx.heap.clone_value(key));
  }
  return new_list(cx.heap, std::move(out));
}

}  // namespace

// Consumes `key` on every path but only borrows `amount`. A missing key counts as 0, so
// subtracting 2 from an absent key stores -2.
std::expected<void, RunError> counter_add_to_count(ContainerContext& cx, HeapId counter, Value key,
                                                   const Value& amount, bool subtract,
                                                   bool mapping) {
  auto stored = dict_get(cx, counter, key);
  if (!stored) {
    cx.heap.release(key);
    return std::unexpected(std::move(stored.error()));
  }
  Value current = stored->value_or(Value::from_int(0));
  // The operand order matters for counts with their own addition: a mapping's amount goes on the
  // left of the stored count, while counting single items puts the stored count on the left.
  auto sum = subtract  ? cx.arith(current, amount, '-')
             : mapping ? cx.arith(amount, current, '+')
                       : cx.arith(current, amount, '+');
  cx.heap.release(current);
  if (!sum) {
    cx.heap.release(key);
    return std::unexpected(std::move(sum.error()));
  }
  // Key and sum are handed over here, so neither is released afterwards. A value that comes back
  // is owned by this function and must be released.
  auto r = QOR_TRY(dict_set_item(cx, counter, key, *sum));
  if (r) cx.heap.release(*r);
  return {};
}

// Consumes the pairs, on failure too. Pairs handled before a failure stay in the counter.
std::expected<void, RunError> counter_add_pairs(ContainerContext& cx, HeapId counter,
                                                std::vector<std::pair<Value, Value>> pairs,
                                                bool subtract) {
  // Adding to an empty counter stores the amounts as they are, with no 0 + amount, so even an
  // amount that does not support addition is accepted. The choice is made once, before the loop,
  // and holds while the counter fills.
  bool plain = !subtract && record(cx.heap, counter).live == 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto [key, amount] = pairs[i];
    std::expected<void, RunError> r;
    if (plain) {
      auto s = dict_set_item(cx, counter, key, amount);
      if (!s) {
        r = std::unexpected(std::move(s.error()));
      } else if (*s) {
        cx.heap.release(**s);
      }
    } else {
      r = counter_add_to_count(cx, counter, key, amount, subtract, true);
      cx.heap.release(amount);
    }
    if (!r) {
      // Pair i is already used up at this point, so the release starts at the next one.
      release_pairs_from(cx.heap, pairs, i + 1);
      return r;
    }
  }
  return {};
}

// Applies the source first and the keywords second. For an empty counter, a source {'a': 2} with
// keyword a=3 first stores 2, then computes 3 + 2 = 5, because the counter is no longer empty.
std::expected<void, RunError> counter_from_mapping(ContainerContext& cx, HeapId counter,
                                                   std::optional<Value> source,
                                                   std::vector<std::pair<Value, Value>> keywords,
                                                   bool subtract) {
  auto drop_keywords = [&] { release_pairs_from(cx.heap, keywords, 0); };
  if (source && !source->is(ValueKind::None)) {
    Value src = *source;
    if (src.is_ref() && std::holds_alternative<DictData>(cx.heap.get(src.as_ref()))) {
      // The items are cloned up front, so the additions, which may run program code, do not walk a
      // dict that is changing. This also allows a counter to be updated from itself.
      auto pairs = dict_clone_items(cx, src.as_ref());
      cx.heap.release(src);
      if (!pairs) {
        drop_keywords();
        return std::unexpected(std::move(pairs.error()));
      }
      if (auto r = counter_add_pairs(cx, counter, std::move(*pairs), subtract); !r) {
        drop_keywords();
        return r;
      }
    } else {
      // collect_iterable takes over `src`, hence no release here. Each collected item then becomes
      // a key with amount 1.
      auto items = collect_iterable(cx, src);
      if (!items) {
        drop_keywords();
        return std::unexpected(std::move(items.error()));
      }
      const Value one = Value::from_int(1);
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (auto r = counter_add_to_count(cx, counter, (*items)[i], one, subtract, false); !r) {
          // Item i went to counter_add_to_count; the items after it are still owned here.
          for (std::size_t k = i + 1; k < items->size(); ++k) cx.heap.release((*items)[k]);
          drop_keywords();
          return r;
        }
      }
    }
  } else if (source) {
    cx.heap.release(*source);
  }
  return counter_add_pairs(cx, counter, std::move(keywords), subtract);
}

std::expected<Value, RunError> counter_update_args(ContainerContext& cx, HeapId counter,
                                                   ArgValues&& args, bool subtract) {
  auto [pos, kw] = split_args(std::move(args));
  if (pos.size() > 1) {
    std::size_t n = pos.size();
    release_all(cx.heap, pos);
    kw.release(cx.heap);
    // The reported numbers include the receiver: two positional arguments give n = 2 and are
    // reported as 3.
    return std::unexpected(too_many_positional_error(
        subtract ? "Counter.subtract" : "Counter.update", 1, 2, n + 1, 0));
  }
  std::optional<Value> source;
  if (!pos.empty()) source = pos[0];
  QOR_TRY(counter_from_mapping(cx, counter, source, keyword_pairs(std::move(kw)), subtract));
  return Value::none();
}

// Returns positions sorted by descending count and consumes `counts`. The sort is stable, so equal
// counts keep their entry order: counts 1, 3, 3 give 1, 2, 0.
std::expected<std::vector<std::size_t>, RunError> counter_ordered_indices(
    ContainerContext& cx, std::vector<Value> counts) {
  std::vector<std::size_t> order(counts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::optional<RunError> error;
  uint64_t comparisons = 0;
  auto greater = [&](std::size_t a, std::size_t b) {
    // The comparator cannot return an error, so the first one is kept in `error`. Later calls
    // answer false at once, and the sort runs to its end without further comparisons of values.
    if (error) return false;
    if (is_check_step(comparisons++)) {
      if (auto d = cx.deadline(); !d) {
        error = std::move(d.error());
        return false;
      }
    }
    // The operands are swapped: a goes before b when counts[b] < counts[a]. The type error below
    // names them in the same order.
    auto r = cx.cmp(counts[b], counts[a]);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    if (*r == Ordering::NotComparable) {
      error = unorderable_types_error("<", counts[b].type_name(cx.heap, cx.interns),
                                      counts[a].type_name(cx.heap, cx.interns));
      return false;
    }
    return *r == Ordering::Less;
  };
  std::vector<std::size_t> buffer;
  stable_sort_by(std::span(order), buffer, greater);
  // Released before the error is looked at, so both outcomes free the counts.
  release_all(cx.heap, counts);
  if (error) return std::unexpected(std::move(*error));
  return order;
}

// Adds the counts from left to right, starting at 0. It works on clones because the additions may
// run program code that changes the counter.
std::expected<Value, RunError> counter_total(ContainerContext& cx, HeapId counter) {
  std::vector<Value> values = entry_values(cx.heap, record(cx.heap, counter));
  Value sum = Value::from_int(0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto next = cx.arith(sum, values[i], '+');
    // The old partial sum is released before the result is checked, so a failure leaves just the
    // cloned values to free.
    cx.heap.release(sum);
    if (!next) {
      release_all(cx.heap, values);
      return std::unexpected(std::move(next.error()));
    }
    sum = *next;
  }
  release_all(cx.heap, values);
  return sum;
}

// An empty optional means that the method is not handled here. In that case `args` is left
// untouched, so the caller can still use it.
std::optional<std::expected<Value, RunError>> counter_call_attr(ContainerContext& cx,
                                                                HeapId counter, StaticString method,
                                                                ArgValues& args) {
  switch (method) {
    case StaticString::MostCommon:
      return most_common(cx, counter, std::move(args));
    case StaticString::Elements:
      QOR_TRY(expect_no_args(cx, std::move(args), "elements"));
      return elements(cx, counter);
    case StaticString::Total:
      QOR_TRY(expect_no_args(cx, std::move(args), "total"));
      return counter_total(cx, counter);
    case StaticString::Subtract:
      return counter_update_args(cx, counter, std::move(args), true);
    default:
      return std::nullopt;
  }
}

}  // namespace qor::interp
