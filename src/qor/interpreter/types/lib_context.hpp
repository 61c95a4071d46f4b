#pragma once
// What the library containers (deque, named tuples, partial objects, dataclasses, itertools)
// need of the running program, and the small argument and comparison helpers they share.
//
// The virtual machine supplies the hooks: calls of program callables, the `==` dispatch, the
// iteration protocol and the time-limit test. Every hook may run program code, so no caller
// keeps a reference into a heap payload across one.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/accessors.hpp"

namespace qor::interp {

class Heap;
class Interns;

struct LibContext {
  Heap& heap;
  const Interns& interns;
  // A call with at most two positional values (consumed); the text names the caller in the
  // virtual machine's refusal texts ("takewhile()").
  CallFromNative call;
  // A call with any number of positional values (consumed).
  std::function<std::expected<Value, RunError>(Value callable, std::vector<Value> args,
                                               std::string_view label)>
      call_many;
  // `a == b` of two borrowed values; may give NotImplemented.
  std::function<std::expected<Value, RunError>(Value a, Value b)> py_eq;
  // iter() of a borrowed value: a new reference to an iterator.
  std::function<std::expected<Value, RunError>(Value v)> py_iter;
  // One step of a borrowed iterator: the next item (a new reference) or nothing at the end.
  std::function<std::expected<std::optional<Value>, RunError>(Value iterator)> next;
  // The remaining-length estimate of a borrowed iterator (0 when it cannot tell).
  std::function<uint64_t(Value iterator)> length_hint;
  // The run's time-limit test: an uncatchable TimeoutError once the deadline has passed.
  std::function<std::expected<void, RunError>()> deadline;

  ArgConvertContext convert() const { return ArgConvertContext{heap, interns, call}; }
};

// ---- argument packs of methods ----

// "{}() takes exactly one argument ({} given)" for one expected argument, else
// "{} expected {} arguments, got {}".
RunError arg_count_error(std::string_view name, std::size_t expected, std::size_t given);
// Consumes the pack: ok when it is empty; else "{}() takes no arguments ({} given)" or
// "{}() takes no keyword arguments".
std::expected<void, RunError> check_no_args(ArgValues&& args, std::string_view name, Heap& heap);
// Exactly one positional value and no keyword, else `arg_count_error` with the positional count.
std::expected<Value, RunError> exactly_one_arg(ArgValues&& args, std::string_view name, Heap& heap);
// The positional values of a pack without keywords; "{}() takes no keyword arguments" otherwise.
std::expected<std::vector<Value>, RunError> into_positional(ArgValues&& args, std::string_view name,
                                                            Heap& heap);
// Keyword arguments as (name, value) pairs in call order; TypeError "keywords must be strings"
// for a key that is not a str.
std::expected<std::vector<std::pair<HeapName, Value>>, RunError> kwargs_to_named_pairs(
    KwargsValues&& kw, Heap& heap, const Interns& interns);

// ---- integers ----

// An integer that fits 64 bits: bools, ints and big ints; `overflow` builds the error for a
// bigger one; nothing for every other value (instances with `__index__` included).
std::expected<std::optional<int64_t>, RunError> index_sized_int(Value v, const Interns& interns,
                                                                const Heap& heap,
                                                                RunError (*overflow)());
// A start or stop of an index search: bools, ints, big ints (saturating) or `__index__`;
// TypeError "slice indices must be integers or have an __index__ method" otherwise.
std::expected<int64_t, RunError> slice_index_arg(Value v, LibContext& cx);
// start and stop clipped against a length, the way sequence searches clip them.
std::pair<std::size_t, std::size_t> clip_search_range(std::optional<int64_t> start,
                                                      std::optional<int64_t> stop, std::size_t len);

// ---- equality ----

// The item comparison of container scans: identity first, then `a == b`, then `b == a` when
// the first gives NotImplemented, then identity again; the result's truth value. Borrowed.
std::expected<bool, RunError> items_equal(LibContext& cx, Value a, Value b);

// ---- iteration ----

// Every remaining item of a borrowed iterator, in order: the time limit is tested every 64
// items, a length hint above 6,250 items is compared with the memory limit before the first
// item is taken, and the growing vector is compared with the heap's bound (the memory limit,
// else the absolute cap) so that an endless iterator stops with the memory-limit error.
std::expected<std::vector<Value>, RunError> collect_iterator(LibContext& cx, Value iterator);
// iter() of the value (consumed), then `collect_iterator`.
std::expected<std::vector<Value>, RunError> collect_iterable(LibContext& cx, Value v);

// ---- building values ----

// A new dict of (str key, value) pairs whose keys are distinct; the references pass to it.
std::expected<Value, RunError> build_kwargs_dict(Heap& heap, const Interns& interns,
                                                 std::vector<std::pair<Value, Value>> pairs);
// Releases every value and frees the vector.
void release_values(Heap& heap, std::vector<Value>& values);
// MemoryError when `count` values of `bytes_each` bytes exceed the run's memory limit, however
// small the estimate.
std::expected<void, RunError> check_copy_size(const Heap& heap, std::size_t count,
                                              std::size_t bytes_each);

}  // namespace qor::interp
