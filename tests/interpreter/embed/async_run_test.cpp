// asyncio through the embedding runner: host calls answered with futures, the ResolveFutures
// event with the pending call ids, resuming with their results (values and exceptions, all at
// once or a few at a time), and the stall error when nothing can ever run.

#include <gtest/gtest.h>

#include <algorithm>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::interp {
namespace {

using O = PlumoObject;

// Carries one run from start to finish. Each event is moved into the call that resumes it and
// replaced by the event that call returns, while the same print writer is passed every time, so
// the output of all the steps gathers in one place. Use a new Driver for each run, or the texts of
// two runs would mix.
struct Driver {
  PrintWriter print = PrintWriter::collect_text();
  ResourceLimits limits;

  // Prepares the script with one input name, fetch, and supplies a host function as its value,
  // matched by position. Calling fetch in the script therefore leaves the run with a FunctionCall
  // event instead of running any code here.
  ProgressEvent start(std::string text) {
    auto p = prepare_program(std::move(text), "job.py", std::vector<std::string>{"fetch"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().summary());
    std::vector<O> inputs;
    inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
    return start_run(std::move(*p), std::move(inputs), limits, print);
  }
  // Answers every function call with a future under its own call id, until the run asks for
  // something else; the call ids answered are collected.
  ProgressEvent defer_calls(ProgressEvent ev, std::vector<uint32_t>& ids) {
    while (ev.is<event::FunctionCall>()) {
      // The id is copied out first because the next call moves the event away.
      uint32_t id = ev.as<event::FunctionCall>().call_id;
      ids.push_back(id);
      // Answering with a future lets the script go on at once, and only an await of that future
      // suspends the task. Using the call's own id means that later answers can be addressed by
      // call id.
      ev = resume_with_result(std::move(ev), answer::Future{id}, print);
    }
    return ev;
  }
  // Returns the text since the start of the run, not since the last resume, so later expectations
  // repeat the earlier lines.
  std::string output() const { return *print.collected_text(); }
};

// Names the event for failure messages; for errors and completed runs it adds the content, and the
// tests of host faults compare that text exactly.
std::string describe(ProgressEvent& ev) {
  if (ev.is<event::Error>()) return "Error: " + ev.as<event::Error>().exception.summary();
  if (ev.is<event::Complete>()) return "Complete: " + ev.as<event::Complete>().result.debug_text();
  if (ev.is<event::FunctionCall>()) return "FunctionCall";
  if (ev.is<event::ResolveFutures>()) return "ResolveFutures";
  return "other event";
}

// Sorted so that the tests do not depend on the order in which the run lists its pending calls.
// The event must already be known to be ResolveFutures. The ids are copied, so the event can still
// be resumed afterwards.
std::vector<uint32_t> sorted_pending(ProgressEvent& ev) {
  std::vector<uint32_t> ids = ev.as<event::ResolveFutures>().pending_call_ids;
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A successful answer for one pending call; failures are built directly with answer::Error.
FutureResult value_of(uint32_t id, O v) { return FutureResult{id, answer::Return{std::move(v)}}; }

O int_list(std::vector<int64_t> values) {
  plumo::List l;
  for (int64_t v : values) l.items.push_back(O::integer(v));
  return O(std::move(l));
}

// The 'start' lines show when a task first runs and the 'got' lines when it is woken. Multiplying
// by 10 separates what a task returns from what the host sent, so a raw answer passed straight
// through would be noticed.
const std::string kGatherOfFetches =
    "import asyncio\n"
    "async def get(n):\n"
    "    print('start', n)\n"
    "    v = await fetch(n)\n"
    "    print('got', n, v)\n"
    "    return v * 10\n"
    "async def main():\n"
    "    return await asyncio.gather(get(1), get(2), get(3))\n"
    "asyncio.run(main())\n";

// The first fetch does not suspend the whole run: each task stops at its own await and the next
// one starts, until all three wait and the run asks the host for results.
TEST(AsyncRun, EveryTaskWaitingLeavesWithAllPendingIds) {
  Driver d;
  std::vector<uint32_t> ids;
  ProgressEvent ev = d.defer_calls(d.start(kGatherOfFetches), ids);
  ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(sorted_pending(ev), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(d.output(), "start 1\nstart 2\nstart 3\n");
  // Results answered in reverse order still come back in argument order.
  std::vector<FutureResult> results;
  // Ids count from 0 while the script's arguments count from 1, so id 2 belongs to get(3).
  results.push_back(value_of(2, O::integer(3)));
  results.push_back(value_of(1, O::integer(2)));
  results.push_back(value_of(0, O::integer(1)));
  ev = resume_with_futures(std::move(ev), std::move(results), d.print);
  ASSERT_TRUE(ev.is<event::Complete>()) << describe(ev);
  EXPECT_EQ(ev.as<event::Complete>().result, int_list({10, 20, 30}));
  // Tasks wake in the order the answers were given, 3, 2, 1, whereas gather places each result by
  // its argument's position, giving 10, 20, 30 above.
  EXPECT_EQ(d.output(), "start 1\nstart 2\nstart 3\ngot 3 3\ngot 2 2\ngot 1 1\n");
}

TEST(AsyncRun, PartialAnswersLeaveAgainWithTheRest) {
  Driver d;
  std::vector<uint32_t> ids;
  ProgressEvent ev = d.defer_calls(d.start(kGatherOfFetches), ids);
  ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
  std::vector<FutureResult> first;
  // Only get(2) can go on. Its result of 70 has to be kept by the gather across another exit to
  // the host, until ids 0 and 2 are answered as well.
  first.push_back(value_of(1, O::integer(7)));
  ev = resume_with_futures(std::move(ev), std::move(first), d.print);
  ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
  EXPECT_EQ(sorted_pending(ev), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(d.output(), "start 1\nstart 2\nstart 3\ngot 2 7\n");
  std::vector<FutureResult> rest;
  rest.push_back(value_of(0, O::integer(5)));
  rest.push_back(value_of(2, O::integer(9)));
  ev = resume_with_futures(std::move(ev), std::move(rest), d.print);
  ASSERT_TRUE(ev.is<event::Complete>()) << describe(ev);
  EXPECT_EQ(ev.as<event::Complete>().result, int_list({50, 70, 90}));
}

// The host's KeyError must surface at the await inside the task, where the script can catch it.
// The ValueError raised in its place then fails the gather and reaches main.
TEST(AsyncRun, FailedFutureRaisesAtTheAwaitAndFailsTheGather) {
  const std::string text =
      "import asyncio\n"
      "async def get(n):\n"
      "    try:\n"
      "        return await fetch(n)\n"
      "    except KeyError as e:\n"
      "        print('task caught', e)\n"
      "        raise ValueError('from task')\n"
      "async def main():\n"
      "    try:\n"
      "        await asyncio.gather(get(1), get(2))\n"
      "    except ValueError as e:\n"
      "        print('main caught', e)\n"
      "    return 'done'\n"
      "asyncio.run(main())\n";
  Driver d;
  std::vector<uint32_t> ids;
  ProgressEvent ev = d.defer_calls(d.start(text), ids);
  ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
  std::vector<FutureResult> results;
  // The message already carries its quotes, as str() of a KeyError would show them. Call 1 gets no
  // answer at all, and the run still completes because main returns after the first failure.
  results.push_back(FutureResult{0, answer::Error{ExcType::KeyError, "'k'", std::nullopt}});
  ev = resume_with_futures(std::move(ev), std::move(results), d.print);
  ASSERT_TRUE(ev.is<event::Complete>()) << describe(ev);
  EXPECT_EQ(ev.as<event::Complete>().result, O::str("done"));
  EXPECT_EQ(d.output(), "task caught 'k'\nmain caught from task\n");
}

// The call and the await are separate steps here: fetch returns a future straight away, and the
// same future is awaited twice while only one call is ever pending.
TEST(AsyncRun, MainTaskAwaitingOneFuture) {
  const std::string text =
      "import asyncio\n"
      "async def main():\n"
      "    f = fetch('a')\n"
      "    print('called')\n"
      "    v = await f\n"
      "    w = await f\n"
      "    return [v, w]\n"
      "asyncio.run(main())\n";
  Driver d;
  std::vector<uint32_t> ids;
  ProgressEvent ev = d.defer_calls(d.start(text), ids);
  ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
  EXPECT_EQ(sorted_pending(ev), (std::vector<uint32_t>{0}));
  std::vector<FutureResult> results;
  results.push_back(value_of(0, O::integer(4)));
  ev = resume_with_futures(std::move(ev), std::move(results), d.print);
  ASSERT_TRUE(ev.is<event::Complete>()) << describe(ev);
  // A resolved future gives its value again.
  EXPECT_EQ(ev.as<event::Complete>().result, int_list({4, 4}));
}

TEST(AsyncRun, HostFaultsAreReportedNotHung) {
  // An answer for a call id that is not pending ends the run.
  {
    Driver d;
    std::vector<uint32_t> ids;
    ProgressEvent ev = d.defer_calls(d.start(kGatherOfFetches), ids);
    ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
    std::vector<FutureResult> results;
    // Ids 0, 1 and 2 are pending, so 42 matches no waiting call.
    results.push_back(value_of(42, O::integer(1)));
    ev = resume_with_futures(std::move(ev), std::move(results), d.print);
    EXPECT_EQ(describe(ev),
              "Error: RuntimeError: Internal error in plumo: no pending external call has the id "
              "42");
  }
  // A host that gives two calls the same future id orphans the first future: once the second
  // is resolved, the task waiting on the first can never run and nothing is pending, so the
  // run fails instead of asking the host for nothing.
  {
    const std::string text =
        "import asyncio\n"
        "async def main():\n"
        "    a = fetch(1)\n"
        "    b = fetch(2)\n"
        "    return await a\n"
        "asyncio.run(main())\n";
    Driver d;
    // Answers by hand instead of through defer_calls, which would give each call an id of its own.
    ProgressEvent ev = d.start(text);
    ASSERT_TRUE(ev.is<event::FunctionCall>());
    ev = resume_with_result(std::move(ev), answer::Future{7}, d.print);
    ASSERT_TRUE(ev.is<event::FunctionCall>());
    ev = resume_with_result(std::move(ev), answer::Future{7}, d.print);
    ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
    // Two calls were made but one id is pending, since the second future took the place of the
    // first under 7.
    EXPECT_EQ(sorted_pending(ev), (std::vector<uint32_t>{7}));
    std::vector<FutureResult> results;
    results.push_back(value_of(7, O::integer(1)));
    ev = resume_with_futures(std::move(ev), std::move(results), d.print);
    EXPECT_EQ(describe(ev),
              "Error: RuntimeError: Internal error in plumo: asyncio scheduler stalled: exception "
              "discarded with no task to run and no pending external calls");
  }
}

TEST(AsyncRun, ExceptionAnswerToWaitingRunIsRaisedInTheWaitingTask) {
  const std::string text =
      "import asyncio\n"
      "async def main():\n"
      "    try:\n"
      "        await fetch(1)\n"
      "    except OSError as e:\n"
      "        return 'caught ' + str(e)\n"
      "asyncio.run(main())\n";
  Driver d;
  std::vector<uint32_t> ids;
  ProgressEvent ev = d.defer_calls(d.start(text), ids);
  ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
  // This form of resuming names no call id; the exception goes to the task that waits. The script
  // catches it as OSError because TimeoutError is a subclass of OSError in Python.
  ev = resume_with_exception(std::move(ev), answer::Error{ExcType::TimeoutError, "slow", {}},
                             d.print);
  ASSERT_TRUE(ev.is<event::Complete>()) << describe(ev);
  EXPECT_EQ(ev.as<event::Complete>().result, O::str("caught slow"));
}

// A gather can be an argument of another gather, and one that has already finished can be passed
// too: ready was awaited before, with no arguments, and contributes an empty list.
TEST(AsyncRun, NestedGathersCollectThroughEachOther) {
  const std::string text =
      "import asyncio\n"
      "async def get(n):\n"
      "    return await fetch(n)\n"
      "async def main():\n"
      "    ready = asyncio.gather()\n"
      "    await ready\n"
      "    return await asyncio.gather(get(1), asyncio.gather(get(2), ready, get(3)), get(4))\n"
      "asyncio.run(main())\n";
  Driver d;
  std::vector<uint32_t> ids;
  ProgressEvent ev = d.defer_calls(d.start(text), ids);
  ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
  // Four calls for get(1) to get(4); ready makes none.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3}));
  // The inner gather completes first, then hands its list to the outer one.
  for (uint32_t id : {1u, 2u, 0u, 3u}) {
    // Checked before each answer, so the run must still be waiting until the fourth one arrives.
    // Ids 1 and 2 fill the inner gather with 101, [] and 102; ids 0 and 3 then supply 100 and 103
    // around it.
    ASSERT_TRUE(ev.is<event::ResolveFutures>()) << describe(ev);
    std::vector<FutureResult> one;
    one.push_back(value_of(id, O::integer(100 + id)));
    ev = resume_with_futures(std::move(ev), std::move(one), d.print);
  }
  ASSERT_TRUE(ev.is<event::Complete>()) << describe(ev);
  plumo::List inner;
  inner.items.push_back(O::integer(101));
  inner.items.push_back(O(plumo::List{}));
  inner.items.push_back(O::integer(102));
  plumo::List outer;
  outer.items.push_back(O::integer(100));
  outer.items.push_back(O(std::move(inner)));
  outer.items.push_back(O::integer(103));
  EXPECT_EQ(ev.as<event::Complete>().result, O(std::move(outer)));
}

// Two tasks wait on the same future at the same time, and the second await raises RuntimeError.
// Awaiting one again after it has resolved is fine, as MainTaskAwaitingOneFuture shows.
TEST(AsyncRun, AFutureHasOneAwaiterAtATime) {
  const std::string text =
      "import asyncio\n"
      "async def main():\n"
      "    f = fetch(1)\n"
      "    async def w():\n"
      "        return await f\n"
      "    try:\n"
      "        await asyncio.gather(w(), w())\n"
      "    except RuntimeError as e:\n"
      "        return str(e)\n"
      "asyncio.run(main())\n";
  Driver d;
  std::vector<uint32_t> ids;
  ProgressEvent ev = d.defer_calls(d.start(text), ids);
  // The run completes although the single fetch was never answered, because main catches the error
  // and returns.
  ASSERT_TRUE(ev.is<event::Complete>()) << describe(ev);
  EXPECT_EQ(ev.as<event::Complete>().result, O::str("cannot reuse already awaited future"));
}

// Every object a finished await, gather, task or with block used is released: a thousand rounds
// of each leave no more live objects behind than one round does.
TEST(AsyncRun, FinishedAwaitsReleaseWhatTheyHeld) {
  auto live_after = [](int rounds) {
    // The rounds make no host call, so the first event is the fetch() at the end of main, the same
    // point in the script whatever the number of rounds. One round covers a gather awaited twice,
    // a gather with a failing task between two good ones, an exception suppressed by __exit__ and
    // a caught assert.
    const std::string text =
        "import asyncio\n"
        "class M:\n"
        "    def __enter__(self):\n"
        "        return self\n"
        "    def __exit__(self, a, b, c):\n"
        "        return a is KeyError\n"
        "async def leaf(n):\n"
        "    return [n]\n"
        "async def bad():\n"
        "    raise ValueError('x')\n"
        "async def round(i):\n"
        "    g = asyncio.gather(leaf(i), asyncio.gather(leaf(i), leaf(i)))\n"
        "    await g\n"
        "    await g\n"
        "    await leaf(i)\n"
        "    try:\n"
        "        await asyncio.gather(leaf(i), bad(), leaf(i))\n"
        "    except ValueError:\n"
        "        pass\n"
        "    with M():\n"
        "        raise KeyError(i)\n"
        "    try:\n"
        "        assert [i] == [], 'm'\n"
        "    except AssertionError:\n"
        "        pass\n"
        "async def main(n):\n"
        "    for i in range(n):\n"
        "        await round(i)\n"
        "    fetch()\n"
        "asyncio.run(main(" +
        std::to_string(rounds) + "))\n";
    Driver d;
    ProgressEvent ev = d.start(text);
    EXPECT_TRUE(ev.is<event::FunctionCall>()) << describe(ev);
    // Zero marks a run that did not suspend; the check below that one round leaves more than zero
    // objects keeps two failed runs from passing as equal.
    if (!ev.is<event::FunctionCall>()) return std::size_t{0};
    return suspended_run_info(ev).live_objects;
  };
  std::size_t one = live_after(1);
  EXPECT_GT(one, 0u);
  // Even a single object kept per round would add 999 here, so the counts have to be exactly
  // equal.
  EXPECT_EQ(live_after(1000), one);
}

// The same for tasks that wait on the host: futures, the tasks parked on them and the gathers
// they fill are all released once resolved.
TEST(AsyncRun, ResolvedFuturesReleaseWhatTheyHeld) {
  auto live_after = [](int rounds) {
    // Each round makes four calls, three through the nested gathers and one awaited directly. The
    // final fetch('end') marks where to measure, and it can be told from the others because they
    // pass integers.
    const std::string text =
        "import asyncio\n"
        "async def get(i):\n"
        "    return [await fetch(i)]\n"
        "async def main(n):\n"
        "    for i in range(n):\n"
        "        await asyncio.gather(get(i), get(i), asyncio.gather(get(i)))\n"
        "        f = fetch(i)\n"
        "        await f\n"
        "    fetch('end')\n"
        "asyncio.run(main(" +
        std::to_string(rounds) + "))\n";
    Driver d;
    ProgressEvent ev = d.start(text);
    while (true) {
      if (ev.is<event::FunctionCall>()) {
        auto& call = ev.as<event::FunctionCall>();
        // The marker call is left unanswered, so the run stays suspended while its objects are
        // counted.
        if (call.args.size() == 1 && call.args[0] == O::str("end")) break;
        uint32_t id = call.call_id;
        ev = resume_with_result(std::move(ev), answer::Future{id}, d.print);
      } else if (ev.is<event::ResolveFutures>()) {
        std::vector<FutureResult> all;
        // The answers are complete before the event is moved, since the loop reads the id list
        // inside it.
        for (uint32_t id : ev.as<event::ResolveFutures>().pending_call_ids) {
          all.push_back(value_of(id, O::str("v")));
        }
        ev = resume_with_futures(std::move(ev), std::move(all), d.print);
      } else {
        ADD_FAILURE() << describe(ev);
        return std::size_t{0};
      }
    }
    return suspended_run_info(ev).live_objects;
  };
  std::size_t one = live_after(1);
  EXPECT_GT(one, 0u);
  EXPECT_EQ(live_after(200), one);
}

TEST(AsyncRun, TracebackOfATaskRunsThroughItsAwaiter) {
  const std::string text =
      "import asyncio\n"
      "async def child():\n"
      "    raise KeyError('lost')\n"
      "async def main():\n"
      "    await asyncio.gather(child())\n"
      "asyncio.run(main())\n";
  Driver d;
  ProgressEvent ev = d.start(text);
  ASSERT_TRUE(ev.is<event::Error>()) << describe(ev);
  EXPECT_EQ(ev.as<event::Error>().exception.summary(), "KeyError: 'lost'");
  std::vector<std::string> frames;
  for (const StackFrame& f : ev.as<event::Error>().exception.traceback) {
    frames.push_back(f.frame_name.value_or("?") + ":" + std::to_string(f.start.line));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"<module>:6", "main:5", "child:3"}));
}

}  // namespace
}  // namespace qor::interp
