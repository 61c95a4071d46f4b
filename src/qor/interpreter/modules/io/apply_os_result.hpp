#pragma once
// Applying the host's answer to a suspended OS call that parked a continuation.
//
// A read answer becomes the file's buffer and serves the parked read; a write answer (the count
// written) moves the file's position. An exception answer undoes what the call had started: the
// parked read is dropped (the next read asks again) and a write leaves the position and size as
// they were. Answers that break the file's invariants (a read answered with the wrong kind of
// value, a negative count) are internal errors, which end the run.
//
// The pending result keeps its file reference throughout; the caller clears it afterwards.

#include <expected>

#include "qor/interpreter/vm/pending_os_result.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// The answer was an exception: restores the file as the call found it.
void undo_os_call(Heap& heap, const PendingOsResult& pending);

// The answer converted to `value` (consumed): the call's result, a catchable exception raised
// at the call, or an internal error. `ListdirNames` is applied before conversion.
std::expected<Value, RunError> apply_os_value(Vm& vm, const PendingOsResult& pending, Value value);

}  // namespace qor::interp
