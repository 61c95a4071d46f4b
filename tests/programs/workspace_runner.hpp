#pragma once
// Runs a workspace program: `<name>.py` beside `<name>.workspace/`. The workspace is copied into
// a fresh temporary directory as "workspace" with the canary "outside/secret" beside it, the
// copy is captured as the base snapshot, and the program runs in process with every OS call and
// tool call answered by the bridge against the overlay (virtual root "/workspace"). The rendered
// text is the usual output, then "RunFailure: {display}" when the run failed, then one line per
// canonical change ("create a/b.txt").

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/policy/policy.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::programs {

inline constexpr std::string_view kCanaryText = "canary: this byte must never reach a program\n";

// A temporary directory holding "workspace" (a copy of a source tree, links kept as links) and
// "outside/secret"; removed with everything in it.
class WorkspaceCopy {
 public:
  // An empty workspace when `source` is empty.
  explicit WorkspaceCopy(const std::filesystem::path& source = {});
  ~WorkspaceCopy();
  WorkspaceCopy(const WorkspaceCopy&) = delete;
  WorkspaceCopy& operator=(const WorkspaceCopy&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path workspace() const { return root_ / "workspace"; }

 private:
  std::filesystem::path root_;
};

struct WorkspaceOutcome {
  std::string output;
  std::optional<std::string> exception;  // "ExcType: message"
  std::optional<std::string> failure;    // the run failure's display
  std::vector<std::string> changes;      // "create a/b.txt"
  host::RunBudget budget;
  std::vector<policy::ProtectedAccess> denied;
  vfs::EffectLog effects;
  std::optional<vfs::CanonicalDiff> diff;
  std::uint64_t baseline_nodes = 0;
  std::size_t os_calls_seen = 0;

  std::string text() const;
};

// Carries a run's events to the runner's host and the host's answers back, for tests of a
// transport between the two. The host acts on the events that `to_host` gives and the run is
// resumed with the answers that `call_answer` and `lookup_answer` give; print() writes into
// `print()`, and its text reaches the output through `to_host`. An error ends the run as its
// failure.
class RunTransport {
 public:
  virtual ~RunTransport() = default;
  virtual interp::PrintWriter& print() = 0;
  // The event as the host receives it; the text printed before it is appended to `output`.
  virtual std::expected<interp::ProgressPayload, std::string> to_host(
      const interp::ProgressEvent& event, std::string& output) = 0;
  virtual std::expected<interp::ExternalResult, std::string> call_answer(
      const interp::ProgressEvent& suspended, interp::ExternalResult answer) = 0;
  virtual std::expected<interp::NameLookupResult, std::string> lookup_answer(
      const interp::ProgressEvent& suspended, interp::NameLookupResult answer) = 0;
};

// Runs `source` against the workspace directory (which the run's capture may touch: give it a
// copy). `limits` replace the default budget. Without a transport the host answers the run's
// events as they are.
WorkspaceOutcome run_workspace_program(std::string source, const std::string& script_name,
                                       const std::filesystem::path& workspace,
                                       const host::ExecutionLimits& limits = {},
                                       RunTransport* transport = nullptr);

// The canonical changes of a diff, one "{kind} {path}" line each.
std::vector<std::string> change_lines(const vfs::CanonicalDiff& diff);

}  // namespace qor::programs
