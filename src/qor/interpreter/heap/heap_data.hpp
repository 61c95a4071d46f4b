#pragma once
// The payloads of heap entries: one struct per kind of heap object. The kinds, their payload
// structs (in `HeapKind` order, the order of the `HeapData` variant) and whether each may hold
// references are one table, heap_kinds.def.
//
// This header fixes the data each kind holds; the operations on it belong to the subsystem that
// creates the kind (containers, virtual machine, embedding, text, dates). Children (heap
// references that freeing releases and the collector follows) are listed by
// `for_each_child` in heap/children.hpp; a value contributes a child only when it is a `Ref`.
//
// Holds-references flags: while clear, the object's values are not walked, so containers must
// set the flag whenever they store a `Ref`. Big records live behind an owned pointer so that the
// in-entry payload stays small.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/open_mode.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/byte_string.hpp"

namespace qor::interp {

// The kinds of heap objects, numbered by their row in heap_kinds.def.
enum class HeapKind : uint8_t {
#define QOR_HEAP_KIND(kind, payload, cycles, meaning) kind,
#include "qor/interpreter/heap/heap_kinds.def"
};
inline constexpr int kHeapKindCount = 0
#define QOR_HEAP_KIND(kind, payload, cycles, meaning) +1
#include "qor/interpreter/heap/heap_kinds.def"
    ;
// What `heap_payload_of` answers for a value that is not a heap object.
inline constexpr int kNoHeapKind = kHeapKindCount;

// The value a Counter's kind slot holds: the marker named by the static name "Counter".
inline constexpr Value kCounterMark = Value::marker(StringId{1399});

// A 128-bit identity (boundary identities of classes and instances, host class identities).
using Uuid128 = std::array<uint8_t, 16>;

// A name held either as an interned id or as owned text.
using HeapName = std::variant<StringId, std::string>;

// ---- shared records ---------------------------------------------------------------------------

struct DictEntry {
  Value key;  // Undefined marks a removed entry
  Value value;
  StoredHash hash = 0;
};

// The storage of a dict and of every attribute namespace: entries in insertion order and an
// open-addressing index of entry positions (kIndexEmpty / kIndexRemoved mark free slots).
struct DictRecord {
  static constexpr int32_t kIndexEmpty = -1;
  static constexpr int32_t kIndexRemoved = -2;

  std::vector<DictEntry> entries;
  std::vector<int32_t> index;  // size 0 or a power of two
  std::size_t live = 0;        // entries whose key is set
  // Out-of-line kind slot: the Counter mark makes a Counter, any other value (the default
  // factory, or Undefined for the empty factory) a defaultdict; absent for a plain dict.
  std::unique_ptr<Value> kind_slot;
  bool holds_refs = false;
  uint32_t removed = 0;  // index slots marked kIndexRemoved
};

struct SetEntry {
  Value value;  // Undefined marks a removed member
  StoredHash hash = 0;
};

struct SetRecord {
  std::vector<SetEntry> members;
  std::vector<int32_t> index;
  std::size_t live = 0;
  uint32_t removed = 0;  // index slots marked kIndexRemoved
};

// Tuple items: up to two inline, else one separate buffer.
class TupleItems {
 public:
  TupleItems() = default;
  // Inline: a tuple is built for most calls and returns of pairs.
  explicit TupleItems(std::span<const Value> items) : size_(items.size()) {
    Value* dst = inline_;
    if (size_ > 2) {
      buffer_ = std::make_unique_for_overwrite<Value[]>(size_);
      dst = buffer_.get();
    }
    for (std::size_t i = 0; i < size_; ++i) dst[i] = items[i];
  }
  TupleItems(TupleItems&& o) noexcept
      : size_(o.size_), inline_{o.inline_[0], o.inline_[1]}, buffer_(std::move(o.buffer_)) {
    o.size_ = 0;
  }
  TupleItems& operator=(TupleItems&& o) noexcept {
    size_ = o.size_;
    inline_[0] = o.inline_[0];
    inline_[1] = o.inline_[1];
    buffer_ = std::move(o.buffer_);
    o.size_ = 0;
    return *this;
  }
  std::size_t size() const { return size_; }
  // The bytes held beside the entry (the separate buffer), as the heap charges them.
  std::size_t owned_bytes() const { return size_ > 2 ? size_ * sizeof(Value) : 0; }
  bool empty() const { return size_ == 0; }
  std::span<const Value> span() const { return {data(), size_}; }
  std::span<Value> span() { return {data(), size_}; }
  const Value& operator[](std::size_t i) const { return data()[i]; }

 private:
  const Value* data() const { return buffer_ ? buffer_.get() : inline_; }
  Value* data() { return buffer_ ? buffer_.get() : inline_; }
  std::size_t size_ = 0;
  Value inline_[2];
  std::unique_ptr<Value[]> buffer_;
};

// ---- one struct per kind ----------------------------------------------------------------------

// What the positional searches learnt about a str's text, kept with it for the next search (a
// str never changes, so it stays true): whether the text is all ASCII, when that was tested,
// and one character position with the byte offset at which that character starts.
struct StrPositions {
  enum class Ascii : uint8_t { Unknown, Yes, No };
  Ascii ascii = Ascii::Unknown;
  // Whether the regular-expression engine found the text to be UTF-8 it accepts (lone
  // surrogates are not): learnt by the first search of a subject, so later searches of the same
  // str skip the engine's check.
  bool engine_utf8 = false;
  std::size_t chars = 0;  // character `chars` of the text starts at byte `bytes`
  std::size_t bytes = 0;
};
struct StrData {
  std::string text;  // UTF-8
  StoredHash hash = 0;
  StrPositions positions{};
};
// The bytes a str's text owns beyond its entry (none while it fits the string's inline buffer).
inline std::size_t text_owned_bytes(const std::string& text) {
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}
struct BytesData {
  ByteString bytes;
  StoredHash hash = 0;
};
struct ListData {
  std::vector<Value> items;
  bool holds_refs = false;
};
struct DequeData {
  std::unique_ptr<Value[]> ring;
  std::size_t capacity = 0;
  std::size_t start = 0;
  std::size_t length = 0;
  std::optional<std::size_t> maxlen;
  uint64_t modifications = 0;  // raised by every push at either end
  bool holds_refs = false;
};
struct TupleData {
  TupleItems items;
  StoredHash hash = 0;
  bool holds_refs = false;
};
struct NamedTupleRecord {
  std::optional<HeapId> cls;  // the namedtuple class
  std::vector<HeapName> field_names;
  TupleItems items;
  HeapName type_name;
  StoredHash hash = 0;
  bool holds_refs = false;
};
struct NamedTupleData {
  std::unique_ptr<NamedTupleRecord> rec;
};
struct NamedTupleClassRecord {
  std::vector<HeapName> field_names;
  std::vector<Value> defaults;  // for the last fields
  HeapName type_name;
  Value module;  // its __module__
  bool holds_refs = false;
};
struct NamedTupleClassData {
  std::unique_ptr<NamedTupleClassRecord> rec;
};
struct DictData {
  DictRecord dict;
};
struct DictKeysData {
  HeapId dict;
};
struct DictItemsData {
  HeapId dict;
};
struct DictValuesData {
  HeapId dict;
};
struct SetData {
  SetRecord set;
};
struct FrozenSetData {
  SetRecord set;
  StoredHash hash = 0;
};
struct ClosureData {
  FunctionId function{0};
  std::vector<HeapId> cells;
  std::vector<Value> defaults;
};
struct FunctionDefaultsData {
  FunctionId function{0};
  std::vector<Value> defaults;
};
struct CellData {
  Value value;
};
struct RangeData {
  int64_t start = 0;
  int64_t stop = 0;
  int64_t step = 1;
};
struct SliceData {
  std::optional<int64_t> start;
  std::optional<int64_t> stop;
  std::optional<int64_t> step;
};
struct ExceptionObjData {
  explicit ExceptionObjData(SimpleException e, Value argument_tuple = Value())
      : exc(std::move(e)), args(argument_tuple) {}
  ExceptionObjData(ExceptionObjData&&) noexcept = default;
  ExceptionObjData& operator=(ExceptionObjData&&) noexcept = default;

  SimpleException exc;
  // The tuple of the arguments the program called the class with; Undefined when `args` is
  // derived from the message (no arguments, or one str the message copies).
  Value args;
};
struct HostClassRecord {
  DictRecord attrs;
  HeapId class_type{0};
  Uuid128 instance_id{};  // the identity the host gave this instance
};
struct HostClassData {
  std::unique_ptr<HostClassRecord> rec;
};
struct HostClassTypeRecord {
  DictRecord ns;
  HeapName name;
  Uuid128 identity{};
  bool is_dataclass = false;
};
struct HostClassTypeData {
  std::unique_ptr<HostClassTypeRecord> rec;
};
struct ClassRecord {
  DictRecord ns;
  HeapName name;
  bool dataclass_eq = false;
  bool dataclass_frozen = false;
  std::optional<Uuid128> boundary_uuid;
};
struct ClassData {
  std::unique_ptr<ClassRecord> rec;
};
struct InstanceRecord {
  DictRecord attrs;
  HeapId cls{0};
  std::optional<Uuid128> boundary_uuid;
};
struct InstanceData {
  std::unique_ptr<InstanceRecord> rec;
};
struct BoundMethodData {
  Value receiver;
  Value function;
};
struct DataclassFieldData {
  Value annotation;
  Value default_value;  // Undefined: no default
  StringId name{0};
};
struct ListIteratorData {
  HeapId list;
  std::size_t position = 0;
};
struct DequeIteratorData {
  HeapId deque;
  std::size_t position = 0;
  uint64_t modifications = 0;
};
struct TupleIteratorData {
  std::size_t position = 0;
  HeapId tuple;
};
struct StrIteratorData {
  std::optional<HeapId> text;  // a heap Str; absent for an interned text
  StringId interned{0};
  std::size_t position = 0;
  bool ascii = false;
};
struct BytesIteratorData {
  std::optional<HeapId> bytes;
  BytesId interned{0};
  std::size_t position = 0;
};
struct RangeIteratorData {
  int64_t next = 0;
  int64_t step = 1;
  uint64_t remaining = 0;
};
struct DictKeyIteratorData {
  HeapId dict;
  std::size_t position = 0;
  std::size_t recorded_len = 0;  // the dict's length when the iterator was made
  bool exhausted = false;
};
struct DictItemIteratorData {
  HeapId dict;
  std::size_t position = 0;
  std::size_t recorded_len = 0;  // the dict's length when the iterator was made
  bool exhausted = false;
};
struct DictValueIteratorData {
  HeapId dict;
  std::size_t position = 0;
  std::size_t recorded_len = 0;  // the dict's length when the iterator was made
  bool exhausted = false;
};
struct SetIteratorData {
  std::size_t position = 0;
  HeapId set;
  std::size_t recorded_len = 0;  // the set's length when the iterator was made
  bool frozen = false;
};
struct CallableIteratorData {
  Value callable;
  Value sentinel;
  bool exhausted = false;
};
struct LongIntData {
  BigInt value;
};
struct ModuleRecord {
  DictRecord ns;
  StringId name{0};
};
struct ModuleData {
  std::unique_ptr<ModuleRecord> rec;
};
// The suspended frame of a coroutine belongs to the virtual machine, which defines it.
struct CoroutineFrameState;
struct CoroutineData {
  FunctionId function{0};
  std::vector<Value> namespace_values;
  std::shared_ptr<CoroutineFrameState> state;  // holds no heap references
};
// Bookkeeping of a gather in progress; defined by the virtual machine.
struct GatherBookkeeping;
struct GatherRecord {
  std::vector<HeapId> children;
  enum class State : uint8_t { NotStarted, Collecting, Done, Failed } state = State::NotStarted;
  std::vector<std::optional<Value>> results;  // Collecting
  std::optional<HeapId> waiter;               // Collecting
  std::shared_ptr<GatherBookkeeping> bookkeeping;
  Value done;                       // Done
  std::unique_ptr<RunError> error;  // Failed
};
struct GatherFutureData {
  std::unique_ptr<GatherRecord> rec;
};
struct ExternalFutureRecord {
  uint32_t call_id = 0;
  enum class State : uint8_t { Waiting, Resolved, Failed } state = State::Waiting;
  std::optional<HeapId> waiter;         // Waiting: the gather that awaits it
  std::optional<uint32_t> waiter_task;  // Waiting: the task that awaits it
  Value resolved;                       // Resolved
  std::unique_ptr<RunError> error;      // Failed
};
struct ExternalFutureData {
  std::unique_ptr<ExternalFutureRecord> rec;
};
struct PathData {
  std::string text;
  StoredHash hash = 0;
};
// Where the position of an open file lies inside its loaded buffer: `byte_offset` is the byte
// of the buffer at `position` (clamped to its end), `length` the buffer's length in the file's
// unit (characters in text mode, bytes in binary mode).
struct BufferMeta {
  uint64_t byte_offset = 0;
  uint64_t length = 0;
};
// A read parked while the file's content is fetched.
struct ReadRequest {
  enum class Kind : uint8_t { ReadAll = 0, ReadSize = 1, ReadLine = 2, ReadLines = 3, Seek = 4 };
  Kind kind = Kind::ReadAll;
  int64_t count = 0;   // ReadSize: the count; Seek: the offset
  int64_t whence = 0;  // Seek
};
// Invariants: `buffer_meta` only while `buffer`; `pending_read` only while no `buffer`.
struct OpenFileRecord {
  FileMode mode;
  std::string path;              // the owned text of the file record
  std::optional<HeapId> buffer;  // a Str or Bytes holding the content
  std::optional<BufferMeta> buffer_meta;
  std::optional<ReadRequest> pending_read;
  uint64_t position = 0;  // characters in text mode, bytes in binary mode
  uint64_t size = 0;      // the known length of the file, same unit
  bool written = false;   // r+, w, w+: the next write appends rather than replaces
  bool closed = false;
};
struct OpenFileData {
  std::unique_ptr<OpenFileRecord> rec;
};
// A compiled matcher of the regular-expression engine; defined by the re module.
struct CompiledMatcher;
// A compiled pattern: its text and flags as the program gave them, and the engine expressions of
// its search, match and fullmatch forms (the anchored two compiled on first use). Compiled
// expressions are immutable, so copies of a record share them.
struct RePatternRecord {
  std::string pattern;
  uint32_t flags = 0;
  std::array<std::shared_ptr<CompiledMatcher>, 3> matchers;
};
struct RePatternData {
  std::unique_ptr<RePatternRecord> rec;
};
// The byte spans of a match's groups 0..n: start and end per group, -1 for a group that took no
// part. Patterns of up to three groups keep them inline, so most matches allocate nothing more.
class ReSpans {
 public:
  // n values, each -1.
  void resize(std::size_t n) {
    more_.reset();
    if (n > inline_.size()) more_ = std::make_unique<int64_t[]>(n);
    size_ = n;
    for (std::size_t i = 0; i < n; ++i) data()[i] = -1;
  }
  std::size_t size() const { return size_; }
  int64_t& operator[](std::size_t i) { return data()[i]; }
  int64_t operator[](std::size_t i) const { return more_ ? more_[i] : inline_[i]; }
  // Bytes held outside the record.
  std::size_t outside_bytes() const { return more_ ? size_ * sizeof(int64_t) : 0; }

 private:
  int64_t* data() { return more_ ? more_.get() : inline_.data(); }
  std::array<int64_t, 8> inline_{};
  std::unique_ptr<int64_t[]> more_;
  std::size_t size_ = 0;
};
struct ReMatchRecord {
  Value subject;  // the str searched (one reference)
  ReSpans spans;
  // The named groups of the pattern, (name, group number) in group order; shared by the matches
  // of one pattern.
  std::shared_ptr<const std::vector<std::pair<std::string, uint32_t>>> names;
  int64_t char_start = -1, char_end = -1;  // character offsets of group 0, once counted
  bool is_ascii = false;                   // the subject is ASCII: offsets need no counting
};
struct ReMatchData {
  std::unique_ptr<ReMatchRecord> rec;
};
// The iterator of finditer: the subject it searches (one reference) and the state of its walk
// over the matches, which the re module defines and frees.
struct ReScannerState;
struct ReScannerStateFree {
  void operator()(ReScannerState* s) const noexcept;
};
// The bytes a scanner's state holds; defined by the re module.
std::size_t re_scanner_state_bytes(const ReScannerState& s) noexcept;
struct ReScannerData {
  Value subject;
  std::unique_ptr<ReScannerState, ReScannerStateFree> state;
};
struct ExternalFunctionData {
  std::shared_ptr<const std::string> name;  // also the registry key
};
struct CivilDate {
  int32_t year = 1;
  uint8_t month = 1;
  uint8_t day = 1;
};
struct DateData {
  CivilDate date;
};
struct DateTimeData {
  CivilDate date;
  uint8_t hour = 0, minute = 0, second = 0;
  uint32_t microsecond = 0;
  std::optional<HeapId> tz;
  std::unique_ptr<std::string> text;  // optional owned text
};
struct TimeDeltaData {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
};
struct TimeZoneData {
  int32_t offset_seconds = 0;
  std::unique_ptr<std::string> name;
};
enum class ItertoolsKind : uint8_t {
  Count,
  Repeat,
  Pairwise,
  Compress,
  Islice,
  Chain,
  Cycle,
  TakeWhile,
  DropWhile,
  FilterFalse,
  StarMap,
};
// The values of each kind: Count, Compress, DropWhile, FilterFalse, StarMap use `first` and
// `second`; Repeat `first`; Pairwise and TakeWhile optional `first`, `second` (Undefined when
// absent); Islice optional `first`; Chain `items` and optional `first`; Cycle optional `first`
// and `items`. `counters` hold each kind's integer state.
struct ItertoolsRecord {
  ItertoolsKind kind = ItertoolsKind::Count;
  Value first;
  Value second;
  std::vector<Value> items;
  std::array<int64_t, 3> counters{};
};
struct ItertoolsIterData {
  std::unique_ptr<ItertoolsRecord> rec;
};
struct DataclassParamsData {
  bool eq = true;
  bool frozen = false;
};
struct TimeData {
  uint8_t hour = 0, minute = 0, second = 0;
  uint32_t microsecond = 0;
  std::optional<HeapId> tz;
  uint8_t fold = 0;  // 0 or 1
};
struct PartialRecord {
  Value function;
  std::vector<Value> args;
  std::vector<std::pair<Value, Value>> keywords;
};
struct PartialData {
  std::unique_ptr<PartialRecord> rec;
};

// The payload of one heap entry; the alternative's index is its `HeapKind`.
namespace detail {
// The variant of the payloads after the leading placeholder, which lets every row of the table
// contribute ", payload".
template <class Placeholder, class... Payloads>
struct HeapPayloads {
  using type = std::variant<Payloads...>;
};
}  // namespace detail
using HeapData = detail::HeapPayloads<void
#define QOR_HEAP_KIND(kind, payload, cycles, meaning) , payload
#include "qor/interpreter/heap/heap_kinds.def"
                                      >::type;
static_assert(std::variant_size_v<HeapData> == kHeapKindCount);

inline HeapKind heap_kind(const HeapData& d) { return static_cast<HeapKind>(d.index()); }
std::string_view heap_kind_name(HeapKind k);

// The `sys.version_info` record: a named tuple without class, type name "sys.version_info";
// internal failure when the two lists differ in length.
NamedTupleData version_info_new(std::vector<HeapName> field_names, std::span<const Value> items);

// Whether allocating this payload counts as a container allocation and whether the entry can
// become a cycle candidate (every container kind; for ItertoolsIter all but Count).
bool is_container(const HeapData& d);

// The type that type() reports for a heap object.
Type heap_py_type(const HeapData& d);

// Bytes the payload owns outside its entry (texts, buffers, out-of-line records), for the heap's
// running total. Big-integer digits are not included: GMP's own allocations are counted in the
// run's GMP account while the run is bound to the thread (`Heap::bind_gmp`).
std::size_t heap_owned_bytes(const HeapData& d);

}  // namespace qor::interp
