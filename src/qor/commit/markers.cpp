/*
 * Builds, writes and checks the two marker files. A marker is checked by building the expected
 * bytes again from the transaction id, and the operation index where there is one, and comparing
 * the whole, so reading and writing share one definition of the format. Clearing an ownership
 * marker runs as a chain of proofs on one pinned handle: directory identity, then marker bytes,
 * then removal and sync.
 */
#include "qor/commit/markers.hpp"

#include <fcntl.h>

#include <cstring>

#include "qor/commit/plan_file.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {
namespace {

constexpr std::size_t kSignedSize = 40;

void put_id(std::string& out, const vfs::TransactionId& id) {
  out.append(reinterpret_cast<const char*>(id.bytes().data()), vfs::Digest::kSize);
}

// The marker digest covers the 40 signed bytes directly, without a length before them.
vfs::Digest marker_digest(std::string_view signed_bytes) {
  vfs::Hasher h;
  // The explicit lengths keep the NUL bytes in the hash input; a string_view built from the bare
  // literal would stop before them.
  h.update(std::string_view("qor\0", 4));
  h.update(domains::kMarker);
  h.update(std::string_view("\0", 1));
  h.update(signed_bytes);
  return h.finalize();
}

hostfs::IoResult<void> write_marker(int dir, std::string_view name, const std::string& bytes) {
  return hostfs::write_durable_file(
      dir, name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string commit_marker_bytes(const vfs::TransactionId& id) {
  std::string out(kCommitMarkerMagic);
  put_id(out, id);
  // The digest must be taken before it is appended: out then holds 8 magic and 32 id bytes, and
  // the 32 digest bytes bring it to 72.
  vfs::Digest d = marker_digest(out);
  out.append(reinterpret_cast<const char*>(d.bytes().data()), vfs::Digest::kSize);
  return out;
}

bool commit_marker_valid(std::string_view bytes, const vfs::TransactionId& id) {
  // Comparing the whole string also rejects a wrong length, so callers need no separate size
  // check.
  return bytes == commit_marker_bytes(id);
}

std::string ownership_marker_bytes(const vfs::TransactionId& id, std::uint32_t index) {
  std::string out(kOwnershipMarkerMagic);
  put_id(out, id);
  // The index goes in little-endian, so index 258 ends the marker with the bytes 02 01 00 00, and
  // 8 + 32 + 4 gives 44.
  vfs::append_u32le(out, index);
  return out;
}

std::expected<void, CommitError> write_commit_marker(int workspace, const vfs::TransactionId& id) {
  QOR_TRY_MAP(write_marker(workspace, kCommitMarkerName, commit_marker_bytes(id)), CommitError::io,
              "sync commit-complete marker");
  return {};
}

std::expected<bool, CommitError> read_commit_marker(int workspace, const vfs::TransactionId& id) {
  auto file = hostfs::pin_internal_file(workspace, kCommitMarkerName, O_RDONLY);
  if (!file) {
    // Only a missing file means "not committed". Other failures must surface, because recovery
    // would otherwise roll back a commit that had finished.
    if (file.error().kind == hostfs::IoErrorKind::NotFound) return false;
    return std::unexpected(CommitError::journal_io(file.error()));
  }
  // The bound of 73 leaves room for one byte too many, so a file with trailing bytes is not cut
  // down to a valid 72.
  auto bytes = QOR_TRY_MAP(hostfs::read_bounded(file->get(), kCommitMarkerSize + 1),
                           CommitError::journal_io);
  if (!commit_marker_valid(bytes, id)) {
    return std::unexpected(CommitError::journal(JournalFailureKind::CommitMarkerInvalid));
  }
  return true;
}

std::expected<void, CommitError> write_ownership_marker(int directory, const vfs::TransactionId& id,
                                                        std::uint32_t index) {
  QOR_TRY_MAP(write_marker(directory, kOwnershipMarkerName, ownership_marker_bytes(id, index)),
              CommitError::io, "write directory ownership marker");
  return {};
}

hostfs::IoResult<bool> check_ownership_marker(int directory, const vfs::TransactionId& id,
                                              std::uint32_t index) {
  // O_NOFOLLOW keeps a symbolic link placed under the marker's name from standing in for a marker
  // kept elsewhere.
  auto file = hostfs::syscalls().open(directory, kOwnershipMarkerName, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) {
    if (file.error().kind == hostfs::IoErrorKind::NotFound) return false;
    return std::unexpected(file.error());
  }
  auto bytes = QOR_TRY(hostfs::read_bounded(file->get(), kOwnershipMarkerSize + 1));
  return bytes == ownership_marker_bytes(id, index);
}

std::expected<void, CommitError> clear_ownership_marker(const vfs::TransactionId& id,
                                                        std::uint32_t index,
                                                        const CommitOperation& operation,
                                                        const PinnedDirectories& pinned,
                                                        const JournalWitness& done_witness) {
  if (operation.kind != CommitOperationKind::CreateDirectory) return {};
  const vfs::VPath& path = operation.path;
  auto entry = pinned.find(path);
  if (entry == pinned.end()) {
    return std::unexpected(CommitError::io(
        "locate pinned created directory",
        hostfs::IoError::invalid_data("created directory " + path.str() + " was not pinned")));
  }
  int handle = entry->second.handle();
  auto stamp = QOR_TRY_MAP(read_open_directory_stamp(handle, entry->second.path()), CommitError);
  // Only kind and file id are compared, since a directory's times move as entries are added to it.
  if (stamp.kind != done_witness.kind || stamp.file_id != done_witness.id) {
    return std::unexpected(
        CommitError::io("created directory ownership witness mismatch",
                        hostfs::IoError::invalid_data("ownership witness mismatch")));
  }
  // A missing marker gives false and so ends in the mismatch error below; calling this again after
  // a successful removal therefore fails instead of doing nothing.
  bool matches = QOR_TRY_MAP(check_ownership_marker(handle, id, index), CaptureError::io,
                             "verify directory ownership marker", path);
  if (!matches) {
    return std::unexpected(
        CommitError::io("directory ownership marker mismatch",
                        hostfs::IoError::invalid_data("ownership marker mismatch")));
  }
  // Unlinking through the pinned handle acts on the directory just proven, even if its path now
  // leads elsewhere.
  QOR_TRY_MAP(hostfs::syscalls().unlink(handle, kOwnershipMarkerName), CaptureError::io,
              "remove directory ownership marker", path);
  // Without this sync a crash could bring the marker back after the caller was told it had gone.
  QOR_TRY_MAP(hostfs::sync_directory(handle), CaptureError::io,
              "sync directory ownership marker removal", path);
  return {};
}

}  // namespace qor::commit
