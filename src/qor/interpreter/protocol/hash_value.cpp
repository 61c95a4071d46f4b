/*
 * Computes the hashes under which values are filed as keys. A StoredHash of 0 means the value is
 * unhashable, while an unexpected result carries a raised error, so callers must check both.
 * hash_value hands the value to a Hasher, whose value() decides immediate kinds itself and passes
 * references to heap_value(); containers and instances recurse back into value() for their parts.
 * In the cached hash fields of heap objects and in the process-wide string slots, 0 instead means
 * not computed yet. After a 0, unhashable_type_name finds the type to name in the error.
 */
#include "qor/interpreter/protocol/hash_value.hpp"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

constexpr StoredHash from_value(int64_t h) { return int_stored_hash(h); }

StoredHash sip_u64(uint64_t v) {
  SipHasher13 h;
  h.write_u64(v);
  return stored_from_siphash(h.finish());
}

// Shared by every run of the process: one slot per one-character and per static string.
std::atomic<uint64_t> g_ascii_cache[128];
// Indexed by string id minus kFirstStaticString. Static storage starts at zero, which cached()
// reads as an empty slot.
std::atomic<uint64_t> g_static_cache[kStaticStringCount];

// Two threads may both find the slot empty and both compute, but the same text yields the same
// hash, so the second store changes nothing. Relaxed order is enough because the slot publishes no
// other data.
StoredHash cached(std::atomic<uint64_t>& slot, std::string_view text) {
  uint64_t v = slot.load(std::memory_order_relaxed);
  if (v == 0) {
    v = str_stored_hash(text);
    slot.store(v, std::memory_order_relaxed);
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end; January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: y = -1
  // gives era -1 and a year of era of 399, never a negative one.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Counts from 1: 1 January gives 1, and 1 March 2024 gives 31 + 29 + 1 = 61.
int day_of_year(const CivilDate& d) {
  return static_cast<int>(days_from_civil(d.year, d.month, d.day) - days_from_civil(d.year, 1, 1)) +
         1;
}

// Empty both without a time zone and when the referenced object is not a TimeZoneData.
std::optional<int32_t> tz_offset(const Heap& heap, std::optional<HeapId> tz) {
  if (!tz) return std::nullopt;
  if (const auto* z = std::get_if<TimeZoneData>(&heap.get(*tz))) return z->offset_seconds;
  return std::nullopt;
}

// Carries the heap, interns and call hook through the recursion. It holds references only, so it
// must not outlive them; hash_value creates one per call.
class Hasher {
 public:
  Hasher(Heap& heap, const Interns& interns, const CallFromNative& call)
      : heap_(heap), interns_(interns), call_(call) {}

  std::expected<StoredHash, RunError> value(Value v);

 private:
  std::expected<StoredHash, RunError> heap_value(HeapId id);
  std::expected<StoredHash, RunError> items(std::span<const Value> items);
  std::expected<StoredHash, RunError> instance(HeapId id);
  std::expected<StoredHash, RunError> field_hash(HeapId id, HeapId cls);
  std::expected<StoredHash, RunError> user_hash(HeapId id);

  Heap& heap_;
  const Interns& interns_;
  const CallFromNative& call_;
};

std::expected<StoredHash, RunError> Hasher::value(Value v) {
  switch (v.kind()) {
    case ValueKind::Undefined:
    case ValueKind::Ellipsis:
    case ValueKind::NotImplemented:
    case ValueKind::None:
      // These kinds carry no payload here, so the kind tag alone is hashed.
      return sip_u64(static_cast<uint64_t>(v.kind()));
    case ValueKind::Bool:
      // Goes through the same integer hash as Int, because True == 1 and equal keys must have
      // equal hashes.
      return from_value(v.as_bool() ? 1 : 0);
    case ValueKind::Int:
      return int_stored_hash(v.as_int());
    case ValueKind::Float:
      return float_stored_hash(v.as_float());
    case ValueKind::InternString:
      return intern_str_stored_hash(v.as_string_id(), interns_);
    case ValueKind::InternBytes:
      return interns_.bytes_hash(v.as_bytes_id());
    case ValueKind::InternLongInt:
      return interns_.long_int_hash(v.as_long_int_id());
    case ValueKind::Builtin: {
      Builtins b = v.as_builtin();
      SipHasher13 h;
      h.write_u64(static_cast<uint64_t>(b.kind));
      switch (b.kind) {
        case Builtins::Kind::Function:
          h.write_u8(static_cast<uint8_t>(b.function));
          break;
        case Builtins::Kind::ExcType:
          h.write_u64(static_cast<uint64_t>(b.exc_type));
          break;
        case Builtins::Kind::Type:
          h.write_u64(static_cast<uint64_t>(b.type.kind));
          // Only these two type kinds mix in their payload; other types are told apart by kind
          // alone.
          if (b.type.kind == TypeKind::Instance || b.type.kind == TypeKind::Exception) {
            h.write_u64(b.type.payload);
          }
          break;
      }
      return stored_from_siphash(h.finish());
    }
    case ValueKind::ModuleFunction: {
      ModuleFunction f = v.as_module_function();
      SipHasher13 h;
      h.write_u64(static_cast<uint64_t>(f.module));
      // Functions of these two modules hash by module only, so they collide with one another and
      // are left for equality to separate.
      if (f.module != BuiltinModule::Collections && f.module != BuiltinModule::Functools) {
        h.write_u64(f.function);
        if (f.module == BuiltinModule::Dataclasses && f.function == 2) {
          h.write_u8(f.options.eq ? 1 : 0);
          h.write_u8(f.options.frozen ? 1 : 0);
        }
      }
      return stored_from_siphash(h.finish());
    }
    case ValueKind::DefFunction: {
      SipHasher13 h;
      h.write_u32(raw(v.as_function_id()));
      return stored_from_siphash(h.finish());
    }
    case ValueKind::Marker: {
      SipHasher13 h;
      h.write_u16(static_cast<uint16_t>(raw(v.as_marker())));
      return stored_from_siphash(h.finish());
    }
    case ValueKind::Property:
      // Nothing is written to the hasher, so all Property values share one hash.
      return stored_from_siphash(SipHasher13().finish());
    case ValueKind::Ref:
      return heap_value(v.as_ref());
  }
  throw InternalFault("hash_value on a corrupt value");
}

std::expected<StoredHash, RunError> Hasher::items(std::span<const Value> items) {
  // Nested containers recurse through value(), so each level is counted against the tracker and
  // excessive depth returns an error instead of exhausting the native stack.
  auto guard = NestedLevel::enter(heap_.tracker());
  if (!guard) return std::unexpected(guard.error().to_run_error());
  SipHasher13 h;
  std::size_t n = 0;
  for (const Value& item : items) {
    // The time limit is polled on every 64th item, which keeps long tuples interruptible without a
    // clock check per item.
    if (++n % 64 == 0) {
      if (auto t = heap_.tracker().check_time(); !t) {
        return std::unexpected(t.error().to_run_error());
      }
    }
    auto ih = QOR_TRY(value(item));
    // One unhashable item makes the whole sequence unhashable. Returning 0 rather than an error
    // leaves it to the caller to report.
    if (ih == 0) return StoredHash{0};
    h.write_u64(static_cast<uint64_t>(hash_value_of(ih)));
  }
  return stored_from_siphash(h.finish());
}

std::expected<StoredHash, RunError> Hasher::heap_value(HeapId id) {
  HeapData& d = heap_.get_mut(id);
  switch (heap_kind(d)) {
    case HeapKind::Str: {
      auto& s = std::get<StrData>(d);
      // Computed on first use and kept in the object; later calls return the stored value.
      if (s.hash == 0) s.hash = str_stored_hash(s.text);
      return s.hash;
    }
    case HeapKind::Path: {
      auto& p = std::get<PathData>(d);
      if (p.hash == 0) p.hash = str_stored_hash(p.text);
      return p.hash;
    }
    case HeapKind::Bytes: {
      auto& b = std::get<BytesData>(d);
      if (b.hash == 0) b.hash = bytes_stored_hash(b.bytes);
      return b.hash;
    }
    case HeapKind::LongInt:
      return long_int_stored_hash(std::get<LongIntData>(d).value);
    case HeapKind::Tuple:
    case HeapKind::NamedTuple: {
      // Tuples and named tuples share the cache check and items(), so a named tuple hashes like a
      // plain tuple of the same items.
      StoredHash cache = heap_kind(d) == HeapKind::Tuple ? std::get<TupleData>(d).hash
                                                         : std::get<NamedTupleData>(d).rec->hash;
      if (cache != 0) return cache;
      // Items are read under a view: hashing them may not free the tuple.
      HeapReader r = HeapReader::read_ptr(heap_, id);
      const TupleItems& it = heap_kind(d) == HeapKind::Tuple
                                 ? std::get<TupleData>(r.data()).items
                                 : std::get<NamedTupleData>(r.data()).rec->items;
      auto h = items(it.span());
      // Only a successful, nonzero hash is cached. A 0 would read as not computed, so an
      // unhashable tuple is walked again each time. The object is looked up afresh because hashing
      // the items may have run a program's "__hash__" in between.
      if (h && *h != 0) {
        HeapData& again = heap_.get_mut(id);
        if (auto* t = std::get_if<TupleData>(&again)) t->hash = *h;
        if (auto* nt = std::get_if<NamedTupleData>(&again)) nt->rec->hash = *h;
      }
      return h;
    }
    case HeapKind::FrozenSet: {
      if (std::get<FrozenSetData>(d).hash != 0) return std::get<FrozenSetData>(d).hash;
      auto guard = NestedLevel::enter(heap_.tracker());
      if (!guard) return std::unexpected(guard.error().to_run_error());
      HeapReader r = HeapReader::read_ptr(heap_, id);
      int64_t acc = 0;
      for (const SetEntry& m : std::get<FrozenSetData>(r.data()).set.members) {
        // Entries holding Undefined are not members and must not affect the hash.
        if (m.value.is_undefined()) continue;
        auto mh = QOR_TRY(value(m.value));
        if (mh == 0) return StoredHash{0};
        // XOR makes the result independent of member order, as set equality requires: member
        // hashes 5 and 9 give 12 either way round.
        acc ^= hash_value_of(mh);
      }
      StoredHash h = from_value(acc);
      std::get<FrozenSetData>(heap_.get_mut(id)).hash = h;
      return h;
    }
    case HeapKind::Closure:
    case HeapKind::FunctionDefaults: {
      // Hashes the function id exactly as DefFunction does, so closures made from the same
      // function share a hash whatever they captured.
      FunctionId f = heap_kind(d) == HeapKind::Closure ? std::get<ClosureData>(d).function
                                                       : std::get<FunctionDefaultsData>(d).function;
      SipHasher13 h;
      h.write_u32(raw(f));
      return stored_from_siphash(h.finish());
    }
    case HeapKind::Range: {
      const auto& r = std::get<RangeData>(d);
      if (r.step == 0) throw InternalFault("range with a step of 0");
      // Widened to 128 bits because stop - start can overflow int64_t.
      __int128 span = static_cast<__int128>(r.stop) - r.start;
      // The quotient is rounded up only when a remainder is left and the step points towards stop.
      // range(0, 10, 3) gives 3 + 1 = 4; range(5, 0, 1) gives -5, which is clamped to 0.
      __int128 len = span / r.step + ((span % r.step) != 0 && ((span < 0) == (r.step < 0)));
      uint64_t clamped = len < 0                                   ? 0
                         : len > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX
                                                                   : static_cast<uint64_t>(len);
      SipHasher13 h;
      h.write_u64(clamped);
      // Ranges producing the same numbers must hash alike, so start is skipped when empty and step
      // when there is at most one element. range(3, 4, 1) and range(3, 10, 9) both contain just 3
      // and both write 1, 3.
      if (clamped != 0) h.write_u64(static_cast<uint64_t>(r.start));
      if (clamped > 1) h.write_u64(static_cast<uint64_t>(r.step));
      return stored_from_siphash(h.finish());
    }
    case HeapKind::Slice: {
      const auto& s = std::get<SliceData>(d);
      SipHasher13 h;
      for (const auto& part : {s.start, s.stop, s.step}) {
        // The presence flag keeps an absent part distinct from an explicit 0: the first writes 0,
        // the second 1 and then 0.
        h.write_u64(part ? 1 : 0);
        if (part) h.write_u64(static_cast<uint64_t>(*part));
      }
      return stored_from_siphash(h.finish());
    }
    case HeapKind::HostClassType: {
      SipHasher13 h;
      h.write_u64(16);
      h.write(std::get<HostClassTypeData>(d).rec->identity);
      return stored_from_siphash(h.finish());
    }
    case HeapKind::Instance:
      return instance(id);
    case HeapKind::Date: {
      const CivilDate& c = std::get<DateData>(d).date;
      // The day part is at most 366 * 16 = 5856, below the 8192 that separates years, so distinct
      // dates give distinct inputs. 2024-03-01 gives 16580608 + 976 = 16581584.
      return hash_i32(c.year * (1 << 13) + day_of_year(c) * (1 << 4));
    }
    case HeapKind::TimeZone:
      // Only the offset counts, so zones with equal offsets share a hash.
      return hash_i32(std::get<TimeZoneData>(d).offset_seconds);
    case HeapKind::TimeDelta: {
      const auto& t = std::get<TimeDeltaData>(d);
      SipHasher13 h;
      h.write_u64(static_cast<uint64_t>(t.seconds));
      h.write_u32(static_cast<uint32_t>(t.nanoseconds));
      return stored_from_siphash(h.finish());
    }
    case HeapKind::DateTime: {
      const auto& t = std::get<DateTimeData>(d);
      int64_t micros = (days_from_civil(t.date.year, t.date.month, t.date.day) * 86400 +
                        t.hour * 3600 + t.minute * 60 + t.second) *
                           1'000'000 +
                       t.microsecond;
      SipHasher13 h;
      if (t.tz) {
        auto off = tz_offset(heap_, t.tz);
        // Subtracting the offset reduces the time to UTC, so 12:00 at +02:00 and 10:00 at +00:00
        // on the same day hash alike.
        if (off) h.write_u64(static_cast<uint64_t>(micros - int64_t{*off} * 1'000'000));
      } else if (t.date.year < 1 || t.date.year > 9999) {
        h.write_u64(0);
      } else {
        h.write_u64(1);
        h.write_u64(static_cast<uint64_t>(micros));
      }
      return stored_from_siphash(h.finish());
    }
    case HeapKind::Time: {
      const auto& t = std::get<TimeData>(d);
      int64_t v = t.hour * 3'600'000'000LL + t.minute * 60'000'000LL + t.second * 1'000'000LL +
                  t.microsecond;
      auto off = tz_offset(heap_, t.tz);
      // The result is not wrapped into one day: 01:00 at +02:00 becomes -3,600,000,000
      // microseconds. The flag written below keeps times with an offset apart from those without.
      if (off) v -= int64_t{*off} * 1'000'000;
      SipHasher13 h;
      h.write_u8(off ? 1 : 0);
      h.write_u64(static_cast<uint64_t>(v));
      return stored_from_siphash(h.finish());
    }
    case HeapKind::NamedTupleClass:
    case HeapKind::Class:
    case HeapKind::BoundMethod:
    case HeapKind::DataclassField:
    case HeapKind::DataclassParams:
    case HeapKind::Partial:
    case HeapKind::Cell:
    case HeapKind::ExternalFunction:
      return hash_heap_identity(id);
    default:
      return StoredHash{0};  // lists, dicts, sets, iterators, modules, futures, files, ...
  }
}

// Hashes the field values in the order of the names, with the same writes as items(). Unlike
// items(), it raises the TypeError itself when a field is unhashable, naming the type of that
// field.
std::expected<StoredHash, RunError> Hasher::field_hash(HeapId id, HeapId cls) {
  auto names = dataclass_field_names(heap_, cls, interns_).value_or(std::vector<StringId>{});
  auto guard = NestedLevel::enter(heap_.tracker());
  if (!guard) return std::unexpected(guard.error().to_run_error());
  SipHasher13 h;
  for (StringId field : names) {
    std::string name(interns_.get_str(field));
    auto got = instance_getattr(heap_, id, name, interns_);
    if (!got) return std::unexpected(got.error().to_run_error());
    if (!*got) {
      return std::unexpected(no_attribute_error_owned(class_name(heap_, cls, interns_), name));
    }
    Value fv = **got;
    // The result is kept rather than passed through QOR_TRY, because fv is owned here and has to
    // be released before an error is returned. The type name is likewise read before the release.
    auto fh = value(fv);
    if (fh && *fh == 0) {
      std::string tn = fv.type_name(heap_, interns_);
      heap_.release(fv);
      return std::unexpected(
          RunError::exc(ExcType::TypeError, fmt::format("unhashable type: '{}'", tn)));
    }
    heap_.release(fv);
    if (!fh) return fh;
    h.write_u64(static_cast<uint64_t>(hash_value_of(*fh)));
  }
  return stored_from_siphash(h.finish());
}

std::expected<StoredHash, RunError> Hasher::user_hash(HeapId id) {
  // Calls the program's "__hash__"; its result is owned here and released on both paths below.
  auto r = QOR_TRY(instance_get_attr_slot(heap_, id, "__hash__", std::nullopt, interns_, call_));
  if (!r) throw InternalFault("instance_user_hash: __hash__ vanished from the class");
  Value result = *r;
  Type t = result.py_type(heap_);
  if (t.kind != TypeKind::Int && t.kind != TypeKind::Bool) {
    std::string tn = result.type_name(heap_, interns_);
    heap_.release(result);
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("__hash__ method should return an integer, not {}", tn)));
  }
  // The returned integer is hashed like any other value, so an instance whose "__hash__" returns
  // 42 hashes as the int 42 does.
  auto h = value(result);
  heap_.release(result);
  return h;
}

// Chooses between field hash, program "__hash__", identity and unhashable. Dataclass rules come
// first; a dataclass without eq and without "__hash__" falls through to the rules for ordinary
// classes.
std::expected<StoredHash, RunError> Hasher::instance(HeapId id) {
  HeapId cls = instance_class(heap_, id);
  std::optional<Value> hash_attr = class_lookup_str(heap_, cls, "__hash__", interns_);
  bool has_eq = class_lookup_str(heap_, cls, "__eq__", interns_).has_value();
  bool hash_is_none = hash_attr && hash_attr->is(ValueKind::None);
  if (auto flags = class_dataclass_flags(heap_, cls, interns_)) {
    auto [eq, frozen] = *flags;
    if (!hash_attr) {
      if (eq && frozen) return field_hash(id, cls);
      // Equality by fields that may still change gives no stable hash, so eq without frozen is
      // unhashable.
      if (eq) return StoredHash{0};
    } else if (hash_is_none) {
      // Python sets "__hash__" to None on a class that defines "__eq__" alone, so None beside an
      // "__eq__" does not stop a frozen dataclass from hashing its fields. None without "__eq__"
      // does.
      if (eq && frozen && has_eq) return field_hash(id, cls);
      return StoredHash{0};
    }
  }
  // With a custom "__eq__", two equal instances would get different identity hashes, so such a
  // class is unhashable unless it defines "__hash__".
  if (!hash_attr) return has_eq ? StoredHash{0} : hash_heap_identity(id);
  if (hash_is_none) return StoredHash{0};
  return user_hash(id);
}

}  // namespace

StoredHash hash_heap_identity(HeapId id) { return sip_u64(raw(id)); }

StoredHash hash_i32(int32_t v) {
  SipHasher13 h;
  h.write_u32(static_cast<uint32_t>(v));
  return stored_from_siphash(h.finish());
}

// Maps an id to its hash by range: one-character strings below 128, then static strings, then
// strings of the run from kFirstRunString on. An id in a gap between them belongs to no string and
// throws.
StoredHash intern_str_stored_hash(StringId id, const Interns& interns) {
  uint32_t v = raw(id);
  if (v < 128) return cached(g_ascii_cache[v], ascii_char_text(v));
  if (v >= kFirstStaticString && v < kFirstStaticString + kStaticStringCount) {
    return cached(g_static_cache[v - kFirstStaticString],
                  static_string_text(static_cast<uint16_t>(v)));
  }
  if (v < kFirstRunString) throw InternalFault("Invalid static string ID");
  return interns.run_string_hash(id);
}

// An unhashable value is reported as a successful 0, not as an error. The value is borrowed;
// nothing here releases it.
std::expected<StoredHash, RunError> hash_value(Value v, Heap& heap, const Interns& interns,
                                               const CallFromNative& call) {
  return Hasher(heap, interns, call).value(v);
}

// Meant for a value that already hashed to 0. For (1, (2, [])) it steps from the outer tuple to
// the inner one and then names the list. Only tuples and named tuples are entered, so a frozenset
// is named itself.
std::expected<std::string, RunError> unhashable_type_name(Value v, Heap& heap,
                                                          const Interns& interns,
                                                          const CallFromNative& call) {
  // Walks into the first unhashable item of nested tuples, one level at a time.
  for (;;) {
    if (!v.is_ref()) return v.type_name(heap, interns);
    const HeapData& d = heap.get(v.as_ref());
    const TupleItems* items = nullptr;
    if (const auto* t = std::get_if<TupleData>(&d)) items = &t->items;
    if (const auto* nt = std::get_if<NamedTupleData>(&d)) items = &nt->rec->items;
    if (!items) return v.type_name(heap, interns);
    std::optional<Value> culprit;
    for (std::size_t i = 0; i < items->size(); ++i) {
      Value item = (*items)[i];
      // Items are hashed again to find the first that yields 0, which can call a program's
      // "__hash__" once more; an error it raises is passed on.
      auto h = QOR_TRY(hash_value(item, heap, interns, call));
      if (h == 0) {
        culprit = item;
        break;
      }
    }
    if (!culprit) return v.type_name(heap, interns);
    v = *culprit;
  }
}

}  // namespace qor::interp
