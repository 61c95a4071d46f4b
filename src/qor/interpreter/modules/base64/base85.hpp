#pragma once
// The 85-digit functions of the base64 module: b85encode, b85decode, z85encode, z85decode
// (RFC 1924 and Z85 alphabets, ValueError for bad input) and a85encode, a85decode (Ascii85 with
// the 'z' and 'y' short forms, line wrapping and the Adobe frame).

#include <expected>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Vm;

std::expected<Value, RunError> b85encode_call(Vm& vm, ArgValues&& args);
std::expected<Value, RunError> b85decode_call(Vm& vm, ArgValues&& args);
std::expected<Value, RunError> z85encode_call(Vm& vm, ArgValues&& args);
std::expected<Value, RunError> z85decode_call(Vm& vm, ArgValues&& args);
std::expected<Value, RunError> a85encode_call(Vm& vm, ArgValues&& args);
std::expected<Value, RunError> a85decode_call(Vm& vm, ArgValues&& args);

}  // namespace qor::interp
