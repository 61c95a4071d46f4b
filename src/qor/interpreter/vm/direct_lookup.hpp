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

// `instance.name` with a new reference (a function found on the class as a new bound method);
// an error only when the bound method cannot be allocated.
std::optional<std::expected<Value, RunError>> instance_load_attr(Heap& heap, const Interns& interns,
                                                                 HeapId instance, StringId name);

// `instance.name = value` (the value is taken) when the class is no frozen dataclass.
std::optional<std::expected<void, RunError>> instance_store_attr(Heap& heap, const Interns& interns,
                                                                 HeapId instance, StringId name,
                                                                 Value value);

// What a method call `instance.name(...)` calls: a value of the instance's own namespace
// (called as it is) or of its class (called with the instance first); borrowed.
struct InstanceMember {
  Value value;
  bool from_class = false;
};
std::optional<InstanceMember> instance_member(const Heap& heap, const Interns& interns,
                                              HeapId instance, StringId name);

// An int or str key in a dict: Found with the value it binds (a new reference), Missing, or
// Undecided (another kind of key, or a stored key of equal hash whose equality is not the
// builtin one).
struct SimpleKeyItem {
  DirectFind::State state = DirectFind::State::Undecided;
  Value value;
};
SimpleKeyItem dict_get_simple(Heap& heap, const Interns& interns, HeapId dict, const Value& key);
// Replaces the value of an int or str key the dict already holds: the value is taken and the key
// given back (the dict keeps its first key object); false, nothing taken, otherwise.
bool dict_replace_simple(Heap& heap, const Interns& interns, HeapId dict, Value key, Value value);

}  // namespace qor::interp
