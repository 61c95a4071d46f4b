#pragma once
// The durable content store: every blob is a regular file under "blobs/<2 hex>/<62 hex>" of its
// plain BLAKE3 digest, made durable under a temporary name and then renamed into place, so that a
// blob name exists only for complete, flushed content. Blobs are never rewritten; a blob found
// present is verified against its name instead. Writers in any number of threads and processes
// need no lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/blob_holds.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::store {

using vfs::BlobStoreError;

// The 64-digit name of a blob and the paths shown in messages.
struct BlobPaths {
  std::string hex;
  std::string shard;  // root / first two digits
  std::string blob;   // shard / last 62 digits
};
BlobPaths blob_paths(const std::string& root, const vfs::Digest& digest);

enum class BlobEntry { Absent, Present };
// Inspects `name` beneath `shard` without following a link: absent, a regular file, or an error
// (invalid data when it is anything but a regular file).
hostfs::IoResult<BlobEntry> inspect_blob_entry(int shard, const std::string& name);

// Reads the blob back in 16 KiB chunks and compares its digest with `expected`.
std::expected<void, BlobStoreError> verify_blob(const vfs::Digest& expected, int shard,
                                                const std::string& name, const std::string& path);

class BlobStore final : public vfs::BlobStoreHandle {
 public:
  // Pins "blobs" beneath the data directory, creating it if missing.
  static std::expected<BlobStore, BlobStoreError> open(
      const hostfs::PinnedDirectory& data_directory);

  std::expected<vfs::Digest, BlobStoreError> write(std::span<const std::uint8_t> bytes) override;
  std::expected<vfs::Digest, BlobStoreError> write_stream(vfs::ByteSource& source,
                                                          std::uint64_t maximum) override;
  std::expected<std::vector<std::uint8_t>, BlobStoreError> read(
      const vfs::Digest& digest, std::uint64_t maximum) const override;
  std::expected<std::uint64_t, BlobStoreError> size(const vfs::Digest& digest) const override;
  // Helpers' writes held by the calling thread's scope (LentHolds); as the base store without
  // holds.
  std::unique_ptr<vfs::HoldLoan> lend_holds() override;

  const hostfs::PinnedDirectory& root() const { return root_; }

  // Makes every later write publish its digest in `holds` (under the shared reclamation lock)
  // before it finds or installs the blob. Set once, before the store is shared.
  void attach_holds(std::shared_ptr<BlobHolds> holds) { holds_ = std::move(holds); }
  const std::shared_ptr<BlobHolds>& holds() const { return holds_; }

 private:
  explicit BlobStore(hostfs::PinnedDirectory root) : root_(std::move(root)) {}

  std::expected<hostfs::PinnedDirectory, BlobStoreError> shard(const BlobPaths& paths) const;
  // Moves the flushed temporary file to its blob name, or verifies the blob another writer
  // installed first.
  std::expected<vfs::Digest, BlobStoreError> install(const vfs::Digest& digest,
                                                     const BlobPaths& paths,
                                                     const hostfs::PinnedDirectory& shard,
                                                     const std::string& temp_name) const;

  // The reclamation lock and hold of one write; nothing without holds.
  std::expected<std::optional<BlobHolds::WriteGuard>, BlobStoreError> enter(
      const BlobPaths& paths, const vfs::Digest& digest) const;

  hostfs::PinnedDirectory root_;
  std::shared_ptr<BlobHolds> holds_;
};

}  // namespace qor::store
