#pragma once
// Binding a call of a base64 or binascii function: the checked native binder, then every slot
// moved into an owning holder (Undefined for an unset one), so each argument is released on
// every path out of the function.

#include <array>
#include <cstddef>
#include <expected>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/vm/vm.hpp"
#include "qor/try.hpp"

namespace qor::interp {

template <std::size_t N>
std::expected<std::array<OwnedValue, N>, RunError> bind_owned(Vm& vm, const FromArgsSpec& spec,
                                                              ArgValues&& args) {
  BoundArgs<N> bound(spec);
  QOR_TRY(bind_checked(bound, std::move(args), vm.heap, vm.interns));
  std::array<OwnedValue, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = OwnedValue(vm.heap, bound.take(i));
  return out;
}

}  // namespace qor::interp
