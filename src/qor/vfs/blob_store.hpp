#pragma once
// The content store seen by snapshots, overlays and diffs: immutable byte blobs named by the
// plain BLAKE3 digest of their bytes. The durable implementation lives in the transaction store
// (qor::store::BlobStore); tests use an in-memory one. Kept abstract here so that the virtual file
// system does not depend on the store, which itself depends on the digests of this folder.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qor/vfs/digest.hpp"

namespace qor::vfs {

// Why a blob could not be written or read. `message()` is the display text.
struct BlobStoreError {
  enum class Kind { Io, Corruption, TooLarge, TemporaryNamesExhausted };
  Kind kind = Kind::Io;
  std::string path;     // every kind: the blob, temporary file or shard path
  std::string context;  // Io: the phrase of what was being done ("create temporary blob")
  std::string error;    // Io: the operating-system message with " (os error N)", or a check's text
  Digest expected;      // Corruption
  Digest actual;        // Corruption
  std::uint64_t size = 0;     // TooLarge
  std::uint64_t maximum = 0;  // TooLarge

  std::string message() const;
};

// A source of bytes read piece by piece, for writing content that must not be held in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `buffer.size()` bytes; 0 means the end. An error is a display text.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

// The calling thread's blob holds lent to helper threads: whatever a task run through the loan
// writes or finds stored is held exactly as the lending thread's own writes are (by its current
// scope, and released with it), never by the helper. Tasks may run on any number of threads at
// once. The loan is destroyed on the lending thread, once no task runs any more, and only then
// are the helpers' holds the lender's.
class HoldLoan {
 public:
  virtual ~HoldLoan() = default;
  virtual void run(const std::function<void()>& task) = 0;
};

class BlobStoreHandle {
 public:
  virtual ~BlobStoreHandle() = default;
  // A loan of the calling thread's holds. A store that holds nothing runs the tasks as they are.
  virtual std::unique_ptr<HoldLoan> lend_holds();
  // Stores the bytes durably under their digest (idempotent) and returns the digest.
  virtual std::expected<Digest, BlobStoreError> write(std::span<const std::uint8_t> bytes) = 0;
  // Streams a source into the store without holding it in memory. Fails with TooLarge once more
  // than `maximum` bytes were read from the source.
  virtual std::expected<Digest, BlobStoreError> write_stream(ByteSource& source,
                                                             std::uint64_t maximum) = 0;
  // Reads a blob back, verified against its name; TooLarge before reading when it is bigger
  // than `maximum`.
  virtual std::expected<std::vector<std::uint8_t>, BlobStoreError> read(
      const Digest& digest, std::uint64_t maximum) const = 0;
  // Size of a stored blob without reading it.
  virtual std::expected<std::uint64_t, BlobStoreError> size(const Digest& digest) const = 0;
};

using SharedBlobStore = std::shared_ptr<BlobStoreHandle>;

}  // namespace qor::vfs
