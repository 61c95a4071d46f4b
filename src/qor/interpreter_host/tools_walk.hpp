#pragma once
// The three tools that walk or copy trees of the overlay: qor_glob, qor_search and qor_copy.
// Internal to the tools; dispatched by `dispatch_tool_call`.

#include "qor/interpreter_host/tool_args.hpp"

namespace qor::host::detail {

OsCallOutcome tool_glob(const ToolArgs& args, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget);
OsCallOutcome tool_search(const ToolArgs& args, vfs::Overlay& overlay, const OsBridgeConfig& config,
                          RunBudget& budget);
OsCallOutcome tool_copy(const ToolArgs& args, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget);

}  // namespace qor::host::detail
