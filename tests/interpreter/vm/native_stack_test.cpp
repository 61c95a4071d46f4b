// Deep native walks (comparisons, reprs, hashing of nested data) on a thread whose stack is much
// smaller than the usual one: they must end with the catchable RecursionError, never by
// overflowing the stack and killing the process.

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "harness.hpp"

namespace qor::interp {
namespace {

struct Job {
  std::string source;
  testing::Outcome out;
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  job->out = testing::run_program(job->source);
  return nullptr;
}

// Runs the program on a new thread with a stack of `stack_bytes`.
testing::Outcome run_on_small_stack(std::string source, std::size_t stack_bytes) {
  Job job{std::move(source), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  int rc = pthread_create(&t, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  if (rc == 0) pthread_join(t, nullptr);
  return job.out;
}

TEST(NativeStack, DeepWalksOnASmallThreadStackRaiseRecursionError) {
  const char* const kCatch = R"(
try:
    r = WALK
    print('no error', r)
except RecursionError as e:
    print('RecursionError', e)
)";
  struct Row {
    const char* name;
    const char* setup;
    const char* walk;
  } rows[] = {
      {"self-containing lists", "a = []\na.append(a)\nb = []\nb.append(b)\n", "a == b"},
      {"ordering of self-containing lists", "a = [0]\na.append(a)\nb = [0]\nb.append(b)\n",
       "a < b"},
      {"nested tuples",
       "t = ()\nfor i in range(900):\n    t = (t,)\nu = ()\nfor i in range(900):\n    u = (u,)\n",
       "t == u"},
  };
  for (const Row& row : rows) {
    std::string src = std::string(row.setup) + kCatch;
    src.replace(src.find("WALK"), 4, row.walk);
    auto out = run_on_small_stack(src, 256 * 1024);
    EXPECT_EQ(out.output, "RecursionError maximum recursion depth exceeded\n") << row.name;
    EXPECT_EQ(out.live_after, out.live_before) << row.name;
  }
}

// A modest stack (a quarter of the usual one) leaves room for ordinary nesting in every build.
TEST(NativeStack, ShallowWalksOnAModestThreadStackStillWork) {
  auto out = run_on_small_stack(
      "t = ()\nfor i in range(50):\n    t = (t,)\nu = ()\nfor i in range(50):\n    u = (u,)\n"
      "print(t == u, repr(t)[:6])\n",
      2 * 1024 * 1024);
  EXPECT_EQ(out.output, "True ((((((\n");
}

}  // namespace
}  // namespace qor::interp
