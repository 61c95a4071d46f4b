// The traceback of an exception that leaves a function called from native code (a sort or
// min/max key, a map callback): every frame from the module down to the raise, each at the
// position python3 gives it (the key's frame, then the builtin's call site in its caller). map
// and filter here run their callbacks when they are called (python3: when they are iterated), so
// their callers' entries are checked on their own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"
#include "qor/interpreter/embed/run_progress.hpp"

namespace qor::interp {
namespace {

std::string fmt_row(const std::string& name, uint32_t line, uint32_t col, uint32_t end_line,
                    uint32_t end_col) {
  return name + " " + std::to_string(line) + " " + std::to_string(col) + " " +
         std::to_string(end_line) + " " + std::to_string(end_col);
}

// "name line column end_line end_column" per traceback entry, outermost first.
std::vector<std::string> our_traceback(const std::string& source) {
  auto prepared = prepare_program(source, "job.py", {});
  if (!prepared) {
    ADD_FAILURE() << "preparation failed: " << prepared.error().summary();
    return {};
  }
  PrintWriter print = PrintWriter::collect_text();
  ProgressEvent ev = start_run(std::move(*prepared), {}, ResourceLimits{}, print);
  if (!ev.is<event::Error>()) {
    ADD_FAILURE() << "the run did not fail";
    return {};
  }
  std::vector<std::string> out;
  for (const StackFrame& f : ev.as<event::Error>().exception.traceback) {
    out.push_back(fmt_row(f.frame_name.value_or("?"), f.start.line, f.start.column, f.end.line,
                          f.end.column));
  }
  return out;
}

// The same rows from python3 (its columns are 0-based byte offsets; the sources here are ASCII).
std::vector<std::string> python_traceback(const std::string& source) {
  char path[] = "/tmp/qor_key_tb_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {"mkstemp failed"};
  {
    std::ofstream f(path);
    f << source;
  }
  close(fd);
  std::string cmd = std::string(
                        "/usr/bin/python3 -c \"import sys, traceback\n"
                        "src = open(sys.argv[1]).read()\n"
                        "try:\n"
                        "    exec(compile(src, 'job.py', 'exec'), {'__name__': '__main__'})\n"
                        "except BaseException as e:\n"
                        "    for s in traceback.extract_tb(e.__traceback__)[1:]:\n"
                        "        print(s.name, s.lineno, s.colno + 1, s.end_lineno, "
                        "s.end_colno + 1)\" ") +
                    path;
  std::vector<std::string> rows;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 512> buf;
    while (fgets(buf.data(), buf.size(), p)) {
      std::string line(buf.data());
      if (!line.empty() && line.back() == '\n') line.pop_back();
      rows.push_back(line);
    }
    pclose(p);
  }
  unlink(path);
  return rows;
}

TEST(KeyTraceback, ExceptionsLeavingKeysCarryEveryFrameLikeCPython) {
  const char* const programs[] = {
      // a key function raising inside sorted inside a function
      "def key(x):\n"
      "    return 10 // x\n"
      "def order(xs):\n"
      "    return sorted(xs, key=key)\n"
      "print(order([3, 0, 1]))\n",
      // a lambda key of list.sort, the error raised one call further in
      "def check(x):\n"
      "    if x > 2:\n"
      "        return [][x]\n"
      "    return x\n"
      "xs = [1, 2, 3]\n"
      "xs.sort(key=lambda v: check(v))\n",
      // min and max keys, and a key that sorts with a key of its own
      "def inner(r):\n"
      "    return sorted(r, key=lambda v: v.missing)\n"
      "print(max([[1], [2]], key=inner))\n",
      "def g(x):\n"
      "    return {}[x]\n"
      "print(min([4, 5],\n"
      "          key=g))\n",
  };
  for (const char* src : programs) {
    std::vector<std::string> want = python_traceback(src);
    ASSERT_FALSE(want.empty()) << "python3 gave no traceback for:\n" << src;
    EXPECT_EQ(our_traceback(src), want) << src;
  }
}

TEST(KeyTraceback, CallbacksOfMapAndFilterNameTheirCallSite) {
  EXPECT_EQ(our_traceback("def neg(x):\n"
                          "    return -x\n"
                          "m = map(neg, [1, 'a'])\n"
                          "print(list(m))\n"),
            (std::vector<std::string>{"<module> 3 5 3 23", "neg 2 12 2 14"}));
  EXPECT_EQ(our_traceback("def odd(x):\n"
                          "    return x % 2\n"
                          "def keep(xs):\n"
                          "    return list(filter(odd, xs))\n"
                          "keep([1, None])\n"),
            (std::vector<std::string>{"<module> 5 1 5 16", "keep 4 17 4 32", "odd 2 12 2 17"}));
}

}  // namespace
}  // namespace qor::interp
