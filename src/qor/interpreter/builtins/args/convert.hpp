#pragma once
// Turning one bound argument into what a native callable needs: a signed index, a str, a
// timezone; and the one-or-two positional unpacking of methods that take no keywords.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/accessors.hpp"

namespace qor::interp {

class Heap;
class Interns;

// What an argument conversion needs of the running program: the heap, the interned strings and
// the virtual machine's call from native code (for `__index__`).
struct ArgConvertContext {
  Heap& heap;
  const Interns& interns;
  const CallFromNative& call;
};

using OverflowErrorBuilder = RunError (*)();

// A signed 64-bit integer from an int-like value; reads without taking the value.
std::expected<int64_t, RunError> index_to_isize(Value v, const ArgConvertContext& cx,
                                                OverflowErrorBuilder overflow);
// The int-like value behind `v` (a new count for heap values), or nothing when it has none.
std::expected<std::optional<Value>, RunError> index_protocol(Value v, const ArgConvertContext& cx);

// A str argument held without copying: an interned id or a heap str (the count stays with it).
struct ArgLocator;
struct StrArg {
  Value value;
  // Takes the value: the StrArg, or the value released and the type error naming the argument.
  static std::expected<StrArg, RunError> from_arg(Value v, Heap& heap, const Interns& interns,
                                                  const ArgLocator& where);
  std::string_view text(const Heap& heap, const Interns& interns) const;
};

// How a failing argument is named in its type error.
struct ArgLocator {
  enum class Kind : uint8_t { Unnamed, ByPosition, ByName };
  Kind kind = Kind::Unnamed;
  std::string_view callable;
  std::size_t position = 0;
  std::string_view param;
};

// Takes the value: a StrArg, or the value released and nothing when it is no str.
std::optional<StrArg> value_as_str_arg(Value v, Heap& heap);

// A timezone argument: nothing for None; reads without taking the value.
struct TzinfoArg {
  int32_t offset_seconds = 0;
  std::optional<std::string> name;
  HeapId zone{0};
};
std::expected<std::optional<TzinfoArg>, RunError> tzinfo_arg(Value v, const Heap& heap,
                                                             const Interns& interns);

}  // namespace qor::interp
