#pragma once
// The re module: its nine functions, the methods and attributes of re.Pattern and re.Match, the
// subscript of a match, and the run's cache of compiled patterns.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;
class Vm;
class CallOutcome;

// The compiled patterns of one run, by (text, flags), and the engine state of the run. It holds
// no heap references; it ends with the run (or travels with a suspended run).
struct RePatternCache;

// re.compile .. re.escape, by their code in the module (0..8).
CallOutcome re_module_call(Vm& vm, uint8_t function, ArgValues args);
// A method call on a re.Pattern or re.Match object.
CallOutcome re_pattern_call_attr(Vm& vm, HeapId pattern, StringId name, ArgValues args);
CallOutcome re_match_call_attr(Vm& vm, HeapId match, StringId name, ArgValues args);
// Attribute loads: nothing for a name the object does not have.
std::expected<std::optional<Value>, RunError> re_getattr(Heap& heap, const Interns& interns,
                                                         HeapId id, std::string_view name);
// One step of a finditer iterator: the next re.Match (a new reference) or nothing at its end.
std::expected<std::optional<Value>, RunError> re_scanner_next(Heap& heap, const Interns& interns,
                                                              HeapId scanner);
// match[key]: the key stays borrowed.
std::expected<Value, RunError> re_match_getitem(Heap& heap, const Interns& interns, HeapId match,
                                                Value key);

}  // namespace qor::interp
