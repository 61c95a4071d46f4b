// The native form of a request's duration cap: whole seconds and the remaining nanoseconds.

#include <gtest/gtest.h>

#include "embedded_python.hpp"

namespace qor::python::testing {
namespace {

TEST(RequestBudget, DurationReachesTheEngineAsSecondsAndNanoseconds) {
  struct Row {
    uint64_t ms, seconds;
    uint32_t nanoseconds;
  } rows[] = {{1500, 1, 500000000},
              {0, 0, 0},
              {999, 0, 999000000},
              {1000, 1, 0},
              {UINT64_MAX, UINT64_MAX / 1000, 615000000}};
  for (const Row& r : rows) {
    DurationParts parts = duration_parts(r.ms);
    EXPECT_EQ(parts.seconds, r.seconds) << r.ms;
    EXPECT_EQ(parts.nanoseconds, r.nanoseconds) << r.ms;
  }
}

}  // namespace
}  // namespace qor::python::testing
