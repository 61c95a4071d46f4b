#pragma once
// The itertools module: eleven iterator kinds in one heap payload (`ItertoolsRecord`), their
// construction with argument validation, and their next step. Steps of the kinds that pull
// from other iterators occupy one level of the recursion depth, so deeply nested chains fail
// with a catchable RecursionError; searching steps test the time limit every 64 passes; the
// items a cycle saves are charged to the heap.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

// The function that makes each kind, in the module's order (the same order as the kinds).
std::expected<Value, RunError> itertools_call(LibContext& cx, ItertoolsKind which,
                                              ArgValues&& args);
// One step of an itertools object: the next item (a new reference), nothing at the end, or the
// error of the step.
std::expected<std::optional<Value>, RunError> itertools_next(LibContext& cx, HeapId it);
// "itertools.count", "itertools.repeat", ...
std::string_view itertools_type_name(ItertoolsKind kind);
// The remaining count of a repeat with a count; 0 for every other object.
uint64_t itertools_length_hint(const ItertoolsRecord& rec);

}  // namespace qor::interp
