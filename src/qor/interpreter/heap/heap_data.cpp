/*
 * Answers questions about a heap payload from the payload alone: its kind's name, whether it can
 * be part of a reference cycle, its Python type and the bytes of storage it owns. Names and cycle
 * flags are looked up in tables expanded from heap_kinds.def, whereas the type comes from a switch
 * over the kind and the size from a visit over the payload types. The size helpers at the top
 * cover storage shapes that several payloads share, and heap_owned_bytes adds them up. One
 * function builds a payload instead, a named tuple record ready to be put on the heap. No state is
 * kept between calls.
 */
#include "qor/interpreter/heap/heap_data.hpp"

#include <array>
#include <type_traits>

#include "qor/fault.hpp"

// `heap_py_type` answers for every kind of heap_kinds.def: a kind without its case does not
// compile.
#pragma GCC diagnostic error "-Wswitch"

namespace qor::interp {

namespace {

// Each entry of heap_kinds.def becomes its kind's spelling, so a name's index is its position in
// that list. The numeric values of HeapKind must follow the same order.
constexpr std::array<std::string_view, kHeapKindCount> kKindNames = {
#define QOR_HEAP_KIND(kind, payload, cycles, meaning) #kind,
#include "qor/interpreter/heap/heap_kinds.def"
};

// The macro below pastes the cycles column of heap_kinds.def after `Cycles::`, so these two
// enumerators are the only words that column may hold.
enum class Cycles : bool { Leaf, Container };
// Looked up by the variant index of HeapData, not by HeapKind, so the variant's alternatives must
// also stand in the order of heap_kinds.def.
constexpr std::array<Cycles, kHeapKindCount> kKindCycles = {
#define QOR_HEAP_KIND(kind, payload, cycles, meaning) Cycles::cycles,
#include "qor/interpreter/heap/heap_kinds.def"
};

// A name that is not held as a std::string adds nothing.
std::size_t name_bytes(const HeapName& n) {
  const auto* s = std::get_if<std::string>(&n);
  return s ? s->capacity() : 0;
}

// Sizes here are taken from capacity, not from the number of items, because reserved but unfilled
// storage occupies memory too. Removing entries therefore does not lower the figure unless the
// storage shrinks.
std::size_t dict_bytes(const DictRecord& d) {
  return d.entries.capacity() * sizeof(DictEntry) + d.index.capacity() * sizeof(int32_t) +
         (d.kind_slot ? sizeof(Value) : 0);
}

std::size_t set_bytes(const SetRecord& s) {
  return s.members.capacity() * sizeof(SetEntry) + s.index.capacity() * sizeof(int32_t);
}

// Counts the vector's slots, spare ones included, and then the text behind each name actually
// present.
std::size_t names_bytes(const std::vector<HeapName>& names) {
  std::size_t n = names.capacity() * sizeof(HeapName);
  for (const auto& name : names) n += name_bytes(name);
  return n;
}

std::size_t tuple_bytes(const TupleItems& t) { return t.owned_bytes(); }

}  // namespace

// Takes no counts on `items`: the caller must already own one for each Ref among them, since those
// references pass on with the payload when it is allocated.
NamedTupleData version_info_new(std::vector<HeapName> field_names, std::span<const Value> items) {
  // Checked before anything is built or moved, because names and items are paired by position.
  if (field_names.size() != items.size()) {
    throw InternalFault("NamedTuple field_names and items must have same length");
  }
  auto rec = std::make_unique<NamedTupleRecord>();
  rec->field_names = std::move(field_names);
  rec->items = TupleItems(items);
  rec->type_name = StringId{1080};
  // One Ref among the items is enough to set the flag; a tuple of immediates leaves it as it was.
  for (const Value& v : items) rec->holds_refs |= v.is_ref();
  return NamedTupleData{std::move(rec)};
}

std::string_view heap_kind_name(HeapKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// Tells whether an entry with this payload can be part of a cycle.
bool is_container(const HeapData& d) {
  // An itertools count holds two numbers only, so it never takes part in a cycle.
  if (const auto* it = std::get_if<ItertoolsIterData>(&d)) {
    // Decided ahead of the table, which has a single flag for all itertools kinds.
    return it->rec->kind != ItertoolsKind::Count;
  }
  return kKindCycles[d.index()] == Cycles::Container;
}

Type heap_py_type(const HeapData& d) {
  using K = TypeKind;
  // Shorthand for types that the kind alone determines; exceptions and instances carry more and
  // are built separately.
  auto t = [](K k) { return Type::of(k); };
  // There is deliberately no default label, since one would silence the -Wswitch error for a kind
  // that lacks a case.
  switch (heap_kind(d)) {
    case HeapKind::Str:
      return t(K::Str);
    case HeapKind::Bytes:
      return t(K::Bytes);
    case HeapKind::List:
      return t(K::List);
    case HeapKind::Deque:
      return t(K::Deque);
    case HeapKind::Tuple:
      return t(K::Tuple);
    case HeapKind::NamedTuple:
      return t(K::NamedTuple);
    case HeapKind::NamedTupleClass:
    case HeapKind::HostClassType:
    case HeapKind::Class:
      return t(K::Type);
    case HeapKind::Dict: {
      // Three types share this payload. An empty slot means a plain dict, the counter mark a
      // Counter, and any other value a defaultdict.
      const auto& slot = std::get<DictData>(d).dict.kind_slot;
      if (!slot) return t(K::Dict);
      return slot->bits_equal(kCounterMark) ? t(K::Counter) : t(K::DefaultDict);
    }
    case HeapKind::DictKeys:
      return t(K::DictKeys);
    case HeapKind::DictItems:
      return t(K::DictItems);
    case HeapKind::DictValues:
      return t(K::DictValues);
    case HeapKind::Set:
      return t(K::Set);
    case HeapKind::FrozenSet:
      return t(K::FrozenSet);
    case HeapKind::Closure:
    case HeapKind::FunctionDefaults:
    case HeapKind::BoundMethod:
    case HeapKind::ExternalFunction:
      return t(K::Function);
    case HeapKind::Cell:
      return t(K::Cell);
    case HeapKind::Range:
      return t(K::Range);
    case HeapKind::Slice:
      return t(K::Slice);
    case HeapKind::Exception:
      // The type carries the specific exception type, so two Exception entries can differ in type.
      return Type::exception(std::get<ExceptionObjData>(d).exc.exc_type);
    case HeapKind::HostClass:
      return t(K::HostClass);
    case HeapKind::Instance:
      // The type carries the instance's class, so instances of different classes have different
      // types.
      return Type::instance(std::get<InstanceData>(d).rec->cls);
    case HeapKind::DataclassField:
      return t(K::DataclassField);
    case HeapKind::ListIterator:
      return t(K::ListIterator);
    case HeapKind::DequeIterator:
      return t(K::DequeIterator);
    case HeapKind::TupleIterator:
      return t(K::TupleIterator);
    case HeapKind::StrIterator:
      return std::get<StrIteratorData>(d).ascii ? t(K::StrAsciiIterator) : t(K::StrIterator);
    case HeapKind::BytesIterator:
      return t(K::BytesIterator);
    case HeapKind::RangeIterator:
      return t(K::RangeIterator);
    case HeapKind::DictKeyIterator:
      return t(K::DictKeyIterator);
    case HeapKind::DictItemIterator:
      return t(K::DictItemIterator);
    case HeapKind::DictValueIterator:
      return t(K::DictValueIterator);
    case HeapKind::SetIterator:
      return t(K::SetIterator);
    case HeapKind::CallableIterator:
    case HeapKind::ReScanner:
      return t(K::CallableIterator);
    case HeapKind::LongInt:
      return t(K::Int);
    case HeapKind::Module:
      return t(K::Module);
    case HeapKind::Coroutine:
    case HeapKind::GatherFuture:
    case HeapKind::ExternalFuture:
      return t(K::Coroutine);
    case HeapKind::Path:
      return t(K::Path);
    case HeapKind::OpenFile: {
      // Text mode is settled first, whatever the open kind: a file read as text is a
      // TextIOWrapper, one read as binary a BufferedReader. Binary kinds other than R, W and A end
      // as BufferedRandom.
      FileMode m = std::get<OpenFileData>(d).rec->mode;
      if (!m.binary) return t(K::TextIOWrapper);
      if (m.kind == FileModeKind::R) return t(K::BufferedReader);
      if (m.kind == FileModeKind::W || m.kind == FileModeKind::A) return t(K::BufferedWriter);
      return t(K::BufferedRandom);
    }
    case HeapKind::RePattern:
      return t(K::RePattern);
    case HeapKind::ReMatch:
      return t(K::ReMatch);
    case HeapKind::Date:
      return t(K::Date);
    case HeapKind::DateTime:
      return t(K::DateTime);
    case HeapKind::TimeDelta:
      return t(K::TimeDelta);
    case HeapKind::TimeZone:
      return t(K::TimeZone);
    case HeapKind::ItertoolsIter: {
      // Indexed by the number of the ItertoolsKind, so the order must match that enum: 0 gives
      // ItertoolsCount and 10 ItertoolsStarMap. The switch check does not cover this table; a new
      // kind needs its entry added here at the same position.
      static constexpr K kByKind[] = {
          K::ItertoolsCount,       K::ItertoolsRepeat,    K::ItertoolsPairwise,
          K::ItertoolsCompress,    K::ItertoolsIslice,    K::ItertoolsChain,
          K::ItertoolsCycle,       K::ItertoolsTakeWhile, K::ItertoolsDropWhile,
          K::ItertoolsFilterFalse, K::ItertoolsStarMap,
      };
      return t(kByKind[static_cast<int>(std::get<ItertoolsIterData>(d).rec->kind)]);
    }
    case HeapKind::DataclassParams:
      return t(K::DataclassParams);
    case HeapKind::Time:
      return t(K::Time);
    case HeapKind::Partial:
      return t(K::Partial);
  }
  // Reached only by a kind value that matches no case above.
  return t(K::Object);
}

// The heap charges this figure to the run's live total. It leaves out the HeapEntry, which is paid
// for with its chunk, and whatever the Refs point to, since those entries carry their own charge.
// Records behind `rec` are dereferenced unchecked, so a payload must have its record by the time
// it is measured.
std::size_t heap_owned_bytes(const HeapData& d) {
  return std::visit(
      [](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, StrData> || std::is_same_v<T, PathData>) {
          return text_owned_bytes(p.text);
        } else if constexpr (std::is_same_v<T, BytesData>) {
          return p.bytes.owned_bytes();
        } else if constexpr (std::is_same_v<T, ListData>) {
          // A list of 3 items with capacity 4 counts 4 Values. An append that fits the capacity
          // leaves the figure unchanged, which is why Heap::reserve_items can skip charging then.
          return p.items.capacity() * sizeof(Value);
        } else if constexpr (std::is_same_v<T, DequeData>) {
          return p.capacity * sizeof(Value);
        } else if constexpr (std::is_same_v<T, TupleData>) {
          return tuple_bytes(p.items);
        } else if constexpr (std::is_same_v<T, NamedTupleData>) {
          // Payloads with a separate record add the record's own size to that of the storage it
          // holds.
          return sizeof(NamedTupleRecord) + names_bytes(p.rec->field_names) +
                 tuple_bytes(p.rec->items) + name_bytes(p.rec->type_name);
        } else if constexpr (std::is_same_v<T, NamedTupleClassData>) {
          return sizeof(NamedTupleClassRecord) + names_bytes(p.rec->field_names) +
                 p.rec->defaults.capacity() * sizeof(Value) + name_bytes(p.rec->type_name);
        } else if constexpr (std::is_same_v<T, DictData>) {
          return dict_bytes(p.dict);
        } else if constexpr (std::is_same_v<T, SetData> || std::is_same_v<T, FrozenSetData>) {
          return set_bytes(p.set);
        } else if constexpr (std::is_same_v<T, ClosureData>) {
          return p.cells.capacity() * sizeof(HeapId) + p.defaults.capacity() * sizeof(Value);
        } else if constexpr (std::is_same_v<T, FunctionDefaultsData>) {
          return p.defaults.capacity() * sizeof(Value);
        } else if constexpr (std::is_same_v<T, ExceptionObjData>) {
          return p.exc.arg ? p.exc.arg->capacity() : 0;
        } else if constexpr (std::is_same_v<T, HostClassData>) {
          return sizeof(HostClassRecord) + dict_bytes(p.rec->attrs);
        } else if constexpr (std::is_same_v<T, HostClassTypeData>) {
          return sizeof(HostClassTypeRecord) + dict_bytes(p.rec->ns) + name_bytes(p.rec->name);
        } else if constexpr (std::is_same_v<T, ClassData>) {
          return sizeof(ClassRecord) + dict_bytes(p.rec->ns) + name_bytes(p.rec->name);
        } else if constexpr (std::is_same_v<T, InstanceData>) {
          return sizeof(InstanceRecord) + dict_bytes(p.rec->attrs);
        } else if constexpr (std::is_same_v<T, ModuleData>) {
          return sizeof(ModuleRecord) + dict_bytes(p.rec->ns);
        } else if constexpr (std::is_same_v<T, CoroutineData>) {
          return p.namespace_values.capacity() * sizeof(Value);
        } else if constexpr (std::is_same_v<T, GatherFutureData>) {
          // Results are sized as optionals, which take more room than bare Values because each
          // also stores whether it is set.
          return sizeof(GatherRecord) + p.rec->children.capacity() * sizeof(HeapId) +
                 p.rec->results.capacity() * sizeof(std::optional<Value>);
        } else if constexpr (std::is_same_v<T, ExternalFutureData>) {
          return sizeof(ExternalFutureRecord);
        } else if constexpr (std::is_same_v<T, OpenFileData>) {
          return sizeof(OpenFileRecord) + p.rec->path.capacity();
        } else if constexpr (std::is_same_v<T, RePatternData>) {
          return sizeof(RePatternRecord) + p.rec->pattern.capacity();
        } else if constexpr (std::is_same_v<T, ReMatchData>) {
          return sizeof(ReMatchRecord) + p.rec->spans.outside_bytes();
        } else if constexpr (std::is_same_v<T, ReScannerData>) {
          return p.state ? re_scanner_state_bytes(*p.state) : 0;
        } else if constexpr (std::is_same_v<T, ExternalFunctionData>) {
          return p.name ? p.name->capacity() : 0;
        } else if constexpr (std::is_same_v<T, DateTimeData>) {
          // The string object is counted along with its characters: with a 32-byte std::string, a
          // capacity of 40 gives 72. No text gives 0.
          return p.text ? sizeof(std::string) + p.text->capacity() : 0;
        } else if constexpr (std::is_same_v<T, TimeZoneData>) {
          return p.name ? sizeof(std::string) + p.name->capacity() : 0;
        } else if constexpr (std::is_same_v<T, ItertoolsIterData>) {
          return sizeof(ItertoolsRecord) + p.rec->items.capacity() * sizeof(Value);
        } else if constexpr (std::is_same_v<T, PartialData>) {
          // Each keyword takes two Values, so a capacity of 4 counts 8.
          return sizeof(PartialRecord) + p.rec->args.capacity() * sizeof(Value) +
                 p.rec->keywords.capacity() * 2 * sizeof(Value);
        } else {
          // Payload types not named above count as owning nothing. The compiler does not point out
          // a missing branch, so a new payload that owns storage needs its own or it escapes the
          // memory bound.
          return 0;
        }
      },
      d);
}

}  // namespace qor::interp
