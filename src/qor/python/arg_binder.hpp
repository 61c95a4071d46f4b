#pragma once
// The argument binder: matches a call's positional and keyword arguments to a fixed parameter
// list and reports every mismatch with the TypeError texts of CPython 3.11's generated argument
// parsers ("f() missing required argument 'x' (pos 1)", "'y' is an invalid keyword argument for
// f()", "f() argument 'x' must be str, not int"), so the facade's functions fail as the host's
// own builtins do.
//
// Parameters are positional-or-keyword first, then keyword-only (`*`); a required parameter may
// only be positional-or-keyword.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qor/python/py.hpp"

namespace qor::python {

struct Parameter {
  const char* name;
  bool required = false;
};

struct Signature {
  const char* function;  // as the messages name it, without "()"
  std::span<const Parameter> positional;
  std::span<const Parameter> keyword_only;
};

// Binds a call in tuple/dict form (a type's constructor). `out` receives one borrowed reference
// per parameter, positional ones first, nullptr where an optional argument is absent. Returns
// false with the host's TypeError set.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out);
// The same for a vectorcall (`kwnames` holds the names of the last arguments, or is nullptr).
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);

// "f() argument 'x' must be <expected>, not <type of value>"; always returns nullptr.
std::nullptr_t bad_argument(const Signature& sig, const char* parameter, const char* expected,
                            PyObject* value);

// A str argument as UTF-8 (the host's UnicodeEncodeError for a lone surrogate), or nullopt with
// the error set; a value that is not a str gives bad_argument(..., "str", ...).
std::optional<std::string> utf8_argument(const Signature& sig, const char* parameter,
                                         PyObject* value);
// An unsigned 64-bit integer argument: an int or an object with an integer index; anything else
// gives bad_argument(..., "int", ...); a negative value or one of 2**64 or more the host's
// OverflowError.
std::optional<uint64_t> u64_argument(const Signature& sig, const char* parameter, PyObject* value);

}  // namespace qor::python
