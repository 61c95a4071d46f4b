// Type values and exception values to host objects. Every builtin type kind has a row: the host
// object it must become, written as a Python expression, or the AttributeError of a kind the
// host's builtins module does not have. Every exception kind has a row with its host class.

#include <gtest/gtest.h>

#include <string>

#include "embedded_python.hpp"

namespace qor::python::testing {
namespace {

namespace plumo = interp::plumo;
using interp::ExcType;
using interp::PlumoType;
using interp::PlumoTypeCode;

// By type code, in code order: the host object, or "" where the builtins lookup of the kind's
// own name must fail.
struct TypeRow {
  const char* host;
  const char* missing_name;
};
constexpr TypeRow kTypeRows[interp::kPlumoTypeCodeCount] = {
    {"type(...)", nullptr},
    {"type", nullptr},
    {"type(None)", nullptr},
    {"bool", nullptr},
    {"int", nullptr},
    {"float", nullptr},
    {"range", nullptr},
    {"slice", nullptr},
    {"datetime.date", nullptr},
    {"datetime.datetime", nullptr},
    {"datetime.timedelta", nullptr},
    {"datetime.timezone", nullptr},
    {"str", nullptr},
    {"bytes", nullptr},
    {"list", nullptr},
    {"collections.deque", nullptr},
    {"type(iter([]))", nullptr},
    {"type(iter(id, 0))", nullptr},
    {"tuple", nullptr},
    {"", "namedtuple"},
    {"dict", nullptr},
    {"", "dict_keys"},
    {"", "dict_items"},
    {"", "dict_values"},
    {"set", nullptr},
    {"frozenset", nullptr},
    {nullptr, nullptr},  // 26: a class (ClassTypes below)
    {nullptr, nullptr},  // 27: an exception kind (ExceptionTypes below)
    {"", "function"},
    {"", "builtin_function_or_method"},
    {"", "cell"},
    {"", "iterator"},
    {"", "coroutine"},
    {"", "module"},
    {"io.TextIOWrapper", nullptr},
    {"io.BufferedReader", nullptr},
    {"io.BufferedWriter", nullptr},
    {"io.BufferedRandom", nullptr},
    {"typing._SpecialForm", nullptr},
    {"pathlib.PurePosixPath", nullptr},
    {"property", nullptr},
    {"re.Pattern", nullptr},
    {"re.Match", nullptr},
    {"", "tuple_iterator"},
    {"", "str_ascii_iterator"},
    {"", "str_iterator"},
    {"", "bytes_iterator"},
    {"", "range_iterator"},
    {"", "dict_keyiterator"},
    {"", "dict_itemiterator"},
    {"", "dict_valueiterator"},
    {"", "set_iterator"},
    {"itertools.count", nullptr},
    {"itertools.repeat", nullptr},
    {"dataclasses.Field", nullptr},
    {"itertools.pairwise", nullptr},
    {"itertools.compress", nullptr},
    {"itertools.islice", nullptr},
    {"itertools.chain", nullptr},
    {"itertools.cycle", nullptr},
    {"", "NotImplementedType"},
    {"", "_DataclassParams"},
    {"itertools.takewhile", nullptr},
    {"itertools.dropwhile", nullptr},
    {"itertools.filterfalse", nullptr},
    {"itertools.starmap", nullptr},
    {"object", nullptr},
    {"datetime.time", nullptr},
    {"functools.partial", nullptr},
};

TEST(TypeConversion, BuiltinTypeKinds) {
  for (int code = 0; code < interp::kPlumoTypeCodeCount; ++code) {
    const TypeRow& row = kTypeRows[code];
    if (row.host == nullptr) continue;
    auto value = [&] { return plumo::TypeObject{PlumoType::of(static_cast<PlumoTypeCode>(code))}; };
    if (row.missing_name == nullptr) {
      // Twice: the cached module attribute is the same object on the second conversion.
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(convert_and_check(value(), std::string("v is ") + row.host), "True") << code;
      }
    } else {
      EXPECT_FALSE(convert(value())) << code;
      EXPECT_EQ(take_error(), std::string("AttributeError: module 'builtins' has no attribute '") +
                                  row.missing_name + "'")
          << code;
    }
  }
}

// By exception kind, in kind order: the host class of an exception value, and whether the
// type value of that kind is a builtins attribute.
struct ExceptionRow {
  const char* host;
  bool builtin_name;
};
constexpr ExceptionRow kExceptionRows[interp::kExcTypeCount] = {
    {"Exception", true},
    {"BaseException", true},
    {"SystemExit", true},
    {"KeyboardInterrupt", true},
    {"ArithmeticError", true},
    {"OverflowError", true},
    {"ZeroDivisionError", true},
    {"LookupError", true},
    {"IndexError", true},
    {"KeyError", true},
    {"RuntimeError", true},
    {"NotImplementedError", true},
    {"RecursionError", true},
    {"AttributeError", true},
    {"dataclasses.FrozenInstanceError", false},
    {"NameError", true},
    {"UnboundLocalError", true},
    {"ValueError", true},
    {"ValueError", true},   // UnicodeDecodeError: the boundary carries no codec data
    {"ValueError", true},   // UnicodeEncodeError
    {"ValueError", false},  // json.JSONDecodeError
    {"ImportError", true},
    {"ModuleNotFoundError", true},
    {"OSError", true},
    {"FileNotFoundError", true},
    {"FileExistsError", true},
    {"IsADirectoryError", true},
    {"NotADirectoryError", true},
    {"PermissionError", true},
    {"io.UnsupportedOperation", false},
    {"TimeoutError", true},
    {"AssertionError", true},
    {"MemoryError", true},
    {"StopIteration", true},
    {"SyntaxError", true},
    {"TypeError", true},
    {"re.error", false},  // the pattern-error class is re.error before 3.13
    {"binascii.Error", false},
};

TEST(TypeConversion, ExceptionValuesAreInstancesOfTheirHostClass) {
  for (int k = 0; k < interp::kExcTypeCount; ++k) {
    auto kind = static_cast<ExcType>(k);
    const ExceptionRow& row = kExceptionRows[k];
    std::string name(interp::exception_kind_name(kind));
    EXPECT_EQ(convert_and_check(plumo::Exception{kind, "bad"},
                                std::string("type(v) is ") + row.host + " and v.args == ('bad',)"),
              "True")
        << name;
    EXPECT_EQ(convert_and_check(plumo::Exception{kind, std::nullopt}, "v.args == ('',)"), "True")
        << name;
  }
}

TEST(TypeConversion, ExceptionTypeValuesAreBuiltinsLookups) {
  for (int k = 0; k < interp::kExcTypeCount; ++k) {
    auto kind = static_cast<ExcType>(k);
    std::string name(interp::exception_kind_name(kind));
    auto type = [&] { return plumo::TypeObject{PlumoType::exception(kind)}; };
    if (kExceptionRows[k].builtin_name) {
      EXPECT_EQ(convert_and_check(type(), "v is " + name), "True") << name;
    } else {
      EXPECT_FALSE(convert(type())) << name;
      EXPECT_EQ(take_error(), "AttributeError: module 'builtins' has no attribute '" + name + "'");
    }
  }
}

TEST(TypeConversion, ModuleClassesFallBackWhileTheirModuleCannotBeImported) {
  const FallbackProbe& probe = fallback_probe();
  EXPECT_EQ(probe.frozen_unreachable, "AttributeError: probe");
  EXPECT_EQ(probe.binascii_unreachable, "ValueError: probe");
  // The failed fill left the cell empty: the next conversion reached the module.
  EXPECT_EQ(probe.frozen_reachable, "FrozenInstanceError: probe");
}

TEST(TypeConversion, ThreadsWaitingForACellLetItsFillerRun) {
  EXPECT_EQ(fallback_probe().concurrent_fill, "");
}

TEST(TypeConversion, AnExceptionValueIsReturnedNotRaised) {
  PyRef v = convert(plumo::Exception{ExcType::KeyboardInterrupt, "stop"});
  ASSERT_TRUE(v);
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(evaluate(v.get(),
                     "isinstance(v, BaseException) and not isinstance(v, Exception) and "
                     "v.__traceback__ is None and v.__cause__ is None and v.__context__ is None"),
            "True");
}

}  // namespace
}  // namespace qor::python::testing
