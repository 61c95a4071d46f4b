// The builtin name table and the pair-unpacking texts.

#include "qor/interpreter/core/name_table.hpp"

#include <gtest/gtest.h>

namespace qor::interp {
namespace {

using builtins::builtin_from_name;

// Checks that looking up a builtin's name gives back the very function, exception type or type it
// belongs to, and that near misses give nothing. Functions and exceptions are walked by enum
// value, so a new enumerator is covered once its count constant grows, while types are listed by
// hand. A name shared by two enumerators would fail for at least one of them. The last test is
// separate and pins the texts for unpacking into two targets.
TEST(NameTable, EveryFunctionTypeAndExceptionName) {
  for (int i = 0; i < kBuiltinFunctionCount; ++i) {
    // The cast relies on the enumerators running from 0 to the count without gaps.
    auto f = static_cast<BuiltinFunction>(i);
    EXPECT_EQ(builtin_from_name(builtin_name(f)), Builtins::of_function(f)) << builtin_name(f);
  }
  for (int i = 0; i < kExcTypeCount; ++i) {
    auto e = static_cast<ExcType>(i);
    EXPECT_EQ(builtin_from_name(exception_kind_name(e)), Builtins::of_exc_type(e))
        << exception_kind_name(e);
  }
  struct Row {
    const char* name;
    TypeKind kind;
  };
  // A new type name has to be added here by hand. Note that "iter" resolves to a type, the
  // Iterator kind.
  const Row types[] = {{"bool", TypeKind::Bool},     {"int", TypeKind::Int},
                       {"float", TypeKind::Float},   {"str", TypeKind::Str},
                       {"bytes", TypeKind::Bytes},   {"list", TypeKind::List},
                       {"tuple", TypeKind::Tuple},   {"dict", TypeKind::Dict},
                       {"set", TypeKind::Set},       {"frozenset", TypeKind::FrozenSet},
                       {"range", TypeKind::Range},   {"slice", TypeKind::Slice},
                       {"object", TypeKind::Object}, {"property", TypeKind::Property},
                       {"iter", TypeKind::Iterator}};
  for (const Row& r : types) {
    EXPECT_EQ(builtin_from_name(r.name), Builtins::of_type(Type::of(r.kind))) << r.name;
  }
}

TEST(NameTable, TellingRowsAndNonNames) {
  EXPECT_EQ(builtin_from_name("type"), Builtins::of_function(BuiltinFunction::Type));
  EXPECT_EQ(builtin_from_name("id"), Builtins::of_function(BuiltinFunction::Id));
  EXPECT_EQ(builtin_from_name("FrozenInstanceError"),
            Builtins::of_exc_type(ExcType::FrozenInstanceError));
  EXPECT_EQ(builtin_from_name("object.__setattr__"),
            Builtins::of_function(BuiltinFunction::ObjectSetattr));
  // Lookup must match the whole name exactly: wrong case, a trailing space, a cut-off name and one
  // letter too many all miss.
  for (const char* name : {"Int", "print ", "", "NotImplemented", "Ellipsis", "None", "sorte",
                           "JSONDecodeError", "zipp", "a"}) {
    EXPECT_FALSE(builtin_from_name(name).has_value()) << '"' << name << '"';
  }
}

TEST(NameTable, UnpackTwoTexts) {
  // Two is the only count tried here that succeeds; the rows below take both sides of it.
  EXPECT_TRUE(unpack_two_error(2).has_value());
  struct Row {
    std::size_t count;
    const char* text;
  };
  const Row rows[] = {{0, "not enough values to unpack (expected 2, got 0)"},
                      {1, "not enough values to unpack (expected 2, got 1)"},
                      {3, "too many values to unpack (expected 2, got 3)"}};
  for (const Row& r : rows) {
    auto e = unpack_two_error(r.count);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().exc_type(), ExcType::ValueError);
    EXPECT_EQ(e.error().message(), r.text);
  }
  EXPECT_EQ(namedtuple_defaults_error().message(), "Got more default values than field names");
}

}  // namespace
}  // namespace qor::interp
