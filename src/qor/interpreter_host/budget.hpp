#pragma once
// The budget ledger of one run: the limits it runs under, the counters it has used, and the
// limit-exceeded error of every budget check.
//
// Every counter update saturates at 2^64 - 1 and every sum compared with a limit is a saturating
// sum. A check passes at its limit and fails one above it; a failing check leaves its counter as
// it was (the run then ends).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/vfs/vfs.hpp"

namespace qor::host {

enum class BudgetLimit : std::uint8_t {
  ProgramBytes = 0,
  OsCalls = 1,
  ReadBytes = 2,
  WriteBytes = 3,
  ReadCallBytes = 4,
  WriteCallBytes = 5,
  PathBytes = 6,
  DirectoryEntries = 7,
  OutputBytes = 8,
  ResultBytes = 9,
  ExceptionBytes = 10,
  // The run's time limit passed while the host worked for it (a tool, an OS call): limit and
  // observed are nanoseconds. The run ends with the program's TimeoutError, not a budget failure.
  ElapsedTime = 11,
};

// "program bytes", "OS calls", "read bytes", ...
std::string_view budget_limit_name(BudgetLimit kind);

struct LimitExceeded {
  BudgetLimit kind = BudgetLimit::OsCalls;
  std::uint64_t limit = 0;
  std::uint64_t observed = 0;

  // "{kind} limit exceeded: {observed} > {limit}"; for ElapsedTime the interpreter's own text,
  // "time limit exceeded: {elapsed} > {limit}" with both as duration texts.
  std::string display() const;
  friend bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
};

// Fails when `observed` is above `limit`.
std::expected<void, LimitExceeded> check_limit(BudgetLimit kind, std::uint64_t limit,
                                               std::uint64_t observed);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

struct Duration {
  std::uint64_t seconds = 1;
  std::uint32_t nanoseconds = 0;
};

// The execution limits of a run, with their defaults.
struct ExecutionLimits {
  std::uint64_t max_program_bytes = 1048576;
  std::uint64_t max_recursion_depth = 512;
  std::uint64_t max_memory_bytes = 268435456;
  std::uint64_t max_os_calls = 10000;
  std::uint64_t max_read_bytes = 67108864;
  std::uint64_t max_write_bytes = 67108864;
  std::uint64_t max_io_call_bytes = 4194304;
  std::uint64_t max_path_bytes = 16384;
  std::uint64_t max_directory_entries = 100000;
  std::uint64_t max_output_bytes = 1048576;
  std::uint64_t max_result_bytes = 1048576;
  std::uint64_t max_exception_bytes = 262144;
  Duration duration;
};

// The last access of the run that no protected pattern forbade: the pattern set it was decided
// under (by address: the configuration is read-only during a run), the access kinds as a mask
// and the path. A check of the same kinds on the same path under the same set has that answer.
struct AllowedAccessMemo {
  const void* patterns = nullptr;
  std::uint16_t kinds = 0;
  std::string path;
};

// The last path text of the run that mapped to a workspace path, the virtual root it was mapped
// under and the path: the path of an open file comes back at every read and write, and its
// mapping depends on nothing else.
struct MappedPathMemo {
  std::string root;
  std::string text;
  std::optional<vfs::VPath> path;
};

// The seven run counters, then the limits copied when the run starts, then the run's memos of
// its last allowed access and its last mapped path.
struct RunBudget {
  std::uint64_t os_calls = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t directory_entries = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t denied_accesses = 0;
  std::uint64_t result_bytes = 0;
  ExecutionLimits limits;
  AllowedAccessMemo last_allowed_access;
  // A cache that changes no answer: kept up to date by path checks on a read-only budget too.
  mutable MappedPathMemo last_mapped_path;

  // When the run started, for the time limit of the work the host does for it; the run loops
  // start it, and a budget that was never started has no deadline.
  std::optional<std::chrono::steady_clock::time_point> started;

  RunBudget() = default;
  explicit RunBudget(const ExecutionLimits& l) : limits(l) {}

  void start_clock() { started = std::chrono::steady_clock::now(); }
  // The ElapsedTime failure once the run's max duration has passed since it started. Tools and
  // OS calls answered on the host check it where their work may grow long, as the interpreter
  // checks its own clock: a host-side operation cannot keep a run alive past its limit.
  std::expected<void, LimitExceeded> check_deadline() const;
  // The write checks of `length` bytes without charging them (a tool that is about to build a
  // write asks before it builds it).
  std::expected<void, LimitExceeded> check_write(std::uint64_t length) const;
  // One OS or tool call: os_calls + 1 against max_os_calls; the counter moves on success only.
  std::expected<void, LimitExceeded> charge_os_call();
  // The write checks of one write of `length` bytes (write call bytes, then write bytes).
  std::expected<void, LimitExceeded> charge_write(std::uint64_t length);
  // The read checks of one whole-file read of `size` bytes (read call bytes, then read bytes).
  std::expected<void, LimitExceeded> charge_read(std::uint64_t size);
  // The directory-entries check after a listing of `count` entries.
  std::expected<void, LimitExceeded> charge_listing(std::uint64_t count);
  // The length of one path text against max_path_bytes (no counter).
  std::expected<void, LimitExceeded> check_path(std::string_view text) const;
};

}  // namespace qor::host
