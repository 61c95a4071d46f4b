#pragma once
// Binding the arguments of one call to the parameter slots of a native callable.
//
// The caller makes a fresh `BoundArgs<N>` for the callable's signature and hands it and the
// call's arguments to `bind_checked`, which binds them, checks that every required slot is set
// and raises the errors the binder defers; then the body takes the slots it keeps. Binding takes
// ownership of every argument value: what it does not store in the record it releases, on
// success and on failure alike. The record owns what it stores: once bound, it releases every
// slot still set and the surplus arguments when it goes out of scope, on every exit path, so a
// body never releases it by hand (`release()` does it earlier, and the destructor then finds
// nothing left). The steps of `bind_checked` are public too (`bind_native_args`,
// `arg_binding_error_for_param`, `take_binding_error`) for bodies that check slots one by one.
//
// Success allocates nothing: slots are a fixed array, keywords are matched by interned id, and
// message texts and the deferred-error record exist only once something fails.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/builtins/args/spec.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

// Errors of styles Anonymous and Positional that are raised only after every argument was seen;
// each keeps the first error of its kind.
struct DeferredArgErrors {
  std::optional<RunError> unexpected_keyword;
  std::optional<RunError> name_and_position;
};

// The part of a bound-argument record that does not depend on the parameter count.
struct BoundRest {
  std::vector<Value> extra_positional;
  std::vector<std::pair<Value, Value>> extra_keywords;
  const FromArgsSpec* spec = nullptr;
  std::unique_ptr<DeferredArgErrors> deferred;
  // The heap of the values held, set by binding; nothing to release before that.
  Heap* heap = nullptr;

  void release(Heap& heap);
};

template <std::size_t N>
struct BoundArgs {
  static_assert(N >= 1 && N <= kMaxParams);
  explicit BoundArgs(const FromArgsSpec& s) { rest.spec = &s; }
  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;
  ~BoundArgs() {
    if (rest.heap) release(*rest.heap);
  }

  std::array<Value, N> slots{};  // Undefined = unset
  BoundRest rest;

  const FromArgsSpec& spec() const { return *rest.spec; }
  bool is_set(std::size_t i) const { return !slots[i].is_undefined(); }
  // Takes slot i out of the record (Undefined when it was unset).
  Value take(std::size_t i) { return std::exchange(slots[i], Value()); }
  // Releases every set slot, the surplus arguments and the deferred errors.
  void release(Heap& heap);
};

// The name of one keyword argument. `Owned` views the text of a heap str key, which stays alive
// while the binder holds the key.
struct KeywordName {
  enum class Kind : uint8_t { Interned, Owned, NotAString };
  Kind kind = Kind::NotAString;
  StringId id{0};
  std::string_view text;
};
KeywordName keyword_name_from_value(Value key, const Heap& heap);
std::string_view keyword_name_text(const KeywordName& name, const Interns& interns);

// The binding algorithm over a slot array with one slot per parameter of the signature.
std::expected<void, RunError> bind_native_args_slots(const FromArgsSpec& spec,
                                                     std::span<Value> slots, BoundRest& rest,
                                                     ArgValues&& args, Heap& heap,
                                                     const Interns& interns);

template <std::size_t N>
std::expected<void, RunError> bind_native_args(BoundArgs<N>& bound, ArgValues&& args, Heap& heap,
                                               const Interns& interns) {
  return bind_native_args_slots(bound.spec(), bound.slots, bound.rest, std::move(args), heap,
                                interns);
}

#define QOR_BIND_NATIVE_INSTANCE(n)                                                                \
  inline std::expected<void, RunError> bind_native_args_##n(BoundArgs<n>& bound, ArgValues&& args, \
                                                            Heap& heap, const Interns& interns) {  \
    return bind_native_args(bound, std::move(args), heap, interns);                                \
  }                                                                                                \
  inline void release_bound_args_##n(BoundArgs<n>& bound, Heap& heap) { bound.release(heap); }
QOR_BIND_NATIVE_INSTANCE(1)
QOR_BIND_NATIVE_INSTANCE(2)
QOR_BIND_NATIVE_INSTANCE(3)
QOR_BIND_NATIVE_INSTANCE(4)
QOR_BIND_NATIVE_INSTANCE(5)
QOR_BIND_NATIVE_INSTANCE(6)
QOR_BIND_NATIVE_INSTANCE(7)
QOR_BIND_NATIVE_INSTANCE(8)
#undef QOR_BIND_NATIVE_INSTANCE

// The missing-argument error of parameter i, raised by a build step.
RunError arg_binding_error_for_param(const FromArgsSpec& spec, std::size_t i);

// The record's deferred errors, created on first use.
DeferredArgErrors& deferred_errors_get(BoundRest& rest);

// Takes the deferred errors out: the name-and-position error first, then the unexpected one.
std::expected<void, RunError> take_binding_error(BoundRest& rest);
template <std::size_t N>
std::expected<void, RunError> take_binding_error(BoundArgs<N>& bound) {
  return take_binding_error(bound.rest);
}

void release_slots(std::span<Value> slots, Heap& heap);

// Binds `args` into `bound`, then checks that every required parameter is set, then takes the
// errors the binder deferred: the first failure of the three. What was bound stays in the
// record, which releases it.
template <std::size_t N>
std::expected<void, RunError> bind_checked(BoundArgs<N>& bound, ArgValues&& args, Heap& heap,
                                           const Interns& interns) {
  auto ok = bind_native_args(bound, std::move(args), heap, interns);
  for (std::size_t i = 0; ok && i < N && i < bound.spec().param_count; ++i) {
    if (bound.spec().params[i].required && !bound.is_set(i))
      ok = std::unexpected(arg_binding_error_for_param(bound.spec(), i));
  }
  if (ok) ok = take_binding_error(bound);
  return ok;
}

template <std::size_t N>
void BoundArgs<N>::release(Heap& heap) {
  release_slots(slots, heap);
  rest.release(heap);
}

}  // namespace qor::interp
