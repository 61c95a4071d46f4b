#pragma once
// How a hook verdict acts on a transaction, by the state the transaction was prepared in (which
// `resolve_commit` has shown to be its current state). One row per verdict, one column per state
// that can accept a decision; every other state refuses every verdict.
//
//                  AutoApproved            PendingApproval         Approved
//   follow_policy  commit                  keep (PendingApproval)  commit
//   approve        commit                  grant, then commit      refuse
//   review         move to PendingApproval keep (PendingApproval)  refuse
//   reject         move to Rejected        move to Rejected        refuse
//
// A move is a store transition from the prepared state, mirrored into the preview map; a move to
// Rejected then forgets the preview. Every cell that does not commit answers with the receipt of
// the artifact shown in the cell's state.

#include <array>
#include <cstdint>
#include <optional>

#include "qor/engine/engine.hpp"

namespace qor::python::hook_verdicts {

enum Verdict : std::uint8_t { kFollowPolicy = 0, kApprove = 1, kReview = 2, kReject = 3 };
inline constexpr int kVerdictCount = 4;

enum class Action : std::uint8_t {
  Commit,           // commit at once
  GrantThenCommit,  // record the hook's approval grant, then commit
  Keep,             // nothing changes
  Move,             // store move to `target`
  Refuse,           // the state cannot accept this decision
};

struct Cell {
  Action action = Action::Refuse;
  store::TransactionState target = store::TransactionState::PendingApproval;  // Keep, Move
};

using State = store::TransactionState;
inline constexpr std::array<State, 3> kDecidableStates{State::AutoApproved, State::PendingApproval,
                                                       State::Approved};

inline constexpr Cell kCommit{Action::Commit, State::Committed};
inline constexpr Cell kGrant{Action::GrantThenCommit, State::Committed};
inline constexpr Cell kKeepPending{Action::Keep, State::PendingApproval};
inline constexpr Cell kToPending{Action::Move, State::PendingApproval};
inline constexpr Cell kToRejected{Action::Move, State::Rejected};
inline constexpr Cell kRefuse{Action::Refuse, State::PendingApproval};

inline constexpr std::array<std::array<Cell, 3>, kVerdictCount> kTable{{
    /* follow_policy */ {kCommit, kKeepPending, kCommit},
    /* approve       */ {kCommit, kGrant, kRefuse},
    /* review        */ {kToPending, kKeepPending, kRefuse},
    /* reject        */ {kToRejected, kToRejected, kRefuse},
}};

inline Cell cell(std::uint8_t verdict, State state) {
  if (verdict >= kVerdictCount) return kRefuse;
  for (std::size_t i = 0; i < kDecidableStates.size(); ++i) {
    if (kDecidableStates[i] == state) return kTable[verdict][i];
  }
  return kRefuse;
}

}  // namespace qor::python::hook_verdicts
