#pragma once
// Method calls on Path values: the pure methods answer at once; the file-system methods check
// their arguments and leave the run as one OS call whose path is the receiver's text. A failed
// check raises at the call and makes no OS call.

#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// `path.name(*args, **kwargs)`; consumes the arguments.
CallOutcome path_call_attr(Vm& vm, HeapId path, StringId name, ArgValues args);

}  // namespace qor::interp
