#pragma once
// The three tools that walk or copy trees of the overlay: qor_glob, qor_search and qor_copy.
// Internal to the tools; dispatched by `dispatch_tool_call`.

#include <cstddef>
#include <expected>
#include <string_view>

#include "qor/interpreter_host/tool_args.hpp"

namespace qor::host::detail {

// The first occurrence of `needle` in `text` at or after `from`, or npos, in time linear in the
// two lengths whatever their content (a long query of one repeated character against a file of
// that character costs what reading them costs, not their product). A long text is searched in
// windows with the run's deadline checked between them: the ElapsedTime failure once it passed.
std::expected<std::size_t, LimitExceeded> find_text(std::string_view text, std::string_view needle,
                                                    const RunBudget& budget, std::size_t from = 0);

OsCallOutcome tool_glob(const ToolArgs& args, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget);
OsCallOutcome tool_search(const ToolArgs& args, vfs::Overlay& overlay, const OsBridgeConfig& config,
                          RunBudget& budget);
OsCallOutcome tool_copy(const ToolArgs& args, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget);

}  // namespace qor::host::detail
