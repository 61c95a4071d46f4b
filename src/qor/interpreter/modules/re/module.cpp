// The re module functions and the methods of re.Pattern: argument binding in Python's order
// (pattern and flags first, then the function's own integer, then the replacement, then the
// subject), then the operations.

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/re/re_internal.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/text_building.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

namespace {

using re::Result;

// Slot order matches the indexes in sub_call: pattern 0, repl 1, string 2, count 3, flags 4. The
// bracketed ones are optional, and sub_call requires the first three.
inline constexpr FromArgsSpec kReSub =
    make_spec("sub", "pattern, repl, string, [count], [flags]", ArgStyle::Def);

// The argument slots of one call, indexed by position in the signature, so N has to equal the
// number of parameters in the spec: 3 for search, 5 for sub.
template <std::size_t N>
struct Bound {
  BoundArgs<N> args;
  Heap& heap;
  Bound(const FromArgsSpec& spec, Heap& h) : args(spec), heap(h) {}
};

// Binds and checks the required parameters (the first `required` slots).
template <std::size_t N>
std::expected<void, RunError> bind(Bound<N>& b, ArgValues&& args, Vm& vm, std::size_t required) {
  QOR_TRY(bind_native_args(b.args, std::move(args), vm.heap, vm.interns));
  // The lowest empty slot is reported first, so sub() called with only a pattern complains about
  // repl, not string. A missing parameter also wins over whatever take_binding_error returns
  // below.
  for (std::size_t i = 0; i < required; ++i) {
    if (!b.args.is_set(i)) return std::unexpected(arg_binding_error_for_param(b.args.spec(), i));
  }
  return take_binding_error(b.args);
}

// Tells whether str_text finds a text in the value; the sub paths test this before they
// dereference its result.
bool is_str(Vm& vm, Value v) { return str_text(v, vm.heap, vm.interns).has_value(); }

// Shared by re.sub and Pattern.sub, which return it for every replacement that is not a str.
RunError callable_repl_error() {
  return RunError::exc(ExcType::TypeError, "callable replacement is not yet supported in re.sub()");
}

Result compile_call(Vm& vm, ArgValues&& args) {
  Bound<2> b(sig::kReCompile, vm.heap);
  QOR_TRY(bind(b, std::move(args), vm, 1));
  // resolve_pattern takes ownership of both values, hence take(). Flags that were not given arrive
  // as undefined and count as 0.
  auto p = QOR_TRY(re::resolve_pattern(vm, b.args.take(0), b.args.take(1)));
  if (auto object = p.object()) {
    // Compiling a compiled pattern returns the same object. p drops its own reference when it goes
    // out of scope, so the result needs one of its own.
    vm.heap.inc_ref(*object);
    return Value::ref(*object);
  }
  // A new object with its own copy of the record; the compiled expressions are shared.
  auto rec = std::make_unique<RePatternRecord>(p.compiled());
  auto id = vm.heap.alloc(RePatternData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// search, match, fullmatch, findall, finditer: (pattern, string, flags).
Result search_like(Vm& vm, uint8_t function, ArgValues&& args) {
  // Indexed by the function code: 1 search, 2 match, 3 fullmatch, 4 findall, 7 finditer. The null
  // entries 0, 5 and 6, and code 8 past the end, must not arrive here; re_module_call sends them
  // to their own functions.
  static constexpr const FromArgsSpec* kSpecs[] = {
      nullptr,          &sig::kReSearch, &sig::kReMatch, &sig::kReFullmatch,
      &sig::kReFindall, nullptr,         nullptr,        &sig::kReFinditer};
  Bound<3> b(*kSpecs[function], vm.heap);
  QOR_TRY(bind(b, std::move(args), vm, 2));
  // The pattern and flags are resolved before the subject is looked at, so an invalid pattern is
  // reported even when the subject has the wrong type.
  auto p = QOR_TRY(re::resolve_pattern(vm, b.args.take(0), b.args.take(2)));
  // Read in place, not taken: the value stays in b until the operation returns, and text is a view
  // of its characters.
  Value subject = b.args.slots[1];
  std::string_view text = QOR_TRY(re::check_subject_str(vm, subject));
  switch (function) {
    case 1:
      return re::pattern_single(vm, p.compiled(), re::Form::Search, subject, text);
    case 2:
      return re::pattern_single(vm, p.compiled(), re::Form::Match, subject, text);
    case 3:
      return re::pattern_single(vm, p.compiled(), re::Form::Fullmatch, subject, text);
    case 4:
      return re::pattern_findall(vm, p.compiled(), subject, text);
    default:
      return re::pattern_finditer(vm, p.compiled(), subject, text);
  }
}

Result split_call(Vm& vm, ArgValues&& args) {
  Bound<4> b(sig::kReSplit, vm.heap);
  QOR_TRY(bind(b, std::move(args), vm, 2));
  auto p = QOR_TRY(re::resolve_pattern(vm, b.args.take(0), b.args.take(3)));
  // An absent maxsplit becomes 0, which pattern_split treats as no limit; a negative one yields
  // the whole subject as a single item.
  int64_t maxsplit = QOR_TRY(re::int_arg(vm, b.args.slots[2]));
  std::string_view text = QOR_TRY(re::check_subject_str(vm, b.args.slots[1]));
  return re::pattern_split(vm, p.compiled(), b.args.slots[1], text, maxsplit);
}

Result sub_call(Vm& vm, ArgValues&& args) {
  Bound<5> b(kReSub, vm.heap);
  QOR_TRY(bind(b, std::move(args), vm, 3));
  auto p = QOR_TRY(re::resolve_pattern(vm, b.args.take(0), b.args.take(4)));
  int64_t count = QOR_TRY(re::int_arg(vm, b.args.slots[3]));
  // The replacement is checked after count and before the subject, so with both of the wrong type
  // the replacement's error is the one raised.
  if (!is_str(vm, b.args.slots[1])) return std::unexpected(callable_repl_error());
  Value subject = b.args.slots[2];
  std::string_view text = QOR_TRY(re::check_subject_str(vm, subject));
  // A negative count replaces nothing and hands back the subject itself, but only after all
  // arguments have been checked. A count of 0 goes on and replaces every match.
  if (count < 0) return vm.heap.clone_value(subject);
  std::string_view repl = *str_text(b.args.slots[1], vm.heap, vm.interns);
  return re::pattern_sub(vm, p.compiled(), repl, subject, text, count);
}

Result escape_call(Vm& vm, ArgValues&& args) {
  Bound<1> b(sig::kReEscape, vm.heap);
  QOR_TRY(bind(b, std::move(args), vm, 1));
  auto text = str_text(b.args.slots[0], vm.heap, vm.interns);
  if (!text) {
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("decoding to str: need a bytes-like object, {} found",
                                        b.args.slots[0].type_name(vm.heap, vm.interns))));
  }
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$.&~# \t\n\v\f\r\\";
  std::string out;
  // Worst case: each character gains a backslash, so the string does not have to grow again in the
  // loop.
  out.reserve(text->size() * 2);
  for (char c : *text) {
    if (c != '\0' && kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return string_to_str_value(std::move(out), vm.heap);
}

// The one-subject methods: exactly one positional argument.
Result pattern_method(Vm& vm, HeapId id, std::string_view n, ArgValues&& args) {
  std::string display = fmt::format("Pattern.{}", n);
  // Holds a reference to the pattern object until the method returns, because p below refers
  // straight into that object's record.
  OwnedValue self(vm.heap, vm.heap.clone_value(Value::ref(id)));
  if (n == "split" || n == "sub") {
    CompiledPattern& p = *std::get<RePatternData>(vm.heap.get_mut(id)).rec;
    if (n == "split") {
      Bound<2> b(sig::kPatternSplit, vm.heap);
      QOR_TRY(bind(b, std::move(args), vm, 1));
      // Same order of checks as split_call: the integer is converted before the subject is tested,
      // so its error comes first.
      int64_t maxsplit = QOR_TRY(re::int_arg(vm, b.args.slots[1]));
      std::string_view text = QOR_TRY(re::expect_str(vm, b.args.slots[0]));
      return re::pattern_split(vm, p, b.args.slots[0], text, maxsplit);
    }
    Bound<3> b(sig::kPatternSub, vm.heap);
    QOR_TRY(bind(b, std::move(args), vm, 2));
    int64_t count = QOR_TRY(re::int_arg(vm, b.args.slots[2]));
    if (!is_str(vm, b.args.slots[0])) return std::unexpected(callable_repl_error());
    Value subject = b.args.slots[1];
    std::string_view text = QOR_TRY(re::expect_str(vm, subject));
    // As in sub_call, a negative count returns the subject unchanged once the arguments have
    // passed their checks.
    if (count < 0) return vm.heap.clone_value(subject);
    std::string_view repl = *str_text(b.args.slots[0], vm.heap, vm.interns);
    return re::pattern_sub(vm, p, repl, subject, text, count);
  }
  auto subject_value = exactly_one_arg(std::move(args), display, vm.heap);
  if (!subject_value) return std::unexpected(std::move(subject_value.error()));
  // Owns the single argument for the rest of the call; text is a view of it and is used by the
  // operations below.
  OwnedValue subject(vm.heap, *subject_value);
  std::string_view text = QOR_TRY(re::expect_str(vm, subject.get()));
  // Mutable access is needed because pattern_single may store a newly built anchored matcher in
  // the record, where later calls on this object find it.
  CompiledPattern& p = *std::get<RePatternData>(vm.heap.get_mut(id)).rec;
  if (n == "search") return re::pattern_single(vm, p, re::Form::Search, subject.get(), text);
  if (n == "match") return re::pattern_single(vm, p, re::Form::Match, subject.get(), text);
  if (n == "fullmatch") return re::pattern_single(vm, p, re::Form::Fullmatch, subject.get(), text);
  if (n == "findall") return re::pattern_findall(vm, p, subject.get(), text);
  // Only finditer is left here, as re_pattern_call_attr lets no other name through.
  return re::pattern_finditer(vm, p, subject.get(), text);
}

}  // namespace

CallOutcome re_module_call(Vm& vm, uint8_t function, ArgValues args) {
  switch (function) {
    case 0:
      return CallOutcome::from(compile_call(vm, std::move(args)));
    case 5:
      return CallOutcome::from(sub_call(vm, std::move(args)));
    case 6:
      return CallOutcome::from(split_call(vm, std::move(args)));
    case 8:
      return CallOutcome::from(escape_call(vm, std::move(args)));
    // Codes 1 to 4 and 7, the functions that share the (pattern, string, flags) signature.
    default:
      return CallOutcome::from(search_like(vm, function, std::move(args)));
  }
}

CallOutcome re_pattern_call_attr(Vm& vm, HeapId id, StringId name, ArgValues args) {
  std::string_view n = vm.str_text(name);
  // This list and the chain in pattern_method must change together: a name added only here would
  // run as finditer.
  if (n == "match" || n == "search" || n == "fullmatch" || n == "findall" || n == "finditer" ||
      n == "split" || n == "sub") {
    return CallOutcome::from(pattern_method(vm, id, n, std::move(args)));
  }
  // On this path nothing consumes the arguments, so they are released by hand; the branch above
  // moves them into pattern_method.
  args.release(vm.heap);
  return CallOutcome::err(no_attribute_error_owned("re.Pattern", n));
}

}  // namespace qor::interp
