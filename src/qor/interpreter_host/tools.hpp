#pragma once
// The ten sandbox tools: host functions a program calls as ordinary globals (qor_read,
// qor_write, ...). They work on the run's overlay under the same protected patterns, budget and
// error texts as the OS-call bridge; one tool call is one OS call whatever it does inside.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/bridge.hpp"

namespace qor::host {

inline constexpr std::size_t kToolCount = 10;

struct ToolFunctions {
  std::vector<std::string> names;              // table order
  std::vector<interp::PlumoObject> functions;  // a `Function` with each name and docstring
};
ToolFunctions tool_function_names();

// Exactly the ten names, compared byte for byte.
bool is_tool_name(std::string_view name);

// Runs one tool. Argument errors come back before any overlay access; a name that is not a tool
// gives RuntimeError "unknown QOR Plumo tool: {}".
OsCallOutcome dispatch_tool_call(std::string_view name, std::span<const interp::PlumoObject> args,
                                 std::span<const interp::PlumoPair> kwargs, vfs::Overlay& overlay,
                                 const OsBridgeConfig& config, RunBudget& budget);

// What a run loop does around one tool call: charges one OS call, sets the overlay's origin to
// the tool-call origin and restores it, dispatches and converts the outcome.
OsCallReply answer_tool_call(std::string_view name, std::span<const interp::PlumoObject> args,
                             std::span<const interp::PlumoPair> kwargs, vfs::Overlay& overlay,
                             const OsBridgeConfig& config, RunBudget& budget,
                             std::vector<policy::ProtectedAccess>& denied);

}  // namespace qor::host
