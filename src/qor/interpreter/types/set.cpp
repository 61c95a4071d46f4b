/*
 * Implements the methods of set and frozenset, and the set algebra beneath them. set_call_attr
 * picks the method and unpacks its arguments; the algebra walks one operand, looks its elements up
 * in the other and collects the result in a SetRecord, which new_set_value turns into a heap
 * value. An operand is either a heap set, looked up by id at each access, or a temporary record
 * owned by the caller. Hashing and comparing elements can run program code, so references into a
 * heap set are not kept across those steps. A record does not release its elements by itself: it
 * must end in new_set_value or release_set_record.
 */
#include "qor/interpreter/types/set.hpp"

#include "qor/interpreter/types/hash_table.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/key_error.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Result = std::expected<Value, RunError>;
using RecordResult = std::expected<SetRecord, RunError>;

// The reference is good only until program code may have run; callers ask again after each such
// step. A temporary record must outlive the operand that points to it.
const SetRecord& operand_record(Heap& heap, SetOperand s) {
  return s.id ? set_record(heap, *s.id) : *s.temp;
}

// Counts live elements, whereas members.size() also includes the slots of removed ones.
std::size_t operand_len(Heap& heap, SetOperand s) { return operand_record(heap, s).live; }

// Calls `visit(element)` with a held clone of each element of `s`, in entry order, up to the
// entry count the operand had when the walk began; stops early when `visit` answers true.
// The entries are re-read at every step, so an operand shrunk meanwhile ends the walk.
template <class Visit>
std::expected<void, RunError> walk(ContainerContext& cx, SetOperand s, Visit visit) {
  // Fixing the bound here keeps elements appended during the walk from being visited, so a visitor
  // that grows the operand cannot make the walk endless.
  std::size_t bound = operand_record(cx.heap, s).members.size();
  uint64_t steps = 0;
  for (std::size_t pos = 0; pos < bound; ++pos) {
    const SetRecord& r = operand_record(cx.heap, s);
    if (pos >= r.members.size()) break;
    // An undefined value marks the slot of a removed element.
    if (r.members[pos].value.is_undefined()) continue;
    // Checks the time limit at intervals. No clone is held yet, so the early return has nothing to
    // release.
    if (is_check_step(steps++)) {
      QOR_TRY(cx.deadline());
    }
    // The clone keeps the element alive if program code run by `visit` removes it from the
    // operand. `r` must not be used after that call.
    Value v = cx.heap.clone_value(r.members[pos].value);
    auto stop = visit(v);
    cx.heap.release(v);
    if (!stop) return std::unexpected(std::move(stop.error()));
    if (*stop) break;
  }
  return {};
}

// Whether `v` (hashed again) is in `s`.
std::expected<bool, RunError> hashed_in(ContainerContext& cx, SetOperand s, const Value& v) {
  auto h = QOR_TRY(set_element_hash(cx, v));
  auto f = QOR_TRY(operand_contains(cx, s, v, h));
  return f.has_value();
}

// The elements of `from` that are (keep_found) or are not in `other`, added to `out`.
std::expected<void, RunError> filter_into(ContainerContext& cx, SetRecord& out, SetOperand from,
                                          SetOperand other, bool keep_found) {
  return walk(cx, from, [&](const Value& v) -> std::expected<bool, RunError> {
    auto in = QOR_TRY(hashed_in(cx, other, v));
    if (in == keep_found) {
      QOR_TRY(record_add(cx, out, cx.heap.clone_value(v)));
    }
    return false;
  });
}

// Common end of the builders: on failure the partly filled record is released, because its
// elements have no other owner.
RecordResult finish(ContainerContext& cx, SetRecord out, std::expected<void, RunError> r) {
  if (!r) {
    release_set_record(cx.heap, out);
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// Consumes `x`. The length hint is checked against the memory limit before anything is reserved,
// and kPresizeCap bounds the reservation, so an overstated hint cannot claim large storage up
// front.
RecordResult build_from_iterable(ContainerContext& cx, Value x, uint64_t threshold,
                                 std::size_t item_bytes) {
  auto it = py_iter(cx, x);
  cx.heap.release(x);
  if (!it) return std::unexpected(std::move(it.error()));
  uint64_t hint = length_hint(cx, *it);
  if (auto p = precheck_presize(cx.heap, hint, threshold, item_bytes); !p) {
    cx.heap.release(*it);
    return std::unexpected(std::move(p.error()));
  }
  SetRecord out =
      set_with_capacity(static_cast<std::size_t>(std::min<uint64_t>(hint, kPresizeCap)));
  // Errors are kept here instead of being returned from the loop, so the iterator is released and
  // the partial record cleaned up on one path.
  std::expected<void, RunError> status;
  {
    // The inner scope ends the cursor before the iterator it works on is released below.
    IterCursor cursor(cx.heap, *it);
    for (;;) {
      auto item = cursor.next(cx);
      if (!item) {
        status = std::unexpected(std::move(item.error()));
        break;
      }
      // An empty item means the iterator is exhausted. Otherwise record_add takes over the item,
      // whether or not it ends up in the record.
      if (!*item) break;
      auto a = record_add(cx, out, **item);
      if (!a) {
        status = std::unexpected(std::move(a.error()));
        break;
      }
    }
  }
  cx.heap.release(*it);
  return finish(cx, std::move(out), std::move(status));
}

// Drops the slots of removed elements and keeps each stored hash beside its clone, so no
// `__hash__` has to run for the copy.
std::vector<SetEntry> clone_entries(Heap& heap, const SetRecord& r) {
  std::vector<SetEntry> out;
  out.reserve(r.live);
  for (const SetEntry& e : r.members) {
    if (!e.value.is_undefined()) out.push_back({heap.clone_value(e.value), e.hash});
  }
  return out;
}

bool is_set_kind(const Heap& heap, const Value& v) {
  if (!v.is_ref()) return false;
  const HeapData& d = heap.get(v.as_ref());
  return std::holds_alternative<SetData>(d) || std::holds_alternative<FrozenSetData>(d);
}

Result none_or(std::expected<void, RunError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Value::none();
}

// `op` is 0 for union, 1 for intersection, 2 for difference and anything else for symmetric
// difference. `arg` is consumed and first turned into a record of its own, so passing the receiver
// as its own argument works. The result has the kind of the receiver.
Result algebra_method(ContainerContext& cx, HeapId recv, bool frozen, int op, Value arg) {
  auto b = QOR_TRY(set_from_value(cx, arg));
  SetOperand a = SetOperand::heap_set(recv), bo = SetOperand::record(b);
  RecordResult r = op == 0   ? set_union(cx, a, bo)
                   : op == 1 ? set_intersection(cx, a, bo)
                   : op == 2 ? set_difference(cx, a, bo)
                             : set_symmetric_difference(cx, a, bo);
  // Released before `r` is examined, so success and failure both free the copy.
  release_set_record(cx.heap, b);
  if (!r) return std::unexpected(std::move(r.error()));
  return new_set_value(cx.heap, std::move(*r), frozen);
}

// issubset (0), issuperset (1), isdisjoint (2) on copies of both sides.
Result subset_test(ContainerContext& cx, HeapId recv, const Value& arg, int test) {
  RecordResult other =
      is_set_kind(cx.heap, arg)
          ? RecordResult(set_from_unique(clone_entries(cx.heap, set_record(cx.heap, arg.as_ref()))))
          : set_from_iterable(cx, cx.heap.clone_value(arg));
  if (!other) return std::unexpected(std::move(other.error()));
  SetRecord self = set_copy(cx.heap, set_record(cx.heap, recv));
  SetOperand so = SetOperand::record(self), oo = SetOperand::record(*other);
  std::expected<bool, RunError> answer = true;
  if (test == 2) {
    answer = set_is_disjoint(cx, so, oo);
  } else {
    // issubset walks the receiver and searches the argument; issuperset swaps them. For {1,
    // 2}.issuperset([2, 5]) the walk finds 2, misses 5 and stops with false. An empty walked side
    // leaves the answer true.
    SetOperand walked = test == 0 ? so : oo, searched = test == 0 ? oo : so;
    auto w = walk(cx, walked, [&](const Value& v) -> std::expected<bool, RunError> {
      auto in = QOR_TRY(hashed_in(cx, searched, v));
      if (!in) answer = false;
      return !in;
    });
    if (!w) answer = std::unexpected(std::move(w.error()));
  }
  release_set_record(cx.heap, self);
  release_set_record(cx.heap, *other);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Value::from_bool(*answer);
}

// Collects all new elements before the first insertion, so s.update(s) does not read a set that is
// growing, and an iterable that fails midway leaves the set unchanged.
Result do_update(ContainerContext& cx, HeapId set, Value arg) {
  std::vector<SetEntry> entries;
  if (is_set_kind(cx.heap, arg)) {
    entries = clone_entries(cx.heap, set_record(cx.heap, arg.as_ref()));
    cx.heap.release(arg);
  } else {
    auto r = QOR_TRY(set_from_iterable(cx, arg));
    entries = std::move(r.members);
  }
  std::expected<void, RunError> status;
  for (SetEntry& e : entries) {
    if (e.value.is_undefined()) continue;
    // After a failed insertion the remaining elements are still owned here and must be released.
    // Those inserted earlier stay in the set.
    if (!status) {
      cx.heap.release(e.value);
      continue;
    }
    auto ins = set_insert_new(cx, set, e.value);
    if (!ins) status = std::unexpected(std::move(ins.error()));
  }
  return none_or(std::move(status));
}

// The record is made a consistent empty set before any element is released, so nothing reached
// through a release can see half-cleared state. The index keeps its size and has its slots reset.
void clear_set(Heap& heap, HeapId set) {
  SetRecord& s = set_record(heap, set);
  std::vector<SetEntry> old = std::move(s.members);
  s.members = {};
  std::fill(s.index.begin(), s.index.end(), DictRecord::kIndexEmpty);
  s.live = 0;
  s.removed = 0;
  for (SetEntry& e : old) heap.release(e.value);
}

}  // namespace

// Consumes `v` on every path. Answers true when it was added and false when an equal element was
// already there; the earlier one is kept, so adding 1.0 to a record with 1 leaves 1.
std::expected<bool, RunError> record_add(ContainerContext& cx, SetRecord& r, Value v) {
  auto h = set_element_hash(cx, v);
  if (!h) {
    cx.heap.release(v);
    return std::unexpected(std::move(h.error()));
  }
  auto found = table_find(
      cx, [&]() -> SetRecord& { return r; }, v, *h);
  if (!found || *found) {
    cx.heap.release(v);
    if (!found) return std::unexpected(std::move(found.error()));
    return false;
  }
  // A record under construction is no heap entry yet: what it holds, with what it is about to
  // grow by, must fit the run's bound on its own.
  if (std::size_t grow = table_append_growth(r); grow != 0) [[unlikely]] {
    // Capacity is counted, not size, because reserved storage takes memory even while unused.
    std::size_t held =
        r.members.capacity() * sizeof(SetEntry) + r.index.capacity() * sizeof(int32_t);
    if (auto ok = cx.heap.tracker().check_growth(held + grow); !ok) {
      cx.heap.release(v);
      return std::unexpected(ok.error().to_run_error());
    }
  }
  table_append(r, SetEntry{v, *h});
  return true;
}

// `h` must be the hash of `v`; it is not computed again. A heap set is searched by id so that it
// can be read anew if a comparison changes it.
std::expected<std::optional<std::size_t>, RunError> operand_contains(ContainerContext& cx,
                                                                     SetOperand s, const Value& v,
                                                                     StoredHash h) {
  if (s.id) return set_contains_hashed(cx, *s.id, v, h);
  return table_find(
      cx, [&]() -> const SetRecord& { return *s.temp; }, v, h);
}

// Starting from a copy of `a` puts its elements first and keeps them when `b` has equal ones: {1,
// 2} and {2, 3} give 1, 2, 3.
RecordResult set_union(ContainerContext& cx, SetOperand a, SetOperand b) {
  SetRecord out = set_copy(cx.heap, operand_record(cx.heap, a));
  auto r = walk(cx, b, [&](const Value& v) -> std::expected<bool, RunError> {
    QOR_TRY(record_add(cx, out, cx.heap.clone_value(v)));
    return false;
  });
  return finish(cx, std::move(out), std::move(r));
}

// Walks the smaller side to save lookups, and `b` when the sizes are equal. The result takes its
// elements from the walked side: {1, 2} and {2.0, 3} give 2.0.
RecordResult set_intersection(ContainerContext& cx, SetOperand a, SetOperand b) {
  bool iterate_a = operand_len(cx.heap, a) < operand_len(cx.heap, b);
  SetRecord out;
  auto r = filter_into(cx, out, iterate_a ? a : b, iterate_a ? b : a, true);
  return finish(cx, std::move(out), std::move(r));
}

RecordResult set_difference(ContainerContext& cx, SetOperand a, SetOperand b) {
  SetRecord out;
  auto r = filter_into(cx, out, a, b, false);
  return finish(cx, std::move(out), std::move(r));
}

// Two passes: what `a` has alone, then what `b` has alone. {1, 2} and {2, 3} give 1, then 3. The
// second pass is skipped after an error, and finish releases what the first one collected.
RecordResult set_symmetric_difference(ContainerContext& cx, SetOperand a, SetOperand b) {
  SetRecord out;
  auto r = filter_into(cx, out, a, b, false);
  if (r) r = filter_into(cx, out, b, a, false);
  return finish(cx, std::move(out), std::move(r));
}

// Walks the smaller side, `a` when the sizes are equal, and stops at the first shared element. An
// empty side gives true without a lookup.
std::expected<bool, RunError> set_is_disjoint(ContainerContext& cx, SetOperand a, SetOperand b) {
  bool walk_b = operand_len(cx.heap, b) < operand_len(cx.heap, a);
  SetOperand walked = walk_b ? b : a, searched = walk_b ? a : b;
  bool disjoint = true;
  QOR_TRY(walk(cx, walked, [&](const Value& v) -> std::expected<bool, RunError> {
    auto in = hashed_in(cx, searched, v);
    if (!in) return std::unexpected(std::move(in.error()));
    if (*in) disjoint = false;
    return *in;
  }));
  return disjoint;
}

RecordResult set_from_iterable(ContainerContext& cx, Value x) {
  return build_from_iterable(cx, x, 4'166, 24);
}

// Differs from set_from_iterable only in the threshold and item size given to the presize check.
RecordResult set_collect_operand(ContainerContext& cx, Value x) {
  return build_from_iterable(cx, x, 3'125, 32);
}

// Consumes `x`. The elements of an existing set are already distinct, so they are copied with
// their hashes, and neither `__hash__` nor `__eq__` runs; other values go through iteration.
RecordResult set_from_value(ContainerContext& cx, Value x) {
  if (is_set_kind(cx.heap, x)) {
    SetRecord r = set_from_unique(clone_entries(cx.heap, set_record(cx.heap, x.as_ref())));
    cx.heap.release(x);
    return r;
  }
  return set_from_iterable(cx, x);
}

std::expected<Value, RunError> new_set_value(Heap& heap, SetRecord rec, bool frozen) {
  auto id =
      frozen ? heap.alloc(FrozenSetData{std::move(rec), 0}) : heap.alloc(SetData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// Leaves `rec` as a valid empty record before the first release, so a second call on it has
// nothing left to do.
void release_set_record(Heap& heap, SetRecord& rec) {
  std::vector<SetEntry> old = std::move(rec.members);
  rec = SetRecord{};
  for (SetEntry& e : old) heap.release(e.value);
}

// Works in two stages: the first switch holds the methods both kinds share, the second those that
// change the set. The helper lambdas each consume `args`, so exactly one of them may run on any
// path.
std::expected<Value, RunError> set_call_attr(ContainerContext& cx, HeapId set, const Value& name,
                                             ArgValues&& args) {
  bool frozen = std::holds_alternative<FrozenSetData>(cx.heap.get(set));
  std::string_view type = frozen ? "frozenset" : "set";
  auto method = static_method_name(name);
  auto no_method = [&]() -> Result {
    return std::unexpected(no_method_error(cx, type, name, std::move(args)));
  };
  if (!method) return no_method();
  // Builds the qualified name for argument errors, such as "frozenset.union() takes exactly one
  // argument (2 given)".
  auto display = [&](std::string_view m) { return std::string(type) + "." + std::string(m); };
  auto one = [&](std::string_view m) { return expect_one_arg(cx, std::move(args), display(m)); };
  auto none = [&](std::string_view m) { return expect_no_args(cx, std::move(args), display(m)); };
  switch (*method) {
    case StaticString::Copy: {
      QOR_TRY(none("copy"));
      return new_set_value(cx.heap, set_copy(cx.heap, set_record(cx.heap, set)), frozen);
    }
    case StaticString::Union:
    case StaticString::Intersection:
    case StaticString::Difference:
    case StaticString::SymmetricDifference: {
      int op = *method == StaticString::Union          ? 0
               : *method == StaticString::Intersection ? 1
               : *method == StaticString::Difference   ? 2
                                                       : 3;
      auto x = QOR_TRY(one(static_string_text(static_cast<uint16_t>(*method))));
      return algebra_method(cx, set, frozen, op, x);
    }
    case StaticString::Issubset:
    case StaticString::Issuperset:
    case StaticString::Isdisjoint: {
      int test = *method == StaticString::Issubset     ? 0
                 : *method == StaticString::Issuperset ? 1
                                                       : 2;
      auto x = QOR_TRY(one(static_string_text(static_cast<uint16_t>(*method))));
      auto r = subset_test(cx, set, x, test);
      // subset_test only borrows its argument, unlike algebra_method above, so the release happens
      // here.
      cx.heap.release(x);
      return r;
    }
    default:
      break;
  }
  // A frozenset stops here, so asking it for `add` gives the same attribute error as an unknown
  // name, and nothing below can alter one.
  if (frozen) return no_method();
  switch (*method) {
    case StaticString::Pop: {
      QOR_TRY(none("pop"));
      if (auto v = set_pop_last(cx.heap, set)) return *v;
      return std::unexpected(key_error_with_text(cx.heap, "pop from an empty set"));
    }
    case StaticString::Clear:
      QOR_TRY(none("clear"));
      clear_set(cx.heap, set);
      return Value::none();
    case StaticString::Add: {
      auto x = QOR_TRY(one("add"));
      // The set takes over `x`, so there is no release here. Adding an element that is already
      // present is no error.
      QOR_TRY(set_insert_new(cx, set, x));
      return Value::none();
    }
    case StaticString::Remove:
    case StaticString::Discard: {
      bool remove = *method == StaticString::Remove;
      auto x = QOR_TRY(one(remove ? "remove" : "discard"));
      auto r = set_remove_value(cx, set, x);
      // The outcome is stored rather than returned at once, because missing_key_error still needs
      // `x`, which is released last. A missing element is an error for remove and None for
      // discard.
      std::expected<Value, RunError> out = Value::none();
      if (!r) {
        out = std::unexpected(std::move(r.error()));
      } else if (!*r && remove) {
        out = std::unexpected(missing_key_error(cx, x));
      }
      cx.heap.release(x);
      return out;
    }
    case StaticString::Update: {
      auto x = QOR_TRY(one("update"));
      return do_update(cx, set, x);
    }
    default:
      return no_method();
  }
}

}  // namespace qor::interp
