/*
 * Implements the index and count methods shared by tuples and named tuples, with helpers that move
 * item lists between owners. Both methods take ownership of their arguments, walk the sequence
 * through one scanning helper with a callback that compares items, and release the arguments once
 * the walk is over. The callback steers the walk: true stops it at the current position, false
 * goes on, and an error ends it.
 */
#include "qor/interpreter/types/tuple.hpp"

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Result = std::expected<Value, RunError>;

bool is_named(const Heap& heap, HeapId seq) {
  return std::holds_alternative<NamedTupleData>(heap.get(seq));
}

// Walks the items from position 0, calling `visit(position, item)` until it answers true.
template <class Visit>
std::expected<std::optional<std::size_t>, RunError> scan(ContainerContext& cx, HeapId seq,
                                                         Visit visit) {
  // A refusal here returns before the cursor exists, so there is nothing to close.
  auto guard = QOR_TRY(enter_scan(cx));
  bool named = is_named(cx.heap, seq);
  CheckedItemCursor c = CheckedItemCursor::over(cx.heap, seq);
  std::expected<std::optional<std::size_t>, RunError> out = std::nullopt;
  for (;;) {
    // Taken before the call, because fetching an item moves the cursor on.
    std::size_t pos = c.index;
    auto item = named ? checked_iter_next_namedtuple(cx, c) : checked_iter_next_tuple(cx, c);
    if (!item) {
      out = std::unexpected(std::move(item.error()));
      // Errors and hits leave by break, not return, so that the cursor is closed on every path.
      break;
    }
    if (!*item) break;
    auto hit = visit(pos, **item);
    if (!hit) {
      out = std::unexpected(std::move(hit.error()));
      break;
    }
    if (*hit) {
      out = pos;
      break;
    }
  }
  c.close(cx.heap);
  return out;
}

// The sequence must be a tuple or a named tuple; for any other heap data std::get throws.
std::size_t item_count(const Heap& heap, HeapId seq) {
  const HeapData& d = heap.get(seq);
  if (const auto* t = std::get_if<TupleData>(&d)) return t->items.size();
  return std::get<NamedTupleData>(d).rec->items.size();
}

}  // namespace

std::expected<TupleItems, RunError> collect_tuple_items(ContainerContext& cx, Value it) {
  auto items = QOR_TRY(collect(cx, it));
  return TupleItems(std::span<const Value>(items));
}

// The references now belong to `vec`, so the caller must not release the same items as well.
void extend_from_tuple_items(std::vector<Value>& vec, TupleItems items) {
  vec.reserve(vec.size() + items.size());
  for (const Value& v : items.span()) vec.push_back(v);
}

void release_tuple_items(Heap& heap, TupleItems& items) {
  for (const Value& v : items.span()) heap.release(v);
  // Emptying the list keeps a second call from releasing the same values again.
  items = TupleItems();
}

Result sequence_index(ContainerContext& cx, HeapId seq, std::string_view display,
                      ArgValues&& args) {
  std::string name = fmt::format("{}.index", display);
  auto pos = QOR_TRY(positional_only(cx, std::move(args), name));
  std::vector<Value> a = std::move(pos);
  // From here on `a` owns the arguments, so each early error return must go through this helper to
  // release them.
  auto fail = [&](RunError e) -> Result {
    release_all(cx.heap, a);
    return std::unexpected(std::move(e));
  };
  if (a.empty()) return fail(too_few_args_error(name, 1, 0));
  if (a.size() > 3) return fail(too_many_args_error(name, 3, a.size()));
  auto len = static_cast<int64_t>(item_count(cx.heap, seq));
  int64_t start = 0, end = len;
  if (a.size() >= 2) {
    auto s = slice_index_arg(cx, a[1]);
    if (!s) return fail(std::move(s.error()));
    start = normalize_slice_bound(*s, len);
  }
  if (a.size() == 3) {
    auto e = slice_index_arg(cx, a[2]);
    if (!e) return fail(std::move(e.error()));
    // A stop before the start is raised to it, giving an empty range: start 3 and stop 1 search
    // nothing and end in the ValueError.
    end = std::max(normalize_slice_bound(*e, len), start);
  }
  // Returning true is the callback's only way to stop the scan without an error, so this flag
  // tells reaching `end` apart from a match.
  bool past_end = false;
  auto found =
      scan(cx, seq, [&](std::size_t p, const Value& item) -> std::expected<bool, RunError> {
        auto pi = static_cast<int64_t>(p);
        if (pi >= end) {
          past_end = true;
          return true;
        }
        // Items before the start are still walked, but never compared.
        if (pi < start) return false;
        return items_match(cx, a[0], item);
      });
  if (!found) return fail(std::move(found.error()));
  // Released only after the scan, since the callback compares against a[0].
  release_all(cx.heap, a);
  if (!*found || past_end) {
    // Only the first name follows `display`: a named tuple called Point reports "Point.index(x): x
    // not in tuple".
    return std::unexpected(RunError::exc(
        ExcType::ValueError, fmt::format("{}.index(x): x not in {}", display, "tuple")));
  }
  // The position counts from the front of the sequence, not from `start`: a match at 3 in a search
  // from 2 returns 3.
  return int_value(**found);
}

Result sequence_count(ContainerContext& cx, HeapId seq, std::string_view display,
                      ArgValues&& args) {
  auto x = QOR_TRY(expect_one_arg(cx, std::move(args), fmt::format("{}.count", display)));
  std::size_t count = 0;
  auto r = scan(cx, seq, [&](std::size_t, const Value& item) -> std::expected<bool, RunError> {
    // On an error this returns from the callback only; the scan hands the error back, and `x` is
    // still released below.
    auto m = QOR_TRY(items_match(cx, x, item));
    count += m;
    // Never reports a hit, so the scan runs through to the last item.
    return false;
  });
  // Comes before the error test so that success and failure both release the argument.
  cx.heap.release(x);
  if (!r) return std::unexpected(std::move(r.error()));
  return int_value(count);
}

// Each path moves the arguments into exactly one callee, the unknown-method error included, so
// nothing is left to release here.
Result tuple_call_attr(ContainerContext& cx, HeapId tuple, const Value& name, ArgValues&& args) {
  auto method = static_method_name(name);
  if (method == StaticString::Index) return sequence_index(cx, tuple, "tuple", std::move(args));
  if (method == StaticString::Count) return sequence_count(cx, tuple, "tuple", std::move(args));
  return std::unexpected(no_method_error(cx, "tuple", name, std::move(args)));
}

}  // namespace qor::interp
