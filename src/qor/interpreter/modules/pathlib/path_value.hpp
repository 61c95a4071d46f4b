#pragma once
// Path values on the heap: the str-or-Path rule for path arguments, construction and joining,
// the properties (name, parent, stem, suffix, suffixes, parts) and the `/` operator.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/operators/operators.hpp"

namespace qor::interp {

class Heap;
class Interns;

// The text of a str (interned or on the heap) or of a Path; nothing for any other value (bytes
// included).
std::optional<std::string_view> path_text_of(const Heap& heap, const Interns& interns,
                                             const Value& v);
// The path text of a Path value; nothing for any other value.
std::optional<std::string_view> path_value_text(const Heap& heap, const Value& v);

// TypeError "expected str or Path, got {}".
RunError path_argument_error(const Heap& heap, const Interns& interns, const Value& v);

// `text` joined with each argument in order; the arguments stay borrowed.
std::expected<std::string, RunError> path_join_all(const Heap& heap, const Interns& interns,
                                                   std::string text, std::span<const Value> others);

// A new Path holding `text` as given (the caller normalised it).
std::expected<Value, RunError> new_path_value(Heap& heap, std::string text);

// Path(*parts): "." without parts, else the first part normalised and the rest joined to it.
std::expected<Value, RunError> construct_path_value(Heap& heap, const Interns& interns,
                                                    std::span<const Value> parts);

// The properties of a Path: a new reference, or nothing for a name that is no property.
std::expected<std::optional<Value>, RunError> path_property(Heap& heap, HeapId path,
                                                            std::string_view name);

// `a / b` where either side is a Path and the other a str or Path; nothing when neither is a
// Path or the other operand is neither (the caller then raises its operand TypeError).
BodyResult path_binary(Heap& heap, const Interns& interns, BinaryOp op, const Value& a,
                       const Value& b);

}  // namespace qor::interp
