// The limits of the str methods: the bounded writer's reservation rule, results refused before
// they are built (with and without a memory limit, in a child whose resident size is
// measured), and the deadline tests of the long loops counted through an injected clock.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../vm/harness.hpp"
#include "qor/interpreter/types/str/str_methods.hpp"
#include "qor/interpreter/types/str/text_building.hpp"

namespace qor::interp {
namespace {

using testing::run_program;

ResourceLimits with_memory(std::size_t bytes) {
  ResourceLimits l;
  l.max_memory = bytes;
  return l;
}

// The size checked is that of the growth step, not the total: the writer takes 1024 characters
// under a maximum of 1000, and the refused 1025th push reports 1024, the amount doubling would
// add, not the 2048 it would reach.
TEST(StrWriter, DoublingStepIsCheckedAgainstTheMaximum) {
  ResourceTracker tracker(with_memory(1000));
  LimitedStringWriter w(tracker);
  std::size_t written = 0;
  while (w.push_char('a')) ++written;
  EXPECT_EQ(written, 1024u);
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error()->limit, 1000u);
  EXPECT_EQ(w.error()->requested, 1024u);
  // Once refused, the writer takes nothing more.
  EXPECT_FALSE(w.write_str("x"));
  EXPECT_FALSE(w.write_char('x'));
  EXPECT_EQ(w.size(), 1024u);
  Heap heap;
  // Conversion consumes the writer and turns its stored refusal into a MemoryError, so a truncated
  // text cannot pass for a result when a caller ignored a false return.
  auto v = std::move(w).into_str_value(heap);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().exc_type(), ExcType::MemoryError);
}

TEST(StrWriter, CapacityUpToTheMaximumIsGranted) {
  ResourceTracker tracker(with_memory(1000));
  // The maximum itself is allowed: 1000 passes and 1001 is the first size refused.
  EXPECT_TRUE(LimitedStringWriter::with_capacity(1000, tracker));
  auto refused = LimitedStringWriter::with_capacity(1001, tracker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().requested, 1001u);
  // Without a limit the absolute cap still refuses an impossible size.
  ResourceTracker unlimited;
  EXPECT_FALSE(LimitedStringWriter::with_capacity(SIZE_MAX, unlimited));
}

TEST(StrWriter, ShortTextsAreInternedIds) {
  Heap heap;
  auto empty = string_to_str_value(std::string(), heap);
  ASSERT_TRUE(empty);
  EXPECT_EQ(raw(empty->as_string_id()), 1000u);
  // A one-character ASCII text has its character code as its id, 97 for 'a', which str_arg below
  // relies on. 'é' is one character but not ASCII, so it comes back as a heap reference that has
  // to be released by hand.
  auto a = string_to_str_value(std::string("a"), heap);
  EXPECT_EQ(raw(a->as_string_id()), 97u);
  auto e = string_to_str_value(std::string("é"), heap);
  ASSERT_TRUE(e && e->is_ref());
  heap.release(*e);
}

TEST(StrLimits, ReplaceIsRefusedBeforeCopying) {
  const char* src = "r = ('a' * 200000).replace('a', 'aaaaaa')\nprint(len(r))\n";
  // Each of the 200000 characters becomes six bytes, 1200000 in all. The receiver alone fits under
  // the limit of 1000000, so the refusal names the size of the result.
  EXPECT_EQ(run_program(src, with_memory(1'000'000)).output,
            "MemoryError: memory limit exceeded: 1200000 bytes > 1000000 bytes\n");
  EXPECT_EQ(run_program(src, with_memory(2'000'000)).output, "1200000\n");
  EXPECT_EQ(run_program("'a'.center(10**12)\n", with_memory(1'000'000)).output,
            "MemoryError: memory limit exceeded: 1000000000000 bytes > 1000000 bytes\n");
}

// Runs `source` without a memory limit in a child; its output and its peak resident size.
std::pair<std::string, long> run_in_child(const std::string& source) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", 0};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = run_program(source).output;
    (void)!write(fds[1], out.data(), out.size());
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never see the end of the pipe. It drains
  // the pipe before waiting, since a child blocked on a full pipe would never exit.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {out, usage.ru_maxrss};  // kilobytes
}

TEST(StrLimits, HugeResultsFailWithoutALimit) {
  // The results would need from 10**11 bytes (10**6 replacements of 10**5 bytes) to about 10**15
  // (10**6 tabs of 2**30 columns), while the inputs are small enough for the 100 MiB bound on the
  // child's peak.
  for (const char* src : {
           "s = 'x' * 10**6\nr = ','.join([s] * 10**6)\n",
           "r = 'a'.center(10**12)\n",
           "r = ('\\t' * 10**6).expandtabs(2**30)\n",
           "r = 'ab'.zfill(10**13)\n",
           "r = ('a' * 10**6).replace('a', 'b' * 10**5)\n",
       }) {
    auto [out, rss_kb] = run_in_child(src);
    EXPECT_TRUE(out.starts_with("MemoryError: memory limit exceeded")) << src << out;
    EXPECT_LT(rss_kb, 100 * 1024) << src;
  }
}

// A host whose clock is a counter: the deadline passes after `allowed` checks.
class CountingHost final : public StrHost {
 public:
  explicit CountingHost(uint64_t allowed = UINT64_MAX) : allowed_(allowed) {}
  std::expected<void, RunError> deadline() override {
    // The failing check is counted too: with allowed_ at 100 the 101st call fails and checks()
    // then returns 101.
    if (++checks_ > allowed_) {
      return std::unexpected(ResourceError::time(Duration{1, 0}, Duration{2, 0}).to_run_error());
    }
    return {};
  }
  ContainerContext& containers() override { throw InternalFault("no containers in this test"); }
  uint64_t checks() const { return checks_; }

 private:
  uint64_t allowed_;
  uint64_t checks_ = 0;
};

Value str_arg(char c) { return Value::intern_string(StringId{static_cast<uint32_t>(c)}); }
StringId method(StaticString s) { return StringId{static_cast<uint32_t>(s)}; }

TEST(StrLimits, SplitTestsTheDeadlineEvery64Pieces) {
  Heap heap;
  Interns interns;
  CountingHost host;
  StrContext cx{heap, interns, host};
  std::string text;
  for (int i = 0; i < 100'000; ++i) text += i ? ",a" : "a";
  auto r = str_call_attr(cx, text, method(StaticString::Split), ArgValues::one(str_arg(',')));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ListData>(heap.get(r->as_ref())).items.size(), 100'000u);
  // 100000 / 64 is 1562.5, and the unfinished last group makes no check.
  EXPECT_EQ(host.checks(), 1562u);
  heap.release(*r);
  EXPECT_EQ(heap.issued() - heap.free_count(), 1u);  // the shared empty tuple
}

TEST(StrLimits, ExpandtabsStopsAtTheDeadline) {
  Heap heap;
  Interns interns;
  CountingHost host(100);
  StrContext cx{heap, interns, host};
  std::string text(1'000'000, '\t');
  auto r = str_call_attr(cx, text, method(StaticString::Expandtabs), ArgValues());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
  EXPECT_EQ(host.checks(), 101u);
  EXPECT_EQ(heap.issued() - heap.free_count(), 1u);
}

TEST(StrLimits, SplitlinesAndJoinTestTheDeadline) {
  Heap heap;
  Interns interns;
  CountingHost host(3);
  StrContext cx{heap, interns, host};
  // 1000 newlines mean 1000 empty lines, enough to reach the fourth check, which fails; the lines
  // collected by then must be released.
  std::string text(1000, '\n');
  auto r = str_call_attr(cx, text, method(StaticString::Splitlines), ArgValues());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
  EXPECT_EQ(heap.issued() - heap.free_count(), 1u);
}

}  // namespace
}  // namespace qor::interp
