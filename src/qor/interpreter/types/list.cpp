/*
 * Implements the list methods, item assignment, copying and sorted(). list_call_attr picks a
 * worker by name, and the worker consumes the argument pack while the list stays borrowed.
 * Converting an index, iterating or comparing may run program code that changes the same list, so
 * the workers fetch the payload and its length after such steps, or test a position again.
 * Searches share `scan`; both sorts share bind_sort_args. Code that stores values also keeps
 * `holds_refs` true once a heap reference has entered the list.
 */
#include "qor/interpreter/types/list.hpp"

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/interpreter/types/sort.hpp"
#include "qor/interpreter/types/tuple.hpp"
#include "qor/interpreter/types/value_truth.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Result = std::expected<Value, RunError>;

// The reference points into the heap payload, so fetch it again after anything that may run
// program code. A heap entry of another kind makes std::get throw.
ListData& list_of(Heap& heap, HeapId id) { return std::get<ListData>(heap.get_mut(id)); }

std::size_t list_len(const Heap& heap, HeapId id) {
  return std::get<ListData>(heap.get(id)).items.size();
}

RunError index_error(std::string_view text) {
  return RunError::exc(ExcType::IndexError, std::string(text));
}

Result do_insert(ContainerContext& cx, HeapId list, ArgValues&& args) {
  if (args.form() != ArgValues::Form::Two) {
    std::size_t n = args.positional_count();
    args.release(cx.heap);
    return std::unexpected(arg_count_error("insert", 2, n));
  }
  Value index = args.first(), value = args.second();
  // Both values are now held here, so every return below must release them or pass them on.
  args = ArgValues();
  auto i = index_to_isize(index, cx.convert(), ssize_overflow_error);
  cx.heap.release(index);
  if (!i) {
    cx.heap.release(value);
    return std::unexpected(std::move(i.error()));
  }
  // Fetched after the index conversion, which may run `__index__` and change the list.
  ListData& l = list_of(cx.heap, list);
  // Room is secured before anything is modified, so a refused allocation leaves the list as it
  // was.
  if (auto ok = cx.heap.reserve_items(list, l.items); !ok) {
    cx.heap.release(value);
    return std::unexpected(ok.error().to_run_error());
  }
  auto len = static_cast<int64_t>(l.items.size());
  int64_t at = *i;
  // A negative index counts from the end and stops at 0. With three items, -1 inserts at 2, -9 at
  // 0, and 7 falls through to the append.
  if (at < 0) at = std::max<int64_t>(at + len, 0);
  // The flag is sticky: removing items or clearing the list in this code does not reset it, so
  // true means that a reference may be present.
  l.holds_refs |= value.is_ref();
  if (at < len) {
    l.items.insert(l.items.begin() + at, value);
  } else {
    l.items.push_back(value);
  }
  return Value::none();
}

Result do_extend(ContainerContext& cx, HeapId list, ArgValues&& args) {
  auto x = QOR_TRY(expect_one_arg(cx, std::move(args), "list.extend"));
  auto it = py_iter(cx, x);
  cx.heap.release(x);
  if (!it) return std::unexpected(std::move(it.error()));
  // Everything is collected before the list is touched. Extending [1, 2] with itself therefore
  // ends at [1, 2, 1, 2] instead of chasing its own growth, and an iterator that fails halfway
  // adds nothing.
  auto items = QOR_TRY(collect_tuple_items(cx, *it));
  ListData& l = list_of(cx.heap, list);
  if (auto ok = cx.heap.reserve_items(list, l.items, items.size()); !ok) {
    release_tuple_items(cx.heap, items);
    return std::unexpected(ok.error().to_run_error());
  }
  for (const Value& v : items.span()) l.holds_refs |= v.is_ref();
  extend_from_tuple_items(l.items, std::move(items));
  return Value::none();
}

Result do_pop(ContainerContext& cx, HeapId list, ArgValues&& args) {
  std::size_t n = args.positional_count();
  if (n > 1 || args.keyword_count() > 0) {
    args.release(cx.heap);
    return std::unexpected(too_many_args_error("list.pop", 1, n));
  }
  // Without an argument the last item is taken.
  int64_t i = -1;
  if (n == 1) {
    Value index = args.first();
    args = ArgValues();
    auto r = index_to_isize(index, cx.convert(), ssize_overflow_error);
    cx.heap.release(index);
    if (!r) return std::unexpected(std::move(r.error()));
    i = *r;
  }
  // The index has already been converted, so an unusable index is reported even for an empty list,
  // and the length below includes changes made by `__index__`.
  ListData& l = list_of(cx.heap, list);
  if (l.items.empty()) return std::unexpected(index_error("pop from empty list"));
  auto len = static_cast<int64_t>(l.items.size());
  // One correction is enough: with three items, -1 becomes 2, while -4 becomes -1 and is refused
  // below.
  if (i < 0) i += len;
  if (i < 0 || i >= len) return std::unexpected(index_error("pop index out of range"));
  // The list's reference passes to the caller, so the item is neither cloned nor released.
  Value v = l.items[static_cast<std::size_t>(i)];
  l.items.erase(l.items.begin() + i);
  return v;
}

// Walks the list from position 0 with a checked cursor, calling `visit(position, item)` until
// it answers true or the list ends. The cursor holds the item under comparison.
template <class Visit>
std::expected<std::optional<std::size_t>, RunError> scan(ContainerContext& cx, HeapId list,
                                                         Visit visit) {
  auto guard = QOR_TRY(enter_scan(cx));
  CheckedItemCursor c = CheckedItemCursor::over(cx.heap, list);
  for (;;) {
    // Noted before the step, so that it names the item about to be fetched.
    std::size_t pos = c.index;
    auto item = checked_iter_next_list(cx, c);
    if (!item) {
      // The cursor holds references, so each way out after it is opened has to close it.
      c.close(cx.heap);
      return std::unexpected(std::move(item.error()));
    }
    if (!*item) break;
    auto hit = visit(pos, **item);
    if (!hit) {
      c.close(cx.heap);
      return std::unexpected(std::move(hit.error()));
    }
    if (*hit) {
      c.close(cx.heap);
      // The position was right when the item was fetched; the visit may have run code that moved
      // items since, so a caller that changes the list must test it again.
      return pos;
    }
  }
  c.close(cx.heap);
  return std::nullopt;
}

Result do_remove(ContainerContext& cx, HeapId list, ArgValues&& args) {
  auto x = expect_one_arg(cx, std::move(args), "list.remove");
  if (!x) return std::unexpected(std::move(x.error()));
  auto found =
      scan(cx, list, [&](std::size_t, const Value& item) { return items_match(cx, *x, item); });
  cx.heap.release(*x);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(RunError::exc(ExcType::ValueError, "list.remove(x): x not in list"));
  }
  ListData& l = list_of(cx.heap, list);
  // A program `__eq__` may have shortened the list during the scan. If the position is gone
  // nothing is removed and the call still gives None.
  if (**found < l.items.size()) {
    Value v = l.items[**found];
    // The slot is erased before the reference is dropped, so the list does not show a released
    // item.
    l.items.erase(l.items.begin() + static_cast<std::ptrdiff_t>(**found));
    cx.heap.release(v);
  }
  return Value::none();
}

Result do_index(ContainerContext& cx, HeapId list, ArgValues&& args) {
  auto pos = QOR_TRY(positional_only(cx, std::move(args), "list.index"));
  std::vector<Value> a = std::move(pos);
  // The arguments stay in `a` until the scan is over; each error up to that point goes through
  // here to release them.
  auto fail = [&](RunError e) -> Result {
    release_all(cx.heap, a);
    return std::unexpected(std::move(e));
  };
  if (a.empty()) return fail(too_few_args_error("list.index", 1, 0));
  if (a.size() > 3) return fail(too_many_args_error("list.index", 3, a.size()));
  // This length fixes the default end and the meaning of negative bounds, so items appended while
  // comparing lie beyond the default end.
  auto len = static_cast<int64_t>(list_len(cx.heap, list));
  int64_t start = 0, end = len;
  if (a.size() >= 2) {
    auto s = slice_index_arg(cx, a[1]);
    if (!s) return fail(std::move(s.error()));
    start = normalize_slice_bound(*s, len);
  }
  if (a.size() == 3) {
    auto e = slice_index_arg(cx, a[2]);
    if (!e) return fail(std::move(e.error()));
    // The end is raised to at least the start. With five items, start 3 and stop 1 give the empty
    // window 3 to 3, and the search fails.
    end = std::max(normalize_slice_bound(*e, len), start);
  }
  // Answering true is the one way to stop a scan without an error, so this flag tells a stop at
  // the window's end from a real match.
  bool past_end = false;
  auto found =
      scan(cx, list, [&](std::size_t p, const Value& item) -> std::expected<bool, RunError> {
        auto pi = static_cast<int64_t>(p);
        if (pi >= end) {
          past_end = true;
          return true;
        }
        // Items before the window are passed over without a comparison. For start 2 and stop 4,
        // positions 0 and 1 are skipped, 2 and 3 are compared, and 4 ends the scan.
        if (pi < start) return false;
        return items_match(cx, a[0], item);
      });
  if (!found) return fail(std::move(found.error()));
  release_all(cx.heap, a);
  if (!*found || past_end) {
    return std::unexpected(RunError::exc(ExcType::ValueError, "list.index(x): x not in list"));
  }
  return int_value(**found);
}

Result do_count(ContainerContext& cx, HeapId list, ArgValues&& args) {
  auto x = QOR_TRY(expect_one_arg(cx, std::move(args), "list.count"));
  std::size_t count = 0;
  auto r = scan(cx, list, [&](std::size_t, const Value& item) -> std::expected<bool, RunError> {
    // A failed comparison returns from the lambda, not from do_count, so scan still closes its
    // cursor and the argument is released below.
    auto m = QOR_TRY(items_match(cx, x, item));
    count += m;
    // Answering false even on a match keeps the scan going to the end of the list.
    return false;
  });
  cx.heap.release(x);
  if (!r) return std::unexpected(std::move(r.error()));
  return int_value(count);
}

// The keyword-only key and reverse arguments of sort() (consumed): the key function (a held
// value, Undefined when absent) and the reverse flag.
std::expected<std::pair<Value, bool>, RunError> bind_sort_args(ContainerContext& cx,
                                                               ArgValues&& args) {
  BoundArgs<2> bound(sig::kSort);
  QOR_TRY(bind_checked(bound, std::move(args), cx.heap, cx.interns));
  // Both values are owned here once taken; the key passes to the caller on success and is released
  // if the truth test of `reverse` fails.
  Value key = bound.take(0), reverse_v = bound.take(1);
  bool reverse = false;
  if (!reverse_v.is_undefined()) {
    auto r = py_bool(reverse_v, cx.heap, cx.interns);
    cx.heap.release(reverse_v);
    if (!r) {
      cx.heap.release(key);
      return std::unexpected(std::move(r.error()));
    }
    reverse = *r;
  }
  return std::pair{key, reverse};
}

std::optional<Value> key_arg(const Value& key) {
  // Only an absent key becomes nothing; any other value, None included, is passed on.
  return key.is_undefined() ? std::nullopt : std::optional<Value>(key);
}

Result do_sort(ContainerContext& cx, HeapId list, ArgValues&& args) {
  auto bound = QOR_TRY(bind_sort_args(cx, std::move(args)));
  auto [key, reverse] = bound;
  SortHooks hooks = cx.sort_hooks();
  auto r = list_sort(hooks, list, key_arg(key), reverse);
  // The sort borrows the key function, so it is released here after success and failure alike.
  cx.heap.release(key);
  if (!r) return std::unexpected(std::move(r.error()));
  return Value::none();
}

}  // namespace

// Takes over the value in every case: on failure it is released here, so the caller must not
// release it again.
std::expected<void, RunError> list_push(Heap& heap, HeapId list, Value v) {
  ListData& l = list_of(heap, list);
  if (auto ok = heap.reserve_items(list, l.items); !ok) [[unlikely]] {
    heap.release(v);
    return std::unexpected(ok.error().to_run_error());
  }
  l.holds_refs |= v.is_ref();
  l.items.push_back(v);
  return {};
}

void list_clear_items(Heap& heap, HeapId list) {
  // The items are moved out and the list is emptied before the first release, so the list is
  // already consistent while references are being dropped.
  std::vector<Value> old = std::move(list_of(heap, list).items);
  list_of(heap, list).items = {};
  for (Value& v : old) heap.release(v);
}

std::expected<Value, RunError> new_list(Heap& heap, std::vector<Value> items) {
  ListData l;
  // The flag is computed from the items, so callers can pass any mix of values without tracking
  // it.
  for (const Value& v : items) l.holds_refs |= v.is_ref();
  l.items = std::move(items);
  auto id = heap.alloc(std::move(l));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

std::expected<Value, RunError> list_copy(ContainerContext& cx, HeapId list) {
  std::size_t n = list_len(cx.heap, list);
  // Checked before the vector is reserved, so a refused copy allocates nothing. At 16 bytes an
  // item, 1,000 items need 16,000 bytes; a product that would wrap counts as the largest size.
  if (const auto& limit = cx.heap.tracker().limits().max_memory) {
    std::size_t bytes = n > SIZE_MAX / 16 ? SIZE_MAX : n * 16;
    if (bytes > *limit) return std::unexpected(ResourceError::memory(*limit, bytes).to_run_error());
  }
  std::vector<Value> items;
  items.reserve(n);
  for (const Value& v : std::get<ListData>(cx.heap.get(list)).items) {
    // The copy is shallow, but it needs its own reference to each item because both lists will
    // release theirs.
    items.push_back(cx.heap.clone_value(v));
  }
  return new_list(cx.heap, std::move(items));
}

std::expected<void, RunError> list_setitem(ContainerContext& cx, HeapId list, Value key,
                                           Value value) {
  // Key and value are consumed on every path: failures release both here, while success stores the
  // value and releases the key.
  auto fail = [&](RunError e) -> std::expected<void, RunError> {
    cx.heap.release(key);
    cx.heap.release(value);
    return std::unexpected(std::move(e));
  };
  std::optional<int64_t> index;
  // Tells an integer that does not fit 64 bits from a key that is no integer; both leave `index`
  // empty but need different errors.
  bool too_big = false;
  switch (key.kind()) {
    case ValueKind::Bool:
      index = key.as_bool() ? 1 : 0;
      break;
    case ValueKind::Int:
      index = key.as_int();
      break;
    case ValueKind::InternLongInt:
      index = cx.interns.get_long_int(key.as_long_int_id()).to_int64();
      too_big = !index;
      break;
    case ValueKind::Ref:
      if (const auto* b = std::get_if<LongIntData>(&cx.heap.get(key.as_ref()))) {
        index = b->value.to_int64();
        too_big = !index;
      }
      break;
    default:
      break;
  }
  if (too_big) return fail(index_error("cannot fit 'int' into an index-sized integer"));
  if (!index) {
    // The text is built before `fail` runs, while the key whose type it names is still held.
    return fail(arg_type_error(fmt::format("list indices must be integers or slices, not {}",
                                           key.type_name(cx.heap, cx.interns))));
  }
  ListData& l = list_of(cx.heap, list);
  auto len = static_cast<int64_t>(l.items.size());
  // With three items, -1 becomes 2; -4 becomes -1 and is refused like 3.
  int64_t i = *index < 0 ? *index + len : *index;
  if (i < 0 || i >= len) return fail(index_error("list assignment index out of range"));
  l.holds_refs |= value.is_ref();
  Value old = l.items[static_cast<std::size_t>(i)];
  l.items[static_cast<std::size_t>(i)] = value;
  // Released after the slot has its new value, so the list does not point at a dropped item.
  cx.heap.release(old);
  cx.heap.release(key);
  return {};
}

std::expected<Value, RunError> list_call_attr(ContainerContext& cx, HeapId list, const Value& name,
                                              ArgValues&& args) {
  auto method = static_method_name(name);
  if (!method) return std::unexpected(no_method_error(cx, "list", name, std::move(args)));
  switch (*method) {
    case StaticString::Append: {
      auto x = QOR_TRY(expect_one_arg(cx, std::move(args), "list.append"));
      // An early return leaks nothing here, because list_push releases the value when it fails.
      QOR_TRY(list_push(cx.heap, list, x));
      return Value::none();
    }
    case StaticString::Insert:
      return do_insert(cx, list, std::move(args));
    case StaticString::Extend:
      return do_extend(cx, list, std::move(args));
    case StaticString::Reverse: {
      QOR_TRY(expect_no_args(cx, std::move(args), "list.reverse"));
      auto& items = list_of(cx.heap, list).items;
      // Reversing only moves handles within the vector, so no reference is taken or dropped.
      std::reverse(items.begin(), items.end());
      return Value::none();
    }
    case StaticString::Sort:
      return do_sort(cx, list, std::move(args));
    case StaticString::Pop:
      return do_pop(cx, list, std::move(args));
    case StaticString::Clear:
      QOR_TRY(expect_no_args(cx, std::move(args), "list.clear"));
      list_clear_items(cx.heap, list);
      return Value::none();
    case StaticString::Copy:
      QOR_TRY(expect_no_args(cx, std::move(args), "list.copy"));
      return list_copy(cx, list);
    case StaticString::Remove:
      return do_remove(cx, list, std::move(args));
    case StaticString::Index:
      return do_index(cx, list, std::move(args));
    case StaticString::Count:
      return do_count(cx, list, std::move(args));
    default:
      // Reached by known names that are not list methods, with the same error as for unknown
      // names.
      return std::unexpected(no_method_error(cx, "list", name, std::move(args)));
  }
}

// Sorts the caller's values in place. The span does not own them, so after an error the caller
// still has to release them.
std::expected<void, RunError> sort_driver(ContainerContext& cx, std::string_view label,
                                          std::span<Value> items, ArgValues&& args) {
  auto bound = QOR_TRY(bind_sort_args(cx, std::move(args)));
  auto [key, reverse] = bound;
  SortHooks hooks = cx.sort_hooks();
  auto r = sort_values(hooks, label, items, key_arg(key), reverse);
  cx.heap.release(key);
  return r;
}

std::expected<Value, RunError> builtin_sorted(ContainerContext& cx, ArgValues&& args) {
  auto [pos, kw] = split_args(std::move(args));
  if (pos.size() != 1) {
    std::size_t n = pos.size();
    release_all(cx.heap, pos);
    kw.release(cx.heap);
    return std::unexpected(exact_args_error("sorted", 1, n));
  }
  // Iteration comes before the keywords are checked, so sorted(5, foo=1) reports the value that
  // cannot be iterated.
  auto items = collect_iterable(cx, pos[0]);
  if (!items) {
    // The keywords have not been handed to the sort yet, so they must be released here.
    kw.release(cx.heap);
    return std::unexpected(std::move(items.error()));
  }
  ArgValues rest = kw.size() > 0 ? ArgValues::kwargs(std::move(kw)) : ArgValues();
  if (auto r = sort_driver(cx, "sorted() key argument", *items, std::move(rest)); !r) {
    release_all(cx.heap, *items);
    return std::unexpected(std::move(r.error()));
  }
  // The list object is created after the sort, so a key function cannot reach it half sorted.
  return new_list(cx.heap, std::move(*items));
}

}  // namespace qor::interp
