/*
 * Compares recorded observations with the live workspace and tells a mismatch apart from a failure
 * to look. Before a commit, revalidate_dependencies walks the read set and then the write set and
 * gathers mismatches up to a limit, using live_listing_digest for directories whose listing was
 * read. After a commit, verify_commit_dependency checks a single path and turns a mismatch into an
 * error.
 */
#include "qor/commit/revalidate.hpp"

#include <limits>

#include "qor/commit/capture.hpp"
#include "qor/commit/listing.hpp"
#include "qor/try.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {
namespace {

// The entry limit is unset here; live_listing_digest sets it on its own copy.
const ListingRules kRevalidationListing{
    "read directory", "enumerate directory", "normalize directory entry", true, std::nullopt, true};

}  // namespace

std::expected<vfs::Digest, CaptureError> live_listing_digest(int workspace, const vfs::VPath& path,
                                                             std::uint64_t max_entries) {
  ListingRules rules = kRevalidationListing;
  rules.max_entries = max_entries;
  auto entries = QOR_TRY(list_between_stamps(workspace, path, rules));
  std::vector<std::pair<vfs::VPath, vfs::NodeState>> children;
  children.reserve(entries.size());
  for (const ListedEntry& entry : entries) {
    // Children enter the digest by path and stamp and their contents are not read, so adding,
    // removing or restamping a child changes the result.
    children.emplace_back(entry.path, uncaptured_state(entry.stamp));
  }
  return vfs::directory_listing_digest(children);
}

CommitResult<std::vector<StaleDependency>> revalidate_dependencies(
    const WorkspaceCapability& capability, const vfs::ReadDependencies& reads,
    const vfs::WriteBases& writes) {
  QOR_TRY(verify_pinned_workspace(capability));
  const CommitLimits& limits = capability.commit;
  std::uint64_t count = reads.size();
  // The sum stops at the largest value instead of wrapping, since a wrapped count could slip under
  // the limit. With 3 reads, 4 writes and a limit of 6 the count is 7 and is refused; a count of 6
  // passes.
  count = writes.size() > std::numeric_limits<std::uint64_t>::max() - count
              ? std::numeric_limits<std::uint64_t>::max()
              : count + writes.size();
  if (count > limits.max_commit_dependencies) {
    return std::unexpected(
        CommitError::too_many_dependencies(count, limits.max_commit_dependencies));
  }

  int ws = capability.directories.workspace.handle();
  std::vector<StaleDependency> conflicts;
  // The count is tested only after a conflict was recorded, so that a limit of zero still
  // reports the first conflict instead of an empty, "fresh" list.
  auto record = [&](StaleDependency conflict) {
    // Returns true once the list is full: with a limit of 2, the second conflict ends the search.
    conflicts.push_back(std::move(conflict));
    return conflicts.size() >= limits.max_stale_conflicts;
  };
  bool full = false;
  for (const auto& [path, read] : reads) {
    // Metadata, content and listing are checked in this order, and the first mismatch ends the
    // work on the path, so a path adds at most one read-set conflict.
    if (read.metadata_recorded) {
      auto observed = QOR_TRY(capture_node_state(ws, path, read.metadata));
      if (!observed.matches) {
        if ((full = record(StaleDependency::state(path, read.metadata, observed.observed)))) break;
        continue;
      }
    }
    if (read.content) {
      auto content = QOR_TRY(capture_stable_content(ws, path));
      vfs::Digest now = vfs::blake3_digest(content.bytes);
      if (now != *read.content) {
        if ((full = record(StaleDependency::content(path, *read.content, now)))) break;
        continue;
      }
    }
    if (read.listing) {
      auto now = QOR_TRY(live_listing_digest(ws, path, limits.max_commit_dependencies));
      if (now != *read.listing) {
        if ((full = record(StaleDependency::listing(path, *read.listing, now)))) break;
      }
    }
  }
  if (!full) {
    for (const auto& [path, precondition] : writes) {
      auto observed = QOR_TRY(capture_node_state(ws, path, precondition));
      // The conflict is recorded only on a mismatch, and the loop ends only when that record
      // filled the list.
      if (!observed.matches &&
          record(StaleDependency::state(path, precondition, observed.observed))) {
        break;
      }
    }
  }
  QOR_TRY(verify_pinned_workspace(capability));
  return conflicts;
}

CommitResult<void> verify_commit_dependency(int root, const vfs::VPath& path,
                                            const std::optional<vfs::NodeState>& expected) {
  // An empty expected state means that nothing may exist at the path. A capture failure is
  // returned as its own error, not as VerificationFailed.
  auto observed = QOR_TRY(capture_node_state(root, path, expected));
  if (!observed.matches) {
    return std::unexpected(CommitError::verification_failed(path, expected, observed.observed));
  }
  return {};
}

}  // namespace qor::commit
