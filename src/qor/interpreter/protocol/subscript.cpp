/*
 * Reads one item or a slice of a value, and routes item stores. py_getitem picks a reader by the
 * receiver's kind. For a slice key the reader resolves the bounds through slice_indices and builds
 * the selection; for other keys it gets a 64-bit index, through to_index except for named tuples,
 * adds the length to a negative one and checks the range. py_setitem changes no container itself
 * but hands the store to a hook. to_index can run the program's own `__index__`, so the readers
 * fetch the receiver's content after it returns.
 */
#include "qor/interpreter/protocol/subscript.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Results computed in 128 bits are compared with these limits before they are narrowed, and
// clamped indexes saturate to them.
constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinIndex = std::numeric_limits<int64_t>::min();

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }
RunError index_error(std::string text) {
  return RunError::exc(ExcType::IndexError, std::move(text));
}

RunError not_subscriptable(Value v, const ItemContext& cx) {
  return type_error(
      fmt::format("'{}' object is not subscriptable", v.type_name(cx.heap, cx.interns)));
}

RunError no_item_assignment(Value v, const ItemContext& cx) {
  return type_error(fmt::format("'{}' object does not support item assignment",
                                v.type_name(cx.heap, cx.interns)));
}

RunError indices_type_error(std::string_view container, Value key, const ItemContext& cx) {
  return type_error(fmt::format("{} indices must be integers, not '{}'", container,
                                key.type_name(cx.heap, cx.interns)));
}

// An empty result means the number needs more than 64 bits: to_index turns that into an
// IndexError, to_clamped_index into one of the limits.
std::optional<int64_t> fits_int64(const BigInt& b) { return b.to_int64(); }

// The big integer behind an int-like value, or nothing for bools and small ints.
const BigInt* big_of(Value v, const ItemContext& cx) {
  // A big integer is either interned, found by its id in the intern table, or a heap object. The
  // pointer refers to that storage, so a heap integer must not be released while the pointer is in
  // use.
  if (v.is(ValueKind::InternLongInt)) return &cx.interns.get_long_int(v.as_long_int_id());
  if (v.is_ref()) {
    if (auto* d = std::get_if<LongIntData>(&cx.heap.get(v.as_ref()))) return &d->value;
  }
  // to_index and to_clamped_index dereference the result without a test, so they have to deal with
  // Bool and Int values first.
  return nullptr;
}

// The slices of one build check the time limit before every 64th item.
class SliceClock {
 public:
  explicit SliceClock(const Heap& heap) : heap_(heap) {}
  std::expected<void, RunError> tick() {
    // The counter is raised after the test, so the check falls on calls 64, 128 and so on; a
    // selection of 63 items or fewer makes no time check.
    if ((counter_++ & 63) == 63) {
      if (auto ok = heap_.tracker().check_time(); !ok) {
        return std::unexpected(ok.error().to_run_error());
      }
    }
    return {};
  }

 private:
  const Heap& heap_;
  uint64_t counter_ = 0;
};

bool is_slice(Value key, const Heap& heap) {
  return key.is_ref() && std::holds_alternative<SliceData>(heap.get(key.as_ref()));
}

// Call this only after is_slice has accepted the key, because std::get throws for any other heap
// type.
std::expected<SliceIndices, RunError> resolve(Value key, uint64_t length, const Heap& heap) {
  const auto& s = std::get<SliceData>(heap.get(key.as_ref()));
  return slice_indices(s.start, s.stop, s.step, length);
}

// Position `i` of the selection.
int64_t position(const SliceIndices& s, uint64_t i) {
  // The product is taken in 128 bits because a step can be close to the 64-bit limit. With start
  // 9, step -3 and i = 2 the position is 3. For i below `count` the result lies within the length,
  // so narrowing it loses nothing.
  return static_cast<int64_t>(static_cast<__int128>(s.start) +
                              static_cast<__int128>(s.step) * static_cast<__int128>(i));
}

// ---- str ------------------------------------------------------------------------------------

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts the bytes that begin a character. A count equal to the byte size means the text is ASCII,
// and str_getitem then uses character positions directly as byte positions.
uint64_t code_point_count(std::string_view text) {
  uint64_t n = 0;
  for (unsigned char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Byte offsets of every code point, plus the text's end; only for non-ASCII texts.
std::vector<uint32_t> code_point_offsets(std::string_view text) {
  std::vector<uint32_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      offsets.push_back(static_cast<uint32_t>(i));
    }
  }
  // The extra end offset lets the last character be measured like the others, as offsets[p + 1] -
  // offsets[p]. For "aéb" the offsets are 0, 1, 3 and 4.
  offsets.push_back(static_cast<uint32_t>(text.size()));
  return offsets;
}

std::expected<Value, RunError> str_value(std::string_view text, Heap& heap) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

std::expected<Value, RunError> str_getitem(Value receiver, Value key, const ItemContext& cx) {
  // The text is re-read after any user code (`__index__`) has run.
  auto text_of = [&]() -> std::string_view {
    if (receiver.is(ValueKind::InternString)) return cx.interns.get_str(receiver.as_string_id());
    return std::get<StrData>(cx.heap.get(receiver.as_ref())).text;
  };
  if (is_slice(key, cx.heap)) {
    std::string_view text = text_of();
    uint64_t n = code_point_count(text);
    bool ascii = n == text.size();
    auto s = QOR_TRY(resolve(key, n, cx.heap));
    // Neighbouring characters are neighbouring bytes, so a step of 1 needs just one substring. For
    // "aéb"[1:3], start 1 and count 2 give bytes 1 to 4. The end comes from start + count, not
    // from `stop`, because `stop` can lie before `start` when the selection is empty.
    if (s.step == 1) {
      if (ascii) return str_value(text.substr(s.start, s.count), cx.heap);
      auto offsets = code_point_offsets(text);
      std::size_t from = offsets[s.start];
      std::size_t to = offsets[s.start + s.count];
      return str_value(text.substr(from, to - from), cx.heap);
    }
    std::vector<uint32_t> offsets;
    if (!ascii) offsets = code_point_offsets(text);
    std::string out;
    SliceClock clock(cx.heap);
    for (uint64_t i = 0; i < s.count; ++i) {
      QOR_TRY(clock.tick());
      int64_t p = position(s, i);
      if (ascii) {
        out.push_back(text[p]);
      } else {
        // Copies the whole character at once, so its bytes keep their order even when a negative
        // step walks the text backwards.
        out.append(text.substr(offsets[p], offsets[p + 1] - offsets[p]));
      }
    }
    return str_value(out, cx.heap);
  }
  auto idx = QOR_TRY(to_index(key, cx, "str"));
  std::string_view text = text_of();
  uint64_t n = code_point_count(text);
  int64_t i = idx;
  // A negative index counts from the end: with length 3, -1 becomes 2, while -4 becomes -1 and
  // fails the range test below.
  if (i < 0) i = static_cast<int64_t>(static_cast<__int128>(i) + n);
  if (i < 0 || static_cast<uint64_t>(i) >= n)
    return std::unexpected(index_error("string index out of range"));
  if (n == text.size()) return str_value(text.substr(i, 1), cx.heap);
  std::size_t at = 0;
  // Walks the bytes and counts only those that begin a character. The range check above guarantees
  // that the loop stops inside the text. For "aéb" and index 2, byte 2 is passed over as a
  // continuation and the walk ends at byte 3.
  for (int64_t k = 0;; ++at) {
    if (is_continuation(static_cast<unsigned char>(text[at]))) continue;
    if (k++ == i) break;
  }
  // Extends the end over the continuation bytes of this character; for "aéb" and index 1 the bytes
  // run from 1 to 3.
  std::size_t end = at + 1;
  while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
  return str_value(text.substr(at, end - at), cx.heap);
}

// ---- bytes ----------------------------------------------------------------------------------

std::expected<Value, RunError> bytes_getitem(Value receiver, Value key, const ItemContext& cx) {
  // Looks the content up again on each call, so no span has to stay valid while `__index__` runs.
  auto bytes_of = [&]() -> std::span<const uint8_t> {
    if (receiver.is(ValueKind::InternBytes)) return cx.interns.get_bytes(receiver.as_bytes_id());
    return std::get<BytesData>(cx.heap.get(receiver.as_ref())).bytes;
  };
  if (is_slice(key, cx.heap)) {
    auto s = QOR_TRY(resolve(key, bytes_of().size(), cx.heap));
    // The size limit is tested before the reserve, so an oversized result is refused before memory
    // is taken for it.
    if (auto ok = cx.heap.tracker().check_result_size(s.count); !ok) {
      return std::unexpected(ok.error().to_run_error());
    }
    BytesData out;
    out.bytes.reserve(s.count);
    SliceClock clock(cx.heap);
    for (uint64_t i = 0; i < s.count; ++i) {
      QOR_TRY(clock.tick());
      out.bytes.push_back(bytes_of()[position(s, i)]);
    }
    auto id = cx.heap.alloc(std::move(out));
    if (!id) return std::unexpected(id.error().to_run_error());
    return Value::ref(*id);
  }
  auto idx = QOR_TRY(to_index(key, cx, "bytes"));
  auto bytes = bytes_of();
  int64_t i = idx;
  if (i < 0) i = static_cast<int64_t>(static_cast<__int128>(i) + bytes.size());
  if (i < 0 || static_cast<uint64_t>(i) >= bytes.size()) {
    return std::unexpected(index_error("index out of range"));
  }
  // One item of a bytes value is an integer from 0 to 255, while a slice gives a bytes value.
  return Value::from_int(bytes[i]);
}

// ---- list, tuple, named tuple ---------------------------------------------------------------

// The items of a list, tuple or named tuple, re-read from the heap on every call.
std::span<const Value> sequence_items(const Heap& heap, HeapId id) {
  // The id must name a list, tuple or named tuple, since the last std::get throws for anything
  // else. The span points into the heap object, so fetch it again after any call that could change
  // the sequence.
  const HeapData& d = heap.get(id);
  if (auto* l = std::get_if<ListData>(&d)) return l->items;
  if (auto* t = std::get_if<TupleData>(&d)) return t->items.span();
  return std::get<NamedTupleData>(d).rec->items.span();
}

// Clones of the selected items (the slice's positions lie within the current length).
std::expected<std::vector<Value>, RunError> select(const ItemContext& cx, HeapId id,
                                                   const SliceIndices& s) {
  // Tests the memory for the result before reserving it; the count is multiplied by the size of a
  // Value to get bytes.
  if (auto ok = cx.heap.tracker().check_growth(s.count * sizeof(Value)); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  std::vector<Value> out;
  out.reserve(s.count);
  SliceClock clock(cx.heap);
  for (uint64_t i = 0; i < s.count; ++i) {
    if (auto ok = clock.tick(); !ok) {
      // The caller never receives the clones made so far when the time runs out, so they are
      // released here.
      for (Value v : out) cx.heap.release(v);
      return std::unexpected(std::move(ok.error()));
    }
    out.push_back(cx.heap.clone_value(sequence_items(cx.heap, id)[position(s, i)]));
  }
  return out;
}

std::expected<Value, RunError> new_tuple(std::vector<Value> items, Heap& heap) {
  auto t = heap.alloc_tuple(items);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

// Takes the raw index, negative or not, and gives back a clone that the caller owns apart from the
// sequence. The error text is passed in because lists and tuples word it differently.
std::expected<Value, RunError> element(const ItemContext& cx, HeapId id, int64_t i,
                                       const char* out_of_range) {
  auto items = sequence_items(cx.heap, id);
  if (i < 0) i = static_cast<int64_t>(static_cast<__int128>(i) + items.size());
  if (i < 0 || static_cast<uint64_t>(i) >= items.size()) {
    return std::unexpected(index_error(out_of_range));
  }
  return cx.heap.clone_value(items[i]);
}

std::expected<Value, RunError> sequence_getitem(HeapId id, HeapKind kind, Value key,
                                                const ItemContext& cx) {
  if (is_slice(key, cx.heap)) {
    auto s = QOR_TRY(resolve(key, sequence_items(cx.heap, id).size(), cx.heap));
    auto items = QOR_TRY(select(cx, id, s));
    // Tuples and named tuples both slice to a plain tuple; the field names are not carried over.
    if (kind != HeapKind::List) return new_tuple(std::move(items), cx.heap);
    ListData list;
    // The flag is worked out from the selected items and not copied from the source list, so it
    // reflects what the new list holds.
    for (Value v : items) list.holds_refs |= v.is_ref();
    list.items = std::move(items);
    auto lid = cx.heap.alloc(std::move(list));
    if (!lid) return std::unexpected(lid.error().to_run_error());
    return Value::ref(*lid);
  }
  if (kind == HeapKind::NamedTuple) {
    // A named tuple accepts only a plain Int key here and does not go through to_index, so
    // `__index__` is not called for it.
    if (!key.is(ValueKind::Int)) return std::unexpected(indices_type_error("tuple", key, cx));
    return element(cx, id, key.as_int(), "tuple index out of range");
  }
  bool list = kind == HeapKind::List;
  auto idx = QOR_TRY(to_index(key, cx, list ? "list" : "tuple"));
  return element(cx, id, idx, list ? "list index out of range" : "tuple index out of range");
}

// ---- range ----------------------------------------------------------------------------------

__int128 ceil_div(__int128 a, __int128 b) {
  // C++ division rounds toward zero, which already is the ceiling for a negative quotient; only an
  // inexact positive one needs one more. 7 / 2 gives 3 and becomes 4, while -7 / 2 stays -3. `b`
  // must not be zero.
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

__int128 range_length(const RangeData& r) {
  // The distance between two 64-bit bounds can need 65 bits, hence the wider type. A range from 0
  // to 10 by 3 has ceil(10 / 3) = 4 items; one from 5 to 0 by 1 gives -5 and counts as empty.
  __int128 n = ceil_div(static_cast<__int128>(r.stop) - r.start, r.step);
  return n < 0 ? 0 : n;
}

bool fits(__int128 v) { return v >= kMinIndex && v <= kMaxIndex; }

std::expected<Value, RunError> range_getitem(HeapId id, Value key, const ItemContext& cx) {
  if (is_slice(key, cx.heap)) {
    RangeData r = std::get<RangeData>(cx.heap.get(id));
    __int128 n = range_length(r);
    auto s = QOR_TRY(resolve(key, n > kMaxIndex ? kMaxIndex : static_cast<uint64_t>(n), cx.heap));
    // The slice of a range is another range, computed without listing items. Take 0 to 10 by 3,
    // with 4 items, and the slice [::2]: start 0, stop 4 and step 2 give count 2, step 6, start 0
    // and stop 12, which yields 0 and 6.
    __int128 count = ceil_div(static_cast<__int128>(s.stop) - s.start, s.step);
    __int128 step = static_cast<__int128>(r.step) * s.step;
    __int128 start = r.start + static_cast<__int128>(r.step) * s.start;
    __int128 stop = start + step * (count < 0 ? 0 : count);
    // The new stop lies a full step past the last selected item, so it can leave the 64-bit range
    // even when the items themselves fit.
    if (!fits(step) || !fits(start) || !fits(stop)) {
      return std::unexpected(
          RunError::exc(ExcType::OverflowError, "Python int too large to convert to C ssize_t"));
    }
    auto nid = cx.heap.alloc(RangeData{static_cast<int64_t>(start), static_cast<int64_t>(stop),
                                       static_cast<int64_t>(step)});
    if (!nid) return std::unexpected(nid.error().to_run_error());
    return Value::ref(*nid);
  }
  auto idx = QOR_TRY(to_index(key, cx, "range"));
  RangeData r = std::get<RangeData>(cx.heap.get(id));
  __int128 n = range_length(r);
  __int128 i = idx;
  if (i < 0) i += n;
  if (i < 0 || i >= n) return std::unexpected(index_error("range object index out of range"));
  // `i` is below the length here, so the item lies between the range's own bounds and fits in 64
  // bits.
  return Value::from_int(static_cast<int64_t>(r.start + static_cast<__int128>(r.step) * i));
}

template <class F>
std::expected<Value, RunError> hooked(const F& f, HeapId id, Value key) {
  // An empty hook is a setup error of the interpreter, so it is thrown and not returned as a
  // RunError like the script's own mistakes.
  if (!f) throw InternalFault("item access hook is not installed");
  return f(id, key);
}

}  // namespace

std::expected<SliceIndices, RunError> slice_indices(std::optional<int64_t> start,
                                                    std::optional<int64_t> stop,
                                                    std::optional<int64_t> step, uint64_t length) {
  __int128 len = length > static_cast<uint64_t>(kMaxIndex) ? kMaxIndex : length;
  __int128 st = step.value_or(1);
  if (st == 0)
    return std::unexpected(RunError::exc(ExcType::ValueError, "slice step cannot be zero"));
  // An absent bound takes its default untouched; a given one has the length added when negative
  // and is then clamped. This difference matters for a negative step, whose default stop of -1
  // must not be read as the last position.
  auto bound = [&](std::optional<int64_t> v, __int128 dflt, __int128 lo, __int128 hi) {
    if (!v) return dflt;
    __int128 x = *v;
    if (x < 0) x += len;
    return x < lo ? lo : x > hi ? hi : x;
  };
  __int128 a, b;
  if (st > 0) {
    a = bound(start, 0, 0, len);
    b = bound(stop, len, 0, len);
  } else {
    // Walking down, -1 is the place before the first item, so both bounds may reach it. Length 10
    // with both bounds absent gives 9 and -1.
    a = bound(start, len - 1, -1, len - 1);
    b = bound(stop, -1, -1, len - 1);
  }
  __int128 count = 0;
  // Divides the distance by the step, rounding up. From 1 to 10 by 4 this is (9 + 3) / 4 = 3, for
  // positions 1, 5 and 9; from 9 down to -1 by 3 it is (10 + 2) / 3 = 4, for 9, 6, 3 and 0. Bounds
  // that do not face the step's direction leave the count at 0.
  if (st > 0 && a < b) count = (b - a + st - 1) / st;
  if (st < 0 && a > b) count = (a - b + (-st) - 1) / (-st);
  return SliceIndices{static_cast<int64_t>(a), static_cast<int64_t>(b), static_cast<int64_t>(st),
                      static_cast<uint64_t>(count)};
}

std::expected<int64_t, RunError> to_index(Value key, const ItemContext& cx,
                                          std::string_view container) {
  if (key.is(ValueKind::Int)) return key.as_int();
  ArgConvertContext conv{cx.heap, cx.interns, cx.call};
  auto r = QOR_TRY(index_protocol(key, conv));
  // An empty result means that the key has no integer conversion; an error raised during the
  // conversion has already been passed on by QOR_TRY.
  if (!r) return std::unexpected(indices_type_error(container, key, cx));
  Value n = *r;
  if (n.is(ValueKind::Bool)) return n.as_bool() ? 1 : 0;
  if (n.is(ValueKind::Int)) return n.as_int();
  // Bool and Int are dealt with above, so a big integer remains. Its value is copied out before
  // the release, which may free the storage it is read from.
  std::optional<int64_t> small = fits_int64(*big_of(n, cx));
  cx.heap.release(n);
  if (small) return *small;
  // The message names the type of the original key, which is still borrowed, and not that of the
  // released integer.
  return std::unexpected(index_error(fmt::format("cannot fit '{}' into an index-sized integer",
                                                 key.type_name(cx.heap, cx.interns))));
}

std::expected<std::optional<int64_t>, RunError> to_clamped_index(Value v, const ItemContext& cx) {
  if (v.is(ValueKind::Int)) return v.as_int();
  ArgConvertContext conv{cx.heap, cx.interns, cx.call};
  auto r = QOR_TRY(index_protocol(v, conv));
  if (!r) return std::optional<int64_t>{};
  Value n = *r;
  if (n.is(ValueKind::Bool)) return n.as_bool() ? 1 : 0;
  if (n.is(ValueKind::Int)) return n.as_int();
  const BigInt& big = *big_of(n, cx);
  std::optional<int64_t> small = fits_int64(big);
  // 2^70 becomes 2^63 - 1 and -2^70 becomes -2^63. The sign is read through a reference into the
  // integer's storage, so this has to come before the release.
  int64_t out = small ? *small : big.sign() < 0 ? kMinIndex : kMaxIndex;
  cx.heap.release(n);
  return out;
}

std::expected<Value, RunError> py_getitem(Value receiver, Value key, const ItemContext& cx) {
  switch (receiver.kind()) {
    case ValueKind::InternString:
      return str_getitem(receiver, key, cx);
    case ValueKind::InternBytes:
      return bytes_getitem(receiver, key, cx);
    case ValueKind::Ref:
      break;
    default:
      return std::unexpected(not_subscriptable(receiver, cx));
  }
  // Only heap references get this far; the interned literals have no heap id and were handled
  // above.
  HeapId id = receiver.as_ref();
  switch (heap_kind(cx.heap.get(id))) {
    case HeapKind::Str:
      return str_getitem(receiver, key, cx);
    case HeapKind::Bytes:
      return bytes_getitem(receiver, key, cx);
    case HeapKind::List:
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
      return sequence_getitem(id, heap_kind(cx.heap.get(id)), key, cx);
    case HeapKind::Range:
      return range_getitem(id, key, cx);
    case HeapKind::Dict:
      return hooked(cx.hooks.dict_getitem, id, key);
    case HeapKind::Deque:
      return hooked(cx.hooks.deque_getitem, id, key);
    default:
      // The library kinds' items are their modules' (a re match's groups).
      if (auto get = library_kind(heap_kind(cx.heap.get(id))).getitem) {
        return get(cx.heap, cx.interns, id, key);
      }
      return std::unexpected(not_subscriptable(receiver, cx));
  }
}

std::expected<void, RunError> py_setitem(Value receiver, Value key, Value value,
                                         const ItemContext& cx) {
  if (receiver.is_ref()) {
    HeapId id = receiver.as_ref();
    // Points at the chosen hook without copying the std::function; null means that this kind of
    // receiver takes no item stores.
    const std::function<std::expected<void, RunError>(HeapId, Value, Value)>* store = nullptr;
    switch (heap_kind(cx.heap.get(id))) {
      case HeapKind::Dict:
        store = &cx.hooks.dict_setitem;
        break;
      case HeapKind::List:
        store = &cx.hooks.list_setitem;
        break;
      case HeapKind::Deque:
        store = &cx.hooks.deque_setitem;
        break;
      default:
        break;
    }
    if (store) {
      if (!*store) throw InternalFault("item store hook is not installed");
      // The hook takes over the key and the value, so they must not be released on this path.
      return (*store)(id, key, value);
    }
  }
  // Reached by receivers outside the heap and by heap kinds without a store. No hook has taken the
  // key and the value, so both are released here; the receiver is only borrowed and can still be
  // named in the error.
  cx.heap.release(key);
  cx.heap.release(value);
  return std::unexpected(no_item_assignment(receiver, cx));
}

RunError kwargs_not_mapping_error(std::string_view callee, std::string_view type_name) {
  return type_error(
      fmt::format("{}() argument after ** must be a mapping, not {}", callee, type_name));
}

}  // namespace qor::interp
