/*
 * Measures what a run has used against its limits. The charge functions work out the saturated new
 * total, test it and store it only if the test passes, while the const checks run the same kind of
 * test and store nothing. Failures are built in check_limit, and their text is made later, on
 * request, by display.
 */
#include "qor/interpreter_host/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "qor/interpreter/interpreter.hpp"

namespace qor::host {

namespace {

// Indexed by the numeric value of BudgetLimit, so the order must follow the enumerators:
// ReadCallBytes is 4 and finds "read call bytes". A new enumerator needs its name at the same
// position.
constexpr std::array<std::string_view, 12> kLimitNames = {
    "program bytes",   "OS calls",         "read bytes",      "write bytes",
    "read call bytes", "write call bytes", "path bytes",      "directory entries",
    "output bytes",    "result bytes",     "exception bytes", "time",
};

}  // namespace

std::string_view budget_limit_name(BudgetLimit kind) {
  // at() throws for a value past the last name instead of reading outside the array.
  return kLimitNames.at(static_cast<std::size_t>(kind));
}

std::string LimitExceeded::display() const {
  if (kind == BudgetLimit::ElapsedTime) {
    return interp::ResourceError::time(interp::Duration::from_nanos(limit),
                                       interp::Duration::from_nanos(observed))
        .fmt();
  }
  // With a limit of 100 and 101 observed, OsCalls gives "OS calls limit exceeded: 101 > 100".
  return fmt::format("{} limit exceeded: {} > {}", budget_limit_name(kind), observed, limit);
}

std::expected<void, LimitExceeded> check_limit(BudgetLimit kind, std::uint64_t limit,
                                               std::uint64_t observed) {
  if (observed > limit) return std::unexpected(LimitExceeded{kind, limit, observed});
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  // Unsigned addition wraps, so a sum below one operand means overflow: 2^64 - 1 plus 2 wraps to
  // 1, and the maximum is returned.
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::expected<void, LimitExceeded> RunBudget::charge_os_call() {
  std::uint64_t next = saturating_add(os_calls, 1);
  if (auto ok = check_limit(BudgetLimit::OsCalls, limits.max_os_calls, next); !ok) return ok;
  os_calls = next;
  return {};
}

std::expected<void, LimitExceeded> RunBudget::charge_write(std::uint64_t length) {
  // The per-call limit goes first, so a write that breaks both limits is reported as
  // WriteCallBytes.
  if (auto ok = check_limit(BudgetLimit::WriteCallBytes, limits.max_io_call_bytes, length); !ok)
    return ok;
  std::uint64_t next = saturating_add(write_bytes, length);
  if (auto ok = check_limit(BudgetLimit::WriteBytes, limits.max_write_bytes, next); !ok) return ok;
  write_bytes = next;
  return {};
}

std::expected<void, LimitExceeded> RunBudget::charge_read(std::uint64_t size) {
  // Reads and writes share max_io_call_bytes; only the reported kind differs.
  if (auto ok = check_limit(BudgetLimit::ReadCallBytes, limits.max_io_call_bytes, size); !ok)
    return ok;
  std::uint64_t next = saturating_add(read_bytes, size);
  if (auto ok = check_limit(BudgetLimit::ReadBytes, limits.max_read_bytes, next); !ok) return ok;
  read_bytes = next;
  return {};
}

std::expected<void, LimitExceeded> RunBudget::charge_listing(std::uint64_t count) {
  // A listing counts whole: with 99,990 of 100,000 used, 20 more entries fail and the counter
  // stays at 99,990.
  std::uint64_t next = saturating_add(directory_entries, count);
  if (auto ok = check_limit(BudgetLimit::DirectoryEntries, limits.max_directory_entries, next); !ok)
    return ok;
  directory_entries = next;
  return {};
}

std::expected<void, LimitExceeded> RunBudget::check_deadline() const {
  if (!started) return {};
  using std::chrono::nanoseconds;
  const auto elapsed = std::chrono::steady_clock::now() - *started;
  // Clamped at zero before the cast, since a negative count would turn into a huge unsigned one
  // and fail the check.
  const std::uint64_t elapsed_ns =
      static_cast<std::uint64_t>(std::max<nanoseconds::rep>(0, nanoseconds(elapsed).count()));
  // The limit in nanoseconds, saturating: a limit beyond ~584 years never passes.
  std::uint64_t limit_ns = 0;
  if (__builtin_mul_overflow(limits.duration.seconds, std::uint64_t{1'000'000'000}, &limit_ns)) {
    return {};
  }
  // A limit of 1 s and 500,000,000 ns becomes 1,500,000,000 here.
  limit_ns = saturating_add(limit_ns, limits.duration.nanoseconds);
  return check_limit(BudgetLimit::ElapsedTime, limit_ns, elapsed_ns);
}

std::expected<void, LimitExceeded> RunBudget::check_write(std::uint64_t length) const {
  // Must keep the tests and order of charge_write, or a write approved here could be refused when
  // charged.
  if (auto ok = check_limit(BudgetLimit::WriteCallBytes, limits.max_io_call_bytes, length); !ok)
    return ok;
  return check_limit(BudgetLimit::WriteBytes, limits.max_write_bytes,
                     saturating_add(write_bytes, length));
}

std::expected<void, LimitExceeded> RunBudget::check_path(std::string_view text) const {
  return check_limit(BudgetLimit::PathBytes, limits.max_path_bytes, text.size());
}

}  // namespace qor::host
