#pragma once
// The methods of str: the entry the virtual machine calls for a method call on a str receiver
// (interned or heap), and what the methods need of the running machine.
//
// Every text the methods see or return is UTF-8; positions and lengths that programs see are
// counted in code points. Every result is a new value (the interned ids of the empty and the
// one-character texts excepted); no method returns its receiver.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;
struct ContainerContext;
struct StrPositions;
struct StrData;

// The machine's side of a str method call.
class StrHost {
 public:
  // The run's time-limit test: the uncatchable TimeoutError once the deadline has passed.
  virtual std::expected<void, RunError> deadline() = 0;
  // The container hooks (iteration, calls from native code for `__index__`), made on first use.
  virtual ContainerContext& containers() = 0;

 protected:
  ~StrHost() = default;
};

struct StrContext {
  Heap& heap;
  const Interns& interns;
  StrHost& host;
  // The receiver's kept search positions when it is a heap str (the caller holds the receiver
  // for the call); null otherwise.
  StrPositions* positions = nullptr;
};

// `receiver.name(*args)` for a str receiver whose text is `text` (borrowed for the call).
// Consumes the arguments on every path. A name that is not one of the 42 methods gives
// AttributeError "'str' object has no attribute '{}'".
std::expected<Value, RunError> str_call_attr(StrContext& cx, std::string_view text, StringId name,
                                             ArgValues&& args);

// The same call for the common forms whose operands need no binding, the arguments read where
// they lie (borrowed, not consumed): the case mappings and predicates without arguments, strip,
// lstrip and rstrip of nothing, None or a str, and split() without arguments. NotTaken for any
// other call, which the caller then makes through `str_call_attr` (whose errors it keeps).
struct DirectCall {
  enum class State : uint8_t { NotTaken, Value, Error };
  State state = State::NotTaken;
  Value value;                      // State::Value: the result, owned
  std::unique_ptr<RunError> error;  // State::Error
};
DirectCall str_call_direct(StrContext& cx, std::string_view text, StringId name,
                           std::span<const Value> args);

// `lower()` (and `casefold()`) of a heap str that no one else can see, done in its own storage:
// an all-ASCII text lowers byte for byte to the same length, so its charge, its ASCII mark and
// its kept positions stay right; its cached hash is forgotten when a byte changed. False,
// untouched, for a text with any other byte.
bool str_lower_ascii_in_place(StrData& s);

}  // namespace qor::interp
