#pragma once
// The opcode handlers that live outside the dispatch loop. Each pops its operands from the
// machine's stack, pushes its result and returns success or the error to unwind; the popped
// values are released on every path.

#include <cstdint>

#include "qor/interpreter/vm/builtin_calls.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp {

// ---- operators ----
VmStatus op_binary(Vm& vm, BinaryOp op);
VmStatus op_inplace(Vm& vm, BinaryOp op);
VmStatus op_matmul(Vm& vm);
// Comparison codes: 0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=, 6 is, 7 is not, 8 in, 9 not in.
VmStatus op_compare(Vm& vm, int code);
VmStatus op_not(Vm& vm);
VmStatus op_unary(Vm& vm, UnaryOp op);

// ---- collections ----
VmStatus op_build_list(Vm& vm, uint16_t n);
VmStatus op_build_tuple(Vm& vm, uint16_t n);
VmStatus op_build_dict(Vm& vm, uint16_t n);
VmStatus op_build_set(Vm& vm, uint16_t n);
VmStatus op_list_extend(Vm& vm);
VmStatus op_list_to_tuple(Vm& vm);
VmStatus op_dict_merge(Vm& vm, uint16_t name, bool method);
VmStatus op_list_append(Vm& vm, uint8_t depth);
VmStatus op_set_add(Vm& vm, uint8_t depth);
VmStatus op_dict_set_item(Vm& vm, uint8_t depth);
VmStatus op_dict_update(Vm& vm, uint8_t depth);
VmStatus op_set_extend(Vm& vm, uint8_t depth);

// ---- formatting and slices ----
VmStatus op_format_value(Vm& vm, uint8_t flags);
VmStatus op_build_fstring(Vm& vm, uint16_t n);
VmStatus op_build_slice(Vm& vm);
// A slice bound: None absent, an int-like value or an instance's __index__ clamped to 64 bits.
std::expected<std::optional<int64_t>, RunError> slice_bound(Vm& vm, const Value& v);

// ---- subscripts and unpacking ----
VmStatus op_binary_subscr(Vm& vm);
VmStatus op_store_subscr(Vm& vm);
VmStatus op_unpack_sequence(Vm& vm, uint8_t n);
VmStatus op_unpack_ex(Vm& vm, uint8_t before, uint8_t after);

// ---- function objects and exceptions ----
VmStatus op_make_function(Vm& vm, uint16_t id, uint8_t defaults);
VmStatus op_make_closure(Vm& vm, uint16_t id, uint8_t defaults, uint8_t cells);
VmStatus op_check_exc_match(Vm& vm);

// ---- calls (each leaves its outcome for the loop) ----
CallOutcome op_call_function(Vm& vm, uint8_t n);
CallOutcome op_call_function_kw(Vm& vm, uint8_t pos, std::vector<StringId> names);
CallOutcome op_call_attr(Vm& vm, StringId name, uint8_t n);
CallOutcome op_call_attr_kw(Vm& vm, StringId name, uint8_t pos, std::vector<StringId> names);
CallOutcome op_call_extended(Vm& vm, bool has_kwargs, std::optional<StringId> method);
CallOutcome op_call_builtin_function(Vm& vm, uint8_t id, uint8_t n);
CallOutcome op_call_builtin_type(Vm& vm, uint8_t index, uint8_t n);

}  // namespace qor::interp
