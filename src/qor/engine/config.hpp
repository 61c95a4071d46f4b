#pragma once
// The configuration a runtime is opened with, and the digests that bind every transaction to the
// engine and configuration it ran under.
//
// The engine digest covers what decides how a program runs: the engine's identity texts, the
// virtual root, the script name, the request's thirteen limits, the virtual environment and, for
// a worker engine, its wall-clock allowance. The runtime-config digest covers the engine digest
// and every limit of the runtime that can change an outcome. Both are computed per request, so
// two requests that differ only in their budgets get different transaction ids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/policy/policy.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

// Stored as one byte: 0, 1; a runtime without a hook stores 2.
enum class HookScope : std::uint8_t { ReviewRequired = 0, AllRequests = 1 };

inline constexpr std::string_view kDefaultHookId = "qor.python-hook";

// The commit hook of a runtime. The hook id text is not kept: the runtime names its hook by the
// "hook-v1" digest alone.
struct HookSettings {
  vfs::Digest hook_digest;
  std::uint64_t approval_window_ms = 300000;
  std::uint64_t feedback_limit_bytes = 16384;
  std::uint64_t review_content_bytes = 0;
  HookScope scope = HookScope::ReviewRequired;

  // The digest of `hook_id` with the default window, feedback limit, no review budget and the
  // scope REVIEW_REQUIRED.
  static HookSettings create(std::string_view hook_id);
};

// The maximums of the pending-artifact codec, each compared with "greater than".
struct ArtifactLimits {
  std::uint64_t total_bytes = 134217728;
  std::uint64_t result_bytes = 16777216;
  std::uint64_t stdout_bytes = 16777216;
  std::uint64_t diff_entries = 100000;
  std::uint64_t dependencies = 250000;
  std::uint64_t path_bytes = 16384;
  std::uint64_t intent_bytes = 65536;
  std::uint64_t effects = 250000;
};

struct RuntimeConfig {
  std::string workspace;
  std::string data_directory;
  std::string virtual_root = "/workspace";
  policy::Policy policy;
  std::optional<std::string> worker_executable;  // absent: runs in process
  std::optional<HookSettings> hook;
  std::uint64_t max_idle_workers = 4;
  std::uint64_t max_snapshot_nodes = 250000;
  std::uint64_t max_snapshot_depth = 128;
  std::uint64_t max_snapshot_file_bytes = 17179869184ULL;
  std::uint64_t max_commit_operations = 100000;
  std::uint64_t max_commit_dependencies = 250000;
  std::uint64_t max_commit_path_bytes = 16384;
  std::uint64_t max_commit_plan_bytes = 134217728;
  std::uint64_t max_commit_journal_bytes = 67108864;
  std::uint64_t max_stale_conflicts = 128;
  std::uint64_t max_state_log_bytes = 268435456;
  std::uint64_t max_store_records = 1000000;
  ArtifactLimits artifact_limits;
  std::uint64_t max_preview_entries = 64;
  std::uint64_t max_preview_bytes = 134217728;
  bool trusted_data_directory = false;
  bool check_result_depth = true;
  // Start-up recovery moves each transaction workspace it can neither finish nor roll back, whole,
  // to ".qor-runtime/conflict-<id>" and the open goes on; without it such a conflict fails every
  // open. Not digested: it changes what an open does with old commits, never how a request runs.
  bool set_aside_conflicts = false;
  // Which terminal records the transaction store keeps when it compacts (the newest 10,000 and
  // any younger than 7 days). Not digested: it decides how long a finished transaction can still
  // be looked up, never how a request runs.
  store::Retention retention;
};

// The wall-clock allowance of a worker run: the pool's own limit when it has one, otherwise the
// run's duration plus one second, the seconds saturating (the largest second count stays, with
// 999999999 nanoseconds).
host::Duration worker_wall_allowance(const host::Duration& duration,
                                     const std::optional<host::Duration>& pool_limit);

// "runtime-config-v1" digests of the engine a request runs on.
vfs::Digest engine_digest_in_process(const host::OsBridgeConfig& bridge);
vfs::Digest engine_digest_worker(const host::OsBridgeConfig& bridge,
                                 const std::optional<host::Duration>& pool_limit);

// The 223-byte payload of the runtime-config digest, 280 bytes with a hook:
//
//   0    "qor-runtime-config-v6" (21 bytes, no length)
//   21   engine digest (32)
//   53   21 u64: snapshot, commit, store, artifact and preview limits
//   221  check_result_depth (0/1)
//   222  hook present (0/1)
//   223  hook digest (32) | 255 scope + 1 | 256 window, feedback limit, review bytes (3 u64)
std::string runtime_config_payload(const RuntimeConfig& config, const vfs::Digest& engine);
vfs::Digest runtime_config_digest(const RuntimeConfig& config, const vfs::Digest& engine);

}  // namespace qor::engine
