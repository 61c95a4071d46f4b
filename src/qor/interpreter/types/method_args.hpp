#pragma once
// Argument rules shared by the container methods: the method name as a static id, the none /
// exactly-one / positional-only forms with their texts, integer conversions of index
// arguments, and the recursion level that scans comparing with `==` hold.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/lib_context.hpp"  // arg_count_error

namespace qor::interp {

// The static name a method name value (interned or heap str) is, when it is one.
std::optional<StaticString> static_method_name(const Value& name);
// The text of a method name value.
std::string method_name_text(const Heap& heap, const Interns& interns, const Value& name);
// Releases the arguments; AttributeError "'<type>' object has no attribute '<name>'".
RunError no_method_error(ContainerContext& cx, std::string_view type_name, const Value& name,
                         ArgValues&& args);

// The pack with `first` before its positional values, in the canonical form: no value gives
// one, one gives two, and a keyword part that holds no pair is dropped.
ArgValues prepend_arg(Value first, ArgValues&& args);

// The positional values and the keyword part of a pack (consumed).
std::pair<std::vector<Value>, KwargsValues> split_args(ArgValues&& args);
void release_all(Heap& heap, std::vector<Value>& values);

// An empty pack, or TypeError "<name>() takes no arguments (<n> given)" / "<name>() takes no
// keyword arguments"; the values are released.
std::expected<void, RunError> expect_no_args(ContainerContext& cx, ArgValues&& args,
                                             std::string_view name);
// Exactly one positional value and no keyword, else TypeError "<name>() takes exactly one
// argument (<n> given)" with the positional count.
std::expected<Value, RunError> expect_one_arg(ContainerContext& cx, ArgValues&& args,
                                              std::string_view name);
// The positional values; TypeError "<name>() takes no keyword arguments" when a keyword was
// given (everything released).
std::expected<std::vector<Value>, RunError> positional_only(ContainerContext& cx, ArgValues&& args,
                                                            std::string_view name);

// The text of a required str argument (interned or heap str), copied; TypeError
// "<name>: argument must be str" for any other value. The value stays the caller's.
std::expected<std::string, RunError> str_arg_to_owned(const Value& v, std::string_view name,
                                                      const Heap& heap, const Interns& interns);

// A slice bound: ints and bools as they are, big ints saturated to the signed 64-bit range,
// instances through `__index__`; TypeError "slice indices must be integers or have an
// __index__ method" for anything else. Reads without taking the value.
std::expected<int64_t, RunError> slice_index_arg(ContainerContext& cx, const Value& v);
// b < 0: b + len, at least 0; else min(b, len).
int64_t normalize_slice_bound(int64_t b, int64_t len);

// Holds one level of the recursion depth for a scan; RecursionError at the limit.
std::expected<RecursionGuard, RunError> enter_scan(ContainerContext& cx);

// `x` matches `item` when both are the same value or `x == item` holds.
std::expected<bool, RunError> items_match(ContainerContext& cx, const Value& x, const Value& item);

// A new str key or value from an interned id.
inline Value interned_str(StringId id) { return Value::intern_string(id); }

// A Value that is an int result of a count or a position.
inline Value int_value(std::size_t n) { return Value::from_int(static_cast<int64_t>(n)); }

}  // namespace qor::interp
