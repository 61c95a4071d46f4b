#pragma once
// What the value protocols (equality, ordering, repr and str) need of the running interpreter:
// the run's heap and interned strings, and the hooks through which the virtual machine lends
// them its services. The virtual machine fills the hooks; tests fill them with fakes.

#include <functional>
#include <optional>

#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/heap/accessors.hpp"

namespace qor::interp {

class Heap;
class Interns;

struct ProtocolHooks {
  // Runs a callable of the program (a class's "__eq__", "__repr__" or "__str__") to completion
  // in a nested call; consumes the arguments. Unset: such a call is an internal failure.
  CallFromNative call;
  // The name of a compiled function; nothing for an id beyond the function table.
  std::function<std::optional<StringId>(FunctionId)> function_name;
};

struct ValueContext {
  Heap& heap;
  const Interns& interns;
  const ProtocolHooks& hooks;

  // The call hook; when none was lent, one that releases the arguments and reports the
  // internal failure "program call without a virtual machine".
  const CallFromNative& program_call() const;
};

}  // namespace qor::interp
