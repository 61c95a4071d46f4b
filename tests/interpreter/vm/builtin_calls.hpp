#pragma once
// Tables of builtin calls run as one program through the machine and through python3: each row
// is an expression whose repr (or "Kind: message" of its exception, the kind read off the
// exception's repr) is printed on a line of its own. Rows that differ from CPython 3.11 on
// purpose are checked against their written texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace qor::interp::testing {

// A program printing one line per expression.
inline std::string show_program(const std::vector<std::string>& rows, std::string_view prelude) {
  std::string src(prelude);
  src +=
      "def kind(e):\n"
      "    k = ''\n"
      "    for c in repr(e):\n"
      "        if c == '(':\n"
      "            return k\n"
      "        k += c\n"
      "def show(f):\n"
      "    try:\n"
      "        print(repr(f()))\n"
      "    except Exception as e:\n"
      "        print(kind(e) + ': ' + str(e))\n";
  for (const std::string& r : rows) src += "show(lambda: " + r + ")\n";
  return src;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Every row gives python3's line, and the heap is left as it was found.
inline void expect_rows_like_cpython(const std::vector<std::string>& rows,
                                     std::string_view prelude = "") {
  std::string src = show_program(rows, prelude);
  auto got = run_program(src);
  auto want = lines_of(python_oracle(src));
  auto have = lines_of(got.output);
  ASSERT_EQ(want.size(), rows.size()) << "python3 failed on the table:\n" << src;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(i < have.size() ? have[i] : std::string("<missing>"), want[i]) << rows[i];
  }
  EXPECT_EQ(have.size(), rows.size()) << got.output;
  EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked";
}

struct OwnRow {
  std::string expr;
  std::string line;
};

// Rows whose texts are this interpreter's own.
inline void expect_own_rows(const std::vector<OwnRow>& rows, std::string_view prelude = "") {
  std::vector<std::string> exprs;
  for (const OwnRow& r : rows) exprs.push_back(r.expr);
  auto got = run_program(show_program(exprs, prelude));
  auto have = lines_of(got.output);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(i < have.size() ? have[i] : std::string("<missing>"), rows[i].line) << rows[i].expr;
  }
  EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked";
}

}  // namespace qor::interp::testing
