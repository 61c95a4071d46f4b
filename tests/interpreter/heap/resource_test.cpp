// Resource limits: error texts, which failures a handler may catch, the recursion bound, the
// large-result check and the running total of live heap bytes.

#include "qor/interpreter/heap/resource.hpp"

#include <gtest/gtest.h>

#include "interpreter/heap/heap_fixtures.hpp"
#include "qor/fault.hpp"

namespace qor::interp {
namespace {

using testing::ok;

// The unit is the largest one that is not zero, from s through ms and µs down to ns. The rest
// becomes a decimal fraction with trailing zeros dropped but inner zeros kept, so 1'000'001 ns
// reads 1.000001ms and 1'500 ns reads 1.5µs.
TEST(Duration, Text) {
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {{1, 0}, "1s"},
      {{1, 250'000'000}, "1.25s"},
      {{2, 1}, "2.000000001s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 1'500'000}, "1.5ms"},
      {{0, 1'000'001}, "1.000001ms"},
      {{0, 1'500}, "1.5µs"},
      {{0, 1'000}, "1µs"},
      {{0, 999}, "999ns"},
      {{0, 0}, "0ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(Duration, AdditionCarriesAndRefusesOverflow) {
  // The nanoseconds add up to 1'100'000'000, which is a whole second or more, so one second is
  // carried and 100'000'000 remains.
  EXPECT_EQ((Duration{1, 600'000'000}.plus(Duration{0, 500'000'000})), (Duration{2, 100'000'000}));
  Duration huge{UINT64_MAX, 600'000'000};
  // The added duration has no seconds of its own. The nanoseconds again sum to 1'100'000'000, and
  // it is the carried second that no longer fits above UINT64_MAX.
  EXPECT_THROW(huge.plus(Duration{0, 500000000}), qor::InternalFault);
}

// Time and memory errors convert to the uncatchable kind, while recursion converts to an ordinary
// exception. The run_guarded tests below depend on this split.
TEST(ResourceError, TextsAndKinds) {
  struct Case {
    ResourceError err;
    std::string text;
    RunError::Kind kind;
    ExcType exc;
  } cases[] = {
      {ResourceError::time({1, 0}, {1, 5'000'000}), "time limit exceeded: 1.005s > 1s",
       RunError::Kind::UncatchableExc, ExcType::TimeoutError},
      {ResourceError::memory(1000, 200'000), "memory limit exceeded: 200000 bytes > 1000 bytes",
       RunError::Kind::UncatchableExc, ExcType::MemoryError},
      {ResourceError::recursion(50, 51), "maximum recursion depth exceeded", RunError::Kind::Exc,
       ExcType::RecursionError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.fmt(), c.text);
    RunError e = c.err.to_run_error();
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.exc_type(), c.exc);
    EXPECT_EQ(e.message(), c.text);
    // The conversion happens outside any running frame, so the raise carries no frame.
    EXPECT_FALSE(e.raise().frame);
    EXPECT_FALSE(e.raise().hide_caret);
  }
}

// A stand-in for the dispatch loop until the virtual machine exists: a "program" of nested
// calls, each frame guarded by `try: ... except <handler>:`. A failure is caught by the
// innermost frame whose handler matches an ordinary exception; anything else leaves the run.
struct Outcome {
  // Both members keep their defaults when every frame was entered and the body reported no
  // failure.
  bool caught = false;
  std::optional<RunError> escaped;
};

// Enters `frames` nested levels first and runs `body` only if all of them were granted. All frames
// share one handler type, so a single match test stands for the whole stack: if the innermost
// frame does not catch the error, no outer one would.
Outcome run_guarded(Heap& heap, ExcType handler,
                    const std::function<std::optional<RunError>()>& body, int frames) {
  // The guards must outlive the loop iteration that made them, because each one holds its
  // recursion level until it is destroyed. They all go when the function returns, on the early
  // return too, which brings the depth back to 0.
  std::vector<RecursionGuard> stack;
  Outcome out;
  for (int i = 0; i < frames; ++i) {
    auto g = RecursionGuard::enter(heap.tracker());
    if (!g) {
      RunError e = g.error().to_run_error();
      // Both tests are needed. TimeoutError and MemoryError are subclasses of BaseException, so
      // matching on the type alone would let a handler swallow a limit that has to end the run.
      if (e.is_catchable() && exc_is_subclass_of(e.exc_type(), handler)) {
        out.caught = true;
      } else {
        out.escaped = std::move(e);
      }
      return out;
    }
    stack.push_back(std::move(*g));
  }
  if (auto err = body()) {
    if (err->is_catchable() && exc_is_subclass_of(err->exc_type(), handler)) {
      out.caught = true;
    } else {
      out.escaped = std::move(*err);
    }
  }
  return out;
}

TEST(Limits, TimeAndMemoryEscapeExceptBaseException) {
  ResourceLimits limits;
  limits.time_limit = Duration{0, 1};
  limits.max_memory = 150'000;
  Heap heap(limits);
  heap.tracker().start_clock();
  // Busy until the clock has moved past one nanosecond, without timing anything.
  while (heap.tracker().elapsed_time() <= Duration{0, 1}) {
  }
  auto time_out = run_guarded(
      heap, ExcType::BaseException,
      [&]() -> std::optional<RunError> {
        if (auto r = heap.check_limits(heap.tracker().limits_configured()); !r) {
          return std::move(r.error());
        }
        return std::nullopt;
      },
      3);
  ASSERT_TRUE(time_out.escaped);
  EXPECT_FALSE(time_out.caught);
  EXPECT_EQ(time_out.escaped->exc_type(), ExcType::TimeoutError);
  EXPECT_TRUE(time_out.escaped->message().starts_with("time limit exceeded: "));
  EXPECT_TRUE(time_out.escaped->message().ends_with(" > 1ns"));

  auto mem = run_guarded(
      heap, ExcType::BaseException,
      [&]() -> std::optional<RunError> {
        // 150'001 is above the 100,000-byte threshold as well as above max_memory, so the size is
        // really compared. The clock is already past its limit here, but this check reports only
        // memory.
        if (auto r = heap.tracker().check_result_size(150'001); !r) return r.error().to_run_error();
        return std::nullopt;
      },
      3);
  ASSERT_TRUE(mem.escaped);
  EXPECT_EQ(mem.escaped->exc_type(), ExcType::MemoryError);
  EXPECT_EQ(mem.escaped->message(), "memory limit exceeded: 150001 bytes > 150000 bytes");
}

TEST(Limits, RecursionOverflowIsAnOrdinaryRecursionError) {
  ResourceLimits limits;
  limits.recursion_limit = 100;
  Heap heap(limits);
  auto body = [] { return std::optional<RunError>(); };
  // Levels 1 to 100 are granted and the 101st is refused, so the body is never called.
  Outcome deep = run_guarded(heap, ExcType::RecursionError, body, 101);
  EXPECT_TRUE(deep.caught);
  EXPECT_EQ(heap.tracker().depth(), 0u) << "every level is given back when the frames unwind";
  Outcome runtime = run_guarded(heap, ExcType::RuntimeError, body, 1000);
  EXPECT_TRUE(runtime.caught) << "RecursionError is a RuntimeError";
  // The program continues normally: exactly the limit is still allowed.
  Outcome fits = run_guarded(heap, ExcType::RecursionError, body, 100);
  EXPECT_FALSE(fits.caught);
  EXPECT_FALSE(fits.escaped);
  // ValueError is not a base of RecursionError, so the error escapes through the handler mismatch
  // while its kind stays catchable.
  Outcome uncaught = run_guarded(heap, ExcType::ValueError, body, 101);
  ASSERT_TRUE(uncaught.escaped);
  EXPECT_TRUE(uncaught.escaped->is_catchable());
  EXPECT_EQ(uncaught.escaped->message(), "maximum recursion depth exceeded");
  // A replacement limit is used while it is set.
  heap.tracker().set_recursion_override(10);
  // The override replaces the limit of 100, so the 11th level is refused. Once it is cleared, the
  // same 11 frames fit again.
  EXPECT_TRUE(run_guarded(heap, ExcType::RecursionError, body, 11).caught);
  heap.tracker().set_recursion_override(std::nullopt);
  EXPECT_FALSE(run_guarded(heap, ExcType::RecursionError, body, 11).caught);
}

TEST(Limits, LargeResultCheck) {
  struct Case {
    std::optional<std::size_t> max_memory;
    std::size_t size;
    bool refused;
  } cases[] = {
      {50'000, 100'000, false},  // at most 100,000 bytes: never compared with the max memory
      {50'000, 100'001, true},  {200'000, 200'000, false},
      {200'000, 200'001, true}, {std::nullopt, 1'000'000, false},
  };
  // A size equal to max_memory passes, and one byte more is refused. Without a max memory even
  // 1,000,000 bytes pass this check.
  for (const Case& c : cases) {
    ResourceLimits limits;
    limits.max_memory = c.max_memory;
    ResourceTracker t(limits);
    auto r = t.check_result_size(c.size);
    EXPECT_EQ(!r.has_value(), c.refused) << c.size;
    if (!r) {
      // Only rows with a max memory are expected to be refused, so the optional holds a value
      // here.
      EXPECT_EQ(r.error().fmt(), "memory limit exceeded: " + std::to_string(c.size) + " bytes > " +
                                     std::to_string(*c.max_memory) + " bytes");
    }
  }
}

// The program that appends 99,999-byte strings in a loop: every single result is below the
// large-result threshold, so only the running total can stop it.
TEST(Limits, HeapTotalStopsManySmallAllocations) {
  // The first round is stopped by max_memory at 20,000,000 bytes. The second has none, so heap_cap
  // at 30,000,000 is the bound that must apply.
  for (std::optional<std::size_t> max_memory :
       {std::optional<std::size_t>(20'000'000), std::optional<std::size_t>()}) {
    ResourceLimits limits;
    limits.max_memory = max_memory;
    limits.heap_cap = 30'000'000;  // stands in for the 4 GiB default
    Heap heap(limits);
    HeapId list = testing::list_of(heap, {});
    std::string chunk(99'999, 'x');
    std::optional<ResourceError> failure;
    // 1000 rounds would hold about 100 million bytes, well beyond either bound, so ending without
    // a failure means the total is not enforced.
    for (int i = 0; i < 1000 && !failure; ++i) {
      if (auto ok_size = heap.tracker().check_result_size(chunk.size()); !ok_size) {
        failure = ok_size.error();
        break;
      }
      auto s = heap.str_value_from_text(chunk);
      if (!s) {
        failure = s.error();
        break;
      }
      testing::list_push(heap, list, *s);
      // The list grows after it was first charged, so its size is counted anew after each push.
      // This can cross the bound just as a string allocation can.
      if (auto grown = heap.recharge(list); !grown) failure = grown.error();
    }
    ASSERT_TRUE(failure) << "the loop must be stopped";
    std::size_t bound = max_memory.value_or(30'000'000);
    EXPECT_EQ(failure->limit, bound);
    EXPECT_GT(failure->requested, bound);
    // The slack of 200'000 bytes is about two chunks, so the total may pass the bound by only a
    // little before the loop ends.
    EXPECT_LE(heap.live_bytes(), bound + 200'000);
    RunError e = failure->to_run_error();
    EXPECT_EQ(e.kind(), RunError::Kind::UncatchableExc);
    EXPECT_EQ(e.exc_type(), ExcType::MemoryError);
  }
}

TEST(Limits, ClockCountsOnlyRunningSteps) {
  ResourceTracker t;
  EXPECT_EQ(t.elapsed_time(), Duration{});
  t.start_clock();
  t.stop_clock();
  Duration after_step = t.elapsed_time();
  // While stopped (suspended for the host) nothing accrues.
  EXPECT_EQ(t.elapsed_time(), after_step);
  // A second stop without a start in between must add nothing, or the time spent suspended would
  // be counted.
  t.stop_clock();
  EXPECT_EQ(t.elapsed_time(), after_step);
  EXPECT_TRUE(t.check_time()) << "no time limit: never exceeded";
}

TEST(Limits, EqualElapsedTimeIsNotExceeded) {
  ResourceLimits limits;
  limits.time_limit = Duration{0, 0};
  ResourceTracker t(limits);
  // The clock was never started, so elapsed time is exactly zero and the outcome does not depend
  // on timing. Only a strictly greater time exceeds the limit.
  EXPECT_TRUE(t.check_time()) << "elapsed 0 equals the limit 0";
}

}  // namespace
}  // namespace qor::interp
