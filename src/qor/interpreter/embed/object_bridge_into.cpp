// Host objects into interpreter values.
//
// Objects that left the run come back as themselves: a program class or instance is found
// again by its boundary identity, and each host class exists once per run, found by the identity
// the host gave it (the latest description wins). Each nesting level holds one level of the
// run's recursion counter, so a tree deeper than the recursion limit is refused with the limit's
// error rather than deepening the native stack.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/path_text.hpp"
#include "qor/interpreter/core/stack_frame.hpp"
#include "qor/interpreter/embed/object_bridge.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/key_ops.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Bounds native recursion when the run's own recursion limit is set higher than this. With a limit
// of 1,000,000, the conversion still stops on entering level 10,001.
constexpr std::size_t kNativeDepthCap = 10'000;

using Result = std::expected<Value, ConversionFailure>;

// A refusal carries only text, because the input itself was not acceptable. Contrast resource(),
// which also keeps the ResourceError so the caller can tell which limit was hit.
std::unexpected<ConversionFailure> refuse(std::string text) {
  return std::unexpected(
      ConversionFailure{ConversionFailure::Kind::Refusal, std::move(text), std::nullopt});
}

std::unexpected<ConversionFailure> resource(const ResourceError& e) {
  return std::unexpected(ConversionFailure{ConversionFailure::Kind::Resource, e.fmt(), e});
}

// 1900 divides by 100 but not by 400, so it is a common year, while 2000 divides by 400 and is a
// leap year.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, since it indexes the table directly.
int days_in_month(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// The order of the tests matters: the month range is settled before days_in_month uses it as an
// index, and short-circuiting keeps month 0 or 13 away from the table.
bool valid_date(int64_t year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

// Only upper bounds are tested. Hour 24 and second 60 are refused, so neither an end-of-day 24:00
// nor a leap second gets through.
bool valid_clock(int hour, int minute, int second, uint32_t microsecond) {
  return hour <= 23 && minute <= 59 && second <= 59 && microsecond <= 999'999;
}

// A fixed-offset zone lies strictly within 24 hours of UTC.
bool valid_offset(int32_t offset) { return offset > -86'400 && offset < 86'400; }

// Text that has a static string code is stored as that code. Other text is moved into the name,
// which is why the move comes only after the lookup has failed.
HeapName field_name(std::string text) {
  uint16_t code = static_string_from_text(text);
  if (code != kNotStatic) return StringId{code};
  return HeapName(std::move(text));
}

// Holds the state of one top-level conversion. Its methods return a value whose reference belongs
// to the caller, so each early exit has to release whatever was built up to that point.
class IntoRun {
 public:
  explicit IntoRun(BridgeContext& cx) : cx_(cx), heap_(cx.heap) {}

  // The entry for each nested object as well as for the root, so the depth test cannot be
  // bypassed. With a base depth of 3 and a limit of 5, the root enters at 3 and its child at 4,
  // while a grandchild is refused at 5 and reported as depth 6.
  Result convert(PlumoObject obj) {
    std::size_t limit = heap_.tracker().recursion_limit();
    std::size_t depth = cx_.base_depth + native_depth_;
    if (native_depth_ >= kNativeDepthCap || depth >= limit) {
      return resource(ResourceError::recursion(limit, depth + 1));
    }
    // Raised only around the one call, so siblings are converted at the same depth and only
    // nesting counts towards the limit.
    ++native_depth_;
    Result r = convert_entered(std::move(obj));
    --native_depth_;
    return r;
  }

 private:
  // Turns a failed allocation into a Resource failure. On success the new entry's reference passes
  // to the caller in the returned value.
  Result alloc(HeapData d) {
    auto id = heap_.alloc(std::move(d));
    if (!id) return resource(id.error());
    return Value::ref(*id);
  }

  // Builds the hashing and equality callbacks for dict and set insertion, preferring the hooks of
  // the bridge context and falling back to built-in rules. The fallback lambdas capture this
  // object, so the context must not outlive it.
  KeyContext keys() {
    KeyContext k{heap_, cx_.interns, {}, {}, {}};
    if (cx_.hooks.hash) {
      k.hash = cx_.hooks.hash;
    } else {
      k.hash = [this](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
        // The fallback runs no call on behalf of a key: a request for one ends in a TypeError,
        // which key_failure then turns into a refusal.
        CallFromNative refuse_call = [](Value, NativeCallArgs,
                                        std::string_view name) -> std::expected<Value, RunError> {
          return std::unexpected(
              RunError::exc(ExcType::TypeError, fmt::format("unhashable type: '{}'", name)));
        };
        auto h = QOR_TRY(hash_value(v, heap_, cx_.interns, refuse_call));
        // Zero is passed on as an empty optional, so a stored hash from this fallback is never 0.
        if (h == 0) return std::optional<StoredHash>{};
        return std::optional<StoredHash>{h};
      };
    }
    if (cx_.hooks.eq) {
      k.eq = cx_.hooks.eq;
    } else {
      k.eq = [this](const Value& a, const Value& b) -> std::expected<bool, RunError> {
        // builtin_key_eq may have no answer for a pair. Only then does the comparison fall back to
        // the bits of the two values.
        if (auto r = builtin_key_eq(a, b, heap_, cx_.interns)) return *r;
        return a.bits_equal(b);
      };
    }
    // This deadline check never fails, so key operations made during a conversion are not stopped
    // by it.
    k.deadline = []() -> std::expected<void, RunError> { return {}; };
    return k;
  }

  // Converts every object of `xs` in order; on failure the values made so far are released and
  // the rest is dropped unconverted.
  std::expected<std::vector<Value>, ConversionFailure> values(std::vector<PlumoObject> xs) {
    std::vector<Value> out;
    out.reserve(xs.size());
    for (PlumoObject& x : xs) {
      Result v = convert(std::move(x));
      if (!v) {
        release_all(out);
        return std::unexpected(std::move(v.error()));
      }
      out.push_back(*v);
    }
    return out;
  }

  // Clears the vector as well, so the same references cannot be released a second time through it.
  void release_all(std::vector<Value>& vs) {
    for (Value v : vs) heap_.release(v);
    vs.clear();
  }

  // A new heap dict of the converted pairs; refusal `unhashable` when a key cannot be stored.
  Result dict_of(std::vector<PlumoPair> pairs, std::string_view unhashable) {
    Result d = alloc(DictData{});
    if (!d) return d;
    KeyContext k = keys();
    for (PlumoPair& p : pairs) {
      Result key = convert(std::move(p.key));
      if (!key) {
        heap_.release(*d);
        return key;
      }
      // The key is held only by this function until it is stored, so a value that fails to convert
      // means releasing both the key and the partly filled dict.
      Result value = convert(std::move(p.value));
      if (!value) {
        heap_.release(*key);
        heap_.release(*d);
        return value;
      }
      // The key and value are not released after this call on either outcome. It is relied on to
      // take over both references, even when it fails.
      auto stored = dict_set_item(k, d->as_ref(), *key, *value);
      if (!stored) {
        heap_.release(*d);
        return key_failure(stored.error(), unhashable);
      }
      // The call may hand back a value, and that reference is owned here. Dropping it without a
      // release would leak it when the input repeats a key.
      if (*stored) heap_.release(**stored);
    }
    return d;
  }

  // Separates a limit reached while hashing or comparing from a key that cannot be stored. An
  // uncatchable error stays a Resource failure with its own message, while any other is replaced
  // by the caller's fixed text.
  std::unexpected<ConversionFailure> key_failure(const RunError& e, std::string_view unhashable) {
    if (e.kind() == RunError::Kind::UncatchableExc) {
      return std::unexpected(ConversionFailure{ConversionFailure::Kind::Resource,
                                               std::string(e.message()), std::nullopt});
    }
    return refuse(std::string(unhashable));
  }

  // Both kinds of set share one path and differ only in the entry allocated and the refusal text.
  // Releasing the set on failure also gives up the elements already added.
  Result set_of(std::vector<PlumoObject> items, bool frozen) {
    std::string_view unhashable =
        frozen ? "unhashable frozenset element" : "unhashable set element";
    Result s = frozen ? alloc(FrozenSetData{}) : alloc(SetData{});
    if (!s) return s;
    KeyContext k = keys();
    for (PlumoObject& x : items) {
      Result v = convert(std::move(x));
      if (!v) {
        heap_.release(*s);
        return v;
      }
      // As with dict insertion, the element's reference is left to the call, and its result is not
      // used on success.
      auto added = set_add(k, s->as_ref(), *v);
      if (!added) {
        heap_.release(*s);
        return key_failure(added.error(), unhashable);
      }
    }
    return s;
  }

  // The dict record of a fresh heap dict, taken out of it; the emptied dict is freed.
  DictRecord take_record(Value dict) {
    // Moving the record out first means the release frees an empty dict and leaves the entries'
    // references alone. They now belong to whoever holds the record, so the dict must be fresh and
    // not shared.
    DictRecord rec = std::move(std::get<DictData>(heap_.get_mut(dict.as_ref())).dict);
    heap_.release(dict);
    return rec;
  }

  // Gives up every reference a detached record holds: the optional kind slot, then each key and
  // value. Resetting the record afterwards keeps a second call from releasing them again.
  void release_record(DictRecord& rec) {
    if (rec.kind_slot) heap_.release(*rec.kind_slot);
    for (DictEntry& e : rec.entries) {
      heap_.release(e.key);
      heap_.release(e.value);
    }
    rec = DictRecord{};
  }

  // The run's one object for a host class, updated to the latest description.
  Result host_class(PlumoClassType c) {
    // Read before the move below empties the list. It later decides whether a known class has its
    // attributes replaced or kept.
    bool has_attributes = !c.attributes.empty();
    // Attributes are converted before the class is looked up, because one of them may describe
    // this same class and register it on the way. A lookup made earlier could miss that entry.
    Result attrs = dict_of(std::move(c.attributes), "unhashable class attr keys");
    if (!attrs) return attrs;
    // A registered identity alone is not enough: the entry must also still be live, otherwise a
    // new class is made and registered in its place.
    if (auto existing = heap_.host_class_type_lookup(c.id); existing && heap_.is_live(*existing)) {
      auto* t = std::get_if<HostClassTypeData>(&heap_.get_mut(*existing));
      if (!t) throw InternalFault("host class map names an entry of another kind");
      t->rec->name = std::move(c.name);
      t->rec->is_dataclass = c.is_dataclass;
      // The result's reference is taken first: releasing the old attributes may drop the last
      // other reference to the class.
      heap_.inc_ref(*existing);
      Value result = Value::ref(*existing);
      // A description without attributes updates the name and dataclass flag but leaves the
      // existing namespace alone. One with attributes replaces the whole namespace and does not
      // merge the two.
      if (has_attributes) {
        DictRecord fresh = take_record(*attrs);
        DictRecord old = std::move(t->rec->ns);
        // The new namespace is in place before the old one is released, so the class never points
        // at entries being freed if that release reaches further objects.
        t->rec->ns = std::move(fresh);
        release_record(old);  // `t` is not used past this point
      } else {
        heap_.release(*attrs);
      }
      // The class may have changed size, so its charge is taken again. If that fails, the
      // reference taken for the result is given back.
      if (auto ok = heap_.recharge(*existing); !ok) {
        heap_.release(result);
        return resource(ok.error());
      }
      return result;
    }
    auto rec = std::make_unique<HostClassTypeRecord>();
    rec->ns = take_record(*attrs);
    rec->name = std::move(c.name);
    rec->identity = c.id;
    rec->is_dataclass = c.is_dataclass;
    Result made = alloc(HostClassTypeData{std::move(rec)});
    if (!made) return made;
    // Registered only once the allocation has succeeded, so that later descriptions with this
    // identity find the same entry.
    heap_.host_class_type_register(c.id, made->as_ref());
    return made;
  }

  // A live program class wins whatever origin the description claims, and the rest of the
  // description is then ignored. Otherwise a host class is found or made, and a program class that
  // is gone is refused, since it cannot be rebuilt from a description.
  Result class_type(PlumoClassType c) {
    if (auto id = heap_.boundary_lookup(c.id); id && heap_.is_live(*id)) {
      if (std::holds_alternative<ClassData>(heap_.get(*id))) {
        heap_.inc_ref(*id);
        return Value::ref(*id);
      }
    }
    if (c.origin == ClassOrigin::Host) return host_class(std::move(c));
    return refuse(
        fmt::format("sandbox class '{}' (id {}) no longer exists", c.name, uuid_text(c.id)));
  }

  // A live program instance is returned as it stands, ignoring the attributes sent with it. A host
  // instance gets a new entry on each conversion, so only its class is shared between two
  // descriptions of the same instance.
  Result instance(plumo::ClassInstance inst) {
    // The record stays owned by the parameter while its members are moved out one at a time, so
    // this reference holds for the whole function.
    plumo::ClassInstanceRecord& r = *inst.rec;
    if (auto id = heap_.boundary_lookup(r.instance_id); id && heap_.is_live(*id)) {
      if (std::holds_alternative<InstanceData>(heap_.get(*id))) {
        heap_.inc_ref(*id);
        return Value::ref(*id);
      }
    }
    if (r.type.origin != ClassOrigin::Host) {
      return refuse(fmt::format("sandbox instance of '{}' (id {}) no longer exists", r.type.name,
                                uuid_text(r.instance_id)));
    }
    Result attrs = dict_of(std::move(r.attrs), "unhashable class instance attr keys");
    if (!attrs) return attrs;
    Result cls = host_class(std::move(r.type));
    if (!cls) {
      heap_.release(*attrs);
      return cls;
    }
    auto rec = std::make_unique<HostClassRecord>();
    rec->attrs = take_record(*attrs);
    // The class reference obtained above passes to the record, which is why it is not released
    // here.
    rec->class_type = cls->as_ref();
    rec->instance_id = r.instance_id;
    return alloc(HostClassData{std::move(rec)});
  }

  // A null name marks a zone given without one. The offset is not checked here, so callers must
  // run valid_offset first.
  Result zone(int32_t offset, std::optional<std::string> name) {
    auto z = TimeZoneData{offset, nullptr};
    if (name) z.name = std::make_unique<std::string>(std::move(*name));
    return alloc(std::move(z));
  }

  // Dispatches on the kind of object. The visitor takes its argument by mutable reference so that
  // branches can move strings and children out. Each branch must return, so a kind added to the
  // variant needs a branch of its own.
  Result convert_entered(PlumoObject obj) {
    return std::visit(
        [&](auto& p) -> Result {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, plumo::Ellipsis>) {
            return Value::ellipsis();
          } else if constexpr (std::is_same_v<T, plumo::NotImplemented>) {
            return Value::not_implemented();
          } else if constexpr (std::is_same_v<T, plumo::None>) {
            return Value::none();
          } else if constexpr (std::is_same_v<T, plumo::Bool>) {
            return Value::from_bool(p.value);
          } else if constexpr (std::is_same_v<T, plumo::Int>) {
            return Value::from_int(p.value);
          } else if constexpr (std::is_same_v<T, plumo::Float>) {
            return Value::from_float(p.value);
          } else if constexpr (std::is_same_v<T, plumo::BigInt>) {
            return big_int(p);
          } else if constexpr (std::is_same_v<T, plumo::Str>) {
            auto v = heap_.str_value_from_text(p.text);
            if (!v) return resource(v.error());
            return *v;
          } else if constexpr (std::is_same_v<T, plumo::Bytes>) {
            return alloc(BytesData{std::move(p.bytes), 0});
          } else if constexpr (std::is_same_v<T, plumo::List>) {
            auto vs = QOR_TRY(values(std::move(p.items)));
            ListData l;
            // The flag must be set if even one item is a heap reference, and it has to be worked
            // out before the vector is moved away.
            for (Value v : vs) l.holds_refs |= v.is_ref();
            l.items = std::move(vs);
            return alloc(std::move(l));
          } else if constexpr (std::is_same_v<T, plumo::Tuple>) {
            auto vs = QOR_TRY(values(std::move(p.items)));
            auto t = heap_.alloc_tuple(vs);
            if (!t) return resource(t.error());
            return *t;
          } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
            // Checked before any value is converted, so this refusal has nothing to release.
            if (p.field_names.size() != p.values.size()) {
              return refuse("NamedTuple field_names and values must have the same length");
            }
            auto vs = QOR_TRY(values(std::move(p.values)));
            auto rec = std::make_unique<NamedTupleRecord>();
            for (std::string& n : p.field_names)
              rec->field_names.push_back(field_name(std::move(n)));
            for (Value v : vs) rec->holds_refs |= v.is_ref();
            rec->items = TupleItems(vs);
            rec->type_name = std::move(p.type_name);
            return alloc(NamedTupleData{std::move(rec)});
          } else if constexpr (std::is_same_v<T, plumo::Dict>) {
            return dict_of(std::move(p.pairs), "unhashable dict keys");
          } else if constexpr (std::is_same_v<T, plumo::Set>) {
            return set_of(std::move(p.items), false);
          } else if constexpr (std::is_same_v<T, plumo::FrozenSet>) {
            return set_of(std::move(p.items), true);
          } else if constexpr (std::is_same_v<T, plumo::Date>) {
            if (!valid_date(p.year, p.month, p.day)) return refuse("date");
            return alloc(DateData{CivilDate{p.year, p.month, p.day}});
          } else if constexpr (std::is_same_v<T, plumo::DateTime>) {
            // A zone name without an offset is refused, since no zone can be built from a name
            // alone. With neither, the datetime keeps no zone.
            if (!valid_date(p.year, p.month, p.day) ||
                !valid_clock(p.hour, p.minute, p.second, p.microsecond) ||
                (p.timezone_name && !p.offset_seconds) ||
                (p.offset_seconds && !valid_offset(*p.offset_seconds))) {
              return refuse("datetime");
            }
            DateTimeData d;
            d.date = CivilDate{p.year, p.month, p.day};
            d.hour = p.hour;
            d.minute = p.minute;
            d.second = p.second;
            d.microsecond = p.microsecond;
            if (p.offset_seconds) {
              Result z = zone(*p.offset_seconds, std::move(p.timezone_name));
              if (!z) return z;
              // The zone's reference moves into the datetime and is not released here.
              d.tz = z->as_ref();
            }
            return alloc(std::move(d));
          } else if constexpr (std::is_same_v<T, plumo::Time>) {
            if (!valid_clock(p.hour, p.minute, p.second, p.microsecond) || p.fold > 1 ||
                (p.timezone_name && !p.offset_seconds) ||
                (p.offset_seconds && !valid_offset(*p.offset_seconds))) {
              return refuse("time");
            }
            TimeData d;
            d.hour = p.hour;
            d.minute = p.minute;
            d.second = p.second;
            d.microsecond = p.microsecond;
            if (p.offset_seconds) {
              Result z = zone(*p.offset_seconds, std::move(p.timezone_name));
              if (!z) return z;
              d.tz = z->as_ref();
            }
            return alloc(std::move(d));
          } else if constexpr (std::is_same_v<T, plumo::TimeDelta>) {
            return timedelta(p);
          } else if constexpr (std::is_same_v<T, plumo::TimeZone>) {
            if (!valid_offset(p.offset_seconds)) return refuse("timezone");
            return zone(p.offset_seconds, std::move(p.name));
          } else if constexpr (std::is_same_v<T, plumo::Exception>) {
            return alloc(ExceptionObjData{SimpleException(p.exc_type, std::move(p.arg))});
          } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
            // Exception and class types are handled first because each needs more than its code:
            // the exception type or the class description. The remaining codes map straight to a
            // built-in type.
            if (p.type.code == PlumoTypeCode::Exception) {
              return Value::builtin(Builtins::of_exc_type(p.type.exc_type));
            }
            if (p.type.code == PlumoTypeCode::Class) {
              // A missing description is a broken object, not bad input, so it throws instead of
              // returning a refusal.
              if (!p.type.cls) throw InternalFault("a Class type without its description");
              return class_type(std::move(*p.type.cls));
            }
            return Value::builtin(Builtins::of_type(Type::of(PlumoType::kind_of(p.type.code))));
          } else if constexpr (std::is_same_v<T, plumo::Builtin>) {
            return Value::builtin(Builtins::of_function(p.function));
          } else if constexpr (std::is_same_v<T, plumo::Path>) {
            return alloc(PathData{normalize_path_text(p.text), 0});
          } else if constexpr (std::is_same_v<T, plumo::FileHandle>) {
            auto rec = std::make_unique<OpenFileRecord>();
            rec->mode = p.mode;
            rec->path = std::move(p.path);
            // Size starts out equal to the position, as the handle brings no size of its own.
            rec->position = rec->size = static_cast<uint64_t>(p.position);
            rec->written = p.mode.kind == FileModeKind::W || p.mode.kind == FileModeKind::WPlus;
            return alloc(OpenFileData{std::move(rec)});
          } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
            return instance(std::move(p));
          } else if constexpr (std::is_same_v<T, plumo::Function>) {
            auto f = heap_.external_function(p.name);
            if (!f) return resource(f.error());
            return *f;
          } else if constexpr (std::is_same_v<T, plumo::Repr>) {
            return refuse("'Repr' is not a valid input value");
          } else if constexpr (std::is_same_v<T, plumo::Cycle>) {
            return refuse("'Cycle' is not a valid input value");
          }
        },
        obj.data);
  }

  // Limbs run from least to most significant and are spread into little-endian bytes. A single
  // limb 0x0102 gives 02 01 followed by six zeros, trimmed to two bytes. Trimming comes before the
  // size check so that padding does not count towards the limit.
  Result big_int(const plumo::BigInt& p) {
    if (p.sign == plumo::Sign::Zero) return Value::from_int(0);
    std::vector<uint8_t> le;
    le.reserve(p.magnitude.size() * 8);
    for (uint64_t limb : p.magnitude)
      for (int i = 0; i < 8; ++i) le.push_back(static_cast<uint8_t>(limb >> (8 * i)));
    while (!le.empty() && le.back() == 0) le.pop_back();
    if (le.empty()) return Value::from_int(0);
    if (auto ok = heap_.tracker().check_result_size(le.size()); !ok) return resource(ok.error());
    // Stays bound until the function returns, so it covers building the number as well as moving
    // it to the heap.
    GmpAccountScope scope = heap_.bind_gmp();
    auto b = BigInt::from_magnitude(le, p.sign == plumo::Sign::Minus);
    if (!b) {
      return resource(ResourceError::memory(heap_.tracker().total_limit(), le.size()));
    }
    // A number that fits in 64 bits becomes a plain integer, however many limbs it came in, so no
    // long integer entry is made for it.
    if (auto small = b->to_int64()) return Value::from_int(*small);
    return alloc(LongIntData{std::move(*b)});
  }

  Result timedelta(const plumo::TimeDelta& p) {
    constexpr int64_t kMaxDays = 999'999'999;
    if (p.days < -kMaxDays || p.days > kMaxDays || p.seconds >= 86'400 ||
        p.microseconds >= 1'000'000) {
      return refuse("timedelta");
    }
    // 999,999,999 days is about 8.6e19 microseconds, beyond the 64-bit range of about 9.2e18,
    // hence the 128-bit arithmetic.
    __int128 total = static_cast<__int128>(p.days) * 86'400'000'000 +
                     static_cast<__int128>(p.seconds) * 1'000'000 + p.microseconds;
    __int128 secs = total / 1'000'000;
    __int128 us = total % 1'000'000;
    // Division truncates towards zero, so a negative remainder borrows one second to keep the
    // fraction non-negative. Days -1, seconds 86,399 and microseconds 500,000 total -500,000,
    // which becomes -1 second plus 500,000 microseconds.
    if (us < 0) {
      us += 1'000'000;
      --secs;
    }
    // Rounds down for negative seconds too: -1 and -86,400 both give day -1, and -86,401 gives day
    // -2.
    __int128 days = secs >= 0 ? secs / 86'400 : -((-secs + 86'399) / 86'400);
    if (days < -kMaxDays || days > kMaxDays) return refuse("timedelta");
    // The fraction is stored multiplied by 1,000, so half a second is kept as 500,000,000.
    return alloc(TimeDeltaData{static_cast<int64_t>(secs), static_cast<int32_t>(us * 1000)});
  }

  BridgeContext& cx_;
  Heap& heap_;
  // Levels entered by this conversion alone. The depth the run had already reached is in the
  // context's base_depth and is added when the limit is tested.
  std::size_t native_depth_ = 0;
};

}  // namespace

// Each call gets its own IntoRun, so native depth starts again at zero. On success the caller owns
// the returned value's reference.
std::expected<Value, ConversionFailure> plumo_into_value(BridgeContext& cx, PlumoObject obj) {
  return IntoRun(cx).convert(std::move(obj));
}

}  // namespace qor::interp
