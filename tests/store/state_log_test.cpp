// The data directory's files, byte for byte, and how opening a store treats damaged ones.

#include <gtest/gtest.h>

#include <filesystem>

#include "qor/store/transaction_store.hpp"
#include "store/log_format.hpp"

namespace qor::store {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using S = TransactionState;

// Checks the store's files against bytes built by hand, in both directions: what the store writes
// must equal the expected string, and files put in place beforehand must open, be repaired or be
// refused with an exact message and offset. Each test works in its own scratch directory, writing
// with put, opening the store, then reading the files back with file. Control slots, frames and
// record bodies come from format helpers, so a case can damage one part and keep the rest valid.
// Filled strings serve as ids, and digest_from turns the first 32 bytes of one into a digest, so
// it needs at least that many.
Digest digest_from(const std::string& bytes) {
  std::array<std::uint8_t, 32> a;
  std::copy_n(bytes.begin(), 32, a.begin());
  return Digest(a);
}

// Cases looped inside one test share the directory, so each pass must rewrite the files it depends
// on before opening again.
class StateLogTest : public ::testing::Test {
 protected:
  // Hands back the result unopened, since many tests need the error itself. Both limits can be
  // lowered to reach the size and record-count checks.
  StoreResult<TransactionStore> open(
      std::uint64_t max_bytes = TransactionStore::kDefaultMaxLogBytes,
      std::uint64_t max_records = 1000) {
    return TransactionStore::open(dir_.pin(), max_bytes, max_records);
  }
  std::string file(const char* name) { return read_file(dir_ / name); }
  void put(const char* name, const std::string& bytes) { write_file(dir_ / name, bytes); }
  // Expects the open to fail with Corrupt at `offset` with `message`.
  void expect_corrupt(std::uint64_t offset, const std::string& message) {
    // The fatal assertion leaves this helper but not the calling test, so after an unexpected
    // success the caller still goes on to its own file checks.
    auto store = open();
    ASSERT_FALSE(store) << "expected: " << message;
    EXPECT_EQ(store.error().message(), "persistent transaction store is corrupt at byte " +
                                           std::to_string(offset) + ": " + message);
  }
  ScratchDir dir_;
};

// The control file of a new directory: slot 0 holds generation 0 and slot 1 is 41 zero bytes,
// which counts as an unused slot.
const std::string kFreshControl = control_file(control_slot(0, 0), std::string(41, '\0'));

TEST_F(StateLogTest, FreshDirectoryHoldsExactlyTheControlFileAndAnEmptyLog) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().message();
  // The size is the 8-byte magic plus two slots of 41 bytes: 8 + 41 + 41 = 90.
  EXPECT_EQ(file("transactions.lock").size(), 90u);
  EXPECT_EQ(file("transactions.lock"), kFreshControl);
  EXPECT_EQ(file("transactions.qor"), "QORST001");
  EXPECT_FALSE(fs::exists(dir_ / "transactions.alt.qor"));
  std::vector<std::string> names;
  // Directory order is unspecified, so the names are sorted before the comparison. Listing the
  // directory also catches leftover temporary files that checks by name would miss.
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"transactions.lock", "transactions.qor"}));
}

TEST_F(StateLogTest, FramesOfEveryBodySizeAreWrittenByteExact) {
  auto store = open();
  ASSERT_TRUE(store);
  // Four transactions: with and without an artifact, then two of them approved.
  std::string principal = filled('P');
  // Grows in step with the store's own appends. A state change adds a frame and leaves the earlier
  // one in place, so the two transactions end up as four frames.
  std::string expected_log = "QORST001";
  struct Tx {
    char id;
    std::optional<std::string> artifact;
  } txs[] = {{'a', std::nullopt}, {'b', filled('B')}};
  for (const auto& tx : txs) {
    TransactionRecord r{digest_from(filled(tx.id)), digest_from(filled('S')), S::PendingApproval,
                        tx.artifact ? std::optional(digest_from(*tx.artifact)) : std::nullopt,
                        std::nullopt};
    ASSERT_TRUE(store->insert(r));
    // Tag 6 is PendingApproval and tag 7, used below, is Approved.
    expected_log += frame(record_body(filled(tx.id), filled('S'), 6, tx.artifact, std::nullopt));
  }
  for (const auto& tx : txs) {
    auto id = digest_from(filled(tx.id));
    // The bytes of the expiry all differ, so a field written in the wrong byte order could not
    // match the expected log.
    auto grant = ApprovalGrant::make(id, digest_from(principal), 1000, 0x0102030405060708ull);
    auto r = store->approval_transition(id, grant);
    ASSERT_TRUE(r) << r.error().message();
    expected_log += frame(record_body(filled(tx.id), filled('S'), 7, tx.artifact,
                                      GrantBytes{principal, 1000, 0x0102030405060708ull}));
  }
  std::string log = file("transactions.qor");
  // A body of 67 bytes is the 32-byte id, the 32-byte base, the state tag and two flags. An
  // artifact adds 32 and a grant 48, which is the principal and two 64-bit times. With a 4-byte
  // length and 32-byte checksum around each body, the total is 8 + 103 + 135 + 151 + 183 = 580.
  EXPECT_EQ(log.size(), 8u + (4 + 67 + 32) + (4 + 99 + 32) + (4 + 115 + 32) + (4 + 147 + 32));
  EXPECT_EQ(log, expected_log);
  // Read back by a second store, the grant's digest is recomputed from the stored fields.
  auto other = open();
  ASSERT_TRUE(other);
  auto got = other->get(digest_from(filled('b')));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->approval);
  // The digest is not among the stored grant bytes, so it has to come out the same when derived
  // again from the id, principal and times.
  EXPECT_EQ(got->approval->digest,
            vfs::approval_digest(got->id, digest_from(principal), 1000, 0x0102030405060708ull));
}

TEST_F(StateLogTest, ControlFileRepairsAndRefusals) {
  // control_slot takes the generation first and the slot index second. The misplaced cases below
  // rely on giving the two a combination that does not belong together.
  std::string slot0_gen0 = control_slot(0, 0);
  std::string slot0_gen4 = control_slot(4, 0);
  std::string zero_slot(41, '\0');
  // A wrong length is repaired and wrong content is refused. A 60-byte file with a good slot 0 is
  // padded with 30 zeros to 90, keeping its odd tail, and a 100-byte file is cut to 90. A 50-byte
  // file without a valid slot starts afresh, but at the full 90 bytes the same lack is corruption,
  // because such a file was not merely cut short.
  struct Case {
    const char* what;
    std::string control;
    // Points at the start of the part at fault: 0 for the magic, 8 for slot 0 and 49 (8 + 41) for
    // slot 1. Faults that concern both slots together are reported at 8.
    std::uint64_t offset;  // of the expected Corrupt error
    std::string error;     // empty: opens
    std::string after;     // the control file after a successful open
  } cases[] = {
      {"empty", "", 0, "", kFreshControl},
      {"prefix of the magic", "QOR", 0, "", kFreshControl},
      {"foreign short header", "XYZ", 0, "invalid state-control header", ""},
      {"foreign magic", "QORCT002" + slot0_gen0 + zero_slot, 0, "invalid state-control header", ""},
      {"too long", control_file(slot0_gen4, zero_slot) + std::string(10, 'x'), 0, "",
       control_file(slot0_gen4, zero_slot)},
      {"too short with a slot", "QORCT001" + slot0_gen4 + std::string(11, 'z'), 0, "",
       "QORCT001" + slot0_gen4 + std::string(11, 'z') + std::string(30, '\0')},
      {"too short without a slot", "QORCT001" + std::string(42, 'q'), 0, "", kFreshControl},
      {"full length without a slot", control_file(zero_slot, zero_slot), 8,
       "state-control file has no valid slot", ""},
      {"generations 4 and 7", control_file(slot0_gen4, control_slot(7, 1)), 8,
       "state-control generations are not consecutive", ""},
      {"odd generation in slot 0", control_file(control_slot(3, 0), zero_slot), 8,
       "state-control generation is in the wrong slot", ""},
      {"even generation in slot 1", control_file(zero_slot, control_slot(6, 1)), 49,
       "state-control generation is in the wrong slot", ""},
      {"slot 0 claiming index 1", control_file(control_slot(4, 1), zero_slot), 8,
       "invalid state-control slot", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A successful open may have changed or added files, so the directory is emptied to keep one
    // case from influencing the next.
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    put("transactions.lock", c.control);
    // The log is a valid empty one, which leaves the control file as the sole possible cause of a
    // refusal.
    put("transactions.qor", "QORST001");
    if (c.error.empty()) {
      auto store = open();
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_EQ(file("transactions.lock"), c.after);
    } else {
      expect_corrupt(c.offset, c.error);
      EXPECT_EQ(file("transactions.lock"), c.control);  // refused files are left alone
    }
  }
}

TEST_F(StateLogTest, ConsecutiveGenerationsSelectTheHigherSlotsLog) {
  // Generations 4 and 5 are consecutive and each sits in its proper slot, even in 0 and odd in 1.
  // The higher one is in slot 1, which selects the alternate log.
  put("transactions.lock", control_file(control_slot(4, 0), control_slot(5, 1)));
  // The two logs hold different transactions, so the ids that can be found show which log was read
  // and that they were not merged.
  put("transactions.qor",
      "QORST001" + frame(record_body(filled('x'), filled('s'), 5, std::nullopt, std::nullopt)));
  put("transactions.alt.qor",
      "QORST001" + frame(record_body(filled('y'), filled('s'), 5, std::nullopt, std::nullopt)));
  auto store = open();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(store->get(digest_from(filled('y'))));
  EXPECT_FALSE(store->get(digest_from(filled('x'))));
}

// A crash during an append can leave any prefix of the last frame. Opening must drop that prefix
// and keep the complete frames before it.
TEST_F(StateLogTest, TornFinalFrameIsCutAtEveryLength) {
  std::string first = frame(record_body(filled('a'), filled('s'), 5, std::nullopt, std::nullopt));
  // Artifact and grant are both present to get the longest body, 147 bytes, so the cuts pass
  // through each kind of field.
  std::string second =
      frame(record_body(filled('b'), filled('s'), 7, filled('r'), GrantBytes{filled('p'), 1, 2}));
  // The frame is 4 + 147 + 32 = 183 bytes, so keep runs from 1 to 182. Cuts below 4 split the
  // length field, and those from 151 on leave the body whole but lack some or all of the checksum.
  for (std::size_t keep = 1; keep < second.size(); ++keep) {
    SCOPED_TRACE(keep);
    // The previous pass left a repaired log, so both files are written again.
    put("transactions.lock", kFreshControl);
    put("transactions.qor", "QORST001" + first + second.substr(0, keep));
    auto store = open();
    ASSERT_TRUE(store) << store.error().message();
    // The cut is made in the file itself and not just skipped while reading; otherwise the next
    // append would land behind the broken bytes.
    EXPECT_EQ(file("transactions.qor"), "QORST001" + first);
    EXPECT_TRUE(store->get(digest_from(filled('a'))));
    EXPECT_FALSE(store->get(digest_from(filled('b'))));
  }
}

TEST_F(StateLogTest, LogHeaderRepairsAndRefusals) {
  // A proper prefix of the magic, including nothing at all, is taken for an interrupted creation
  // and completed. QORX is just as short but does not match the magic, so it is refused like a
  // full header of another version.
  struct Case {
    std::string log;
    std::string error;
  } cases[] = {
      {"", ""},
      {"Q", ""},
      {"QORST00", ""},
      {"QORX", "invalid state-log header"},
      {"QORST002", "invalid state-log header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    put("transactions.lock", kFreshControl);
    put("transactions.qor", c.log);
    if (c.error.empty()) {
      ASSERT_TRUE(open());
      EXPECT_EQ(file("transactions.qor"), "QORST001");
    } else {
      expect_corrupt(0, c.error);
      // A refused log keeps its bytes, so nothing is lost by trying to open it.
      EXPECT_EQ(file("transactions.qor"), c.log);
    }
  }
}

// Puts a complete but bad frame behind a good one. Unlike a torn tail, such a frame must stop the
// open and must not be cut away.
TEST_F(StateLogTest, DamagedFramesAreCorruptAtTheirOffset) {
  std::string good = frame(record_body(filled('a'), filled('s'), 6, std::nullopt, std::nullopt));
  // The good frame takes 4 + 67 + 32 = 103 bytes, so the bad one starts at 111. The reported
  // offset is that start, even when the faulty byte lies deeper inside.
  std::uint64_t at = 8 + good.size();
  // With a matching checksum the frame gets past that test, so the fault in the body is what has
  // to be noticed.
  auto raw = [](const std::string& body) {  // a frame with a correct checksum of any body
    return frame(body);
  };
  // This repeats the good frame, which would also be a forbidden self move. The expected message
  // therefore shows that the checksum is tested before the record is compared with its
  // predecessor.
  std::string bad_sum = good;
  bad_sum.back() ^= 1;
  // An id not yet in the log has no earlier version, so the rules about succession cannot hide a
  // fault in the body.
  std::string base = filled('b') + filled('s');
  // The window from 5 to 9 is valid, so a record carrying this grant is refused for another
  // reason.
  GrantBytes grant{filled('p'), 5, 9};
  // Bad lengths come with all the bytes they announce, such as 200 + 32 = 232, so they cannot pass
  // for a torn tail. The body cases keep an accepted size: 67 for a bad flag, 147 for bytes behind
  // a cleared approval flag. Size 70 lies within the length range but fits no layout, and 66
  // selects the legacy one. Equal window ends, 9 and 9, are already refused. The succession cases
  // reuse id a, so they are judged against the good frame.
  struct Case {
    const char* what;
    std::string frame;
    std::string error;
  } cases[] = {
      {"length 200", le32(200) + std::string(232, '\0'), "invalid state-frame length"},
      {"length 65", le32(65) + std::string(97, '\0'), "invalid state-frame length"},
      {"checksum", bad_sum, "state-frame checksum mismatch"},
      {"size 70", raw(base + std::string(6, '\0')), "invalid transaction-record size"},
      {"tag 0", raw(record_body(filled('b'), filled('s'), 0, std::nullopt, std::nullopt)),
       "unknown transaction state tag"},
      {"tag 17", raw(record_body(filled('b'), filled('s'), 17, std::nullopt, std::nullopt)),
       "unknown transaction state tag"},
      {"artifact flag 2", raw(base + "\x06\x02" + std::string(1, '\0')),
       "invalid persisted artifact encoding"},
      {"artifact cut short", raw(base + "\x06\x01" + std::string(1, '\0')),
       "truncated persisted artifact identity"},
      {"approval flag 1 without grant", raw(base + "\x07" + std::string(1, '\0') + "\x01"),
       "invalid persisted approval encoding"},
      {"approval flag 0 with bytes",
       raw(base + "\x06\x01" + filled('r') + std::string(1, '\0').append(48, 'x')),
       "invalid persisted approval encoding"},
      {"approval window",
       raw(record_body(filled('b'), filled('s'), 7, std::nullopt, GrantBytes{filled('p'), 9, 9})),
       "invalid persisted approval window"},
      {"grant before approval", raw(record_body(filled('b'), filled('s'), 6, std::nullopt, grant)),
       "approval exists before the approved state"},
      {"approved without grant",
       raw(record_body(filled('b'), filled('s'), 7, std::nullopt, std::nullopt)),
       "manual approval state lacks its grant"},
      {"legacy tag", raw(legacy_body(filled('b'), filled('s'), 99, std::nullopt)),
       "unknown legacy transaction state tag"},
      {"legacy flag 1 at 66 bytes", raw(base + "\x07\x01"), "invalid legacy approval encoding"},
      {"legacy flag 2", raw(base + "\x07\x02"), "invalid legacy approval encoding"},
      {"legacy window",
       raw(legacy_body(filled('b'), filled('s'), 7, GrantBytes{filled('p'), 9, 3})),
       "invalid legacy approval window"},
      {"succession: base changed",
       raw(record_body(filled('a'), filled('t'), 7, std::nullopt, grant)),
       "transaction base snapshot changed"},
      {"succession: bad move",
       raw(record_body(filled('a'), filled('s'), 11, std::nullopt, std::nullopt)),
       "invalid persisted transaction transition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("transactions.lock", kFreshControl);
    std::string log = "QORST001" + good + c.frame;
    put("transactions.qor", log);
    expect_corrupt(at, c.error);
    // Even the good first frame gives no reason to rewrite the log: the file stays as it was
    // found.
    EXPECT_EQ(file("transactions.qor"), log);
  }
}

TEST_F(StateLogTest, LegacyRecordsAreReadAndRewrittenInCurrentFormAtCompaction) {
  // Legacy bodies have no artifact flag, so each is one byte shorter than its current form: 66
  // instead of 67, and 114 instead of 115 with a grant.
  GrantBytes grant{filled('p'), 100, 200};
  std::string legacy = frame(legacy_body(filled('a'), filled('s'), 7, grant));
  // Two versions of the same transaction, pending and then rejected, check that replay follows
  // legacy frames in order and that compaction keeps just the later one.
  std::string legacy_pending = frame(legacy_body(filled('b'), filled('s'), 6, std::nullopt));
  std::string legacy_plain = frame(legacy_body(filled('b'), filled('s'), 16, std::nullopt));
  ASSERT_EQ(legacy.size(), 4u + 114 + 32);
  ASSERT_EQ(legacy_plain.size(), 4u + 66 + 32);
  put("transactions.lock", kFreshControl);
  std::string old_log = "QORST001" + legacy + legacy_pending + legacy_plain;
  put("transactions.qor", old_log);
  // Room for the two records in current form and one more, not for another frame in this log.
  std::uint64_t max = 8 + 151 + 103 + 103;
  auto store = open(max);
  ASSERT_TRUE(store) << store.error().message();
  auto a = store->get(digest_from(filled('a')));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, S::Approved);
  ASSERT_TRUE(a->approval);
  EXPECT_EQ(a->approval->expires_at_unix_ms, 200u);
  // The next frame would pass the maximum: the records move to the other log in current form.
  TransactionRecord c{digest_from(filled('c')), digest_from(filled('s')), S::Denied, std::nullopt,
                      std::nullopt};
  auto inserted = store->insert(c);
  ASSERT_TRUE(inserted) << inserted.error().message();
  // Record a carries its grant over unchanged, b appears once with tag 16, and the new record c is
  // part of the same rewrite.
  EXPECT_EQ(file("transactions.alt.qor"),
            "QORST001" + frame(record_body(filled('a'), filled('s'), 7, std::nullopt, grant)) +
                frame(record_body(filled('b'), filled('s'), 16, std::nullopt, std::nullopt)) +
                frame(record_body(filled('c'), filled('s'), 4, std::nullopt, std::nullopt)));
  // Slot 1 now holds generation 1, which makes the alternate log active. Slot 0 keeps generation
  // 0.
  EXPECT_EQ(file("transactions.lock"), control_file(control_slot(0, 0), control_slot(1, 1)));
  // The old log is left as it was.
  EXPECT_EQ(file("transactions.qor"), old_log);
}

TEST_F(StateLogTest, ReplayLimitsAreEnforced) {
  std::string a = frame(record_body(filled('a'), filled('s'), 5, std::nullopt, std::nullopt));
  std::string b = frame(record_body(filled('b'), filled('s'), 5, std::nullopt, std::nullopt));
  put("transactions.lock", kFreshControl);
  put("transactions.qor", "QORST001" + a + b);
  // The byte limit stays at its default here, so the record count alone can cause the failure.
  auto too_many = open(TransactionStore::kDefaultMaxLogBytes, 1);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(),
            "persistent transaction store would retain 2 records; maximum is 1");
  // The log takes 8 + 103 + 103 = 214 bytes. A lower maximum refuses the open, and the message
  // gives the size found.
  auto too_big = open(100);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "persistent transaction log would use " +
                                           std::to_string(8 + a.size() + b.size()) +
                                           " bytes; maximum is 100");
}

TEST_F(StateLogTest, MissingActiveLogBehindAnExistingControlFileIsCorrupt) {
  {
    // This first open creates the control file. From then on a missing log means lost data,
    // whereas in a fresh directory it is simply created.
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert({digest_from(filled('a')), digest_from(filled('s')), S::Committing,
                               std::nullopt, std::nullopt}));
    // Removes the log under the open store, which has to notice on its next access and not answer
    // from what it has in memory.
    fs::remove(dir_ / "transactions.qor");
    // The store that already read the log refuses to go on.
    auto got = store->get(digest_from(filled('a')));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "persistent transaction store is corrupt at byte 0: active state log is missing");
  }
  // So does a store opened afterwards, instead of starting over empty.
  expect_corrupt(0, "active state log is missing");
  // Had the failed open created an empty log, the next one would succeed and hide the loss.
  EXPECT_FALSE(fs::exists(dir_ / "transactions.qor"));
}

TEST_F(StateLogTest, LockFileThatIsALinkIsRefused) {
  // An empty regular file would be accepted as a new control file, so the link itself must be what
  // causes the refusal.
  put("real.lock", "");
  fs::create_symlink(dir_ / "real.lock", dir_ / "transactions.lock");
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "persistent transaction store open lock file failed: invalid data");
}

}  // namespace
}  // namespace qor::store
