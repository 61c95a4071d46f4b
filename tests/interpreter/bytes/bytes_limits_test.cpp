// The limits of the bytes methods: a match across a window border is found by every search
// form, one search tests the deadline once per 65,536-byte window (counted through an
// injected clock) and stops at the first window past the limit, and results are refused
// before they are built, with and without a memory limit (in a child whose resident size is
// measured).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../vm/harness.hpp"
#include "qor/interpreter/types/bytes/bytes_methods.hpp"
#include "qor/interpreter/types/str/text_building.hpp"

namespace qor::interp {
namespace {

using testing::run_program;

ResourceLimits with_memory(std::size_t bytes) {
  ResourceLimits l;
  l.max_memory = bytes;
  return l;
}

TEST(BytesLimits, NeedleAcrossTheWindowBorderIsFound) {
  const char* src =
      "h = b'a' * 65535 + b'XY' + b'a' * (200000 - 65537)\n"
      "print(h.find(b'XY'), h.rfind(b'XY'), h.index(b'XY'), h.count(b'XY'))\n"
      "print(len(h.split(b'XY')), len(h.rsplit(b'XY')), b'XY' in h)\n"
      "p = h.partition(b'XY')\n"
      "q = h.rpartition(b'XY')\n"
      "print(len(p[0]), len(q[2]), len(h.replace(b'XY', b'')))\n";
  EXPECT_EQ(run_program(src).output, "65535 65535 65535 1\n2 2 True\n65535 134463 199998\n");
}

class CountingHost final : public StrHost {
 public:
  explicit CountingHost(uint64_t allowed = UINT64_MAX) : allowed_(allowed) {}
  std::expected<void, RunError> deadline() override {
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

TEST(BytesLimits, OneDeadlineTestPerWindow) {
  std::string hay(200'000, 'a');
  for (std::size_t len : {1u, 65'536u, 65'537u, 200'000u}) {
    CountingHost host;
    auto r = bytes_find_checked(std::string_view(hay).substr(0, len), "XY", host);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(host.checks(), (len + 65'535) / 65'536) << len;
  }
  // Stops at the first window past the limit: the third of four.
  CountingHost host(2);
  auto r = bytes_find_checked(hay, "XY", host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
  EXPECT_EQ(host.checks(), 3u);
}

Value bytes_arg(Heap& heap, std::string_view s) {
  return Value::ref(*heap.alloc(BytesData{std::vector<uint8_t>(s.begin(), s.end()), 0}));
}
StringId method(StaticString s) { return StringId{static_cast<uint32_t>(s)}; }

TEST(BytesLimits, MethodSearchesCountWindows) {
  Heap heap;
  Interns interns;
  std::string hay(200'000, 'a');
  for (StaticString m : {StaticString::Find, StaticString::Rfind, StaticString::Count,
                         StaticString::Split, StaticString::Partition}) {
    CountingHost host;
    StrContext cx{heap, interns, host};
    auto r = bytes_call_attr(cx, hay, method(m), ArgValues::one(bytes_arg(heap, "XY")));
    ASSERT_TRUE(r);
    heap.release(*r);
    EXPECT_EQ(host.checks(), 4u) << static_cast<int>(m);
  }
  CountingHost host(1);
  StrContext cx{heap, interns, host};
  auto r =
      bytes_call_attr(cx, hay, method(StaticString::Count), ArgValues::one(bytes_arg(heap, "XY")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
  EXPECT_EQ(heap.issued() - heap.free_count(), 1u);  // the shared empty tuple
}

TEST(BytesLimits, ReplaceBoundIsCheckedOnlyWhenItGrows) {
  EXPECT_EQ(
      run_program("r = (b'a' * 100000).replace(b'x', b'yy')\nprint(len(r))\n", with_memory(150'000))
          .output,
      "MemoryError: memory limit exceeded: 200000 bytes > 150000 bytes\n");
  // A shrinking replacement has no bound to check; only the bound of a growing one is refused.
  ResourceTracker tracker(with_memory(150'000));
  EXPECT_TRUE(replace_result_size(100'000, 2, 1, -1, tracker));
  EXPECT_FALSE(replace_result_size(100'000, 1, 2, -1, tracker));
  EXPECT_EQ(run_program("b'a'.center(10**6)\n", with_memory(150'000)).output,
            "MemoryError: memory limit exceeded: 1000000 bytes > 150000 bytes\n");
}

std::pair<std::string, long> run_in_child(const std::string& source, ResourceLimits limits = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", 0};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = run_program(source, limits).output;
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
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

TEST(BytesLimits, HugeResultsFailWithoutALimit) {
  for (const char* src : {
           "r = b'a'.center(10**12)\n",
           "r = b'ab'.zfill(10**13)\n",
           "b = b'x' * 10**6\nr = b''.join([b] * 10**6)\n",
       }) {
    auto [out, rss_kb] = run_in_child(src);
    EXPECT_TRUE(out.starts_with("MemoryError: memory limit exceeded")) << src << out;
    EXPECT_LT(rss_kb, 300 * 1024) << src;
  }
  // hex writes three bytes per input byte with a separator: sized before it is written.
  auto [out, rss_kb] = run_in_child("r = (b'x' * 10**8).hex(':')\n", with_memory(256u << 20));
  EXPECT_EQ(out, "MemoryError: memory limit exceeded: 299999999 bytes > 268435456 bytes\n");
  EXPECT_LT(rss_kb, 300 * 1024);
}

}  // namespace
}  // namespace qor::interp
