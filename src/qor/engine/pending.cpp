/*
 * Moves pending artifacts between the preview map, the blob store and the transaction store, and
 * works out which blobs a durable artifact still needs. Loading asks the map first and falls back
 * to the record and the blob it names. Storing checks for a record, writes the blob and then
 * inserts the record, and it leaves the map untouched, so a stored preview is still found there
 * until something discards it.
 */
#include "qor/engine/pending.hpp"

#include "qor/engine/request_event.hpp"
#include "qor/try.hpp"

namespace qor::engine {

NativeResult<PendingArtifact> load_pending_artifact(const PendingArtifacts& where,
                                                    const vfs::TransactionId& id) {
  if (auto preview = QOR_TRY(where.previews.find(id))) return std::move(*preview);

  const store::TransactionRecord record = QOR_TRY(where.store.get(id));
  if (!record.artifact) return std::unexpected(NativeError::no_durable_artifact(id));
  const std::vector<std::uint8_t> bytes =
      QOR_TRY(where.blobs.read(*record.artifact, where.limits.total_bytes));
  PendingArtifact artifact = QOR_TRY(decode_pending_artifact(bytes, where.limits));
  const vfs::TransactionId decoded = artifact.transaction_id();
  // A blob can decode well and still belong elsewhere, so both the id and the base snapshot must
  // agree with the record before the artifact is handed out.
  if (decoded != id || artifact.binding.base_snapshot != record.base_snapshot) {
    return std::unexpected(NativeError::artifact_transaction_mismatch(id, decoded));
  }
  // The record's state replaces whatever the decoder set, so the caller sees the state the store
  // held at the lookup above.
  artifact.state = record.state;
  return artifact;
}

NativeResult<store::TransactionRecord> auto_approved_record(const PendingArtifact& artifact) {
  // Both are checked because the cached state can change through PreviewMap::set_state while the
  // decision stays as it was.
  if (artifact.state != store::TransactionState::AutoApproved ||
      artifact.decision.kind != policy::DecisionKind::AutoApproved) {
    return std::unexpected(NativeError::no_durable_artifact(artifact.transaction_id()));
  }
  store::TransactionRecord record;
  record.id = artifact.transaction_id();
  record.base_snapshot = artifact.binding.base_snapshot;
  record.state = store::TransactionState::AutoApproved;
  return record;
}

NativeResult<void> store_pending_artifact(const PendingArtifacts& where,
                                          const PendingArtifact& artifact) {
  const vfs::TransactionId id = artifact.transaction_id();
  auto existing = where.store.get(id);
  // An existing record is enough: the artifact is neither encoded nor compared with what is
  // stored, so repeating the call changes nothing.
  if (existing) return {};
  const store::StoreError& error = existing.error();
  // Only the absence of this very id leads on to the write; any other store error does not show
  // that the transaction is unrecorded.
  if (error.kind != store::StoreError::Kind::NoSuchTransaction || error.id != id) {
    return std::unexpected(NativeError(error));
  }
  const std::vector<std::uint8_t> bytes = QOR_TRY(encode_pending_artifact(artifact, where.limits));
  // The artifact blob is held until its record names it.
  store::HoldScope holds;
  const vfs::Digest blob = QOR_TRY(where.blobs.write(bytes));
  store::TransactionRecord record = QOR_TRY(auto_approved_record(artifact));
  record.artifact = blob;
  QOR_TRY(where.store.insert(record));
  return {};
}

namespace {

void add_content(std::vector<vfs::Digest>& out, const std::optional<vfs::NodeState>& state) {
  if (!state) return;
  if (const vfs::Digest* digest = state->content.blob()) out.push_back(*digest);
}

}  // namespace

std::vector<vfs::Digest> contents_read_later(const PendingArtifact& artifact) {
  // Duplicates stay in the list. A file's old content can be named by the write set, the read set
  // and the review candidates, and then appears three times.
  std::vector<vfs::Digest> named;
  for (const vfs::CanonicalChange& change : artifact.diff.changes) add_content(named, change.after);
  for (const auto& [path, base] : artifact.write_set) add_content(named, base);
  for (const auto& [path, read] : artifact.read_set) {
    add_content(named, read.metadata);
    if (read.content) named.push_back(*read.content);
  }
  for (const auto& [path, digest] : review_candidates(artifact).contents) named.push_back(digest);
  return named;
}

NativeResult<std::optional<store::TransactionRecord>> settled_record(const PendingArtifacts& where,
                                                                     const vfs::TransactionId& id) {
  auto record = where.store.get(id);
  if (!record) {
    if (record.error().kind == store::StoreError::Kind::NoSuchTransaction) return std::nullopt;
    return std::unexpected(NativeError(std::move(record.error())));
  }
  if (!store::is_terminal(record->state)) return std::nullopt;
  // A terminal record whose preview is still in the map does not count as settled yet.
  if (QOR_TRY(where.previews.find(id))) return std::nullopt;
  return std::move(*record);
}

}  // namespace qor::engine
