#pragma once
// functools.partial objects: a callable frozen with leading positional arguments and keyword
// arguments. A partial of a partial is flattened when it is made, so calling never nests.

#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

// partial(func, *args, **keywords): a new partial object; the arguments are consumed.
std::expected<Value, RunError> partial_construct(LibContext& cx, ArgValues&& args);

// The attributes func, args (a new tuple) and keywords (a new dict); nothing for other names.
std::expected<std::optional<Value>, RunError> partial_getattr(LibContext& cx, HeapId partial,
                                                              std::string_view name);

// functools.reduce over a value iter() refused: a TypeError becomes "reduce() arg 2 must
// support iteration"; every other error passes through.
RunError reduce_not_iterable_error(RunError error);

}  // namespace qor::interp
