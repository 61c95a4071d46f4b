#pragma once
// The base64 module: its twenty functions by index, in the namespace's order (b64encode,
// b64decode, standard_b64encode, standard_b64decode, urlsafe_b64encode, urlsafe_b64decode,
// b32encode, b32decode, b32hexencode, b32hexdecode, b16encode, b16decode, encodebytes,
// decodebytes, b85encode, b85decode, z85encode, z85decode, a85encode, a85decode). Every function
// consumes its argument pack, releases every argument on every path and returns a new bytes
// object or the error; no partial result is ever returned.

#include <cstdint>
#include <expected>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Vm;

std::expected<Value, RunError> base64_call(Vm& vm, uint8_t function, ArgValues&& args);

}  // namespace qor::interp
