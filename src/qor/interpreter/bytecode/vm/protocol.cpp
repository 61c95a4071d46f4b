// The object protocol of the dispatch loop over the built-in value kinds: iteration, items,
// attributes, equality, ordering, membership, text forms and the sequence operators.
//
// Nested containers are walked with an explicit depth bound, so a deeply nested value raises
// RecursionError instead of deepening the native stack without limit.

#include "qor/interpreter/bytecode/vm/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/equality.hpp"
#include "qor/interpreter/exception_builders.hpp"
#include "qor/interpreter/hash_value.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/protocol/subscript.hpp"
#include "qor/interpreter/text_repr.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/set_core.hpp"

namespace qor::interp {

namespace {

// Depth starts at 0 for the outermost value and a walk fails once depth exceeds this bound, so
// depths 0 to 200 pass and depth 201 raises RecursionError. Equality, ordering and repr share the
// bound.
constexpr int kMaxNesting = 200;

RunError type_error(std::string msg) { return RunError::exc(ExcType::TypeError, std::move(msg)); }
RunError nesting_error() {
  return RunError::exc(ExcType::RecursionError, "maximum recursion depth exceeded");
}

// Puts a new object on the heap and wraps its id as a ref value. A refused allocation is turned
// into a RunError here, so callers can return the result directly.
VmResult alloc(Vm& vm, HeapData d) {
  auto id = vm.heap.alloc(std::move(d));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// Gives a borrowed pointer to the heap payload, or null for values that are not heap refs, such as
// ints and interned strings. Callers use the null case to tell the two groups apart.
const HeapData* data_of(Vm& vm, const Value& v) {
  return v.is_ref() ? &vm.heap.get(v.as_ref()) : nullptr;
}

// Builds the callback through which library helpers call back into the VM, for instance to run a
// user __eq__ or __repr__. It forwards zero, one or two arguments, so a caller must not pass a
// count above two. The closure captures vm by reference and must not outlive it.
CallFromNative native_call(Vm& vm) {
  return [&vm](Value callable, NativeCallArgs a, std::string_view name) {
    ArgValues args = a.count == 0   ? ArgValues()
                     : a.count == 1 ? ArgValues::one(a.args[0])
                                    : ArgValues::two(a.args[0], a.args[1]);
    return vm.call_from_native(name, callable, std::move(args));
  };
}

}  // namespace

// Bundles what the dict and set code needs from the VM: hashing, equality and a time check.
// Hashing and equality can run user methods, so any dict or set operation using this context can
// fail or change other objects. The closures refer to vm, so build a context where it is needed
// rather than storing it.
KeyContext vm_key_context(Vm& vm) {
  return KeyContext{vm.heap, vm.interns,
                    [&vm](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
                      auto h = hash_value(v, vm.heap, vm.interns, native_call(vm));
                      if (!h) return std::unexpected(std::move(h.error()));
                      // A hash of 0 is passed on as an empty result, so the dict and set code does
                      // not receive 0 as a stored hash.
                      if (*h == 0) return std::optional<StoredHash>();
                      return std::optional<StoredHash>(*h);
                    },
                    [&vm](const Value& a, const Value& b) { return vm_eq_bool(vm, a, b); },
                    [&vm]() -> std::expected<void, RunError> {
                      auto t = vm.heap.tracker().check_time();
                      if (!t) return std::unexpected(t.error().to_run_error());
                      return {};
                    }};
}

namespace {

// Items of a list or tuple, borrowed; nothing for other values.
std::optional<std::span<const Value>> seq_items(Vm& vm, const Value& v) {
  const HeapData* d = data_of(vm, v);
  if (!d) return std::nullopt;
  if (auto* l = std::get_if<ListData>(d)) return std::span<const Value>(l->items);
  if (auto* t = std::get_if<TupleData>(d)) return t->items.span();
  return std::nullopt;
}

// Takes a new reference to each item, so the copy stays valid even if the source container is
// changed or freed while the copy is being walked. The caller owns these references and must give
// them back with release_all on every path, unless it hands them on to a new container.
std::vector<Value> clone_all(Vm& vm, std::span<const Value> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (Value v : items) out.push_back(vm.heap.clone_value(v));
  return out;
}

// Drops one reference per item and then empties the vector, so a second call on the same vector
// releases nothing twice.
void release_all(Vm& vm, std::vector<Value>& items) {
  for (Value v : items) vm.heap.release(v);
  items.clear();
}

// Reads an int or a bool as an integer, with True as 1 and False as 0. Floats, big ints and
// everything else give nothing. Indexing, repetition and range membership all rely on this, which
// is why True works as index 1.
std::optional<int64_t> int_of(const Value& v) {
  if (v.is(ValueKind::Int)) return v.as_int();
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  return std::nullopt;
}

// Number of UTF-8 code points and byte offsets.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so any other byte starts one. For "aéb" the
    // bytes are 61 C3 A9 62 and the recorded starts are 0, 1 and 3.
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  // The final entry is the end of the text, so character p always spans offs[p] to offs[p + 1],
  // the last one included. The character count is therefore size() - 1: "aéb" gives 0, 1, 3, 4 and
  // a count of 3, and empty text gives one entry and a count of 0.
  out.push_back(s.size());
  return out;
}

struct SliceIndices {
  int64_t start, stop, step, length;
};

// Resolves the optional slice bounds against a sequence of len items and works out how many items
// are selected. Callers loop length times from start, adding step, and do not compare against
// stop, so one loop serves both directions.
std::expected<SliceIndices, RunError> adjust_slice(const SliceData& s, int64_t len) {
  int64_t step = s.step.value_or(1);
  if (step == 0)
    return std::unexpected(RunError::exc(ExcType::ValueError, "slice step cannot be zero"));
  // Going backwards, the valid positions run from len - 1 down to -1, where -1 means "just before
  // the first item". That value has to be representable as a stop, otherwise a reversed slice
  // could not include item 0.
  int64_t lower = step < 0 ? -1 : 0;
  int64_t upper = step < 0 ? len - 1 : len;
  auto fix = [&](std::optional<int64_t> x, int64_t dflt) {
    if (!x) return dflt;
    int64_t v = *x;
    // A negative bound counts from the end, and one that reaches past the front is clamped instead
    // of failing. With len 5 and step 1, -2 becomes 3, -7 becomes 0 and 9 becomes 5.
    if (v < 0) {
      v = v < -len ? lower : v + len;
      if (v < lower) v = lower;
    } else if (v > upper) {
      v = upper;
    }
    return v;
  };
  int64_t start = fix(s.start, step < 0 ? upper : lower);
  int64_t stop = fix(s.stop, step < 0 ? lower : upper);
  int64_t n = 0;
  // Rounds the distance up to whole steps. Start 4, stop 0, step -2 gives (4 - 0 - 1) / 2 + 1 = 2,
  // which selects 4 and 2. With len 5, no bounds and step -1, start is 4 and stop is -1, so n is
  // 5. When start is already at or past stop, n stays 0.
  if (step > 0 && start < stop) n = (stop - start - 1) / step + 1;
  if (step < 0 && stop < start) n = (start - stop - 1) / (-step) + 1;
  return SliceIndices{start, stop, step, n};
}

// The returned view points into hold, which the caller supplies so that the name outlives this
// call. It is valid until hold is changed or destroyed.
std::string_view type_word(Vm& vm, const Value& v, std::string& hold) {
  hold = vm.type_name(v);
  return hold;
}

}  // namespace

// ---- text values ----

VmResult vm_text_value(Vm& vm, std::string_view text) {
  auto v = vm.heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// Works for interned and heap strings alike and gives nothing for other values. The view borrows
// the string's own storage, so copy the text before releasing the value it came from.
std::optional<std::string_view> vm_str_view(Vm& vm, const Value& v) {
  return str_text(v, vm.heap, vm.interns);
}

// ---- containers ----

VmResult vm_new_list(Vm& vm, std::vector<Value> items) {
  // This has to be computed before the vector is moved into ListData, as afterwards there would be
  // nothing left to inspect. The list takes over the references held in items.
  bool refs = std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_ref(); });
  return alloc(vm, ListData{std::move(items), refs});
}
VmResult vm_new_dict(Vm& vm) { return alloc(vm, DictData{}); }
VmResult vm_new_set(Vm& vm) { return alloc(vm, SetData{}); }

// Hands both references to dict_set_item, so callers do not release key or value afterwards,
// whether or not the store succeeded. When an existing entry is overwritten, the displaced value
// comes back and is released here.
VmStatus vm_dict_store(Vm& vm, HeapId dict, Value key, Value value) {
  KeyContext cx = vm_key_context(vm);
  auto r = dict_set_item(cx, dict, key, value);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r) vm.heap.release(**r);
  return {};
}

// Passes the reference to v on to set_add, which takes charge of it on success and on failure.
// Callers must not release v afterwards.
VmStatus vm_set_store(Vm& vm, HeapId set, Value v) {
  KeyContext cx = vm_key_context(vm);
  auto r = set_add(cx, set, v);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The list takes over the caller's reference to v. The id must name a list, because std::get
// throws for any other payload.
void vm_list_append(Vm& vm, HeapId list, Value v) {
  auto& l = std::get<ListData>(vm.heap.get_mut(list));
  l.items.push_back(v);
  // Keeps the flag in step with the contents: it turns true with the first ref stored and is not
  // cleared here.
  l.holds_refs |= v.is_ref();
}

// ---- iteration ----

bool vm_is_iterable(Vm& vm, const Value& v) {
  if (v.is(ValueKind::InternString) || v.is(ValueKind::InternBytes)) return true;
  const HeapData* d = data_of(vm, v);
  if (!d) return false;
  switch (heap_kind(*d)) {
    case HeapKind::Str:
    case HeapKind::Bytes:
    case HeapKind::List:
    case HeapKind::Deque:
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
    case HeapKind::Dict:
    case HeapKind::DictKeys:
    case HeapKind::DictItems:
    case HeapKind::DictValues:
    case HeapKind::Set:
    case HeapKind::FrozenSet:
    case HeapKind::Range:
    case HeapKind::ListIterator:
    case HeapKind::DequeIterator:
    case HeapKind::TupleIterator:
    case HeapKind::StrIterator:
    case HeapKind::BytesIterator:
    case HeapKind::RangeIterator:
    case HeapKind::DictKeyIterator:
    case HeapKind::DictItemIterator:
    case HeapKind::DictValueIterator:
    case HeapKind::SetIterator:
    case HeapKind::CallableIterator:
    case HeapKind::ItertoolsIter:
      return true;
    default:
      return false;
  }
}

// Creates an iterator that holds its own reference to the container, so the container survives
// even if the loop's source variable is rebound. The caller owns the returned value and passes it
// to vm_next until that reports the end.
VmResult vm_iter(Vm& vm, const Value& v) {
  // An interned string has no heap object to hold on to. The iterator leaves its heap reference
  // empty and stores the interned id instead, and vm_next picks the text source by that empty
  // field.
  if (v.is(ValueKind::InternString))
    return alloc(vm, StrIteratorData{std::nullopt, v.as_string_id(), 0, false});
  if (v.is(ValueKind::InternBytes))
    return alloc(vm, BytesIteratorData{std::nullopt, v.as_bytes_id(), 0});
  const HeapData* d = data_of(vm, v);
  if (d) {
    HeapId id = v.as_ref();
    // Runs once, in the branch that needs it, so the extra reference is taken exactly where an
    // iterator will own it.
    auto hold = [&]() {
      vm.heap.inc_ref(id);
      return id;
    };
    switch (heap_kind(*d)) {
      case HeapKind::List:
        return alloc(vm, ListIteratorData{hold(), 0});
      case HeapKind::Tuple:
        return alloc(vm, TupleIteratorData{0, hold()});
      case HeapKind::Str:
        return alloc(vm, StrIteratorData{hold(), StringId{0}, 0, false});
      case HeapKind::Bytes:
        return alloc(vm, BytesIteratorData{hold(), BytesId{0}, 0});
      case HeapKind::Dict:
        return alloc(vm, DictKeyIteratorData{hold(), 0});
      case HeapKind::DictKeys:
        // A view iterates the dict behind it. The iterator takes its reference on that dict and
        // not on the view, so the view object may go away during the loop.
        vm.heap.inc_ref(std::get<DictKeysData>(*d).dict);
        return alloc(vm, DictKeyIteratorData{std::get<DictKeysData>(*d).dict, 0});
      case HeapKind::DictItems:
        vm.heap.inc_ref(std::get<DictItemsData>(*d).dict);
        return alloc(vm, DictItemIteratorData{std::get<DictItemsData>(*d).dict, 0});
      case HeapKind::DictValues:
        vm.heap.inc_ref(std::get<DictValuesData>(*d).dict);
        return alloc(vm, DictValueIteratorData{std::get<DictValuesData>(*d).dict, 0});
      case HeapKind::Set:
      case HeapKind::FrozenSet:
        return alloc(vm, SetIteratorData{0, hold()});
      case HeapKind::Range: {
        const auto& r = std::get<RangeData>(*d);
        // Counts the items up front so the iterator can simply count down. The wide type matters
        // because stop - start can exceed 64 bits. range(0, 10, 3) gives (10 - 0 - 1) / 3 + 1 = 4,
        // for 0, 3, 6 and 9. The largest possible count, 2^64 - 1 for the full int64 span with
        // step 1, still fits the uint64_t below.
        __int128 n = 0;
        if (r.step > 0 && r.start < r.stop) {
          n = (static_cast<__int128>(r.stop) - r.start - 1) / r.step + 1;
        } else if (r.step < 0 && r.stop < r.start) {
          n = (static_cast<__int128>(r.start) - r.stop - 1) / -static_cast<__int128>(r.step) + 1;
        }
        return alloc(vm, RangeIteratorData{r.start, r.step, static_cast<uint64_t>(n)});
      }
      case HeapKind::ListIterator:
      case HeapKind::TupleIterator:
      case HeapKind::StrIterator:
      case HeapKind::BytesIterator:
      case HeapKind::RangeIterator:
      case HeapKind::DictKeyIterator:
      case HeapKind::DictItemIterator:
      case HeapKind::DictValueIterator:
      case HeapKind::SetIterator:
        // An iterator is its own iterator. The result is another reference to the same object, so
        // both share one position and advancing either advances both.
        return vm.heap.clone_value(v);
      default:
        break;
    }
  }
  return std::unexpected(type_error(fmt::format("'{}' object is not iterable", vm.type_name(v))));
}

// Returns an error, an empty optional at the end, or the next item as a reference the caller owns.
// The position lives in the iterator object, so each call moves it forward. The argument must be a
// heap ref, as as_ref() is taken without a check.
std::expected<std::optional<Value>, RunError> vm_next(Vm& vm, const Value& it) {
  using Next = std::expected<std::optional<Value>, RunError>;
  HeapData& d = vm.heap.get_mut(it.as_ref());
  if (auto* li = std::get_if<ListIteratorData>(&d)) {
    const auto& items = std::get<ListData>(vm.heap.get(li->list)).items;
    // The size is read again on each call, so items appended during the loop are visited and a
    // list that shrank ends the loop instead of being read past its end.
    if (li->position >= items.size()) return Next(std::nullopt);
    return Next(vm.heap.clone_value(items[li->position++]));
  }
  if (auto* ti = std::get_if<TupleIteratorData>(&d)) {
    const auto& items = std::get<TupleData>(vm.heap.get(ti->tuple)).items;
    if (ti->position >= items.size()) return Next(std::nullopt);
    return Next(vm.heap.clone_value(items[ti->position++]));
  }
  if (auto* ri = std::get_if<RangeIteratorData>(&d)) {
    if (ri->remaining == 0) return Next(std::nullopt);
    int64_t v = ri->next;
    --ri->remaining;
    // The next value is computed just when another item remains. Without this test, the step after
    // the last item could overflow for a range that ends near the int64 limit.
    if (ri->remaining) ri->next += ri->step;
    return Next(Value::from_int(v));
  }
  if (auto* si = std::get_if<StrIteratorData>(&d)) {
    std::string_view text = si->text
                                ? std::string_view(std::get<StrData>(vm.heap.get(*si->text)).text)
                                : vm.interns.get_str(si->interned);
    if (si->position >= text.size()) return Next(std::nullopt);
    // The position is a byte offset that always rests on the start of a character. The loop below
    // moves it over the continuation bytes, so a two-byte character such as é is returned whole
    // and advances the position by 2.
    std::size_t start = si->position++;
    while (si->position < text.size() &&
           (static_cast<uint8_t>(text[si->position]) & 0xC0) == 0x80) {
      ++si->position;
    }
    // Copies the character first, so the new string is not built from a view into the storage of
    // the one being iterated.
    std::string piece(text.substr(start, si->position - start));
    auto v = vm_text_value(vm, piece);
    if (!v) return std::unexpected(std::move(v.error()));
    return Next(*v);
  }
  if (auto* bi = std::get_if<BytesIteratorData>(&d)) {
    std::span<const uint8_t> bytes =
        bi->bytes ? std::span<const uint8_t>(std::get<BytesData>(vm.heap.get(*bi->bytes)).bytes)
                  : vm.interns.get_bytes(bi->interned);
    if (bi->position >= bytes.size()) return Next(std::nullopt);
    return Next(Value::from_int(bytes[bi->position++]));
  }
  // Returns the next occupied entry and moves pos past it, or null at the end. Entries with an
  // undefined key are empty slots and are skipped, so pos is an index into the entry array and not
  // a count of items seen. The pointer is borrowed, and the callers clone from it at once.
  auto dict_next = [&](HeapId dict, std::size_t& pos) -> const DictEntry* {
    const auto& entries = std::get<DictData>(vm.heap.get(dict)).dict.entries;
    while (pos < entries.size() && entries[pos].key.is_undefined()) ++pos;
    if (pos >= entries.size()) return nullptr;
    return &entries[pos++];
  };
  if (auto* ki = std::get_if<DictKeyIteratorData>(&d)) {
    const DictEntry* e = dict_next(ki->dict, ki->position);
    if (!e) return Next(std::nullopt);
    return Next(vm.heap.clone_value(e->key));
  }
  if (auto* vi = std::get_if<DictValueIteratorData>(&d)) {
    const DictEntry* e = dict_next(vi->dict, vi->position);
    if (!e) return Next(std::nullopt);
    return Next(vm.heap.clone_value(e->value));
  }
  if (auto* ii = std::get_if<DictItemIteratorData>(&d)) {
    const DictEntry* e = dict_next(ii->dict, ii->position);
    if (!e) return Next(std::nullopt);
    Value pair[2] = {vm.heap.clone_value(e->key), vm.heap.clone_value(e->value)};
    auto t = vm.heap.alloc_tuple(pair);
    if (!t) return std::unexpected(t.error().to_run_error());
    return Next(*t);
  }
  if (auto* si = std::get_if<SetIteratorData>(&d)) {
    const HeapData& sd = vm.heap.get(si->set);
    const SetRecord& rec = std::holds_alternative<SetData>(sd) ? std::get<SetData>(sd).set
                                                               : std::get<FrozenSetData>(sd).set;
    // Empty slots are marked by an undefined value, as in the dict entries, and must not be handed
    // out as members.
    while (si->position < rec.members.size() && rec.members[si->position].value.is_undefined()) {
      ++si->position;
    }
    if (si->position >= rec.members.size()) return Next(std::nullopt);
    return Next(vm.heap.clone_value(rec.members[si->position++].value));
  }
  return std::unexpected(
      type_error(fmt::format("'{}' object is not an iterator", vm.type_name(it))));
}

// Drains any iterable into a vector whose references belong to the caller. Given an iterator, it
// uses that iterator up, because vm_iter returns the same object. Each failure path releases the
// items gathered so far and the iterator, so an error leaves the caller nothing to clean up.
std::expected<std::vector<Value>, RunError> vm_collect(Vm& vm, const Value& v) {
  auto it = vm_iter(vm, v);
  if (!it) return std::unexpected(std::move(it.error()));
  std::vector<Value> out;
  uint64_t steps = 0;
  while (true) {
    // Checks the time limit on every 64th step, which bounds a long loop without paying for a
    // clock check per item.
    if ((++steps & 63) == 0) {
      if (auto t = vm.heap.tracker().check_time(); !t) {
        release_all(vm, out);
        vm.heap.release(*it);
        return std::unexpected(t.error().to_run_error());
      }
    }
    auto n = vm_next(vm, *it);
    if (!n) {
      release_all(vm, out);
      vm.heap.release(*it);
      return std::unexpected(std::move(n.error()));
    }
    if (!*n) break;
    out.push_back(**n);
  }
  vm.heap.release(*it);
  return out;
}

// Gives a length when it can be read off directly. Nothing means "not known here", not zero:
// strings, sets and ranges also end up in that case. For a dict it uses live and not the entry
// count, which may include empty slots.
std::optional<std::size_t> vm_known_length(Vm& vm, const Value& v) {
  const HeapData* d = data_of(vm, v);
  if (!d) return std::nullopt;
  if (auto* l = std::get_if<ListData>(d)) return l->items.size();
  if (auto* t = std::get_if<TupleData>(d)) return t->items.size();
  if (auto* m = std::get_if<DictData>(d)) return m->dict.live;
  return std::nullopt;
}

// ---- equality and ordering ----

namespace {

std::expected<bool, RunError> eq_depth(Vm& vm, const Value& a, const Value& b, int depth);

std::expected<bool, RunError> seq_eq(Vm& vm, std::span<const Value> x, std::span<const Value> y,
                                     int depth) {
  // Differing lengths settle the answer before any element is compared, so no user __eq__ runs in
  // that case.
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    Value xi = vm.heap.clone_value(x[i]);
    Value yi = vm.heap.clone_value(y[i]);
    auto r = eq_depth(vm, xi, yi, depth + 1);
    vm.heap.release(xi);
    vm.heap.release(yi);
    // Stops at the first error or the first difference. Returning r passes on whichever of the two
    // it holds.
    if (!r || !*r) return r;
    // The containers may have changed under a user __eq__: re-read them.
  }
  return true;
}

// Tries the cheapest and most exact rules first: built-in key equality, numbers, sequences, big
// ints, dicts, sets, then a user __eq__. Whatever no rule settles is equal only if both are the
// same object. A list and a tuple with the same items therefore compare unequal, as their payload
// kinds differ.
std::expected<bool, RunError> eq_depth(Vm& vm, const Value& a, const Value& b, int depth) {
  if (depth > kMaxNesting) return std::unexpected(nesting_error());
  if (auto k = builtin_key_eq(a, b, vm.heap, vm.interns)) return *k;
  // Ints and floats compare across kinds; big ints by value.
  auto num = [&](const Value& v) -> std::optional<double> {
    if (v.is(ValueKind::Float)) return v.as_float();
    if (auto i = int_of(v)) return static_cast<double>(*i);
    return std::nullopt;
  };
  if (auto x = num(a)) {
    if (auto y = num(b)) {
      if (a.is(ValueKind::Float) || b.is(ValueKind::Float)) {
        // Exact comparison between a float and an int.
        if (a.is(ValueKind::Float) && b.is(ValueKind::Float)) return a.as_float() == b.as_float();
        double f = a.is(ValueKind::Float) ? a.as_float() : b.as_float();
        int64_t i = a.is(ValueKind::Float) ? *int_of(b) : *int_of(a);
        // A fractional, infinite or NaN float cannot equal an integer. This also keeps such values
        // away from the cast below.
        if (!std::isfinite(f) || std::trunc(f) != f) return false;
        // Both bounds are powers of two and exact as doubles. The upper one is excluded because
        // 2^63 does not fit int64_t, and casting a float outside the range is undefined behaviour.
        if (f >= 9223372036854775808.0 || f < -9223372036854775808.0) return false;
        // Compares as integers because an int turned into a double may round. 9007199254740993
        // would round to 9007199254740992.0 and look equal to it, while the cast keeps the two
        // apart.
        return static_cast<int64_t>(f) == i;
      }
      return *int_of(a) == *int_of(b);
    }
  }
  const HeapData* da = data_of(vm, a);
  const HeapData* db = data_of(vm, b);
  if (da && db) {
    auto sa = seq_items(vm, a);
    auto sb = seq_items(vm, b);
    if (sa && sb && da->index() == db->index()) {
      // Both sides are copied with their own references, so a user __eq__ that empties or grows
      // either container cannot free the items or shift the walk.
      std::vector<Value> x = clone_all(vm, *sa);
      std::vector<Value> y = clone_all(vm, *sb);
      auto r = seq_eq(vm, x, y, depth);
      release_all(vm, x);
      release_all(vm, y);
      return r;
    }
    if (auto* la = std::get_if<LongIntData>(da)) {
      if (auto* lb = std::get_if<LongIntData>(db)) return la->value.compare(lb->value) == 0;
    }
    if (std::holds_alternative<DictData>(*da) && std::holds_alternative<DictData>(*db)) {
      KeyContext cx = vm_key_context(vm);
      auto mine = dict_clone_items(cx, a.as_ref());
      if (!mine) return std::unexpected(std::move(mine.error()));
      // With equal live counts it is enough to find each key of a in b; no extra key can hide in
      // b. The order of insertion plays no part.
      if (mine->size() != std::get<DictData>(*db).dict.live) {
        release_pairs(vm.heap, *mine);
        return false;
      }
      bool same = true;
      for (auto& [k, v] : *mine) {
        if (!same) break;
        auto other = dict_get(cx, b.as_ref(), k);
        if (!other) {
          release_pairs(vm.heap, *mine);
          return std::unexpected(std::move(other.error()));
        }
        if (!*other) {
          same = false;
          break;
        }
        // dict_get gave a reference of its own, so it is released right after the comparison and
        // before the result is examined.
        auto r = eq_depth(vm, v, **other, depth + 1);
        vm.heap.release(**other);
        if (!r) {
          release_pairs(vm.heap, *mine);
          return r;
        }
        same = *r;
      }
      release_pairs(vm.heap, *mine);
      return same;
    }
    bool sa_set =
        std::holds_alternative<SetData>(*da) || std::holds_alternative<FrozenSetData>(*da);
    bool sb_set =
        std::holds_alternative<SetData>(*db) || std::holds_alternative<FrozenSetData>(*db);
    if (sa_set && sb_set) {
      KeyContext cx = vm_key_context(vm);
      const SetRecord& ra = set_record(vm.heap, a.as_ref());
      // The same counting argument as for dicts: equal sizes plus every member of a found in b
      // means equal sets. A set and a frozenset can be equal, since set_record reads both.
      if (ra.live != set_record(vm.heap, b.as_ref()).live) return false;
      std::vector<SetEntry> members(ra.members.begin(), ra.members.end());
      for (const SetEntry& m : members) {
        if (m.value.is_undefined()) continue;
        // Reuses the hash stored with the member, so a user __hash__ is not run again.
        auto found = set_contains_hashed(cx, b.as_ref(), m.value, m.hash);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return false;
      }
      return true;
    }
    if (std::holds_alternative<InstanceData>(*da)) {
      // Offers b to the __eq__ of a, with a fresh reference for the call. The answer may be any
      // object, so it is reduced to a truth value and then released. No result, or NotImplemented,
      // leads on to the identity test at the end.
      auto r = instance_get_attr_slot(vm.heap, a.as_ref(), "__eq__", vm.heap.clone_value(b),
                                      vm.interns, native_call(vm));
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r && !(**r).is(ValueKind::NotImplemented)) {
        auto t = py_bool(**r, vm.heap, vm.interns);
        vm.heap.release(**r);
        return t;
      }
      if (*r) vm.heap.release(**r);
    }
  }
  return is_identical(a, b);
}

// -1, 0, 1, or nothing when the pair has no order.
std::expected<std::optional<int>, RunError> cmp_depth(Vm& vm, const Value& a, const Value& b,
                                                      int depth) {
  using R = std::expected<std::optional<int>, RunError>;
  // Besides -1, 0 and 1, the result may be 2, which marks a pair involving NaN. An empty result
  // means the kinds cannot be ordered, and vm_compare_order turns that into a TypeError.
  if (depth > kMaxNesting) return std::unexpected(nesting_error());
  auto num = [&](const Value& v) -> std::optional<double> {
    if (v.is(ValueKind::Float)) return v.as_float();
    if (auto i = int_of(v)) return static_cast<double>(*i);
    return std::nullopt;
  };
  // Two integers are compared as integers before the float path is tried. As doubles, 2^53 and
  // 2^53 + 1 would come out equal.
  if (auto x = int_of(a)) {
    if (auto y = int_of(b)) return R(*x < *y ? -1 : *x > *y ? 1 : 0);
  }
  if (auto x = num(a)) {
    if (auto y = num(b)) {
      if (std::isnan(*x) || std::isnan(*y)) return R(2);  // every comparison false
      return R(*x < *y ? -1 : *x > *y ? 1 : 0);
    }
  }
  auto ta = vm_str_view(vm, a);
  auto tb = vm_str_view(vm, b);
  if (ta && tb) {
    // Compares byte by byte. For UTF-8 this gives the same order as comparing code points, so
    // nothing needs decoding.
    int c = ta->compare(*tb);
    return R(c < 0 ? -1 : c > 0 ? 1 : 0);
  }
  const HeapData* da = data_of(vm, a);
  const HeapData* db = data_of(vm, b);
  if (da && db) {
    if (auto* la = std::get_if<LongIntData>(da)) {
      if (auto* lb = std::get_if<LongIntData>(db)) {
        int c = la->value.compare(lb->value);
        return R(c < 0 ? -1 : c > 0 ? 1 : 0);
      }
    }
    auto sa = seq_items(vm, a);
    auto sb = seq_items(vm, b);
    if (sa && sb && da->index() == db->index()) {
      std::vector<Value> x = clone_all(vm, *sa);
      std::vector<Value> y = clone_all(vm, *sb);
      // Looks for the first pair that is not equal and lets that pair decide the order. The items
      // are owned copies, because eq_depth may run user code that alters the lists.
      R result = R(0);
      std::size_t n = std::min(x.size(), y.size());
      std::size_t i = 0;
      for (; i < n; ++i) {
        auto e = eq_depth(vm, x[i], y[i], depth + 1);
        if (!e) {
          result = std::unexpected(std::move(e.error()));
          break;
        }
        if (!*e) break;
      }
      if (result) {
        // For [1, 2] and [1, 3] the walk stops at i = 1 and 2 < 3 gives -1. For [1] and [1, 0]
        // there is no differing pair, so the shorter one sorts first, again -1. If the deciding
        // pair has no order, as in [1] and ["a"], the empty result is passed up and the error
        // names the two lists.
        if (i < n) {
          result = cmp_depth(vm, x[i], y[i], depth + 1);
        } else {
          result = R(x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0);
        }
      }
      release_all(vm, x);
      release_all(vm, y);
      return result;
    }
  }
  if (da) {
    if (auto* la = std::get_if<LongIntData>(da)) {
      if (auto y = int_of(b)) {
        int c = la->value.compare(*y);
        return R(c < 0 ? -1 : c > 0 ? 1 : 0);
      }
    }
  }
  if (db) {
    if (auto* lb = std::get_if<LongIntData>(db)) {
      if (auto x = int_of(a)) {
        // compare() answers from the big int's side, which is the right operand here, so the sign
        // is reversed.
        int c = -lb->value.compare(*x);
        return R(c < 0 ? -1 : c > 0 ? 1 : 0);
      }
    }
  }
  return R(std::nullopt);
}

}  // namespace

VmResult vm_eq(Vm& vm, const Value& a, const Value& b) {
  auto r = eq_depth(vm, a, b, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  return Value::from_bool(*r);
}

std::expected<bool, RunError> vm_eq_bool(Vm& vm, const Value& a, const Value& b) {
  return eq_depth(vm, a, b, 0);
}

// The code must be 2, 3, 4 or 5, for <, <=, > and >= in that order; code - 2 indexes the operator
// text without a range check. The error message names the outer operands even when a nested pair
// was the one without an order.
std::expected<bool, RunError> vm_compare_order(Vm& vm, int code, const Value& a, const Value& b) {
  static constexpr std::string_view kText[] = {"<", "<=", ">", ">="};
  auto c = cmp_depth(vm, a, b, 0);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!*c) {
    return std::unexpected(
        type_error(fmt::format("'{}' not supported between instances of '{}' and '{}'",
                               kText[code - 2], vm.type_name(a), vm.type_name(b))));
  }
  int v = **c;
  // Has to come before the switch. As an ordinary number, 2 would make > and >= true, while every
  // ordered comparison with NaN is false.
  if (v == 2) return false;  // NaN
  switch (code) {
    case 2:
      return v < 0;
    case 3:
      return v <= 0;
    case 4:
      return v > 0;
    default:
      return v >= 0;
  }
}

std::expected<bool, RunError> vm_contains(Vm& vm, const Value& container, const Value& item) {
  if (auto hay = vm_str_view(vm, container)) {
    auto needle = vm_str_view(vm, item);
    if (!needle) {
      return std::unexpected(type_error(fmt::format(
          "'in <string>' requires string as left operand, not {}", vm.type_name(item))));
    }
    // A plain byte search is enough, because in UTF-8 a whole character cannot match in the middle
    // of another. An empty needle is found at offset 0, so it is contained in every string.
    return hay->find(*needle) != std::string_view::npos;
  }
  const HeapData* d = data_of(vm, container);
  if (d) {
    if (auto items = seq_items(vm, container)) {
      std::vector<Value> copy = clone_all(vm, *items);
      std::expected<bool, RunError> found = false;
      for (Value v : copy) {
        // Depth starts at 1 because the elements sit one level below the container. The loop stops
        // at the first match or error, so later elements are not compared.
        found = eq_depth(vm, v, item, 1);
        if (!found || *found) break;
      }
      release_all(vm, copy);
      return found;
    }
    KeyContext cx = vm_key_context(vm);
    if (std::holds_alternative<DictData>(*d)) {
      auto r = dict_lookup(cx, container.as_ref(), item);
      if (!r) return std::unexpected(std::move(r.error()));
      return r->position.has_value();
    }
    if (std::holds_alternative<SetData>(*d) || std::holds_alternative<FrozenSetData>(*d)) {
      // The hash is taken first and may fail, for example in a user __hash__. That error is
      // reported and not treated as "not a member".
      auto h = set_element_hash(cx, item);
      if (!h) return std::unexpected(std::move(h.error()));
      auto r = set_contains_hashed(cx, container.as_ref(), item, *h);
      if (!r) return std::unexpected(std::move(r.error()));
      return r->has_value();
    }
    if (auto* r = std::get_if<RangeData>(d)) {
      auto i = int_of(item);
      if (!i) return false;
      __int128 x = *i;
      // Membership is worked out and not searched, so the size of the range does not matter. For
      // range(10, 0, -3), 4 lies between the bounds and (4 - 10) % -3 is 0, so it is a member; 5
      // leaves a remainder and is not. The wide type keeps x - start from overflowing.
      if (r->step > 0 ? (x < r->start || x >= r->stop) : (x > r->start || x <= r->stop))
        return false;
      return (x - r->start) % r->step == 0;
    }
    if (vm_is_iterable(vm, container)) {
      // Reads the iterable to its end before comparing anything, so testing membership in an
      // iterator uses it up even when an early item matches.
      auto items2 = vm_collect(vm, container);
      if (!items2) return std::unexpected(std::move(items2.error()));
      std::expected<bool, RunError> found = false;
      for (Value v : *items2) {
        if (found && !*found) found = eq_depth(vm, v, item, 1);
      }
      release_all(vm, *items2);
      return found;
    }
  }
  return std::unexpected(type_error(fmt::format(
      "argument of type '{}' is not a container or iterable", vm.type_name(container))));
}

// ---- text forms ----

namespace {

std::expected<void, RunError> repr_into(Vm& vm, std::string& out, const Value& v, int depth);

// Writes the items separated by commas; the caller adds the brackets. It works on owned copies,
// since a user __repr__ may change the container while its items are being printed.
std::expected<void, RunError> repr_items(Vm& vm, std::string& out, std::span<const Value> items,
                                         int depth) {
  std::vector<Value> copy = clone_all(vm, items);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (i) out += ", ";
    if (auto r = repr_into(vm, out, copy[i], depth + 1); !r) {
      release_all(vm, copy);
      return r;
    }
  }
  release_all(vm, copy);
  return {};
}

// Appends to one shared buffer, so on an error out may already hold part of the text. vm_repr_text
// drops the buffer in that case.
std::expected<void, RunError> repr_into(Vm& vm, std::string& out, const Value& v, int depth) {
  if (depth > kMaxNesting) return std::unexpected(nesting_error());
  // Once the text is longer than the budget, further values add nothing but still report success.
  // This stops the descent into large structures, so the result can be cut short without an error.
  if (out.size() > vm.repr_budget) return {};
  switch (v.kind()) {
    case ValueKind::None:
      out += "None";
      return {};
    case ValueKind::Bool:
      out += v.as_bool() ? "True" : "False";
      return {};
    case ValueKind::Int:
      out += std::to_string(v.as_int());
      return {};
    case ValueKind::Float:
      append_float_repr(out, v.as_float());
      return {};
    case ValueKind::Ellipsis:
      out += "Ellipsis";
      return {};
    case ValueKind::NotImplemented:
      out += "NotImplemented";
      return {};
    case ValueKind::InternString:
      append_str_repr(out, vm.interns.get_str(v.as_string_id()));
      return {};
    case ValueKind::InternBytes:
      append_bytes_repr(out, vm.interns.get_bytes(v.as_bytes_id()));
      return {};
    case ValueKind::InternLongInt:
      out += vm.interns.get_long_int(v.as_long_int_id()).to_decimal();
      return {};
    case ValueKind::Builtin: {
      Builtins b = v.as_builtin();
      if (b.kind == Builtins::Kind::Function) {
        out += fmt::format("<built-in function {}>", builtin_name(b.function));
      } else if (b.kind == Builtins::Kind::ExcType) {
        out += fmt::format("<class '{}'>", exception_kind_name(b.exc_type));
      } else {
        out += fmt::format("<class '{}'>", b.type.write_name(vm.heap, vm.interns));
      }
      return {};
    }
    case ValueKind::DefFunction:
      out += fmt::format("<function {} at 0x{:x}>",
                         vm.str_text(function_def(*vm.functions, v.as_function_id()).name.name),
                         raw(v.as_function_id()) * 32 + 0x7f0000000000ull);
      return {};
    case ValueKind::Ref:
      break;
    default:
      out += fmt::format("<{}>", vm.type_name(v));
      return {};
  }
  const HeapData& d = vm.heap.get(v.as_ref());
  if (auto* s = std::get_if<StrData>(&d)) {
    append_str_repr(out, s->text);
  } else if (auto* b = std::get_if<BytesData>(&d)) {
    append_bytes_repr(out, b->bytes);
  } else if (auto* li = std::get_if<LongIntData>(&d)) {
    out += li->value.to_decimal();
  } else if (auto* l = std::get_if<ListData>(&d)) {
    out += '[';
    // A plain copy without new references is enough here. repr_items takes its own references
    // before any element is printed, and no user code runs in between.
    std::vector<Value> items = l->items;
    if (auto r = repr_items(vm, out, items, depth); !r) return r;
    out += ']';
  } else if (auto* t = std::get_if<TupleData>(&d)) {
    out += '(';
    std::vector<Value> items(t->items.span().begin(), t->items.span().end());
    if (auto r = repr_items(vm, out, items, depth); !r) return r;
    // The trailing comma tells a tuple of one from a value in parentheses: (1,) against (1).
    if (items.size() == 1) out += ',';
    out += ')';
  } else if (std::holds_alternative<DictData>(d)) {
    KeyContext cx = vm_key_context(vm);
    auto pairs = dict_clone_items(cx, v.as_ref());
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    out += '{';
    bool first = true;
    // A default-constructed result counts as success, so the loop starts. After a failure it
    // breaks out, and the pairs are released before the error is returned.
    std::expected<void, RunError> r;
    for (auto& [k, val] : *pairs) {
      if (!r) break;
      if (!first) out += ", ";
      first = false;
      r = repr_into(vm, out, k, depth + 1);
      if (r) {
        out += ": ";
        r = repr_into(vm, out, val, depth + 1);
      }
    }
    release_pairs(vm.heap, *pairs);
    if (!r) return r;
    out += '}';
  } else if (std::holds_alternative<SetData>(d) || std::holds_alternative<FrozenSetData>(d)) {
    const SetRecord& rec = set_record(vm.heap, v.as_ref());
    std::vector<Value> items;
    for (const SetEntry& e : rec.members) {
      if (!e.value.is_undefined()) items.push_back(e.value);
    }
    bool frozen = std::holds_alternative<FrozenSetData>(d);
    // An empty set needs its own form, because {} is the text of an empty dict.
    if (items.empty()) {
      out += frozen ? "frozenset()" : "set()";
      return {};
    }
    out += frozen ? "frozenset({" : "{";
    if (auto r = repr_items(vm, out, items, depth); !r) return r;
    out += frozen ? "})" : "}";
  } else if (auto* r = std::get_if<RangeData>(&d)) {
    if (r->step == 1) {
      out += fmt::format("range({}, {})", r->start, r->stop);
    } else {
      out += fmt::format("range({}, {}, {})", r->start, r->stop, r->step);
    }
  } else if (auto* e = std::get_if<ExceptionObjData>(&d)) {
    out += exception_kind_name(e->exc.exc_type);
    out += '(';
    if (e->exc.arg) append_str_repr(out, *e->exc.arg);
    out += ')';
  } else if (std::holds_alternative<ClassData>(d)) {
    out += fmt::format("<class '__main__.{}'>", class_name(vm.heap, v.as_ref(), vm.interns));
  } else if (std::holds_alternative<InstanceData>(d)) {
    auto rr = instance_get_attr_slot(vm.heap, v.as_ref(), "__repr__", std::nullopt, vm.interns,
                                     native_call(vm));
    if (!rr) return std::unexpected(std::move(rr.error()));
    if (*rr) {
      auto text = vm_str_view(vm, **rr);
      if (!text) {
        std::string tn = vm.type_name(**rr);
        vm.heap.release(**rr);
        return std::unexpected(
            type_error(fmt::format("__repr__ returned non-string (type {})", tn)));
      }
      // The view points into the string that __repr__ returned, so its text has to be appended
      // before that value is released.
      out += *text;
      vm.heap.release(**rr);
    } else {
      out += fmt::format("<__main__.{} object at 0x{:x}>", vm.type_name(v),
                         raw(v.as_ref()) * 32 + 0x7f0000000000ull);
    }
  } else if (std::holds_alternative<DictKeysData>(d) || std::holds_alternative<DictItemsData>(d) ||
             std::holds_alternative<DictValuesData>(d)) {
    // The view name is chosen now but written after collecting, so a failure in vm_collect leaves
    // no partial text for this view.
    const char* kind = std::holds_alternative<DictKeysData>(d)    ? "dict_keys"
                       : std::holds_alternative<DictItemsData>(d) ? "dict_items"
                                                                  : "dict_values";
    auto items = vm_collect(vm, v);
    if (!items) return std::unexpected(std::move(items.error()));
    out += kind;
    out += "([";
    auto r = repr_items(vm, out, *items, depth);
    release_all(vm, *items);
    if (!r) return r;
    out += "])";
  } else if (auto* s = std::get_if<SliceData>(&d)) {
    auto part = [](const std::optional<int64_t>& x) {
      return x ? std::to_string(*x) : std::string("None");
    };
    out += fmt::format("slice({}, {}, {})", part(s->start), part(s->stop), part(s->step));
  } else if (std::holds_alternative<ClosureData>(d) ||
             std::holds_alternative<FunctionDefaultsData>(d)) {
    FunctionId f = std::holds_alternative<ClosureData>(d)
                       ? std::get<ClosureData>(d).function
                       : std::get<FunctionDefaultsData>(d).function;
    out += fmt::format("<function {} at 0x{:x}>",
                       vm.str_text(function_def(*vm.functions, f).name.name),
                       raw(v.as_ref()) * 32 + 0x7f0000000000ull);
  } else {
    out += fmt::format("<{} object>", vm.type_name(v));
  }
  return {};
}

}  // namespace

std::expected<std::string, RunError> vm_repr_text(Vm& vm, const Value& v) {
  std::string out;
  if (auto r = repr_into(vm, out, v, 0); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Strings give their own text without quotes, an exception gives its argument or empty text, and
// an instance is asked for __str__. Everything else, including an instance for which __str__ gives
// no result, falls back to the repr. Items inside a container are printed as repr, which is why a
// list of strings shows quotes.
std::expected<std::string, RunError> vm_str_text(Vm& vm, const Value& v) {
  if (auto t = vm_str_view(vm, v)) return std::string(*t);
  if (v.is_ref()) {
    const HeapData& d = vm.heap.get(v.as_ref());
    if (auto* e = std::get_if<ExceptionObjData>(&d)) return e->exc.arg.value_or("");
    if (std::holds_alternative<InstanceData>(d)) {
      auto rr = instance_get_attr_slot(vm.heap, v.as_ref(), "__str__", std::nullopt, vm.interns,
                                       native_call(vm));
      if (!rr) return std::unexpected(std::move(rr.error()));
      if (*rr) {
        auto text = vm_str_view(vm, **rr);
        if (!text) {
          std::string tn = vm.type_name(**rr);
          vm.heap.release(**rr);
          return std::unexpected(
              type_error(fmt::format("__str__ returned non-string (type {})", tn)));
        }
        // Copied before the release, because the view borrows the returned string's storage.
        std::string s(*text);
        vm.heap.release(**rr);
        return s;
      }
    }
  }
  return vm_repr_text(vm, v);
}

// ---- items ----

static VmResult fallback_getitem(Vm& vm, const Value& container, const Value& key) {
  std::string hold;
  if (auto text = vm_str_view(vm, container)) {
    std::string_view s = *text;
    if (key.is_ref()) {
      if (auto* sl = std::get_if<SliceData>(&vm.heap.get(key.as_ref()))) {
        auto offs = char_offsets(s);
        // The last offset marks the end of the text and is not a character, so it is left out of
        // the length. Positions in a string slice count characters, not bytes.
        auto ix = adjust_slice(*sl, static_cast<int64_t>(offs.size() - 1));
        if (!ix) return std::unexpected(std::move(ix.error()));
        std::string out;
        for (int64_t i = 0, p = ix->start; i < ix->length; ++i, p += ix->step) {
          // Each p stands for one whole character. For "aéb" reversed, start is 2, stop is -1 and
          // length is 3, so p runs 2, 1, 0 and the two bytes of é stay in order.
          out += s.substr(offs[p], offs[p + 1] - offs[p]);
        }
        return vm_text_value(vm, out);
      }
    }
    auto i = int_of(key);
    if (!i) {
      return std::unexpected(type_error(
          fmt::format("string indices must be integers, not '{}'", type_word(vm, key, hold))));
    }
    auto offs = char_offsets(s);
    auto n = static_cast<int64_t>(offs.size() - 1);
    // Negative indices count from the end and are shifted once. With n = 3, -1 becomes 2, while -4
    // becomes -1 and fails the range test below.
    int64_t idx = *i < 0 ? *i + n : *i;
    if (idx < 0 || idx >= n) {
      return std::unexpected(RunError::exc(ExcType::IndexError, "string index out of range"));
    }
    return vm_text_value(vm, s.substr(offs[idx], offs[idx + 1] - offs[idx]));
  }
  const HeapData* d = data_of(vm, container);
  if (d) {
    if (auto items = seq_items(vm, container)) {
      bool is_list = std::holds_alternative<ListData>(*d);
      const char* kind = is_list ? "list" : "tuple";
      if (key.is_ref()) {
        if (auto* sl = std::get_if<SliceData>(&vm.heap.get(key.as_ref()))) {
          auto ix = adjust_slice(*sl, static_cast<int64_t>(items->size()));
          if (!ix) return std::unexpected(std::move(ix.error()));
          std::vector<Value> out;
          out.reserve(static_cast<std::size_t>(ix->length));
          for (int64_t i = 0, p = ix->start; i < ix->length; ++i, p += ix->step) {
            // The new sequence needs its own reference to each item, because the source keeps its
            // own.
            out.push_back(vm.heap.clone_value((*items)[static_cast<std::size_t>(p)]));
          }
          if (is_list) return vm_new_list(vm, std::move(out));
          auto t = vm.heap.alloc_tuple(out);
          if (!t) return std::unexpected(t.error().to_run_error());
          return *t;
        }
      }
      auto i = int_of(key);
      if (!i) {
        return std::unexpected(type_error(fmt::format(
            "{} indices must be integers or slices, not {}", kind, type_word(vm, key, hold))));
      }
      auto n = static_cast<int64_t>(items->size());
      int64_t idx = *i < 0 ? *i + n : *i;
      if (idx < 0 || idx >= n) {
        return std::unexpected(
            RunError::exc(ExcType::IndexError, fmt::format("{} index out of range", kind)));
      }
      return vm.heap.clone_value((*items)[static_cast<std::size_t>(idx)]);
    }
    if (std::holds_alternative<DictData>(*d)) {
      KeyContext cx = vm_key_context(vm);
      auto r = dict_get(cx, container.as_ref(), key);
      if (!r) return std::unexpected(std::move(r.error()));
      // dict_get already returns a reference of its own, so it goes to the caller without another
      // clone.
      if (*r) return **r;
      // KeyError carries the repr of the key, so the string "1" and the int 1 can be told apart in
      // the message. Building that text can itself fail, and then that error is raised instead.
      auto text = vm_repr_text(vm, key);
      if (!text) return std::unexpected(std::move(text.error()));
      return std::unexpected(RunError::exc(ExcType::KeyError, *text));
    }
    if (auto* r = std::get_if<RangeData>(d)) {
      auto i = int_of(key);
      if (!i) {
        return std::unexpected(type_error(fmt::format(
            "range indices must be integers or slices, not {}", type_word(vm, key, hold))));
      }
      // The same count that vm_iter uses, computed in 128 bits. For range(0, 10, 3) it is 4, so
      // index -1 becomes 3 and the result is 0 + 3 * 3 = 9.
      __int128 n = 0;
      if (r->step > 0 && r->start < r->stop)
        n = (static_cast<__int128>(r->stop) - r->start - 1) / r->step + 1;
      if (r->step < 0 && r->stop < r->start)
        n = (static_cast<__int128>(r->start) - r->stop - 1) / -static_cast<__int128>(r->step) + 1;
      __int128 idx = *i < 0 ? *i + n : *i;
      if (idx < 0 || idx >= n) {
        return std::unexpected(
            RunError::exc(ExcType::IndexError, "range object index out of range"));
      }
      // The narrowing loses nothing: idx has been checked, so the value lies between start and
      // stop, which are both 64-bit.
      return Value::from_int(static_cast<int64_t>(r->start + idx * r->step));
    }
  }
  return std::unexpected(
      type_error(fmt::format("'{}' object is not subscriptable", vm.type_name(container))));
}

// Takes over the references to key and value, while container is borrowed. Each path either stores
// them or releases them, so callers do nothing more with either.
static VmStatus fallback_setitem(Vm& vm, const Value& container, Value key, Value value) {
  const HeapData* d = data_of(vm, container);
  if (d) {
    if (std::holds_alternative<ListData>(*d)) {
      auto i = int_of(key);
      if (!i) {
        std::string tn = vm.type_name(key);
        vm.heap.release(key);
        vm.heap.release(value);
        return std::unexpected(
            type_error(fmt::format("list indices must be integers or slices, not {}", tn)));
      }
      auto& items = std::get<ListData>(vm.heap.get_mut(container.as_ref())).items;
      auto n = static_cast<int64_t>(items.size());
      int64_t idx = *i < 0 ? *i + n : *i;
      if (idx < 0 || idx >= n) {
        // The key is not released here or after a successful store, because int_of accepted it and
        // it is therefore an int or bool that holds no reference.
        vm.heap.release(value);
        return std::unexpected(
            RunError::exc(ExcType::IndexError, "list assignment index out of range"));
      }
      Value old = items[static_cast<std::size_t>(idx)];
      items[static_cast<std::size_t>(idx)] = value;
      std::get<ListData>(vm.heap.get_mut(container.as_ref())).holds_refs |= value.is_ref();
      // The old item is released last, once the slot holds the new one. Freeing it earlier would
      // leave the list pointing at a dead object for a while.
      vm.heap.release(old);
      return {};
    }
    if (std::holds_alternative<DictData>(*d))
      return vm_dict_store(vm, container.as_ref(), key, value);
  }
  std::string tn = vm.type_name(container);
  vm.heap.release(key);
  vm.heap.release(value);
  return std::unexpected(
      type_error(fmt::format("'{}' object does not support item assignment", tn)));
}

// Gives library code such as the deque functions access to the VM's calls, equality, iteration and
// time check. The closures hold vm by reference, so a context must not be kept beyond the VM's
// lifetime.
LibContext vm_lib_context(Vm& vm) {
  return LibContext{vm.heap,
                    vm.interns,
                    native_call(vm),
                    [&vm](Value callable, std::vector<Value> args, std::string_view label) {
                      return vm.call_from_native(label, callable,
                                                 args_from_positional(std::move(args)));
                    },
                    [&vm](Value a, Value b) { return vm_eq(vm, a, b); },
                    [&vm](Value v) { return vm_iter(vm, v); },
                    [&vm](Value it) { return vm_next(vm, it); },
                    [](Value) -> uint64_t { return 0; },
                    [&vm]() -> std::expected<void, RunError> {
                      auto t = vm.heap.tracker().check_time();
                      if (!t) return std::unexpected(t.error().to_run_error());
                      return {};
                    }};
}

namespace {

// Supplies the container-specific steps for py_getitem and py_setitem. List and dict stores share
// fallback_setitem, which branches on the payload again, so the id is wrapped back into a ref
// value first. Wrapping adds no reference; the container is just borrowed for the call.
ItemHooks item_hooks(Vm& vm) {
  ItemHooks h;
  h.dict_getitem = [&vm](HeapId dict, Value key) {
    return fallback_getitem(vm, Value::ref(dict), key);
  };
  h.dict_setitem = [&vm](HeapId dict, Value key, Value value) {
    return fallback_setitem(vm, Value::ref(dict), key, value);
  };
  h.list_setitem = [&vm](HeapId list, Value key, Value value) {
    return fallback_setitem(vm, Value::ref(list), key, value);
  };
  h.deque_getitem = [&vm](HeapId deque, Value key) {
    LibContext cx = vm_lib_context(vm);
    return deque_getitem(cx, deque, key);
  };
  h.deque_setitem = [&vm](HeapId deque, Value key, Value value) {
    LibContext cx = vm_lib_context(vm);
    return deque_setitem(cx, deque, key, value);
  };
  h.match_getitem = [&vm](HeapId, Value) -> std::expected<Value, RunError> {
    return std::unexpected(
        RunError::exc(ExcType::NotImplementedError, "match groups are not supported yet"));
  };
  (void)vm;
  return h;
}

}  // namespace

// Hands the lookup to the shared subscript protocol. The hooks and the call closure are locals, so
// they stay alive for the whole of py_getitem.
VmResult vm_getitem(Vm& vm, const Value& container, const Value& key) {
  ItemHooks hooks = item_hooks(vm);
  CallFromNative call = native_call(vm);
  return py_getitem(container, key, ItemContext{vm.heap, vm.interns, call, hooks});
}

VmStatus vm_setitem(Vm& vm, const Value& container, Value key, Value value) {
  ItemHooks hooks = item_hooks(vm);
  CallFromNative call = native_call(vm);
  return py_setitem(container, key, value, ItemContext{vm.heap, vm.interns, call, hooks});
}

// ---- attributes ----

CallOutcome vm_load_attr(Vm& vm, const Value& obj, StringId name) {
  std::string_view attr = vm.str_text(name);
  // Functions, classes and built-in types have no stored __name__ here, so it is built from their
  // definition. For other objects n stays empty and the name goes through the ordinary lookup, so
  // an instance or module may hold its own __name__.
  if (attr == "__name__") {
    std::optional<std::string> n;
    if (obj.is(ValueKind::Builtin)) {
      Builtins b = obj.as_builtin();
      n = b.kind == Builtins::Kind::Function  ? std::string(builtin_name(b.function))
          : b.kind == Builtins::Kind::ExcType ? std::string(exception_kind_name(b.exc_type))
                                              : b.type.write_name(vm.heap, vm.interns);
    } else if (obj.is(ValueKind::DefFunction)) {
      n = std::string(vm.str_text(function_def(*vm.functions, obj.as_function_id()).name.name));
    } else if (obj.is_ref()) {
      const HeapData& d = vm.heap.get(obj.as_ref());
      if (std::holds_alternative<ClassData>(d)) n = class_name(vm.heap, obj.as_ref(), vm.interns);
      if (auto* c = std::get_if<ClosureData>(&d)) {
        n = std::string(vm.str_text(function_def(*vm.functions, c->function).name.name));
      }
      if (auto* f = std::get_if<FunctionDefaultsData>(&d)) {
        n = std::string(vm.str_text(function_def(*vm.functions, f->function).name.name));
      }
    }
    if (n) return CallOutcome::from(vm_text_value(vm, *n));
  }
  if (obj.is_ref()) {
    const HeapData& d = vm.heap.get(obj.as_ref());
    if (std::holds_alternative<InstanceData>(d)) {
      auto r = instance_getattr(vm.heap, obj.as_ref(), attr, vm.interns);
      if (!r) return CallOutcome::err(r.error().to_run_error());
      // An empty result is not an error yet. It leaves this block and ends in the general "no
      // attribute" error at the bottom.
      if (*r) return CallOutcome::value(**r);
    } else if (std::holds_alternative<ClassData>(d)) {
      if (auto v = class_get_str(vm.heap, obj.as_ref(), attr, vm.interns))
        return CallOutcome::value(*v);
      return CallOutcome::err(
          attribute_error_for_type(class_name(vm.heap, obj.as_ref(), vm.interns), attr));
    } else if (auto* m = std::get_if<ModuleData>(&d)) {
      auto pos = dict_find_str(m->rec->ns, attr, intern_str_stored_hash(name, vm.interns), vm.heap,
                               vm.interns);
      // The namespace keeps its own reference, so the caller is given a new one.
      if (pos) return CallOutcome::value(vm.heap.clone_value(m->rec->ns.entries[*pos].value));
      return CallOutcome::err(RunError::exc(
          ExcType::AttributeError,
          fmt::format("module '{}' has no attribute '{}'", vm.str_text(m->rec->name), attr)));
    } else if (auto* e = std::get_if<ExceptionObjData>(&d)) {
      // The exception stores its argument as text, not as a value, so args is built anew on each
      // access: a tuple of one string, or an empty tuple when there is no argument.
      if (attr == "args") {
        std::vector<Value> items;
        if (e->exc.arg) {
          auto s = vm_text_value(vm, *e->exc.arg);
          if (!s) return CallOutcome::err(std::move(s.error()));
          items.push_back(*s);
        }
        auto t = vm.heap.alloc_tuple(items);
        if (!t) return CallOutcome::err(t.error().to_run_error());
        return CallOutcome::value(*t);
      }
    }
  }
  return CallOutcome::err(no_attribute_error_owned(vm.type_name(obj), attr));
}

// Takes over the reference to value: it is stored in the instance or class namespace, or released
// when the object has neither.
VmStatus vm_store_attr(Vm& vm, const Value& obj, StringId name, Value value) {
  std::string_view attr = vm.str_text(name);
  if (obj.is_ref()) {
    HeapData& d = vm.heap.get_mut(obj.as_ref());
    DictRecord* ns = nullptr;
    if (auto* i = std::get_if<InstanceData>(&d)) ns = &i->rec->attrs;
    if (auto* c = std::get_if<ClassData>(&d)) ns = &c->rec->ns;
    if (ns) {
      StoredHash h = intern_str_stored_hash(name, vm.interns);
      auto pos = dict_find_str(*ns, attr, h, vm.heap, vm.interns);
      if (pos) {
        Value old = ns->entries[*pos].value;
        ns->entries[*pos].value = value;
        ns->holds_refs |= value.is_ref();
        // Released after the entry has been overwritten, so the namespace does not refer to a
        // freed object at any point.
        vm.heap.release(old);
      } else {
        // Appending without another search is correct because the lookup above has just shown that
        // the name is absent. The key is an interned string and needs no reference of its own.
        dict_append(*ns, Value::intern_string(name), value, h);
      }
      return {};
    }
  }
  std::string tn = vm.type_name(obj);
  vm.heap.release(value);
  return std::unexpected(no_attribute_error_owned(tn, attr));
}

// ---- sequence operators ----

VmResult vm_binary(Vm& vm, BinaryOp op, const Value& a, const Value& b, bool inplace) {
  if (op == BinaryOp::Add) {
    auto ta = vm_str_view(vm, a);
    auto tb = vm_str_view(vm, b);
    if (ta && tb) {
      // The size is checked before any memory is reserved, so an oversized result fails as a
      // resource error and not as a failed native allocation.
      if (auto ok = vm.heap.tracker().check_result_size(ta->size() + tb->size()); !ok) {
        return std::unexpected(ok.error().to_run_error());
      }
      std::string s;
      s.reserve(ta->size() + tb->size());
      s += *ta;
      s += *tb;
      return vm_text_value(vm, s);
    }
    auto sa = seq_items(vm, a);
    auto sb = seq_items(vm, b);
    // Both sides must be of the same kind. A list plus a tuple passes on to binary_op or
    // inplace_op below.
    if (sa && sb && data_of(vm, a)->index() == data_of(vm, b)->index()) {
      if (auto ok = vm.heap.tracker().check_result_size((sa->size() + sb->size()) * sizeof(Value));
          !ok) {
        return std::unexpected(ok.error().to_run_error());
      }
      std::vector<Value> items = clone_all(vm, *sa);
      for (Value v : *sb) items.push_back(vm.heap.clone_value(v));
      if (std::holds_alternative<ListData>(*data_of(vm, a)))
        return vm_new_list(vm, std::move(items));
      auto t = vm.heap.alloc_tuple(items);
      if (!t) return std::unexpected(t.error().to_run_error());
      return *t;
    }
  }
  if (op == BinaryOp::Mul) {
    const Value* seq = &a;
    const Value* count = &b;
    // Lets the count stand on either side, so 3 * "ab" works like "ab" * 3. With two ints nothing
    // is swapped, neither sequence test matches, and the pair reaches the general multiplication.
    if (int_of(a) && !int_of(b)) std::swap(seq, count);
    if (auto n = int_of(*count)) {
      int64_t times = std::max<int64_t>(*n, 0);
      if (auto t = vm_str_view(vm, *seq)) {
        // The product is formed in 128 bits and compared with the limit before it is narrowed to
        // size_t. In 64 bits a huge count could wrap around to a small size and pass the check. A
        // negative count was raised to 0 above and gives an empty result.
        __int128 size = static_cast<__int128>(t->size()) * times;
        if (size > static_cast<__int128>(vm.heap.tracker().total_limit())) {
          return std::unexpected(
              ResourceError::memory(vm.heap.tracker().total_limit(),
                                    static_cast<std::size_t>(std::min<__int128>(size, SIZE_MAX)))
                  .to_run_error());
        }
        if (auto ok = vm.heap.tracker().check_result_size(static_cast<std::size_t>(size)); !ok) {
          return std::unexpected(ok.error().to_run_error());
        }
        std::string s;
        s.reserve(static_cast<std::size_t>(size));
        for (int64_t i = 0; i < times; ++i) s += *t;
        return vm_text_value(vm, s);
      }
      if (auto items = seq_items(vm, *seq)) {
        __int128 size = static_cast<__int128>(items->size()) * times * sizeof(Value);
        if (size > static_cast<__int128>(vm.heap.tracker().total_limit())) {
          return std::unexpected(
              ResourceError::memory(vm.heap.tracker().total_limit(),
                                    static_cast<std::size_t>(std::min<__int128>(size, SIZE_MAX)))
                  .to_run_error());
        }
        if (auto ok = vm.heap.tracker().check_result_size(static_cast<std::size_t>(size)); !ok) {
          return std::unexpected(ok.error().to_run_error());
        }
        std::vector<Value> out;
        out.reserve(items->size() * static_cast<std::size_t>(times));
        for (int64_t i = 0; i < times; ++i) {
          // Every repetition needs references of its own: [x] * 3 holds x three times and adds
          // three references.
          for (Value v : *items) out.push_back(vm.heap.clone_value(v));
        }
        if (std::holds_alternative<ListData>(*data_of(vm, *seq)))
          return vm_new_list(vm, std::move(out));
        auto t = vm.heap.alloc_tuple(out);
        if (!t) return std::unexpected(t.error().to_run_error());
        return *t;
      }
    }
  }
  OpResult r = inplace ? inplace_op(vm.heap, vm.interns, op, a, b)
                       : binary_op(vm.heap, vm.interns, op, a, b);
  return r;
}

// Tries to change a itself for an augmented assignment. True means a now holds the result, and
// false means no rule here applied and a is unchanged. b is borrowed. a must be a heap ref, as
// as_ref() is taken without a check.
std::expected<bool, RunError> vm_inplace_mutate(Vm& vm, BinaryOp op, const Value& a,
                                                const Value& b) {
  const HeapData& d = vm.heap.get(a.as_ref());
  if (std::holds_alternative<ListData>(d)) {
    if (op == BinaryOp::Add) {
      // Any iterable extends the list; a non-iterable gives the concatenation TypeError.
      if (!vm_is_iterable(vm, b)) {
        return std::unexpected(
            type_error(fmt::format("'{}' object is not iterable", vm.type_name(b))));
      }
      // The items are gathered completely before a is touched. This is what makes x += x end after
      // doubling the list, and it leaves a unchanged if the iteration fails.
      auto items = vm_collect(vm, b);
      if (!items) return std::unexpected(std::move(items.error()));
      // Fetched after vm_collect, so that the reference to the list is not held across the
      // allocations made there. The collected references move into the list and are not released
      // here.
      auto& l = std::get<ListData>(vm.heap.get_mut(a.as_ref()));
      for (Value v : *items) {
        l.items.push_back(v);
        l.holds_refs |= v.is_ref();
      }
      return true;
    }
    if (op == BinaryOp::Mul) {
      auto n = int_of(b);
      if (!n) return false;
      auto& l = std::get<ListData>(vm.heap.get_mut(a.as_ref()));
      int64_t times = std::max<int64_t>(*n, 0);
      __int128 size = static_cast<__int128>(l.items.size()) * times * sizeof(Value);
      if (size > static_cast<__int128>(vm.heap.tracker().total_limit())) {
        return std::unexpected(
            ResourceError::memory(vm.heap.tracker().total_limit(),
                                  static_cast<std::size_t>(std::min<__int128>(size, SIZE_MAX)))
                .to_run_error());
      }
      if (times == 0) {
        // The items are moved out first, so the list is already empty and consistent while the old
        // references are being released.
        std::vector<Value> old = std::move(l.items);
        l.items.clear();
        release_all(vm, old);
        return true;
      }
      // The original length is fixed before the list grows, so each round copies just the first n0
      // items. [1, 2] times 3 has n0 = 2 and runs two more rounds, ending with 6 items. The items
      // already there count as the first round, so t starts at 1.
      std::size_t n0 = l.items.size();
      l.items.reserve(n0 * static_cast<std::size_t>(times));
      for (int64_t t = 1; t < times; ++t) {
        for (std::size_t i = 0; i < n0; ++i) l.items.push_back(vm.heap.clone_value(l.items[i]));
      }
      return true;
    }
    return false;
  }
  bool is_set = std::holds_alternative<SetData>(d);
  if (is_set &&
      (op == BinaryOp::Or || op == BinaryOp::And || op == BinaryOp::Sub || op == BinaryOp::Xor)) {
    if (!b.is_ref()) return false;
    const HeapData& bd = vm.heap.get(b.as_ref());
    if (!std::holds_alternative<SetData>(bd) && !std::holds_alternative<FrozenSetData>(bd))
      return false;
    KeyContext cx = vm_key_context(vm);
    // A snapshot of b with its own references. It keeps a -= a and a ^= a correct, since removing
    // from a would otherwise change the very members being walked.
    std::vector<SetEntry> theirs;
    for (const SetEntry& e : set_record(vm.heap, b.as_ref()).members) {
      if (!e.value.is_undefined()) theirs.push_back(SetEntry{vm.heap.clone_value(e.value), e.hash});
    }
    std::expected<bool, RunError> status = true;
    if (op == BinaryOp::Or) {
      for (auto& e : theirs) {
        if (status) {
          // set_add takes over the reference even when it fails. The else branch therefore
          // releases just the members that were not offered to it after an earlier failure.
          auto r = set_add(cx, a.as_ref(), e.value);
          if (!r) status = std::unexpected(std::move(r.error()));
        } else {
          vm.heap.release(e.value);
        }
      }
      return status;
    }
    if (op == BinaryOp::Sub) {
      for (auto& e : theirs) {
        if (status) {
          // Removal borrows the value, so the snapshot's reference is released below in every
          // case, including after a failure.
          auto r = set_remove_value(cx, a.as_ref(), e.value);
          if (!r) status = std::unexpected(std::move(r.error()));
        }
        vm.heap.release(e.value);
      }
      return status;
    }
    if (op == BinaryOp::Xor) {
      for (auto& e : theirs) {
        if (status) {
          auto r = set_remove_value(cx, a.as_ref(), e.value);
          if (!r) {
            status = std::unexpected(std::move(r.error()));
          } else if (!*r) {
            // The member was not in a, so it is added, and set_add now owns the reference. The
            // continue skips the release below, which would drop it a second time.
            auto add = set_add(cx, a.as_ref(), e.value);
            if (!add) status = std::unexpected(std::move(add.error()));
            continue;
          }
        }
        vm.heap.release(e.value);
      }
      return status;
    }
    // &=: keep the members that the other set holds, in their order.
    std::vector<Value> mine;
    // Members to be removed are chosen from a copy, because removing them while walking a's own
    // records would disturb the walk.
    for (const SetEntry& e : set_record(vm.heap, a.as_ref()).members) {
      if (!e.value.is_undefined()) mine.push_back(vm.heap.clone_value(e.value));
    }
    for (Value m : mine) {
      if (status) {
        auto h = set_element_hash(cx, m);
        if (!h) {
          status = std::unexpected(std::move(h.error()));
        } else {
          auto in = set_contains_hashed(cx, b.as_ref(), m, *h);
          if (!in) {
            status = std::unexpected(std::move(in.error()));
          } else if (!*in) {
            auto rm = set_remove_value(cx, a.as_ref(), m);
            if (!rm) status = std::unexpected(std::move(rm.error()));
          }
        }
      }
      vm.heap.release(m);
    }
    // This branch tests against b directly, so the snapshot was not handed to anything and its
    // references are returned here.
    for (auto& e : theirs) vm.heap.release(e.value);
    return status;
  }
  if (std::holds_alternative<DictData>(d) && op == BinaryOp::Or) {
    if (!b.is_ref() || !std::holds_alternative<DictData>(vm.heap.get(b.as_ref()))) return false;
    KeyContext cx = vm_key_context(vm);
    // The pairs are copied with their own references before a is written, so d |= d does not read
    // a dict that is being changed. Keys present in both end up with the value from b.
    auto pairs = dict_clone_items(cx, b.as_ref());
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    std::size_t i = 0;
    for (; i < pairs->size(); ++i) {
      auto& [k, v] = (*pairs)[i];
      auto r = vm_dict_store(vm, a.as_ref(), k, v);
      if (!r) {
        // The failed pair i was already handed to vm_dict_store, so cleaning up starts at i + 1.
        // Pairs stored before the failure stay in a.
        for (std::size_t j = i + 1; j < pairs->size(); ++j) {
          vm.heap.release((*pairs)[j].first);
          vm.heap.release((*pairs)[j].second);
        }
        return std::unexpected(std::move(r.error()));
      }
    }
    return true;
  }
  return false;
}

}  // namespace qor::interp
