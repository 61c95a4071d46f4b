#pragma once
// open(): the checks of its arguments and the OS call that hands the opening to the host.

#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// The number of the open OS call.
inline constexpr uint8_t kOsFunctionOpen = 14;

// open(file, mode='r', buffering=-1, encoding=None, errors=None, newline=None, closefd=True,
// opener=None). Consumes the pack. Result: the error of the first failing check, or the OS
// call "open" whose arguments are the path text and the canonical mode text as strs.
CallOutcome builtin_open(Vm& vm, ArgValues args);

}  // namespace qor::interp
