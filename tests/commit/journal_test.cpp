/*
 * Checks the commit journal's on-disk format from both ends: bytes built by hand are compared with
 * what the payload and append functions produce, and are fed to the inspection that reads a
 * journal back. A journal is the eight-byte magic QORLOG01 followed by framed records, in which an
 * intent and a done record alternate for operation 0, 1, 2 and so on. The first tests work on
 * strings in memory and cover exact bytes, torn tails, flipped bytes and malformed records. The
 * on-disk tests run in a scratch workspace with traced system calls, which pin the order of writes
 * and flushes and let a chosen call fail.
 */
#include "qor/commit/journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit/plan_test_bytes.hpp"
#include "commit/plan_test_fs.hpp"
#include "qor/commit/plan_file.hpp"

namespace qor::commit {
namespace {

using namespace qor::commit::testing;
using vfs::NodeKind;

// Hand-built record bytes: length, payload, b3sum digest under the record domain.
std::string record_b3(const std::string& payload) {
  // The length counts the payload alone, so a 23-byte intent takes 4 + 23 + 32 = 59 bytes in the
  // journal.
  return u32(payload.size()) + payload + domain_digest("commit-journal-record-v1", payload);
}
// The same framing from the code (checked against b3sum below), for the many malformed records.
std::string record(const std::string& payload) {
  // Must frame exactly as record_b3 does, or the malformed cases would fail for their digest
  // instead of the defect they are built to show.
  return u32(payload.size()) + payload +
         raw(commit_domain_digest(domains::kJournalRecord, payload));
}
// Seventeen bytes: the node kind, then device and inode at eight bytes each. The kind is a plain
// int so that tests can also encode values no node has, such as 0 and 4.
std::string witness(int kind_byte, std::uint64_t dev, std::uint64_t ino) {
  return byte(kind_byte) + u64(dev) + u64(ino);
}
// Flags 2 goes with a parent witness alone, flags 3 with the staged witness followed by the
// parent's. Nothing here ties the flags to the witnesses, which lets the malformed cases combine
// them wrongly.
std::string intent(std::uint32_t index, int flags, const std::string& witnesses) {
  return byte(1) + u32(index) + byte(flags) + witnesses;
}
// A done record has no flags byte, so its payload is 1 + 4 + 17 = 22 bytes.
std::string done(std::uint32_t index, const std::string& w) { return byte(2) + u32(index) + w; }

// Each witness exists twice, as the value the code uses and as its expected bytes below; a change
// to one needs the same change to the other. The byte forms fix the kind codes: 1 for a file, 2
// for a directory, 3 for a symlink.
const JournalWitness kParent{NodeKind::Directory, {0x801, 0x10}};
const JournalWitness kStaged{NodeKind::Symlink, {0x801, 0x20}};
// Device and inode both have their top bit set, so a field cut to 32 bits anywhere between
// encoding and decoding would show.
const JournalWitness kNode{NodeKind::File, {0xffffffffffffff01ull, 0x8000000000000000ull}};
const std::string kParentBytes = witness(2, 0x801, 0x10);
const std::string kStagedBytes = witness(3, 0x801, 0x20);
const std::string kNodeBytes = witness(1, 0xffffffffffffff01ull, 0x8000000000000000ull);

// Reduces an inspection to one string, so a journal that is wrongly accepted shows up as "ok" in
// the failed comparison.
std::string inspect_text(const std::string& bytes) {
  auto r = inspect_journal_bytes(bytes);
  if (r) return "ok";
  return std::string(journal_failure_text(r.error()));
}

TEST(CommitJournal, RecordsAreByteExact) {
  std::string plain = intent(7, 2, kParentBytes);
  std::string linked = intent(8, 3, kStagedBytes + kParentBytes);
  std::string finished = done(7, kNodeBytes);
  // 1 tag + 4 index + 1 flags + 17 for one witness is 23; a second witness makes it 40.
  EXPECT_EQ(plain.size(), 23u);
  EXPECT_EQ(linked.size(), 40u);
  EXPECT_EQ(finished.size(), 22u);

  // The caller passes no flags: the absence or presence of the staged witness decides between 2
  // and 3.
  EXPECT_EQ(intent_payload(7, std::nullopt, kParent), plain);
  EXPECT_EQ(intent_payload(8, kStaged, kParent), linked);
  EXPECT_EQ(done_payload(7, kNode), finished);
  for (const std::string& p : {plain, linked, finished}) {
    EXPECT_EQ(journal_record(p), record_b3(p));
  }
}

// A journal of three operations: the last one is a symlink install with both witnesses.
const std::string& three_operations() {
  // Built once, on the first call, and shared; tests that alter the bytes work on a copy. The six
  // records take 59 + 58 + 59 + 58 + 76 + 58 bytes, which with the magic makes 376.
  static const std::string bytes =
      "QORLOG01" + record_b3(intent(0, 2, kParentBytes)) + record_b3(done(0, kNodeBytes)) +
      record_b3(intent(1, 2, kParentBytes)) + record_b3(done(1, kNodeBytes)) +
      record_b3(intent(2, 3, kStagedBytes + kParentBytes)) + record_b3(done(2, kNodeBytes));
  return bytes;
}

TEST(CommitJournal, InspectionCollectsWitnessesAndTheOpenIntent) {
  // The magic alone is a valid journal of a commit that has not yet announced an operation.
  auto empty = inspect_journal_bytes("QORLOG01");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, JournalInspection{});

  std::string full = three_operations();
  auto all = inspect_journal_bytes(full);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->open_intent);
  EXPECT_FALSE(all->torn_tail);
  ASSERT_EQ(all->intents.size(), 3u);
  EXPECT_EQ(all->intents.at(0), (IntentWitnesses{std::nullopt, kParent}));
  EXPECT_EQ(all->intents.at(2), (IntentWitnesses{kStaged, kParent}));
  EXPECT_EQ(all->done.size(), 3u);
  EXPECT_EQ(all->done.at(1), kNode);

  // Ending after an intent leaves that operation open.
  std::string open = "QORLOG01" + record(intent(0, 2, kParentBytes));
  auto one = inspect_journal_bytes(open);
  ASSERT_TRUE(one);
  // Index 0 has to be told apart from having no open intent, which is why the field is tested for
  // presence in the complete journal above and for its value here.
  EXPECT_EQ(one->open_intent, 0u);
  EXPECT_TRUE(one->done.empty());
  EXPECT_FALSE(one->torn_tail);
}

TEST(CommitJournal, TheOlderIntentFormsAreRead) {
  // The five-byte form, tag and index alone, reads as an intent with neither witness.
  auto bare = inspect_journal_bytes("QORLOG01" + record(byte(1) + u32(0)));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->intents.at(0), IntentWitnesses{});
  // Without a flags byte, the one witness is taken as the staged node's.
  auto single = inspect_journal_bytes("QORLOG01" + record(byte(1) + u32(0) + kStagedBytes));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->intents.at(0), (IntentWitnesses{kStaged, std::nullopt}));
}

TEST(CommitJournal, ACutAtEveryOffsetIsTornInsideItsLastRecord) {
  std::string full = three_operations();
  // Record boundaries, and the inspection each complete prefix gives.
  std::vector<std::size_t> ends = {8};
  for (std::size_t at = 8; at < full.size();) {
    // Reading one byte of the length is enough because it is stored low byte first and the
    // payloads here are at most 40 bytes long.
    std::uint32_t length = static_cast<std::uint8_t>(full[at]);
    at += 4 + length + 32;
    ends.push_back(at);
  }
  // Landing exactly on the end proves that the walk followed the real framing; otherwise the
  // boundaries used below would be meaningless.
  ASSERT_EQ(ends.back(), full.size());

  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    std::string bytes = full.substr(0, cut);
    auto r = inspect_journal_bytes(bytes);
    // A cut inside the magic is not treated as a torn tail, and that includes the empty file at
    // cut 0.
    if (cut < 8) {
      EXPECT_EQ(inspect_text(bytes), "commit journal has an unknown format") << cut;
      continue;
    }
    ASSERT_TRUE(r) << "cut " << cut;
    std::size_t complete = 8;
    for (std::size_t e : ends) {
      // The boundaries ascend, so the last one that fits wins. For a cut at 70 that is 67, the end
      // of the first intent: the three bytes after it are dropped as torn and operation 0 stays
      // open.
      if (e <= cut) complete = e;
    }
    auto expected = *inspect_journal_bytes(full.substr(0, complete));
    EXPECT_EQ(r->torn_tail, complete != cut) << "cut " << cut;
    // The flag was checked on its own just above. Copying it over lets the next comparison cover
    // the remaining fields, since the clean prefix reports no torn tail.
    expected.torn_tail = r->torn_tail;
    EXPECT_EQ(*r, expected) << "cut " << cut;
  }
}

TEST(CommitJournal, AFlippedByteInAnyCompleteRecordIsAChecksumMismatch) {
  std::string full = three_operations();
  for (std::size_t at = 8; at < full.size();) {
    std::uint32_t length = static_cast<std::uint8_t>(full[at]);
    // Every payload and digest byte of the record, the last record included.
    for (std::size_t i = at + 4; i < at + 4 + length + 32; ++i) {
      for (int bit : {0x01, 0x80}) {
        std::string bad = full;
        bad[i] = static_cast<char>(bad[i] ^ bit);
        EXPECT_EQ(inspect_text(bad), "commit journal checksum mismatch") << "offset " << i;
      }
    }
    at += 4 + length + 32;
  }
}

TEST(CommitJournal, MalformedJournalsGiveTheirTexts) {
  const std::string magic = "QORLOG01";
  const std::string i0 = record(intent(0, 2, kParentBytes));
  const std::string d0 = record(done(0, kNodeBytes));
  // Records meant to fail on their content carry a correct digest, since a mismatch would be
  // reported first. The length limit comes earlier still: 65 is refused with a zero digest and
  // even with no bytes behind it, while a 64-byte payload passes the limit and fails on its form.
  // An intent of 23 or 40 bytes whose flags call for the other size is a length error; sizes such
  // as 24 count as an unknown tag.
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"wrong magic", "QORLOG02", "commit journal has an unknown format"},
      {"plan magic", "QORCMT01", "commit journal has an unknown format"},
      {"length 65", magic + u32(65) + std::string(97, '\0'),
       "commit journal record length is invalid"},
      {"length 65 without its bytes", magic + u32(65), "commit journal record length is invalid"},
      {"length above 32 bits", magic + u32(0xffffffff), "commit journal record length is invalid"},
      {"40-byte intent with flags 2", magic + record(intent(0, 2, kParentBytes + kStagedBytes)),
       "commit journal record length is invalid"},
      {"23-byte intent with flags 3", magic + record(intent(0, 3, kParentBytes)),
       "commit journal record length is invalid"},
      {"empty payload", magic + record(""), "commit journal contains an unknown record tag"},
      {"tag 3", magic + record(byte(3) + u32(0) + kNodeBytes),
       "commit journal contains an unknown record tag"},
      {"tag 0", magic + record(byte(0) + u32(0) + kNodeBytes),
       "commit journal contains an unknown record tag"},
      {"intent flags 1", magic + record(intent(0, 1, kParentBytes)),
       "commit journal contains an unknown record tag"},
      {"intent flags 0", magic + record(intent(0, 0, kParentBytes)),
       "commit journal contains an unknown record tag"},
      {"intent of 24 bytes", magic + record(intent(0, 2, kParentBytes + byte(0))),
       "commit journal contains an unknown record tag"},
      {"intent of 64 bytes", magic + record(intent(0, 2, std::string(58, '\x01'))),
       "commit journal contains an unknown record tag"},
      {"intent parent kind 4", magic + record(intent(0, 2, witness(4, 1, 1))),
       "commit journal contains an unknown record tag"},
      {"intent staged kind 0", magic + record(intent(0, 3, witness(0, 1, 1) + kParentBytes)),
       "commit journal contains an unknown record tag"},
      {"done of 23 bytes", magic + i0 + record(done(0, kNodeBytes) + byte(0)),
       "commit journal contains an unknown record tag"},
      {"done kind 0", magic + i0 + record(done(0, witness(0, 1, 1))),
       "commit journal contains an unknown record tag"},
      {"done kind 4", magic + i0 + record(done(0, witness(4, 1, 1))),
       "commit journal contains an unknown record tag"},
      {"done without an intent", magic + d0, "commit journal operation sequence is invalid"},
      {"two intents in a row", magic + i0 + record(intent(1, 2, kParentBytes)),
       "commit journal operation sequence is invalid"},
      {"the same intent twice", magic + i0 + i0, "commit journal operation sequence is invalid"},
      {"done for another index", magic + i0 + record(done(1, kNodeBytes)),
       "commit journal operation sequence is invalid"},
      {"first intent not 0", magic + record(intent(1, 2, kParentBytes)),
       "commit journal operation sequence is invalid"},
      {"an intent skips one", magic + i0 + d0 + record(intent(2, 2, kParentBytes)),
       "commit journal operation sequence is invalid"},
      {"an operation again", magic + i0 + d0 + i0, "commit journal operation sequence is invalid"},
      {"done twice", magic + i0 + d0 + d0, "commit journal operation sequence is invalid"},
      // A complete record that is wrong is an error even after a torn-looking start.
      {"bad digest in the last record",
       magic + i0 + d0.substr(0, d0.size() - 1) + static_cast<char>(d0.back() ^ 1),
       "commit journal checksum mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect_text(c.bytes), c.text) << c.name;
}

TEST(CommitJournalOnDisk, AppendedRecordsAreFlushedOneByOne) {
  ScratchWorkspace ws;
  TraceSyscalls trace;
  {
    // The inner block ends the interception before the file is read back, so the trace holds the
    // journal's own calls and nothing else.
    hostfs::ScopedSyscalls seam(trace);
    auto journal = create_journal(ws.fd());
    ASSERT_TRUE(journal);
    ASSERT_TRUE(append_intent(journal->get(), 0, std::nullopt, kParent));
    ASSERT_TRUE(append_done(journal->get(), 0, kNode));
    ASSERT_TRUE(append_intent(journal->get(), 1, kStaged, kParent));
  }
  // Creation flushes the file and then its directory. Each append makes three writes, for length,
  // payload and digest, and one flush; the directory needs no further flush because its entry no
  // longer changes.
  EXPECT_EQ(trace.calls, (std::vector<std::string>{
                             "create journal",
                             "write journal",
                             "fsync journal",
                             "open .",
                             "fsync .",  // the magic and the entry are durable
                             "write journal",
                             "write journal",
                             "write journal",
                             "fsync journal",
                             "write journal",
                             "write journal",
                             "write journal",
                             "fsync journal",
                             "write journal",
                             "write journal",
                             "write journal",
                             "fsync journal",
                         }));
  EXPECT_EQ(ws.read("journal"), "QORLOG01" + record_b3(intent(0, 2, kParentBytes)) +
                                    record_b3(done(0, kNodeBytes)) +
                                    record_b3(intent(1, 3, kStagedBytes + kParentBytes)));
  auto inspection = inspect_journal(ws.fd(), kMaxCommitJournalBytes);
  ASSERT_TRUE(inspection) << inspection.error().message();
  // Operation 1 was given an intent and no done record, so it is the one left open.
  EXPECT_EQ(inspection->open_intent, 1u);
  EXPECT_EQ(inspection->done.at(0), kNode);
  EXPECT_EQ(inspection->intents.at(1), (IntentWitnesses{kStaged, kParent}));
}

TEST(CommitJournalOnDisk, FailuresCarryTheirContexts) {
  std::string eio = hostfs::IoError::from_errno(EIO).display();
  {
    ScratchWorkspace ws;
    // Even an empty file of that name makes creation fail, so an existing journal is not reused or
    // overwritten.
    ws.write("journal", "");
    auto again = create_journal(ws.fd());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "create commit journal: " + hostfs::IoError::from_errno(EEXIST).display());
  }
  // Whichever step of the creation fails, the error carries the same context.
  for (const char* step : {"write journal", "fsync journal", "fsync ."}) {
    ScratchWorkspace ws;
    TraceSyscalls trace;
    trace.fail = step;
    hostfs::ScopedSyscalls seam(trace);
    auto journal = create_journal(ws.fd());
    ASSERT_FALSE(journal) << step;
    EXPECT_EQ(journal.error().message(), "create commit journal: " + eio) << step;
  }
  struct Case {
    const char* step;
    int nth;
    bool intent;
    const char* context;
  } cases[] = {
      // Counted from the journal's creation: one write and one flush of the magic come first.
      {"write journal", 3, true, "sync commit intent"},  // the payload
      {"fsync journal", 2, true, "sync commit intent"},
      {"write journal", 4, false, "sync commit completion"},  // the digest
      {"fsync journal", 2, false, "sync commit completion"},
  };
  for (const Case& c : cases) {
    ScratchWorkspace ws;
    TraceSyscalls trace;
    trace.fail = c.step;
    trace.fail_at = c.nth;
    hostfs::ScopedSyscalls seam(trace);
    auto journal = create_journal(ws.fd());
    // Creation must get through, as the chosen call lies beyond the ones it makes itself.
    ASSERT_TRUE(journal);
    // The done record is appended with no intent before it and still gets as far as its flush:
    // appending does not check the sequence, which is left to inspection, so callers must keep the
    // order.
    auto r = c.intent ? append_intent(journal->get(), 0, std::nullopt, kParent)
                      : append_done(journal->get(), 0, kNode);
    ASSERT_FALSE(r) << c.context;
    EXPECT_EQ(r.error().message(), std::string(c.context) + ": " + eio);
  }
}

TEST(CommitJournalOnDisk, InspectionBoundsTheFileAndNamesMissingJournals) {
  ScratchWorkspace ws;
  auto missing = inspect_journal(ws.fd(), kMaxCommitJournalBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "inspect commit journal: " + hostfs::IoError::from_errno(ENOENT).display());

  std::string bytes = "QORLOG01" + record(intent(0, 2, kParentBytes));
  ws.write("journal", bytes);
  // The limit is inclusive: this 67-byte journal passes at 67 and is refused at 66, with the text
  // of a bad record length.
  EXPECT_TRUE(inspect_journal(ws.fd(), bytes.size()));
  auto over = inspect_journal(ws.fd(), bytes.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "commit journal record length is invalid");

  auto garbage = [&](const std::string& content) {
    ws.write("journal", content);
    auto r = inspect_journal(ws.fd(), kMaxCommitJournalBytes);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(garbage("QORLOG0"), "commit journal has an unknown format");
  EXPECT_EQ(garbage(bytes + "\x01"), "ok");  // a torn length
  EXPECT_EQ(garbage(bytes + record(done(1, kNodeBytes))),
            "commit journal operation sequence is invalid");

  ScratchWorkspace linked;
  linked.write("real", "QORLOG01");
  // The link's target is a valid journal, so the failure comes from the link itself and not from
  // the content behind it. The message is a fixed text without the system's error.
  ASSERT_EQ(::symlinkat("real", linked.fd(), "journal"), 0);
  auto link = inspect_journal(linked.fd(), kMaxCommitJournalBytes);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "commit journal I/O failed");
}

TEST(CommitJournal, DomainFramingOfRecordsMatchesB3sum) {
  // The empty payload is the edge case of the framing, a zero length followed directly by the
  // digest, and one of the malformed journals relies on it.
  for (const std::string& p : {std::string(), intent(3, 2, kParentBytes)}) {
    EXPECT_EQ(record(p), record_b3(p));
  }
}

}  // namespace
}  // namespace qor::commit
