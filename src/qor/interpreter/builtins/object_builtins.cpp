/*
 * Answers questions about values by looking first at the value's kind and then, for references, at
 * the heap data behind them. The length query gives nothing for a kind that has no length, while
 * the isinstance test turns the same kind of empty answer into its TypeError. That test works out
 * the object's type once and then walks the candidates in order, keeping a stack of tuple
 * positions instead of recursing, and stops at the first match. The dict helpers scan the entry
 * array directly, where an undefined key marks a place that holds no live entry.
 */
#include "qor/interpreter/builtins/object_builtins.hpp"

#include <fmt/format.h>

#include <cstring>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

// Characters of a UTF-8 text: the bytes that are not continuation bytes. Long texts are
// counted eight bytes at a time.
uint64_t utf8_char_count(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  uint64_t continuation = 0;
  // Short texts go straight to the byte loop at the end, which also counts the up to seven bytes
  // the word loop leaves over.
  if (n >= 32) {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      // Copying the bytes allows a read at any alignment. The byte order of the machine does not
      // matter, because only the number of marked bytes is used.
      std::memcpy(&w, p + i, 8);
      // A continuation byte is 10xxxxxx: bit 7 set and bit 6 clear.
      uint64_t marks = w & ~(w << 1) & kHigh;
      // Each continuation byte leaves exactly one bit in the marks. The shift also pushes a bit
      // into the neighbouring byte's lowest position, but the mask drops it. Of the bytes 0xc3
      // 0xa9, the first has bits 7 and 6 set and leaves nothing, the second leaves one bit.
      continuation += static_cast<uint64_t>(__builtin_popcountll(marks));
    }
  }
  for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
  return n - continuation;
}

// Counts the steps that stay before the stop, rounding up: for 0, 10, 3 it is (10 - 0 - 1) / 3 + 1
// = 4. An empty range, or a step pointing away from the stop, matches neither branch and stays 0.
// The 128-bit arithmetic keeps bounds that lie far apart from overflowing the subtraction.
uint64_t range_len(const RangeData& r) {
  __int128 n = 0;
  if (r.step > 0 && r.start < r.stop) {
    n = (static_cast<__int128>(r.stop) - r.start - 1) / r.step + 1;
  } else if (r.step < 0 && r.stop < r.start) {
    // The step is widened before it is negated, since the smallest signed value has no positive
    // counterpart in its own width. For 10, 0, -3 this gives 9 / 3 + 1 = 4.
    n = (static_cast<__int128>(r.start) - r.stop - 1) / -static_cast<__int128>(r.step) + 1;
  }
  // Clamped before narrowing; a plain cast would wrap a huge count round to a small one.
  constexpr __int128 kMax = static_cast<__int128>(UINT64_MAX);
  return static_cast<uint64_t>(n > kMax ? kMax : n);
}

// A view holds just the id of its dict, so its length is read from the dict at the time of the
// call and follows later changes to it.
uint64_t viewed_dict_len(const Heap& heap, HeapId dict) {
  const auto* d = std::get_if<DictData>(&heap.get(dict));
  return d ? d->dict.live : 0;
}

RunError classinfo_error() {
  return RunError::exc(ExcType::TypeError,
                       "isinstance() arg 2 must be a type, a tuple of types, or a union");
}

// The builtin subtype pairs: bool of int, datetime of date, named tuple of tuple, Counter and
// defaultdict of dict.
bool builtin_subtype(TypeKind value, TypeKind candidate) {
  using K = TypeKind;
  // The caller has already accepted equal types, so only true subtypes are listed. The relation
  // runs one way: a bool is an int, but an int tested against bool ends in the default.
  switch (candidate) {
    case K::Int:
      return value == K::Bool;
    case K::Date:
      return value == K::DateTime;
    case K::Tuple:
      return value == K::NamedTuple;
    case K::Dict:
      return value == K::DefaultDict || value == K::Counter;
    default:
      return false;
  }
}

// One candidate that is not a tuple: its answer, or nothing when it is no class-info at all.
std::optional<bool> match_candidate(const Value& obj, Type obj_type, const Value& c,
                                    const Heap& heap) {
  if (c.is(ValueKind::Builtin)) {
    Builtins b = c.as_builtin();
    if (b.kind == Builtins::Kind::ExcType) {
      // The kind is tested first because exc_type() is read just for exception types. A subclass
      // of the candidate matches as well as the class itself.
      return obj_type.kind == TypeKind::Exception &&
             exc_is_subclass_of(obj_type.exc_type(), b.exc_type);
    }
    if (b.kind == Builtins::Kind::Type) {
      Type t = b.type;
      if (t.kind == TypeKind::Object) return true;
      // Instance and Exception types carry the class or the kind, so equality covers them.
      if (t == obj_type) return true;
      return builtin_subtype(obj_type.kind, t.kind);
    }
    return std::nullopt;  // a builtin function
  }
  if (!c.is_ref()) return std::nullopt;
  const HeapData& d = heap.get(c.as_ref());
  if (std::holds_alternative<ClassData>(d)) {
    // Classes are compared by heap id, so two user classes with the same name remain different.
    return obj_type.kind == TypeKind::Instance && obj_type.class_id() == c.as_ref();
  }
  if (std::holds_alternative<NamedTupleClassData>(d)) {
    // The candidate is a valid class, so an object that is not on the heap gets a plain false
    // here, not the empty answer that would raise.
    if (!obj.is_ref()) return false;
    const auto* nt = std::get_if<NamedTupleData>(&heap.get(obj.as_ref()));
    // A named tuple may carry no class; it then matches no named-tuple class.
    return nt && nt->rec->cls && *nt->rec->cls == c.as_ref();
  }
  if (std::holds_alternative<HostClassTypeData>(d)) {
    if (!obj.is_ref()) return false;
    const auto* h = std::get_if<HostClassData>(&heap.get(obj.as_ref()));
    return h && h->rec->class_type == c.as_ref();
  }
  // Any other heap value is no class-info. Tuples do not arrive here, because isinstance_check
  // unpacks them first.
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> value_len(const Value& v, const Heap& heap, const Interns& interns) {
  switch (v.kind()) {
    case ValueKind::InternString:
      // The length of a str is in characters, so the UTF-8 bytes have to be counted: a text of
      // 0xc3 0xa9 has length 1. For bytes the stored size is the length.
      return utf8_char_count(interns.get_str(v.as_string_id()));
    case ValueKind::InternBytes:
      return interns.get_bytes(v.as_bytes_id()).size();
    case ValueKind::Ref:
      break;
    default:
      return std::nullopt;
  }
  const HeapData& d = heap.get(v.as_ref());
  return std::visit(
      [&](const auto& p) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(p)>;
        // The branch is chosen at compile time for each heap type. A type without a branch of its
        // own falls to the last one and has no length, so a new container type must be added here.
        if constexpr (std::is_same_v<T, StrData>) {
          return utf8_char_count(p.text);
        } else if constexpr (std::is_same_v<T, BytesData>) {
          return p.bytes.size();
        } else if constexpr (std::is_same_v<T, ListData>) {
          return p.items.size();
        } else if constexpr (std::is_same_v<T, TupleData>) {
          return p.items.size();
        } else if constexpr (std::is_same_v<T, DequeData>) {
          return p.length;
        } else if constexpr (std::is_same_v<T, NamedTupleData>) {
          return p.rec->items.size();
        } else if constexpr (std::is_same_v<T, DictData>) {
          // The live count is used because the entry array can also contain places with an
          // undefined key.
          return p.dict.live;
        } else if constexpr (std::is_same_v<T, DictKeysData> || std::is_same_v<T, DictItemsData> ||
                             std::is_same_v<T, DictValuesData>) {
          return viewed_dict_len(heap, p.dict);
        } else if constexpr (std::is_same_v<T, SetData> || std::is_same_v<T, FrozenSetData>) {
          return p.set.live;
        } else if constexpr (std::is_same_v<T, RangeData>) {
          return range_len(p);
        } else {
          return std::nullopt;
        }
      },
      d);
}

std::expected<bool, RunError> isinstance_check(const Value& obj, std::span<const Value> candidates,
                                               Heap& heap) {
  ResourceTracker& tracker = heap.tracker();
  const std::size_t limit = tracker.recursion_limit();
  // The call itself takes one level, so it fails at the limit even when there are no tuples to
  // enter.
  if (tracker.depth() >= limit) {
    return std::unexpected(
        RunError::exc(ExcType::RecursionError, "maximum recursion depth exceeded"));
  }
  const Type obj_type = obj.py_type(heap);
  // Pending tuples with the position reached in each; no user code runs here, so the
  // candidate values are read from the heap as the walk reaches them.
  struct Level {
    std::optional<HeapId> tuple;  // none: the top-level candidates
    std::size_t next = 0;
  };
  std::vector<Level> work;
  work.push_back(Level{std::nullopt, 0});
  while (!work.empty()) {
    Level& top = work.back();
    // The span is fetched again on each turn, since the level on top changes as tuples are entered
    // and left.
    std::span<const Value> items =
        top.tuple ? std::get<TupleData>(heap.get(*top.tuple)).items.span() : candidates;
    if (top.next == items.size()) {
      work.pop_back();
      continue;
    }
    // The position advances before a nested tuple is pushed. The push may move the stack's storage
    // and leave `top` dangling, and the walk must resume after that tuple.
    const Value c = items[top.next++];
    if (c.is_ref()) {
      if (std::holds_alternative<TupleData>(heap.get(c.as_ref()))) {
        // One more level of nesting; the top-level call holds the first.
        if (tracker.depth() + work.size() >= limit) {
          // With a depth of 997 and a limit of 1000, two nested tuples can be entered and the
          // third is refused, as 997 + 3 reaches the limit.
          return std::unexpected(
              RunError::exc(ExcType::RecursionError, "maximum recursion depth exceeded"));
        }
        work.push_back(Level{c.as_ref(), 0});
        continue;
      }
    }
    std::optional<bool> m = match_candidate(obj, obj_type, c, heap);
    // Candidates are judged only as they are reached: for an int object, (int, 5) is true because
    // the match ends the walk, while (5, int) raises.
    if (!m) return std::unexpected(classinfo_error());
    if (*m) return true;
  }
  return false;
}

// The result has two layers: an error for a wrong kind, and inside a success an empty optional for
// None, which differs from an empty str.
std::expected<std::optional<std::string_view>, RunError> print_text_arg(const Value& v,
                                                                        std::string_view name,
                                                                        const Heap& heap,
                                                                        const Interns& interns) {
  if (v.is(ValueKind::None)) return std::optional<std::string_view>();
  if (auto t = str_text(v, heap, interns)) return std::optional<std::string_view>(*t);
  return std::unexpected(RunError::exc(
      ExcType::TypeError,
      fmt::format("{} must be None or a string, not {}", name, v.type_name(heap, interns))));
}

bool kwargs_is_empty(const ArgValues& args) { return args.keyword_count() == 0; }

// Strings occur in two forms, interned and on the heap, and both must be let through. The
// offending key is returned without clone_value, so it carries no reference of its own.
std::optional<Value> first_non_str_key(const DictRecord& dict, const Heap& heap) {
  for (const DictEntry& e : dict.entries) {
    if (e.key.is_undefined() || e.key.is(ValueKind::InternString)) continue;
    if (e.key.is_ref() && std::holds_alternative<StrData>(heap.get(e.key.as_ref()))) continue;
    return e.key;
  }
  return std::nullopt;
}

std::vector<DictEntry> clone_dict_pairs(const DictRecord& dict, Heap& heap) {
  std::vector<DictEntry> out;
  // Exactly the live entries are copied, so this one reservation is enough even when the entry
  // array is longer.
  out.reserve(dict.live);
  for (const DictEntry& e : dict.entries) {
    if (e.key.is_undefined()) continue;
    // The stored hash is carried over, so no key has to be hashed again.
    out.push_back(DictEntry{heap.clone_value(e.key), heap.clone_value(e.value), e.hash});
  }
  return out;
}

}  // namespace qor::interp
