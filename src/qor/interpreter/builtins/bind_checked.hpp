#pragma once
// Binding of a builtin's arguments with the whole check in one step: the binder itself, every
// required parameter set, then the errors the binder defers. On failure everything bound is
// released; on success the caller takes the slots and releases the record.

#include <expected>

#include "qor/interpreter/builtins/args/bind_native.hpp"

namespace qor::interp {

template <std::size_t N>
std::expected<void, RunError> bind_checked(BoundArgs<N>& bound, ArgValues&& args, Heap& heap,
                                           const Interns& interns) {
  auto ok = bind_native_args(bound, std::move(args), heap, interns);
  for (std::size_t i = 0; ok && i < N && i < bound.spec().param_count; ++i) {
    if (bound.spec().params[i].required && !bound.is_set(i))
      ok = std::unexpected(arg_binding_error_for_param(bound.spec(), i));
  }
  if (ok) ok = take_binding_error(bound);
  if (!ok) bound.release(heap);
  return ok;
}

}  // namespace qor::interp
