#pragma once
// Byte-level pieces shared by the pending-artifact encoder and decoder (private to the engine).

#include <optional>
#include <string>
#include <string_view>

#include "qor/policy/policy.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine::format {

inline constexpr std::string_view kMagicV2 = "QORPND02";
inline constexpr std::string_view kMagicV1 = "QORPND01";
inline constexpr char kDecisionAutoApproved = 1;
inline constexpr char kDecisionPendingApproval = 2;
inline constexpr std::size_t kMetricsSize = 66;
inline constexpr std::uint64_t kMaxRiskFlags = 32;
inline constexpr std::uint8_t kRiskFlagCount = 7;

inline void append_digest(std::string& out, const vfs::Digest& d) {
  out.append(reinterpret_cast<const char*>(d.bytes().data()), vfs::Digest::kSize);
}

inline void append_optional_state(std::string& out, const std::optional<vfs::NodeState>& s) {
  out.push_back(s ? 1 : 0);
  if (s) s->encode(out);
}

// 66 bytes: six u64 counts, the u16 delete ratio, then the two remaining u64 counts.
inline void append_metrics(std::string& out, const policy::ChangeMetrics& m) {
  for (std::uint64_t v : {m.touched_paths, m.created_paths, m.modified_paths, m.deleted_paths,
                          m.renamed_paths, m.changed_bytes}) {
    vfs::append_u64le(out, v);
  }
  out.push_back(static_cast<char>(m.delete_ratio_bps & 0xFF));
  out.push_back(static_cast<char>(m.delete_ratio_bps >> 8));
  vfs::append_u64le(out, m.executable_changes);
  vfs::append_u64le(out, m.symlink_changes);
}

}  // namespace qor::engine::format
