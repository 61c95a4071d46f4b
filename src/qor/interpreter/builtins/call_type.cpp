// Calls of builtin type objects: int('12'), list(x), deque(x, 3), partial(f, 1), Path('a'),
// date(2024, 1, 2). Every call of a type object ends in `vm_call_builtin_type`, which picks the
// type's constructor or refuses the call with "cannot create '{}' instances".
//
// Each constructor consumes the argument pack: every value is either stored into the result or
// released, on success and on failure alike. Consuming an iterable goes through the container
// protocol, which checks the time limit as it goes and the memory limit before sizing storage.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <span>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/packs.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/builtins/ctor_dates.hpp"
#include "qor/interpreter/builtins/ctor_numbers.hpp"
#include "qor/interpreter/builtins/number_parse.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/lib_protocol.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/set.hpp"
#include "qor/interpreter/types/tuple.hpp"
#include "qor/interpreter/vm/builtin_calls.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

using namespace vm_util;

namespace {

// The container and library contexts over this machine, for one constructor call. The library
// context refers to the container context, so the pair is built in place and never moved.
struct Contexts {
  // Must stay declared before `lib`: members are initialised in declaration order, and `lib` is
  // built over this one.
  ContainerContext cx;
  LibContext lib;

  explicit Contexts(Vm& vm) : cx(vm_container_context(vm)), lib(library_context(vm, cx)) {
    connect_itertools(cx, lib);
  }
  // The `lib` of a copy would still refer to the `cx` of the object it was copied from, and dangle
  // once that object is gone.
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

 private:
  // Lets library code call back into the machine: the lambda turns a plain vector of values into a
  // positional pack and runs the callable under `label`. It holds `vm` by reference, so the
  // machine must outlive the context.
  static LibContext library_context(Vm& vm, ContainerContext& cx) {
    return lib_context_over(
        cx, [&vm](Value callable, std::vector<Value> args, std::string_view label) {
          return vm.call_from_native(label, callable, args_from_positional(std::move(args)));
        });
  }
};

VmResult fail(RunError e) { return std::unexpected(std::move(e)); }

// Passes on the error of a result that has another value type. The error is moved out, so `r` must
// hold one and must not be read for it afterwards.
template <typename T>
VmResult fail_with(std::expected<T, RunError>& r) {
  return std::unexpected(std::move(r.error()));
}

// The binding of a pack against a descriptor, with every check.
template <std::size_t N>
std::expected<void, RunError> bind(Vm& vm, BoundArgs<N>& bound, ArgValues&& args) {
  return bind_checked(bound, std::move(args), vm.heap, vm.interns);
}

// The pack of bool, float, list, tuple, set and frozenset: no value (Undefined) or one
// positional value, no keyword.
std::expected<Value, RunError> zero_or_one(Vm& vm, ArgValues&& args, std::string_view name) {
  // Keywords are refused before the count is looked at, so list(1, 2, x=3) gets the keyword error
  // and not the one about too many arguments.
  if (args.keyword_count() > 0) {
    args.release(vm.heap);
    return std::unexpected(no_keyword_args_error(name));
  }
  std::size_t n = args.positional_count();
  if (n > 1) {
    args.release(vm.heap);
    return std::unexpected(too_many_args_error(name, 1, n));
  }
  Value v = n == 1 ? args.positional(0) : Value();
  // The pack is emptied without a release: the count on the value passes to `v`, and the caller
  // has to release it or hand it on.
  args = ArgValues();
  return v;
}

// The bytes behind a bytes value, either interned or on the heap, without a copy. The span borrows
// them, so it is good only while the value is alive. Any other kind gives nullopt, which callers
// turn into their own type error.
std::optional<std::span<const uint8_t>> bytes_view(Vm& vm, const Value& v) {
  if (v.is(ValueKind::InternBytes)) return vm.interns.get_bytes(v.as_bytes_id());
  if (v.is_ref()) {
    if (auto* b = std::get_if<BytesData>(&vm.heap.get(v.as_ref()))) return std::span(b->bytes);
  }
  return std::nullopt;
}

// Makes a heap bytes value from a finished buffer. The size is checked first, so a result that is
// too large ends in an error before the heap object is made.
VmResult new_bytes(Vm& vm, std::vector<uint8_t> bytes) {
  if (auto ok = check_result_bytes(vm.heap, bytes.size()); !ok) return fail_with(ok);
  return alloc(vm, BytesData{std::move(bytes), 0});
}

// ---- numbers and text ----

VmResult construct_bool(Vm& vm, ArgValues&& args) {
  auto v = zero_or_one(vm, std::move(args), "bool");
  if (!v) return fail_with(v);
  if (v->is_undefined()) return Value::from_bool(false);
  auto b = py_bool(*v, vm.heap, vm.interns);
  // The truth test may fail, so the value is released before `b` is checked; both outcomes then
  // share this one release.
  vm.heap.release(*v);
  if (!b) return fail_with(b);
  return Value::from_bool(*b);
}

// int(x) and int(x, base): the binder fills two slots and `construct_int` reads them in place. An
// argument that was not given is left for it to interpret.
VmResult construct_int_call(Vm& vm, ArgValues&& args) {
  BoundArgs<2> bound(sig::kInt);
  if (auto ok = bind(vm, bound, std::move(args)); !ok) return fail_with(ok);
  auto r = construct_int(vm.heap, vm.interns, bound.slots[0], bound.slots[1]);
  return r;
}

// With no argument the Undefined value goes straight to `construct_float`, so float() has no
// branch of its own here, unlike bool().
VmResult construct_float_call(Vm& vm, ArgValues&& args) {
  auto v = zero_or_one(vm, std::move(args), "float");
  if (!v) return fail_with(v);
  auto r = construct_float(vm.heap, vm.interns, *v);
  vm.heap.release(*v);
  return r;
}

// The text of a set encoding or errors argument: a str value, else the type error naming the
// parameter. None counts as unset when `none_unset` (bytes), else it is refused (str).
std::expected<std::optional<std::string>, RunError> codec_arg(Vm& vm, const Value& v,
                                                              std::string_view callable,
                                                              std::string_view param,
                                                              bool none_unset) {
  // An unset parameter is nullopt rather than a default text, so callers can tell bytes(x) from
  // bytes(x, 'utf-8') and choose the default themselves.
  if (v.is_undefined() || (none_unset && v.is(ValueKind::None))) return std::nullopt;
  if (auto text = vm_str_view(vm, v)) return std::optional<std::string>(std::string(*text));
  // None is written as "None" in the message, without asking `type_name`.
  std::string tn = v.is(ValueKind::None) ? std::string("None") : vm.type_name(v);
  return std::unexpected(arg_type_error_named(callable, param, "str", tn));
}

VmResult construct_str(Vm& vm, ArgValues&& args) {
  // str(v) of one int or str, the common conversions: nothing to bind, the text made at once.
  if (args.form() == ArgValues::Form::One) {
    if (args.first().is(ValueKind::Int)) {
      // A signed 64-bit integer needs at most 20 characters, as in -9223372036854775808, so the
      // buffer cannot run out and the status of `to_chars` needs no check.
      std::array<char, 24> buf;
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), args.first().as_int());
      return vm_text_value(vm, std::string_view(buf.data(), r.ptr));
    }
    // str(s) of a str is the same value: it moves out of the pack with its count, and the
    // Undefined left behind means the pack no longer holds it.
    if (vm_str_view(vm, args.first())) return std::exchange(args.first(), Value());
  }
  BoundArgs<3> bound(sig::kStr);
  if (auto ok = bind(vm, bound, std::move(args)); !ok) return fail_with(ok);
  // The work sits in a lambda so that its many early returns all come back to one place while
  // `bound` still holds the arguments it reads by reference.
  auto body = [&]() -> VmResult {
    const Value& object = bound.slots[0];
    // Without encoding and errors this is a plain conversion to text. Setting either one, even
    // errors alone, turns the call into a decoding: str(b'a', errors='ignore') takes the path
    // below with utf-8.
    if (!bound.is_set(1) && !bound.is_set(2)) {
      if (object.is_undefined()) return Value::intern_string(sid(StaticString::EmptyString));
      // The slot keeps its own count on the str, so the result needs a second one.
      if (vm_str_view(vm, object)) return vm.heap.clone_value(object);
      auto text = vm_str_text(vm, object);
      if (!text) return fail_with(text);
      return vm_text_value(vm, *text);
    }
    // The types of both parameters are checked before the object is looked at, so str(5, 1)
    // complains about the encoding and not about the int.
    auto encoding = codec_arg(vm, bound.slots[1], "str", "encoding", false);
    if (!encoding) return fail_with(encoding);
    auto errors = codec_arg(vm, bound.slots[2], "str", "errors", false);
    if (!errors) return fail_with(errors);
    if (object.is_undefined()) return Value::intern_string(sid(StaticString::EmptyString));
    // A str is refused before `bytes_view` is tried; otherwise it would get the less exact message
    // about a bytes-like object.
    if (vm_str_view(vm, object)) return fail(arg_type_error("decoding str is not supported"));
    auto content = bytes_view(vm, object);
    if (!content) {
      return fail(arg_type_error(fmt::format("decoding to str: need a bytes-like object, {} found",
                                             vm.type_name(object))));
    }
    std::string name = encoding->value_or("utf-8");
    Codec codec = codec_lookup(name);
    // An unknown encoding is reported before the bytes are decoded. The handler name goes on as
    // plain text, so it is not checked here.
    if (codec.kind == CodecKind::Unknown) return fail(unknown_encoding_error(name));
    auto text = bytes_decode(codec, *content, errors->value_or("strict"), vm.heap.tracker());
    if (!text) return fail_with(text);
    return vm_text_value(vm, *text);
  };
  VmResult r = body();
  return r;
}

// The checks run in a fixed order, which decides the error a wrong call gets: the types of
// encoding and errors, then the rules for a str source, then the rules for other sources. Here
// None for either parameter counts as not given, unlike in `construct_str`.
VmResult construct_bytes(Vm& vm, ArgValues&& args) {
  BoundArgs<3> bound(sig::kBytes);
  if (auto ok = bind(vm, bound, std::move(args)); !ok) return fail_with(ok);
  auto body = [&]() -> VmResult {
    const Value& source = bound.slots[0];
    auto encoding = codec_arg(vm, bound.slots[1], "bytes", "encoding", true);
    if (!encoding) return fail_with(encoding);
    auto errors = codec_arg(vm, bound.slots[2], "bytes", "errors", true);
    if (!errors) return fail_with(errors);
    if (auto text = vm_str_view(vm, source)) {
      // Text has no default encoding here: bytes('a') is refused, while bytes('a', 'utf-8') goes
      // on to the encoder.
      if (!*encoding) return fail(arg_type_error("string argument without an encoding"));
      Codec codec = codec_lookup(**encoding);
      if (codec.kind == CodecKind::Unknown) return fail(unknown_encoding_error(**encoding));
      auto bytes = str_encode(codec, *text, errors->value_or("strict"), vm.heap.tracker());
      if (!bytes) return fail_with(bytes);
      return new_bytes(vm, std::move(*bytes));
    }
    // From here on the source is not a str, so an encoding or a handler has nothing to act on.
    // With both given, the encoding is the one reported.
    if (*encoding) return fail(arg_type_error("encoding without a string argument"));
    if (*errors) return fail(arg_type_error("errors without a string argument"));
    if (source.is_undefined()) return alloc(vm, BytesData{});
    // An int is a length and not content: bytes(3) gives three zero bytes. `zeroed_bytes` gets the
    // count as written, negative or huge ones included.
    if (source.is(ValueKind::Int)) return zeroed_bytes(vm.heap, source.as_int());
    if (auto content = bytes_view(vm, source)) {
      // The view borrows from the source, so the new value gets a copy of the bytes.
      return new_bytes(vm, std::vector<uint8_t>(content->begin(), content->end()));
    }
    return fail(
        arg_type_error(fmt::format("cannot convert '{}' object to bytes", vm.type_name(source))));
  };
  VmResult r = body();
  return r;
}

// ---- containers ----

VmResult construct_list(Vm& vm, ArgValues&& args) {
  auto v = zero_or_one(vm, std::move(args), "list");
  if (!v) return fail_with(v);
  if (v->is_undefined()) return new_list(vm.heap, {});
  Contexts c(vm);
  auto items = collect_iterable(c.cx, *v);
  if (!items) return fail_with(items);
  return new_list(vm.heap, std::move(*items));
}

VmResult construct_tuple(Vm& vm, ArgValues&& args) {
  auto v = zero_or_one(vm, std::move(args), "tuple");
  if (!v) return fail_with(v);
  // tuple() allocates nothing: it returns another reference to the tuple in heap slot 0, so that
  // slot must keep holding the empty tuple.
  if (v->is_undefined()) return vm.heap.clone_value(Value::ref(HeapId{0}));
  Contexts c(vm);
  auto it = py_iter(c.cx, *v);
  // The iterator no longer needs this function's count on the source, and releasing it before the
  // check covers a failed `py_iter` too.
  vm.heap.release(*v);
  if (!it) return fail_with(it);
  auto items = collect_tuple_items(c.cx, *it);
  if (!items) return fail_with(items);
  // The items' counts pass to the tuple (or are released when it cannot be made).
  auto t = vm.heap.alloc_tuple(items->span());
  if (!t) return fail(t.error().to_run_error());
  return *t;
}

// Serves both set and frozenset: `frozen` picks the name used in argument errors and the kind of
// the result, while the elements are gathered in the same way.
VmResult construct_set(Vm& vm, ArgValues&& args, bool frozen) {
  auto v = zero_or_one(vm, std::move(args), frozen ? "frozenset" : "set");
  if (!v) return fail_with(v);
  if (v->is_undefined()) return new_set_value(vm.heap, SetRecord{}, frozen);
  Contexts c(vm);
  auto rec = set_from_iterable(c.cx, *v);
  if (!rec) return fail_with(rec);
  return new_set_value(vm.heap, std::move(*rec), frozen);
}

// dict(source, **kwargs) into a new dict whose kind slot is `kind_slot`: the source's pairs
// first, then the keywords in call order.
VmResult build_dict(Vm& vm, ArgValues&& args, std::optional<Value> kind_slot) {
  BoundArgs<1> bound(sig::kDict);
  if (auto ok = bind(vm, bound, std::move(args)); !ok) {
    // `new_dict` has not been reached yet, so the kind slot is still owned here and must be
    // released by hand.
    if (kind_slot) vm.heap.release(*kind_slot);
    return fail_with(ok);
  }
  // `take` moves the source out of `bound`, so from here on each exit has to release it or pass it
  // on.
  Value source = bound.take(0);
  std::vector<std::pair<Value, Value>> keywords = std::move(bound.rest.extra_keywords);
  // A moved-from vector has no promised content, so it is cleared to make sure `bound` holds none
  // of the pairs now owned by `keywords`.
  bound.rest.extra_keywords.clear();
  auto id = new_dict(vm.heap, kind_slot);  // a failed allocation releases the kind slot
  if (!id) {
    vm.heap.release(source);
    for (auto& [k, v] : keywords) {
      vm.heap.release(k);
      vm.heap.release(v);
    }
    return fail_with(id);
  }
  Contexts c(vm);
  std::expected<void, RunError> status;
  // `status` starts as success, so dict(a=1), which has no source, goes directly to the keywords.
  // Those come last, so dict({'a': 1}, a=2) ends with a as 2.
  if (!source.is_undefined()) status = dict_update_from(c.cx, *id, source);
  if (status) {
    status = dict_update_from_pairs(c.cx, *id, std::move(keywords));
  } else {
    // The pairs were never handed to the dict, so their keys and values are released here; on the
    // other branch `dict_update_from_pairs` takes them over.
    for (auto& [k, v] : keywords) {
      vm.heap.release(k);
      vm.heap.release(v);
    }
  }
  if (!status) {
    // Dropping the one reference to the half-filled dict also gives up the entries already stored
    // in it.
    vm.heap.release(Value::ref(*id));
    return fail_with(status);
  }
  return Value::ref(*id);
}

// Splits off the factory and leaves the rest to `build_dict`: defaultdict(int, {'a': 1}, b=2)
// becomes the factory int and the pack ({'a': 1}, b=2). With no positional value the factory is
// Undefined.
VmResult construct_defaultdict(Vm& vm, ArgValues&& args) {
  std::vector<Value> positional = collect_positional(args);
  Value factory = positional.empty() ? Value() : positional.front();
  if (!factory.is_undefined() && !factory.is(ValueKind::None) &&
      !is_callable_value(vm.heap, factory)) {
    // The factory is the first element of `positional`, so this loop releases it as well; `args`
    // still holds the keywords.
    for (Value v : positional) vm.heap.release(v);
    args.release(vm.heap);
    return fail(arg_type_error("first argument must be callable or None"));
  }
  if (!positional.empty()) positional.erase(positional.begin());
  // None and a missing factory become the same Undefined value. It is still passed as a set kind
  // slot, which keeps the result apart from a plain dict, where the slot is nullopt.
  if (factory.is(ValueKind::None)) factory = Value();
  ArgValues rest = ArgValues::args_kwargs(std::move(positional), std::move(args.keywords()));
  args = ArgValues();
  return build_dict(vm, std::move(rest), factory);
}

VmResult construct_counter(Vm& vm, ArgValues&& args) {
  std::vector<Value> positional = collect_positional(args);
  if (positional.size() > 1) {
    std::size_t n = positional.size();
    for (Value v : positional) vm.heap.release(v);
    args.release(vm.heap);
    // The count includes the instance, as for a method: Counter(a, b) has n = 2 and reports 3
    // given where 1 to 2 are taken.
    return fail(too_many_positional_error("Counter.__init__", 1, 2, n + 1, 0));
  }
  std::optional<Value> source;
  if (!positional.empty()) source = positional.front();
  std::vector<std::pair<Value, Value>> keywords = keyword_pairs(std::move(args.keywords()));
  args = ArgValues();
  auto id = new_dict(vm.heap, kCounterMark);
  if (!id) {
    if (source) vm.heap.release(*source);
    for (auto& [k, v] : keywords) {
      vm.heap.release(k);
      vm.heap.release(v);
    }
    return fail_with(id);
  }
  // The dict already exists with the Counter mark in its kind slot; counting fills it in place,
  // and a failure releases it together with what was counted so far.
  Contexts c(vm);
  auto r = counter_from_mapping(c.cx, *id, source, std::move(keywords), false);
  if (!r) {
    vm.heap.release(Value::ref(*id));
    return fail_with(r);
  }
  return Value::ref(*id);
}

// ---- ranges, slices, iterators, paths ----

VmResult construct_range(Vm& vm, ArgValues&& args) {
  auto values = into_positional(std::move(args), "range", vm.heap);
  if (!values) return fail_with(values);
  std::size_t n = values->size();
  // Releases the values from index `from` on. The loop below releases each value as soon as it is
  // converted, so an error must skip those already done.
  auto release_rest = [&](std::size_t from) {
    for (std::size_t i = from; i < n; ++i) vm.heap.release((*values)[i]);
  };
  if (n == 0) return fail(too_few_args_error("range", 1, 0));
  if (n > 3) {
    release_rest(0);
    return fail(too_many_args_error("range", 3, n));
  }
  CallFromNative call = native_call(vm);
  ArgConvertContext cx{vm.heap, vm.interns, call};
  // The defaults for start, stop and step. A single argument is the stop: range(5) writes parts[1]
  // and gives 0, 5, 1, while range(2, 8) fills the first two and gives 2, 8, 1.
  int64_t parts[3] = {0, 0, 1};
  for (std::size_t i = 0; i < n; ++i) {
    auto x = index_to_isize((*values)[i], cx, ssize_overflow_error);
    vm.heap.release((*values)[i]);
    if (!x) {
      // Value i was released just above, so the clean-up starts at the one after it.
      release_rest(i + 1);
      return fail_with(x);
    }
    parts[n == 1 ? 1 : i] = *x;
  }
  // Checked after the loop, when all the values have been released, so this error has nothing left
  // to free.
  if (parts[2] == 0)
    return fail(RunError::exc(ExcType::ValueError, "range() arg 3 must not be zero"));
  return alloc(vm, RangeData{parts[0], parts[1], parts[2]});
}

VmResult construct_slice(Vm& vm, ArgValues&& args) {
  auto values = into_positional(std::move(args), "slice", vm.heap);
  if (!values) return fail_with(values);
  std::size_t n = values->size();
  auto release_all_values = [&]() {
    for (Value v : *values) vm.heap.release(v);
  };
  if (n == 0) return fail(too_few_args_error("slice", 1, 0));
  if (n > 3) {
    release_all_values();
    return fail(too_many_args_error("slice", 3, n));
  }
  // A bound that was not given stays nullopt, so slice(5) has a stop of 5 and neither start nor
  // step. Unlike in `construct_range`, no defaults are filled in and a step of zero is not refused
  // here.
  std::optional<int64_t> bounds[3];
  for (std::size_t i = 0; i < n; ++i) {
    auto b = slice_bound(vm, (*values)[i]);
    if (!b) {
      // Unlike in `construct_range`, the values are kept until the loop is over, so an error at
      // any index releases all of them.
      release_all_values();
      return fail_with(b);
    }
    bounds[n == 1 ? 1 : i] = *b;
  }
  release_all_values();
  return alloc(vm, SliceData{bounds[0], bounds[1], bounds[2]});
}

// Two forms: iter(x) asks x for its iterator, and iter(f, sentinel) makes an iterator over calls
// of f. The presence of the second argument decides, so iter(f, None) is the second form with None
// as the sentinel.
VmResult construct_iter(Vm& vm, ArgValues&& args) {
  BoundArgs<2> bound(sig::kIter);
  if (auto ok = bind(vm, bound, std::move(args)); !ok) return fail_with(ok);
  Value object = bound.take(0), sentinel = bound.take(1);
  if (sentinel.is_undefined()) {
    Contexts c(vm);
    auto it = py_iter(c.cx, object);
    vm.heap.release(object);
    return it;
  }
  if (!is_callable_value(vm.heap, object)) {
    vm.heap.release(object);
    vm.heap.release(sentinel);
    return fail(arg_type_error("iter(v, w): v must be callable"));
  }
  // Both values pass to the new iterator with the counts that `take` moved out, so neither is
  // released here.
  return alloc(vm, CallableIteratorData{object, sentinel, false});
}

// ---- library types ----

VmResult construct_deque(Vm& vm, ArgValues&& args) {
  Contexts c(vm);
  return deque_construct(c.lib, std::move(args));
}

// The types whose instances a module owns (pathlib.Path, functools.partial).
VmResult construct_library(Vm& vm, HeapKind kind, ArgValues&& args) {
  Contexts c(vm);
  return library_kind(kind).construct(c.lib, std::move(args));
}

VmResult construct_temporal(Vm& vm, TypeKind kind, ArgValues&& args) {
  CallFromNative call = native_call(vm);
  ArgConvertContext convert{vm.heap, vm.interns, call};
  switch (kind) {
    case TypeKind::Date:
      return construct_date(convert, std::move(args));
    case TypeKind::DateTime:
      return construct_datetime(convert, std::move(args));
    case TypeKind::Time:
      return construct_time(convert, std::move(args));
    case TypeKind::TimeDelta:
      return construct_timedelta(convert, std::move(args));
    default:
      break;
  }
  // Reached for TimeKind values outside the four above, which from `vm_call_builtin_type` means
  // TimeZone. The lambda puts off making the shared UTC object until the constructor asks for it.
  return construct_timezone(convert, std::move(args), [&vm]() { return vm_timezone_utc(vm); });
}

}  // namespace

// The UTC timezone is made on first use and then shared. The machine keeps one count in
// `timezone_utc` and each caller gets its own, to release as usual. If the allocation fails the
// field stays Undefined, so a later call tries again.
VmResult vm_timezone_utc(Vm& vm) {
  if (vm.timezone_utc.is_undefined()) {
    auto id = vm.heap.alloc(TimeZoneData{0, nullptr});
    if (!id) return fail(id.error().to_run_error());
    vm.timezone_utc = Value::ref(*id);
  }
  return vm.heap.clone_value(vm.timezone_utc);
}

// Takes the pack by value and moves it into one constructor, which must use it up. A new type
// needs a case here; without one it falls through to the refusal at the end.
VmResult vm_call_builtin_type(Vm& vm, Type t, ArgValues args) {
  switch (t.kind) {
    case TypeKind::Bool:
      return construct_bool(vm, std::move(args));
    case TypeKind::Int:
      return construct_int_call(vm, std::move(args));
    case TypeKind::Float:
      return construct_float_call(vm, std::move(args));
    case TypeKind::Str:
      return construct_str(vm, std::move(args));
    case TypeKind::Bytes:
      return construct_bytes(vm, std::move(args));
    case TypeKind::List:
      return construct_list(vm, std::move(args));
    case TypeKind::Tuple:
      return construct_tuple(vm, std::move(args));
    case TypeKind::Set:
      return construct_set(vm, std::move(args), false);
    case TypeKind::FrozenSet:
      return construct_set(vm, std::move(args), true);
    case TypeKind::Dict:
      return build_dict(vm, std::move(args), std::nullopt);
    case TypeKind::DefaultDict:
      return construct_defaultdict(vm, std::move(args));
    case TypeKind::Counter:
      return construct_counter(vm, std::move(args));
    case TypeKind::Deque:
      return construct_deque(vm, std::move(args));
    case TypeKind::Range:
      return construct_range(vm, std::move(args));
    case TypeKind::Slice:
      return construct_slice(vm, std::move(args));
    case TypeKind::Iterator:
      return construct_iter(vm, std::move(args));
    case TypeKind::Path:
      return construct_library(vm, HeapKind::Path, std::move(args));
    case TypeKind::Partial:
      return construct_library(vm, HeapKind::Partial, std::move(args));
    case TypeKind::Date:
    case TypeKind::DateTime:
    case TypeKind::Time:
    case TypeKind::TimeDelta:
    case TypeKind::TimeZone:
      return construct_temporal(vm, t.kind, std::move(args));
    default:
      break;
  }
  // No constructor took the pack on this path, so its values are released here before the call is
  // refused.
  args.release(vm.heap);
  return fail(arg_type_error(
      fmt::format("cannot create '{}' instances", t.write_name(vm.heap, vm.interns))));
}

}  // namespace qor::interp
