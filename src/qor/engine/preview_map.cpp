/*
 * Holds previews in an ordered map and keeps a running total of their encoded sizes. Each public
 * operation passes its work as a step to one helper that takes the mutex and tracks poisoning, so
 * the entries and the total are read and changed together. Lookups hand out copies, so no caller
 * keeps a reference into the map once the mutex is released.
 */
#include "qor/engine/preview_map.hpp"

#include <limits>

#include "qor/try.hpp"

namespace qor::engine {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because the sum could wrap. With a one below the maximum and b = 5, 5
  // > 1 gives the maximum, where a plain sum would wrap to 3 and slip under the byte limit.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Fields are copied by hand, so a field added to PendingArtifact must be added here too, or copies
// carry its default value.
PendingArtifact copy_pending_artifact(const PendingArtifact& a) {
  PendingArtifact copy;
  copy.binding = a.binding;
  copy.intent = a.intent;
  copy.change_metrics = a.change_metrics;
  copy.effects = a.effects;
  copy.evidence_complete = a.evidence_complete;
  copy.evidence_truncated = a.evidence_truncated;
  copy.decision = a.decision;
  copy.result = a.result.clone();
  copy.stdout_text = a.stdout_text;
  copy.counters = a.counters;
  copy.timings = a.timings;
  copy.diff = a.diff;
  copy.read_set = a.read_set;
  copy.write_set = a.write_set;
  copy.receipt_changes = a.receipt_changes;
  copy.state = a.state;
  return copy;
}

template <class Step>
auto PreviewMap::locked(Step&& step) const -> NativeResult<decltype(step())> {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(NativeError::preview_lock_poisoned());
  // Set before the step and cleared only after it returns, so an exception leaves it set without
  // any catch here.
  poisoned_ = true;
  if constexpr (std::is_void_v<decltype(step())>) {
    step();
    poisoned_ = false;
    return {};
  } else {
    auto value = step();
    poisoned_ = false;
    return value;
  }
}

NativeResult<void> PreviewMap::insert(PendingArtifact artifact, std::uint64_t encoded_size) {
  // A refusal is recorded here and the step returns normally, so a full map or a duplicate id does
  // not poison the map.
  std::optional<NativeError> refused;
  auto* self = this;
  QOR_TRY(locked([&] {
    const std::uint64_t total = saturating_add(self->total_bytes_, encoded_size);
    // The count excludes the new entry and the total includes it, hence >= and >. With a byte
    // maximum of 100 and 60 in use, 40 more fits and 41 is refused.
    if (self->entries_.size() >= self->max_entries_ || total > self->max_bytes_) {
      refused = NativeError::preview_capacity(self->entries_.size(), self->max_entries_, total,
                                              self->max_bytes_);
      return;
    }
    const vfs::TransactionId id = artifact.transaction_id();
    if (self->entries_.contains(id)) {
      refused = NativeError::artifact_exists(id);
      return;
    }
    artifact.state = store::TransactionState::AutoApproved;
    self->entries_.emplace(id, Entry{std::move(artifact), encoded_size});
    self->total_bytes_ = total;
  }));
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

NativeResult<std::optional<PendingArtifact>> PreviewMap::find(const vfs::TransactionId& id) const {
  return locked([&]() -> std::optional<PendingArtifact> {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return copy_pending_artifact(it->second.artifact);
  });
}

NativeResult<std::optional<PendingArtifact>> PreviewMap::discard(const vfs::TransactionId& id) {
  auto* self = this;
  return locked([&]() -> std::optional<PendingArtifact> {
    auto it = self->entries_.find(id);
    if (it == self->entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    self->entries_.erase(it);
    // Stops at zero, since an unsigned subtraction below it would wrap to a huge total and block
    // later inserts.
    self->total_bytes_ =
        entry.encoded_size > self->total_bytes_ ? 0 : self->total_bytes_ - entry.encoded_size;
    return std::move(entry.artifact);
  });
}

NativeResult<void> PreviewMap::set_state(const vfs::TransactionId& id,
                                         store::TransactionState state) {
  auto* self = this;
  return locked([&] {
    auto it = self->entries_.find(id);
    if (it != self->entries_.end()) it->second.artifact.state = state;
  });
}

NativeResult<PreviewMap::Usage> PreviewMap::usage() const {
  return locked([&] { return Usage{entries_.size(), total_bytes_}; });
}

}  // namespace qor::engine
