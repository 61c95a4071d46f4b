#pragma once
// Binary and unary operators on values. Every dispatcher takes its operands by reference (the
// caller keeps ownership of them) and returns a new value owned by the caller, or the error the
// operation raised. Numbers (bool, int, big int, float) are computed here; operand pairs that no
// body accepts end in CPython's TypeError texts.

#include <expected>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

enum class BinaryOp : uint8_t {
  Add,
  Sub,
  Mul,
  TrueDiv,
  FloorDiv,
  Mod,
  Pow,
  LShift,
  RShift,
  And,
  Or,
  Xor,
};
enum class UnaryOp : uint8_t { Neg, Pos, Invert };

using OpResult = std::expected<Value, RunError>;

// The operator text in messages: "+", "-", "*", "/", "//", "%", "** or pow()", "<<", ">>",
// "&", "|", "^".
std::string_view binary_op_text(BinaryOp op);

OpResult binary_op(Heap& heap, const Interns& interns, BinaryOp op, const Value& left,
                   const Value& right);
// `x += y` and friends when the left operand has no in-place form: the binary operator, except
// that an unsupported `+=` names "+=" in its TypeError.
OpResult inplace_op(Heap& heap, const Interns& interns, BinaryOp op, const Value& left,
                    const Value& right);
OpResult unary_op(Heap& heap, const Interns& interns, UnaryOp op, const Value& operand);

// `a @ b`: NotImplementedError "matrix multiplication (@) is not supported".
RunError matmul_error();

// The class name of instances and named tuples, otherwise the Python name of the value's type.
std::string operand_type_name(const Heap& heap, const Interns& interns, const Value& v);
// TypeError of a binary operator: the concatenation text for str, list and deque under + and
// +=, otherwise "unsupported operand type(s) for {op}: '{left}' and '{right}'".
RunError binary_op_type_error(std::string_view op, Type left_type, std::string_view left_name,
                              std::string_view right_name);
// TypeError "bad operand type for unary {op}: '{name}'".
RunError unary_op_type_error(std::string_view op, std::string_view name);

}  // namespace qor::interp
