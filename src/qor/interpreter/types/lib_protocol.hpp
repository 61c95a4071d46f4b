#pragma once
// The library containers over the containers' context: one record of hooks per run serves
// both. Iteration, equality, the deadline and calls come from the container context; the
// iteration protocol reaches the itertools steps through the context's itertools hooks.

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

using CallMany = std::function<std::expected<Value, RunError>(
    Value callable, std::vector<Value> args, std::string_view label)>;

// A library context whose hooks use `cx` (which must outlive it); `call_many` makes calls with
// any number of positional values (starmap).
LibContext lib_context_over(ContainerContext& cx, CallMany call_many);
// Points the container context's itertools hooks at the itertools steps run with `lib`.
void connect_itertools(ContainerContext& cx, LibContext& lib);

}  // namespace qor::interp
