/*
 * Expands the rows of states.def into two constant tables indexed by the enum value, one with each
 * state's name, text and tag and one with a bitmask of its allowed targets. Lookups, tag decoding
 * and the transition test read these tables, so a new row or move is picked up without touching
 * the functions. Two record checks build on them: one judges a single record, the other judges
 * whether one version of a transaction may follow another.
 */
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
#define QOR_STATE(name, text, tag, on_disk) {#name, text, tag},
#define QOR_MOVE(from, to, by)
#include "qor/store/states.def"
}};

// An enum value cast from a bad number ends in InternalFault here instead of reading past the
// table. Callers that need only this range check ignore the result.
const StateInfo& info(TransactionState state) {
  auto index = static_cast<std::size_t>(state);
  if (index >= kStates.size()) throw InternalFault("transaction state out of range");
  return kStates[index];
}

// Sixteen states fill the 16 bits exactly; the bit of a seventeenth would be cut off by the cast,
// and moves to it would silently be refused.
constexpr std::uint16_t bit(S s) { return static_cast<std::uint16_t>(1u << static_cast<int>(s)); }

// Allowed targets per state, one bit per target state, from the QOR_MOVE rows.
constexpr std::array<std::uint16_t, kTransactionStateCount> build_moves() {
  std::array<std::uint16_t, kTransactionStateCount> moves{};
#define QOR_STATE(name, text, tag, on_disk)
#define QOR_MOVE(from, to, by) moves[static_cast<std::size_t>(S::from)] |= bit(S::to);
#include "qor/store/states.def"
  return moves;
}
constexpr auto kMoves = build_moves();

constexpr bool no_state_moves_to_itself() {
  for (std::size_t i = 0; i < kMoves.size(); ++i) {
    if ((kMoves[i] & (1u << i)) != 0) return false;
  }
  return true;
}
static_assert(no_state_moves_to_itself());

}  // namespace

std::string_view state_name(TransactionState state) { return info(state).name; }
std::string_view state_text(TransactionState state) { return info(state).text; }
std::uint8_t encode_state_tag(TransactionState state) { return info(state).tag; }

// The index found is the enum value, because the enum and the table expand the same rows in the
// same order.
std::optional<TransactionState> decode_state_tag(std::uint8_t tag) {
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i].tag == tag) return static_cast<TransactionState>(i);
  }
  return std::nullopt;
}

bool is_terminal(TransactionState state) {
  // Called for its range check alone, before the value indexes kMoves.
  info(state);
  return kMoves[static_cast<std::size_t>(state)] == 0;
}

bool is_pre_approval(TransactionState state) {
  // Depends on the row order of states.def: a row inserted above PendingApproval becomes a state
  // that must not carry a grant.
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
  // Only these two states demand a grant; the other states after PendingApproval may have one or
  // not.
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
    // A grant, once stored, has to stay equal in every field, so a later record that drops it
    // fails too. A first grant may appear only on the step from PendingApproval to Approved.
    approval_ok = later.approval == earlier.approval;
  } else {
    approval_ok =
        !later.approval || (earlier.state == S::PendingApproval && later.state == S::Approved);
  }
  if (!approval_ok) return std::unexpected("persisted approval binding changed");
  return {};
}

}  // namespace qor::store
