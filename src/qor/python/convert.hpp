#pragma once
// Interpreter values to host objects. A finished run leaves its result as a `PlumoObject` tree
// that owns all its data; these functions read such a tree (never changing it) and build host
// objects with the interpreter lock held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/interpreter.hpp"
#include "qor/python/py.hpp"

namespace qor::python {

// The deepest nesting that converts: the outermost value is level 1.
inline constexpr int kMaxOutputDepth = 200;

// A new reference to the host object for `object`, or nullptr with the host error set (and
// everything built for it released). `host_objects` maps the 16-byte boundary id of a class or
// instance (bytes) to a holder whose attribute `value` is the host's own object; ids not in it
// become read-only proxies. `depth` is the nesting level of the caller (0 at the top).
PyObject* value_to_python(const interp::PlumoObject& object, PyObject* host_objects, uint8_t depth);

// A new instance (never raised) of the host exception class for an interpreter exception kind,
// with the message (empty when absent) as its only argument. A module class that cannot be
// reached or called is replaced by its builtin fallback; fails only when memory runs out.
PyObject* exception_to_python(interp::ExcType kind, const std::optional<std::string>& message);

// A host str from interpreter text: UTF-8 in which a lone surrogate is the three-byte form of
// its code point.
PyObject* text_to_python(std::string_view text);

}  // namespace qor::python
