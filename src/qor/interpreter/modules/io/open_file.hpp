#pragma once
// The open-file object: its attributes and methods.
//
// Content is fetched from the host at most once per open file: the first read, line read or
// seek of a readable file parks itself in `pending_read` and leaves the run as one ReadText or
// ReadBytes OS call; the answer is stored as the buffer and every later read is served from it.
// Every write is one OS call carrying the data; the count the host answers moves the position.
// A write-only file seeks locally against its known size. Checks run in the order: arguments,
// closed, mode.

#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// `file.name(*args)`; consumes the arguments.
CallOutcome open_file_call_attr(Vm& vm, HeapId file, StringId name, ArgValues args);

// `file.name` for name, closed, mode and (text files) encoding; nothing for any other name or a
// heap entry that is no open file. The value is a new reference.
std::expected<std::optional<Value>, RunError> open_file_getattr(Heap& heap, HeapId file,
                                                                std::string_view name);

}  // namespace qor::interp
