// Interpreter values into host objects.
//
// The conversion shares the run's recursion-depth counter: each value converted holds one level
// while its children are converted, and a value met at the limit becomes `Repr "<deeply
// nested>"`. Containers are re-read by position at every element, and every object being
// converted holds a reference of its own, because the repr() fallback may run program code that
// mutates or drops what is being walked.

#include <fmt/format.h>

#include <set>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/embed/object_bridge.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

// However high the configured recursion limit, the conversion never nests deeper than this on
// the native stack.
constexpr std::size_t kNativeDepthCap = 10'000;

// A heap name is either an interned id or its own string. Both branches return a copy, so the host
// tree does not point into the run's storage.
std::string name_text(const HeapName& name, const Interns& interns) {
  if (const auto* id = std::get_if<StringId>(&name)) return std::string(interns.get_str(*id));
  return std::get<std::string>(name);
}

// Repacks a big integer as a sign and 64-bit words, least significant word first.
plumo::BigInt big_of(const BigInt& b) {
  plumo::BigInt out;
  int s = b.sign();
  out.sign = s < 0 ? plumo::Sign::Minus : s > 0 ? plumo::Sign::Plus : plumo::Sign::Zero;
  std::vector<uint8_t> le = b.magnitude_le();
  // Rounds up to whole words: 9 bytes need (9 + 7) / 8 = 2. The words start at zero because the
  // loop ORs bytes into them.
  out.magnitude.assign((le.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < le.size(); ++i) {
    // Byte 9 lands in word 1, shifted left by 8 bits.
    out.magnitude[i / 8] |= uint64_t{le[i]} << (8 * (i % 8));
  }
  return out;
}

// Carries the state of one conversion. `convert` limits the depth, `convert_entered` handles
// immediate values, and `heap_object` guards heap references against cycles before
// `heap_kind_object` builds the node. The container walkers call `convert` again for each child,
// so every nested value passes the same checks.
class ToHost {
 public:
  explicit ToHost(BridgeContext& cx) : cx_(cx), heap_(cx.heap), interns_(cx.interns) {}

  PlumoObject convert(Value v) {
    // The machine's own depth counts too: with a base of 990 and a limit of 1000, ten nested
    // levels are converted and the eleventh becomes the placeholder.
    std::size_t depth = cx_.base_depth + native_depth_;
    if (native_depth_ >= kNativeDepthCap || depth >= heap_.tracker().recursion_limit()) {
      return PlumoObject::repr("<deeply nested>");
    }
    // The level is held while the children convert and given back afterwards, so siblings do not
    // add to each other's depth.
    ++native_depth_;
    PlumoObject out = convert_entered(v);
    --native_depth_;
    return out;
  }

 private:
  PlumoObject convert_entered(Value v) {
    switch (v.kind()) {
      case ValueKind::Undefined:
        // The dict and set walks skip unset slots and the Cell case tests for one, so an unset
        // value arriving here is an internal error.
        throw InternalFault("an unset value cannot cross to the host");
      case ValueKind::Ellipsis:
        return plumo::Ellipsis{};
      case ValueKind::NotImplemented:
        return plumo::NotImplemented{};
      case ValueKind::None:
        return plumo::None{};
      case ValueKind::Bool:
        return plumo::Bool{v.as_bool()};
      case ValueKind::Int:
        return plumo::Int{v.as_int()};
      case ValueKind::Float:
        return plumo::Float{v.as_float()};
      case ValueKind::InternString:
        return plumo::Str{std::string(interns_.get_str(v.as_string_id()))};
      case ValueKind::InternBytes: {
        auto b = interns_.get_bytes(v.as_bytes_id());
        return plumo::Bytes{std::vector<uint8_t>(b.begin(), b.end())};
      }
      case ValueKind::InternLongInt:
        return big_of(interns_.get_long_int(v.as_long_int_id()));
      case ValueKind::Builtin:
        return builtin(v);
      case ValueKind::ModuleFunction:
      case ValueKind::DefFunction:
      case ValueKind::Marker:
      case ValueKind::Property:
        // These kinds have no node of their own in the host tree, so they cross as repr text.
        return repr_fallback(v);
      case ValueKind::Ref:
        return heap_object(v);
    }
    throw InternalFault("unknown value kind");
  }

  // Functions keep their code, while exception classes and types become type objects. An exception
  // can arrive in two encodings, as an `ExcType` member or as a `Type` of kind Exception, and both
  // give the same host type.
  PlumoObject builtin(Value v) {
    Builtins b = v.as_builtin();
    switch (b.kind) {
      case Builtins::Kind::Function:
        return plumo::Builtin{b.function};
      case Builtins::Kind::ExcType:
        return plumo::TypeObject{PlumoType::exception(b.exc_type)};
      case Builtins::Kind::Type:
        break;
    }
    if (b.type.kind == TypeKind::Instance) {
      return plumo::TypeObject{PlumoType::class_type(program_class(b.type.class_id()))};
    }
    if (b.type.kind == TypeKind::Exception) {
      return plumo::TypeObject{PlumoType::exception(b.type.exc_type())};
    }
    auto code = PlumoType::code_of(b.type.kind);
    // A type kind without a host code crosses as its repr text.
    if (!code) return repr_fallback(v);
    return plumo::TypeObject{PlumoType::of(*code)};
  }

  PlumoClassType program_class(HeapId cls) {
    PlumoClassType c;
    c.name = class_name(heap_, cls, interns_);
    c.id = heap_.boundary_uuid(cls);
    c.origin = ClassOrigin::Sandbox;
    if (const auto* cd = std::get_if<ClassData>(&heap_.get(cls))) {
      // Only the presence of a field list is tested, so a dataclass whose list is empty still
      // counts as one.
      c.is_dataclass = dataclass_fields(*cd->rec, heap_, interns_).has_value();
    }
    return c;
  }

  PlumoClassType host_class(HeapId cls, bool with_attributes) {
    const HostClassTypeRecord& rec = host_class_type(heap_, cls);
    PlumoClassType c;
    c.name = name_text(rec.name, interns_);
    c.id = rec.identity;
    c.origin = ClassOrigin::Host;
    c.is_dataclass = rec.is_dataclass;
    // Done last because converting attributes may run program code, after which `rec` must not be
    // used. Instances pass false, so the class's attributes are converted only when the class
    // itself is the value.
    if (with_attributes) c.attributes = dict_pairs(cls);
    return c;
  }

  // The live entries of the dict record owned by `owner`, re-read at every step.
  template <class GetRecord>
  std::vector<PlumoPair> pairs_of(HeapId owner, GetRecord get) {
    std::vector<PlumoPair> out;
    // Only a size hint: program code run during the walk can change the number of entries.
    out.reserve(get(heap_.get(owner)).live);
    for (std::size_t i = 0;; ++i) {
      // Looked up again on each turn, as a reference kept across `convert` could dangle once
      // program code has changed the heap.
      const DictRecord& d = get(heap_.get(owner));
      if (i >= d.entries.size()) break;
      // A slot with an unset key holds no entry. Its index is still stepped over, so three slots
      // with the middle one unset give two pairs.
      if (d.entries[i].key.is_undefined()) continue;
      // Key and value are both cloned before either is converted, because the key's repr may run
      // code that removes the entry and drops its value.
      Value key = heap_.clone_value(d.entries[i].key);
      Value value = heap_.clone_value(d.entries[i].value);
      // Braced initialization runs left to right, so the key is converted before the value.
      PlumoPair p{convert(key), convert(value)};
      heap_.release(key);
      heap_.release(value);
      out.push_back(std::move(p));
    }
    return out;
  }

  std::vector<PlumoPair> dict_pairs(HeapId id) {
    // Selects the record from the owner's kind: a dict's own entries, a host class's namespace or
    // an instance's attributes. It returns a reference into the heap entry, so `pairs_of` applies
    // it afresh on every turn.
    return pairs_of(id, [](const HeapData& d) -> const DictRecord& {
      if (const auto* x = std::get_if<DictData>(&d)) return x->dict;
      if (const auto* x = std::get_if<HostClassTypeData>(&d)) return x->rec->ns;
      if (const auto* x = std::get_if<HostClassData>(&d)) return x->rec->attrs;
      if (const auto* x = std::get_if<InstanceData>(&d)) return x->rec->attrs;
      throw InternalFault("dict_pairs: entry holds no dict record");
    });
  }

  // Elements of a sequence-like object by position; `at` gives the element at a position or
  // nothing past the end.
  template <class At>
  std::vector<PlumoObject> items_of(HeapId id, std::size_t expected, At at) {
    std::vector<PlumoObject> out;
    out.reserve(expected);
    // The end is decided by `at` and not by `expected`: a list that grows during the walk is
    // followed to its new end, and one that shrinks stops early.
    for (std::size_t i = 0;; ++i) {
      std::optional<Value> item = at(heap_.get(id), i);
      if (!item) break;
      // The element gets its own reference, as program code may remove it from the container while
      // it is converted.
      Value v = heap_.clone_value(*item);
      out.push_back(convert(v));
      heap_.release(v);
    }
    return out;
  }

  std::vector<PlumoObject> set_items(HeapId id) {
    auto rec = [](const HeapData& d) -> const SetRecord& {
      if (const auto* s = std::get_if<SetData>(&d)) return s->set;
      return std::get<FrozenSetData>(d).set;
    };
    std::vector<PlumoObject> out;
    out.reserve(rec(heap_.get(id)).live);
    for (std::size_t i = 0;; ++i) {
      const SetRecord& s = rec(heap_.get(id));
      if (i >= s.members.size()) break;
      // Unset member slots are passed over, as in the dict walk.
      if (s.members[i].value.is_undefined()) continue;
      Value v = heap_.clone_value(s.members[i].value);
      out.push_back(convert(v));
      heap_.release(v);
    }
    return out;
  }

  PlumoObject heap_object(Value v) {
    HeapId id = v.as_ref();
    // The set holds only the objects now being converted, the ancestors of this one. A list that
    // contains itself yields a list holding a `Cycle`, while [b, b] converts b twice in full.
    if (in_progress_.contains(raw(id))) {
      return plumo::Cycle{std::string(cycle_placeholder(heap_kind(heap_.get(id)))), raw(id)};
    }
    in_progress_.insert(raw(id));
    heap_.inc_ref(id);  // keeps the object alive while program code may run below
    PlumoObject out = heap_kind_object(v, id);
    heap_.dec_ref(id);
    // Leaving the set on the way out is what lets a later, non-nested meeting with the same object
    // convert normally.
    in_progress_.erase(raw(id));
    return out;
  }

  // `d` and references taken from it can be trusted only until a call that may run program code.
  // Each case therefore reads what it needs first and converts children last; the accessors given
  // to `items_of` fetch the data anew.
  PlumoObject heap_kind_object(Value v, HeapId id) {
    const HeapData& d = heap_.get(id);
    switch (heap_kind(d)) {
      case HeapKind::Str:
        return plumo::Str{std::get<StrData>(d).text};
      case HeapKind::Bytes:
        return plumo::Bytes{std::get<BytesData>(d).bytes.to_vector()};
      case HeapKind::List:
        return plumo::List{items_of(id, std::get<ListData>(d).items.size(),
                                    [](const HeapData& x, std::size_t i) -> std::optional<Value> {
                                      const auto& items = std::get<ListData>(x).items;
                                      if (i >= items.size()) return std::nullopt;
                                      return items[i];
                                    })};
      case HeapKind::Deque:
        // A deque crosses as a plain list, in order from its logical front.
        return plumo::List{items_of(id, std::get<DequeData>(d).length,
                                    [](const HeapData& x, std::size_t i) -> std::optional<Value> {
                                      const auto& q = std::get<DequeData>(x);
                                      // The capacity test keeps the modulo below from dividing by
                                      // zero.
                                      if (i >= q.length || q.capacity == 0) return std::nullopt;
                                      // Positions wrap round the ring: with start 6 and capacity
                                      // 8, element 3 is in slot (6 + 3) % 8 = 1.
                                      return q.ring[(q.start + i) % q.capacity];
                                    })};
      case HeapKind::Tuple:
        return plumo::Tuple{items_of(id, std::get<TupleData>(d).items.size(),
                                     [](const HeapData& x, std::size_t i) -> std::optional<Value> {
                                       const auto& items = std::get<TupleData>(x).items;
                                       if (i >= items.size()) return std::nullopt;
                                       return items[i];
                                     })};
      case HeapKind::NamedTuple: {
        const NamedTupleRecord& r = *std::get<NamedTupleData>(d).rec;
        plumo::NamedTuple nt;
        // The type and field names are copied before the values are converted, since that step can
        // make `r` stale.
        nt.type_name = name_text(r.type_name, interns_);
        nt.field_names.reserve(r.field_names.size());
        for (const HeapName& n : r.field_names) nt.field_names.push_back(name_text(n, interns_));
        nt.values = items_of(id, r.items.size(),
                             [](const HeapData& x, std::size_t i) -> std::optional<Value> {
                               const auto& items = std::get<NamedTupleData>(x).rec->items;
                               if (i >= items.size()) return std::nullopt;
                               return items[i];
                             });
        return nt;
      }
      case HeapKind::Dict:
        return plumo::Dict{dict_pairs(id)};
      case HeapKind::Set:
        return plumo::Set{set_items(id)};
      case HeapKind::FrozenSet:
        return plumo::FrozenSet{set_items(id)};
      case HeapKind::Cell: {
        // A cell is transparent to the host, which receives its contents, though the extra
        // `convert` uses one depth level. An unset cell takes the repr route; its clone owns no
        // reference and needs no release.
        Value inner = heap_.clone_value(std::get<CellData>(d).value);
        if (inner.is_undefined()) return repr_fallback(v);
        PlumoObject out = convert(inner);
        heap_.release(inner);
        return out;
      }
      case HeapKind::LongInt:
        return big_of(std::get<LongIntData>(d).value);
      case HeapKind::Exception: {
        const SimpleException& e = std::get<ExceptionObjData>(d).exc;
        return plumo::Exception{e.exc_type, e.arg};
      }
      case HeapKind::Instance: {
        // The class id is copied out, and the type and instance id are built, before the
        // attributes are walked, because that walk may run program code.
        HeapId cls = std::get<InstanceData>(d).rec->cls;
        PlumoClassType type = program_class(cls);
        BoundaryId instance_id = heap_.boundary_uuid(id);
        std::vector<PlumoPair> attrs = dict_pairs(id);
        return plumo::make_instance(std::move(type), std::move(attrs), instance_id);
      }
      case HeapKind::HostClass: {
        const HostClassRecord& r = *std::get<HostClassData>(d).rec;
        BoundaryId instance_id = r.instance_id;
        // `r` is last used here, ahead of the attribute walk. Passing false leaves the class's own
        // attributes out of the instance's type.
        PlumoClassType type = host_class(r.class_type, false);
        std::vector<PlumoPair> attrs = dict_pairs(id);
        return plumo::make_instance(std::move(type), std::move(attrs), instance_id);
      }
      case HeapKind::HostClassType:
        return plumo::TypeObject{PlumoType::class_type(host_class(id, true))};
      case HeapKind::Path:
        return plumo::Path{std::get<PathData>(d).text};
      case HeapKind::OpenFile: {
        const OpenFileRecord& f = *std::get<OpenFileData>(d).rec;
        return plumo::FileHandle{f.path, f.mode, f.position};
      }
      case HeapKind::ExternalFunction:
        return plumo::Function{*std::get<ExternalFunctionData>(d).name, std::nullopt};
      case HeapKind::Date: {
        const CivilDate& c = std::get<DateData>(d).date;
        return plumo::Date{c.year, c.month, c.day};
      }
      case HeapKind::DateTime: {
        const DateTimeData& x = std::get<DateTimeData>(d);
        // A year outside 1 to 9999 goes to the repr route, so every `plumo::DateTime` built here
        // has a year within that range.
        if (x.date.year < 1 || x.date.year > 9999) return repr_fallback(v);
        plumo::DateTime out{x.date.year, x.date.month,  x.date.day,   x.hour,      x.minute,
                            x.second,    x.microsecond, std::nullopt, std::nullopt};
        zone_of(x.tz, out.offset_seconds, out.timezone_name);
        return out;
      }
      case HeapKind::Time: {
        const TimeData& x = std::get<TimeData>(d);
        plumo::Time out{x.hour, x.minute, x.second, x.microsecond, 0, std::nullopt, std::nullopt};
        zone_of(x.tz, out.offset_seconds, out.timezone_name);
        return out;
      }
      case HeapKind::TimeDelta:
        return timedelta(std::get<TimeDeltaData>(d));
      case HeapKind::TimeZone: {
        const TimeZoneData& z = std::get<TimeZoneData>(d);
        return plumo::TimeZone{z.offset_seconds,
                               z.name ? std::optional<std::string>(*z.name) : std::nullopt};
      }
      case HeapKind::Module:
        return PlumoObject::repr(
            fmt::format("<module '{}'>", interns_.get_str(std::get<ModuleData>(d).rec->name)));
      case HeapKind::Coroutine: {
        FunctionId f = std::get<CoroutineData>(d).function;
        // Without the hook a function id cannot be turned into a name, so the text shows "?" in
        // its place.
        std::string name = cx_.hooks.function_name ? cx_.hooks.function_name(f) : std::string("?");
        return PlumoObject::repr(fmt::format("<coroutine object {}>", name));
      }
      case HeapKind::GatherFuture:
        return PlumoObject::repr(
            fmt::format("<gather({})>", std::get<GatherFutureData>(d).rec->children.size()));
      case HeapKind::ListIterator:
        return PlumoObject::repr("<list_iterator object>");
      case HeapKind::TupleIterator:
        return PlumoObject::repr("<tuple_iterator object>");
      case HeapKind::BytesIterator:
        return PlumoObject::repr("<bytes_iterator object>");
      case HeapKind::RangeIterator:
        return PlumoObject::repr("<range_iterator object>");
      case HeapKind::SetIterator:
        return PlumoObject::repr("<set_iterator object>");
      case HeapKind::DictKeyIterator:
        return PlumoObject::repr("<dict_keyiterator object>");
      case HeapKind::DictItemIterator:
        return PlumoObject::repr("<dict_itemiterator object>");
      case HeapKind::DictValueIterator:
        return PlumoObject::repr("<dict_valueiterator object>");
      case HeapKind::CallableIterator:
      case HeapKind::ReScanner:
        return PlumoObject::repr("<callable_iterator object>");
      case HeapKind::StrIterator:
      case HeapKind::ItertoolsIter:
        return PlumoObject::repr(fmt::format("<{} object>", heap_py_type(d).name()));
      // A heap kind with no case above crosses as repr text, so a newly added kind lands here
      // without a compile error.
      default:
        return repr_fallback(v);
    }
  }

  // Leaves both outputs as they were when there is no zone or the entry is not a `TimeZone`. An
  // unnamed zone sets only the offset.
  void zone_of(const std::optional<HeapId>& tz, std::optional<int32_t>& offset,
               std::optional<std::string>& name) {
    if (!tz) return;
    if (const auto* z = std::get_if<TimeZoneData>(&heap_.get(*tz))) {
      offset = z->offset_seconds;
      if (z->name) name = *z->name;
    }
  }

  // Splits a duration the way Python does: only the days may be negative. The 128-bit arithmetic
  // leaves room for scaling a large seconds count to microseconds.
  static PlumoObject timedelta(const TimeDeltaData& t) {
    // Whole microseconds (sub-microsecond parts dropped), then days and the seconds of the day.
    __int128 us = static_cast<__int128>(t.seconds) * 1'000'000 + t.nanoseconds / 1000;
    __int128 day_us = static_cast<__int128>(86'400) * 1'000'000;
    __int128 days = us / day_us;
    __int128 rest = us % day_us;
    // C++ division rounds toward zero, so a negative remainder borrows a day: -1 second starts as
    // 0 days and -1,000,000 microseconds, and ends as -1 day and 86,399 seconds.
    if (rest < 0) {
      rest += day_us;
      --days;
    }
    return plumo::TimeDelta{static_cast<int32_t>(days), static_cast<int32_t>(rest / 1'000'000),
                            static_cast<int32_t>(rest % 1'000'000)};
  }

  // Gives text for a value without a structural form. A failing repr() is turned into text as
  // well, so an error raised by the program does not stop the conversion of the surrounding tree.
  PlumoObject repr_fallback(Value v) {
    // With no hook the type name alone is used, and no program code runs.
    if (!cx_.hooks.repr) {
      return PlumoObject::repr(fmt::format("<{} object>", v.type_name(heap_, interns_)));
    }
    auto text = cx_.hooks.repr(v);
    if (text) return PlumoObject::repr(std::move(*text));
    const RunError& e = text.error();
    std::string what;
    // An internal error has no exception object, so its message is used directly; a raised one is
    // rendered below as its kind and argument.
    if (e.kind() == RunError::Kind::Internal) {
      what = std::string(e.message());
    } else {
      const SimpleException& x = e.raise().exc;
      what = std::string(exception_kind_name(x.exc_type)) + "(";
      // The argument is quoted like a Python string, so a ValueError with the text bad 'x' shows
      // as ValueError("bad 'x'"). Without an argument the brackets stay empty.
      if (x.arg) append_str_repr(what, *x.arg);
      what += ")";
    }
    return PlumoObject::repr(
        fmt::format("<{} object, error on repr(): {}>", v.type_name(heap_, interns_), what));
  }

  BridgeContext& cx_;
  Heap& heap_;
  const Interns& interns_;
  // Ids on the path from the root to the current value, not all the ids met so far.
  std::set<uint64_t> in_progress_;
  // Levels entered by this conversion alone; `base_depth` is added only when the recursion limit
  // is tested.
  std::size_t native_depth_ = 0;
};

}  // namespace

// The brackets follow the node the container is converted to: a deque shares the list's and a
// named tuple the tuple's. Sets, instances and other kinds get bare dots.
std::string_view cycle_placeholder(HeapKind kind) {
  switch (kind) {
    case HeapKind::List:
    case HeapKind::Deque:
      return "[...]";
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
      return "(...)";
    case HeapKind::Dict:
      return "{...}";
    default:
      return "...";
  }
}

// Each call starts with an empty in-progress set and a native depth of zero, so a cycle is
// recognised only within one call.
PlumoObject plumo_from_value(BridgeContext& cx, Value v) { return ToHost(cx).convert(v); }

}  // namespace qor::interp
