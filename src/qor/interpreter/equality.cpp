/*
 * Decides whether a value counts as true. Values held directly are answered from the value itself,
 * and interned strings and bytes are looked up in the interns. A heap reference drops out of the
 * first switch, and a second one judges its payload: containers by emptiness, big integers and
 * durations by being nonzero. The one error is for NotImplemented. A kind listed in neither switch
 * is true, so a new kind that can be empty or zero needs its own case.
 */
#include "qor/interpreter/equality.hpp"

#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/intern.hpp"

namespace qor::interp {

std::expected<bool, RunError> py_bool(const Value& v, const Heap& heap, const Interns& interns) {
  switch (v.kind()) {
    case ValueKind::None:
    case ValueKind::Undefined:
      return false;
    case ValueKind::NotImplemented:
      return std::unexpected(RunError::exc(
          ExcType::TypeError, "NotImplemented should not be used in a boolean context"));
    case ValueKind::Bool:
      return v.as_bool();
    case ValueKind::Int:
      return v.as_int() != 0;
    case ValueKind::Float:
      // Negative zero equals 0.0 and is false; NaN compares unequal to it and is true.
      return v.as_float() != 0.0;
    case ValueKind::InternString:
      return !interns.get_str(v.as_string_id()).empty();
    case ValueKind::InternBytes:
      return !interns.get_bytes(v.as_bytes_id()).empty();
    case ValueKind::Ref:
      break;
    default:
      return true;
  }
  // Every other kind has returned by now, so the value is known to hold a reference.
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
      return std::get<DictData>(d).dict.live != 0;
    case HeapKind::Set:
      return std::get<SetData>(d).set.live != 0;
    case HeapKind::FrozenSet:
      return std::get<FrozenSetData>(d).set.live != 0;
    case HeapKind::DictKeys:
      // A view is judged by the dict it refers to, as that dict stands at the time of the call.
      return dict_view_len(heap, std::get<DictKeysData>(d).dict) != 0;
    case HeapKind::DictItems:
      return dict_view_len(heap, std::get<DictItemsData>(d).dict) != 0;
    case HeapKind::DictValues:
      return dict_view_len(heap, std::get<DictValuesData>(d).dict) != 0;
    case HeapKind::Range: {
      const auto& r = std::get<RangeData>(d);
      // The bounds alone don't settle it: 5 to 0 is empty with step 1 but holds five numbers with
      // step -1.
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

}  // namespace qor::interp
