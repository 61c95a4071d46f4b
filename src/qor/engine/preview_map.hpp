#pragma once
// The process-local previews of a runtime: auto-approved previewed transactions of which nothing
// durable exists yet but the content blobs of their run. Ordered by transaction id, bounded in
// entry count and in the total size of their encodings, and guarded by one mutex. An operation
// that fails part-way through (an allocation while copying an artifact) leaves the map poisoned:
// every later operation then fails with "pending artifact lock was poisoned" instead of working
// on a map whose count or total might be off.
//
// No file-system or store call ever happens under the mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "qor/engine/artifact.hpp"
#include "qor/engine/native_error.hpp"

namespace qor::engine {

// A deep copy: the result value is cloned, every other field copied.
PendingArtifact copy_pending_artifact(const PendingArtifact& artifact);

class PreviewMap {
 public:
  PreviewMap(std::uint64_t max_entries, std::uint64_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  PreviewMap(const PreviewMap&) = delete;
  PreviewMap& operator=(const PreviewMap&) = delete;

  // Adds a preview whose encoding is `encoded_size` bytes, in the state AutoApproved. A full map
  // (the entry count at its maximum, or the total with this entry above the byte maximum) fails
  // with the capacity error before a duplicate id is looked for.
  NativeResult<void> insert(PendingArtifact artifact, std::uint64_t encoded_size);
  // A deep copy of the preview, with its cached state, or nothing.
  NativeResult<std::optional<PendingArtifact>> find(const vfs::TransactionId& id) const;
  // Takes the preview out and gives it back; nothing when the map has none.
  NativeResult<std::optional<PendingArtifact>> discard(const vfs::TransactionId& id);
  // Replaces the cached state of the preview, if the map has one.
  NativeResult<void> set_state(const vfs::TransactionId& id, store::TransactionState state);

  struct Usage {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
  };
  NativeResult<Usage> usage() const;

 private:
  struct Entry {
    PendingArtifact artifact;
    std::uint64_t encoded_size = 0;
  };

  // Runs `step` under the mutex; a step that throws leaves the map poisoned.
  template <class Step>
  auto locked(Step&& step) const -> NativeResult<decltype(step())>;

  std::uint64_t max_entries_;
  std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::map<vfs::TransactionId, Entry> entries_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace qor::engine
