#pragma once
// The checks the run loops apply to values leaving the interpreter: the measured size of a
// result, the size of a raised exception, and the nesting depth and projectability of a result.
// Every walk uses an explicit work list, so no value deepens the native stack.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/budget.hpp"

namespace qor::host {

inline constexpr std::uint64_t kMaxValueDepth = 200;

// The measure of one node: 72 plus the bytes of its own texts, byte strings, names and digits.
std::uint64_t value_size_hint(const interp::PlumoObject& node);

// The measured size of the tree, or LimitExceeded (result bytes) as soon as it passes `limit`.
std::expected<std::uint64_t, LimitExceeded> check_value_size(const interp::PlumoObject& value,
                                                             std::uint64_t limit);

struct CheckedException {
  std::unique_ptr<interp::RaisedException> exception;
  std::uint8_t stage = 0;  // 0: raised while preparing, 1: while running
};
// The measured size of an exception record.
std::uint64_t exception_size(const interp::RaisedException& e);
std::expected<CheckedException, LimitExceeded> check_exception_size(interp::RaisedException e,
                                                                    std::uint64_t limit,
                                                                    std::uint8_t stage);

struct DepthExceeded {
  std::uint64_t limit = kMaxValueDepth;
  std::uint64_t depth = 0;
  // "Python result depth exceeds converter limit: {depth} > {limit}".
  std::string display() const;
};
struct UnsupportedType {
  std::string name;
  // "Plumo type object {} has no faithful Python projection".
  std::string display() const;
};
using DepthFailure = std::variant<DepthExceeded, UnsupportedType>;
std::expected<void, DepthFailure> check_value_depth(const interp::PlumoObject& value, bool enabled);

}  // namespace qor::host
