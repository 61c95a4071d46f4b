#pragma once
// What the container operations need of the running program, in one record the virtual machine
// fills once per run: the hashing, equality and deadline hooks of `KeyContext`, the call from
// native code (key functions, `__iter__`, `__next__`, `__index__`, default factories), the
// interpreter's ordering, repr text, and the + and - operators that Counter counts use.
// Operations on itertools objects are reached through two hooks as well, so that the iteration
// protocol does not depend on the itertools module.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/types/key_ops.hpp"
#include "qor/interpreter/types/sort.hpp"

namespace qor::interp {

struct ContainerContext : KeyContext {
  // Calls a callable from native code to completion; consumes the arguments.
  CallFromNative call;
  // The interpreter's ordering of two values (runs no program code).
  std::function<std::expected<Ordering, RunError>(const Value&, const Value&)> cmp;
  // repr() text of a value; may run a program `__repr__`.
  std::function<std::expected<std::string, RunError>(const Value&)> repr;
  // a + b (op '+') or a - b (op '-'), with the reflected forms; may run program code.
  std::function<std::expected<Value, RunError>(const Value&, const Value&, char op)> arith;
  // One step of an itertools object (a new reference, or nothing at its end).
  std::function<std::expected<std::optional<Value>, RunError>(HeapId)> itertools_next;
  // The machine's direct key call for sorts (see `SortHooks::call_key`); unset, keys go through
  // `call`.
  SortHooks::KeyCall call_key = nullptr;
  void* key_context = nullptr;

  ArgConvertContext convert() const { return ArgConvertContext{heap, interns, call}; }
  // The sorting engine's hooks, over this context's ordering, call and deadline.
  SortHooks sort_hooks();
};

// Calls `callable` (borrowed) with the given arguments (consumed) under `label`.
std::expected<Value, RunError> call_native(ContainerContext& cx, const Value& callable,
                                           NativeCallArgs args, std::string_view label);

// True for a StopIteration that a handler could catch.
bool is_stop_iteration(const RunError& e);

}  // namespace qor::interp
