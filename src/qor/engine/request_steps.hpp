#pragma once
// The steps of one request behind `RuntimeCore::execute` and the commit entry, shared by the
// files of the engine that carry them out (execute.cpp, outcome.cpp, commit_entry.cpp). Not part
// of the engine's public header.
//
// Stage times come from the monotonic clock that does not advance while the machine sleeps
// (steady_clock is CLOCK_MONOTONIC on Linux). A duration whose end lies before its start counts
// as zero, one that does not fit in 64 bits as the largest 64-bit value, and so does every sum of
// two of them.

#include <chrono>
#include <cstdint>

#include "qor/engine/artifact.hpp"
#include "qor/engine/native_error.hpp"
#include "qor/engine/receipt.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/policy/policy.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

class RuntimeCore;

using StageClock = std::chrono::steady_clock;

// Nanoseconds from `start` to `end`, saturating; zero when the clock went backwards.
std::uint64_t stage_ns(StageClock::time_point start, StageClock::time_point end);

// A request that ran and was judged: what outcome recording binds and stores. The overlay and
// the request stay owned by the caller.
struct JudgedRun {
  const ExecuteRequest& request;
  vfs::SharedSnapshot snapshot;
  const vfs::Overlay& overlay;
  vfs::CanonicalDiff diff;
  policy::PolicyEvaluation evaluation;
  host::RunOutcome outcome;
  vfs::Digest runtime_config;
  StageTimings timings;            // snapshot to policy measured; the rest still zero
  StageClock::time_point started;  // the start of `total`
};

// Binds the run, checks its state path, stores it by decision and, in automatic mode, commits
// an auto-approved transaction (or stops it with the commit-hook error).
NativeResult<ReceiptData> record_outcome(RuntimeCore& core, JudgedRun run);

// The denial of a change whose resulting workspace would pass a capture limit of the runtime
// (directory depth, node count, total file bytes; each "greater than"), so that every later
// request would fail to capture it; none when it stays within them. The limits are checked in
// that order.
std::optional<policy::PolicyDecision> capture_limit_denial(const RuntimeConfig& config,
                                                           const vfs::Snapshot& snapshot,
                                                           const vfs::CanonicalDiff& diff);

}  // namespace qor::engine
