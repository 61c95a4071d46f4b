/*
 * Keys each written content by its BLAKE3 digest, whether it comes as one span or is pulled from a
 * ByteSource, and hands back contents, sizes and write counts. Two maps share the digest as key,
 * one for the bytes and one for the lengths, so a length can be known where the bytes are not. One
 * mutex guards the maps and counters; hashing and reading the source happen before it is taken, so
 * slow input does not hold up other callers.
 */
#pragma once
// An in-memory blob store for tests of the virtual file system. With `retain` false it keeps only
// the digests and sizes of what was written, so that large streamed contents cost no memory.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/vfs/blob_store.hpp"
#include "qor/vfs/digest.hpp"

namespace qor::vfs::testing {

class MemoryBlobStore : public BlobStoreHandle {
 public:
  explicit MemoryBlobStore(bool retain = true) : retain_(retain) {}

  std::expected<Digest, BlobStoreError> write(std::span<const std::uint8_t> bytes) override {
    Digest d = blake3_digest(bytes);
    std::lock_guard g(mu_);
    // Counts calls, not distinct contents: writing the same 3 bytes twice leaves one entry of size
    // 3, but writes_ at 2 and written_bytes_ at 6.
    ++writes_;
    written_bytes_ += bytes.size();
    sizes_[d] = bytes.size();
    if (retain_) blobs_[d].assign(bytes.begin(), bytes.end());
    return d;
  }

  std::expected<Digest, BlobStoreError> write_stream(ByteSource& source,
                                                     std::uint64_t maximum) override {
    Hasher hasher;
    std::vector<std::uint8_t> kept;
    // Not cleared first: a small content read through it costs its own bytes, not the buffer's.
    constexpr std::size_t kBuffer = 64 * 1024;
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kBuffer);
    std::span<std::uint8_t> buffer(storage.get(), kBuffer);
    std::uint64_t total = 0;
    for (;;) {
      auto got = source.read(buffer);
      if (!got) return std::unexpected(io_error("read blob source", got.error()));
      if (*got == 0) break;
      total += *got;
      // Tested before the piece is hashed or kept; a total equal to the maximum passes. With a
      // maximum of 10 and pieces of 8 and 4 bytes, the error carries size 12, which is what has
      // been read so far and not the full length of the source.
      if (total > maximum) {
        BlobStoreError e;
        e.kind = BlobStoreError::Kind::TooLarge;
        e.path = "memory";
        e.size = total;
        e.maximum = maximum;
        return std::unexpected(e);
      }
      std::span<const std::uint8_t> piece(buffer.data(), *got);
      hasher.update(piece);
      if (retain_) kept.insert(kept.end(), piece.begin(), piece.end());
    }
    Digest d = hasher.finalize();
    // Shared state is first touched here, after the whole source has been read and hashed, so a
    // failed read or an exceeded maximum leaves the maps and counters as they were.
    std::lock_guard g(mu_);
    ++writes_;
    written_bytes_ += total;
    sizes_[d] = total;
    if (retain_) blobs_[d] = std::move(kept);
    return d;
  }

  std::expected<std::vector<std::uint8_t>, BlobStoreError> read(
      const Digest& digest, std::uint64_t maximum) const override {
    std::lock_guard g(mu_);
    auto it = blobs_.find(digest);
    // Without retention blobs_ stays empty, so this fails even for a digest that size() and
    // contains() know.
    if (it == blobs_.end()) return std::unexpected(io_error("open blob", "not found", digest));
    if (it->second.size() > maximum) {
      BlobStoreError e;
      e.kind = BlobStoreError::Kind::TooLarge;
      e.path = digest.to_hex();
      e.size = it->second.size();
      e.maximum = maximum;
      return std::unexpected(e);
    }
    return it->second;
  }

  std::expected<std::uint64_t, BlobStoreError> size(const Digest& digest) const override {
    std::lock_guard g(mu_);
    auto it = sizes_.find(digest);
    if (it == sizes_.end()) return std::unexpected(io_error("open blob", "not found", digest));
    return it->second;
  }

  bool contains(const Digest& d) const {
    std::lock_guard g(mu_);
    return sizes_.contains(d);
  }
  std::size_t writes() const {
    std::lock_guard g(mu_);
    return writes_;
  }
  std::uint64_t written_bytes() const {
    std::lock_guard g(mu_);
    return written_bytes_;
  }
  // Drops a stored blob, so that later reads of it fail.
  void forget(const Digest& d) {
    std::lock_guard g(mu_);
    blobs_.erase(d);
    sizes_.erase(d);
  }

 private:
  static BlobStoreError io_error(std::string context, std::string error,
                                 const Digest& d = Digest()) {
    BlobStoreError e;
    e.kind = BlobStoreError::Kind::Io;
    e.context = std::move(context);
    e.path = d.to_hex();
    e.error = std::move(error);
    return e;
  }

  bool retain_;
  mutable std::mutex mu_;
  std::map<Digest, std::vector<std::uint8_t>> blobs_;
  std::map<Digest, std::uint64_t> sizes_;
  std::size_t writes_ = 0;
  std::uint64_t written_bytes_ = 0;
};

}  // namespace qor::vfs::testing
