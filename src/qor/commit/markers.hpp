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
#include <map>
#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/commit/journal.hpp"
#include "qor/commit/plan.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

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

// Creates "commit-complete" exclusively beneath the transaction workspace and makes it durable
// with its directory. Failures are Io with the phrase "sync commit-complete marker".
std::expected<void, CommitError> write_commit_marker(int workspace, const vfs::TransactionId& id);

// True for a valid marker of the plan's transaction, false when there is none. A marker that
// exists but is not exactly right is an error, never taken as absent.
std::expected<bool, CommitError> read_commit_marker(int workspace, const vfs::TransactionId& id);

// Creates ".qor-runtime-owner" exclusively in a directory the commit just created, and makes it
// durable with the directory. Failures are Io with "write directory ownership marker".
std::expected<void, CommitError> write_ownership_marker(int directory, const vfs::TransactionId& id,
                                                        std::uint32_t index);

// Whether the directory holds exactly the marker of this transaction and operation; a missing
// marker does not match, any other failure is returned.
hostfs::IoResult<bool> check_ownership_marker(int directory, const vfs::TransactionId& id,
                                              std::uint32_t index);

// The directories a commit pinned, by workspace path.
using PinnedDirectories = std::map<vfs::VPath, hostfs::PinnedDirectory, vfs::VPathLess>;

// Removes the ownership marker of one CreateDirectory operation after proving that the pinned
// directory is the one its done record names and that the marker is this commit's own. Other
// operations are left alone.
std::expected<void, CommitError> clear_ownership_marker(const vfs::TransactionId& id,
                                                        std::uint32_t index,
                                                        const CommitOperation& operation,
                                                        const PinnedDirectories& pinned,
                                                        const JournalWitness& done_witness);

}  // namespace qor::commit
