#pragma once
// The functions of the collections module that are module-function values (the types deque,
// defaultdict and Counter are type values): collections.namedtuple.

#include <cstdint>
#include <expected>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Vm;
class CallOutcome;

// Function 0: namedtuple(typename, field_names, *, rename=False, defaults=None, module=None), a
// new named-tuple class. The arguments are consumed on every path.
std::expected<Value, RunError> collections_call(Vm& vm, uint8_t function, ArgValues&& args);

// A class made by collections.namedtuple called to make a value; the arguments are consumed.
CallOutcome namedtuple_class_call(Vm& vm, HeapId cls, ArgValues args);

}  // namespace qor::interp
