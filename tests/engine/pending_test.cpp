// The preview map and the pending-artifact service over a real transaction store and blob store
// in a scratch data directory.

#include "qor/engine/pending.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "pending_world.hpp"

namespace qor::engine {
namespace {

using testing::filled;
using testing::preview;
using testing::State;
using testing::World;

// The entry limit is the one under test: the 64 previews have distinct ids, and their total size
// stays under the byte limit, so the 65th insert can fail only on the count.
TEST(PreviewMap, SixtyFifthPreviewExceedsTheEntriesUntilOneIsDiscarded) {
  PreviewMap map(64, 134217728);
  // The map charges whatever size the caller passes to insert. One measured size serves for each
  // of them, so the totals below are simple multiples of s.
  const std::uint64_t s = testing::encoded_size(preview(0));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(map.insert(preview(i), s).has_value()) << i;

  auto refused = map.insert(preview(64), s);
  ASSERT_FALSE(refused.has_value());
  // The two figures in the message count differently: entries shows what the map holds now (64),
  // while bytes shows the total the refused insert would have reached (65 * s).
  EXPECT_EQ(refused.error().kind(), NativeErrorKind::PreviewCapacity);
  EXPECT_EQ(refused.error().display(), "process-local preview capacity exceeded: 64/64 entries, " +
                                           std::to_string(65 * s) + "/134217728 encoded bytes");

  // Discard reports on two levels: the outer value says the call worked, the inner one is empty
  // when the id was not held. On a hit it hands back the removed artifact.
  auto removed = map.discard(preview(3).transaction_id());
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->binding.base_snapshot, filled(3));
  // The preview refused earlier goes in now, so the refusal left neither an entry nor bytes
  // behind: 64 - 1 + 1 gives 64 entries and 64 * s bytes.
  EXPECT_TRUE(map.insert(preview(64), s).has_value());
  EXPECT_EQ(map.usage()->entries, 64u);
  EXPECT_EQ(map.usage()->bytes, 64 * s);
}

TEST(PreviewMap, ByteLimitRefusesOnlyATotalAboveItAndDuplicatesAreRefused) {
  PreviewMap map(64, 100);
  ASSERT_TRUE(map.insert(preview(1), 60).has_value());
  // 60 + 41 = 101 is one byte over the limit of 100, with 63 entries still free, so only the byte
  // limit can refuse it.
  auto over = map.insert(preview(2), 41);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(),
            "process-local preview capacity exceeded: 1/64 entries, 101/100 encoded bytes");
  // This is the id that was just refused. It would come back as a duplicate, or over the limit, if
  // the failed insert had kept its id or its 41 bytes.
  ASSERT_TRUE(map.insert(preview(2), 40).has_value());  // exactly the maximum fits

  // A wide limit keeps capacity out of the duplicate case: 10 + 10 = 20 of 1000 bytes would fit,
  // so the refusal must come from the id.
  PreviewMap roomy(64, 1000);
  ASSERT_TRUE(roomy.insert(preview(7), 10).has_value());
  // The output text differs but the id does not, because stdout_text takes no part in the
  // transaction id. A duplicate is judged by id, not by content.
  auto again = roomy.insert(preview(7, "other"), 10);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), NativeErrorKind::ArtifactExists);
  EXPECT_EQ(again.error().display(),
            "pending artifact already exists for " + preview(7).transaction_id().to_hex());
  EXPECT_EQ(roomy.usage()->entries, 1u);
  EXPECT_EQ(roomy.usage()->bytes, 10u);
}

TEST(PreviewMap, DiscardOfAnUnknownIdChangesNothingAndStateChangesAreSeenByFind) {
  PreviewMap map(64, 1000);
  ASSERT_TRUE(map.insert(preview(1), 10).has_value());
  // The arrow opens the outer result, so this checks the inner optional: an unknown id is a
  // successful call that removed nothing, not an error.
  EXPECT_FALSE(map.discard(preview(2).transaction_id())->has_value());
  EXPECT_EQ(map.usage()->entries, 1u);

  ASSERT_TRUE(map.set_state(preview(1).transaction_id(), State::PendingApproval).has_value());
  EXPECT_EQ((*map.find(preview(1).transaction_id()))->state, State::PendingApproval);
  // Setting the state of an unknown id also succeeds, so a caller cannot take success as proof
  // that the preview exists. The find below shows that no entry was created either.
  EXPECT_TRUE(map.set_state(preview(2).transaction_id(), State::Approved).has_value());
  EXPECT_FALSE(map.find(preview(2).transaction_id())->has_value());
}

// Both copies share one transaction id and differ only in stdout_text, which therefore tells which
// source answered.
TEST(PendingArtifacts, LoadPrefersThePreviewMapOverTheStore) {
  World w;
  const PendingArtifact durable = preview(1, "from the store");
  w.make_durable(durable, State::AutoApproved);
  ASSERT_TRUE(w.previews.insert(preview(1, "from the map"), 10).has_value());

  auto loaded = load_pending_artifact(w.where, durable.transaction_id());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->stdout_text, "from the map");

  // Once the map entry is gone the same call falls through to the record and its blob, so
  // discarding a preview does not hide a durable artifact.
  ASSERT_TRUE(w.previews.discard(durable.transaction_id()).has_value());
  loaded = load_pending_artifact(w.where, durable.transaction_id());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->stdout_text, "from the store");
}

TEST(PendingArtifacts, LoadCarriesTheRecordsState) {
  World w;
  // Only the decision and the record are set to PendingApproval; a.state stays as the fixture made
  // it, so the state checked below has to follow the record.
  PendingArtifact a = testing::full_artifact();
  a.decision.kind = policy::DecisionKind::PendingApproval;
  w.make_durable(a, State::PendingApproval);
  auto loaded = load_pending_artifact(w.where, a.transaction_id());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->state, State::PendingApproval);
  EXPECT_EQ(loaded->diff.changes, a.diff.changes);
  EXPECT_EQ(loaded->binding, a.binding);
}

TEST(PendingArtifacts, LoadFailuresNameTheirKind) {
  World w;
  const vfs::TransactionId unknown = preview(9).transaction_id();
  auto missing = load_pending_artifact(w.where, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), NativeErrorKind::Store);
  EXPECT_EQ(missing.error().display(), "unknown transaction: " + unknown.to_hex());

  // A denied transaction has a record without an artifact.
  const PendingArtifact denied = preview(2);
  // The artifact field stays unset, so the load finds the record and stops there. The same object
  // is reused by the later cases, each of which must give it a new id because the store refuses
  // duplicates.
  store::TransactionRecord record;
  record.id = denied.transaction_id();
  record.base_snapshot = denied.binding.base_snapshot;
  record.state = State::Denied;
  ASSERT_TRUE(w.store.insert(record).has_value());
  auto none = load_pending_artifact(w.where, record.id);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), NativeErrorKind::NoDurableArtifact);
  EXPECT_EQ(none.error().display(),
            "no durable pending artifact for transaction " + record.id.to_hex());

  // A record naming another transaction's artifact blob.
  const PendingArtifact other = preview(3);
  // This blob is a valid artifact and decodes without error, so only comparing the decoded id with
  // the requested one can expose the wrong link.
  const vfs::Digest other_blob = w.make_durable(other, State::AutoApproved);
  const PendingArtifact victim = preview(4);
  record.id = victim.transaction_id();
  record.base_snapshot = victim.binding.base_snapshot;
  record.state = State::AutoApproved;
  record.artifact = other_blob;
  ASSERT_TRUE(w.store.insert(record).has_value());
  auto crossed = load_pending_artifact(w.where, record.id);
  ASSERT_FALSE(crossed.has_value());
  EXPECT_EQ(crossed.error().kind(), NativeErrorKind::ArtifactTransactionMismatch);
  EXPECT_EQ(crossed.error().display(), "pending artifact for " + record.id.to_hex() +
                                           " decodes to transaction " +
                                           other.transaction_id().to_hex());

  // A blob that is not an artifact at all.
  const PendingArtifact garbled = preview(5);
  record.id = garbled.transaction_id();
  record.base_snapshot = garbled.binding.base_snapshot;
  const std::string junk = "not an artifact";
  // The junk is stored under its own digest, so reading the blob succeeds and decoding is the step
  // that fails. That is why the kind is Artifact and not Blob.
  record.artifact =
      *w.blobs.write(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
  ASSERT_TRUE(w.store.insert(record).has_value());
  auto corrupt = load_pending_artifact(w.where, record.id);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().kind(), NativeErrorKind::Artifact);
}

TEST(PendingArtifacts, StoringAPreviewWritesItsBlobAndAnAutoApprovedRecordOnce) {
  World w;
  const PendingArtifact a = preview(1, "out");
  ASSERT_TRUE(store_pending_artifact(w.where, a).has_value());
  auto record = w.store.get(a.transaction_id());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, State::AutoApproved);
  EXPECT_EQ(record->base_snapshot, filled(1));
  ASSERT_TRUE(record->artifact.has_value());
  // The record names the blob by the BLAKE3 digest of the artifact's encoding, so encoding the
  // same artifact again must yield the same bytes.
  EXPECT_EQ(*record->artifact, vfs::blake3_digest(*encode_pending_artifact(a, w.limits)));
  EXPECT_FALSE(record->approval.has_value());
  // A repeated call finds the record and reports success. This differs from the race tested
  // further down, where both callers pass that check before a record exists.
  EXPECT_TRUE(store_pending_artifact(w.where, a).has_value());  // already durable

  // The artifact was never put in the preview map, so this load can only be answered from the
  // store.
  auto loaded = load_pending_artifact(w.where, a.transaction_id());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->stdout_text, "out");
}

// Each artifact departs from a storable preview in one field, the first in its state and the
// second in its decision. Either one alone is enough for a refusal.
TEST(PendingArtifacts, OnlyAnAutoApprovedPreviewHasAnAutoApprovedRecord) {
  World w;
  PendingArtifact moved = preview(1);
  moved.state = State::PendingApproval;
  PendingArtifact pending = preview(2);
  pending.decision.kind = policy::DecisionKind::PendingApproval;
  for (const PendingArtifact* a : {&moved, &pending}) {
    auto stored = store_pending_artifact(w.where, *a);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), NativeErrorKind::NoDurableArtifact);
    EXPECT_EQ(stored.error().display(),
              "no durable pending artifact for transaction " + a->transaction_id().to_hex());
    EXPECT_FALSE(w.store.get(a->transaction_id()).has_value());
  }
}

// Holds every blob write until both threads have reached one, so that both have passed the
// record check before either inserts.
class MeetingBlobStore final : public vfs::BlobStoreHandle {
 public:
  explicit MeetingBlobStore(vfs::BlobStoreHandle& inner) : inner_(inner) {}
  std::expected<vfs::Digest, vfs::BlobStoreError> write(
      std::span<const std::uint8_t> bytes) override {
    // Blocks the calling thread until a second write arrives. A lone write through this store
    // would wait forever, so it suits only tests in which writes come in pairs.
    meeting_.arrive_and_wait();
    return inner_.write(bytes);
  }
  std::expected<vfs::Digest, vfs::BlobStoreError> write_stream(vfs::ByteSource& source,
                                                               std::uint64_t maximum) override {
    return inner_.write_stream(source, maximum);
  }
  std::expected<std::vector<std::uint8_t>, vfs::BlobStoreError> read(
      const vfs::Digest& digest, std::uint64_t maximum) const override {
    return inner_.read(digest, maximum);
  }
  std::expected<std::uint64_t, vfs::BlobStoreError> size(const vfs::Digest& digest) const override {
    return inner_.size(digest);
  }

 private:
  // Held by reference, so the wrapped store must outlive this object.
  vfs::BlobStoreHandle& inner_;
  std::barrier<> meeting_{2};
};

TEST(PendingArtifacts, TwoThreadsPersistingOnePreviewGetOneSuccessAndOneDuplicate) {
  World w;
  MeetingBlobStore meeting(w.blobs);
  // Uses the same transaction store as w.where with only the blob store swapped, so the two
  // threads compete for one record and w.store shows the outcome.
  const PendingArtifacts where{w.previews, w.store, meeting, w.limits};
  const PendingArtifact a = preview(1);
  // Each thread writes its own slot, and the slots are read only after both joins, so they need no
  // lock.
  NativeResult<void> results[2] = {NativeResult<void>{}, NativeResult<void>{}};
  std::thread first([&] { results[0] = store_pending_artifact(where, a); });
  std::thread second([&] { results[1] = store_pending_artifact(where, a); });
  first.join();
  second.join();

  const int successes = results[0].has_value() + results[1].has_value();
  ASSERT_EQ(successes, 1);
  // Relies on the assertion above: with exactly one success, the other slot is sure to hold an
  // error. Either thread may be the loser.
  const NativeError& failure = results[0] ? results[1].error() : results[0].error();
  EXPECT_EQ(failure.kind(), NativeErrorKind::Store);
  EXPECT_EQ(failure.display(), "duplicate transaction: " + a.transaction_id().to_hex());
  EXPECT_EQ(w.store.get(a.transaction_id())->state, State::AutoApproved);
}

}  // namespace
}  // namespace qor::engine
