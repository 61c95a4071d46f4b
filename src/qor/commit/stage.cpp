#include "qor/commit/stage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "qor/commit/metadata.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/commit/text.hpp"
#include "qor/fault.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

std::string slot_name(std::uint32_t slot) { return fmt::format("{:08x}", slot); }

std::string staged_link_name(std::uint32_t slot) { return fmt::format("{}.link", slot_name(slot)); }

vfs::VPath path_leaf(const vfs::VPath& path) {
  if (path.is_root()) throw InternalFault("commit operations cannot target the workspace root");
  std::string_view text = path.view();
  std::size_t slash = text.rfind('/');
  auto leaf = vfs::VPath::parse(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (!leaf) throw InternalFault("a VPath leaf is a valid VPath");
  return *std::move(leaf);
}

namespace {

CommitError target_refused(const vfs::VPath& path, hostfs::IoErrorKind kind, std::string message) {
  return CaptureError::io("validate symlink target", path,
                          hostfs::IoError{0, kind, std::move(message)});
}

}  // namespace

CommitResult<std::string> checked_symlink_target(const vfs::VPath& path, std::string_view bytes) {
  if (!is_utf8(bytes)) return std::unexpected(CaptureError::non_portable_link(path));
  if (bytes.empty()) {
    return std::unexpected(
        target_refused(path, hostfs::IoErrorKind::InvalidInput, "symlink target is empty"));
  }
  std::string target(bytes);
  for (char& c : target) {
    if (c == '\\') c = '/';
  }
  // An absolute target must be refused before it is joined to the link's folder: below a nested
  // folder the join would read "/etc/passwd" as "sub//etc/passwd" and accept it. Parsing the
  // target alone names absolute and platform-prefixed forms with their own error.
  if (auto alone = vfs::VPath::parse(target);
      !alone && (alone.error().kind == vfs::VPathError::Kind::Absolute ||
                 alone.error().kind == vfs::VPathError::Kind::PlatformPrefix)) {
    return std::unexpected(
        target_refused(path, hostfs::IoErrorKind::PermissionDenied, alone.error().message()));
  }
  vfs::VPath folder = path.parent().value_or(vfs::VPath::root());
  if (auto joined = folder.join(target); !joined) {
    return std::unexpected(
        target_refused(path, hostfs::IoErrorKind::PermissionDenied, joined.error().message()));
  }
  return target;
}

namespace {

// Stages one install: its content file (created, written, given its metadata and mode, then
// handed to `flushes`) and, for a link, the staged link itself.
CommitResult<void> stage_one(const vfs::BlobStoreHandle& blobs, std::string_view blob_store_path,
                             const CommitOperation& op, std::size_t index, int stage,
                             MetadataSources& sources, hostfs::ConcurrentFlushes& flushes) {
  const vfs::Digest* digest = op.state.content.blob();
  if (digest == nullptr) {
    return std::unexpected(
        CommitValidationError::at(CommitValidationError::Kind::AfterStateNotBlob, op.path));
  }
  auto bytes = QOR_TRY(blobs.read(*digest, std::numeric_limits<std::uint64_t>::max()));
  if (bytes.size() != op.state.size) {
    vfs::BlobStoreError corrupt;
    corrupt.kind = vfs::BlobStoreError::Kind::Corruption;
    corrupt.path = std::string(blob_store_path);
    corrupt.expected = *digest;
    corrupt.actual = vfs::blake3_digest(std::span<const std::uint8_t>(bytes));
    return std::unexpected(corrupt);
  }
  StagedMetadata metadata = QOR_TRY(sources.for_install(op));
  std::string name = slot_name(op.value);
  auto file = QOR_TRY_MAP(hostfs::create_exclusive_file(stage, name), CommitError::io,
                          "create staged content");
  QOR_TRY_MAP(hostfs::write_all(file.get(), std::span<const std::uint8_t>(bytes)), CommitError::io,
              "write staged content");
  if (op.state.kind == vfs::NodeKind::File) {
    QOR_TRY(apply_staged_file_metadata(file.get(), op, metadata));
    hostfs::IoResult<void> mode;
    do {
      mode = hostfs::syscalls().chmod(file.get(), op.state.mode & 07777);
    } while (!mode && mode.error().os_error == EINTR);
    QOR_TRY_MAP(std::move(mode), CommitError::io, "set staged file mode");
    flushes.submit(std::move(file), index);
    return {};
  }
  // The content file of a link is never installed: the link is built from the bytes in memory,
  // so its flush may still be running while the link is created.
  flushes.submit(std::move(file), index);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto target = QOR_TRY(checked_symlink_target(op.path, text));
  std::string link = staged_link_name(op.value);
  QOR_TRY_MAP(hostfs::syscalls().symlink(target, stage, link), CaptureError::io,
              "create symbolic link", op.path);
  return apply_staged_link_metadata(stage, link, op, metadata);
}

}  // namespace

CommitResult<void> stage_commit_content(const vfs::BlobStoreHandle& blobs,
                                        std::string_view blob_store_path,
                                        std::span<const CommitOperation> operations, int stage,
                                        int workspace_root) {
  MetadataSources sources(workspace_root, operations);
  // The staged files' flushes are independent of each other and of every later staged file: they
  // run concurrently while the next files are written, and all of them have completed when this
  // returns, before the driver flushes "stage" and reaches StageSynced. The failure reported is
  // the one a staging in plan order meets first: a flush failure of an install at or before the
  // one whose later step failed (a link's content is flushed before its link is built).
  hostfs::ConcurrentFlushes flushes;
  std::optional<CommitError> failed;
  std::size_t failed_at = operations.size();
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const CommitOperation& op = operations[i];
    if (op.kind != CommitOperationKind::InstallFile &&
        op.kind != CommitOperationKind::InstallSymlink) {
      continue;
    }
    if (flushes.failed()) break;
    if (auto staged = stage_one(blobs, blob_store_path, op, i, stage, sources, flushes); !staged) {
      failed = std::move(staged.error());
      failed_at = i;
      break;
    }
  }
  if (auto flush = flushes.finish(); flush && flush->tag <= failed_at) {
    return std::unexpected(CommitError::io("sync staged content", std::move(flush->error)));
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

CommitResult<std::optional<JournalWitness>> staged_symlink_witness(const CommitOperation& operation,
                                                                   int stage) {
  if (operation.kind != CommitOperationKind::InstallSymlink) return std::nullopt;
  auto name = vfs::VPath::parse(staged_link_name(operation.value));
  if (!name) throw InternalFault("staged symbolic-link name is a valid VPath");
  auto stamp = QOR_TRY(read_file_stamp(stage, *name));
  if (!stamp) {
    return std::unexpected(CaptureError::io(
        "inspect staged symbolic link", operation.path,
        hostfs::IoError{0, hostfs::IoErrorKind::NotFound, "staged symbolic link is missing"}));
  }
  return JournalWitness{stamp->kind, stamp->file_id};
}

}  // namespace qor::commit
