// The numeric builtin functions as the machine calls them: the arguments are checked and bound
// here, the bodies are those of the numeric builtins.

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/numeric_builtins.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/vm/builtin_calls.hpp"

namespace qor::interp {

namespace {

using Unary = BuiltinResult (*)(Heap&, const Interns&, const Value&);

// Runs a builtin of exactly one argument. `exactly_one_arg` takes over the pack and reports a
// wrong call under `name`; the body then borrows the value, so its count stays with this function
// until the body returns.
CallOutcome unary(Vm& vm, ArgValues& args, std::string_view name, Unary body) {
  auto x = exactly_one_arg(std::move(args), name, vm.heap);
  if (!x) return CallOutcome::err(std::move(x.error()));
  BuiltinResult r = body(vm.heap, vm.interns, *x);
  // Released before the result is looked at, so the argument is given back when the body fails as
  // well.
  vm.heap.release(*x);
  return CallOutcome::from(std::move(r));
}

// Checks the pack by hand instead of through a descriptor: two positional values and no keyword,
// or the pack is released and the call refused.
CallOutcome divmod(Vm& vm, ArgValues& args) {
  std::size_t given = args.positional_count();
  if (given != 2 || args.keyword_count() != 0) {
    args.release(vm.heap);
    return CallOutcome::err(arg_count_error("divmod", 2, given));
  }
  Value a = args.positional(0), b = args.positional(1);
  // `a` and `b` now carry the pack's counts; emptying it keeps a later release of `args` from
  // dropping them twice.
  args = ArgValues();
  BuiltinResult r = builtin_divmod(vm.heap, vm.interns, a, b);
  vm.heap.release(a);
  vm.heap.release(b);
  return CallOutcome::from(std::move(r));
}

CallOutcome round(Vm& vm, ArgValues& args) {
  BoundArgs<2> bound(sig::kRound);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return CallOutcome::err(std::move(ok.error()));
  // The values stay in the slots of `bound` while the body reads them, so there is no release by
  // hand as in `unary`.
  BuiltinResult r = builtin_round(vm.heap, vm.interns, bound.slots[0], bound.slots[1]);
  return CallOutcome::from(std::move(r));
}

CallOutcome pow(Vm& vm, ArgValues& args) {
  BoundArgs<3> bound(sig::kPow);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return CallOutcome::err(std::move(ok.error()));
  BuiltinResult r =
      builtin_pow(vm.heap, vm.interns, bound.slots[0], bound.slots[1], bound.slots[2]);
  return CallOutcome::from(std::move(r));
}

}  // namespace

// An empty result means that `f` is not one of these builtins; `args` is then untouched, and the
// caller can still use it elsewhere.
std::optional<CallOutcome> vm_call_numeric_builtin(Vm& vm, BuiltinFunction f, ArgValues& args) {
  switch (f) {
    case BuiltinFunction::Abs:
      return unary(vm, args, "abs", &builtin_abs);
    case BuiltinFunction::Bin:
      return unary(vm, args, "bin", &builtin_bin);
    case BuiltinFunction::Oct:
      return unary(vm, args, "oct", &builtin_oct);
    case BuiltinFunction::Hex:
      return unary(vm, args, "hex", &builtin_hex);
    case BuiltinFunction::Chr:
      return unary(vm, args, "chr", &builtin_chr);
    case BuiltinFunction::Ord:
      return unary(vm, args, "ord", &builtin_ord);
    case BuiltinFunction::Round:
      return round(vm, args);
    case BuiltinFunction::Divmod:
      return divmod(vm, args);
    case BuiltinFunction::Pow:
      return pow(vm, args);
    default:
      return std::nullopt;
  }
}

}  // namespace qor::interp
