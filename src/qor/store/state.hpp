#pragma once
// The vocabulary of the transaction store: the sixteen transaction states with their names, text
// forms and log tags, the table of allowed moves (both in states.def), the durable record of one
// transaction with its optional approval grant, the invariants every stored record obeys, and the
// rules a later record of the same transaction must respect.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/vfs/vfs.hpp"

namespace qor::store {

using vfs::Digest;
using vfs::TransactionId;

// The rows of states.def, in their order.
enum class TransactionState : std::uint8_t {
#define QOR_STATE(name, text, tag, on_disk) name,
#define QOR_MOVE(from, to, by)
#include "qor/store/states.def"
};
inline constexpr int kTransactionStateCount = 0
#define QOR_STATE(name, text, tag, on_disk) +1
#define QOR_MOVE(from, to, by)
#include "qor/store/states.def"
    ;

// "PendingApproval": the name used in store messages.
std::string_view state_name(TransactionState state);
// "pending_approval": the text form the Python surface shows.
std::string_view state_text(TransactionState state);
// The byte that stands for the state in the state log.
std::uint8_t encode_state_tag(TransactionState state);
std::optional<TransactionState> decode_state_tag(std::uint8_t tag);

// Created to PendingApproval: a record in one of these never carries a grant.
// A state no transition leaves: Committed, Denied, Rejected, Stale, Expired, Failed. A terminal
// record needs no blob any more, and a retention may drop it.
bool is_terminal(TransactionState state);
bool is_pre_approval(TransactionState state);
// The QOR_MOVE rows of states.def; no state moves to itself.
bool is_valid_transition(TransactionState from, TransactionState to);

// A manual approval bound to exactly one transaction.
struct ApprovalGrant {
  Digest digest;  // approval_digest of the four fields below
  TransactionId transaction;
  Digest principal;
  std::uint64_t issued_at_unix_ms = 0;
  std::uint64_t expires_at_unix_ms = 0;

  // A grant with its digest computed from the other fields.
  static ApprovalGrant make(const TransactionId& transaction, const Digest& principal,
                            std::uint64_t issued_at_unix_ms, std::uint64_t expires_at_unix_ms);

  friend bool operator==(const ApprovalGrant&, const ApprovalGrant&) = default;
};

struct TransactionRecord {
  TransactionId id;
  Digest base_snapshot;
  TransactionState state = TransactionState::Created;
  std::optional<Digest> artifact;
  std::optional<ApprovalGrant> approval;

  friend bool operator==(const TransactionRecord&, const TransactionRecord&) = default;
};

// The record invariants; the error is the first failing invariant's message.
std::expected<void, std::string> validate_transaction_record(const TransactionRecord& record);

// Whether `later` may follow `earlier` for the same id; the error is the failing rule's message.
std::expected<void, std::string> check_record_succession(const TransactionRecord& earlier,
                                                         const TransactionRecord& later);

}  // namespace qor::store
