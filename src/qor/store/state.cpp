#include "qor/store/state.hpp"

#include <array>

#include "qor/fault.hpp"

namespace qor::store {
namespace {

using S = TransactionState;

struct StateInfo {
  std::string_view name;
  std::string_view text;
  std::uint8_t tag;
};

constexpr std::array<StateInfo, kTransactionStateCount> kStates = {{
    {"Created", "created", 1},
    {"Running", "running", 2},
    {"VirtualComplete", "virtual_complete", 3},
    {"Denied", "denied", 4},
    {"AutoApproved", "auto_approved", 5},
    {"PendingApproval", "pending_approval", 6},
    {"Rejected", "rejected", 16},
    {"Approved", "approved", 7},
    {"Reserved", "reserved", 8},
    {"Revalidating", "revalidating", 9},
    {"Committing", "committing", 10},
    {"Committed", "committed", 11},
    {"Stale", "stale", 12},
    {"Expired", "expired", 13},
    {"RecoveryRequired", "recovery_required", 14},
    {"Failed", "failed", 15},
}};

const StateInfo& info(TransactionState state) {
  auto index = static_cast<std::size_t>(state);
  if (index >= kStates.size()) throw InternalFault("transaction state out of range");
  return kStates[index];
}

constexpr std::uint16_t bit(S s) { return static_cast<std::uint16_t>(1u << static_cast<int>(s)); }

// Allowed targets per state, one bit per target state.
constexpr std::array<std::uint16_t, kTransactionStateCount> kMoves = {
    /* Created */ bit(S::Running),
    /* Running */ static_cast<std::uint16_t>(bit(S::VirtualComplete) | bit(S::Failed)),
    /* VirtualComplete */
    static_cast<std::uint16_t>(bit(S::Denied) | bit(S::AutoApproved) | bit(S::PendingApproval) |
                               bit(S::Failed)),
    /* Denied */ 0,
    /* AutoApproved */
    static_cast<std::uint16_t>(bit(S::PendingApproval) | bit(S::Rejected) | bit(S::Reserved)),
    /* PendingApproval */
    static_cast<std::uint16_t>(bit(S::Denied) | bit(S::Rejected) | bit(S::Approved) |
                               bit(S::Expired) | bit(S::Failed)),
    /* Rejected */ 0,
    /* Approved */ static_cast<std::uint16_t>(bit(S::Reserved) | bit(S::Expired)),
    /* Reserved */ static_cast<std::uint16_t>(bit(S::Revalidating) | bit(S::Failed)),
    /* Revalidating */
    static_cast<std::uint16_t>(bit(S::Committing) | bit(S::Stale) | bit(S::Failed)),
    /* Committing */ static_cast<std::uint16_t>(bit(S::Committed) | bit(S::RecoveryRequired)),
    /* Committed */ 0,
    /* Stale */ 0,
    /* Expired */ 0,
    /* RecoveryRequired */ static_cast<std::uint16_t>(bit(S::Committed) | bit(S::Failed)),
    /* Failed */ 0,
};

}  // namespace

std::string_view state_name(TransactionState state) { return info(state).name; }
std::string_view state_text(TransactionState state) { return info(state).text; }
std::uint8_t encode_state_tag(TransactionState state) { return info(state).tag; }

std::optional<TransactionState> decode_state_tag(std::uint8_t tag) {
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i].tag == tag) return static_cast<TransactionState>(i);
  }
  return std::nullopt;
}

bool is_terminal(TransactionState state) {
  switch (state) {
    case TransactionState::Committed:
    case TransactionState::Denied:
    case TransactionState::Rejected:
    case TransactionState::Stale:
    case TransactionState::Expired:
    case TransactionState::Failed:
      return true;
    default:
      return false;
  }
}

bool is_pre_approval(TransactionState state) {
  return static_cast<int>(state) <= static_cast<int>(S::PendingApproval);
}

bool is_valid_transition(TransactionState from, TransactionState to) {
  info(from);
  info(to);
  return (kMoves[static_cast<std::size_t>(from)] & bit(to)) != 0;
}

ApprovalGrant ApprovalGrant::make(const TransactionId& transaction, const Digest& principal,
                                  std::uint64_t issued_at_unix_ms,
                                  std::uint64_t expires_at_unix_ms) {
  return ApprovalGrant{
      vfs::approval_digest(transaction, principal, issued_at_unix_ms, expires_at_unix_ms),
      transaction, principal, issued_at_unix_ms, expires_at_unix_ms};
}

std::expected<void, std::string> validate_transaction_record(const TransactionRecord& record) {
  if (record.approval && record.approval->transaction != record.id) {
    return std::unexpected("approval does not bind its transaction");
  }
  if (record.approval && is_pre_approval(record.state)) {
    return std::unexpected("approval exists before the approved state");
  }
  if ((record.state == S::Approved || record.state == S::Expired) && !record.approval) {
    return std::unexpected("manual approval state lacks its grant");
  }
  return {};
}

std::expected<void, std::string> check_record_succession(const TransactionRecord& earlier,
                                                         const TransactionRecord& later) {
  if (later.base_snapshot != earlier.base_snapshot) {
    return std::unexpected("transaction base snapshot changed");
  }
  if (later.artifact != earlier.artifact) {
    return std::unexpected("transaction artifact binding changed");
  }
  if (!is_valid_transition(earlier.state, later.state)) {
    return std::unexpected("invalid persisted transaction transition");
  }
  bool approval_ok;
  if (earlier.approval) {
    approval_ok = later.approval == earlier.approval;
  } else {
    approval_ok =
        !later.approval || (earlier.state == S::PendingApproval && later.state == S::Approved);
  }
  if (!approval_ok) return std::unexpected("persisted approval binding changed");
  return {};
}

}  // namespace qor::store
