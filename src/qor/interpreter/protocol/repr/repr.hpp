#pragma once
// repr() and str() of every interpreter value.
//
// One family of writers, generic over a text sink (repr/text_sink.hpp): immediates are written
// directly; a heap object goes through the in-progress set (a container met again inside itself
// prints a marker) and then to the writer of its kind. Container writers count their nesting on
// the run's recursion depth and print "..." at the limit (and at the native bound
// `kMaxNativeNesting`, whatever the limit), so a deep structure never exhausts the native stack;
// long containers check the time limit every 64 items and end with ", ...[timeout]" when it has
// passed (recording the overrun so the run still fails).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/protocol/protocol_context.hpp"
#include "qor/interpreter/protocol/repr/text_sink.hpp"

namespace qor::interp {

struct HeapIdHash {
  std::size_t operator()(HeapId id) const { return std::hash<uint64_t>()(raw(id)); }
};
// The heap objects whose repr is being written at the moment.
using ReprVisited = std::unordered_set<HeapId, HeapIdHash>;

// The text of the internal failure a refusing sink turns into.
inline constexpr std::string_view kSinkFailureText =
    "unexpected formatting error: an error occurred when formatting an argument";

// Appends the repr of `v` (borrowed) to `sink`.
std::expected<void, RunError> repr_value(const ValueContext& cx, const Value& v, TextSink& sink,
                                         ReprVisited& visited);

// The bounded repr used inside messages: at most `budget` bytes of text, followed by "…" when
// it was cut. Only the writer's own budget failure is absorbed; every other error (time and
// memory limits, internal failures, exceptions of a program `__repr__`) is returned.
std::expected<std::string, RunError> repr_text(const ValueContext& cx, const Value& v,
                                               std::size_t budget);

// repr() as owned text and as a new str value. A text that would pass the run's memory bound
// (the max memory, else the absolute cap) is the MemoryError of the memory limit.
std::expected<std::string, RunError> repr_plain(const ValueContext& cx, const Value& v);
std::expected<Value, RunError> repr_as_str(const ValueContext& cx, const Value& v);

// str(): a str value unchanged (a new count), an instance's "__str__" when its class defines
// one, the str form of kinds that have their own, else the repr. The result is a new value.
std::expected<Value, RunError> py_str(const ValueContext& cx, const Value& v);
// The str() text of an exception: the repr of the message for a KeyError, else the message.
std::string exception_str_text(const SimpleException& exc);

// The text of a str value (borrowed), or TypeError "expected string, not {}".
std::expected<std::string_view, RunError> expect_str(const Value& v, const Heap& heap,
                                                     const Interns& interns);
// An owned copy of that text; `v` (owned) is released either way.
std::expected<std::string, RunError> take_str_text(Value v, Heap& heap, const Interns& interns);

// The bare name of a module function ("floor", "b64encode", "namedtuple").
std::string module_function_name(ModuleFunction f);

}  // namespace qor::interp
