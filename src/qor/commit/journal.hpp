#pragma once
// The commit journal "journal": an append-only record, per commit, of which plan operations were
// about to be applied (intent) and which were applied (done). Recovery reads it to undo exactly
// what a crashed commit did.
//
//   file:    "QORLOG01" | records back to back
//   record:  u32 payload length L | payload | BLAKE3 over "qor\0commit-journal-record-v1\0"
//            | u64 L | payload
//   intent:  1 | u32 index | flags (2, or 3 with a staged-node witness) | [staged witness]
//            | parent-directory witness                                   (23 or 40 bytes)
//   done:    2 | u32 index | witness of the node acted on               (22 bytes)
//   witness: kind + 1 | u64 device | u64 inode
//
// Records alternate strictly: intent 0, done 0, intent 1, done 1, ... Only the last record can be
// torn by a crash; a torn record counts as never written.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

inline constexpr std::string_view kJournalFileName = "journal";
inline constexpr std::string_view kJournalMagic = "QORLOG01";
inline constexpr std::uint64_t kMaxCommitJournalBytes = 67108864;
// The longest payload a reader accepts; the writer's longest is a 40-byte intent.
inline constexpr std::uint32_t kMaxJournalPayload = 64;

// The kind and identity of a node, as the journal proves it.
struct JournalWitness {
  vfs::NodeKind kind = vfs::NodeKind::File;
  vfs::PlatformFileId id;
  friend bool operator==(const JournalWitness&, const JournalWitness&) = default;
};

struct IntentWitnesses {
  std::optional<JournalWitness> staged;  // InstallSymlink: the staged link about to be moved
  std::optional<JournalWitness> parent;  // the pinned parent directory of the operation's path
  friend bool operator==(const IntentWitnesses&, const IntentWitnesses&) = default;
};

struct JournalInspection {
  std::optional<std::uint32_t> open_intent;  // an intent without its done record
  std::map<std::uint32_t, IntentWitnesses> intents;
  std::map<std::uint32_t, JournalWitness> done;
  bool torn_tail = false;  // the file ends inside a record
  friend bool operator==(const JournalInspection&, const JournalInspection&) = default;
};

// Payloads and whole records, as the writer appends them.
std::string intent_payload(std::uint32_t index, const std::optional<JournalWitness>& staged,
                           const JournalWitness& parent);
std::string done_payload(std::uint32_t index, const JournalWitness& node);
std::string journal_record(std::string_view payload);

// Validates the whole journal file's bytes.
std::expected<JournalInspection, JournalFailureKind> inspect_journal_bytes(std::string_view bytes);

// Creates "journal" exclusively beneath the transaction workspace with its magic, flushes it and
// the workspace, and returns the descriptor that records are appended to. Failures are Io with
// the phrase "create commit journal".
std::expected<hostfs::UniqueFd, CommitError> create_journal(int workspace);

// Append one record (length, payload and digest in three writes) and flush it; the record counts
// as written once this returns. Failures are Io with the phrases "sync commit intent" and "sync
// commit completion".
std::expected<void, CommitError> append_intent(int journal, std::uint32_t index,
                                               const std::optional<JournalWitness>& staged,
                                               const JournalWitness& parent);
std::expected<void, CommitError> append_done(int journal, std::uint32_t index,
                                             const JournalWitness& node);

// Reads and validates "journal" beneath the transaction workspace; a file above the maximum is
// refused before and after it is read.
std::expected<JournalInspection, CommitError> inspect_journal(int workspace,
                                                              std::uint64_t max_journal_bytes);

}  // namespace qor::commit
