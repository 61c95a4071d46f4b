#pragma once
// Where a transaction's pending artifact lives and how a process-local preview becomes durable.
// A preview of the map is found first; otherwise the artifact is the blob that the transaction's
// store record names, decoded and proven to belong to that record. Making a preview durable
// writes the blob before the record, so a failure between the two leaves an unreferenced blob
// and no record.

#include <optional>
#include <vector>

#include "qor/engine/artifact.hpp"
#include "qor/engine/config.hpp"
#include "qor/engine/native_error.hpp"
#include "qor/engine/preview_map.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

// The places an artifact can be in, borrowed from the runtime that owns them.
struct PendingArtifacts {
  PreviewMap& previews;
  store::TransactionStore& store;
  vfs::BlobStoreHandle& blobs;
  const ArtifactLimits& limits;
};

// A copy the caller owns: the map's preview, or the decoded durable artifact carrying its
// record's state. Never repairs anything it finds wrong.
NativeResult<PendingArtifact> load_pending_artifact(const PendingArtifacts& where,
                                                    const vfs::TransactionId& id);

// Makes an auto-approved preview durable; succeeds at once for a transaction that already has a
// store record. Two callers racing past the record check both write the (identical) blob, and the
// second insert fails with the store's duplicate error.
NativeResult<void> store_pending_artifact(const PendingArtifacts& where,
                                          const PendingArtifact& artifact);

// The store record of an auto-approved preview, without its artifact identity; an artifact whose
// cached state or decision is not auto-approved has no such record.
NativeResult<store::TransactionRecord> auto_approved_record(const PendingArtifact& artifact);

// Every content digest that a later step of a durable transaction can open in the blob store,
// besides the artifact itself: commit staging (the diff's after contents), revalidation and the
// plan (the write set's bases, the read set's metadata and contents), the hook's review and the
// rebuilt event (`review_candidates`: the diff's before and after contents and what each content
// read of the run saw), and recovery, which restages from the plan. Reclamation keeps exactly
// this for every live record, so a step that reads another content must name it here.
std::vector<vfs::Digest> contents_read_later(const PendingArtifact& artifact);

// The record of a transaction that can no longer change: terminal in the store and not in the
// preview map. Its lifecycle calls answer from the state alone, since reclamation may have removed
// its artifact; none otherwise (including for an unknown transaction, whose call reports it).
NativeResult<std::optional<store::TransactionRecord>> settled_record(const PendingArtifacts& where,
                                                                     const vfs::TransactionId& id);

}  // namespace qor::engine
