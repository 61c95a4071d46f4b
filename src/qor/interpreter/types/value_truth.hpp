#pragma once
// What the containers ask of the value protocols, declared here below them: the identity test
// and the truth value of a value. The truth value is implemented by the protocols
// (protocol/equality.cpp), which include this header; neither runs program code.

#include <expected>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

// Same variant and same payload: floats by bit pattern, ids by number, builtins by kind and
// member (a user-class type also by its class id). Pure: no heap access.
inline bool is_identical(const Value& a, const Value& b) { return a.bits_equal(b); }

// The truth of a value (if, while, not, bool); TypeError for NotImplemented itself.
std::expected<bool, RunError> py_bool(const Value& v, const Heap& heap, const Interns& interns);

}  // namespace qor::interp
