/*
 * Decides the truth value and the equality of program values, both those held in a `Value` itself
 * and those on the heap. `eq_protocol` asks `py_eq` for the left operand, then for the right one,
 * and falls back on identity when neither decides; `eq_for_key` and `ne_protocol` reduce the
 * outcome to a bool. Inside `py_eq`, scalars go to the `*_eq_value` helpers, class instances to
 * `instance_eq` and other heap kinds to `EqBodies`. Containers come back into `eq_for_key` for
 * their items, so a program `__eq__` may run in the middle of a walk, and a payload reference must
 * not be used after such a call. `value_key_context` packs the same equality with hashing and a
 * time check for dict and set lookups.
 */
#include "qor/interpreter/protocol/equality.hpp"

#include <fmt/format.h>

#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// Works from the kind and the stored payload alone, without calling into the program. Kinds with a
// notion of emptiness or zero test it; the rest count as true.
std::expected<bool, RunError> py_bool(const Value& v, const Heap& heap, const Interns& interns) {
  switch (v.kind()) {
    case ValueKind::None:
    case ValueKind::Undefined:
      return false;
    // The only kind that raises. A caller holding a `NotImplemented` from `py_eq` must therefore
    // resolve it before asking for a truth value, as `eq_protocol` does.
    case ValueKind::NotImplemented:
      return std::unexpected(RunError::exc(
          ExcType::TypeError, "NotImplemented should not be used in a boolean context"));
    case ValueKind::Bool:
      return v.as_bool();
    case ValueKind::Int:
      return v.as_int() != 0;
    case ValueKind::Float:
      // NaN differs from 0.0 and so is true; -0.0 equals 0.0 and so is false.
      return v.as_float() != 0.0;
    case ValueKind::InternString:
      return !interns.get_str(v.as_string_id()).empty();
    case ValueKind::InternBytes:
      return !interns.get_bytes(v.as_bytes_id()).empty();
    case ValueKind::Ref:
      break;
    // An `InternLongInt` also lands here and counts as true without a look at its value; a heap
    // `LongInt` has its sign tested below.
    default:
      return true;
  }
  const HeapData& d = heap.get(v.as_ref());
  switch (heap_kind(d)) {
    case HeapKind::Str:
      return !std::get<StrData>(d).text.empty();
    case HeapKind::Bytes:
      return !std::get<BytesData>(d).bytes.empty();
    case HeapKind::List:
      return !std::get<ListData>(d).items.empty();
    case HeapKind::Deque:
      return std::get<DequeData>(d).length != 0;
    case HeapKind::Tuple:
      return !std::get<TupleData>(d).items.empty();
    case HeapKind::NamedTuple:
      return !std::get<NamedTupleData>(d).rec->items.empty();
    case HeapKind::Dict:
      // `live` rather than the size of `entries`: the entry table can hold slots with an undefined
      // key, which the walks below skip.
      return std::get<DictData>(d).dict.live != 0;
    case HeapKind::Set:
      return std::get<SetData>(d).set.live != 0;
    case HeapKind::FrozenSet:
      return std::get<FrozenSetData>(d).set.live != 0;
    case HeapKind::DictKeys:
      // A view holds no items of its own, so its truth follows the present size of the dict it
      // points at.
      return dict_view_len(heap, std::get<DictKeysData>(d).dict) != 0;
    case HeapKind::DictItems:
      return dict_view_len(heap, std::get<DictItemsData>(d).dict) != 0;
    case HeapKind::DictValues:
      return dict_view_len(heap, std::get<DictValuesData>(d).dict) != 0;
    case HeapKind::Range: {
      const auto& r = std::get<RangeData>(d);
      return range_is_nonempty(r.start, r.stop, r.step);
    }
    case HeapKind::LongInt:
      return std::get<LongIntData>(d).value.sign() != 0;
    case HeapKind::TimeDelta: {
      const auto& t = std::get<TimeDeltaData>(d);
      return timedelta_is_nonzero(t.seconds, t.nanoseconds);
    }
    default:
      return true;
  }
}

namespace {

// 2^63 as a double, which is exact. As an int64 bound it is inclusive on the negative side and
// exclusive on the positive one, since the largest int64 is 2^63 - 1.
constexpr double kTwo63 = 9223372036854775808.0;

EqAnswer answer(bool b) { return b ? EqAnswer::Equal : EqAnswer::NotEqual; }

// Finds a big integer in either of its two homes, the intern table or the heap, and gives null for
// any other value. The pointer is borrowed from that home.
const BigInt* big_of(const Value& v, const Heap& heap, const Interns& interns) {
  if (v.is(ValueKind::InternLongInt)) return &interns.get_long_int(v.as_long_int_id());
  if (v.is_ref()) {
    if (const auto* l = std::get_if<LongIntData>(&heap.get(v.as_ref()))) return &l->value;
  }
  return nullptr;
}

// A borrowed view of interned or heap bytes; `nullopt` means "not bytes", which callers must keep
// apart from an empty view.
std::optional<std::span<const uint8_t>> bytes_view(const Value& v, const Heap& heap,
                                                   const Interns& interns) {
  if (v.is(ValueKind::InternBytes)) return interns.get_bytes(v.as_bytes_id());
  if (v.is_ref()) {
    if (const auto* b = std::get_if<BytesData>(&heap.get(v.as_ref()))) {
      return std::span<const uint8_t>(b->bytes);
    }
  }
  return std::nullopt;
}

// Compares exactly by going from double to integer, because the other direction rounds. With i =
// 9007199254740993 and x = 9007199254740992.0, converting i would give x and a false match; here t
// is 9007199254740992 and differs from i.
bool int_eq_float(int64_t i, double x) {
  // Must come before the cast, which is undefined for a double outside the int64 range. Written as
  // a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(x >= -kTwo63 && x < kTwo63)) return false;  // also NaN and the infinities
  auto t = static_cast<int64_t>(x);
  // The second half rejects fractions: for i = 2 and x = 2.5 the cast gives t = 2, which matches
  // i, but 2.0 is not 2.5.
  return t == i && static_cast<double>(t) == x;
}

// A big integer that does not fit an int64 yields no value from `to_int64` and so cannot equal
// `i`.
bool big_eq_int(const BigInt& big, int64_t i) {
  auto small = big.to_int64();
  return small && *small == i;
}

}  // namespace

// Bools count as 0 and 1, so `1 == True` holds. `Undecided` means the right side is not a number
// known here, which leaves the other operand its turn; it is not the same as unequal.
EqAnswer int_eq_value(int64_t i, const Value& right, const Heap& heap, const Interns& interns) {
  switch (right.kind()) {
    case ValueKind::Bool:
      return answer(i == (right.as_bool() ? 1 : 0));
    case ValueKind::Int:
      return answer(i == right.as_int());
    case ValueKind::Float:
      return answer(int_eq_float(i, right.as_float()));
    default:
      break;
  }
  if (const BigInt* big = big_of(right, heap, interns)) return answer(big_eq_int(*big, i));
  return EqAnswer::Undecided;
}

// Float against float is the plain IEEE comparison, so NaN is unequal even to itself here; any
// identity shortcut is up to the caller. Against integers the exact helpers are used with the
// operands swapped.
EqAnswer float_eq_value(double x, const Value& right, const Heap& heap, const Interns& interns) {
  switch (right.kind()) {
    case ValueKind::Float:
      return answer(x == right.as_float());
    case ValueKind::Bool:
      return answer(int_eq_float(right.as_bool() ? 1 : 0, x));
    case ValueKind::Int:
      return answer(int_eq_float(right.as_int(), x));
    default:
      break;
  }
  if (const BigInt* big = big_of(right, heap, interns)) return answer(long_int_eq_float(*big, x));
  return EqAnswer::Undecided;
}

bool long_int_eq_float(const BigInt& big, double x) {
  // Only finite whole numbers can equal an integer. This also keeps NaN and the infinities away
  // from the cast and from `BigInt::from_double` below.
  if (!std::isfinite(x) || std::trunc(x) != x) return false;
  if (x >= -kTwo63 && x < kTwo63) return big_eq_int(big, static_cast<int64_t>(x));
  // A whole double outside the int64 range is converted to a `BigInt` instead of rounding `big` to
  // a double. For `big` = 2^63 + 1 and x = 2^63 the exact comparison says unequal, while a rounded
  // `big` would have matched.
  auto exact = BigInt::from_double(x);
  if (!exact) throw InternalFault("finite f64 converts to BigInt");
  return big.compare(*exact) == 0;
}

EqAnswer long_int_eq_value(const BigInt& big, const Value& right, const Heap& heap,
                           const Interns& interns) {
  switch (right.kind()) {
    case ValueKind::Bool:
      return answer(big_eq_int(big, right.as_bool() ? 1 : 0));
    case ValueKind::Int:
      return answer(big_eq_int(big, right.as_int()));
    case ValueKind::Float:
      return answer(long_int_eq_float(big, right.as_float()));
    default:
      break;
  }
  if (const BigInt* other = big_of(right, heap, interns)) return answer(big.compare(*other) == 0);
  return EqAnswer::Undecided;
}

// `str_text` reads interned and heap strings alike, so the same text compares equal whichever way
// each side is stored.
EqAnswer str_eq_value(std::string_view text, const Value& right, const Heap& heap,
                      const Interns& interns) {
  auto other = str_text(right, heap, interns);
  if (!other) return EqAnswer::Undecided;
  return answer(*other == text);
}

EqAnswer bytes_eq_value(std::span<const uint8_t> bytes, const Value& right, const Heap& heap,
                        const Interns& interns) {
  auto other = bytes_view(right, heap, interns);
  if (!other) return EqAnswer::Undecided;
  // The size test has to come first: `std::equal` is given only the start of `other` and would
  // read past its end if that were shorter.
  return answer(other->size() == bytes.size() &&
                std::equal(bytes.begin(), bytes.end(), other->begin()));
}

// Equality without a `ValueContext`, and so without any means of calling the program. Numbers,
// strings and bytes are settled by content; for other kinds only identity gives an answer, and the
// rest is `Undecided`, which the caller must handle.
EqAnswer value_eq_dispatch(const Value& a, const Value& b, const Heap& heap,
                           const Interns& interns) {
  if (is_identical(a, b)) return EqAnswer::Equal;
  switch (a.kind()) {
    case ValueKind::Bool:
      return int_eq_value(a.as_bool() ? 1 : 0, b, heap, interns);
    case ValueKind::Int:
      return int_eq_value(a.as_int(), b, heap, interns);
    case ValueKind::Float:
      return float_eq_value(a.as_float(), b, heap, interns);
    case ValueKind::InternLongInt:
      return long_int_eq_value(interns.get_long_int(a.as_long_int_id()), b, heap, interns);
    case ValueKind::InternString:
      return str_eq_value(interns.get_str(a.as_string_id()), b, heap, interns);
    case ValueKind::InternBytes:
      return bytes_eq_value(interns.get_bytes(a.as_bytes_id()), b, heap, interns);
    case ValueKind::Ref:
      break;
    default:
      return EqAnswer::Undecided;
  }
  const HeapData& d = heap.get(a.as_ref());
  if (const auto* s = std::get_if<StrData>(&d)) return str_eq_value(s->text, b, heap, interns);
  if (const auto* y = std::get_if<BytesData>(&d)) return bytes_eq_value(y->bytes, b, heap, interns);
  if (const auto* l = std::get_if<LongIntData>(&d)) {
    return long_int_eq_value(l->value, b, heap, interns);
  }
  return EqAnswer::Undecided;
}

// Returns a reference, so the fallback is a static that outlives the call. Without a hook,
// comparisons of builtin values still work; the error appears only once something really tries to
// call program code.
const CallFromNative& ValueContext::program_call() const {
  static const CallFromNative kNoVm = [](Value, NativeCallArgs,
                                         std::string_view) -> std::expected<Value, RunError> {
    return std::unexpected(RunError::internal("program call without a virtual machine"));
  };
  return hooks.call ? hooks.call : kNoVm;
}

// The callbacks capture `cx` by reference, so the context must outlive the returned `KeyContext`.
// Key equality goes through `eq_for_key`, which means that a dict or set lookup can run a program
// `__eq__`.
KeyContext value_key_context(const ValueContext& cx) {
  return KeyContext{cx.heap, cx.interns,
                    [&cx](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
                      auto h = QOR_TRY(hash_value(v, cx.heap, cx.interns, cx.program_call()));
                      // `hash_value` gives 0 for a value that cannot be hashed; it is passed on as
                      // an empty optional, apart from the error case, which `QOR_TRY` has already
                      // returned.
                      if (h == 0) return std::optional<StoredHash>();
                      return std::optional<StoredHash>(h);
                    },
                    [&cx](const Value& a, const Value& b) { return eq_for_key(cx, a, b); },
                    [&cx]() -> std::expected<void, RunError> {
                      if (auto t = cx.heap.tracker().check_time(); !t) {
                        return std::unexpected(t.error().to_run_error());
                      }
                      return {};
                    }};
}

// A Counter is an ordinary `DictData` whose `kind_slot` holds `kCounterMark`. The mark is compared
// bit for bit, so no equality protocol runs here.
bool is_counter(const Heap& heap, const Value& v) {
  if (!v.is_ref()) return false;
  const auto* d = std::get_if<DictData>(&heap.get(v.as_ref()));
  return d && d->dict.kind_slot && d->dict.kind_slot->bits_equal(kCounterMark);
}

namespace {

// The number of items of a range, in 128-bit arithmetic.
__int128 range_length(int64_t start, int64_t stop, int64_t step) {
  // The difference of two int64 values, and the negation of the smallest int64 step, can overflow
  // 64 bits, hence the wider type. The quotient is rounded up: 0, 10, 3 gives (10 + 3 - 1) / 3 = 4
  // for the items 0, 3, 6, 9, and 10, 0, -3 gives 4 in the same way. The step must not be 0.
  __int128 span = static_cast<__int128>(stop) - start;
  if (step > 0) return span > 0 ? (span + step - 1) / step : 0;
  return span < 0 ? (-span + (-static_cast<__int128>(step)) - 1) / -static_cast<__int128>(step) : 0;
}

// Equality bodies of the heap kinds. Each reads the left payload afresh from the heap after
// every call that may run program code, and holds its own counts of the items it compares.
class EqBodies {
 public:
  explicit EqBodies(const ValueContext& cx) : cx_(cx), heap_(cx.heap) {}

  std::expected<EqAnswer, RunError> heap_eq(HeapId left, const Value& right);

 private:
  // One pair of items: identity first, then the protocol. Both are cloned for the call.
  std::expected<bool, RunError> items_equal(Value a, Value b) {
    // The shortcut makes a container equal to another holding the very same object, even where
    // that object's own `__eq__` would say no.
    if (is_identical(a, b)) return true;
    // The arguments are bare copies of container slots and hold no reference. Program code run by
    // the comparison may remove the items from their container, so clones keep them alive until it
    // returns. The result is returned only after both releases, so a failure leaks nothing.
    a = heap_.clone_value(a);
    b = heap_.clone_value(b);
    auto r = eq_for_key(cx_, a, b);
    heap_.release(a);
    heap_.release(b);
    return r;
  }
  // Looks at the clock on every 64th index only (63, 127 and so on), which keeps the check cheap
  // in long walks.
  std::expected<void, RunError> time_check(std::size_t i) {
    if (i % 64 == 63) {
      if (auto t = heap_.tracker().check_time(); !t)
        return std::unexpected(t.error().to_run_error());
    }
    return {};
  }
  // Callers keep the result in a local for the whole comparison, so the nesting level stays taken
  // while items are compared. With `a = [a]` and `b = [b]`, `a == b` would recurse without end; a
  // refused level turns that into a run error.
  std::expected<NestedLevel, RunError> enter() {
    auto g = NestedLevel::enter(heap_.tracker());
    if (!g) return std::unexpected(g.error().to_run_error());
    return std::move(*g);
  }
  template <class Items>
  std::expected<EqAnswer, RunError> sequences(HeapId a, HeapId b, Items items);
  std::expected<EqAnswer, RunError> deques(HeapId a, HeapId b);
  std::expected<EqAnswer, RunError> dicts(HeapId a, HeapId b);
  std::expected<EqAnswer, RunError> counters(HeapId a, HeapId b);
  std::expected<EqAnswer, RunError> host_objects(HeapId a, HeapId b);
  std::expected<EqAnswer, RunError> sets(HeapId a, HeapId b);
  std::expected<EqAnswer, RunError> key_views(HeapId dict, const Value& right);
  std::expected<EqAnswer, RunError> item_views(HeapId dict, const Value& right);
  KeyContext key_context();

  // Both members are borrowed; an `EqBodies` is a short-lived helper that `py_eq` makes for a
  // single comparison.
  const ValueContext& cx_;
  Heap& heap_;
};

// The items of a tuple, namedtuple or list entry.
std::span<const Value> sequence_items(const HeapData& d) {
  if (const auto* t = std::get_if<TupleData>(&d)) return t->items.span();
  if (const auto* n = std::get_if<NamedTupleData>(&d)) return n->rec->items.span();
  if (const auto* l = std::get_if<ListData>(&d)) return l->items;
  throw InternalFault("sequence equality on a non-sequence");
}

// `items` turns a heap payload into a span, so one body serves lists, tuples and namedtuples. The
// span is fetched anew on each round because a list may move its storage when it changes.
template <class Items>
std::expected<EqAnswer, RunError> EqBodies::sequences(HeapId a, HeapId b, Items items) {
  // Unequal lengths settle the answer before a nesting level is taken or any item is compared.
  if (items(heap_.get(a)).size() != items(heap_.get(b)).size()) return EqAnswer::NotEqual;
  auto guard = QOR_TRY(enter());
  // Lengths are read again before every pair: a program "__eq__" may change a list.
  for (std::size_t i = 0;; ++i) {
    auto xs = items(heap_.get(a));
    auto ys = items(heap_.get(b));
    // Reaching the end of either side finishes the walk, and the sizes as they are now decide. If
    // an `__eq__` appended to one list during the walk, the result is unequal even though all
    // compared pairs matched.
    if (i >= xs.size() || i >= ys.size()) return answer(xs.size() == ys.size());
    QOR_TRY(time_check(i));
    auto same = QOR_TRY(items_equal(xs[i], ys[i]));
    if (!same) return EqAnswer::NotEqual;
  }
}

std::expected<EqAnswer, RunError> EqBodies::deques(HeapId a, HeapId b) {
  const auto& da = std::get<DequeData>(heap_.get(a));
  const auto& db = std::get<DequeData>(heap_.get(b));
  if (da.length != db.length) return EqAnswer::NotEqual;
  // Unlike lists, deques do not tolerate change: the counts taken here are compared after each
  // pair, so a change that leaves the length as it was is noticed too.
  uint64_t mods_a = da.modifications, mods_b = db.modifications;
  std::size_t n = da.length;
  auto guard = QOR_TRY(enter());
  auto at = [&](HeapId id, std::size_t i) {
    const auto& d = std::get<DequeData>(heap_.get(id));
    // The items sit in a ring. With start 6 and capacity 8, item 3 is in slot (6 + 3) % 8 = 1. An
    // empty deque does not get here, since the loop runs `n` times.
    return d.ring[(d.start + i) % d.capacity];
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto same = QOR_TRY(items_equal(at(a, i), at(b, i)));
    const auto& na = std::get<DequeData>(heap_.get(a));
    const auto& nb = std::get<DequeData>(heap_.get(b));
    // Tested before `same` is used, so a mutation raises even when the pair turned out unequal. An
    // error from the `__eq__` itself still comes first, through `QOR_TRY`.
    if (na.modifications != mods_a || nb.modifications != mods_b || na.length != n ||
        nb.length != n) {
      return std::unexpected(
          RunError::exc(ExcType::RuntimeError, "deque mutated during iteration"));
    }
    if (!same) return EqAnswer::NotEqual;
  }
  return EqAnswer::Equal;
}

KeyContext EqBodies::key_context() { return value_key_context(cx_); }

bool is_counter_dict(const HeapData& d) {
  const auto& rec = std::get<DictData>(d).dict;
  return rec.kind_slot && rec.kind_slot->bits_equal(kCounterMark);
}

// Two Counters: a key missing from either side counts as the int 0. The left entries are
// compared with the right's counts, then every right key the left lacks must count 0.
std::expected<EqAnswer, RunError> EqBodies::counters(HeapId a, HeapId b) {
  auto guard = QOR_TRY(enter());
  KeyContext kc = key_context();
  const Value zero = Value::from_int(0);
  // Pass 0 walks the left dict and pass 1 the right. For Counter(a=1, b=0) and Counter(a=1), pass
  // 0 matches a with 1 and b with the implied 0, pass 1 skips a because the left has it, and the
  // result is equal.
  for (int pass = 0; pass < 2; ++pass) {
    HeapId walked = pass == 0 ? a : b;
    HeapId other = pass == 0 ? b : a;
    std::optional<NestedLevel> inner;
    if (pass == 1) {
      auto g = QOR_TRY(enter());
      inner.emplace(std::move(g));
    }
    for (std::size_t pos = 0;; ++pos) {
      // Fetched again each round, because the lookup and the comparison below may run program
      // code. Key and value are cloned before the first such call, and `d` is not touched after
      // it.
      const auto& d = std::get<DictData>(heap_.get(walked)).dict;
      if (pos >= d.entries.size()) break;
      if (d.entries[pos].key.is_undefined()) continue;
      QOR_TRY(time_check(pos));
      Value key = heap_.clone_value(d.entries[pos].key);
      Value mine = heap_.clone_value(d.entries[pos].value);
      auto theirs = dict_get(kc, other, key);
      heap_.release(key);
      if (!theirs) {
        heap_.release(mine);
        return std::unexpected(std::move(theirs.error()));
      }
      // The second pass only looks at keys the first did not see.
      if (pass == 1 && *theirs) {
        heap_.release(mine);
        heap_.release(**theirs);
        continue;
      }
      // `dict_get` hands over a reference of its own, so `counted` is released below on each path,
      // just like `mine`.
      Value counted = theirs->value_or(zero);
      auto same = pass == 0 ? items_equal(mine, counted) : items_equal(mine, zero);
      heap_.release(mine);
      heap_.release(counted);
      if (!same) return std::unexpected(std::move(same.error()));
      if (!*same) return EqAnswer::NotEqual;
    }
  }
  return EqAnswer::Equal;
}

std::expected<EqAnswer, RunError> EqBodies::dicts(HeapId a, HeapId b) {
  // Counters have to branch off before the size test, since two of them can be equal with
  // different numbers of entries.
  if (is_counter_dict(heap_.get(a)) && is_counter_dict(heap_.get(b))) return counters(a, b);
  if (std::get<DictData>(heap_.get(a)).dict.live != std::get<DictData>(heap_.get(b)).dict.live) {
    return EqAnswer::NotEqual;
  }
  auto guard = QOR_TRY(enter());
  KeyContext kc = key_context();
  // The walk fails when a program `__eq__` or `__hash__` changes the left dict's size.
  DictWalk walk = dict_walk(heap_, a);
  // Only the left side is walked. With equal sizes, finding each left key in the right dict leaves
  // no room for an extra key there: {"a": 1} and {"b": 1} pass the size test and fail on the
  // lookup of "a".
  for (;;) {
    auto pos = QOR_TRY(dict_iter_next(kc, walk));
    if (!pos) return EqAnswer::Equal;
    const DictEntry& entry = std::get<DictData>(heap_.get(a)).dict.entries[*pos];
    Value key = heap_.clone_value(entry.key);
    Value mine = heap_.clone_value(entry.value);
    // From here on `entry` may be stale, since the lookup can run a program `__hash__` or
    // `__eq__`; only the clones are used.
    auto theirs = dict_get(kc, b, key);
    heap_.release(key);
    if (!theirs || !*theirs) {
      heap_.release(mine);
      if (!theirs) return std::unexpected(std::move(theirs.error()));
      return EqAnswer::NotEqual;
    }
    auto same = items_equal(mine, **theirs);
    heap_.release(mine);
    heap_.release(**theirs);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return EqAnswer::NotEqual;
  }
}

const DictRecord& host_attrs(const Heap& heap, HeapId id) {
  return std::get<HostClassData>(heap.get(id)).rec->attrs;
}

// Host objects of the same host class with equal attributes. The attribute tables are read
// again after every value comparison, which may run program code.
std::expected<EqAnswer, RunError> EqBodies::host_objects(HeapId a, HeapId b) {
  if (std::get<HostClassData>(heap_.get(a)).rec->class_type !=
      std::get<HostClassData>(heap_.get(b)).rec->class_type) {
    return EqAnswer::NotEqual;
  }
  if (host_attrs(heap_, a).live != host_attrs(heap_, b).live) return EqAnswer::NotEqual;
  auto guard = QOR_TRY(enter());
  for (std::size_t pos = 0;; ++pos) {
    const DictRecord& mine = host_attrs(heap_, a);
    // Sizes are compared once more at the end, as the comparison of attribute values may have
    // added or removed attributes since the first test.
    if (pos >= mine.entries.size()) return answer(mine.live == host_attrs(heap_, b).live);
    const DictEntry& e = mine.entries[pos];
    if (e.key.is_undefined()) continue;
    QOR_TRY(time_check(pos));
    const DictRecord& theirs = host_attrs(heap_, b);
    std::optional<std::size_t> at;
    // String names use the hash lookup with the stored hash. A key that is not a string is
    // searched for in turn, comparing with `builtin_key_eq`.
    if (auto text = str_text(e.key, heap_, cx_.interns)) {
      at = dict_find_str(theirs, *text, e.hash, heap_, cx_.interns);
    } else {
      for (std::size_t i = 0; i < theirs.entries.size() && !at; ++i) {
        const Value& k = theirs.entries[i].key;
        if (!k.is_undefined() && builtin_key_eq(e.key, k, heap_, cx_.interns) == true) at = i;
      }
    }
    if (!at) return EqAnswer::NotEqual;
    // `at` is an index into the right table and holds only while that table is unchanged. Nothing
    // between the search and this read runs program code, and the next round searches again.
    auto same = QOR_TRY(items_equal(e.value, theirs.entries[*at].value));
    if (!same) return EqAnswer::NotEqual;
  }
}

// Lets sets and frozensets share one body. Null means neither kind; `sets` dereferences the result
// without a test, so `heap_eq` must check the right operand first.
const SetRecord* set_of(const HeapData& d) {
  if (const auto* s = std::get_if<SetData>(&d)) return &s->set;
  if (const auto* f = std::get_if<FrozenSetData>(&d)) return &f->set;
  return nullptr;
}

// Equal sizes plus each left member being found in the right set make the two equal, so the right
// set is not walked. A set and a frozenset with the same members therefore match.
std::expected<EqAnswer, RunError> EqBodies::sets(HeapId a, HeapId b) {
  if (set_of(heap_.get(a))->live != set_of(heap_.get(b))->live) return EqAnswer::NotEqual;
  KeyContext kc = key_context();
  for (std::size_t pos = 0;; ++pos) {
    const SetRecord* sa = set_of(heap_.get(a));
    if (pos >= sa->members.size()) return EqAnswer::Equal;
    const SetEntry& e = sa->members[pos];
    if (e.value.is_undefined()) continue;
    QOR_TRY(time_check(pos));
    Value v = heap_.clone_value(e.value);
    // Uses the hash stored with the member, so the member is not hashed again; equality with a
    // candidate may still run program code, hence the clone around the call.
    auto found = set_contains_hashed(kc, b, v, e.hash);
    heap_.release(v);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return EqAnswer::NotEqual;
  }
}

// A keys view compares with another keys view or with a set or frozenset, so `{"a": 1}.keys() ==
// {"a"}` holds. `target` is then either the dict behind the other view or the set itself.
std::expected<EqAnswer, RunError> EqBodies::key_views(HeapId dict, const Value& right) {
  if (!right.is_ref()) return EqAnswer::Undecided;
  const HeapData& rd = heap_.get(right.as_ref());
  std::optional<HeapId> other_dict;
  if (const auto* k = std::get_if<DictKeysData>(&rd)) {
    other_dict = k->dict;
  } else if (!set_of(rd)) {
    return EqAnswer::Undecided;
  }
  std::size_t other_len = other_dict ? dict_view_len(heap_, *other_dict) : set_of(rd)->live;
  if (dict_view_len(heap_, dict) != other_len) return EqAnswer::NotEqual;
  KeyContext kc = key_context();
  HeapId target = other_dict ? *other_dict : right.as_ref();
  for (std::size_t pos = 0;; ++pos) {
    const auto& d = std::get<DictData>(heap_.get(dict)).dict;
    if (pos >= d.entries.size()) return EqAnswer::Equal;
    const DictEntry& e = d.entries[pos];
    if (e.key.is_undefined()) continue;
    Value key = heap_.clone_value(e.key);
    StoredHash h = e.hash;
    // Collecting the outcome in `found` lets the two kinds of lookup share one release of `key`
    // before any return.
    std::expected<bool, RunError> found = false;
    if (other_dict) {
      auto got = dict_lookup(kc, target, key);
      if (got) {
        found = got->position.has_value();
      } else {
        found = std::unexpected(std::move(got.error()));
      }
    } else {
      auto got = set_contains_hashed(kc, target, key, h);
      if (got) {
        found = got->has_value();
      } else {
        found = std::unexpected(std::move(got.error()));
      }
    }
    heap_.release(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return EqAnswer::NotEqual;
  }
}

// Follows the shape of `key_views`, but an item matches only when the value agrees as well.
// Against another view the key is looked up and the values compared; against a set each pair must
// be a member as a tuple.
std::expected<EqAnswer, RunError> EqBodies::item_views(HeapId dict, const Value& right) {
  if (!right.is_ref()) return EqAnswer::Undecided;
  const HeapData& rd = heap_.get(right.as_ref());
  std::optional<HeapId> other_dict;
  if (const auto* k = std::get_if<DictItemsData>(&rd)) {
    other_dict = k->dict;
  } else if (!set_of(rd)) {
    return EqAnswer::Undecided;
  }
  std::size_t other_len = other_dict ? dict_view_len(heap_, *other_dict) : set_of(rd)->live;
  if (dict_view_len(heap_, dict) != other_len) return EqAnswer::NotEqual;
  KeyContext kc = key_context();
  for (std::size_t pos = 0;; ++pos) {
    const auto& d = std::get<DictData>(heap_.get(dict)).dict;
    if (pos >= d.entries.size()) return EqAnswer::Equal;
    const DictEntry& e = d.entries[pos];
    if (e.key.is_undefined()) continue;
    Value key = heap_.clone_value(e.key);
    Value value = heap_.clone_value(e.value);
    // Starts as false, so a key missing from the other dict needs no branch of its own.
    std::expected<bool, RunError> found = false;
    if (other_dict) {
      auto got = dict_get(kc, *other_dict, key);
      if (!got) {
        found = std::unexpected(std::move(got.error()));
      } else if (*got) {
        found = items_equal(value, **got);
        heap_.release(**got);
      }
      heap_.release(key);
      heap_.release(value);
    } else {
      // The pair as a tuple, looked up in the set.
      Value pair_items[2] = {key, value};
      auto pair = heap_.alloc_tuple(pair_items);
      if (!pair) return std::unexpected(pair.error().to_run_error());
      auto h = hash_value(*pair, heap_, cx_.interns, cx_.program_call());
      if (!h) {
        found = std::unexpected(std::move(h.error()));
      } else if (*h == 0) {
        // An entry that cannot be a set member makes the comparison fail, as membership does.
        auto name = unhashable_type_name(*pair, heap_, cx_.interns, cx_.program_call());
        if (!name) {
          found = std::unexpected(std::move(name.error()));
        } else {
          found = std::unexpected(
              RunError::exc(ExcType::TypeError, fmt::format("unhashable type: '{}'", *name)));
        }
      } else {
        auto got = set_contains_hashed(kc, right.as_ref(), *pair, *h);
        if (got) {
          found = got->has_value();
        } else {
          found = std::unexpected(std::move(got.error()));
        }
      }
      heap_.release(*pair);
    }
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return EqAnswer::NotEqual;
  }
}

bool is_kind(const Heap& heap, const Value& v, HeapKind k) {
  return v.is_ref() && heap_kind(heap.get(v.as_ref())) == k;
}

// Picks the body by the left kind and answers `Undecided` when the right kind does not fit, so
// that `eq_protocol` can try the operands the other way round. Kinds without a case, such as
// `DictValues`, end up compared by identity.
std::expected<EqAnswer, RunError> EqBodies::heap_eq(HeapId left, const Value& right) {
  const HeapData& d = heap_.get(left);
  const Interns& interns = cx_.interns;
  HeapKind k = heap_kind(d);
  switch (k) {
    case HeapKind::Str:
      return str_eq_value(std::get<StrData>(d).text, right, heap_, interns);
    case HeapKind::Bytes:
      return bytes_eq_value(std::get<BytesData>(d).bytes, right, heap_, interns);
    case HeapKind::LongInt:
      return long_int_eq_value(std::get<LongIntData>(d).value, right, heap_, interns);
    case HeapKind::List:
      if (!is_kind(heap_, right, HeapKind::List)) return EqAnswer::Undecided;
      return sequences(left, right.as_ref(), sequence_items);
    // A namedtuple on the right is `Undecided` here; the swapped attempt then has the namedtuple
    // on the left, where a plain tuple is accepted.
    case HeapKind::Tuple:
      if (!is_kind(heap_, right, HeapKind::Tuple)) return EqAnswer::Undecided;
      return sequences(left, right.as_ref(), sequence_items);
    case HeapKind::NamedTuple:
      if (!is_kind(heap_, right, HeapKind::Tuple) && !is_kind(heap_, right, HeapKind::NamedTuple)) {
        return EqAnswer::Undecided;
      }
      return sequences(left, right.as_ref(), sequence_items);
    case HeapKind::Deque:
      if (!is_kind(heap_, right, HeapKind::Deque)) return EqAnswer::Undecided;
      return deques(left, right.as_ref());
    case HeapKind::Dict:
      if (!is_kind(heap_, right, HeapKind::Dict)) return EqAnswer::Undecided;
      return dicts(left, right.as_ref());
    case HeapKind::Set:
    case HeapKind::FrozenSet:
      if (!right.is_ref() || !set_of(heap_.get(right.as_ref()))) return EqAnswer::Undecided;
      return sets(left, right.as_ref());
    case HeapKind::DictKeys:
      return key_views(std::get<DictKeysData>(d).dict, right);
    case HeapKind::DictItems:
      return item_views(std::get<DictItemsData>(d).dict, right);
    case HeapKind::Range: {
      if (!is_kind(heap_, right, HeapKind::Range)) return EqAnswer::Undecided;
      const auto& a = std::get<RangeData>(d);
      const auto& b = std::get<RangeData>(heap_.get(right.as_ref()));
      // Equal as sequences: same length, and for a non-empty range the same first item, and
      // for more than one item the same step.
      __int128 la = range_length(a.start, a.stop, a.step);
      __int128 lb = range_length(b.start, b.stop, b.step);
      // For example 0, 10, 3 and 0, 12, 3 both have four items starting at 0 with the same step,
      // so they are equal although their stops differ. With a single item the step has no effect
      // and is ignored.
      if (la != lb) return EqAnswer::NotEqual;
      if (la == 0) return EqAnswer::Equal;
      if (a.start != b.start) return EqAnswer::NotEqual;
      return answer(la == 1 || a.step == b.step);
    }
    case HeapKind::Slice: {
      if (!is_kind(heap_, right, HeapKind::Slice)) return EqAnswer::Undecided;
      const auto& a = std::get<SliceData>(d);
      const auto& b = std::get<SliceData>(heap_.get(right.as_ref()));
      return answer(a.start == b.start && a.stop == b.stop && a.step == b.step);
    }
    case HeapKind::Path:
      if (!is_kind(heap_, right, HeapKind::Path)) return EqAnswer::Undecided;
      return answer(std::get<PathData>(d).text ==
                    std::get<PathData>(heap_.get(right.as_ref())).text);
    case HeapKind::RePattern: {
      if (!is_kind(heap_, right, HeapKind::RePattern)) return EqAnswer::Undecided;
      const auto& a = *std::get<RePatternData>(d).rec;
      const auto& b = *std::get<RePatternData>(heap_.get(right.as_ref())).rec;
      return answer(a.pattern == b.pattern && a.flags == b.flags);
    }
    case HeapKind::Date:
    case HeapKind::DateTime:
    case HeapKind::Time:
    case HeapKind::TimeDelta:
    case HeapKind::TimeZone: {
      // The kinds must match exactly, so a date and a datetime are left undecided instead of being
      // ordered against each other.
      if (!is_kind(heap_, right, k)) return EqAnswer::Undecided;
      if (k == HeapKind::TimeZone) {
        // Only the offset counts; nothing else in a timezone takes part in the comparison.
        return answer(std::get<TimeZoneData>(d).offset_seconds ==
                      std::get<TimeZoneData>(heap_.get(right.as_ref())).offset_seconds);
      }
      // Naive and aware values are unequal; otherwise equal exactly when neither orders first.
      auto c = temporal_cmp(heap_, left, right.as_ref());
      if (c == CmpOutcome::NotComparable) return EqAnswer::NotEqual;
      return answer(c == CmpOutcome::Equal);
    }
    case HeapKind::HostClass:
      if (!is_kind(heap_, right, HeapKind::HostClass)) return EqAnswer::Undecided;
      return host_objects(left, right.as_ref());
    case HeapKind::HostClassType:
      if (!is_kind(heap_, right, HeapKind::HostClassType)) return EqAnswer::Undecided;
      return answer(std::get<HostClassTypeData>(d).rec->identity ==
                    std::get<HostClassTypeData>(heap_.get(right.as_ref())).rec->identity);
    case HeapKind::Closure: {
      if (!is_kind(heap_, right, HeapKind::Closure)) return EqAnswer::Undecided;
      const auto& a = std::get<ClosureData>(d);
      const auto& b = std::get<ClosureData>(heap_.get(right.as_ref()));
      return answer(a.function == b.function && a.cells == b.cells);
    }
    case HeapKind::FunctionDefaults:
      if (!is_kind(heap_, right, HeapKind::FunctionDefaults)) return EqAnswer::Undecided;
      return answer(std::get<FunctionDefaultsData>(d).function ==
                    std::get<FunctionDefaultsData>(heap_.get(right.as_ref())).function);
    default:
      return EqAnswer::Undecided;
  }
}

// Carries the three-way answer into the program's terms: `Undecided` becomes `NotImplemented`,
// which `eq_protocol` takes as the signal to go on.
Value of_answer(EqAnswer a) {
  if (a == EqAnswer::Undecided) return Value::not_implemented();
  return Value::from_bool(a == EqAnswer::Equal);
}

// A class's own `__eq__` goes first, even for an object compared with itself; then come identity
// and, where the class's dataclass flags ask for it, the field by field comparison. Anything else
// is `NotImplemented`.
std::expected<Value, RunError> instance_eq(const ValueContext& cx, HeapId inst,
                                           const Value& right) {
  Heap& heap = cx.heap;
  HeapId cls = instance_class(heap, inst);
  if (class_lookup_str(heap, cls, "__eq__", cx.interns)) {
    // The argument is a fresh reference given to the call, so it is not released here. The
    // returned value may be any object, not just a bool, and passes to the caller unchanged.
    auto r = instance_get_attr_slot(heap, inst, "__eq__", heap.clone_value(right), cx.interns,
                                    cx.program_call());
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return **r;
  }
  if (is_identical(Value::ref(inst), right)) return Value::from_bool(true);
  auto flags = class_dataclass_flags(heap, cls, cx.interns);
  if (flags && flags->first) {
    auto fields = dataclass_field_names(heap, cls, cx.interns);
    std::vector<StringId> names = fields ? std::move(*fields) : std::vector<StringId>{};
    // Fields are compared with the full protocol, so nested instances get their own `__eq__`.
    EqForKey eq = [&cx](Value a, Value b) { return eq_for_key(cx, a, b); };
    return dataclass_eq(heap, inst, names, right, cx.interns, eq);
  }
  return Value::not_implemented();
}

}  // namespace

// One side's view only: the result may be `NotImplemented`, and callers wanting a final answer use
// `eq_protocol`. The returned value is owned by the caller.
std::expected<Value, RunError> py_eq(const ValueContext& cx, const Value& left,
                                     const Value& right) {
  const Heap& heap = cx.heap;
  const Interns& interns = cx.interns;
  switch (left.kind()) {
    case ValueKind::Undefined:
      // A definite false rather than `NotImplemented`, which keeps the protocol from reaching its
      // identity test and calling two undefined values equal.
      return Value::from_bool(false);
    case ValueKind::Ellipsis:
    case ValueKind::NotImplemented:
    case ValueKind::None:
    case ValueKind::Property:
      if (right.kind() == left.kind()) return Value::from_bool(true);
      return Value::not_implemented();
    case ValueKind::Bool:
      return of_answer(int_eq_value(left.as_bool() ? 1 : 0, right, heap, interns));
    case ValueKind::Int:
      return of_answer(int_eq_value(left.as_int(), right, heap, interns));
    case ValueKind::Float:
      return of_answer(float_eq_value(left.as_float(), right, heap, interns));
    case ValueKind::InternString:
      if (right.is(ValueKind::InternString)) {
        // Comparing ids is enough only as long as the intern table gives equal texts the same id;
        // the text itself is not consulted.
        return Value::from_bool(left.as_string_id() == right.as_string_id());
      }
      return of_answer(str_eq_value(interns.get_str(left.as_string_id()), right, heap, interns));
    case ValueKind::InternBytes:
      // Here a shared id only proves equality. Different ids still go on to a comparison of the
      // contents.
      if (right.is(ValueKind::InternBytes) && right.as_bytes_id() == left.as_bytes_id()) {
        return Value::from_bool(true);
      }
      return of_answer(bytes_eq_value(interns.get_bytes(left.as_bytes_id()), right, heap, interns));
    case ValueKind::InternLongInt:
      return of_answer(
          long_int_eq_value(interns.get_long_int(left.as_long_int_id()), right, heap, interns));
    case ValueKind::Builtin: {
      if (!right.is(ValueKind::Builtin)) return Value::not_implemented();
      Builtins a = left.as_builtin(), b = right.as_builtin();
      if (a.kind != b.kind) return Value::from_bool(false);
      return Value::from_bool(a == b);
    }
    case ValueKind::ModuleFunction:
    case ValueKind::DefFunction:
    case ValueKind::Marker:
      if (right.kind() != left.kind()) return Value::not_implemented();
      return Value::from_bool(is_identical(left, right));
    case ValueKind::Ref:
      break;
  }
  HeapId id = left.as_ref();
  // Instances are split off first because their result can be an arbitrary program value, which an
  // `EqAnswer` could not carry.
  if (heap_kind(heap.get(id)) == HeapKind::Instance) return instance_eq(cx, id, right);
  HeapReader reader = HeapReader::read_ptr(heap, id);
  auto a = QOR_TRY(EqBodies(cx).heap_eq(id, right));
  return of_answer(a);
}

// For `None == 0` the left side gives `NotImplemented`, the swapped call on the int does too, and
// identity then answers false. Each operand is asked at most once, and an error from either ends
// the comparison.
std::expected<Value, RunError> eq_protocol(const ValueContext& cx, const Value& a, const Value& b) {
  auto r = py_eq(cx, a, b);
  if (!r) return r;
  if (r->is(ValueKind::NotImplemented)) {
    r = py_eq(cx, b, a);
    if (!r) return r;
  }
  if (r->is(ValueKind::NotImplemented)) return Value::from_bool(is_identical(a, b));
  return r;
}

std::expected<bool, RunError> eq_for_key(const ValueContext& cx, const Value& a, const Value& b) {
  auto r = QOR_TRY(eq_protocol(cx, a, b));
  // The truth value must be read before the release, since `r` may hold the last reference to the
  // object an `__eq__` returned. `truth` may itself be an error and is returned as such after the
  // release.
  auto truth = py_bool(r, cx.heap, cx.interns);
  cx.heap.release(r);
  return truth;
}

// Negates the settled truth of `==`, so the result is a plain bool even when an `__eq__` returned
// some other object.
std::expected<bool, RunError> ne_protocol(const ValueContext& cx, const Value& a, const Value& b) {
  auto truth = QOR_TRY(eq_for_key(cx, a, b));
  return !truth;
}

// The operator code is the index into the table, so the order of the texts must match the
// numbering of the codes: 0 gives "==" and 8 gives "in". A code of 10 or more is an internal
// fault, not a program error.
std::string_view compare_op_text(uint8_t op) {
  static constexpr std::string_view kTexts[] = {"==", "!=", "<",      "<=", ">",
                                                ">=", "is", "is not", "in", "not in"};
  if (op >= std::size(kTexts)) throw InternalFault("comparison operator code out of range");
  return kTexts[op];
}

}  // namespace qor::interp
