#pragma once
// The two small files that carry proof across a crash.
//
// "commit-complete" (72 bytes) in the transaction workspace: every operation was applied and the
// final state verified, so recovery finishes the commit instead of rolling it back.
//   "QORDONE1" | transaction id (32) | BLAKE3 over "qor\0commit-marker-v1\0" | bytes 0..39
//
// ".qor-runtime-owner" (44 bytes) in every directory a commit creates: the directory is this
// commit's own, made by this operation, so a rollback may remove it. It has no digest and is
// compared byte for byte.
//   "QOROWN01" | transaction id (32) | u32 operation index

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/vfs/digest.hpp"

namespace qor::commit {

inline constexpr std::string_view kCommitMarkerName = "commit-complete";
inline constexpr std::string_view kCommitMarkerMagic = "QORDONE1";
inline constexpr std::size_t kCommitMarkerSize = 72;
inline constexpr std::string_view kOwnershipMarkerName = ".qor-runtime-owner";
inline constexpr std::string_view kOwnershipMarkerMagic = "QOROWN01";
inline constexpr std::size_t kOwnershipMarkerSize = 44;

std::string commit_marker_bytes(const vfs::TransactionId& id);
// Exactly 72 bytes with the magic, the plan's transaction id and a matching digest.
bool commit_marker_valid(std::string_view bytes, const vfs::TransactionId& id);

std::string ownership_marker_bytes(const vfs::TransactionId& id, std::uint32_t index);

}  // namespace qor::commit
