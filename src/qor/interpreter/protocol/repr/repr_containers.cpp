// Writers of the containers: list, tuple, deque, named tuple and its class, dict with its
// Counter and defaultdict forms, the dict views, set and frozenset, range and slice.
//
// Items are read again by position before each one is written and rendered from a clone: a
// program `__repr__` met on the way may change the container, and the writer then goes on
// with its current contents without ever reading freed storage.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "qor/fault.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/protocol/repr/render.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The items of a sequence written with ", " between them under the deadline rule; `item(i)`
// gives the value at position i (borrowed), or nothing past the current end.
template <class Item>
Written write_items(Render& r, Item item) {
  // The end is known only from item(i) returning nothing, so a source that re-reads its container
  // copes with a size that changes between items. The caller writes the brackets around the
  // result.
  for (std::size_t i = 0;; ++i) {
    std::optional<Value> v = item(i);
    if (!v) return {};
    // This check stands before the separator because the timeout marker brings its own ", ".
    // Stopping at i = 2 gives "1, 2, ...[timeout]", and the caller still adds its closing bracket.
    if (r.deadline_passed(i)) return r.timeout_marker();
    if (i > 0) {
      QOR_TRY(r.put(", "));
    }
    // The item is borrowed from the container, so a clone is rendered: the container may drop its
    // own reference while the item is being written.
    QOR_TRY(r.cloned(*v));
  }
}

// Writes values the writer owns (copies), releasing them afterwards whatever happens.
Written write_owned_items(Render& r, std::vector<Value>& items) {
  // The result is kept in w instead of returned at once, so that a failed write still reaches the
  // release loop below.
  auto w = write_items(r, [&](std::size_t i) -> std::optional<Value> {
    if (i >= items.size()) return std::nullopt;
    return items[i];
  });
  for (Value v : items) r.heap.release(v);
  // Emptying the vector leaves the caller no handles that it could release a second time.
  items.clear();
  return w;
}

Written repr_list(Render& r, HeapId id) {
  // The nesting level lives as long as this local, so each item is rendered one level deeper than
  // the list and the level is given back on every return path.
  auto level = r.enter();
  if (!level) return r.put("...");
  QOR_TRY(r.put("["));
  QOR_TRY(write_items(r, [&](std::size_t i) -> std::optional<Value> {
    const auto& items = std::get<ListData>(r.heap.get(id)).items;
    // The size is read again for each item: if rendering item 1 cuts the list to two items, the
    // writer stops at i = 2 and closes the bracket normally.
    if (i >= items.size()) return std::nullopt;
    return items[i];
  }));
  return r.put("]");
}

Written repr_tuple(Render& r, const TupleItems& items) {
  auto level = r.enter();
  if (!level) return r.put("...");
  // A one-item tuple needs the trailing comma, "(1,)", as "(1)" would read as a parenthesized
  // value. An empty tuple goes through the general path and gives "()".
  if (items.size() == 1) {
    QOR_TRY(r.put("("));
    QOR_TRY(r.cloned(items[0]));
    return r.put(",)");
  }
  QOR_TRY(r.put("("));
  QOR_TRY(write_items(r, [&](std::size_t i) -> std::optional<Value> {
    if (i >= items.size()) return std::nullopt;
    return items[i];
  }));
  return r.put(")");
}

// Copies of a deque's items, under the memory limit.
std::expected<std::vector<Value>, RunError> deque_copies(Heap& heap, HeapId id) {
  const auto& d = std::get<DequeData>(heap.get(id));
  // The size is checked before the reserve, so a deque too large for the limit fails before the
  // copy allocates anything.
  if (auto ok = heap.tracker().check_result_size(d.length * sizeof(Value)); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  std::vector<Value> out;
  out.reserve(d.length);
  for (std::size_t i = 0; i < d.length; ++i) {
    // The ring may wrap: with start 6 and capacity 8, item 3 is at (6 + 3) % 8 = 1. An empty deque
    // never enters the loop, so a capacity of 0 is never used as a divisor.
    out.push_back(heap.clone_value(d.ring[(d.start + i) % d.capacity]));
  }
  return out;
}

Written repr_deque(Render& r, HeapId id) {
  QOR_TRY(r.put("deque("));
  // The bound is copied out here, before any item is rendered, because it is written after the
  // items, when program code may already have run.
  std::optional<std::size_t> maxlen = std::get<DequeData>(r.heap.get(id)).maxlen;
  {
    // This block limits the nesting level to the items. At the depth limit only the item part is
    // replaced, so a bounded deque still shows its bound, as in "deque(..., maxlen=5)".
    auto level = r.enter();
    if (!level) {
      QOR_TRY(r.put("..."));
    } else {
      // Unlike the list writer, this one renders from a snapshot: changes made to the deque by an
      // item's "__repr__" do not show in this text.
      auto items = QOR_TRY(deque_copies(r.heap, id));
      if (auto w = r.put("["); !w) {
        // The copies belong to this function until write_owned_items takes them over, so a failure
        // in between has to release them here.
        for (Value v : items) r.heap.release(v);
        return w;
      }
      QOR_TRY(write_owned_items(r, items));
      QOR_TRY(r.put("]"));
    }
  }
  if (maxlen) {
    QOR_TRY(r.putf(", maxlen={}", *maxlen));
  }
  return r.put(")");
}

Written repr_namedtuple(Render& r, const NamedTupleRecord& rec) {
  auto level = r.enter();
  if (!level) return r.put("...");
  QOR_TRY(r.putf("{}(", r.name_text(rec.type_name)));
  for (std::size_t i = 0; i < rec.items.size(); ++i) {
    if (i > 0) {
      QOR_TRY(r.put(", "));
    }
    // An item beyond the recorded field names gets an empty name and is written as "=value", which
    // avoids an index past the end of field_names.
    std::string field = i < rec.field_names.size() ? r.name_text(rec.field_names[i]) : "";
    QOR_TRY(r.putf("{}=", field));
    QOR_TRY(r.cloned(rec.items[i]));
  }
  return r.put(")");
}

// The braces form of a dict's entries, by position.
Written repr_dict_braces(Render& r, HeapId id) {
  // The empty case is settled before a nesting level is asked for, so an empty dict prints "{}"
  // even at the depth limit.
  if (std::get<DictData>(r.heap.get(id)).dict.live == 0) return r.put("{}");
  auto level = r.enter();
  if (!level) return r.put("{...}");
  QOR_TRY(r.put("{"));
  // Counts the entries written, apart from pos, which also steps over removed ones. With entries
  // a, removed, b, the entry b has pos 2 but written 1; separators and the deadline rule go by
  // written.
  std::size_t written = 0;
  for (std::size_t pos = 0;; ++pos) {
    const auto& entries = std::get<DictData>(r.heap.get(id)).dict.entries;
    if (pos >= entries.size()) break;
    // An undefined key marks a slot whose entry was removed; such slots stay in the table but are
    // not part of the dict's contents.
    if (entries[pos].key.is_undefined()) continue;
    if (r.deadline_passed(written)) {
      QOR_TRY(r.timeout_marker());
      break;
    }
    // Key and value are both cloned before either is rendered: the key's "__repr__" may change the
    // dict, after which the entries reference must not be read again.
    Value key = r.heap.clone_value(entries[pos].key);
    Value value = r.heap.clone_value(entries[pos].value);
    // From here each step runs only if the one before succeeded, and the error is returned after
    // the releases, so no path leaks the two clones.
    Written w = written > 0 ? r.put(", ") : Written{};
    if (w) w = r.value(key);
    if (w) w = r.put(": ");
    if (w) w = r.value(value);
    r.heap.release(key);
    r.heap.release(value);
    if (!w) return w;
    ++written;
  }
  return r.put("}");
}

// Orders Counter entries by count, largest first, equal counts in insertion order. Counts that
// are not ordered numbers (other kinds, NaN) follow the numbers in insertion order, which keeps
// the comparison a strict weak order.
std::vector<std::size_t> counter_order(const ValueContext& cx, const std::vector<Value>& counts) {
  // The sort moves positions and not the values, so the caller can use one order for its separate
  // keys and counts vectors.
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), 0);
  auto is_number = [&](const Value& v) {
    switch (v.kind()) {
      case ValueKind::Float:
        return !std::isnan(v.as_float());
      case ValueKind::Bool:
      case ValueKind::Int:
      case ValueKind::InternLongInt:
        return true;
      case ValueKind::Ref:
        return std::holds_alternative<LongIntData>(cx.heap.get(v.as_ref()));
      default:
        return false;
    }
  };
  // Stability is what keeps equal counts in insertion order. For counts 2, 'x', 5, 2 the result is
  // 2, 0, 3, 1: the 5 first, the two 2s as inserted, then the text.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool na = is_number(counts[a]), nb = is_number(counts[b]);
    // With a non-number on either side, only number before non-number counts as "before"; two
    // non-numbers compare as equivalent and keep their order.
    if (!na || !nb) return na && !nb;
    auto c = py_cmp(cx, counts[a], counts[b]);
    // A failed comparison counts as "not before", since a sort predicate has no way to return an
    // error.
    return c && *c == CmpOutcome::Greater;
  });
  return order;
}

Written repr_counter(Render& r, HeapId id) {
  std::size_t live = std::get<DictData>(r.heap.get(id)).dict.live;
  if (live == 0) return r.put("Counter()");
  QOR_TRY(r.put("Counter("));
  auto level = r.enter();
  if (!level) return r.put("{...})");
  const auto& limits = r.heap.tracker().limits();
  // The two vectors below grow with the Counter, so their cost is charged first at 24 per live
  // entry. Under a limit of 2400, 100 entries pass and 101 fail with 2424.
  if (limits.max_memory && live * 24 > *limits.max_memory) {
    return std::unexpected(ResourceError::memory(*limits.max_memory, live * 24).to_run_error());
  }
  std::vector<Value> keys, counts;
  for (const DictEntry& e : std::get<DictData>(r.heap.get(id)).dict.entries) {
    if (e.key.is_undefined()) continue;
    keys.push_back(r.heap.clone_value(e.key));
    counts.push_back(r.heap.clone_value(e.value));
  }
  std::vector<std::size_t> order = counter_order(r.cx, counts);
  // All writes from here go through w and none returns early, because keys and counts must be
  // released below whatever the outcome.
  Written w = r.put("{");
  for (std::size_t p = 0; w && p < order.size(); ++p) {
    if (r.deadline_passed(p)) {
      w = r.timeout_marker();
      break;
    }
    if (p > 0) w = r.put(", ");
    if (w) w = r.value(keys[order[p]]);
    if (w) w = r.put(": ");
    if (w) w = r.value(counts[order[p]]);
  }
  for (Value v : keys) r.heap.release(v);
  for (Value v : counts) r.heap.release(v);
  if (!w) return w;
  return r.put("})");
}

Written repr_dict(Render& r, HeapId id, const DictRecord& d) {
  // The slot selects the form: absent for a plain dict, kCounterMark for a Counter, and otherwise
  // the factory of a defaultdict, where an undefined value is written as None.
  if (!d.kind_slot) return repr_dict_braces(r, id);
  if (d.kind_slot->bits_equal(kCounterMark)) return repr_counter(r, id);
  QOR_TRY(r.put("defaultdict("));
  // Copied out of the record, since rendering the factory may run program code; the entries are
  // then looked up again by id.
  Value factory = *d.kind_slot;
  Written w = factory.is_undefined() ? r.put("None") : r.cloned(factory);
  if (!w) return w;
  QOR_TRY(r.put(", "));
  QOR_TRY(repr_dict_braces(r, id));
  return r.put(")");
}

KeyContext key_context(const ValueContext& cx) {
  // The lambdas capture cx by reference, so the returned context must not outlive it.
  return KeyContext{
      cx.heap, cx.interns,
      [&cx](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
        auto h = QOR_TRY(hash_value(v, cx.heap, cx.interns, cx.program_call()));
        // A hash of 0 is passed on as no hash at all, so callers of this hook never see 0 as a
        // value.
        if (h == 0) return std::optional<StoredHash>();
        return std::optional<StoredHash>(h);
      },
      [](const Value&, const Value&) -> std::expected<bool, RunError> { return false; },
      [&cx]() -> std::expected<void, RunError> {
        if (auto t = cx.heap.tracker().check_time(); !t) {
          return std::unexpected(t.error().to_run_error());
        }
        return {};
      }};
}

enum class ViewKind { Keys, Items, Values };

Written repr_dict_view(Render& r, HeapId dict, ViewKind kind) {
  // Both tables are indexed by the numeric value of ViewKind and must keep the order Keys, Items,
  // Values.
  static constexpr std::string_view kPrefix[] = {"dict_keys([", "dict_items([", "dict_values(["};
  static constexpr const char* kNotDict[] = {"dict_keys view must always reference a dict",
                                             "dict_items view must always reference a dict",
                                             "dict_values view must always reference a dict"};
  auto k = static_cast<std::size_t>(kind);
  QOR_TRY(r.put(kPrefix[k]));
  if (!std::holds_alternative<DictData>(r.heap.get(dict))) throw InternalFault(kNotDict[k]);
  // A view has no shortened form: when no further level can be entered, the whole repr fails with
  // that error, where the other containers print a depth text.
  auto guard = NestedLevel::enter(r.heap.tracker());
  if (!guard) return std::unexpected(guard.error().to_run_error());
  KeyContext kc = key_context(r.cx);
  DictWalk walk = dict_walk(r.heap, dict);
  for (std::size_t n = 0;; ++n) {
    auto pos = QOR_TRY(dict_iter_next(kc, walk));
    if (!pos) break;
    const DictEntry& e = std::get<DictData>(r.heap.get(dict)).dict.entries[*pos];
    // Both halves are cloned for every view kind, before anything is rendered, so e is not read
    // after program code may have changed the dict.
    Value key = r.heap.clone_value(e.key);
    Value value = r.heap.clone_value(e.value);
    Written w = n > 0 ? r.put(", ") : Written{};
    if (w) {
      switch (kind) {
        case ViewKind::Keys:
          w = r.value(key);
          break;
        case ViewKind::Values:
          w = r.value(value);
          break;
        case ViewKind::Items:
          // A pair is written straight from its two halves, with no tuple allocated, so it takes
          // no nesting level of its own.
          w = r.put("(");
          if (w) w = r.value(key);
          if (w) w = r.put(", ");
          if (w) w = r.value(value);
          if (w) w = r.put(")");
          break;
      }
    }
    r.heap.release(key);
    r.heap.release(value);
    if (!w) return w;
  }
  return r.put("])");
}

Written repr_set(Render& r, HeapId id, const SetRecord& set, std::string_view name) {
  // An empty set is written as a call, "set()" or "frozenset()", because "{}" is the text of an
  // empty dict.
  if (set.live == 0) return r.putf("{}()", name);
  auto level = r.enter();
  if (!level) return r.put("{...}");
  bool named = name != "set";
  if (named) {
    QOR_TRY(r.putf("{}(", name));
  }
  const auto& limits = r.heap.tracker().limits();
  // The copy made below is charged in advance at 16 per member; a set over the memory limit fails
  // before the vector is reserved.
  if (limits.max_memory && set.live * 16 > *limits.max_memory) {
    return std::unexpected(ResourceError::memory(*limits.max_memory, set.live * 16).to_run_error());
  }
  std::vector<Value> items;
  items.reserve(set.live);
  std::size_t p = 0;
  // All members are cloned before the first is rendered, so the borrowed set record is not read
  // again once program code can run.
  for (const SetEntry& e : set.members) {
    if (e.value.is_undefined()) continue;
    // The time is checked at p = 63, 127 and so on, so sets under 64 members skip it. A timeout
    // here is an error, not a marker, and the clones made so far are released first.
    if (p % 64 == 63) {
      if (auto t = r.heap.tracker().check_time(); !t) {
        for (Value v : items) r.heap.release(v);
        return std::unexpected(t.error().to_run_error());
      }
    }
    items.push_back(r.heap.clone_value(e.value));
    ++p;
  }
  (void)id;
  if (auto w = r.put("{"); !w) {
    for (Value v : items) r.heap.release(v);
    return w;
  }
  QOR_TRY(write_owned_items(r, items));
  return r.put(named ? "})" : "}");
}

std::string optional_int(const std::optional<int64_t>& v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

}  // namespace

bool is_container_kind(HeapKind k) {
  // These kinds must match the cases of repr_container, which throws for a kind listed here that
  // it does not handle.
  switch (k) {
    case HeapKind::List:
    case HeapKind::Deque:
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
    case HeapKind::NamedTupleClass:
    case HeapKind::Dict:
    case HeapKind::DictKeys:
    case HeapKind::DictItems:
    case HeapKind::DictValues:
    case HeapKind::Set:
    case HeapKind::FrozenSet:
    case HeapKind::Range:
    case HeapKind::Slice:
      return true;
    default:
      return false;
  }
}

Written repr_container(Render& r, HeapId id, const HeapData& d) {
  // Writers that re-read their object while writing get the id; tuples and named tuples are read
  // through d, which stays valid because the caller keeps the entry alive.
  switch (heap_kind(d)) {
    case HeapKind::List:
      return repr_list(r, id);
    case HeapKind::Deque:
      return repr_deque(r, id);
    case HeapKind::Tuple:
      return repr_tuple(r, std::get<TupleData>(d).items);
    case HeapKind::NamedTuple:
      return repr_namedtuple(r, *std::get<NamedTupleData>(d).rec);
    case HeapKind::NamedTupleClass:
      return r.putf("<class '{}'>", r.name_text(std::get<NamedTupleClassData>(d).rec->type_name));
    case HeapKind::Dict:
      return repr_dict(r, id, std::get<DictData>(d).dict);
    case HeapKind::DictKeys:
      return repr_dict_view(r, std::get<DictKeysData>(d).dict, ViewKind::Keys);
    case HeapKind::DictItems:
      return repr_dict_view(r, std::get<DictItemsData>(d).dict, ViewKind::Items);
    case HeapKind::DictValues:
      return repr_dict_view(r, std::get<DictValuesData>(d).dict, ViewKind::Values);
    case HeapKind::Set:
      return repr_set(r, id, std::get<SetData>(d).set, "set");
    case HeapKind::FrozenSet:
      return repr_set(r, id, std::get<FrozenSetData>(d).set, "frozenset");
    case HeapKind::Range: {
      const auto& g = std::get<RangeData>(d);
      // A step of 1 is left out, "range(0, 5)", while any other is shown, "range(0, 5, 2)".
      if (g.step == 1) return r.putf("range({}, {})", g.start, g.stop);
      return r.putf("range({}, {}, {})", g.start, g.stop, g.step);
    }
    case HeapKind::Slice: {
      const auto& s = std::get<SliceData>(d);
      // A slice shows all three parts, with None for an absent one: "slice(None, 5, None)".
      return r.putf("slice({}, {}, {})", optional_int(s.start), optional_int(s.stop),
                    optional_int(s.step));
    }
    default:
      throw InternalFault("container writer for a non-container");
  }
}

}  // namespace qor::interp
