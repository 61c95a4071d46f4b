/*
 * Serialises the settings of a run into fixed byte layouts and hashes them, so that a changed
 * setting yields a different digest. The digests nest: the in-process engine digest covers the
 * bridge settings, the worker digest embeds it, and the caller passes an engine digest into the
 * runtime-config payload. All of them use the same tag and differ in the text their payloads begin
 * with. The order and width of the fields are part of each digest.
 */
#include "qor/engine/config.hpp"

#include <limits>

#include "qor/fault.hpp"

namespace qor::engine {

namespace {

constexpr std::string_view kInProcessEngine = "qor-plumo-config-v3";
constexpr std::string_view kModuleVersion = "0.5.0";
constexpr std::string_view kInterpreterVersion = "plumo-0.0.22";
constexpr std::string_view kWorkerEngine = "qor-plumo-subprocess-v1";
constexpr std::string_view kWorkerRuntimeVersion = "plumo-runtime-0.0.22";
constexpr std::string_view kRuntimeConfigMagic = "qor-runtime-config-v6";

// Without a hook: 21 bytes of magic, a 32-byte digest, 21 values of 8 bytes and two flag bytes,
// 223 in all. A hook adds a 32-byte digest, a scope byte and three 8-byte values, which is 57
// more.
constexpr std::size_t kPayloadWithoutHook = 223;
constexpr std::size_t kPayloadWithHook = 280;

// The length prefix keeps neighbouring texts apart: "ab" then "c" would otherwise give the same
// bytes as "a" then "bc".
void append_text(std::string& out, std::string_view text) {
  vfs::append_u64le(out, text.size());
  out.append(text);
}

// Seconds times 10^9 plus nanoseconds, as 16 little-endian bytes.
void append_duration_ns(std::string& out, const host::Duration& d) {
  // The product can exceed 64 bits for large second counts, hence the 128-bit arithmetic. The low
  // half is written first; 1.5 seconds gives 1500000000 there and 0 in the high half.
  unsigned __int128 ns = static_cast<unsigned __int128>(d.seconds) * 1000000000u + d.nanoseconds;
  vfs::append_u64le(out, static_cast<std::uint64_t>(ns));
  vfs::append_u64le(out, static_cast<std::uint64_t>(ns >> 64));
}

std::string in_process_payload(const host::OsBridgeConfig& bridge) {
  const host::ExecutionLimits& l = bridge.limits;
  std::string out;
  append_text(out, kInProcessEngine);
  append_text(out, kModuleVersion);
  append_text(out, kInterpreterVersion);
  append_text(out, bridge.virtual_root);
  append_text(out, bridge.script_name);
  vfs::append_u64le(out, l.max_program_bytes);
  append_duration_ns(out, l.duration);
  for (std::uint64_t v :
       {l.max_recursion_depth, l.max_memory_bytes, l.max_os_calls, l.max_read_bytes,
        l.max_write_bytes, l.max_io_call_bytes, l.max_path_bytes, l.max_directory_entries,
        l.max_output_bytes, l.max_result_bytes, l.max_exception_bytes}) {
    vfs::append_u64le(out, v);
  }
  // std::map orders its keys bytewise.
  vfs::append_u64le(out, bridge.environment.size());
  for (const auto& [key, value] : bridge.environment) {
    append_text(out, key);
    append_text(out, value);
  }
  return out;
}

}  // namespace

// Only the digest of the hook id is kept; the other settings stay at their defaults until the
// caller changes them.
HookSettings HookSettings::create(std::string_view hook_id) {
  HookSettings s;
  s.hook_digest = vfs::tagged_digest(vfs::tags::kHook, hook_id);
  return s;
}

// A pool limit wins even when it is shorter than the duration. Otherwise one second is added, so 5
// s becomes 6 s with the nanoseconds unchanged. At the largest second count the addition would
// wrap to 0, so the nanoseconds are raised to their maximum instead.
host::Duration worker_wall_allowance(const host::Duration& duration,
                                     const std::optional<host::Duration>& pool_limit) {
  if (pool_limit) return *pool_limit;
  if (duration.seconds == std::numeric_limits<std::uint64_t>::max()) {
    return host::Duration{duration.seconds, 999999999};
  }
  return host::Duration{duration.seconds + 1, duration.nanoseconds};
}

vfs::Digest engine_digest_in_process(const host::OsBridgeConfig& bridge) {
  return vfs::tagged_digest(vfs::tags::kRuntimeConfig, in_process_payload(bridge));
}

// The allowance is hashed, not the pool limit itself, so a duration of 5 s gives the same digest
// with no limit as with a limit of 6 s.
vfs::Digest engine_digest_worker(const host::OsBridgeConfig& bridge,
                                 const std::optional<host::Duration>& pool_limit) {
  std::string out;
  append_text(out, kWorkerEngine);
  vfs::Digest inner = engine_digest_in_process(bridge);
  out.append(reinterpret_cast<const char*>(inner.bytes().data()), vfs::Digest::kSize);
  append_text(out, kWorkerRuntimeVersion);
  append_duration_ns(out, worker_wall_allowance(bridge.limits.duration, pool_limit));
  return vfs::tagged_digest(vfs::tags::kRuntimeConfig, out);
}

std::string runtime_config_payload(const RuntimeConfig& config, const vfs::Digest& engine) {
  const ArtifactLimits& a = config.artifact_limits;
  std::string out;
  out.reserve(kPayloadWithHook);
  out.append(kRuntimeConfigMagic);
  out.append(reinterpret_cast<const char*>(engine.bytes().data()), vfs::Digest::kSize);
  for (std::uint64_t v : {config.max_snapshot_nodes,
                          config.max_snapshot_depth,
                          config.max_snapshot_file_bytes,
                          config.max_commit_operations,
                          config.max_commit_dependencies,
                          config.max_commit_path_bytes,
                          config.max_commit_plan_bytes,
                          config.max_commit_journal_bytes,
                          config.max_stale_conflicts,
                          config.max_state_log_bytes,
                          config.max_store_records,
                          a.total_bytes,
                          a.result_bytes,
                          a.stdout_bytes,
                          a.diff_entries,
                          a.dependencies,
                          a.path_bytes,
                          a.intent_bytes,
                          a.effects,
                          config.max_preview_entries,
                          config.max_preview_bytes}) {
    vfs::append_u64le(out, v);
  }
  out.push_back(config.check_result_depth ? 1 : 0);
  out.push_back(config.hook ? 1 : 0);
  if (config.hook) {
    const HookSettings& h = *config.hook;
    out.append(reinterpret_cast<const char*>(h.hook_digest.bytes().data()), vfs::Digest::kSize);
    // The scope is stored as its enumerator value plus one, so the enumerator values are part of
    // the digest.
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(h.scope) + 1));
    vfs::append_u64le(out, h.approval_window_ms);
    vfs::append_u64le(out, h.feedback_limit_bytes);
    vfs::append_u64le(out, h.review_content_bytes);
  }
  // Catches a field added or dropped without updating the two constants: one more 8-byte value
  // without a hook would give 231 bytes, not 223, and throw here before any digest is made.
  if (out.size() != (config.hook ? kPayloadWithHook : kPayloadWithoutHook)) {
    throw InternalFault("runtime-config payload has the wrong length");
  }
  return out;
}

vfs::Digest runtime_config_digest(const RuntimeConfig& config, const vfs::Digest& engine) {
  return vfs::tagged_digest(vfs::tags::kRuntimeConfig, runtime_config_payload(config, engine));
}

}  // namespace qor::engine
