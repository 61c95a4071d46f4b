// Token boundaries and node ranges of the parser against CPython's tokenize and ast modules over
// the local standard library. ctest runs a fixed sample of the files; with QOR_STDLIB_ALL=1 in
// the environment every file is compared (tools/run_stdlib_oracle.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "dump.hpp"
#include "qor/interpreter/front/parse.hpp"
#include "qor/interpreter/front/parse/token.hpp"

namespace qor::interp {
namespace {

namespace fs = std::filesystem;

const char* kStdlib = "/usr/lib/python3.11";

// The test registration names the source tree; __FILE__ may be relative to the build folder when
// the compiler cache rewrites paths.
std::string tools_dir() {
  const char* root = std::getenv("QOR_SOURCE_DIR");
  return (fs::path(root ? root : ".") / "tests/interpreter/parse/tools").string();
}

std::vector<std::string> stdlib_files() {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kStdlib, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".py")
      files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> selected_files() {
  std::vector<std::string> all = stdlib_files();
  const char* full = std::getenv("QOR_STDLIB_ALL");
  if (full && std::string(full) == "1") return all;
  // A fixed spread over the library: every 7th file, plus a few with dense syntax.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size(); i += 7) out.push_back(all[i]);
  for (const char* name : {"/test/test_patma.py", "/test/test_grammar.py", "/typing.py",
                           "/test/test_fstring.py", "/ast.py", "/argparse.py"}) {
    std::string p = std::string(kStdlib) + name;
    if (fs::exists(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Runs the oracle script over the files in batches; maps each file to its lines, or to an
// empty vector with `skipped` set when CPython could not use the file.
struct OracleOutput {
  std::map<std::string, std::vector<std::string>> lines;
  std::map<std::string, bool> skipped;
};

OracleOutput run_oracle(const std::string& mode, const std::vector<std::string>& files) {
  OracleOutput out;
  for (std::size_t i = 0; i < files.size(); i += 200) {
    std::string cmd = "/usr/bin/python3 " + tools_dir() + "/oracle_dump.py " + mode;
    for (std::size_t j = i; j < std::min(files.size(), i + 200); ++j) cmd += " '" + files[j] + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string current;
    char buf[65536];
    std::string pending;
    while (fgets(buf, sizeof buf, p)) {
      pending += buf;
      if (pending.empty() || pending.back() != '\n') continue;
      pending.pop_back();
      if (pending.rfind("=== ", 0) == 0) {
        current = pending.substr(4);
        out.lines[current];
      } else if (pending.rfind("!!! ", 0) == 0) {
        out.skipped[current] = true;
      } else {
        out.lines[current].push_back(pending);
      }
      pending.clear();
    }
    pclose(p);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first difference, with a little context, or "" when equal.
std::string first_difference(const std::vector<std::string>& want,
                             const std::vector<std::string>& got) {
  std::size_t n = std::min(want.size(), got.size());
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n && want.size() == got.size()) return "";
    if (i < n && want[i] == got[i]) continue;
    std::string msg = fmt::format("line {}:\n", i);
    for (std::size_t k = i > 2 ? i - 2 : 0; k < std::min(i + 3, std::max(want.size(), got.size()));
         ++k)
      msg += fmt::format("  want {:40} got {}\n", k < want.size() ? want[k] : "<none>",
                         k < got.size() ? got[k] : "<none>");
    return msg;
  }
  return "";
}

TEST(StdlibOracle, NodeRangesEqualCPythonAst) {
  std::vector<std::string> files = selected_files();
  ASSERT_FALSE(files.empty());
  OracleOutput oracle = run_oracle("ast", files);
  ASSERT_FALSE(oracle.lines.empty()) << "the oracle script produced nothing";
  int compared = 0, failed = 0;
  for (const std::string& f : files) {
    if (oracle.skipped[f] || !oracle.lines.count(f)) continue;
    std::string text = read_file(f);
    auto parsed = parse_module_source(text);
    ++compared;
    if (!parsed) {
      ++failed;
      ADD_FAILURE() << f << ": rejected: " << parsed.error().message << " at "
                    << parsed.error().start;
      continue;
    }
    std::string diff = first_difference(oracle.lines[f], test::dump_tree(*parsed->module));
    if (!diff.empty()) {
      ++failed;
      ADD_FAILURE() << f << ": " << diff;
    }
    if (failed > 20) break;
  }
  EXPECT_GT(compared, 0);
  std::printf("compared the trees of %d files\n", compared);
}

TEST(StdlibOracle, TokenBoundariesEqualCPythonTokenize) {
  std::vector<std::string> files = selected_files();
  OracleOutput oracle = run_oracle("tokens", files);
  ASSERT_FALSE(oracle.lines.empty());
  int failed = 0, compared = 0;
  for (const std::string& f : files) {
    if (oracle.skipped[f] || !oracle.lines.count(f)) continue;
    ++compared;
    std::string text = read_file(f);
    std::size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    parse::TokenStream ts = parse::tokenize(text, true, skip);
    if (ts.has_error) {
      ++failed;
      ADD_FAILURE() << f << ": " << ts.error.message << " at " << ts.error.start;
      continue;
    }
    std::string diff = first_difference(oracle.lines[f], test::dump_tokens(ts.tokens));
    if (!diff.empty()) {
      ++failed;
      ADD_FAILURE() << f << ": " << diff;
    }
    if (failed > 20) break;
  }
  EXPECT_GT(compared, 0);
  std::printf("compared the tokens of %d files\n", compared);
}

}  // namespace
}  // namespace qor::interp
