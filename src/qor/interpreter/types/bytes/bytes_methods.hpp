#pragma once
// The methods of bytes: the entry the virtual machine calls for a method call on a bytes
// receiver (an interned literal or a heap bytes), `bytes.fromhex` on the type, and the
// time-checked byte search that the `in` operator shares.
//
// Every bytes result is a new heap bytes, also when it is empty or equal to the receiver.
// Searches run in windows of max(65,536, needle length) bytes with the run's deadline tested
// before each window, so one search over n bytes makes ceil(n / 65,536) tests.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/types/str/str_methods.hpp"

namespace qor::interp {

// `receiver.name(*args)` for a bytes receiver whose content is `content` (borrowed for the
// call). Consumes the arguments on every path. A name that is not one of the 39 methods gives
// AttributeError "'bytes' object has no attribute '{}'".
std::expected<Value, RunError> bytes_call_attr(StrContext& cx, std::string_view content,
                                               StringId name, ArgValues&& args);

// bytes.fromhex(string) called on the type.
std::expected<Value, RunError> bytes_fromhex_call(StrContext& cx, ArgValues&& args);

// The first occurrence of a non-empty `needle` in `hay` (nothing when absent), testing the
// deadline before every window.
std::expected<std::optional<std::size_t>, RunError> bytes_find_checked(std::string_view hay,
                                                                       std::string_view needle,
                                                                       StrHost& host);

}  // namespace qor::interp
