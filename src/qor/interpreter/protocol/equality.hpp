#pragma once
// Identity (`is`), equality (`==`, `!=`, the key equality of dicts and sets) and truthiness of
// values.
//
// Numbers compare by exact mathematical value across bool, int, big int and float; strings and
// bytes by content (two interned strings by id). Of the program's special methods only a
// class's "__eq__" (and a dataclass's field comparison) runs here: `!=` is the negation of the
// equality protocol and every instance without "__eq__" equals only itself.

#include <expected>
#include <span>
#include <string_view>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/protocol/protocol_context.hpp"
#include "qor/interpreter/types/key_ops.hpp"
#include "qor/interpreter/types/value_truth.hpp"

namespace qor::interp {

class Heap;
class Interns;

// `is_identical` and `py_bool` (identity and truth) are declared in types/value_truth.hpp, for
// the containers below this layer; `py_bool` is defined in equality.cpp.

// The answer of a kind-specific equality routine.
enum class EqAnswer : uint8_t { NotEqual = 0, Equal = 1, Undecided = 2 };

// Equality of one left operand kind with any right operand; `Undecided` for right operands of
// kinds the routine does not compare with.
EqAnswer int_eq_value(int64_t i, const Value& right, const Heap& heap, const Interns& interns);
EqAnswer float_eq_value(double x, const Value& right, const Heap& heap, const Interns& interns);
EqAnswer long_int_eq_value(const BigInt& big, const Value& right, const Heap& heap,
                           const Interns& interns);
bool long_int_eq_float(const BigInt& big, double x);
EqAnswer str_eq_value(std::string_view text, const Value& right, const Heap& heap,
                      const Interns& interns);
EqAnswer bytes_eq_value(std::span<const uint8_t> bytes, const Value& right, const Heap& heap,
                        const Interns& interns);

// The key equality that dict and set probing try first: numbers, strings and bytes decided
// without program code; `Undecided` for everything else.
EqAnswer value_eq_dispatch(const Value& a, const Value& b, const Heap& heap,
                           const Interns& interns);

// One direction of `==`: True, False, NotImplemented, or whatever a program "__eq__" returned
// (the caller owns the result). Operands are borrowed.
std::expected<Value, RunError> py_eq(const ValueContext& cx, const Value& left, const Value& right);

// The complete protocol of `==`: py_eq(a, b), then py_eq(b, a) when that was NotImplemented,
// then identity. The result is owned by the caller.
std::expected<Value, RunError> eq_protocol(const ValueContext& cx, const Value& a, const Value& b);
// `!=`: the negated truth of the equality protocol.
std::expected<bool, RunError> ne_protocol(const ValueContext& cx, const Value& a, const Value& b);
// The equality protocol followed by truthiness: dict keys, set members, container elements.
std::expected<bool, RunError> eq_for_key(const ValueContext& cx, const Value& a, const Value& b);

// The hooks of the dict and set cores over this context: hashing with a class's "__hash__",
// the equality protocol above, the run's time limit. The context must outlive the result.
KeyContext value_key_context(const ValueContext& cx);

// Whether a value is a Counter (a dict whose kind slot holds the Counter mark).
bool is_counter(const Heap& heap, const Value& v);

// The text of a comparison operator code: 0 "==", 1 "!=", 2 "<", 3 "<=", 4 ">", 5 ">=", 6 "is",
// 7 "is not", 8 "in", 9 "not in".
std::string_view compare_op_text(uint8_t op);

}  // namespace qor::interp
