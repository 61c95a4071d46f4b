#pragma once
// The argument pack of a method call made from what an object holds: the receiver goes before
// the positional arguments. The one- and two-value packs stay free of any vector, so calling a
// method with up to one argument allocates nothing for its arguments.

#include "qor/interpreter/builtins/args/arg_values.hpp"

namespace qor::interp {

// The pack with `first` (its count passes to the pack) before the positional arguments of
// `args` (consumed).
ArgValues args_with_receiver(Value first, ArgValues args);

}  // namespace qor::interp
