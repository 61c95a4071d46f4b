#pragma once
// The calls the machine makes into the builtin functions and type constructors, the layer above
// it: declared here, defined in builtins/ (call_builtin.cpp, call_numeric.cpp,
// call_iteration.cpp, call_type.cpp). The builtins call back into the machine through
// object_protocol.hpp; this header is the only way down from the machine to them.

#include <optional>

#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp {

CallOutcome vm_call_builtin_function(Vm& vm, BuiltinFunction f, ArgValues args);
// The numeric builtins (abs, bin, oct, hex, chr, ord, round, divmod, pow) and the iteration
// builtins (sum, min, max, sorted, map, filter, zip, enumerate, reversed, any, all, iter,
// next): nothing when f is not one of them, the arguments then untouched.
std::optional<CallOutcome> vm_call_numeric_builtin(Vm& vm, BuiltinFunction f, ArgValues& args);
std::optional<CallOutcome> vm_call_iteration_builtin(Vm& vm, BuiltinFunction f, ArgValues& args);
VmResult vm_call_builtin_type(Vm& vm, Type t, ArgValues args);
// What type(v) answers for one value (a new reference); v stays the caller's.
Value type_of_value(Vm& vm, const Value& v);
// The run's shared timezone.utc object (a new reference).
VmResult vm_timezone_utc(Vm& vm);

}  // namespace qor::interp
