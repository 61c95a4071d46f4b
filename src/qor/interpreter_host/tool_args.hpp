#pragma once
// Binding and converting the arguments of one tool call. Internal to the tools.
//
// Each tool declares at most four parameters, each taken by position or by keyword. Binding
// refuses extra positionals, non-str keys, unknown and repeated names; the converters then run
// in declaration order, so the first failing parameter gives the error. All of it happens before
// the tool touches the overlay.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qor/interpreter_host/bridge_steps.hpp"

namespace qor::host::detail {

inline constexpr std::size_t kMaxToolParameters = 4;

// Borrowed from the call's values: valid for the call only.
struct ToolArgs {
  std::string_view tool;
  std::span<const interp::PlumoObject> positional;
  std::span<const std::string_view> declared;
  // Keyword values by declared position (null when not given by keyword).
  std::array<const interp::PlumoObject*, kMaxToolParameters> keywords{};

  // Positional i when given, else the keyword of that name, else null. An undeclared name is an
  // internal fault.
  const interp::PlumoObject* get(std::string_view name) const;
};

Step<ToolArgs> bind_tool_args(std::string_view tool, std::span<const interp::PlumoObject> args,
                              std::span<const interp::PlumoPair> kwargs,
                              std::span<const std::string_view> declared);

// The Python type name of a value as the program sees it ("int", "NoneType", "PosixPath").
std::string_view python_type_name(const interp::PlumoObject& value);

// str or Path: the text. Absent: TypeError "missing required argument".
Step<std::string> required_path_arg(const ToolArgs& a, std::string_view name);
// Absent: the virtual root.
Step<std::string> optional_path_arg(const ToolArgs& a, std::string_view name,
                                    const OsBridgeConfig& config);
Step<std::string> required_str_arg(const ToolArgs& a, std::string_view name);
// A non-negative int that fits 64 bits (bool and big integers refused).
Step<std::uint64_t> int_arg(const ToolArgs& a, std::string_view name, std::uint64_t fallback);
Step<bool> bool_arg(const ToolArgs& a, std::string_view name, bool fallback);

// A text as a double-quoted escaped literal: "a\"b".
std::string quoted(std::string_view text);

// TypeError / ValueError outcomes.
OsCallOutcome type_error(std::string message);
OsCallOutcome value_error(std::string message);

}  // namespace qor::host::detail
