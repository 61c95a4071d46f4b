#pragma once
// open(): the checks of its arguments and the OS call that hands the opening to the host.

#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// open(file, mode='r', buffering=-1, encoding=None, errors=None, newline=None, closefd=True,
// opener=None). Consumes the pack. Result: the error of the first failing check, or the `Open`
// OS call with the path text and the parsed mode.
CallOutcome builtin_open(Vm& vm, ArgValues args);

}  // namespace qor::interp
