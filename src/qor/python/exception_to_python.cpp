// Interpreter exception values to host exception instances, by kind. The four kinds that live
// in a module (dataclasses, io, re, binascii) are reached through process-wide cells; a module
// that cannot be imported or a constructor that raises gives the builtin fallback instead, so
// this conversion cannot fail for any reason but memory.

#include <array>

#include "qor/fault.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/convert.hpp"
#include "qor/python/once_cell.hpp"
#include "qor/python/pyref.hpp"

namespace qor::python {

namespace {

using interp::ExcType;

// The numeric value of an enumerator is the index of its cell in `module_cells`, so the values
// must stay contiguous from 0 and the array must grow with them. A new one also needs a case in
// `module_class` and a row in `row_for` that names it.
enum class ModuleClass : uint8_t {
  FrozenInstanceError,
  UnsupportedOperation,
  PatternError,
  BinasciiError
};

std::array<ObjectCell, 4> module_cells;

// The re module's pattern-error class is `PatternError` from 3.13 on and `error` before.
const char* pattern_error_name() {
  // `Py_Version` holds the version of the running interpreter, with the major number in the top
  // byte and the minor in the next. 0x030D0000 gives 3 and 13, hence "PatternError"; 0x030C0000
  // gives 3 and 12, hence "error".
  unsigned major = (Py_Version >> 24) & 0xff;
  unsigned minor = (Py_Version >> 16) & 0xff;
  return (major > 3 || (major == 3 && minor > 12)) ? "PatternError" : "error";
}

// Looks the class up through its cell, importing the module inside the callback. On failure the
// result is nullptr and the interpreter error is left pending, so the caller has to clear it
// before it goes on. The caller does not release the class it gets.
PyObject* module_class(ModuleClass which) {
  return module_cells[static_cast<std::size_t>(which)].get([&]() -> PyObject* {
    // These initial values already answer the FrozenInstanceError case, which is why that case
    // only breaks.
    const char* module = "dataclasses";
    const char* name = "FrozenInstanceError";
    switch (which) {
      case ModuleClass::FrozenInstanceError:
        break;
      case ModuleClass::UnsupportedOperation:
        module = "io", name = "UnsupportedOperation";
        break;
      case ModuleClass::PatternError:
        module = "re", name = pattern_error_name();
        break;
      case ModuleClass::BinasciiError:
        module = "binascii", name = "Error";
        break;
    }
    PyRef m = PyRef::steal(PyImport_ImportModule(module));
    if (!m) return nullptr;
    // The lookup gives a new reference, so the class outlives `m`, which is released on return.
    return PyObject_GetAttrString(m.get(), name);
  });
}

// Both fields are plain values: `builtin` is a borrowed pointer to a class the interpreter owns
// and must not be released. An empty `module` means that `builtin` is the exact class to use.
struct Row {
  PyObject* builtin;  // the class, or the fallback of a module class
  std::optional<ModuleClass> module;
};

// The switch has no default, so a value that matches no case leaves it and reaches the throw at
// the end. The `PyExc_` pointers are read on each call, not at static initialisation.
Row row_for(ExcType kind) {
  switch (kind) {
    case ExcType::Exception:
      return {PyExc_Exception, {}};
    case ExcType::BaseException:
      return {PyExc_BaseException, {}};
    case ExcType::SystemExit:
      return {PyExc_SystemExit, {}};
    case ExcType::KeyboardInterrupt:
      return {PyExc_KeyboardInterrupt, {}};
    case ExcType::ArithmeticError:
      return {PyExc_ArithmeticError, {}};
    case ExcType::OverflowError:
      return {PyExc_OverflowError, {}};
    case ExcType::ZeroDivisionError:
      return {PyExc_ZeroDivisionError, {}};
    case ExcType::LookupError:
      return {PyExc_LookupError, {}};
    case ExcType::IndexError:
      return {PyExc_IndexError, {}};
    case ExcType::KeyError:
      return {PyExc_KeyError, {}};
    case ExcType::RuntimeError:
      return {PyExc_RuntimeError, {}};
    case ExcType::NotImplementedError:
      return {PyExc_NotImplementedError, {}};
    case ExcType::RecursionError:
      return {PyExc_RecursionError, {}};
    case ExcType::AttributeError:
      return {PyExc_AttributeError, {}};
    case ExcType::FrozenInstanceError:
      // The dataclasses class derives from AttributeError, so a handler for AttributeError catches
      // either result.
      return {PyExc_AttributeError, ModuleClass::FrozenInstanceError};
    case ExcType::NameError:
      return {PyExc_NameError, {}};
    case ExcType::UnboundLocalError:
      return {PyExc_UnboundLocalError, {}};
    case ExcType::ValueError:
      return {PyExc_ValueError, {}};
    // The boundary carries no encoding, object, positions or document, which the host's own
    // UnicodeDecodeError, UnicodeEncodeError and JSONDecodeError constructors need.
    case ExcType::UnicodeDecodeError:
      // The host's Unicode and JSON decode errors all derive from ValueError, so host code that
      // catches ValueError handles these three kinds as it would the specific classes.
      return {PyExc_ValueError, {}};
    case ExcType::UnicodeEncodeError:
      return {PyExc_ValueError, {}};
    case ExcType::JsonDecodeError:
      return {PyExc_ValueError, {}};
    case ExcType::ImportError:
      return {PyExc_ImportError, {}};
    case ExcType::ModuleNotFoundError:
      return {PyExc_ModuleNotFoundError, {}};
    case ExcType::OSError:
      return {PyExc_OSError, {}};
    case ExcType::FileNotFoundError:
      return {PyExc_FileNotFoundError, {}};
    case ExcType::FileExistsError:
      return {PyExc_FileExistsError, {}};
    case ExcType::IsADirectoryError:
      return {PyExc_IsADirectoryError, {}};
    case ExcType::NotADirectoryError:
      return {PyExc_NotADirectoryError, {}};
    case ExcType::PermissionError:
      return {PyExc_PermissionError, {}};
    case ExcType::UnsupportedOperation:
      // `io.UnsupportedOperation` derives from both OSError and ValueError; the fallback keeps
      // only the OSError side.
      return {PyExc_OSError, ModuleClass::UnsupportedOperation};
    case ExcType::TimeoutError:
      return {PyExc_TimeoutError, {}};
    case ExcType::AssertionError:
      return {PyExc_AssertionError, {}};
    case ExcType::MemoryError:
      return {PyExc_MemoryError, {}};
    case ExcType::StopIteration:
      return {PyExc_StopIteration, {}};
    case ExcType::SyntaxError:
      return {PyExc_SyntaxError, {}};
    case ExcType::TypeError:
      return {PyExc_TypeError, {}};
    case ExcType::RePatternError:
      // The re class derives directly from Exception, so here, unlike for the other three module
      // kinds, the fallback is not one of its bases.
      return {PyExc_RuntimeError, ModuleClass::PatternError};
    case ExcType::BinasciiError:
      return {PyExc_ValueError, ModuleClass::BinasciiError};
  }
  throw InternalFault("exception kind out of range in a result value");
}

}  // namespace

// Returns a new exception instance and does not raise it. An absent message still passes one text
// argument to the constructor, so the class is never called with no arguments.
PyObject* exception_to_python(ExcType kind, const std::optional<std::string>& message) {
  return contain([&]() -> PyObject* {
    PyRef text = PyRef::steal(text_to_python(message ? std::string_view(*message) : ""));
    if (!text) return nullptr;
    Row row = row_for(kind);
    if (row.module) {
      PyObject* cls = module_class(*row.module);
      if (cls != nullptr) {
        PyObject* made = PyObject_CallOneArg(cls, text.get());
        if (made != nullptr) return made;
      }
      // Reached when the class could not be obtained or when its constructor raised. Either way an
      // error is pending, and it has to go before the call below, since the interpreter must not
      // be called with an exception set.
      PyErr_Clear();
    }
    return PyObject_CallOneArg(row.builtin, text.get());
  });
}

}  // namespace qor::python
