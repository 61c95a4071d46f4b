#pragma once
// What the hashed containers need of the rest of the interpreter: hashing a key, the equality
// protocol that may run program code, and the deadline test. The virtual machine supplies the
// three hooks; the containers add the built-in shortcuts that never run program code.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

struct KeyContext {
  Heap& heap;
  const Interns& interns;
  // The value's stored hash; nothing when its type is unhashable. May run a program `__hash__`.
  std::function<std::expected<std::optional<StoredHash>, RunError>(const Value&)> hash;
  // `__eq__` dispatch followed by truthiness, stored key on the left. May run program code.
  std::function<std::expected<bool, RunError>(const Value&, const Value&)> eq;
  // The run's time-limit test: an uncatchable TimeoutError once the deadline has passed.
  std::function<std::expected<void, RunError>()> deadline;
};

// Equality without program code: true for identical values and for equal built-in ints, bools,
// floats, strs and bytes; false for two such values that differ; nothing when deciding needs
// the equality protocol.
std::optional<bool> builtin_key_eq(const Value& a, const Value& b, const Heap& heap,
                                   const Interns& interns);

// A value whose equality with another simple value never runs program code: not a heap
// reference, or a heap str, bytes, range or big int.
bool is_simple_key(const Value& v, const Heap& heap);

// Hashes a key; an unhashable one gives TypeError "cannot use '<type>' as a <role>
// (unhashable type: '<part>')", where <part> is the innermost unhashable item of a tuple
// (when `name_inner_part`) or the value's own type.
std::expected<StoredHash, RunError> hash_key(KeyContext& cx, const Value& key,
                                             std::string_view role, bool name_inner_part);

}  // namespace qor::interp
