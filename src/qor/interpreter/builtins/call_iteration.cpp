// The iteration builtin functions as the machine calls them: all, any, enumerate, filter, map,
// reversed, sorted, zip, sum, min, max and next. Every one but next consumes its input before it
// returns; enumerate, filter, map, reversed, sorted and zip return new lists.
//
// Items come through the iteration protocol, one cursor per iterator, so every loop tests the
// time limit once in 64 steps and an endless iterator ends at the deadline. Program code (map
// and filter functions, key functions, `__iter__`, `__next__`) runs through the machine's call
// from native code; no reference into a heap payload is held across it.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/sort.hpp"
#include "qor/interpreter/vm/builtin_calls.hpp"
#include "qor/interpreter/vm/immediate_ops.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Step = std::expected<std::optional<Value>, RunError>;

CallOutcome fail(RunError e) { return CallOutcome::err(std::move(e)); }

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

// One iterator of a builtin's loop: owns its reference and the cursor over it. The cursor is
// closed before the reference goes.
class IterLoop {
 public:
  // The cursor works on the same value that owner_ releases, so an IterLoop takes over the
  // caller's reference to the iterator and nothing else has to release it.
  IterLoop(Heap& heap, Value it) : owner_{heap, it}, cursor_(heap, it) {}
  Step next(ContainerContext& cx) { return cursor_.next(cx); }
  // Borrowed: the reference stays with the loop. map uses it to ask for a length hint before the
  // first step.
  const Value& iterator() const { return owner_.it; }

 private:
  // The release sits in a member of its own rather than in a destructor of IterLoop, because a
  // destructor's body would run before cursor_ is destroyed.
  struct Owner {
    Heap& heap;
    Value it;
    ~Owner() { heap.release(it); }
  };
  // Members are destroyed in reverse order of declaration, so owner_ has to stay above cursor_.
  // Swapped, the iterator would be released while the cursor over it was still open.
  Owner owner_;
  IterCursor cursor_;
};

// iter() of a value (borrowed) as a loop.
std::expected<std::unique_ptr<IterLoop>, RunError> open_loop(ContainerContext& cx,
                                                             const Value& iterable) {
  auto it = QOR_TRY(py_iter(cx, iterable));
  // The loop lives behind a unique_ptr so that it can be returned and kept in a vector without
  // copying an Owner. A copied Owner would release the same reference a second time.
  return std::make_unique<IterLoop>(cx.heap, it);
}

// Values released when the scope ends unless taken.
struct Held {
  Heap& heap;
  // A single value can be taken out by overwriting its element with Value(), as enumerate_args,
  // min_max and next do. The scope end then calls release on an undefined value, which this file
  // relies on having no effect.
  std::vector<Value> values;
  explicit Held(Heap& h) : heap(h) {}
  // A copy would hold the same references and release them again.
  Held(const Held&) = delete;
  ~Held() {
    for (Value v : values) heap.release(v);
  }
  // Leaves the vector empty, so the destructor has nothing to release and the references belong to
  // the caller.
  std::vector<Value> take() { return std::exchange(values, {}); }
};

// An item and its key, each owned and given back at the end of the scope.
struct HeldPair {
  Heap& heap;
  Value item;
  Value key;
  explicit HeldPair(Heap& h) : heap(h) {}
  HeldPair(const HeldPair&) = delete;
  HeldPair& operator=(const HeldPair&) = delete;
  ~HeldPair() { drop(); }
  // Both members are reset after the release, so dropping a pair twice, as happens when the
  // destructor follows an explicit drop, releases each reference once. A new item may be stored
  // only in a dropped pair, since assignment does not release what was there.
  void drop() {
    heap.release(item);
    heap.release(key);
    item = key = Value();
  }
};

// Appends a result item (consumed), with the memory check of collected items.
std::expected<void, RunError> push_result(Heap& heap, std::vector<Value>& out, Value v) {
  // The check counts the item about to be added, so it fails before the vector grows. The value is
  // released on that path too, which is why callers do not release it after a failure.
  if (auto ok = check_collected(heap, out.size() + 1); !ok) {
    heap.release(v);
    return ok;
  }
  out.push_back(v);
  return {};
}

CallOutcome list_result(Vm& vm, Held& items) {
  // take() empties the Held, so the references pass to vm_new_list and the caller's scope end
  // releases none of them.
  return CallOutcome::from(vm_new_list(vm, items.take()));
}

// ---- all, any ----

CallOutcome all_any(Vm& vm, ArgValues& args, bool is_all) {
  // args is moved from here; on success the one reference in v belongs to this function.
  auto v = exactly_one_arg(std::move(args), is_all ? "all" : "any", vm.heap);
  if (!v) return fail(std::move(v.error()));
  ContainerContext& cx = vm_containers(vm).cx;
  auto loop = open_loop(cx, *v);
  // The loop holds its own reference to the iterator, so the argument can go at once, before the
  // error test, and both outcomes are covered by the one release.
  vm.heap.release(*v);
  if (!loop) return fail(std::move(loop.error()));
  while (true) {
    Step item = (*loop)->next(cx);
    if (!item) return fail(std::move(item.error()));
    // Running out of items means none of them decided the answer, so an empty input gives True for
    // all and False for any.
    if (!*item) return CallOutcome::value(Value::from_bool(is_all));
    auto truth = py_bool(**item, vm.heap, vm.interns);
    vm.heap.release(**item);
    if (!truth) return fail(std::move(truth.error()));
    // The first item whose truth differs from is_all settles the result. For all over 1, 0, 2 the
    // truth of 0 is false, which differs from true, so False is returned and 2 is not fetched.
    if (*truth != is_all) return CallOutcome::value(Value::from_bool(!is_all));
  }
}

// ---- enumerate ----

// The keyword part of a call as (name value, value) pairs; interned names become str values.
std::vector<std::pair<Value, Value>> keyword_pairs(KwargsValues& kw) {
  // The references move from kw into the returned pairs without being cloned, so the caller must
  // release both halves of each pair.
  std::vector<std::pair<Value, Value>> out;
  switch (kw.form) {
    case KwargsValues::Form::Names:
      for (auto& [id, v] : kw.names) out.emplace_back(Value::intern_string(id), v);
      break;
    case KwargsValues::Form::Pairs:
      for (auto& [k, v] : kw.pairs) out.emplace_back(k, v);
      break;
    case KwargsValues::Form::Dict:
      for (auto& e : kw.entries) out.emplace_back(e.key, e.value);
      break;
    case KwargsValues::Form::None:
      break;
  }
  // Emptying kw leaves the pairs as the one owner of the keys and values.
  kw = KwargsValues();
  return out;
}

// enumerate's own argument checks: at most two arguments, iterable and start by position or by
// name (a keyword must name a parameter that no positional value filled).
std::expected<std::pair<Value, Value>, RunError> enumerate_args(Vm& vm, ArgValues& args) {
  // Both counts are read before the keywords are emptied and args is reset, since the total is
  // still needed for the limit check below.
  std::size_t npos = args.positional_count();
  std::size_t total = npos + args.keyword_count();
  // Everything is moved into Held values before the first check, so each early return below
  // releases names, values and positional arguments without code of its own.
  Held pos(vm.heap), names(vm.heap), values(vm.heap);
  for (std::size_t i = 0; i < npos; ++i) pos.values.push_back(args.positional(i));
  for (auto& [k, v] : keyword_pairs(args.keywords())) {
    names.values.push_back(k);
    values.values.push_back(v);
  }
  args = ArgValues();
  // This test also guards the copy into slots: with total at most 2, npos cannot exceed the two
  // elements of slots.values.
  if (total > 2) return std::unexpected(at_most_total_error("enumerate", 2, false, total));
  // slots.values[i] is parameter i: iterable, then start (Undefined when not given).
  Held slots(vm.heap);
  slots.values = {Value(), Value()};
  for (std::size_t i = 0; i < npos; ++i) slots.values[i] = std::exchange(pos.values[i], Value());
  static constexpr std::string_view kNames[2] = {"iterable", "start"};
  for (std::size_t j = 0; j < names.values.size(); ++j) {
    KeywordName name = keyword_name_from_value(names.values[j], vm.heap);
    if (name.kind == KeywordName::Kind::NotAString)
      return std::unexpected(keywords_must_be_strings_error());
    std::string_view text = keyword_name_text(name, vm.interns);
    // 2 stands for no match, as the parameters are 0 and 1.
    std::size_t slot = 2;
    // The search starts at npos, so a keyword naming a parameter already given by position finds
    // no slot. With one positional argument only "start" can match, and a call that also passes
    // iterable= is refused as an invalid keyword. The undefined test refuses the same name given
    // twice.
    for (std::size_t i = npos; i < 2; ++i) {
      if (text == kNames[i] && slots.values[i].is_undefined()) slot = i;
    }
    if (slot == 2)
      return std::unexpected(
          type_error(fmt::format("'{}' is an invalid keyword argument for enumerate()", text)));
    // The value moves to its slot and leaves an undefined one behind, so values and slots do not
    // both release it.
    slots.values[slot] = std::exchange(values.values[j], Value());
  }
  if (slots.values[0].is_undefined())
    return std::unexpected(type_error("enumerate() missing required argument 'iterable'"));
  std::vector<Value> taken = slots.take();
  // The caller owns both values. The second is undefined when no start was given, and it is
  // enumerate that turns this into 0.
  return std::pair{taken[0], taken[1]};
}

bool is_big_int(Vm& vm, const Value& v) {
  // A big int has two forms, an interned one and a LongIntData on the heap, and both are accepted
  // as a start value.
  if (v.is(ValueKind::InternLongInt)) return true;
  return v.is_ref() && std::holds_alternative<LongIntData>(vm.heap.get(v.as_ref()));
}

CallOutcome enumerate(Vm& vm, ArgValues& args) {
  auto bound = enumerate_args(vm, args);
  if (!bound) return fail(std::move(bound.error()));
  auto [iterable, start] = *bound;
  ContainerContext& cx = vm_containers(vm).cx;
  // The iterable is opened before start is checked, so when both are wrong the error is the one
  // about the iterable.
  auto loop = open_loop(cx, iterable);
  vm.heap.release(iterable);
  if (!loop) {
    vm.heap.release(start);
    return fail(std::move(loop.error()));
  }
  // The counter is an int value: 64-bit while it fits, a big int past 2^63 - 1.
  Value index = start;
  if (index.is_undefined()) index = Value::from_int(0);
  // A bool start becomes a plain int, so the first pair for start=True carries 1 and not True.
  if (index.is(ValueKind::Bool)) index = Value::from_int(index.as_bool() ? 1 : 0);
  // From here on index is either a 64-bit int or a big int, which are the two cases the step at
  // the end of the loop handles.
  if (!index.is(ValueKind::Int) && !is_big_int(vm, index)) {
    std::string name = index.type_name(vm.heap, vm.interns);
    vm.heap.release(index);
    return fail(type_error(fmt::format("'{}' object cannot be interpreted as an integer", name)));
  }
  Held out(vm.heap);
  // The counter may be a heap value, so it is held like the results and released on every way out
  // of the loop.
  Held counter(vm.heap);
  counter.values.push_back(index);
  while (true) {
    Step item = (*loop)->next(cx);
    if (!item) return fail(std::move(item.error()));
    if (!*item) break;
    Value& i = counter.values[0];
    // The tuple needs its own reference to the counter, since the original is still used to
    // compute the next one. The item's reference is passed on as it came from the loop.
    Value pair[2] = {vm.heap.clone_value(i), **item};
    auto t = vm.heap.alloc_tuple(pair);
    // When the tuple cannot be allocated, the two references were not taken over and are given
    // back here.
    if (!t) {
      vm.heap.release(pair[0]);
      vm.heap.release(pair[1]);
      return fail(t.error().to_run_error());
    }
    if (auto ok = push_result(vm.heap, out.values, *t); !ok) return fail(std::move(ok.error()));
    // The limit is tested before adding because signed overflow is undefined in C++. A counter of
    // 9223372036854775806 steps to INT64_MAX here; the step after that goes through vm_binary, as
    // do all steps of a counter that is already a big int.
    if (i.is(ValueKind::Int) && i.as_int() != INT64_MAX) {
      i = Value::from_int(i.as_int() + 1);
    } else {
      auto next = vm_binary(vm, BinaryOp::Add, i, Value::from_int(1), false);
      if (!next) return fail(std::move(next.error()));
      // The old counter is released only after the sum exists, because i is an operand of the
      // addition.
      vm.heap.release(i);
      counter.values[0] = *next;
    }
  }
  return list_result(vm, out);
}

// ---- filter, map ----

CallOutcome filter(Vm& vm, ArgValues& args) {
  std::size_t given = args.positional_count();
  // Keywords are refused as well, though the message reports only the number of positional
  // arguments.
  if (given != 2 || args.keyword_count() != 0) {
    args.release(vm.heap);
    return fail(arg_count_error("filter", 2, given));
  }
  Held fn(vm.heap);
  // Element 0 is the function and element 1 the iterable. Both stay held for the whole loop, since
  // the function is called once per item.
  fn.values = {args.positional(0), args.positional(1)};
  args = ArgValues();
  ContainerContext& cx = vm_containers(vm).cx;
  auto loop = open_loop(cx, fn.values[1]);
  if (!loop) return fail(std::move(loop.error()));
  // With None as the function, the truth of the item itself decides, so 0, 3, an empty list and 5
  // leave 3 and 5.
  bool identity = fn.values[0].is(ValueKind::None);
  Held out(vm.heap);
  while (true) {
    Step item = (*loop)->next(cx);
    if (!item) return fail(std::move(item.error()));
    if (!*item) break;
    Value v = **item;
    std::expected<bool, RunError> keep = false;
    if (identity) {
      keep = py_bool(v, vm.heap, vm.interns);
    } else {
      // The call is given a clone because v is still needed afterwards, either to go into the
      // result or to be released.
      auto r =
          vm.call_from_native("filter()", fn.values[0], ArgValues::one(vm.heap.clone_value(v)));
      if (!r) {
        keep = std::unexpected(std::move(r.error()));
      } else {
        keep = py_bool(*r, vm.heap, vm.interns);
        // Only the truth of the call's result is kept; the result is released whether or not
        // py_bool succeeded.
        vm.heap.release(*r);
      }
    }
    // Errors from the call and from the truth test meet here, so v is released in one place for
    // both.
    if (!keep) {
      vm.heap.release(v);
      return fail(std::move(keep.error()));
    }
    if (!*keep) {
      vm.heap.release(v);
      continue;
    }
    if (auto ok = push_result(vm.heap, out.values, v); !ok) return fail(std::move(ok.error()));
  }
  return list_result(vm, out);
}

CallOutcome map(Vm& vm, ArgValues& args) {
  // A short call without keywords gets this message; one with keywords goes on to the binder,
  // which reports the problem itself.
  if (args.positional_count() < 2 && args.keyword_count() == 0) {
    args.release(vm.heap);
    return fail(type_error("map() must have at least two arguments."));
  }
  BoundArgs<2> bound(sig::kMap);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return fail(std::move(ok.error()));
  Held held(vm.heap);
  // Element 0 is the function and the rest are the iterables in call order, which is why the loop
  // that opens them starts at 1.
  held.values.push_back(bound.take(0));
  held.values.push_back(bound.take(1));
  for (Value v : std::exchange(bound.rest.extra_positional, {})) held.values.push_back(v);
  ContainerContext& cx = vm_containers(vm).cx;
  std::vector<std::unique_ptr<IterLoop>> loops;
  for (std::size_t i = 1; i < held.values.size(); ++i) {
    auto loop = open_loop(cx, held.values[i]);
    if (!loop) return fail(std::move(loop.error()));
    loops.push_back(std::move(*loop));
  }
  Held out(vm.heap);
  // The length hint is used for a single iterable only; with several, the shortest one decides the
  // length and the vector simply grows.
  if (loops.size() == 1) {
    uint64_t hint = length_hint(cx, loops[0]->iterator());
    if (auto ok = precheck_presize(vm.heap, hint, 6'250, 16); !ok)
      return fail(std::move(ok.error()));
    // The reservation is capped, so a huge hint does not reserve a huge vector. The hint has no
    // say in how many items are read.
    out.values.reserve(static_cast<std::size_t>(std::min<uint64_t>(hint, kPresizeCap)));
  }
  // This reference into held.values stays valid because the vector is not changed after this
  // point.
  const Value& fn = held.values[0];
  while (true) {
    // Collects one item from each iterator for a single call. If an iterator ends or fails midway,
    // the scope end releases the items already fetched in this round.
    Held round(vm.heap);
    for (auto& loop : loops) {
      Step item = loop->next(cx);
      if (!item) return fail(std::move(item.error()));
      // The first iterator to end finishes the whole map. With iterables of 3 and 2 items, the
      // third round fetches one item from the first, finds the second exhausted, drops that item
      // and returns 2 results.
      if (!*item) return list_result(vm, out);
      round.values.push_back(**item);
    }
    // take() hands the round's items to the call as its arguments, so round releases nothing
    // afterwards.
    auto r = vm.call_from_native("map()", fn, args_from_positional(round.take()));
    if (!r) return fail(std::move(r.error()));
    if (auto ok = push_result(vm.heap, out.values, *r); !ok) return fail(std::move(ok.error()));
  }
}

// ---- reversed, sorted ----

bool is_reversible(Vm& vm, const Value& v) {
  // The answer depends on the kind alone and runs no program code. Other values, generators and
  // sets among them, are refused before an item is read from them.
  if (v.is(ValueKind::InternString) || v.is(ValueKind::InternBytes)) return true;
  if (!v.is_ref()) return false;
  switch (heap_kind(vm.heap.get(v.as_ref()))) {
    case HeapKind::Str:
    case HeapKind::Bytes:
    case HeapKind::List:
    case HeapKind::Deque:
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
    case HeapKind::Dict:
    case HeapKind::DictKeys:
    case HeapKind::DictItems:
    case HeapKind::DictValues:
    case HeapKind::Range:
      return true;
    default:
      return false;
  }
}

CallOutcome reversed(Vm& vm, ArgValues& args) {
  BoundArgs<1> bound(sig::kReversed);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return fail(std::move(ok.error()));
  Value seq = bound.take(0);
  if (!is_reversible(vm, seq)) {
    std::string name = seq.type_name(vm.heap, vm.interns);
    vm.heap.release(seq);
    return fail(type_error(fmt::format("'{}' object is not reversible", name)));
  }
  ContainerContext& cx = vm_containers(vm).cx;
  // collect_iterable takes over the reference to seq, on failure too, so there is no release of it
  // on either path here.
  auto items = collect_iterable(cx, seq);
  if (!items) return fail(std::move(items.error()));
  // The items are collected into a separate vector first, so the source keeps its order and later
  // changes to it do not show in the result.
  std::reverse(items->begin(), items->end());
  return CallOutcome::from(vm_new_list(vm, std::move(*items)));
}

CallOutcome sorted(Vm& vm, ArgValues& args) {
  std::size_t given = args.positional_count();
  if (given != 1) {
    args.release(vm.heap);
    return fail(exact_args_error("sorted", 1, given));
  }
  Value iterable = args.positional(0);
  // The keywords are wrapped as an argument list of their own, without the iterable, so that they
  // can be bound against the sort signature, which supplies key and reverse.
  ArgValues keywords = ArgValues::kwargs(std::move(args.keywords()));
  args = ArgValues();
  ContainerContext& cx = vm_containers(vm).cx;
  Held items(vm.heap);
  // A list or tuple is copied as it stands (its iteration runs no program code); anything else
  // is iterated.
  const HeapData* data = iterable.is_ref() ? &vm.heap.get(iterable.as_ref()) : nullptr;
  const auto* list = data ? std::get_if<ListData>(data) : nullptr;
  const auto* tuple = data && !list ? std::get_if<TupleData>(data) : nullptr;
  if (list || tuple) {
    std::span<const Value> src = list ? std::span<const Value>(list->items) : tuple->items.span();
    items.values.reserve(src.size());
    // Each item gets its own reference before the iterable is released. That release may free the
    // list or tuple, and src with it, so the order of the two matters.
    for (const Value& v : src) items.values.push_back(vm.heap.clone_value(v));
    vm.heap.release(iterable);
  } else {
    auto collected = collect_iterable(cx, iterable);
    if (!collected) {
      // The keywords are not bound yet at this point and have no owner that would release them at
      // the scope end.
      keywords.release(vm.heap);
      return fail(std::move(collected.error()));
    }
    items.values = std::move(*collected);
  }
  BoundArgs<2> bound(sig::kSort);
  if (auto ok = bind_checked(bound, std::move(keywords), vm.heap, vm.interns); !ok)
    return fail(std::move(ok.error()));
  // Keeps the key function alive during the sort; key_fn below is a plain copy of the value
  // without a reference of its own.
  Held key(vm.heap);
  key.values.push_back(bound.take(0));
  Value reverse_v = bound.take(1);
  bool reverse = false;
  // Any value is accepted for reverse and judged by its truth, which can run into an error. By
  // then items and key are held, so returning releases them.
  if (!reverse_v.is_undefined()) {
    auto r = py_bool(reverse_v, vm.heap, vm.interns);
    vm.heap.release(reverse_v);
    if (!r) return fail(std::move(r.error()));
    reverse = *r;
  }
  std::optional<Value> key_fn;
  // key=None is treated like a missing key, and the items are compared directly.
  if (!key.values[0].is_undefined() && !key.values[0].is(ValueKind::None)) key_fn = key.values[0];
  SortHooks hooks = cx.sort_hooks();
  // Sorts items.values in place. The vector keeps owning the references throughout, so a failing
  // comparison or key call needs no cleanup here.
  if (auto ok = sort_values(hooks, "sorted() key argument", items.values, key_fn, reverse); !ok)
    return fail(std::move(ok.error()));
  return list_result(vm, items);
}

// ---- zip ----

// "argument 1" or "arguments 1-<n>": the iterators before the one that ended early or late.
std::string zip_before(std::size_t n) {
  // zip_strict_error passes position - 1, so an error at argument 2 names "argument 1" and one at
  // argument 4 names "arguments 1-3".
  return n == 1 ? std::string("argument 1") : fmt::format("arguments 1-{}", n);
}

RunError zip_strict_error(std::size_t position, bool shorter) {
  return RunError::exc(ExcType::ValueError,
                       fmt::format("zip() argument {} is {} than {}", position,
                                   shorter ? "shorter" : "longer", zip_before(position - 1)));
}

CallOutcome zip(Vm& vm, ArgValues& args) {
  BoundArgs<1> bound(sig::kZip);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return fail(std::move(ok.error()));
  Held held(vm.heap);
  // All iterables arrive as extra positional arguments; strict is the one bound parameter.
  held.values = std::exchange(bound.rest.extra_positional, {});
  Value strict_v = bound.take(0);
  bool strict = false;
  if (!strict_v.is_undefined()) {
    auto s = py_bool(strict_v, vm.heap, vm.interns);
    vm.heap.release(strict_v);
    if (!s) return fail(std::move(s.error()));
    strict = *s;
  }
  Held out(vm.heap);
  // Without iterables no iterator could ever end, and the loop below would append empty tuples
  // without stopping. The result is an empty list, even with strict set.
  if (held.values.empty()) return list_result(vm, out);
  ContainerContext& cx = vm_containers(vm).cx;
  std::vector<std::unique_ptr<IterLoop>> loops;
  for (const Value& v : held.values) {
    auto loop = open_loop(cx, v);
    if (!loop) return fail(std::move(loop.error()));
    loops.push_back(std::move(*loop));
  }
  while (true) {
    Held round(vm.heap);
    for (std::size_t k = 0; k < loops.size(); ++k) {
      Step item = loops[k]->next(cx);
      if (!item) return fail(std::move(item.error()));
      if (*item) {
        round.values.push_back(**item);
        continue;
      }
      // Without strict the shortest input ends the zip. Items already fetched in this round from
      // earlier iterators are released with round and do not appear in the result.
      if (!strict) return list_result(vm, out);
      // With k above 0, the iterators before this one did deliver an item this round, so this one
      // is shorter. If the second of two ends first, k is 1 and the error reads "argument 2 is
      // shorter than argument 1".
      if (k > 0) return fail(zip_strict_error(k + 1, true));
      // The first iterator ended, so the lengths agree only if all the others end in this round as
      // well. Each is stepped once more, and the first that still has an item is reported as
      // longer.
      for (std::size_t j = 1; j < loops.size(); ++j) {
        Step other = loops[j]->next(cx);
        if (!other) return fail(std::move(other.error()));
        if (*other) {
          vm.heap.release(**other);
          return fail(zip_strict_error(j + 1, false));
        }
      }
      return list_result(vm, out);
    }
    auto t = vm.heap.alloc_tuple(round.values);
    if (!t) return fail(t.error().to_run_error());
    // The tuple now owns these references. Clearing the vector keeps round from releasing them
    // too; when the allocation fails, they are still in round and are released there.
    round.values.clear();
    if (auto ok = push_result(vm.heap, out.values, *t); !ok) return fail(std::move(ok.error()));
  }
}

// ---- sum ----

CallOutcome sum(Vm& vm, ArgValues& args) {
  BoundArgs<2> bound(sig::kSum);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return fail(std::move(ok.error()));
  Held acc(vm.heap);
  Value iterable = bound.take(0);
  Value start = bound.take(1);
  // Element 0 is the iterable and element 1 the running total, which starts at 0 when no start is
  // given. An early return releases both.
  acc.values = {iterable, start.is_undefined() ? Value::from_int(0) : start};
  const Value& s = acc.values[1];
  // Only the start value is tested for str and bytes here. String items with the default start of
  // 0 are left to the addition itself.
  bool text = s.is(ValueKind::InternString) ||
              (s.is_ref() && std::holds_alternative<StrData>(vm.heap.get(s.as_ref())));
  bool bytes = s.is(ValueKind::InternBytes) ||
               (s.is_ref() && std::holds_alternative<BytesData>(vm.heap.get(s.as_ref())));
  if (text || bytes) {
    return fail(type_error(fmt::format("sum() can't sum {} [use {}.join(seq) instead]",
                                       text ? "strings" : "bytes", text ? "''" : "b''")));
  }
  ContainerContext& cx = vm_containers(vm).cx;
  // A list or tuple is read in place, item by item as its iterator reads it (an `__add__` of
  // program code may change the list meanwhile); int items join an int total directly.
  if (const HeapData* src = iterable.is_ref() ? &vm.heap.get(iterable.as_ref()) : nullptr;
      src && (std::holds_alternative<ListData>(*src) || std::holds_alternative<TupleData>(*src))) {
    for (std::size_t i = 0;; ++i) {
      if (i % 64 == 63) {
        if (auto d = cx.deadline(); !d) return fail(std::move(d.error()));
      }
      // The payload is looked up again for each item, because vm_binary may have run an __add__
      // that changed the list. The size is re-read with it, so items appended meanwhile are added
      // and a shortened list ends the loop early.
      const HeapData& d = vm.heap.get(iterable.as_ref());
      const auto* l = std::get_if<ListData>(&d);
      std::span<const Value> items =
          l ? std::span<const Value>(l->items) : std::get<TupleData>(d).items.span();
      if (i >= items.size()) break;
      Value item = items[i];
      if (acc.values[1].is(ValueKind::Int) && item.is(ValueKind::Int)) {
        if (auto r = immediate_binary(BinaryOp::Add, acc.values[1], item)) {
          // Int items joining an int total run no program code: the ones after it, up to the
          // next time check (the next i with i % 64 == 63), are added from the span as it
          // stands.
          Value total = *r;
          // The run ends just before the next time check. From i = 0, stop is 0 + 64 - 1 = 63, so
          // the run reaches at most i = 62 and the outer loop goes on with 63, where the deadline
          // is tested. From i = 63, stop is 127.
          std::size_t stop = std::min(items.size(), i + 64 - (i + 1) % 64);
          while (i + 1 < stop && items[i + 1].is(ValueKind::Int)) {
            auto next = immediate_binary(BinaryOp::Add, total, items[i + 1]);
            // No result means that the direct addition cannot handle this pair. i still points at
            // the last item added, so the outer loop takes the refused item up again and passes it
            // to vm_binary.
            if (!next) break;
            total = *next;
            ++i;
          }
          acc.values[1] = total;
          continue;
        }
      }
      // An __add__ could remove the item from the list while it is being added, so the loop holds
      // a reference of its own during the call.
      item = vm.heap.clone_value(item);
      auto r = vm_binary(vm, BinaryOp::Add, acc.values[1], item, false);
      vm.heap.release(item);
      if (!r) return fail(std::move(r.error()));
      vm.heap.release(acc.values[1]);
      acc.values[1] = *r;
    }
    Value result = acc.values[1];
    // Removes the total without releasing it, since that reference goes to the caller. The
    // iterable stays in acc and is released at the scope end.
    acc.values.pop_back();
    return CallOutcome::value(result);
  }
  auto loop = open_loop(cx, acc.values[0]);
  if (!loop) return fail(std::move(loop.error()));
  while (true) {
    Step item = (*loop)->next(cx);
    if (!item) return fail(std::move(item.error()));
    if (!*item) break;
    auto r = vm_binary(vm, BinaryOp::Add, acc.values[1], **item, false);
    vm.heap.release(**item);
    if (!r) return fail(std::move(r.error()));
    // The old total is an operand of the addition, so it is released only once the new one exists.
    // If the addition fails, it stays in acc and is released there.
    vm.heap.release(acc.values[1]);
    acc.values[1] = *r;
  }
  Value result = acc.values[1];
  acc.values.pop_back();
  return CallOutcome::value(result);
}

// ---- min, max ----

CallOutcome min_max(Vm& vm, ArgValues& args, bool is_max) {
  const char* name = is_max ? "max" : "min";
  BoundArgs<2> bound(is_max ? sig::kMax : sig::kMin);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return fail(std::move(ok.error()));
  Held held(vm.heap);
  std::vector<Value> positional = std::exchange(bound.rest.extra_positional, {});
  // held owns the references; positional keeps the same values as a plain copy to read from. key
  // and dflt relate to opts in the same way.
  held.values = positional;
  Value key = bound.take(0), dflt = bound.take(1);
  Held opts(vm.heap);
  opts.values = {key, dflt};
  if (positional.empty())
    return fail(type_error(fmt::format("{} expected at least 1 argument, got 0", name)));
  if (positional.size() > 1 && !dflt.is_undefined()) {
    return fail(type_error(
        fmt::format("Cannot specify a default for {}() with multiple positional arguments", name)));
  }
  bool keyed = !key.is_undefined() && !key.is(ValueKind::None);
  std::string label = fmt::format("{}() key argument", name);
  ContainerContext& cx = vm_containers(vm).cx;
  std::unique_ptr<IterLoop> loop;
  // A list or tuple is read in place, item by item as its iterator reads it (a key function may
  // change the list meanwhile), the time limit tested at every 64th item.
  std::optional<HeapId> in_place;
  // A single positional argument is the iterable to search; two or more are themselves the
  // candidates.
  if (positional.size() == 1) {
    const Value& src = positional[0];
    if (const HeapData* d = src.is_ref() ? &vm.heap.get(src.as_ref()) : nullptr;
        d && (std::holds_alternative<ListData>(*d) || std::holds_alternative<TupleData>(*d))) {
      // The id stays valid during the loop because held keeps a reference to the list or tuple.
      in_place = src.as_ref();
    } else {
      auto l = open_loop(cx, src);
      if (!l) return fail(std::move(l.error()));
      loop = std::move(*l);
    }
  }
  // The chosen item and its key (the item itself when not keyed) in `held_pair[chosen_at]`, the
  // item being weighed in the other. Choosing flips the index; nothing is copied.
  HeldPair held_pair[2] = {HeldPair(vm.heap), HeldPair(vm.heap)};
  std::size_t chosen_at = 0;
  std::size_t next_index = 0;
  // Gives the next candidate as an owned value, or no value at the end, from one of three sources:
  // the list or tuple read in place, the open iterator, or the positional arguments.
  auto next_candidate = [&]() -> Step {
    if (in_place) {
      if (next_index % 64 == 63) {
        if (auto d = cx.deadline(); !d) return std::unexpected(std::move(d.error()));
      }
      // Fetched anew on each call, since a key function or comparison may have changed the list
      // since the last one. An item appended meanwhile is therefore still weighed.
      const HeapData& d = vm.heap.get(*in_place);
      const auto* l = std::get_if<ListData>(&d);
      std::span<const Value> items =
          l ? std::span<const Value>(l->items) : std::get<TupleData>(d).items.span();
      if (next_index >= items.size()) return std::nullopt;
      return vm.heap.clone_value(items[next_index++]);
    }
    if (loop) return loop->next(cx);
    if (next_index >= positional.size()) return std::nullopt;
    return vm.heap.clone_value(positional[next_index++]);
  };
  auto key_of = [&](const Value& item) -> std::expected<Value, RunError> {
    // Without a key function the item gets a second reference as its key, so that HeldPair can
    // release item and key separately in both cases.
    if (!keyed) return vm.heap.clone_value(item);
    return vm.call_one_from_native(label, key, vm.heap.clone_value(item));
  };
  bool chosen = false;
  while (true) {
    Step item = next_candidate();
    if (!item) return fail(std::move(item.error()));
    if (!*item) break;
    HeldPair& candidate = held_pair[chosen_at ^ 1];
    // The item is stored in the pair before the key function runs, so an error from that call
    // releases it.
    candidate.item = **item;
    auto k = key_of(candidate.item);
    if (!k) return fail(std::move(k.error()));
    candidate.key = *k;
    // The first candidate is chosen without a comparison. It was put in held_pair[1], as chosen_at
    // starts at 0, so the flip makes 1 the chosen index and leaves 0 free for the next.
    if (!chosen) {
      chosen_at ^= 1;
      chosen = true;
      continue;
    }
    const Value& ck = candidate.key;
    const Value& bk = held_pair[chosen_at].key;
    bool better;
    if (ck.is(ValueKind::Int) && bk.is(ValueKind::Int)) {
      // Two ints order by their numbers, as the comparison hook orders them.
      better = is_max ? ck.as_int() > bk.as_int() : ck.as_int() < bk.as_int();
    } else {
      auto c = cx.cmp(ck, bk);
      if (!c) return fail(std::move(c.error()));
      if (*c == Ordering::NotComparable) {
        return fail(unorderable_types_error(is_max ? ">" : "<", ck.type_name(vm.heap, vm.interns),
                                            bk.type_name(vm.heap, vm.interns)));
      }
      // Only a strictly better key replaces the chosen one, so the earliest of equal candidates
      // wins, for max as well as for min.
      better = *c == (is_max ? Ordering::Greater : Ordering::Less);
    }
    if (better) chosen_at ^= 1;
    // After the possible flip, the index that is not chosen always refers to the loser. For max
    // over 3 then 5, 5 sits in pair 0 and wins, chosen_at becomes 0 and pair 1 with the 3 is
    // dropped, free for the next candidate.
    held_pair[chosen_at ^ 1].drop();
  }
  if (!chosen) {
    if (!dflt.is_undefined()) {
      // Clearing the element hands the reference of dflt to the caller; otherwise opts would
      // release the value being returned.
      opts.values[1] = Value();
      return CallOutcome::value(dflt);
    }
    return fail(
        RunError::exc(ExcType::ValueError, fmt::format("{}() iterable argument is empty", name)));
  }
  Value result = held_pair[chosen_at].item;
  // The item leaves the pair, so the destructor releases only its key.
  held_pair[chosen_at].item = Value();
  return CallOutcome::value(result);
}

// ---- next ----

CallOutcome next(Vm& vm, ArgValues& args) {
  BoundArgs<2> bound(sig::kNext);
  if (auto ok = bind_checked(bound, std::move(args), vm.heap, vm.interns); !ok)
    return fail(std::move(ok.error()));
  Held held(vm.heap);
  // Element 0 is the iterator and element 1 the default, undefined when not given.
  held.values = {bound.take(0), bound.take(1)};
  // The argument is stepped directly, without iter() being called on it first, and by one item
  // only.
  Step item = vm_next(vm, held.values[0]);
  // An error from the step is passed on even when a default was given; the default covers only the
  // end of the iterator.
  if (!item) return fail(std::move(item.error()));
  if (*item) return CallOutcome::value(**item);
  if (held.values[1].is_undefined())
    return fail(RunError::exc(ExcType::StopIteration, std::nullopt));
  Value dflt = held.values[1];
  // The default's reference goes to the caller, so held must not release it.
  held.values[1] = Value();
  return CallOutcome::value(dflt);
}

}  // namespace

// For a builtin that is not handled here the result is nullopt and args is left untouched, so the
// caller can still use the arguments. In the other cases the handler takes the arguments over,
// whether the call succeeds or fails.
std::optional<CallOutcome> vm_call_iteration_builtin(Vm& vm, BuiltinFunction f, ArgValues& args) {
  switch (f) {
    case BuiltinFunction::All:
      return all_any(vm, args, true);
    case BuiltinFunction::Any:
      return all_any(vm, args, false);
    case BuiltinFunction::Enumerate:
      return enumerate(vm, args);
    case BuiltinFunction::Filter:
      return filter(vm, args);
    case BuiltinFunction::Map:
      return map(vm, args);
    case BuiltinFunction::Reversed:
      return reversed(vm, args);
    case BuiltinFunction::Sorted:
      return sorted(vm, args);
    case BuiltinFunction::Zip:
      return zip(vm, args);
    case BuiltinFunction::Sum:
      return sum(vm, args);
    case BuiltinFunction::Min:
      return min_max(vm, args, false);
    case BuiltinFunction::Max:
      return min_max(vm, args, true);
    case BuiltinFunction::Next:
      return next(vm, args);
    default:
      return std::nullopt;
  }
}

}  // namespace qor::interp
