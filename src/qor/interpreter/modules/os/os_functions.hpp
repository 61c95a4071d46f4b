#pragma once
// The os module's functions that touch the outside world. None of them accesses anything: each
// checks and converts its arguments and leaves the run as one OS call, whose answer becomes its
// result (fspath alone is computed here). Descriptors, dir_fd and not following links are
// refused with NotImplementedError before any OS call.

#include <cstdint>
#include <expected>

#include "qor/interpreter/core/plumo_object.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// The function numbers, in the order of the module's name table.
enum class OsModuleFunction : uint8_t {
  Getenv = 0,
  Listdir = 1,
  Stat = 2,
  Mkdir = 3,
  Makedirs = 4,
  Remove = 5,
  Unlink = 6,
  Rmdir = 7,
  Rename = 8,
  Replace = 9,
  Fspath = 10,
};

// `os.<function>(*args, **kwargs)`; consumes the arguments.
CallOutcome os_module_call(Vm& vm, OsModuleFunction function, ArgValues args);

// The host's answer to os.listdir cut to the final names of its paths; a RuntimeError raised at
// the call when it is no list of str and Path objects.
std::expected<void, RunError> cut_listdir_names(PlumoObject& answer);

}  // namespace qor::interp
