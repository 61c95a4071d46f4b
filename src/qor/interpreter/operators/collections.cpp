// The set algebra of the operators on set, frozenset and the keys and items views, dict union,
// the multiset arithmetic of Counter, and the in-place forms that mutate a list, deque, set,
// dict or Counter. Program `__hash__`, `__eq__` and iteration may run inside: every container
// is re-read after each hook call and no pointer into a payload is kept across one.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/set.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Pairs = std::vector<std::pair<Value, Value>>;
using Status = std::expected<void, RunError>;

// The operand kinds that the dispatch in `collection_binary` tells apart. Set and FrozenSet stay
// separate because the result of a set operation takes the kind of its left operand, and because
// `view_and` has a shortcut for Set alone.
enum class CKind : uint8_t { Other, Set, FrozenSet, Keys, Items, Dict };

// A value that is not a heap reference has no payload to look at, so it is Other before the heap
// is touched. A Counter or defaultdict also answers Dict; `dict_kind` tells them apart afterwards.
CKind ckind(const Heap& heap, const Value& v) {
  if (!v.is_ref()) return CKind::Other;
  switch (heap_kind(heap.get(v.as_ref()))) {
    case HeapKind::Set:
      return CKind::Set;
    case HeapKind::FrozenSet:
      return CKind::FrozenSet;
    case HeapKind::DictKeys:
      return CKind::Keys;
    case HeapKind::DictItems:
      return CKind::Items;
    case HeapKind::Dict:
      return CKind::Dict;
    default:
      return CKind::Other;
  }
}

bool is_counter(const Heap& heap, const Value& v) {
  if (ckind(heap, v) != CKind::Dict) return false;
  // The `std::get` cannot throw here, since the kind check above has established a dict payload.
  return dict_kind(std::get<DictData>(heap.get(v.as_ref())).dict) == DictKind::Counter;
}

// Callers must have checked for Keys or Items first; any other heap kind raises InternalFault, not
// an error of the running program.
HeapId view_dict_id(const Heap& heap, const Value& view) {
  const HeapData& d = heap.get(view.as_ref());
  if (const auto* k = std::get_if<DictKeysData>(&d)) return k->dict;
  if (const auto* i = std::get_if<DictItemsData>(&d)) return i->dict;
  throw InternalFault("a keys or items view was expected");
}

// Cleanup for a loop that stops early. The entries before `from` have already been handed on or
// released by the caller, so only the tail is released. A loop failing at index 2 of 5 passes 3,
// and pairs 3 and 4 are released here.
void release_from(Heap& heap, Pairs& pairs, std::size_t from) {
  for (std::size_t i = from; i < pairs.size(); ++i) {
    heap.release(pairs[i].first);
    heap.release(pairs[i].second);
  }
  pairs.clear();
}

// ---- sets and views ----

// A set record of the distinct items of any iterable, first occurrences kept.
std::expected<SetRecord, RunError> collect_record(OperatorContext& ocx, const Value& v) {
  // `collect` returns new references, so from here each item must either enter the record or be
  // released.
  auto items = ocx.collect(v);
  if (!items) return std::unexpected(std::move(items.error()));
  // The size is checked before any memory is reserved for the record. On refusal no item has moved
  // yet, so all of them are released.
  if (auto p = precheck_presize(ocx.cx.heap, items->size(), 3'125, 32); !p) {
    for (Value x : *items) ocx.cx.heap.release(x);
    return std::unexpected(std::move(p.error()));
  }
  // The initial capacity is capped at `kPresizeCap`, so a larger input starts with the cap and the
  // record grows as distinct items arrive. With many duplicates the final size may be far below
  // the item count.
  SetRecord out = set_with_capacity(std::min<std::size_t>(items->size(), kPresizeCap));
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto a = record_add(ocx.cx, out, (*items)[i]); !a) {
      // Cleanup starts at i + 1 because `record_add` takes over item i even when it fails. The
      // items added earlier belong to `out` and go with the record.
      for (std::size_t k = i + 1; k < items->size(); ++k) ocx.cx.heap.release((*items)[k]);
      release_set_record(ocx.cx.heap, out);
      return std::unexpected(std::move(a.error()));
    }
  }
  return out;
}

// The right operand of a set or frozenset body: another set (copied without hashing) or a
// keys or items view; nothing for every other kind.
std::expected<std::optional<SetRecord>, RunError> set_like_operand(OperatorContext& ocx,
                                                                   const Value& v) {
  // Three outcomes: an error, a record that the caller must release, or an empty optional meaning
  // that this operand is not accepted and the dispatch may try another body.
  switch (ckind(ocx.cx.heap, v)) {
    case CKind::Set:
    case CKind::FrozenSet: {
      // `set_from_value` is handed a reference of its own, so the operand stays with the caller.
      auto r = QOR_TRY(set_from_value(ocx.cx, ocx.cx.heap.clone_value(v)));
      return std::optional<SetRecord>(std::move(r));
    }
    case CKind::Keys:
    case CKind::Items: {
      auto r = QOR_TRY(dict_view_set_op(ocx.cx, v.as_ref()));
      return std::optional<SetRecord>(std::move(r));
    }
    default:
      return std::optional<SetRecord>();
  }
}

std::expected<SetRecord, RunError> combine(OperatorContext& ocx, BinaryOp op, SetOperand a,
                                           SetOperand b) {
  // The default branch stands for Xor. Callers must therefore pass only the four set operators;
  // `collection_binary` deals with Add before any set body is reached.
  switch (op) {
    case BinaryOp::Or:
      return set_union(ocx.cx, a, b);
    case BinaryOp::And:
      return set_intersection(ocx.cx, a, b);
    case BinaryOp::Sub:
      return set_difference(ocx.cx, a, b);
    default:
      return set_symmetric_difference(ocx.cx, a, b);
  }
}

BodyResult set_body(OperatorContext& ocx, BinaryOp op, const Value& left, const Value& right) {
  // The result kind follows the left operand: frozenset | set gives a frozenset, set | frozenset
  // gives a set.
  bool frozen = ckind(ocx.cx.heap, left) == CKind::FrozenSet;
  auto r = QOR_TRY(set_like_operand(ocx, right));
  if (!r) return std::nullopt;
  // The left set is read in place through its heap id, while the right one is a private record.
  // That record is released before the outcome is examined, so the success and error paths share
  // one cleanup.
  auto out = combine(ocx, op, SetOperand::heap_set(left.as_ref()), SetOperand::record(*r));
  release_set_record(ocx.cx.heap, *r);
  if (!out) return std::unexpected(std::move(out.error()));
  return new_set_value(ocx.cx.heap, std::move(*out), frozen);
}

std::size_t view_length(const Heap& heap, const Value& view) {
  // A view stores no length of its own; it is read from the dict behind it at the time of the
  // call.
  return std::get<DictData>(heap.get(view_dict_id(heap, view))).dict.live;
}

// Whether the view holds `m` (borrowed): a key by lookup, an item as a 2-tuple whose key is
// present with an equal value. Hashing an unhashable key is the TypeError it is.
std::expected<bool, RunError> view_holds(OperatorContext& ocx, const Value& view, const Value& m) {
  Heap& heap = ocx.cx.heap;
  bool items = ckind(heap, view) == CKind::Items;
  HeapId dict = view_dict_id(heap, view);
  if (!items) {
    // `dict_get` hands back a new reference to the stored value. Only its presence matters for a
    // keys view, so it is dropped at once.
    auto stored = QOR_TRY(dict_get(ocx.cx, dict, m));
    if (!stored) return false;
    heap.release(*stored);
    return true;
  }
  // Only a 2-tuple can equal an item.
  const auto* t = m.is_ref() ? std::get_if<TupleData>(&heap.get(m.as_ref())) : nullptr;
  // Anything but a 2-tuple is simply not a member, so the answer is false without hashing and
  // without an error.
  if (!t || t->items.size() != 2) return false;
  // The lookup below may run program code, after which `t` may no longer be valid. Key and value
  // are therefore cloned into owners first, and `t` is not used again. The owners also release
  // them on each return path.
  OwnedValue key(heap, heap.clone_value(t->items[0]));
  OwnedValue want(heap, heap.clone_value(t->items[1]));
  auto stored = QOR_TRY(dict_get(ocx.cx, dict, key.get()));
  if (!stored) return false;
  OwnedValue found(heap, *stored);
  return ocx.cx.eq(found.get(), want.get());
}

// view & other (either order, the result a set): when `other` is a set at least as large as
// the view, the view's members as a set (every item hashed: an item holding a list is the
// unhashable TypeError) intersected with it; otherwise the members of `other`, in its order,
// that the view holds, the larger of two views being the one probed.
BodyResult view_and(OperatorContext& ocx, Value view, Value other) {
  Heap& heap = ocx.cx.heap;
  CKind ok = ckind(heap, other);
  // For a view of 3 members and a set of 10, the 3 members become a record that is intersected
  // with the set. With a view of 10 and a set of 3, control goes on to walk the 3 set members and
  // probe the view. A frozenset takes the second path whatever its size.
  if (ok == CKind::Set &&
      view_length(heap, view) <= std::get<SetData>(heap.get(other.as_ref())).set.live) {
    auto a = QOR_TRY(dict_view_set_op(ocx.cx, view.as_ref()));
    auto out =
        set_intersection(ocx.cx, SetOperand::heap_set(other.as_ref()), SetOperand::record(a));
    release_set_record(heap, a);
    if (!out) return std::unexpected(std::move(out.error()));
    return new_set_value(heap, std::move(*out), false);
  }
  if ((ok == CKind::Keys || ok == CKind::Items) &&
      view_length(heap, other) > view_length(heap, view)) {
    // After the swap `other` is the shorter view and is the one walked, so the result order
    // follows it. `ok` still describes the old operand and must not be used below this point.
    // Views of equal length are not swapped.
    std::swap(view, other);
  }
  // The members are taken as a list of new references before any probe, so program code run by
  // hashing or comparison cannot disturb this walk.
  auto members = QOR_TRY(ocx.collect(other));
  SetRecord out;
  Status status;
  std::size_t pos = 0;
  // Each member has one fate: `record_add` takes it, or it is released here. The increment also
  // runs after a failing round, so on leaving the loop `pos` is the first untouched member and the
  // loop below releases exactly the rest.
  for (; status && pos < members.size(); ++pos) {
    Value m = members[pos];
    auto held = view_holds(ocx, view, m);
    if (!held) {
      status = std::unexpected(std::move(held.error()));
      heap.release(m);
    } else if (*held) {
      if (auto a = record_add(ocx.cx, out, m); !a) status = std::unexpected(std::move(a.error()));
    } else {
      heap.release(m);
    }
  }
  for (; pos < members.size(); ++pos) heap.release(members[pos]);
  if (!status) {
    release_set_record(heap, out);
    return std::unexpected(std::move(status.error()));
  }
  return new_set_value(heap, std::move(out), false);
}

// view | - ^ other, or other | - ^ view when `view_first` is false: the two sides as sets, the
// left one first; the result is always a set.
BodyResult view_body(OperatorContext& ocx, BinaryOp op, const Value& left, const Value& right,
                     bool view_on_left) {
  // A view is turned into a set straight from its dict; the other operand may be any iterable and
  // goes through `collect_record`, which reports the TypeError for a value that cannot be
  // iterated.
  auto side = [&](const Value& v, bool is_view) {
    return is_view ? dict_view_set_op(ocx.cx, v.as_ref()) : collect_record(ocx, v);
  };
  // The sides are built in operand order because both may run program code and fail: when both
  // would fail, the error of the left one is reported. Subtraction also needs the operands
  // unswapped.
  auto a = QOR_TRY(side(left, view_on_left));
  auto b = side(right, !view_on_left);
  if (!b) {
    release_set_record(ocx.cx.heap, a);
    return std::unexpected(std::move(b.error()));
  }
  auto out = combine(ocx, op, SetOperand::record(a), SetOperand::record(*b));
  release_set_record(ocx.cx.heap, a);
  release_set_record(ocx.cx.heap, *b);
  if (!out) return std::unexpected(std::move(out.error()));
  return new_set_value(ocx.cx.heap, std::move(*out), false);
}

// ---- Counter ----

// count > 0 and friends through the interpreter's ordering (code 2 is <, 4 is >).
std::expected<bool, RunError> order(OperatorContext& ocx, int code, const Value& a,
                                    const Value& b) {
  return ocx.order(code, a, b);
}

// A snapshot whose keys and counts are new references owned by the caller. The loops below walk it
// instead of the dict, so a store or a program hook that changes the dict does not affect the
// iteration.
std::expected<Pairs, RunError> pairs_of(OperatorContext& ocx, const Value& dict) {
  return dict_clone_items(ocx.cx, dict.as_ref());
}

// Takes over both `key` and `value`, also on failure, so callers must not release them afterwards.
// A value displaced by the store comes back from `dict_set_item` and is released here.
Status store(OperatorContext& ocx, HeapId dict, Value key, Value value) {
  auto r = QOR_TRY(dict_set_item(ocx.cx, dict, key, value));
  if (r) ocx.cx.heap.release(*r);
  return {};
}

// Removes the keys whose count is not positive, in insertion order.
Status keep_positive(OperatorContext& ocx, HeapId counter) {
  // Works in two passes: first every count is compared, then the rejected keys are removed. If a
  // comparison fails, the second pass only releases references and removes nothing.
  auto pairs = QOR_TRY(dict_clone_items(ocx.cx, counter));
  std::vector<Value> drop;
  Status status;
  for (auto& [key, count] : pairs) {
    if (status) {
      // A count is any program value, so it is compared through the interpreter and may raise.
      // Counts of 2, 0 and -1 keep the first key and drop the other two.
      auto positive = order(ocx, 4, count, Value::from_int(0));
      if (!positive) {
        status = std::unexpected(std::move(positive.error()));
      } else if (!*positive) {
        // The key's reference moves to `drop`; the `continue` skips the release below, which would
        // otherwise drop it too early.
        drop.push_back(key);
        ocx.cx.heap.release(count);
        continue;
      }
    }
    ocx.cx.heap.release(key);
    ocx.cx.heap.release(count);
  }
  for (Value key : drop) {
    if (status) {
      // The key may have gone by now, as hooks can run between the passes; an empty result is
      // accepted. Otherwise the popped key and value are references of ours to release.
      auto p = dict_pop(ocx.cx, counter, key);
      if (!p) {
        status = std::unexpected(std::move(p.error()));
      } else if (*p) {
        ocx.cx.heap.release((*p)->first);
        ocx.cx.heap.release((*p)->second);
      }
    }
    ocx.cx.heap.release(key);
  }
  return status;
}

// Adds (or subtracts) every count of the pairs (consumed) to the counter's stored counts.
Status update_from_pairs(OperatorContext& ocx, HeapId counter, Pairs pairs, bool subtract) {
  // `counter_add_to_count` takes over the key but only borrows the count, hence the single release
  // after the call. Counts applied before a failure stay in the counter.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto [key, count] = pairs[i];
    auto r = counter_add_to_count(ocx.cx, counter, key, count, subtract, false);
    ocx.cx.heap.release(count);
    if (!r) {
      release_from(ocx.cx.heap, pairs, i + 1);
      return r;
    }
  }
  return {};
}

// The count stored under `key`, the int 0 when absent (a new reference).
std::expected<Value, RunError> count_or_zero(OperatorContext& ocx, HeapId dict, const Value& key) {
  auto stored = QOR_TRY(dict_get(ocx.cx, dict, key));
  // The int 0 is no heap reference, so callers can release the result the same way in both cases.
  return stored.value_or(Value::from_int(0));
}

// & keeps the smaller count (the right one on ties), | the larger.
Status min_max_into(OperatorContext& ocx, HeapId result, const Value& left, const Value& right,
                    bool is_union) {
  // First pass: every key of the left operand, with the right count or 0 beside it. For | a second
  // pass adds the keys found only on the right. Counts that are not positive may be stored here;
  // `finish_counter` removes them.
  auto lp = QOR_TRY(pairs_of(ocx, left));
  for (std::size_t i = 0; i < lp.size(); ++i) {
    auto [key, count] = lp[i];
    auto other = count_or_zero(ocx, right.as_ref(), key);
    Status st;
    if (!other) {
      st = std::unexpected(std::move(other.error()));
    } else {
      auto less = order(ocx, 2, count, *other);
      if (!less) {
        st = std::unexpected(std::move(less.error()));
        ocx.cx.heap.release(*other);
      } else {
        // With left 3 and right 1, `less` is false: for & that equals `is_union`, so the right 1
        // is kept; for | it does not, so the left 3 is kept. On a tie `less` is also false, so &
        // takes the right count and | the left one.
        bool take_other = *less == is_union;
        Value keep = take_other ? *other : count;
        ocx.cx.heap.release(take_other ? count : *other);
        // `count` and then `key` are set to undefined once their references have been passed on,
        // so the error path below cannot release them a second time.
        count = Value::undefined();
        st = store(ocx, result, key, keep);
        key = Value::undefined();
      }
    }
    if (!st) {
      ocx.cx.heap.release(key);
      ocx.cx.heap.release(count);
      release_from(ocx.cx.heap, lp, i + 1);
      return st;
    }
  }
  // An intersection is complete after the left pass: a key missing on the left counts as 0 there,
  // and a minimum with 0 is never positive.
  if (!is_union) return {};
  auto rp = QOR_TRY(pairs_of(ocx, right));
  for (std::size_t i = 0; i < rp.size(); ++i) {
    auto [key, count] = rp[i];
    auto in_left = dict_lookup(ocx.cx, left.as_ref(), key);
    Status st;
    if (!in_left) {
      st = std::unexpected(std::move(in_left.error()));
    } else if (in_left->position) {
      // This key was settled in the first pass, where both counts were compared; storing it again
      // would overwrite the larger count.
      ocx.cx.heap.release(key);
      ocx.cx.heap.release(count);
      continue;
    } else {
      st = store(ocx, result, key, count);
      // `store` has consumed the pair whether or not it succeeded, so both outcomes leave without
      // reaching the releases at the end of the loop, which serve a failed lookup.
      if (st) continue;
      release_from(ocx.cx.heap, rp, i + 1);
      return st;
    }
    ocx.cx.heap.release(key);
    ocx.cx.heap.release(count);
    release_from(ocx.cx.heap, rp, i + 1);
    return st;
  }
  return {};
}

// The mark passed as the kind slot is what makes `dict_kind` report a Counter for the new dict.
std::expected<HeapId, RunError> new_counter(Heap& heap) { return new_dict(heap, kCounterMark); }

// Common end of the operators that build a new Counter. It consumes `result`: on success the
// reference passes to the caller, on any error it is released.
OpResult finish_counter(OperatorContext& ocx, HeapId result, Status st) {
  if (st) st = keep_positive(ocx, result);
  if (!st) {
    ocx.cx.heap.release(Value::ref(result));
    return std::unexpected(std::move(st.error()));
  }
  return Value::ref(result);
}

BodyResult counter_binary(OperatorContext& ocx, BinaryOp op, const Value& left,
                          const Value& right) {
  // Both operands must be Counters. Otherwise the empty answer lets the dispatch go on, so Counter
  // | dict ends up in `dict_union`.
  if (!is_counter(ocx.cx.heap, left) || !is_counter(ocx.cx.heap, right)) return std::nullopt;
  auto result = QOR_TRY(new_counter(ocx.cx.heap));
  // From here on errors are gathered in `st` rather than returned at once, because
  // `finish_counter` has to release the new Counter.
  Status st;
  if (op == BinaryOp::Add || op == BinaryOp::Sub) {
    auto lp = pairs_of(ocx, left);
    if (!lp) {
      st = std::unexpected(std::move(lp.error()));
    } else {
      // Both operators start by adding the left counts to an empty Counter; only the right side is
      // negated for Sub. For {a: 3, b: 1} - {a: 1, b: 2} the counts go from 3 and 1 to 2 and -1,
      // and the final filter leaves {a: 2}.
      st = update_from_pairs(ocx, result, std::move(*lp), false);
    }
    if (st) {
      auto rp = pairs_of(ocx, right);
      if (!rp)
        st = std::unexpected(std::move(rp.error()));
      else
        st = update_from_pairs(ocx, result, std::move(*rp), op == BinaryOp::Sub);
    }
  } else {
    st = min_max_into(ocx, result, left, right, op == BinaryOp::Or);
  }
  return finish_counter(ocx, result, std::move(st));
}

// The dict of the right operand of Counter +=, -= and |=; AttributeError naming `items`.
std::expected<void, RunError> items_dict_of(OperatorContext& ocx, const Value& v) {
  // Purely a check: success carries no value, and the caller then reads the operand as a dict.
  if (ckind(ocx.cx.heap, v) == CKind::Dict) return {};
  return std::unexpected(RunError::exc(
      ExcType::AttributeError, fmt::format("'{}' object has no attribute 'items'",
                                           operand_type_name(ocx.cx.heap, ocx.cx.interns, v))));
}

Status counter_inplace(OperatorContext& ocx, BinaryOp op, const Value& counter,
                       const Value& right) {
  HeapId c = counter.as_ref();
  // & is handled ahead of the `items` check, since it only indexes the right operand by the
  // counter's own keys and does not need a dict there.
  if (op == BinaryOp::And) {
    // The counter is written to during the loop, so the loop walks a snapshot. This also covers a
    // counter combined with itself.
    auto mine = QOR_TRY(pairs_of(ocx, counter));
    for (std::size_t i = 0; i < mine.size(); ++i) {
      auto [key, count] = mine[i];
      Status st;
      auto other = ocx.getitem(right, key);
      if (!other) {
        st = std::unexpected(std::move(other.error()));
      } else {
        // Only a strictly smaller right count is stored; on a tie the counter keeps its own value.
        // With 5 here and 2 on the right the stored count becomes 2, with 2 and 5 nothing changes.
        auto less = order(ocx, 2, *other, count);
        if (!less) {
          st = std::unexpected(std::move(less.error()));
        } else if (*less) {
          st = store(ocx, c, key, *other);
          // `store` owns both references now. With undefined in their place, the releases below
          // serve the stored, unchanged and failed cases alike.
          key = Value::undefined();
          other = Value::undefined();
        }
        ocx.cx.heap.release(*other);
      }
      ocx.cx.heap.release(key);
      ocx.cx.heap.release(count);
      if (!st) {
        release_from(ocx.cx.heap, mine, i + 1);
        // Nothing is rolled back: counts lowered in earlier rounds stay, and the filter for
        // positive counts does not run.
        return st;
      }
    }
    return keep_positive(ocx, c);
  }
  QOR_TRY(items_dict_of(ocx, right));
  auto theirs = QOR_TRY(pairs_of(ocx, right));
  if (op == BinaryOp::Add || op == BinaryOp::Sub) {
    // Negative or zero totals may stand in the counter between these two calls; the filter removes
    // them once all pairs have been applied.
    QOR_TRY(update_from_pairs(ocx, c, std::move(theirs), op == BinaryOp::Sub));
    return keep_positive(ocx, c);
  }
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    auto [key, other] = theirs[i];
    Status st;
    // A key that the counter lacks is compared as 0, so a right count of 2 is stored, while 0 or
    // -1 is not greater and leaves the key out.
    auto count = count_or_zero(ocx, c, key);
    if (!count) {
      st = std::unexpected(std::move(count.error()));
    } else {
      auto greater = order(ocx, 4, other, *count);
      // Only the comparison needed this count. It is released before a store can replace the
      // counter's own copy.
      ocx.cx.heap.release(*count);
      if (!greater) {
        st = std::unexpected(std::move(greater.error()));
      } else if (*greater) {
        st = store(ocx, c, key, other);
        key = Value::undefined();
        other = Value::undefined();
      }
    }
    ocx.cx.heap.release(key);
    ocx.cx.heap.release(other);
    if (!st) {
      release_from(ocx.cx.heap, theirs, i + 1);
      return st;
    }
  }
  return keep_positive(ocx, c);
}

OpResult counter_unary(OperatorContext& ocx, UnaryOp op, const Value& counter) {
  auto result = QOR_TRY(new_counter(ocx.cx.heap));
  auto pairs = pairs_of(ocx, counter);
  if (!pairs) {
    ocx.cx.heap.release(Value::ref(result));
    return std::unexpected(std::move(pairs.error()));
  }
  Status st;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    auto [key, count] = (*pairs)[i];
    // Unary + copies the pairs unchanged and leaves it to `finish_counter` to drop counts that are
    // not positive. `store` consumes the pair, so this branch has nothing to release.
    if (op == UnaryOp::Pos) {
      st = store(ocx, result, key, count);
    } else {
      // Any operator other than Pos is treated as negation. Only negative counts can become
      // positive, so the rest are skipped: {a: 3, b: -2, c: 0} gives {b: 2}.
      auto negative = order(ocx, 2, count, Value::from_int(0));
      if (!negative) {
        st = std::unexpected(std::move(negative.error()));
      } else if (*negative) {
        auto n = ocx.cx.arith(Value::from_int(0), count, '-');
        if (!n)
          st = std::unexpected(std::move(n.error()));
        else {
          st = store(ocx, result, key, *n);
          // Only the key went into the result, together with the new count `n`; the original count
          // is still released below.
          key = Value::undefined();
        }
      }
      ocx.cx.heap.release(key);
      ocx.cx.heap.release(count);
    }
    if (!st) {
      release_from(ocx.cx.heap, *pairs, i + 1);
      break;
    }
  }
  return finish_counter(ocx, result, std::move(st));
}

// ---- dict union ----

BodyResult dict_union(OperatorContext& ocx, const Value& left, const Value& right) {
  if (ckind(ocx.cx.heap, right) != CKind::Dict) return std::nullopt;
  const DictRecord& l = std::get<DictData>(ocx.cx.heap.get(left.as_ref())).dict;
  std::optional<Value> slot;
  // The kind slot decides the kind of the new dict, so a defaultdict on the left yields a
  // defaultdict with the same slot value. For any other left dict the slot stays empty, including
  // a Counter whose right operand is no Counter. `l` points into the payload and is not used past
  // this line.
  if (dict_kind(l) == DictKind::DefaultDict) slot = ocx.cx.heap.clone_value(*l.kind_slot);
  auto result = QOR_TRY(new_dict(ocx.cx.heap, slot));
  Status st;
  // Left first, then right, so for a shared key the right value replaces the left one: {a: 1} |
  // {a: 2, b: 3} gives {a: 2, b: 3}.
  for (const Value* side : {&left, &right}) {
    auto pairs = pairs_of(ocx, *side);
    if (!pairs) {
      st = std::unexpected(std::move(pairs.error()));
      break;
    }
    for (std::size_t i = 0; st && i < pairs->size(); ++i) {
      st = store(ocx, result, (*pairs)[i].first, (*pairs)[i].second);
      // The pair at i was consumed by the failed `store`; only those after it are left to release.
      if (!st) release_from(ocx.cx.heap, *pairs, i + 1);
    }
    if (!st) break;
  }
  if (!st) {
    ocx.cx.heap.release(Value::ref(result));
    return std::unexpected(std::move(st.error()));
  }
  return Value::ref(result);
}

// ---- in place ----

// Stores the pairs of a dict, or of an iterable of 2-item sequences, into `dict`.
Status dict_update(OperatorContext& ocx, HeapId dict, const Value& source) {
  if (ckind(ocx.cx.heap, source) == CKind::Dict) {
    // The snapshot makes it possible to update a dict from itself, since storing does not touch
    // the pairs being walked.
    auto pairs = QOR_TRY(pairs_of(ocx, source));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (auto st = store(ocx, dict, pairs[i].first, pairs[i].second); !st) {
        release_from(ocx.cx.heap, pairs, i + 1);
        return st;
      }
    }
    return {};
  }
  auto items = QOR_TRY(ocx.collect(source));
  Status st;
  // After the first failure the loop goes on only to release the remaining items. Pairs stored
  // before it stay in the dict. The element number in the messages counts from 0.
  for (std::size_t i = 0; i < items.size(); ++i) {
    Value item = items[i];
    if (st) {
      auto pair = ocx.collect(item);
      if (!pair) {
        st = std::unexpected(RunError::exc(
            ExcType::TypeError,
            fmt::format("cannot convert dictionary update sequence element #{} to a sequence", i)));
      } else if (pair->size() != 2) {
        st = std::unexpected(RunError::exc(
            ExcType::ValueError,
            fmt::format("dictionary update sequence element #{} has length {}; 2 is required", i,
                        pair->size())));
        for (Value v : *pair) ocx.cx.heap.release(v);
      } else {
        // The two references in `pair` pass to `store`; the enclosing item is still ours and is
        // released below in each case.
        st = store(ocx, dict, (*pair)[0], (*pair)[1]);
      }
    }
    ocx.cx.heap.release(item);
  }
  return st;
}

Status list_extend(OperatorContext& ocx, HeapId list, const Value& source) {
  std::vector<Value> items;
  if (source.is_ref() && source.as_ref() == list) {
    // A list extended by itself doubles.
    const auto& l = std::get<ListData>(ocx.cx.heap.get(list));
    uint64_t n = l.items.size();
    // The size is checked before any item is cloned, so a refusal has nothing to release. The
    // doubled list has 2n items, hence 32 per existing item where `list_repeat` reckons 16 per
    // item of its result.
    QOR_TRY(check_result_bytes(ocx.cx.heap, static_cast<std::size_t>(n * 32)));
    for (const Value& v : l.items) items.push_back(ocx.cx.heap.clone_value(v));
  } else {
    auto collected = QOR_TRY(ocx.collect(source));
    items = std::move(collected);
  }
  // The payload is fetched only now, because collecting the source may have run program code that
  // changed this very list.
  auto& l = std::get<ListData>(ocx.cx.heap.get_mut(list));
  // Room for all items is obtained before the first is appended, so a refusal leaves the list as
  // it was and only the collected items need releasing.
  if (auto ok = ocx.cx.heap.reserve_items(list, l.items, items.size()); !ok) {
    for (Value v : items) ocx.cx.heap.release(v);
    return std::unexpected(ok.error().to_run_error());
  }
  for (Value v : items) {
    l.items.push_back(v);
    // The flag must become true as soon as one heap reference enters the list, and it is never
    // cleared here.
    l.holds_refs |= v.is_ref();
  }
  return {};
}

// list *= n: the items repeated in place; a count of 0 or less clears the list.
std::expected<bool, RunError> list_repeat(OperatorContext& ocx, HeapId list, const Value& count) {
  auto n = as_number(ocx.cx.heap, ocx.cx.interns, count);
  // False is no error: it tells `inplace_mutate` that the list was not touched and that the plain
  // operator should run.
  if (!n || !n->is_int()) return false;
  uint64_t times = 0;
  if (n->kind == Number::Kind::Small) {
    // Zero and negative counts both become 0, which clears the list below. A big negative integer
    // gets there too, since `times` starts at 0 and neither branch changes it.
    times = n->small > 0 ? static_cast<uint64_t>(n->small) : 0;
  } else if (n->big->sign() > 0) {
    auto m = magnitude_u64(*n->big);
    if (!m) {
      return std::unexpected(
          RunError::exc(ExcType::OverflowError, "cannot fit 'int' into an index-sized integer"));
    }
    times = *m;
  }
  Heap& heap = ocx.cx.heap;
  std::size_t n0 = std::get<ListData>(heap.get(list)).items.size();
  if (times == 0) {
    // The items are moved out and the list emptied before the first release, so the list never
    // shows a value that has already been released.
    std::vector<Value> old = std::move(std::get<ListData>(heap.get_mut(list)).items);
    std::get<ListData>(heap.get_mut(list)).items.clear();
    for (Value v : old) heap.release(v);
    return true;
  }
  uint64_t total = 0;
  // Both products are checked for overflow before the result is used. A list of 3 items times 4
  // gives 12 items and a total of 192; a total that does not fit is reported as a memory limit
  // error with the list unchanged.
  if (__builtin_mul_overflow(static_cast<uint64_t>(n0), times, &total) ||
      __builtin_mul_overflow(total, uint64_t{16}, &total) || total > SIZE_MAX) {
    return std::unexpected(
        ResourceError::memory(heap.tracker().total_limit(), SIZE_MAX).to_run_error());
  }
  QOR_TRY(check_result_bytes(heap, static_cast<std::size_t>(total)));
  auto& l = std::get<ListData>(heap.get_mut(list));
  l.items.reserve(n0 * static_cast<std::size_t>(times));
  // The list already holds the first copy, so rounds start at 1 and a count of 1 appends nothing.
  for (uint64_t t = 1; t < times; ++t) {
    // A large count can keep this loop running for long, so the time limit is consulted every 64
    // rounds.
    if (t % 64 == 0) {
      if (auto d = heap.tracker().check_time(); !d)
        return std::unexpected(d.error().to_run_error());
    }
    // Reads only the first n0 items, the original ones, so each round appends one copy however far
    // the list has grown.
    for (std::size_t i = 0; i < n0; ++i) l.items.push_back(heap.clone_value(l.items[i]));
  }
  return true;
}

Status deque_extend(OperatorContext& ocx, HeapId deque, const Value& source) {
  // The items are taken first, so a deque extended by itself sees its items at the start.
  auto items = QOR_TRY(ocx.collect(source));
  Status st;
  for (Value v : items) {
    if (st) {
      // `deque_push_back` takes over the item even when it fails; the following items are then
      // released by the other branch.
      st = deque_push_back(ocx.cx.heap, deque, v);
    } else {
      ocx.cx.heap.release(v);
    }
  }
  return st;
}

// s |= t and friends on a set with a set or frozenset: the set itself is updated.
Status set_update(OperatorContext& ocx, BinaryOp op, HeapId set, const Value& other) {
  // The other operand is copied into a private record first. This lets a set be combined with
  // itself, as in s -= s, where members are removed while `theirs` is being walked.
  auto theirs = QOR_TRY(set_from_value(ocx.cx, ocx.cx.heap.clone_value(other)));
  Status st;
  if (op == BinaryOp::And) {
    // Keeps the members that the other set holds, in their order.
    std::vector<Value> mine;
    for (const SetEntry& e : set_record(ocx.cx.heap, set).members)
      if (!e.value.is_undefined()) mine.push_back(ocx.cx.heap.clone_value(e.value));
    for (Value m : mine) {
      if (st) {
        auto h = set_element_hash(ocx.cx, m);
        if (!h) {
          st = std::unexpected(std::move(h.error()));
        } else {
          auto in = operand_contains(ocx.cx, SetOperand::record(theirs), m, *h);
          if (!in) {
            st = std::unexpected(std::move(in.error()));
          } else if (!*in) {
            auto rm = set_remove_value(ocx.cx, set, m);
            if (!rm) st = std::unexpected(std::move(rm.error()));
          }
        }
      }
      ocx.cx.heap.release(m);
    }
  } else {
    for (SetEntry& e : theirs.members) {
      // On failure the remaining entries are passed over without a release of their own; the whole
      // record is released after the loop.
      if (e.value.is_undefined() || !st) continue;
      if (op == BinaryOp::Or) {
        auto r = set_add(ocx.cx, set, ocx.cx.heap.clone_value(e.value));
        if (!r) st = std::unexpected(std::move(r.error()));
        continue;
      }
      // Sub and Xor both start by trying to remove the entry. If it was absent, Sub is done and
      // Xor adds it: {1, 2} ^= {2, 3} removes 2, adds 3 and leaves {1, 3}.
      auto r = set_remove_value(ocx.cx, set, e.value);
      if (!r) {
        st = std::unexpected(std::move(r.error()));
      } else if (!*r && op == BinaryOp::Xor) {
        auto a = set_add(ocx.cx, set, ocx.cx.heap.clone_value(e.value));
        if (!a) st = std::unexpected(std::move(a.error()));
      }
    }
  }
  release_set_record(ocx.cx.heap, theirs);
  return st;
}

}  // namespace

bool is_collection_operand(const Heap& heap, const Value& v) {
  return ckind(heap, v) != CKind::Other;
}

BodyResult collection_binary(OperatorContext& ocx, BinaryOp op, const Value& left,
                             const Value& right) {
  if (op != BinaryOp::Sub && op != BinaryOp::And && op != BinaryOp::Or && op != BinaryOp::Xor &&
      op != BinaryOp::Add)
    return std::nullopt;
  CKind lk = ckind(ocx.cx.heap, left), rk = ckind(ocx.cx.heap, right);
  // Add is settled here, for Counters only, so the set and view bodies below see just the four set
  // operators.
  if (op == BinaryOp::Add) {
    if (lk == CKind::Dict) return counter_binary(ocx, op, left, right);
    return std::nullopt;
  }
  switch (lk) {
    case CKind::Set:
    case CKind::FrozenSet: {
      // A set meets a view through the view's own &, as a program sees it.
      if (op == BinaryOp::And && (rk == CKind::Keys || rk == CKind::Items)) {
        return view_and(ocx, right, left);
      }
      auto r = set_body(ocx, op, left, right);
      // An error or a finished value ends the dispatch; an empty answer falls through to the check
      // for a view on the right.
      if (!r || *r) return r;
      break;
    }
    case CKind::Keys:
    case CKind::Items:
      if (op == BinaryOp::And) return view_and(ocx, left, right);
      return view_body(ocx, op, left, right, true);
    case CKind::Dict: {
      // No dict body handles ^, but a view on the right still can, so this goes on to the check
      // below the switch instead of answering at once.
      if (op == BinaryOp::Xor) break;
      // Counter arithmetic is tried before the dict union, because two Counters joined by | need
      // the larger counts rather than the values of the right side.
      auto r = counter_binary(ocx, op, left, right);
      if (!r || *r) return r;
      if (op == BinaryOp::Or) {
        auto u = dict_union(ocx, left, right);
        if (!u || *u) return u;
      }
      break;
    }
    default:
      break;
  }
  // The left operand had no body of its own, so a view on the right may still accept it. & can
  // swap the operands, while the others keep their order and pass the position of the view.
  if (rk == CKind::Keys || rk == CKind::Items) {
    if (op == BinaryOp::And) return view_and(ocx, right, left);
    return view_body(ocx, op, left, right, false);
  }
  return std::nullopt;
}

OpResult binary_operator(OperatorContext& ocx, BinaryOp op, const Value& left, const Value& right,
                         bool inplace) {
  Heap& heap = ocx.cx.heap;
  // Numbers are settled first, and only when both operands are numbers; a pair such as a list and
  // an int goes on to the sequence body.
  if (as_number(heap, ocx.cx.interns, left) && as_number(heap, ocx.cx.interns, right))
    return inplace ? inplace_op(heap, ocx.cx.interns, op, left, right)
                   : binary_op(heap, ocx.cx.interns, op, left, right);
  BodyResult r = sequence_binary(heap, ocx.cx.interns, op, left, right);
  // Each later body runs only if the earlier ones neither failed nor produced a value, so an error
  // from one body is never hidden by the next.
  if (r && !*r) r = temporal_binary(heap, op, left, right);
  if (r && !*r) r = collection_binary(ocx, op, left, right);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r) return **r;
  std::string_view text = inplace && op == BinaryOp::Add ? "+=" : binary_op_text(op);
  return std::unexpected(binary_op_type_error(text, left.py_type(heap),
                                              operand_type_name(heap, ocx.cx.interns, left),
                                              operand_type_name(heap, ocx.cx.interns, right)));
}

std::expected<bool, RunError> inplace_mutate(OperatorContext& ocx, BinaryOp op, const Value& left,
                                             const Value& right) {
  // Values held outside the heap cannot be mutated in place, so the plain operator has to produce
  // a new value.
  if (!left.is_ref()) return false;
  Heap& heap = ocx.cx.heap;
  HeapId id = left.as_ref();
  // Turns a plain status into the answer of this function: success means that the left operand was
  // mutated.
  auto done = [](Status st) -> std::expected<bool, RunError> {
    if (!st) return std::unexpected(std::move(st.error()));
    return true;
  };
  switch (heap_kind(heap.get(id))) {
    case HeapKind::List:
      if (op == BinaryOp::Add) return done(list_extend(ocx, id, right));
      if (op == BinaryOp::Mul) return list_repeat(ocx, id, right);
      return false;
    case HeapKind::Deque:
      if (op == BinaryOp::Add) return done(deque_extend(ocx, id, right));
      return false;
    case HeapKind::Set: {
      if (op != BinaryOp::Or && op != BinaryOp::And && op != BinaryOp::Sub && op != BinaryOp::Xor)
        return false;
      CKind rk = ckind(heap, right);
      // Only a real set or frozenset is accepted here. A view on the right answers false, and the
      // plain operator then builds a new set.
      if (rk != CKind::Set && rk != CKind::FrozenSet) return false;
      return done(set_update(ocx, op, id, right));
    }
    case HeapKind::Dict:
      // Counters must be tested before the plain dict case, or |= would overwrite counts instead
      // of keeping the larger ones. A Counter with any other operator reaches the lines below and
      // answers false.
      if (is_counter(heap, left) &&
          (op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::And || op == BinaryOp::Or))
        return done(counter_inplace(ocx, op, left, right));
      if (op == BinaryOp::Or) return done(dict_update(ocx, id, right));
      return false;
    default:
      return false;
  }
}

OpResult unary_operator(OperatorContext& ocx, UnaryOp op, const Value& v) {
  Heap& heap = ocx.cx.heap;
  // Invert is kept out because `counter_unary` and the timedelta branch would both treat it as
  // negation; it goes to `unary_op` instead.
  if (v.is_ref() && op != UnaryOp::Invert) {
    if (is_counter(heap, v)) return counter_unary(ocx, op, v);
    if (const auto* t = std::get_if<TimeDeltaData>(&heap.get(v.as_ref()))) {
      if (op == UnaryOp::Pos) return heap.clone_value(v);
      // The total is negated as one 128-bit number of microseconds, and `timedelta_from_micros`
      // splits it up again and checks the range.
      return timedelta_from_micros(heap, -timedelta_total_micros(*t));
    }
  }
  return unary_op(heap, ocx.cx.interns, op, v);
}

}  // namespace qor::interp
