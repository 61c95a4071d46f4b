/*
 * Keeps one deadline pointer per thread and measures elapsed time on a monotonic clock;
 * checkpoints find the deadline through that pointer.
 */
#include "qor/interpreter/front/deadline.hpp"

#include "qor/fault.hpp"

namespace qor::interp {

namespace {
thread_local PreparationDeadline* t_deadline = nullptr;
}  // namespace

PreparationDeadline::PreparationDeadline(std::optional<Duration> limit)
    : limit_(limit), start_(std::chrono::steady_clock::now()) {
  // Thrown before the pointer is replaced. The destructor does not run for a constructor that
  // throws, so the outer deadline stays installed.
  if (t_deadline) throw InternalFault("a program preparation inside another");
  t_deadline = this;
}

PreparationDeadline::~PreparationDeadline() { t_deadline = nullptr; }

PreparationDeadline* PreparationDeadline::current() { return t_deadline; }

Duration PreparationDeadline::elapsed() const {
  auto now = std::chrono::steady_clock::now();
  // Keeps a negative difference out of the unsigned conversion below.
  if (now <= start_) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  return Duration::from_nanos(static_cast<uint64_t>(ns));
}

void PreparationDeadline::check() const {
  if (!limit_) return;
  Duration e = elapsed();
  if (e > *limit_) throw PreparationTimeout{*limit_, e};
}

void preparation_checkpoint() {
  if (PreparationDeadline* d = t_deadline) d->tick();
}

}  // namespace qor::interp
