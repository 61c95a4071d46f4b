#pragma once
// Reclamation of the blob store: content that no live transaction, run or preview needs is
// removed, and so are the temporary files of writers that are gone.
//
// A blob is needed when it is the artifact of a transaction whose record is not terminal
// (terminal: Committed, Denied, Rejected, Stale, Expired, Failed), or any content that artifact
// names, or when a live runtime holds it (blob_holds.hpp). Everything is decided under the
// exclusive lock on "blobs.lock", which every blob write holds shared while it publishes its
// digest and finds or installs the blob: a blob acknowledged to anyone is either held or named by
// a live record when the pass looks. Removing a blob is one unlink; a kill at any moment leaves
// at most some unneeded blobs for the next pass, never a needed one missing.
//
// Of the unneeded blobs this runtime released, a pass keeps the most recently released within the
// holds' BlobKeeping (an age and a byte budget): they are still removable at any time, and are
// removed by the first pass that finds them older, or past the budget, or by any pass over the
// whole store.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "qor/store/blob_holds.hpp"
#include "qor/store/blob_store.hpp"
#include "qor/store/transaction_store.hpp"

namespace qor::store {

// True for the states whose transactions can still be approved, committed or recovered, and so
// need their artifact and its contents.
bool state_needs_blobs(TransactionState state);

struct ReclaimReport {
  std::uint64_t blobs = 0;        // blobs removed
  std::uint64_t bytes = 0;        // their sizes
  std::uint64_t temporaries = 0;  // temporary files of gone writers removed
};

// The content digests a live transaction's artifact names; an error stops the pass before it
// removes anything, since what the artifact needs is then unknown.
using ArtifactContents =
    std::function<std::expected<std::vector<vfs::Digest>, std::string>(const vfs::Digest&)>;

// One pass. `everything`: every blob of the store is looked at and abandoned temporary files are
// removed (start-up, recovery); otherwise only the digests the runtime's holds released (and
// kept) since the last pass. Failures are the text of what could not be done.
std::expected<ReclaimReport, std::string> reclaim_blobs(const BlobStore& blobs, BlobHolds& holds,
                                                        const TransactionStore& store,
                                                        const ArtifactContents& contents,
                                                        bool everything);

// Removes the blob store's temporary files (".qor-blob-<pid>-<n>.tmp" in the root and in every
// shard) whose writer is gone: no process has that id, or the process that has it started after
// the file was last written. Gives how many were removed.
std::expected<std::uint64_t, std::string> remove_abandoned_temporaries(const BlobStore& blobs);

}  // namespace qor::store
