/*
 * Decides how two interpreter values order: less, equal, greater, unordered (a NaN is involved) or
 * not comparable (the types have no order between them). py_cmp is the centre: it tries numbers,
 * text, bytes, sequences and dates in turn and passes each pair to a helper. Sequences go through
 * SequenceOrder, which calls py_cmp again for each pair of items, so nested values recurse between
 * the two. Items are cloned before they are compared, and each clone must be released on every way
 * out, errors included. Counters are ordered separately by order_counter, which uses py_cmp on the
 * counts.
 */
#include "qor/interpreter/protocol/ordering.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// 2^63 is exact as a double, while the largest int64 is not and would round up to it. Range tests
// therefore use >= kTwo63 above and < -kTwo63 below.
constexpr double kTwo63 = 9223372036854775808.0;

// Needs only operator<, so it also serves bools (false below true) and tuples. A NaN would come
// out Equal, so callers must sort NaN out first.
template <class T>
CmpOutcome order(T a, T b) {
  return a < b ? CmpOutcome::Less : b < a ? CmpOutcome::Greater : CmpOutcome::Equal;
}

// Turns the answer for (b, a) into the answer for (a, b). Equal, Unordered and NotComparable read
// the same both ways.
CmpOutcome mirror(CmpOutcome c) {
  if (c == CmpOutcome::Less) return CmpOutcome::Greater;
  if (c == CmpOutcome::Greater) return CmpOutcome::Less;
  return c;
}

// A number operand: an Int, a big integer (interned or heap) or a float.
struct Num {
  // The kind says which one of the other fields holds the number. `big` is borrowed from the
  // intern table or the heap, so a Num must not outlive that entry.
  enum Kind : uint8_t { None, I64, Big, F64 } kind = None;
  int64_t i = 0;
  const BigInt* big = nullptr;
  double f = 0;
};

// Gives kind None for anything that is not a number. That includes Bool, which py_cmp turns into
// an Int before it gets here.
Num num_of(const Value& v, const Heap& heap, const Interns& interns) {
  switch (v.kind()) {
    case ValueKind::Int:
      return {Num::I64, v.as_int(), nullptr, 0};
    case ValueKind::Float:
      return {Num::F64, 0, nullptr, v.as_float()};
    case ValueKind::InternLongInt:
      return {Num::Big, 0, &interns.get_long_int(v.as_long_int_id()), 0};
    case ValueKind::Ref:
      if (const auto* l = std::get_if<LongIntData>(&heap.get(v.as_ref()))) {
        return {Num::Big, 0, &l->value, 0};
      }
      return {};
    default:
      return {};
  }
}

CmpOutcome float_cmp(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return CmpOutcome::Unordered;
  return order(a, b);
}

// Neither side may be None: the last return of each case takes the remaining kind untested and
// would follow a null `big`. Mixed pairs have one routine each, used in the other direction
// through mirror.
CmpOutcome num_cmp(const Num& a, const Num& b) {
  switch (a.kind) {
    case Num::I64:
      if (b.kind == Num::I64) return order(a.i, b.i);
      if (b.kind == Num::F64) return int_cmp_float(a.i, b.f);
      return mirror(long_int_cmp_i64(*b.big, a.i));
    case Num::F64:
      if (b.kind == Num::F64) return float_cmp(a.f, b.f);
      if (b.kind == Num::I64) return mirror(int_cmp_float(b.i, a.f));
      return mirror(long_int_cmp_float(*b.big, a.f));
    case Num::Big:
      if (b.kind == Num::Big) return long_int_cmp(*a.big, *b.big);
      if (b.kind == Num::I64) return long_int_cmp_i64(*a.big, b.i);
      return long_int_cmp_float(*a.big, b.f);
    case Num::None:
      break;
  }
  throw InternalFault("numeric order of a non-number");
}

// The span points into the interned or heap storage and is valid only while that entry lives.
std::optional<std::span<const uint8_t>> bytes_of(const Value& v, const Heap& heap,
                                                 const Interns& interns) {
  if (v.is(ValueKind::InternBytes)) return interns.get_bytes(v.as_bytes_id());
  if (v.is_ref()) {
    if (const auto* b = std::get_if<BytesData>(&heap.get(v.as_ref()))) {
      return std::span<const uint8_t>(b->bytes);
    }
  }
  return std::nullopt;
}

CmpOutcome byte_order(const uint8_t* a, std::size_t na, const uint8_t* b, std::size_t nb) {
  std::size_t n = std::min(na, nb);
  // The guard keeps memcmp from being called with a null pointer, which an empty span may hold and
  // which is undefined even for length 0.
  int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? CmpOutcome::Less : CmpOutcome::Greater;
  // With a common prefix the shorter one is less: "ab" against "abc" compares 2 with 3.
  return order(na, nb);
}

// Values outside the heap get kNoHeapKind, so py_cmp can test the kinds of both sides without
// checking for a reference first.
HeapKind kind_of(const Heap& heap, const Value& v) {
  return v.is_ref() ? heap_kind(heap.get(v.as_ref())) : static_cast<HeapKind>(kNoHeapKind);
}

// Item-by-item order. Items are fetched through `fetch` (which clones them) before every
// comparison, so a program "__eq__" that changes a list cannot make the walk read freed storage.
class SequenceOrder {
 public:
  explicit SequenceOrder(const ValueContext& cx) : cx_(cx) {}

  // `fetch(side, i)` gives a clone of item i of side 0 or 1, or nothing past its end;
  // `check(i)` runs after each pair (time checks, mutation checks).
  template <class Fetch, class Check>
  std::expected<CmpOutcome, RunError> run(Fetch fetch, Check check) {
    // Every nested sequence takes one level, held until run returns. When the tracker refuses
    // another, the comparison ends with an error instead of recursing further.
    auto guard = NestedLevel::enter(cx_.heap.tracker());
    if (!guard) return std::unexpected(guard.error().to_run_error());
    for (std::size_t i = 0;; ++i) {
      std::optional<Value> x = fetch(0, i);
      std::optional<Value> y = fetch(1, i);
      if (!x || !y) {
        // One side may have ended while the other still gave a clone, which must be released here.
        if (x) cx_.heap.release(*x);
        if (y) cx_.heap.release(*y);
        // All earlier pairs were equal, so length decides: [1, 2] is less than [1, 2, 3].
        return !x && !y ? CmpOutcome::Equal : !x ? CmpOutcome::Less : CmpOutcome::Greater;
      }
      auto c = pair(*x, *y);
      // Releasing before looking at the outcome covers the error path too.
      cx_.heap.release(*x);
      cx_.heap.release(*y);
      if (!c) return c;
      // The check comes before the decision, so a deque changed by the deciding comparison gives
      // an error, not an answer.
      QOR_TRY(check(i));
      if (*c != CmpOutcome::Equal) return *c;
    }
  }

 private:
  // Equal means "go on"; any other outcome ends the walk.
  std::expected<CmpOutcome, RunError> pair(const Value& x, const Value& y) {
    // Items without an order may still be equal, and then the walk must go on: (None, 1) against
    // (None, 2) passes the first pair and is Less by the second. Unordered is returned at once,
    // before the identity test, so a NaN item ends the walk even against itself.
    auto c = py_cmp(cx_, x, y);
    if (!c) return c;
    if (*c != CmpOutcome::NotComparable) return *c;
    if (is_identical(x, y)) return CmpOutcome::Equal;
    auto same = eq_for_key(cx_, x, y);
    if (!same) return std::unexpected(std::move(same.error()));
    return *same ? CmpOutcome::Equal : CmpOutcome::NotComparable;
  }

  const ValueContext& cx_;
};

// A view into the heap object, not a copy; use it before anything can free that object.
std::span<const Value> tuple_items(const HeapData& d) {
  if (const auto* t = std::get_if<TupleData>(&d)) return t->items.span();
  if (const auto* n = std::get_if<NamedTupleData>(&d)) return n->rec->items.span();
  throw InternalFault("tuple order on a non-tuple");
}

std::expected<void, RunError> time_check(const Heap& heap, std::size_t i) {
  // Asks for the time at pairs 63, 127 and so on, which keeps the cost low on long sequences.
  if (i % 64 == 63) {
    if (auto t = heap.tracker().check_time(); !t) return std::unexpected(t.error().to_run_error());
  }
  return {};
}

std::expected<CmpOutcome, RunError> cmp_tuples(const ValueContext& cx, HeapId a, HeapId b) {
  Heap& heap = cx.heap;
  HeapId ids[2] = {a, b};
  auto fetch = [&](int side, std::size_t i) -> std::optional<Value> {
    auto items = tuple_items(heap.get(ids[side]));
    if (i >= items.size()) return std::nullopt;
    return heap.clone_value(items[i]);
  };
  return SequenceOrder(cx).run(fetch, [&](std::size_t i) { return time_check(heap, i); });
}

std::expected<CmpOutcome, RunError> cmp_lists(const ValueContext& cx, HeapId a, HeapId b) {
  Heap& heap = cx.heap;
  HeapId ids[2] = {a, b};
  auto fetch = [&](int side, std::size_t i) -> std::optional<Value> {
    // The list is looked up again by id and its current size tested on each fetch, because
    // comparing earlier items can run program code that shrinks or regrows it. A list cut short
    // simply ends the walk there.
    const auto& items = std::get<ListData>(heap.get(ids[side])).items;
    if (i >= items.size()) return std::nullopt;
    return heap.clone_value(items[i]);
  };
  return SequenceOrder(cx).run(fetch, [&](std::size_t i) { return time_check(heap, i); });
}

std::expected<CmpOutcome, RunError> cmp_deques(const ValueContext& cx, HeapId a, HeapId b) {
  Heap& heap = cx.heap;
  HeapId ids[2] = {a, b};
  const auto& da = std::get<DequeData>(heap.get(a));
  const auto& db = std::get<DequeData>(heap.get(b));
  // Lengths and modification counts are taken before the first comparison, and the check after
  // each pair holds both deques to them.
  std::size_t lens[2] = {da.length, db.length};
  uint64_t mods[2] = {da.modifications, db.modifications};
  auto fetch = [&](int side, std::size_t i) -> std::optional<Value> {
    if (i >= lens[side]) return std::nullopt;
    const auto& d = std::get<DequeData>(heap.get(ids[side]));
    if (i >= d.length) return std::nullopt;  // only reached after a mutation was reported
    // Items sit in a ring: with start 6 and capacity 8, item 3 is in slot 1.
    return heap.clone_value(d.ring[(d.start + i) % d.capacity]);
  };
  auto check = [&](std::size_t) -> std::expected<void, RunError> {
    for (int s = 0; s < 2; ++s) {
      const auto& d = std::get<DequeData>(heap.get(ids[s]));
      if (d.modifications != mods[s] || d.length != lens[s]) {
        return std::unexpected(
            RunError::exc(ExcType::RuntimeError, "deque mutated during iteration"));
      }
    }
    return {};
  };
  return SequenceOrder(cx).run(fetch, check);
}

// Copies of the items of a tuple or namedtuple for a mixed ordering, under the memory limit.
std::expected<std::vector<Value>, RunError> copy_items(Heap& heap, HeapId id) {
  auto items = tuple_items(heap.get(id));
  std::size_t bytes = items.size() * sizeof(Value);
  const auto& limits = heap.tracker().limits();
  // Tested before the reserve, so a refused copy allocates nothing. On success the caller owns the
  // clones and must release each one.
  if (limits.max_memory && bytes > *limits.max_memory) {
    return std::unexpected(ResourceError::memory(*limits.max_memory, bytes).to_run_error());
  }
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Value& v : items) out.push_back(heap.clone_value(v));
  return out;
}

// Microseconds from 1970-01-01T00:00:00 to the wall-clock time, with the zone left out:
// 1970-01-02T00:00:01 gives 86,401,000,000. Callers check the year range first.
int64_t naive_micros(const DateTimeData& dt) {
  const CivilDate& d = dt.date;
  return days_from_civil(d.year, d.month, d.day) * 86'400'000'000LL +
         (dt.hour * 3600LL + dt.minute * 60LL + dt.second) * 1'000'000LL + dt.microsecond;
}

// The limits are half-open: kFirstMicros is itself valid, kEndMicros is the first value past the
// end.
constexpr int64_t kFirstMicros = -62135596800LL * 1'000'000;  // 0001-01-01T00:00:00
constexpr int64_t kEndMicros = 253402300800LL * 1'000'000;    // 10000-01-01T00:00:00

bool year_in_range(const DateTimeData& dt) { return dt.date.year >= 1 && dt.date.year <= 9999; }

CmpOutcome datetime_cmp(const Heap& heap, const DateTimeData& a, const DateTimeData& b) {
  auto oa = zone_offset_seconds(heap, a.tz);
  auto ob = zone_offset_seconds(heap, b.tz);
  // A datetime with a zone and one without have no common time line, so they have no order.
  if (oa.has_value() != ob.has_value()) return CmpOutcome::NotComparable;
  if (oa) {
    auto ua = datetime_to_utc(a, heap);
    auto ub = datetime_to_utc(b, heap);
    // A side that cannot be expressed in UTC sorts below one that can, and two such sides count as
    // Equal. The year test further down works the same way.
    if (!ua || !ub) return order(ua.has_value(), ub.has_value());
    return order(*ua, *ub);
  }
  bool ra = year_in_range(a), rb = year_in_range(b);
  if (!ra || !rb) return order(ra, rb);
  return order(naive_micros(a), naive_micros(b));
}

CmpOutcome time_cmp(const Heap& heap, const TimeData& a, const TimeData& b) {
  auto oa = zone_offset_seconds(heap, a.tz);
  auto ob = zone_offset_seconds(heap, b.tz);
  if (oa.has_value() != ob.has_value()) return CmpOutcome::NotComparable;
  auto micros = [](const TimeData& t, std::optional<int32_t> off) {
    int64_t m =
        t.hour * 3'600'000'000LL + t.minute * 60'000'000LL + t.second * 1'000'000LL + t.microsecond;
    // The result is not wrapped at midnight: 01:00 at offset +02:00 becomes minus one hour and
    // sorts below 00:00 at offset zero.
    return off ? m - *off * 1'000'000LL : m;
  };
  return order(micros(a, oa), micros(b, ob));
}

}  // namespace

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so January and
// February belong to the year before and a leap day comes last. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: y = -1 gives era
  // -1 and yoe 399, never a negative yoe.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0, 31, 61
  // for March, April, May.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// No value means there is no zone, which differs from an offset of 0. A reference to anything but
// a timezone is an internal fault.
std::optional<int32_t> zone_offset_seconds(const Heap& heap, std::optional<HeapId> tz) {
  if (!tz) return std::nullopt;
  const auto* z = std::get_if<TimeZoneData>(&heap.get(*tz));
  if (!z) {
    throw InternalFault(
        "internal error: entered unreachable code: a time's tzinfo reference always points at a "
        "timezone");
  }
  return z->offset_seconds;
}

// The range is tested twice because the offset can push a valid date out: 0001-01-01T00:00:00 at
// +01:00 falls before kFirstMicros and gives nothing. Without a zone the wall-clock time is used
// unchanged.
std::optional<int64_t> datetime_to_utc(const DateTimeData& dt, const Heap& heap) {
  if (!year_in_range(dt)) return std::nullopt;
  int64_t m = naive_micros(dt);
  if (auto off = zone_offset_seconds(heap, dt.tz)) m -= *off * 1'000'000LL;
  if (m < kFirstMicros || m >= kEndMicros) return std::nullopt;
  return m;
}

CmpOutcome long_int_cmp(const BigInt& a, const BigInt& b) {
  int c = a.compare(b);
  return c < 0 ? CmpOutcome::Less : c > 0 ? CmpOutcome::Greater : CmpOutcome::Equal;
}

CmpOutcome long_int_cmp_i64(const BigInt& a, int64_t b) {
  int c = a.compare(b);
  return c < 0 ? CmpOutcome::Less : c > 0 ? CmpOutcome::Greater : CmpOutcome::Equal;
}

// Compares exactly instead of converting i to double, which would round 2^53 + 1 to 2^53 and call
// the two equal. The whole parts decide first, then the fraction: 3 against 3.5 leaves 0.5, so
// Less; -3 against -3.5 leaves -0.5, so Greater.
CmpOutcome int_cmp_float(int64_t i, double x) {
  if (std::isnan(x)) return CmpOutcome::Unordered;
  // These two tests also catch the infinities and keep the cast to int64_t in range; outside it
  // the cast is undefined.
  if (x >= kTwo63) return CmpOutcome::Less;
  if (x < -kTwo63) return CmpOutcome::Greater;
  auto t = static_cast<int64_t>(x);
  if (i != t) return order(i, t);
  double f = x - static_cast<double>(t);
  return f > 0 ? CmpOutcome::Less : f < 0 ? CmpOutcome::Greater : CmpOutcome::Equal;
}

CmpOutcome long_int_cmp_float(const BigInt& a, double x) {
  if (std::isnan(x)) return CmpOutcome::Unordered;
  // Infinity has no integer form, so it must be settled before the conversion below, where a
  // failure is an internal fault.
  if (std::isinf(x)) return x > 0 ? CmpOutcome::Less : CmpOutcome::Greater;
  double t = std::trunc(x);
  CmpOutcome c;
  // A whole part that fits in int64 avoids building a BigInt; a larger one such as 1e20 is
  // converted exactly.
  if (t >= -kTwo63 && t < kTwo63) {
    c = long_int_cmp_i64(a, static_cast<int64_t>(t));
  } else {
    auto exact = BigInt::from_double(t);
    if (!exact) throw InternalFault("finite f64 converts to BigInt");
    c = long_int_cmp(a, *exact);
  }
  if (c != CmpOutcome::Equal) return c;
  double f = x - t;
  return f > 0 ? CmpOutcome::Less : f < 0 ? CmpOutcome::Greater : CmpOutcome::Equal;
}

CmpOutcome temporal_cmp(const Heap& heap, HeapId a, HeapId b) {
  const HeapData& da = heap.get(a);
  const HeapData& db = heap.get(b);
  // The variant index must match before std::get reads both sides as the same type.
  if (da.index() != db.index()) return CmpOutcome::NotComparable;
  switch (heap_kind(da)) {
    case HeapKind::Date: {
      const CivilDate& x = std::get<DateData>(da).date;
      const CivilDate& y = std::get<DateData>(db).date;
      return order(std::tuple(x.year, x.month, x.day), std::tuple(y.year, y.month, y.day));
    }
    case HeapKind::DateTime:
      return datetime_cmp(heap, std::get<DateTimeData>(da), std::get<DateTimeData>(db));
    case HeapKind::Time:
      return time_cmp(heap, std::get<TimeData>(da), std::get<TimeData>(db));
    case HeapKind::TimeDelta: {
      const auto& x = std::get<TimeDeltaData>(da);
      const auto& y = std::get<TimeDeltaData>(db);
      // Seconds decide first, so (1, 0) is above (0, 999999999). This is the order of the
      // durations only while both sides keep the same normalised split.
      return order(std::pair(x.seconds, x.nanoseconds), std::pair(y.seconds, y.nanoseconds));
    }
    default:
      return CmpOutcome::NotComparable;
  }
}

// The spans are read again for every item, so the caller must keep their storage alive and in
// place throughout. The items stay the caller's; only the clones made here are released.
std::expected<CmpOutcome, RunError> cmp_item_slices(const ValueContext& cx,
                                                    std::span<const Value> a,
                                                    std::span<const Value> b) {
  std::span<const Value> sides[2] = {a, b};
  auto fetch = [&](int side, std::size_t i) -> std::optional<Value> {
    if (i >= sides[side].size()) return std::nullopt;
    return cx.heap.clone_value(sides[side][i]);
  };
  return SequenceOrder(cx).run(fetch,
                               [](std::size_t) -> std::expected<void, RunError> { return {}; });
}

// Every count must satisfy the relation, with a missing key counting as 0. By the flags below,
// codes 2 to 5 stand for <, <=, > and >=. An empty optional means that one side is not a Counter,
// which differs from an answer of false.
std::expected<std::optional<bool>, RunError> order_counter(const ValueContext& cx, uint8_t code,
                                                           const Value& left, const Value& right) {
  using Answer = std::expected<std::optional<bool>, RunError>;
  if (code < 2 || code > 5) throw InternalFault("Counter order for a non-ordering operator");
  Heap& heap = cx.heap;
  if (!is_counter(heap, left) || !is_counter(heap, right)) return std::nullopt;
  KeyContext kc = value_key_context(cx);
  std::vector<std::pair<Value, Value>> pairs;
  // Every exit after the first clone goes through here to release the collected counts. `mine` and
  // `theirs` are separate and must be released by hand first.
  auto finish = [&](Answer a) {
    release_pairs(heap, pairs);
    return a;
  };
  // A plain early return is fine here because `pairs` is still empty.
  auto mine = QOR_TRY(dict_clone_items(kc, left.as_ref()));
  for (auto& [key, count] : mine) {
    auto theirs = dict_get(kc, right.as_ref(), key);
    if (!theirs) {
      release_pairs(heap, mine);
      return finish(std::unexpected(std::move(theirs.error())));
    }
    pairs.emplace_back(heap.clone_value(count), theirs->value_or(Value::from_int(0)));
  }
  release_pairs(heap, mine);
  auto theirs = dict_clone_items(kc, right.as_ref());
  if (!theirs) return finish(std::unexpected(std::move(theirs.error())));
  for (auto& [key, count] : *theirs) {
    auto found = dict_lookup(kc, left.as_ref(), key);
    if (!found) {
      release_pairs(heap, *theirs);
      return finish(std::unexpected(std::move(found.error())));
    }
    // Only keys the left side lacks are added, since shared keys were paired in the first pass.
    // For {a: 1} against {a: 1, b: 2} the pairs are (1, 1) and (0, 2).
    if (!found->position) pairs.emplace_back(Value::from_int(0), heap.clone_value(count));
  }
  release_pairs(heap, *theirs);
  bool at_most = code == 2 || code == 3;
  bool strict = code == 2 || code == 4;
  bool differed = false;
  for (const auto& [a, b] : pairs) {
    auto c = py_cmp(cx, a, b);
    if (!c) return finish(std::unexpected(std::move(c.error())));
    switch (*c) {
      case CmpOutcome::NotComparable:
        return finish(std::unexpected(RunError::exc(
            ExcType::TypeError, fmt::format("'{}' not supported between instances of '{}' and '{}'",
                                            at_most ? "<=" : ">=", a.type_name(heap, cx.interns),
                                            b.type_name(heap, cx.interns)))));
      case CmpOutcome::Unordered:
        // A NaN count satisfies no relation, so the whole answer is false.
        return finish(std::optional<bool>(false));
      case CmpOutcome::Equal:
        break;
      case CmpOutcome::Less:
      case CmpOutcome::Greater:
        // A count on the wrong side settles it: Greater fails < and <=, Less fails > and >=.
        if ((*c == CmpOutcome::Greater) == at_most) return finish(std::optional<bool>(false));
        differed = true;
        break;
    }
  }
  // The strict forms also need one count that differs, so equal Counters are <= but not <.
  return finish(std::optional<bool>(!strict || differed));
}

// The left value picks the branch, and a right value of another family gives NotComparable. That
// is an outcome, not an error, and callers choose what follows: SequenceOrder falls back to
// equality, order_counter raises a TypeError.
std::expected<CmpOutcome, RunError> py_cmp(const ValueContext& cx, const Value& left,
                                           const Value& right) {
  // Bools order as 0 and 1, so True equals 1 and is less than 1.5. Each call replaces one side, so
  // this recurses at most twice.
  if (left.is(ValueKind::Bool)) return py_cmp(cx, Value::from_int(left.as_bool() ? 1 : 0), right);
  if (right.is(ValueKind::Bool)) {
    return py_cmp(cx, left, Value::from_int(right.as_bool() ? 1 : 0));
  }
  Heap& heap = cx.heap;
  const Interns& interns = cx.interns;
  Num a = num_of(left, heap, interns);
  if (a.kind != Num::None) {
    Num b = num_of(right, heap, interns);
    if (b.kind == Num::None) return CmpOutcome::NotComparable;
    return num_cmp(a, b);
  }
  if (auto s = str_text(left, heap, interns)) {
    auto t = str_text(right, heap, interns);
    if (!t) return CmpOutcome::NotComparable;
    return byte_order(reinterpret_cast<const uint8_t*>(s->data()), s->size(),
                      reinterpret_cast<const uint8_t*>(t->data()), t->size());
  }
  if (auto s = bytes_of(left, heap, interns)) {
    auto t = bytes_of(right, heap, interns);
    if (!t) return CmpOutcome::NotComparable;
    return byte_order(s->data(), s->size(), t->data(), t->size());
  }
  HeapKind ka = kind_of(heap, left), kb = kind_of(heap, right);
  auto is_tuple_like = [](HeapKind k) { return k == HeapKind::Tuple || k == HeapKind::NamedTuple; };
  if (ka == HeapKind::Tuple && kb == HeapKind::Tuple) {
    return cmp_tuples(cx, left.as_ref(), right.as_ref());
  }
  // Reached only when at least one side is a namedtuple. Both sides are copied, so the spans stay
  // in place whatever the item comparisons do to the heap.
  if (is_tuple_like(ka) && is_tuple_like(kb)) {
    auto xs = QOR_TRY(copy_items(heap, left.as_ref()));
    // Not wrapped in QOR_TRY: an early return would leak the clones already held in xs.
    auto ys = copy_items(heap, right.as_ref());
    if (!ys) {
      for (Value v : xs) heap.release(v);
      return std::unexpected(std::move(ys.error()));
    }
    auto c = cmp_item_slices(cx, xs, *ys);
    for (Value v : xs) heap.release(v);
    for (Value v : *ys) heap.release(v);
    return c;
  }
  if (ka == HeapKind::List && kb == HeapKind::List) {
    return cmp_lists(cx, left.as_ref(), right.as_ref());
  }
  if (ka == HeapKind::Deque && kb == HeapKind::Deque) {
    return cmp_deques(cx, left.as_ref(), right.as_ref());
  }
  // Requiring equal kinds means a date and a datetime have no order.
  if (ka == kb && (ka == HeapKind::Date || ka == HeapKind::DateTime || ka == HeapKind::Time ||
                   ka == HeapKind::TimeDelta)) {
    return temporal_cmp(heap, left.as_ref(), right.as_ref());
  }
  return CmpOutcome::NotComparable;
}

}  // namespace qor::interp
