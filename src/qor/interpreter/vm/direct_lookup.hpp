#pragma once
// The lookups the machine answers itself, without the attribute and subscript protocols, when
// no program code can take part: instance attributes and methods by interned name, and dict
// items under int and str keys. A namespace stores a name under its interned id whenever it has
// one, so keys are compared by identity first and by text only otherwise; a key's hash is that
// of the hashing protocol: a table read for an interned str, the cached hash of a str object,
// the value itself for an int. Each function answers exactly what the
// protocol answers for the same operands, or nothing where the protocol has more to do (a name
// found nowhere, "__class__", a frozen dataclass, a missing dict key, a key whose equality is
// not the builtin one), and the caller then hands the operation to the protocol unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;
struct DictRecord;

// Where a key stands in a dict or namespace when only builtin equality is used.
struct DirectFind {
  enum class State : uint8_t { Found, Missing, Undecided };
  State state = State::Undecided;
  std::size_t pos = 0;  // Found: the entry
};
DirectFind find_simple_key(const DictRecord& d, const Value& key, StoredHash hash, const Heap& heap,
                           const Interns& interns);

// The hash of an int, an interned str or a str object (cached on it as the hashing protocol
// caches it); nothing for any other value.
std::optional<StoredHash> simple_key_hash(const Value& key, Heap& heap, const Interns& interns);

// Where one attribute instruction last found its name: the entry position in the instance's
// namespace (`own`) and in its class's namespace (`cls`). Instances of one class mostly set their
// attributes in the same order, so the positions repeat. A hint is only a place to look first:
// each use checks that the entry there still holds the name, so a stale hint, or one left by
// another instruction, another instance or another run, only misses and is written again.
struct AttrHint {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t own = kNone;
  uint32_t cls = kNone;
};
// Namespaces of at most this many entries are scanned for a name rather than probed: when all
// their keys are interned names (an interned text has exactly one id), the name is there only
// under its own id, and its absence is known without the name's hash.
inline constexpr std::size_t kScannedNamespace = 8;

// The hint slots: a small table per thread, indexed by the instruction's address. The entries
// are trivial and constant-initialised, so access needs no guard.
inline constinit thread_local AttrHint t_attr_hints[1024];
[[gnu::always_inline]] inline AttrHint& attr_hint(const uint8_t* instruction) {
  auto a = reinterpret_cast<uintptr_t>(instruction);
  return t_attr_hints[(a ^ (a >> 10)) & 1023];
}

// Same variant and payload bytes, as `Value::bits_equal` decides it, compared as two words (a
// value has no padding).
[[gnu::always_inline]] inline bool same_value_bits(const Value& a, const Value& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  return x[0] == y[0] && x[1] == y[1];
}

// `instance.name` with a new reference (a function found on the class as a new bound method);
// an error only when the bound method cannot be allocated.
std::optional<std::expected<Value, RunError>> instance_load_attr(Heap& heap, const Interns& interns,
                                                                 HeapId instance, StringId name,
                                                                 AttrHint* hint = nullptr);

// `instance.name = value` (the value is taken) when the class is no frozen dataclass.
std::optional<std::expected<void, RunError>> instance_store_attr(Heap& heap, const Interns& interns,
                                                                 HeapId instance, StringId name,
                                                                 Value value,
                                                                 AttrHint* hint = nullptr);

// What a method call `instance.name(...)` calls: a value of the instance's own namespace
// (called as it is) or of its class (called with the instance first); borrowed.
struct InstanceMember {
  Value value;
  bool from_class = false;
};
std::optional<InstanceMember> instance_member(const Heap& heap, const Interns& interns,
                                              HeapId instance, StringId name,
                                              AttrHint* hint = nullptr);

// An int or str key in a dict: Found with the value it binds (a new reference), Missing, or
// Undecided (another kind of key, or a stored key of equal hash whose equality is not the
// builtin one).
struct SimpleKeyItem {
  DirectFind::State state = DirectFind::State::Undecided;
  Value value;
};
SimpleKeyItem dict_get_simple(Heap& heap, const Interns& interns, HeapId dict, const Value& key);
// Where an int or str element stands in a set or frozenset, with its hash: Found (`at.pos` the
// member), Missing, or Undecided as for dict keys.
struct SimpleSetFind {
  DirectFind at;
  StoredHash hash = 0;
};
SimpleSetFind set_find_simple(Heap& heap, const Interns& interns, HeapId set, const Value& key);

// `dict[key] += k` where the dict holds the int or str key bound to an int and the sum stays
// within 64 bits: the entry's value becomes the sum in place (what reading, adding and storing
// back leaves); false, nothing changed, otherwise. The key is borrowed.
bool dict_add_int_simple(Heap& heap, const Interns& interns, HeapId dict, const Value& key,
                         int64_t k);

// Replaces the value of an int or str key the dict already holds: the value is taken and the key
// given back (the dict keeps its first key object); false, nothing taken, otherwise.
bool dict_replace_simple(Heap& heap, const Interns& interns, HeapId dict, Value key, Value value);

}  // namespace qor::interp
