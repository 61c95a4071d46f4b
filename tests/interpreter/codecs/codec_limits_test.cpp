// The memory bounds of the codecs: outputs whose size is known are refused before they are
// allocated, growing outputs (the replacement texts of the handlers) are refused at the step that
// would pass the limit, and in both cases the run ends with MemoryError while the process stays
// well below the limit (checked in a child whose peak resident size is measured).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

using testing::run_program;

ResourceLimits with_memory(std::size_t bytes) {
  ResourceLimits l;
  l.max_memory = bytes;
  return l;
}

// Runs `source` under `limits` in a child; its output and its peak resident size in kilobytes.
std::pair<std::string, long> run_in_child(const std::string& source, ResourceLimits limits) {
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
  return {out, usage.ru_maxrss};
}

TEST(CodecLimits, LargeConversionsFailWithinTwiceTheLimit) {
  struct Row {
    const char* source;
    std::size_t limit;
  };
  for (const Row& row : {
           // Four output bytes per input byte: the buffer must grow past the limit.
           Row{"r = (b'\\xff' * 2**26).decode('utf-8', 'backslashreplace')\n",
               std::size_t{128} << 20},
           Row{"r = (b'\\x80' * 2**26).decode('ascii', 'backslashreplace')\n",
               std::size_t{128} << 20},
           // Exact sizes known up front: 200 MB of UTF-32, 100 MB of UTF-16.
           Row{"r = ('\\xe9' * 5 * 10**7).encode('utf-32')\n", 150'000'000},
           Row{"r = ('\\xe9' * 5 * 10**7).encode('utf-16-be')\n", 150'000'000},
           // Each replacement is ten bytes for a two-byte character.
           Row{"r = ('\\xe9' * 2 * 10**7).encode('ascii', 'xmlcharrefreplace')\n", 150'000'000},
       }) {
    auto [out, rss_kb] = run_in_child(row.source, with_memory(row.limit));
    EXPECT_TRUE(out.starts_with("MemoryError: memory limit exceeded")) << row.source << out;
    EXPECT_LT(static_cast<std::size_t>(rss_kb) * 1024, 2 * row.limit) << row.source;
  }
}

TEST(CodecLimits, ConversionsWithinTheLimitSucceed) {
  EXPECT_EQ(run_program("print(len((b'\\xff' * 100000).decode('utf-8', 'backslashreplace')))\n",
                        with_memory(8'000'000))
                .output,
            "400000\n");
  EXPECT_EQ(
      run_program("print(len(('\\U0001f600' * 100000).encode('utf-16')))\n", with_memory(8'000'000))
          .output,
      "400002\n");
}

TEST(CodecLimits, TheAsciiBufferIsCheckedBeforeTheHandler) {
  // The text and its output buffer do not fit together: MemoryError, not the unknown handler.
  std::string src = "t = '\\xe9' * 300000\nr = t.encode('ascii', 'nope')\n";
  EXPECT_TRUE(run_program(src, with_memory(1'000'000)).output.starts_with("MemoryError"));
  EXPECT_EQ(run_program(src, with_memory(4'000'000)).output,
            "LookupError: unknown error handler name 'nope'\n");
}

TEST(CodecLimits, WithoutALimitTheAbsoluteCapHolds) {
  ResourceLimits small_cap;
  small_cap.heap_cap = 64 << 20;
  auto [out, rss_kb] =
      run_in_child("r = (b'\\xff' * 2**24).decode('utf-8', 'backslashreplace')\n", small_cap);
  EXPECT_TRUE(out.starts_with("MemoryError: memory limit exceeded")) << out;
  EXPECT_LT(rss_kb, 128 * 1024);
}

}  // namespace
}  // namespace qor::interp
