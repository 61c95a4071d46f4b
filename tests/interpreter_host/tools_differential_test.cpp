// qor_glob and qor_search on seeded random trees against python3: the sorted glob result equals
// CPython's Path.glob for patterns of literals, *, ? and inner **; the search's lines and
// columns equal a reference built on str.lower().

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "workspace_runner.hpp"

namespace qor::programs {
namespace {

namespace fs = std::filesystem;

// Runs source as a script with arg as its first argument and returns its standard output and
// errors as one text. The exit status is not looked at, so a Python failure shows up as a
// traceback in the compared text. arg stands in single quotes on a shell command line and must
// therefore hold no single quote.
std::string run_python(const std::string& source, const std::string& arg) {
  char name[] = "/tmp/qor-glob-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before the interpreter opens it.
  std::ofstream(name) << source;
  std::string cmd = std::string("/usr/bin/python3 ") + name + " '" + arg + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::remove(name);
  return out;
}

// A tree of up to three levels with names from a small alphabet, so patterns hit often.
void random_tree(std::mt19937& rng, const fs::path& root, int depth, std::string_view letters) {
  std::uniform_int_distribution<int> count(1, 4), letter(0, static_cast<int>(letters.size()) - 1),
      len(1, 3), kind(0, 3), ext(0, 2);
  int n = count(rng);
  for (int i = 0; i < n; ++i) {
    std::string name;
    for (int k = len(rng); k > 0; --k) name += letters[letter(rng)];
    // About one entry in four becomes a directory; at depth 3 only files are made, which ends the
    // recursion.
    bool dir = depth < 3 && kind(rng) == 0;
    if (dir) {
      fs::create_directories(root / name);
      random_tree(rng, root / name, depth + 1, letters);
      continue;
    }
    const char* exts[] = {".py", ".txt", ""};
    name += exts[ext(rng)];
    // A name without an extension can equal a directory or file made earlier in the loop; the
    // first one is kept.
    if (fs::exists(root / name)) continue;
    std::string body;
    std::uniform_int_distribution<int> ch(0, 7);
    // Both cases of a and b give matches that depend on case, while \r and \n drawn apart give
    // \r\n endings, lone \r characters and last lines without a newline. The stream is binary so
    // these bytes stay as drawn.
    const char alphabet[] = {'a', 'b', 'A', 'B', ' ', '\n', '\r', 'x'};
    for (int k = 0; k < 40; ++k) body += alphabet[ch(rng)];
    std::ofstream(root / name, std::ios::binary) << body;
  }
}

std::string random_pattern(std::mt19937& rng, std::string_view letters) {
  const std::vector<std::string> parts = {"*", "?",    "*.py", "a*", "?b*",   "**",
                                          "b", "a.py", "*a*",  "??", "c?.txt"};
  std::uniform_int_distribution<int> count(1, 3), pick(0, static_cast<int>(parts.size()) - 1);
  std::uniform_int_distribution<int> letter(0, static_cast<int>(letters.size()) - 1);
  int n = count(rng);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string part = parts[pick(rng)];
    if (part == "**" && i == n - 1) part = std::string(1, letters[letter(rng)]) + "*";
    if (!out.empty()) out += "/";
    out += part;
  }
  return out;
}

// The patterns file lies beside the tree, not in it, so no glob can match it. Each printed line
// has the form the workspace program prints, since the two outputs are compared as whole strings.
const char* kPythonGlob = R"(import sys
from pathlib import Path
root = Path(sys.argv[1])
for pattern in open(sys.argv[1] + '/../patterns').read().split('\n'):
    if not pattern:
        continue
    got = sorted(str(p.relative_to(root)) for p in root.glob(pattern))
    print(pattern, got)
)";

TEST(ToolsDifferential, GlobMatchesPathGlob) {
  const std::string letters = "abc";
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    WorkspaceCopy copy;
    random_tree(rng, copy.workspace(), 0, letters);
    std::vector<std::string> patterns;
    for (int i = 0; i < 25; ++i) patterns.push_back(random_pattern(rng, letters));
    {
      // The inner block closes the stream, so the patterns are on disk before Python reads them.
      std::ofstream p(copy.root() / "patterns");
      for (const std::string& s : patterns) p << s << "\n";
    }
    std::string expected = run_python(kPythonGlob, copy.workspace().string());
    std::string program = "patterns = [\n";
    // The patterns can go into quoted literals unescaped because random_pattern builds them
    // without quotes or backslashes.
    for (const std::string& s : patterns) program += "    '" + s + "',\n";
    program +=
        "]\nfor pattern in patterns:\n"
        "    got = sorted(str(p)[len('/workspace/'):] for p in qor_glob(pattern))\n"
        "    print(pattern, got)\n";
    WorkspaceCopy run_copy(copy.workspace());
    WorkspaceOutcome out = run_workspace_program(program, "glob.py", run_copy.workspace());
    EXPECT_EQ(out.text(), expected) << "seed " << seed;
  }
}

const char* kPythonSearch = R"(import sys, os
root = sys.argv[1]
query = 'aB'
for case in (True, False):
    rows = []
    for dirpath, dirs, files in os.walk(root):
        for f in files:
            full = os.path.join(dirpath, f)
            try:
                text = open(full, 'rb').read().decode('utf-8')
            except UnicodeDecodeError:
                continue
            lines = text.split('\n')
            if lines and lines[-1] == '':
                lines.pop()
            for number, line in enumerate(lines, 1):
                if line.endswith('\r') and number <= text.count('\n'):
                    line = line[:-1]
                hay, needle = (line, query) if case else (line.lower(), query.lower())
                at = hay.find(needle)
                if at < 0:
                    continue
                rel = os.path.relpath(full, root)
                rows.append((rel, number, at + 1, line))
    print(case, sorted(rows))
)";

TEST(ToolsDifferential, SearchMatchesALowerCaseReference) {
  const std::string letters = "ab";
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    WorkspaceCopy copy;
    random_tree(rng, copy.workspace(), 0, letters);
    std::string expected = run_python(kPythonSearch, copy.workspace().string());
    // Rows are tuples in the reference's order of path, line, column and text, so both sides sort
    // and print alike. A tree has at most 4*4*4*4 = 256 files of 40 characters, so
    // max_results=100000 cannot cut the list short.
    std::string program =
        "for case in (True, False):\n"
        "    rows = sorted((str(d['path'])[len('/workspace/'):], d['line'], d['column'], "
        "d['text']) for d in qor_search('aB', case_sensitive=case, max_results=100000))\n"
        "    print(case, rows)\n";
    WorkspaceOutcome out = run_workspace_program(program, "search.py", copy.workspace());
    EXPECT_EQ(out.text(), expected) << "seed " << seed;
  }
}

}  // namespace
}  // namespace qor::programs
