#pragma once
// Conversions between interpreter values and host object trees (plumo_object.hpp).
//
// `plumo_from_value` turns an interpreter value into such a tree (it never fails: what has no
// structural form becomes `Repr`, nesting beyond the recursion limit `Repr "<deeply nested>"`,
// and a container met again while it is being converted a `Cycle`). `plumo_into_value` turns a
// tree into a value in the run's heap, or refuses it with a short text that the caller wraps in
// its own message.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/plumo_object.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {

// ---- conversion context -------------------------------------------------------------------

// What the conversions need of the run besides its heap and strings: repr() of a value (which
// may run program code) and the hooks through which dict and set keys are hashed and compared.
// The virtual machine supplies them; absent hooks fall back to the built-in behaviour (the
// default repr of a value, hashing and equality of built-in keys only).
struct BridgeHooks {
  std::function<std::expected<std::string, RunError>(Value)> repr;
  std::function<std::expected<std::optional<StoredHash>, RunError>(const Value&)> hash;
  std::function<std::expected<bool, RunError>(const Value&, const Value&)> eq;
  // The name of a compiled function (coroutine reprs).
  std::function<std::string(FunctionId)> function_name;
};

struct BridgeContext {
  Heap& heap;
  const Interns& interns;
  BridgeHooks hooks;
  // Nesting levels already in use (the machine's recursion depth): a conversion nests at most
  // up to the recursion limit counting these.
  std::size_t base_depth = 0;
};

// ---- interpreter value -> host object -----------------------------------------------------

// Converts one value; the caller keeps its reference. Never fails.
PlumoObject plumo_from_value(BridgeContext& cx, Value v);

// The placeholder of a container met again while it is converted.
std::string_view cycle_placeholder(HeapKind kind);

// ---- host object -> interpreter value -----------------------------------------------------

struct ConversionFailure {
  enum class Kind : uint8_t { Refusal, Resource };
  Kind kind = Kind::Refusal;
  std::string text;                       // the refusal text, or the limit's text
  std::optional<ResourceError> resource;  // the exceeded limit, when one was
};

// Converts a tree into a value that owns one reference to any heap object it names; consumes
// the tree. On failure nothing converted survives.
std::expected<Value, ConversionFailure> plumo_into_value(BridgeContext& cx, PlumoObject obj);

}  // namespace qor::interp
