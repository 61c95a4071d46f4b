// Frames and the reader thread, against a scripted fake worker: the request-maximum boundary
// (checked before any body byte is read), every pre-scan text, ten-byte varints, oversized
// events by kind (the budget failures for Print, Complete and Error), the ends of the stream,
// decode failures, the deadline, and writing to a dead worker with SIGPIPE at its default. The
// channel's two bounds (64 messages, 1 GiB of untaken decoded events) are shown on the channel
// itself with small caps.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "worker_fixture.hpp"

namespace qor::host::testing {
namespace {

using std::chrono::steady_clock;

// The fake plays `steps`; the reader's first message decides the outcome.
std::string first_event(ScriptDir& dir, const std::string& name,
                        const std::vector<std::string>& steps,
                        const ExecutionLimits* limits = nullptr) {
  auto worker = spawn_worker(dir.fake(name, steps));
  EXPECT_TRUE(worker);
  if (!worker) return "(no worker)";
  if (limits) (*worker)->limits().configure_for_run(*limits);
  auto event = next_child_event(**worker, in_seconds(20));
  if (!event) return event.error().display();
  return event->kind ? fmt::format("event {}", *event->kind) : "event without kind";
}

TEST(WorkerFrames, FrameLimitsOfARun) {
  WorkerFrameLimits limits;
  EXPECT_EQ(limits.request_maximum.load(), 131072u);
  EXPECT_EQ(limits.maximum_for(std::nullopt), 131072u);
  EXPECT_EQ(limits.nesting_maximum.load(), 100u);
  ExecutionLimits l;  // the defaults
  limits.configure_for_run(l);
  EXPECT_EQ(limits.print_maximum.load(), 1048576u + 65536u);
  // A call carries what the worker can build under its memory limit (256 MiB), so that the
  // bridge's own write and path checks refuse an oversized call.
  EXPECT_EQ(limits.call_maximum.load(), kMaxFrameBody);
  EXPECT_EQ(limits.complete_maximum.load(), 1048576u + 65536u);
  EXPECT_EQ(limits.exception_maximum.load(), 262144u + 65536u);
  EXPECT_EQ(limits.other_maximum.load(), 1048576u + 65536u);
  EXPECT_EQ(limits.request_maximum.load(), kMaxFrameBody);
  EXPECT_EQ(limits.output_bytes.load(), 1048576u);
  // A result the worker converts 512 levels deep with a placeholder below, five message levels
  // each at the costliest kind, within its event.
  EXPECT_EQ(limits.nesting_maximum.load(), 514u * 5 + 8);
  // The call maximum is the larger of the per-call limit and the memory limit.
  l.max_memory_bytes = 1048576;
  limits.configure_for_run(l);
  EXPECT_EQ(limits.call_maximum.load(), 4194304u + 2 * 16384u + 65536u);
  EXPECT_EQ(limits.request_maximum.load(), 4194304u + 2 * 16384u + 65536u);
  l.max_io_call_bytes = 1024;
  limits.configure_for_run(l);
  EXPECT_EQ(limits.call_maximum.load(), 1048576u + 2 * 16384u + 65536u);
  // The nesting follows the recursion limit, never below the fixed one, at most 1000 levels.
  for (auto [depth, nesting] : {std::pair<std::uint64_t, std::uint32_t>{0, 100},
                                {16, 100},
                                {50, 52 * 5 + 8},
                                {1000, 1002 * 5 + 8},
                                {UINT64_MAX, 1002 * 5 + 8}}) {
    l.max_recursion_depth = depth;
    limits.configure_for_run(l);
    EXPECT_EQ(limits.nesting_maximum.load(), nesting) << depth;
  }
  l = ExecutionLimits{};
  EXPECT_EQ(limits.maximum_for(kEventFunctionCall), limits.call_maximum.load());
  EXPECT_EQ(limits.maximum_for(4), limits.other_maximum.load());
  // Saturating sums, capped at 256 MiB.
  l.max_output_bytes = UINT64_MAX;
  l.max_io_call_bytes = UINT64_MAX - 1;
  l.max_path_bytes = UINT64_MAX / 2 + 1;
  limits.configure_for_run(l);
  EXPECT_EQ(limits.print_maximum.load(), kMaxFrameBody);
  EXPECT_EQ(limits.call_maximum.load(), kMaxFrameBody);
  EXPECT_EQ(limits.other_maximum.load(), kMaxFrameBody);
  EXPECT_EQ(limits.request_maximum.load(), kMaxFrameBody);
  EXPECT_EQ(limits.output_bytes.load(), UINT64_MAX);
}

TEST(WorkerFrames, PrescanAndReaderRows) {
  const Bytes ack = len_field(kEventAck, {});
  const Bytes nine_ff(9, 0xFF);
  const std::string transport = "Plumo worker Transport failure: ";
  struct Row {
    const char* name;
    Bytes body;
    std::string outcome;
  };
  const Row rows[] = {
      {"ack", ack, "event 10"},
      {"zero_length", {}, "event without kind"},
      {"fields_20_to_23_and_one_event",
       varint(20 << 3) + varint(5) + varint(21 << 3) + varint(0) + len_field(22, {'s'}) +
           varint(23 << 3) + varint(7) + ack,
       "event 10"},
      {"unknown_fields_of_every_wire_type",
       varint(30 << 3 | 1) + Bytes(8, 1) + varint(31 << 3 | 5) + Bytes(4, 2) + len_field(32, {3}) +
           ack,
       "event 10"},
      {"two_event_fields", ack + ack,
       transport + "worker protobuf contains multiple event kind fields"},
      {"two_different_event_fields", ack + len_field(kEventPrint, {}),
       transport + "worker protobuf contains multiple event kind fields"},
      {"event_field_as_varint", varint(4 << 3) + varint(0),
       transport + "worker event kind field 4 has invalid wire type 0"},
      {"event_field_as_fixed32", varint(12 << 3 | 5) + Bytes(4, 0),
       transport + "worker event kind field 12 has invalid wire type 5"},
      {"start_group", varint(30 << 3 | 3), transport + "unsupported worker protobuf wire type 3"},
      {"end_group", varint(30 << 3 | 4), transport + "unsupported worker protobuf wire type 4"},
      {"wire_type_7", varint(30 << 3 | 7), transport + "unsupported worker protobuf wire type 7"},
      {"key_zero", {0x00}, transport + "worker protobuf contains field key zero"},
      {"field_number_over_u32", varint(std::uint64_t{1} << 35),
       transport + "worker protobuf field number overflows u32"},
      // The pre-scan lets the largest field number pass; the decoder refuses its key.
      {"field_number_u32_max", varint(std::uint64_t{0xFFFFFFFF} << 3) + varint(0) + ack,
       transport +
           "worker frame decode failed: frame decode error: failed to decode Protobuf message: "
           "invalid key value: 34359738360"},
      {"ten_byte_varint_last_byte_1", varint(20 << 3) + nine_ff + Bytes{0x01} + ack, "event 10"},
      {"ten_byte_varint_last_byte_2", varint(20 << 3) + nine_ff + Bytes{0x02} + ack,
       transport + "worker protobuf varint overflows u64"},
      {"ten_byte_varint_last_byte_0x80", varint(20 << 3) + nine_ff + Bytes{0x80, 0x00} + ack,
       transport + "worker protobuf varint overflows u64"},
      {"ten_byte_key", nine_ff + Bytes{0x02}, transport + "worker protobuf varint overflows u64"},
      {"truncated_varint", varint(20 << 3) + Bytes{0xFF, 0xFF},
       transport + "truncated worker protobuf varint"},
      {"truncated_event_payload", varint(kEventAck << 3 | 2) + varint(5) + Bytes{0},
       transport + "truncated worker protobuf field"},
      {"truncated_fixed64", varint(30 << 3 | 1) + Bytes(7, 0),
       transport + "truncated worker protobuf field"},
      {"truncated_fixed32", varint(30 << 3 | 5) + Bytes(3, 0),
       transport + "truncated worker protobuf field"},
      {"huge_length", varint(32 << 3 | 2) + varint(UINT64_MAX),
       transport + "truncated worker protobuf field"},
      {"fatal_error", len_field(kEventFatalError, len_field(1, {'b', 'o', 'o', 'm'})), "event 11"},
      // The pre-scan passes; the decoder refuses what lies inside the event field.
      {"fatal_message_not_utf8", len_field(kEventFatalError, len_field(1, {0xFF})),
       transport +
           "worker frame decode failed: frame decode error: failed to decode Protobuf message: "
           "FatalError.message: ChildEvent.kind: invalid string value: data is not UTF-8 "
           "encoded"},
      {"field_21_as_string", len_field(21, {'x'}) + ack,
       transport +
           "worker frame decode failed: frame decode error: failed to decode Protobuf message: "
           "ChildEvent.max_duration_micros: invalid wire type: LengthDelimited (expected "
           "Varint)"},
  };
  ScriptDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_event(dir, row.name, {raw_step(frame(row.body))}), row.outcome);
  }
  EXPECT_EQ(reader_threads(), 0);
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

TEST(WorkerFrames, RequestMaximumBoundary) {
  ScriptDir dir;
  EXPECT_EQ(first_event(dir, "at_maximum", {raw_step(frame(body_of_size(kEventAck, 131072)))}),
            "event 10");
  // Only the prefix is sent: the failure comes before any body byte is read.
  const Bytes prefix{0x01, 0x00, 0x02, 0x00};  // 131073
  EXPECT_EQ(first_event(dir, "one_above", {raw_step(prefix)}),
            "Plumo worker Transport failure: worker frame of 131073 bytes exceeds request maximum "
            "of 131072 bytes");
  // A run's limits raise the request maximum to the largest per-kind maximum.
  ExecutionLimits l;
  const std::string call =
      dir.write_bytes("call.bin", frame(body_of_size(kEventFunctionCall, 4292608)));
  EXPECT_EQ(first_event(dir, "configured", {fmt::format("(\"raw_file\", \"{}\")", call)}, &l),
            "event 2");
}

TEST(WorkerFrames, OversizedEventsByKind) {
  ScriptDir dir;
  ExecutionLimits l;
  // 1,200,000 bytes of Print under max_output_bytes 1,048,576: a budget failure, not transport.
  const std::string big = dir.write_bytes("print.bin", frame(body_of_size(kEventPrint, 1200000)));
  EXPECT_EQ(first_event(dir, "print", {fmt::format("(\"raw_file\", \"{}\")", big)}, &l),
            "execution budget failure: output bytes limit exceeded: 1200000 > 1048576");
  l.max_result_bytes = 100;
  l.max_exception_bytes = 200;
  l.max_program_bytes = 0;
  l.max_path_bytes = 0;
  struct Row {
    std::uint32_t kind;
    std::string outcome;
  };
  const Row rows[] = {
      {kEventComplete, "execution budget failure: result bytes limit exceeded: 70000 > 100"},
      {kEventError, "execution budget failure: exception bytes limit exceeded: 70000 > 200"},
      {4,
       "Plumo worker Transport failure: worker event kind Some(4) has 70000 wire bytes; request "
       "maximum is 65536"},
      {kEventAck,
       "Plumo worker Transport failure: worker event kind Some(10) has 70000 wire bytes; request "
       "maximum is 65536"},
      {0,
       "Plumo worker Transport failure: worker event kind None has 70000 wire bytes; request "
       "maximum is 65536"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(first_event(dir, fmt::format("kind{}", row.kind),
                          {raw_step(frame(body_of_size(row.kind, 70000)))}, &l),
              row.outcome);
  }
  // At the maximum exactly, the event passes to the decoder.
  EXPECT_EQ(first_event(dir, "at_other_maximum", {raw_step(frame(body_of_size(4, 65536)))}, &l),
            "event 4");
}

TEST(WorkerFrames, EndsOfTheStream) {
  ScriptDir dir;
  const std::string crashed =
      "Plumo worker Crashed failure: worker exited before a turn-ending event";
  // Between two frames: the clean end.
  auto worker =
      spawn_worker(dir.fake("after_frame", {raw_step(frame(len_field(1, {}))), "(\"exit\", 0)"}));
  ASSERT_TRUE(worker);
  auto first = next_child_event(**worker, in_seconds(20));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->kind, 1u);
  EXPECT_EQ(failure_text(next_child_event(**worker, in_seconds(20))), crashed);
  // Nothing follows the end: the reader has stopped and the channel is disconnected.
  EXPECT_EQ(failure_text(next_child_event(**worker, in_seconds(20))),
            "Plumo worker Crashed failure: worker reader disconnected");
  worker->reset();

  EXPECT_EQ(first_event(dir, "silent_exit", {"(\"exit\", 3)"}), crashed);
  EXPECT_EQ(first_event(dir, "two_prefix_bytes", {raw_step({0x05, 0x00}), "(\"exit\", 0)"}),
            "Plumo worker Transport failure: worker exited during frame prefix: failed to fill "
            "whole buffer");
  EXPECT_EQ(first_event(dir, "mid_body", {raw_step({0x05, 0, 0, 0, 0x52}), "(\"exit\", 0)"}),
            "Plumo worker Transport failure: worker exited during frame body: failed to fill "
            "whole buffer");
  EXPECT_EQ(reader_threads(), 0);
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

TEST(WorkerFrames, AcknowledgementRows) {
  ScriptDir dir;
  struct Row {
    const char* name;
    Bytes body;
    std::string outcome;
  };
  const Row rows[] = {
      {"ack", len_field(kEventAck, {}), "(success)"},
      {"complete", len_field(kEventComplete, len_field(1, {0x12, 0x00})),
       "Plumo worker Protocol failure: unexpected child response to configure"},
      {"no_kind", {}, "Plumo worker Protocol failure: unexpected child response to configure"},
      {"fatal", len_field(kEventFatalError, len_field(1, {'n', 'o', ' ', 'm', 'e', 'm'})),
       "Plumo worker Crashed failure: no mem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto worker = spawn_worker(dir.fake(row.name, {"(\"read\",)", raw_step(frame(row.body))}));
    ASSERT_TRUE(worker);
    ASSERT_TRUE(write_worker_request(**worker, encode_configure_request(ExecutionLimits{}),
                                     in_seconds(20)));
    EXPECT_EQ(failure_text(await_acknowledgement(**worker, in_seconds(20), "configure")),
              row.outcome);
  }
}

TEST(WorkerFrames, DeadlineKillsTheWorker) {
  ScriptDir dir;
  auto worker = spawn_worker(dir.fake("idle", {}));
  ASSERT_TRUE(worker);
  const pid_t pid = (*worker)->pid();
  const auto started = steady_clock::now();
  EXPECT_EQ(failure_text(next_child_event(**worker, in_seconds(0.3))),
            "Plumo worker Timeout failure: worker wall-clock deadline exceeded");
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_TRUE((*worker)->exit_status());
  EXPECT_TRUE(WIFSIGNALED(*(*worker)->exit_status()));
  EXPECT_EQ(WTERMSIG(*(*worker)->exit_status()), SIGKILL);
  EXPECT_EQ(process_state(pid), 0);
  // A deadline already past fails before waiting.
  auto second = spawn_worker(dir.fake("idle2", {}));
  ASSERT_TRUE(second);
  EXPECT_EQ(failure_text(next_child_event(**second, steady_clock::now())),
            "Plumo worker Timeout failure: worker wall-clock deadline exceeded");
  EXPECT_TRUE((*second)->exit_status());
}

TEST(WorkerFrames, WritingToADeadWorkerWithSigpipeAtItsDefault) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  ScriptDir dir;
  auto worker = spawn_worker(dir.fake("gone", {"(\"exit\", 0)"}));
  ASSERT_TRUE(worker);
  while (!(*worker)->reap_if_exited()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Still alive afterwards: the test process would have died of SIGPIPE otherwise.
  EXPECT_EQ(failure_text(write_worker_request(**worker, encode_reset_request(), in_seconds(20))),
            "Plumo worker Transport failure: frame I/O error: Broken pipe (os error 32)");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(WorkerFrames, RequestAboveTheMaximumIsNotWritten) {
  ScriptDir dir;
  auto worker = spawn_worker(dir.fake("big", {"(\"read\",)", raw_step(frame(len_field(10, {})))}));
  ASSERT_TRUE(worker);
  const Bytes body(std::size_t{kMaxFrameBody} + 1, 0);
  EXPECT_EQ(failure_text(write_worker_request(**worker, body, in_seconds(20))),
            "Plumo worker Transport failure: frame of 268435457 bytes exceeds maximum of "
            "268435456 bytes");
  // Nothing reached the worker: the next request is the first frame it reads.
  ASSERT_TRUE(write_worker_request(**worker, encode_reset_request(), in_seconds(20)));
  EXPECT_TRUE(await_acknowledgement(**worker, in_seconds(20), "reset"));
}

reader_message::Event event_message() { return reader_message::Event{}; }

TEST(WorkerChannel, BoundedByCountAndByUntakenBytes) {
  // Count: the sender blocks on the third message of a two-message channel.
  {
    auto channel = std::make_shared<EventChannel>(2, 1000);
    std::atomic<int> sent{0};
    std::thread sender([&] {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(channel->send(event_message(), 1));
        ++sent;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.load(), 2);
    ReaderMessage m;
    EXPECT_EQ(channel->receive(in_seconds(5), m), EventChannel::Received::Message);
    sender.join();
    EXPECT_EQ(sent.load(), 3);
  }
  // Bytes: two events of 600 do not fit a cap of 1,000 together; one of 5,000 passes alone.
  {
    auto channel = std::make_shared<EventChannel>(64, 1000);
    std::atomic<int> sent{0};
    std::thread sender([&] {
      ASSERT_TRUE(channel->send(event_message(), 600));
      ++sent;
      ASSERT_TRUE(channel->send(event_message(), 600));
      ++sent;
      ASSERT_TRUE(channel->send(event_message(), 5000));
      ++sent;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.load(), 1);
    ReaderMessage m;
    ASSERT_EQ(channel->receive(in_seconds(5), m), EventChannel::Received::Message);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.load(), 2);
    ASSERT_EQ(channel->receive(in_seconds(5), m), EventChannel::Received::Message);
    sender.join();
    EXPECT_EQ(sent.load(), 3);
  }
  // The receiver going away releases a blocked sender, whose send then fails.
  {
    auto channel = std::make_shared<EventChannel>(1, 1000);
    ASSERT_TRUE(channel->send(event_message(), 1));
    std::atomic<bool> result{true};
    std::thread sender([&] { result = channel->send(event_message(), 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    channel->close_receiver();
    sender.join();
    EXPECT_FALSE(result.load());
  }
  // Queued messages are taken before the sender's end shows as a disconnection.
  {
    EventChannel channel(64, 1000);
    ASSERT_TRUE(channel.send(reader_message::EndOfStream{}, 1));
    channel.close_sender();
    ReaderMessage m;
    EXPECT_EQ(channel.receive(in_seconds(5), m), EventChannel::Received::Message);
    EXPECT_TRUE(std::holds_alternative<reader_message::EndOfStream>(m));
    EXPECT_EQ(channel.receive(in_seconds(5), m), EventChannel::Received::Disconnected);
    EXPECT_EQ(channel.receive(steady_clock::now(), m), EventChannel::Received::Disconnected);
  }
}

// The receiver borrowing the output from the reader: it reads itself only while the reader is
// parked between frames for it; given back, the output is the reader's again at once, even before
// the reader has woken; a finished output stops the reader; a receiver going away frees it.
TEST(WorkerChannel, BorrowedOutputIsReadByOneSideAtATime) {
  EventChannel channel(64, 1000);
  std::atomic<int> turns{0};
  std::atomic<bool> stopped{false};
  std::thread reader([&] {
    while (channel.reader_may_read()) ++turns;
    stopped = true;
  });
  ReaderMessage m;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    channel.borrow_output();
    ASSERT_EQ(channel.receive(in_seconds(5), m), EventChannel::Received::Borrowed);
    channel.return_output(false);
    // Not borrowed any more, whether or not the reader has woken yet.
    EXPECT_EQ(channel.receive(steady_clock::now(), m), EventChannel::Received::Timeout);
  }
  // A message the reader queued before it parked is taken first.
  ASSERT_TRUE(channel.send(reader_message::EndOfStream{}, 1));
  channel.borrow_output();
  EXPECT_EQ(channel.receive(in_seconds(5), m), EventChannel::Received::Message);
  EXPECT_EQ(channel.receive(in_seconds(5), m), EventChannel::Received::Borrowed);
  channel.return_output(true);
  reader.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(channel.stopped_or_pending());
  EXPECT_EQ(channel.receive(in_seconds(5), m), EventChannel::Received::Disconnected);

  EventChannel second(64, 1000);
  std::thread parked([&] { EXPECT_FALSE(second.reader_may_read()); });
  second.borrow_output();
  ASSERT_EQ(second.receive(in_seconds(5), m), EventChannel::Received::Borrowed);
  second.close_receiver();
  parked.join();
}

}  // namespace
}  // namespace qor::host::testing
