/*
 * Runs a callable or a program over an overlay of a captured directory and reports what it
 * changed. The directory is captured into a snapshot backed by an in-memory blob store, and the
 * overlay built on it goes to the callable. Failure to open, capture or diff throws, whereas a
 * failed run is returned in the outcome.
 */
#pragma once
// Runs a program with `run_in_process` over a captured workspace directory (give it a copy):
// the outcome, and the overlay's canonical changes after the run.

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/commit/commit.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "workspace_runner.hpp"

namespace qor::host::testing {

struct InProcessRun {
  std::expected<RunOutcome, InterpreterHostError> outcome;
  std::vector<std::string> changes;
};

template <class Run>
InProcessRun run_on_workspace(const std::filesystem::path& workspace, Run&& run) {
  auto dirs = commit::open_runtime_directory(workspace.string());
  if (!dirs) throw std::runtime_error("cannot open the workspace: " + dirs.error().message());
  auto blobs = std::make_shared<vfs::testing::MemoryBlobStore>();
  commit::WorkspaceCapability capability{*dirs, blobs, {}, {}};
  auto snapshot = commit::capture_workspace_snapshot(capability, capability.capture);
  if (!snapshot) throw std::runtime_error("capture failed: " + snapshot.error().message());
  vfs::Overlay overlay(*snapshot);
  // The overlay holds the run's writes, so the diff must come after the run. It is also computed
  // when the run failed, which lets tests check that nothing was changed.
  InProcessRun out{run(overlay), {}};
  auto diff = vfs::compute_canonical_diff(overlay);
  if (!diff) throw std::runtime_error("diff failed: " + diff.error().message());
  out.changes = programs::change_lines(*diff);
  return out;
}

inline InProcessRun run_in_process_on(std::string program, const std::filesystem::path& workspace,
                                      const OsBridgeConfig& config) {
  return run_on_workspace(workspace, [&](vfs::Overlay& overlay) {
    return run_in_process(std::move(program), overlay, config);
  });
}

}  // namespace qor::host::testing
