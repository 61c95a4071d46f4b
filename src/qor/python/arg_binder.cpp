/*
 * Binds Python call arguments to a fixed parameter list and converts single arguments to C++
 * values. Both bind_arguments overloads reduce their calling convention to an argument array plus
 * a keyword list, and bind does the matching for both. A filled slot can then go to utf8_argument
 * or u64_argument, which report a wrong type through bad_argument. Each failure leaves a Python
 * exception set, so callers must return at once. Binding takes no references: the slots stay valid
 * only while the call's own arguments live.
 */
#include "qor/python/arg_binder.hpp"

#include <vector>

#include "qor/python/pyref.hpp"

namespace qor::python {

namespace {

struct Keyword {
  PyObject* name;   // borrowed; not necessarily a str
  PyObject* value;  // borrowed
  bool used = false;
};

// The type check comes first because the comparison requires a str. A name that is not a str
// matches nothing here and is reported at the end of bind.
bool names(PyObject* name, const char* text) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// Maps one running index over both lists: with two positional parameters, index 3 is
// keyword_only[1].
const Parameter& parameter_at(const Signature& sig, std::size_t i) {
  return i < sig.positional.size() ? sig.positional[i]
                                   : sig.keyword_only[i - sig.positional.size()];
}

// `out` needs a slot for each parameter. After a false return its contents may be partly filled
// and must not be used.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
          std::vector<Keyword>& keywords, std::span<PyObject*> out) {
  const auto maxpos = static_cast<Py_ssize_t>(sig.positional.size());
  const auto maxargs = maxpos + static_cast<Py_ssize_t>(sig.keyword_only.size());
  Py_ssize_t minpos = 0;
  while (minpos < maxpos && sig.positional[static_cast<std::size_t>(minpos)].required) ++minpos;
  const auto nkw = static_cast<Py_ssize_t>(keywords.size());
  const char* f = sig.function;

  // Counting everything first also bounds the writes into `out` below.
  if (nargs + nkw > maxargs) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd %sargument%s (%zd given)", f, maxargs,
                 nargs == 0 ? "keyword " : "", maxargs == 1 ? "" : "s", nargs + nkw);
    return false;
  }
  // Reached when keyword-only parameters leave room in the total: with one positional and one
  // keyword-only parameter, two positional values pass the check above and fail here.
  if (nargs > maxpos) {
    if (maxpos == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", f);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", f,
                   minpos < maxpos ? "at most" : "exactly", maxpos, maxpos == 1 ? "" : "s", nargs);
    }
    return false;
  }

  // Clearing every slot first makes an absent optional argument read as nullptr, which the
  // missing-argument test below relies on too.
  for (Py_ssize_t i = 0; i < maxargs; ++i) out[static_cast<std::size_t>(i)] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  Py_ssize_t left = nkw;
  // Starts after the positional values, so a keyword naming a slot already filled stays unused and
  // is caught further down. A missing required argument is reported before an unknown keyword:
  // f(y=1) complains about the missing x.
  for (Py_ssize_t i = nargs; i < maxargs; ++i) {
    const Parameter& p = parameter_at(sig, static_cast<std::size_t>(i));
    for (Keyword& k : keywords) {
      if (!k.used && names(k.name, p.name)) {
        k.used = true;
        out[static_cast<std::size_t>(i)] = k.value;
        --left;
        break;
      }
    }
    if (out[static_cast<std::size_t>(i)] == nullptr && i < minpos) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", f, p.name,
                   i + 1);
      return false;
    }
  }
  if (left == 0) return true;

  // Some keyword was left over. A name that repeats a positional value gets its own message: f(1,
  // x=2), with x first and a further optional parameter, names x and position 1.
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    const Parameter& p = sig.positional[static_cast<std::size_t>(i)];
    for (const Keyword& k : keywords) {
      if (!k.used && names(k.name, p.name)) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                     f, p.name, i + 1);
        return false;
      }
    }
  }
  for (const Keyword& k : keywords) {
    if (k.used) continue;
    if (!PyUnicode_Check(k.name)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", k.name, f);
    }
    return false;
  }
  return true;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.push_back({key, value});
  }
  // The tuple's item array has the same shape as a vectorcall's argument array, so one bind serves
  // both.
  return bind(sig, reinterpret_cast<PyTupleObject*>(args)->ob_item, PyTuple_GET_SIZE(args),
              keywords, out);
}

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
  std::vector<Keyword> keywords;
  if (kwnames != nullptr) {
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Keyword values follow the positional ones in `args`: with nargs 2, the first name belongs
      // to args[2]. `nargs` must therefore be the plain count, without the vectorcall offset flag.
      keywords.push_back({PyTuple_GET_ITEM(kwnames, i), args[nargs + i]});
    }
  }
  return bind(sig, args, nargs, keywords, out);
}

std::nullptr_t bad_argument(const Signature& sig, const char* parameter, const char* expected,
                            PyObject* value) {
  // None is spelled out because its type name would read "NoneType".
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", sig.function, parameter,
               expected, value == Py_None ? "None" : Py_TYPE(value)->tp_name);
  return nullptr;
}

std::optional<std::string> utf8_argument(const Signature& sig, const char* parameter,
                                         PyObject* value) {
  if (!PyUnicode_Check(value)) {
    bad_argument(sig, parameter, "str", value);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) return std::nullopt;
  // The UTF-8 buffer belongs to the str object, so it is copied; passing the size keeps embedded
  // NUL bytes.
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<uint64_t> u64_argument(const Signature& sig, const char* parameter, PyObject* value) {
  if (!PyLong_Check(value) && !PyIndex_Check(value)) {
    bad_argument(sig, parameter, "int", value);
    return std::nullopt;
  }
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value equals the valid maximum 2**64-1, so only a pending exception tells the two
  // apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    // The host's own text names neither the argument nor the range.
    PyErr_Clear();
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    if (!zero) return std::nullopt;
    // The conversion overflows on both sides of the range, so the sign decides the wording: -1
    // gives "a negative int".
    const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
    if (negative < 0) return std::nullopt;
    PyErr_Format(PyExc_OverflowError,
                 "%s() argument '%s' must be an int from 0 to 18446744073709551615, not %s",
                 sig.function, parameter, negative ? "a negative int" : "an int of 2**64 or more");
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

}  // namespace qor::python
