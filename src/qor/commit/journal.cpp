/*
 * Writes commit records to the journal and turns its bytes back into the operations that were
 * started and finished. Writing begins with create_journal, whose descriptor then takes an
 * append_intent and an append_done per operation, both going through append_record. Reading goes
 * from inspect_journal, which bounds and loads the file, to inspect_journal_bytes, which checks
 * each record and its place in the sequence. Both sides rely on the same tags, flags and field
 * offsets, so a layout change must reach the payload builders and the parser together.
 */
#include "qor/commit/journal.hpp"

#include <fcntl.h>

#include <cstring>
#include <limits>

#include "qor/commit/plan_file.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {
namespace {

using JE = JournalFailureKind;

constexpr std::uint8_t kIntentTag = 1;
constexpr std::uint8_t kDoneTag = 2;
constexpr std::uint8_t kFlagParent = 2;
constexpr std::uint8_t kFlagStaged = 1;
// One kind byte and two 8-byte numbers: 1 + 8 + 8.
constexpr std::size_t kWitnessSize = 17;
constexpr std::size_t kDigestSize = vfs::Digest::kSize;

void put_witness(std::string& out, const JournalWitness& w) {
  out.push_back(static_cast<char>(static_cast<std::uint8_t>(w.kind) + 1));
  vfs::append_u64le(out, w.id.high);
  vfs::append_u64le(out, w.id.low);
}

// Reads from the highest byte down, so the result does not depend on the host's byte order: bytes
// 01 02 with width 2 give 2, then 2 << 8 | 1 = 513. The caller must have checked that `width`
// bytes exist at `at`.
std::uint64_t get_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// A witness at `at`; its kind byte must name a node kind.
std::expected<JournalWitness, JE> get_witness(std::string_view payload, std::size_t at) {
  // `at` must not exceed the payload size, or the unsigned subtraction would wrap and let a short
  // payload pass.
  if (payload.size() - at < kWitnessSize) return std::unexpected(JE::JournalRecordLength);
  auto kind = static_cast<std::uint8_t>(payload[at]);
  if (kind < 1 || kind > 3) return std::unexpected(JE::JournalUnknownTag);
  return JournalWitness{static_cast<vfs::NodeKind>(kind - 1),
                        {get_le(payload, at + 1, 8), get_le(payload, at + 9, 8)}};
}

// Expects one of the lengths inspect_journal_bytes lets through: 5, 22, 23 or 40. A payload of 5
// bytes is only tag and index, so both witnesses stay empty.
std::expected<IntentWitnesses, JE> intent_witnesses(std::string_view payload) {
  IntentWitnesses w;
  if (payload.size() == 5) return w;
  if (payload.size() == 22) {
    // The older form without a flags byte carries one witness, read as the staged node's.
    auto staged = QOR_TRY(get_witness(payload, 5));
    w.staged = staged;
    return w;
  }
  auto flags = static_cast<std::uint8_t>(payload[5]);
  // The parent bit is mandatory, which leaves 2 and 3 as the accepted values.
  if (flags != kFlagParent && flags != (kFlagParent | kFlagStaged)) {
    return std::unexpected(JE::JournalUnknownTag);
  }
  std::size_t at = 6;
  if (flags & kFlagStaged) {
    auto staged = QOR_TRY(get_witness(payload, at));
    w.staged = staged;
    at += kWitnessSize;
  }
  auto parent = QOR_TRY(get_witness(payload, at));
  w.parent = parent;
  at += kWitnessSize;
  // Catches flags that disagree with the length: 40 bytes with flags 2 stop at 6 + 17 = 23. The
  // opposite case, 23 bytes with flags 3, already fails in get_witness, as no bytes remain for the
  // parent.
  if (at != payload.size()) return std::unexpected(JE::JournalRecordLength);
  return w;
}

// Three writes (length, payload, digest), then the flush that makes the record count.
hostfs::IoResult<void> append_record(int journal, std::string_view payload) {
  // The length field has 32 bits; a larger size would be cut by the cast below and misplace every
  // later record.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        hostfs::IoError{0, hostfs::IoErrorKind::InvalidInput, "journal record too large"});
  }
  std::string length;
  vfs::append_u32le(length, static_cast<std::uint32_t>(payload.size()));
  vfs::Digest digest = commit_domain_digest(domains::kJournalRecord, payload);
  QOR_TRY(hostfs::write_all(journal, length));
  QOR_TRY(hostfs::write_all(journal, payload));
  QOR_TRY(hostfs::write_all(journal, digest.span()));
  return hostfs::full_flush(journal);
}

}  // namespace

std::string intent_payload(std::uint32_t index, const std::optional<JournalWitness>& staged,
                           const JournalWitness& parent) {
  std::string out;
  out.push_back(static_cast<char>(kIntentTag));
  vfs::append_u32le(out, index);
  // Gives 3 with a staged witness and 2 without, for payloads of 40 and 23 bytes.
  out.push_back(static_cast<char>(staged ? kFlagParent | kFlagStaged : kFlagParent));
  if (staged) put_witness(out, *staged);
  put_witness(out, parent);
  return out;
}

std::string done_payload(std::uint32_t index, const JournalWitness& node) {
  std::string out;
  out.push_back(static_cast<char>(kDoneTag));
  vfs::append_u32le(out, index);
  put_witness(out, node);
  return out;
}

// Must produce the same bytes that append_record writes in pieces, since inspect_journal_bytes
// reads both.
std::string journal_record(std::string_view payload) {
  std::string out;
  vfs::append_u32le(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  vfs::Digest d = commit_domain_digest(domains::kJournalRecord, payload);
  out.append(reinterpret_cast<const char*>(d.bytes().data()), kDigestSize);
  return out;
}

std::expected<JournalInspection, JournalFailureKind> inspect_journal_bytes(std::string_view bytes) {
  // A file shorter than the magic is an unknown format, not a torn tail; one holding just the
  // magic is valid and yields an empty inspection.
  if (bytes.size() < kJournalMagic.size() ||
      bytes.substr(0, kJournalMagic.size()) != kJournalMagic) {
    return std::unexpected(JE::JournalUnknownFormat);
  }
  JournalInspection out;
  std::uint32_t expected_index = 0;
  std::size_t at = kJournalMagic.size();
  while (at < bytes.size()) {
    std::size_t left = bytes.size() - at;
    // Too few bytes for a length field. Records read so far are kept, so an intent whose done
    // record is torn stays open.
    if (left < 4) {
      out.torn_tail = true;
      break;
    }
    auto length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
    // Checked before the torn-tail test, so that an impossible length such as 65 is refused rather
    // than taken for a record cut short.
    if (length > kMaxJournalPayload) return std::unexpected(JE::JournalRecordLength);
    if (left - 4 < std::size_t{length} + kDigestSize) {
      out.torn_tail = true;
      break;
    }
    std::string_view payload = bytes.substr(at + 4, length);
    vfs::Digest digest = commit_domain_digest(domains::kJournalRecord, payload);
    // Only missing bytes count as torn; a record of full length with a wrong digest fails the
    // whole inspection, even at the end of the file.
    if (std::memcmp(digest.bytes().data(), bytes.data() + at + 4 + length, kDigestSize) != 0) {
      return std::unexpected(JE::JournalChecksum);
    }
    at += 4 + std::size_t{length} + kDigestSize;
    // The tag is read from the first byte below, so an empty payload must stop here although its
    // digest matched.
    if (length == 0) return std::unexpected(JE::JournalUnknownTag);

    auto tag = static_cast<std::uint8_t>(payload[0]);
    if (tag == kDoneTag) {
      if (length != 22) return std::unexpected(JE::JournalUnknownTag);
      auto index = static_cast<std::uint32_t>(get_le(payload, 1, 4));
      // An empty open_intent compares unequal to every index, so a done record without its intent
      // is refused too.
      if (out.open_intent != index || index != expected_index) {
        return std::unexpected(JE::JournalSequence);
      }
      auto witness = QOR_TRY(get_witness(payload, 5));
      out.done[index] = witness;
      // 4294967295 has no successor; adding one would wrap the expected index to 0.
      if (index == std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(JE::JournalSequence);
      }
      out.open_intent.reset();
      expected_index = index + 1;
    } else if (tag == kIntentTag) {
      if (length != 5 && length != 22 && length != 23 && length != 40) {
        return std::unexpected(JE::JournalUnknownTag);
      }
      auto index = static_cast<std::uint32_t>(get_le(payload, 1, 4));
      // An intent does not advance expected_index; its done record does. Intent 0 leaves it at 0,
      // done 0 raises it to 1, and only then is intent 1 accepted.
      if (out.open_intent || index != expected_index) return std::unexpected(JE::JournalSequence);
      auto witnesses = QOR_TRY(intent_witnesses(payload));
      out.intents[index] = witnesses;
      out.open_intent = index;
    } else {
      return std::unexpected(JE::JournalUnknownTag);
    }
  }
  return out;
}

std::expected<hostfs::UniqueFd, CommitError> create_journal(int workspace) {
  constexpr std::string_view kContext = "create commit journal";
  auto file = QOR_TRY_MAP(hostfs::create_exclusive_file(workspace, kJournalFileName),
                          CommitError::io, kContext);
  QOR_TRY_MAP(hostfs::write_all(file.get(), kJournalMagic), CommitError::io, kContext);
  QOR_TRY_MAP(hostfs::full_flush(file.get()), CommitError::io, kContext);
  // Flushing the file does not secure its name; without this step a crash could lose the directory
  // entry and the journal with it.
  QOR_TRY_MAP(hostfs::sync_directory(workspace), CommitError::io, kContext);
  return file;
}

// The index is not checked here: the caller must start at 0 and pair each intent with its done
// record, or a later inspection ends in JournalSequence.
std::expected<void, CommitError> append_intent(int journal, std::uint32_t index,
                                               const std::optional<JournalWitness>& staged,
                                               const JournalWitness& parent) {
  QOR_TRY_MAP(append_record(journal, intent_payload(index, staged, parent)), CommitError::io,
              "sync commit intent");
  return {};
}

std::expected<void, CommitError> append_done(int journal, std::uint32_t index,
                                             const JournalWitness& node) {
  QOR_TRY_MAP(append_record(journal, done_payload(index, node)), CommitError::io,
              "sync commit completion");
  return {};
}

std::expected<JournalInspection, CommitError> inspect_journal(int workspace,
                                                              std::uint64_t max_journal_bytes) {
  // A missing journal fails here as Io with this phrase, while failures to open or read it become
  // JournalIo.
  auto st = QOR_TRY_MAP(hostfs::stat_beneath(workspace, kJournalFileName), CommitError::io,
                        "inspect commit journal");
  if (static_cast<std::uint64_t>(st.st_size) > max_journal_bytes) {
    return std::unexpected(CommitError::journal(JE::JournalRecordLength));
  }
  auto file = QOR_TRY_MAP(hostfs::pin_internal_file(workspace, kJournalFileName, O_RDONLY),
                          CommitError::journal_io);
  std::uint64_t limit = max_journal_bytes;
  // Asking for one byte more than allowed makes growth visible: with a maximum of 100, a read of
  // 101 bytes proves the file too long, whereas a read capped at 100 would look complete. The
  // largest value is left alone because it would wrap to 0.
  if (limit != std::numeric_limits<std::uint64_t>::max()) ++limit;
  auto bytes = QOR_TRY_MAP(hostfs::read_bounded(file.get(), limit), CommitError::journal_io);
  // The file may have grown since it was measured.
  if (bytes.size() > max_journal_bytes) {
    return std::unexpected(CommitError::journal(JE::JournalRecordLength));
  }
  auto inspection = QOR_TRY_MAP(inspect_journal_bytes(bytes), CommitError::journal);
  return inspection;
}

}  // namespace qor::commit
