/*
 * Unpacks argument packs, narrows integers, compares and collects items, and builds keyword dicts
 * for the library containers. Values are handles that must be released by hand, so much of the
 * code settles who drops a reference: a helper given a pack of arguments moves the values out and
 * empties the pack, or releases it and returns an error. Iteration runs from collect_iterable into
 * collect_iterator, and release_values drops what was gathered when a step fails. Big integers
 * saturate in slice_index_arg, which loses nothing once clip_search_range clamps them to a length.
 */
#include "qor/interpreter/types/lib_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/value_truth.hpp"
#include "qor/try.hpp"

namespace qor::interp {

RunError arg_count_error(std::string_view name, std::size_t expected, std::size_t given) {
  if (expected == 1) {
    return arg_type_error(fmt::format("{}() takes exactly one argument ({} given)", name, given));
  }
  return exact_args_error(name, expected, given);
}

std::expected<void, RunError> check_no_args(ArgValues&& args, std::string_view name, Heap& heap) {
  // Both counts are read before the release below, because the error texts still need them.
  std::size_t p = args.positional_count(), k = args.keyword_count();
  if (p == 0 && k == 0) {
    // Assigning an empty pack drops no references; here there are none to drop.
    args = ArgValues();
    return {};
  }
  args.release(heap);
  // Keywords are reported ahead of positional values: a call with two positional values and one
  // keyword gets the keyword text.
  if (k > 0) return std::unexpected(no_keyword_args_error(name));
  return std::unexpected(
      arg_type_error(fmt::format("{}() takes no arguments ({} given)", name, p)));
}

std::expected<Value, RunError> exactly_one_arg(ArgValues&& args, std::string_view name,
                                               Heap& heap) {
  std::size_t p = args.positional_count();
  if (p == 1 && args.keyword_count() == 0) {
    Value v = args.positional(0);
    // The reference now belongs to v, so the pack is emptied without a release; releasing it as
    // well would drop the same reference twice.
    args = ArgValues();
    return v;
  }
  args.release(heap);
  return std::unexpected(arg_count_error(name, 1, p));
}

// Fails before any value is moved out, so the pack is released whole or handed over whole.
std::expected<std::vector<Value>, RunError> into_positional(ArgValues&& args, std::string_view name,
                                                            Heap& heap) {
  if (args.keyword_count() > 0) {
    args.release(heap);
    return std::unexpected(no_keyword_args_error(name));
  }
  std::vector<Value> out;
  for (std::size_t i = 0, n = args.positional_count(); i < n; ++i) {
    out.push_back(args.positional(i));
  }
  args = ArgValues();
  return out;
}

std::expected<std::vector<std::pair<HeapName, Value>>, RunError> kwargs_to_named_pairs(
    KwargsValues&& kw, Heap& heap, const Interns& interns) {
  std::vector<std::pair<HeapName, Value>> out;
  bool bad_key = false;
  // Takes over one key and one value. After the first key that is not a str, later values are
  // released at once instead of being stored, but the walk goes on so that the remaining
  // references are dropped too.
  auto add = [&](Value key, Value v) {
    auto text = str_text(key, heap, interns);
    if (!text || bad_key) {
      bad_key = true;
      heap.release(v);
    } else if (key.is(ValueKind::InternString)) {
      out.emplace_back(key.as_string_id(), v);
    } else {
      // The text is copied into a std::string because the key that holds it is released just
      // below.
      out.emplace_back(std::string(*text), v);
    }
    heap.release(key);
  };
  for (auto [id, v] : kw.names) out.emplace_back(id, v);
  for (auto [k, v] : kw.pairs) add(k, v);
  for (const auto& e : kw.entries) add(e.key, e.value);
  kw = KwargsValues();
  // Pairs stored before the bad key was met still own their values, so these are released here.
  if (bad_key) {
    for (auto& [n, v] : out) heap.release(v);
    return std::unexpected(keywords_must_be_strings_error());
  }
  return out;
}

// The value is borrowed: no path releases it. The result has three outcomes: a number, an error
// from `overflow`, or an empty optional that leaves the caller to refuse the type or try another
// conversion. For example, 2**63 does not fit and gives the error, while a float gives the empty
// optional.
std::expected<std::optional<int64_t>, RunError> index_sized_int(Value v, const Interns& interns,
                                                                const Heap& heap,
                                                                RunError (*overflow)()) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return std::optional<int64_t>(v.as_bool() ? 1 : 0);
    case ValueKind::Int:
      return std::optional<int64_t>(v.as_int());
    case ValueKind::InternLongInt:
      if (auto x = interns.get_long_int(v.as_long_int_id()).to_int64()) return x;
      return std::unexpected(overflow());
    case ValueKind::Ref:
      if (const auto* l = std::get_if<LongIntData>(&heap.get(v.as_ref()))) {
        if (auto x = l->value.to_int64()) return x;
        return std::unexpected(overflow());
      }
      break;
    default:
      break;
  }
  return std::optional<int64_t>();
}

namespace {

// The sign picks the end of the range: 10**30 becomes the largest int64_t and -10**30 the
// smallest.
int64_t saturate(const BigInt& b) {
  if (auto x = b.to_int64()) return *x;
  return b.sign() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

RunError slice_index_error() {
  return RunError::exc(ExcType::TypeError,
                       "slice indices must be integers or have an __index__ method");
}

}  // namespace

std::expected<int64_t, RunError> slice_index_arg(Value v, LibContext& cx) {
  // Plain ints skip the protocol, and None is refused before it is reached.
  if (v.is(ValueKind::Int)) return v.as_int();
  if (v.is(ValueKind::None)) return std::unexpected(slice_index_error());
  auto r = QOR_TRY(index_protocol(v, cx.convert()));
  if (!r) return std::unexpected(slice_index_error());
  Value n = *r;
  int64_t out = 0;
  switch (n.kind()) {
    case ValueKind::Bool:
      out = n.as_bool() ? 1 : 0;
      break;
    case ValueKind::Int:
      out = n.as_int();
      break;
    case ValueKind::InternLongInt:
      out = saturate(cx.interns.get_long_int(n.as_long_int_id()));
      break;
    case ValueKind::Ref:
      // The protocol's result has to be an integer by now: std::get throws for a heap payload of
      // another kind.
      out = saturate(std::get<LongIntData>(cx.heap.get(n.as_ref())).value);
      break;
    default:
      break;
  }
  // The protocol's result is a reference of its own, dropped once its number has been read.
  cx.heap.release(n);
  return out;
}

std::pair<std::size_t, std::size_t> clip_search_range(std::optional<int64_t> start,
                                                      std::optional<int64_t> stop,
                                                      std::size_t len) {
  auto clip = [len](int64_t i) -> std::size_t {
    // The sum is done in 128 bits, so neither the smallest int64_t nor a huge length can overflow.
    // With length 5, -2 gives 3, -9 gives 0 and 8 gives 5.
    auto n = static_cast<__int128>(len);
    __int128 x = i;
    if (x < 0) x = std::max<__int128>(x + n, 0);
    return static_cast<std::size_t>(std::min(x, n));
  };
  // The two ends are clipped independently, so start may exceed stop: (4, 2) over length 5 stays
  // (4, 2). A caller must treat that as an empty range before subtracting.
  return {start ? clip(*start) : 0, stop ? clip(*stop) : len};
}

std::expected<bool, RunError> items_equal(LibContext& cx, Value a, Value b) {
  if (is_identical(a, b)) return true;
  auto r = cx.py_eq(a, b);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->is(ValueKind::NotImplemented)) {
    r = cx.py_eq(b, a);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->is(ValueKind::NotImplemented)) return false;  // identity was tested first
  }
  // The comparison may answer with any value, not just a bool, so it is reduced to its truth and
  // then released, also when the truth test fails.
  Value result = *r;
  auto truth = py_bool(result, cx.heap, cx.interns);
  cx.heap.release(result);
  return truth;
}

std::expected<std::vector<Value>, RunError> collect_iterator(LibContext& cx, Value iterator) {
  constexpr std::size_t kItemBytes = 16;
  // At 16 bytes an item this is 100,000 bytes; shorter collections skip the memory-limit
  // comparison.
  constexpr uint64_t kCheckedItems = 6250;
  constexpr uint64_t kPresizeCap = 65536;
  uint64_t hint = cx.length_hint(iterator);
  // The hint is an estimate and may be far too large, so at most 65,536 slots (1,048,576 bytes)
  // are reserved up front.
  uint64_t cap = std::min(hint, kPresizeCap);
  if (hint > kCheckedItems) {
    QOR_TRY(check_copy_size(cx.heap, cap, kItemBytes));
  }
  std::vector<Value> items;
  items.reserve(cap);
  std::optional<RunError> failure;
  // n counts the item in hand, starting at 1, so the deadline test below runs on items 63, 127,
  // 191 and so on.
  for (uint64_t n = 1;; ++n) {
    auto item = cx.next(iterator);
    if (!item) {
      failure = std::move(item.error());
      break;
    }
    if (!*item) break;
    if (n > kCheckedItems) {
      if (auto ok = check_copy_size(cx.heap, n, kItemBytes); !ok) {
        // The item in hand is not yet in the vector, so the common cleanup after the loop would
        // miss it. Each failing check in the loop therefore releases it first.
        cx.heap.release(**item);
        failure = std::move(ok.error());
        break;
      }
    }
    if (n % 64 == 63) {
      if (auto ok = cx.deadline(); !ok) {
        cx.heap.release(**item);
        failure = std::move(ok.error());
        break;
      }
    }
    if (items.size() == items.capacity()) {
      // The vector is not a heap entry: its growth is compared with the heap's bound instead.
      std::size_t grown = std::max<std::size_t>(items.capacity() * 2, 8);
      if (auto ok = cx.heap.tracker().check_growth(grown * kItemBytes); !ok) {
        cx.heap.release(**item);
        failure = ok.error().to_run_error();
        break;
      }
      // Reserving the size just checked keeps push_back from growing the vector unchecked. From an
      // empty start the steps are 8, 16, 32.
      items.reserve(grown);
    }
    items.push_back(**item);
  }
  if (failure) {
    release_values(cx.heap, items);
    return std::unexpected(std::move(*failure));
  }
  return items;
}

std::expected<std::vector<Value>, RunError> collect_iterable(LibContext& cx, Value v) {
  auto it = cx.py_iter(v);
  // The value is dropped whether or not iter() succeeded; from here on the iterator must itself
  // keep alive what it walks.
  cx.heap.release(v);
  if (!it) return std::unexpected(std::move(it.error()));
  auto items = collect_iterator(cx, *it);
  cx.heap.release(*it);
  return items;
}

std::expected<Value, RunError> build_kwargs_dict(Heap& heap, const Interns& interns,
                                                 std::vector<std::pair<Value, Value>> pairs) {
  DictData d;
  for (auto [k, v] : pairs) {
    auto text = str_text(k, heap, interns);
    if (!text) throw InternalFault("build_kwargs_dict: a key that is not a str");
    d.dict.holds_refs |= k.is_ref() || v.is_ref();
    // The hash is taken from the text, so an interned str and a heap str with the same text find
    // the same entry.
    StoredHash h = str_stored_hash(*text);
    // A repeated name keeps its first position and takes the later key and value.
    if (auto pos = dict_find_str(d.dict, *text, h, heap, interns)) {
      DictEntry& e = d.dict.entries[*pos];
      // The new handle is in the entry before the old reference is dropped, so the dict does not
      // hold a released handle.
      heap.release(std::exchange(e.key, k));
      heap.release(std::exchange(e.value, v));
      continue;
    }
    dict_append(d.dict, k, v, h);
  }
  auto id = heap.alloc(std::move(d));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

void release_values(Heap& heap, std::vector<Value>& values) {
  for (Value v : values) heap.release(v);
  // Emptying the vector leaves no stale handles behind that a second call could release again.
  values.clear();
  values.shrink_to_fit();
}

std::expected<void, RunError> check_copy_size(const Heap& heap, std::size_t count,
                                              std::size_t bytes_each) {
  auto limit = heap.tracker().limits().max_memory;
  if (!limit) return {};
  // Dividing first detects a product that would wrap; the need then becomes the largest size_t
  // instead of a small wrong number. `bytes_each` must not be zero. A need exactly equal to the
  // limit passes.
  std::size_t need = count > std::numeric_limits<std::size_t>::max() / bytes_each
                         ? std::numeric_limits<std::size_t>::max()
                         : count * bytes_each;
  if (need > *limit) return std::unexpected(ResourceError::memory(*limit, need).to_run_error());
  return {};
}

}  // namespace qor::interp
