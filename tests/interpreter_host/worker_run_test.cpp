// Expected-unsupported: the real worker does not run programs yet. It answers `Run` with a
// `FatalError`, and this row fails as soon as it answers otherwise; the rows of a run through a
// real worker (print frames, OS and tool calls, the event limit, the differential against the
// in-process run) then replace it.

#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace qor::host::testing {
namespace {

TEST(WorkerRunExpectedUnsupported, RealWorkerRefusesRun) {
  auto host = check_worker_version(
      WorkerHostConfig{OsBridgeConfig::create("/workspace"), QOR_WORKER_EXE, std::nullopt, 4});
  ASSERT_TRUE(host) << host.error().display();
  auto worker = checkout_or_spawn_worker(**host);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(write_worker_request((*worker)->input_fd(), encode_configure_request({})));
  ASSERT_TRUE(await_acknowledgement(**worker, in_seconds(20), "configure"));
  ASSERT_TRUE(
      write_worker_request((*worker)->input_fd(), encode_run_request("print(1)\n", {}, {})));
  auto event = next_child_event(**worker, in_seconds(20));
  ASSERT_TRUE(event) << event.error().display();
  EXPECT_EQ(event->kind, kEventFatalError);
  EXPECT_EQ(event->fatal_message, "the worker cannot run programs yet");
}

}  // namespace
}  // namespace qor::host::testing
