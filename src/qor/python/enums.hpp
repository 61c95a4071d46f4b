#pragma once
// The three enumeration classes `RunMode`, `HookScope` and `ReceiptDetail`. Each has exactly two
// instances, its class attributes, made once per process; every place that hands out an
// enumeration value hands out one of them, so identity comparison works. An instance equals the
// int of its value (and any object with an integer index of that value) and converts with int(),
// but has no integer index and no hash.

#include <cstdint>
#include <optional>

#include "qor/python/py.hpp"

namespace qor::python {

enum class EnumClass : uint8_t { RunMode, HookScope, ReceiptDetail };

// The class (borrowed), or nullptr with the error set.
PyObject* enum_type(EnumClass which);
// The class attribute for a value (0 or 1), borrowed; nullptr with the error set.
PyObject* enum_member(EnumClass which, uint8_t value);
// The value of an instance of the class; nullopt (no error set) for any other object.
std::optional<uint8_t> enum_value(EnumClass which, PyObject* object);
// "Preview", "Auto", "Compact", "Full": the value's name in a request's representation.
const char* enum_short_name(EnumClass which, uint8_t value);

}  // namespace qor::python
