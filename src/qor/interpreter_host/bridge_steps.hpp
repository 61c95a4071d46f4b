#pragma once
// The steps the bridge's operations share: the path step, the protected-pattern check, the
// errno-form exceptions and the answers they build. Internal to the bridge.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qor/interpreter_host/bridge.hpp"
#include "qor/interpreter_host/bridge_paths.hpp"

namespace qor::host::detail {

// A step either yields its value or ends the call with an outcome.
template <class T>
using Step = std::expected<T, OsCallOutcome>;

// PythonError "[Errno {errno}] {text}: {repr(path)}".
OsCallOutcome errno_error(interp::ExcType type, int errno_number, std::string_view text,
                          std::string_view path);
OsCallOutcome permission_denied(std::string_view path);
OsCallOutcome is_a_directory(std::string_view path);

// The path step: path bytes, then the mapping onto the workspace. A NUL byte raises ValueError
// with `nul_text`; any other unusable text PermissionError naming the program's text.
Step<vfs::VPath> bridge_path(std::string_view text, std::string_view nul_text,
                             const OsBridgeConfig& config, const RunBudget& budget);

// The first of `kinds` that a protected pattern forbids on `path` refuses the operation.
Step<void> check_access(const vfs::VPath& path, std::initializer_list<policy::AccessKind> kinds,
                        const OsBridgeConfig& config);
// The same for an operation of the run `budget` belongs to: an access that repeats the run's
// last allowed one (same pattern set, kinds and path) is allowed without matching again.
Step<void> check_access(const vfs::VPath& path, std::initializer_list<policy::AccessKind> kinds,
                        const OsBridgeConfig& config, RunBudget& budget);

interp::PlumoObject path_answer(const OsBridgeConfig& config, const vfs::VPath& path);

// The operations with several steps (bridge_files.cpp).
OsCallOutcome read_virtual_file(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                                const OsBridgeConfig& config, RunBudget& budget);
OsCallOutcome write_or_append(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                              const OsBridgeConfig& config, RunBudget& budget);
OsCallOutcome open_file(const interp::os_args::Open& args, vfs::Overlay& overlay,
                        const OsBridgeConfig& config, RunBudget& budget);
OsCallOutcome make_directory(const interp::os_args::Mkdir& args, vfs::Overlay& overlay,
                             const OsBridgeConfig& config, RunBudget& budget);

// The UnicodeDecodeError of bytes that are not UTF-8, as bytes.decode('utf-8') raises it;
// nothing for valid UTF-8.
std::optional<outcome::PythonError> utf8_decode_error(std::span<const std::uint8_t> bytes);

}  // namespace qor::host::detail
