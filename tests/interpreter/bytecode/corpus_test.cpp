// Every file of the local standard library that the front end accepts compiles, and the code of
// the module and of every function passes the independent path check (decodable, consistent
// depths on every path, rows and handlers in range). Run under the sanitizer build too.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "compile_fixture.hpp"
#include "verify.hpp"

namespace qor::interp::test {
namespace {

namespace fs = std::filesystem;

TEST(Corpus, StandardLibraryCompilesToConsistentCode) {
  const char* root = "/usr/lib/python3.11";
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".py")
      files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 100u);
  std::size_t prepared = 0, compiled = 0, functions = 0;
  std::map<std::string, int> errors;
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Compiled c = compile_text(ss.str());
    if (!c.front_end_error.empty()) continue;
    ++prepared;
    if (!c.ok()) {
      ++errors[c.error->message];
      continue;
    }
    ++compiled;
    std::string bad = verify_code(c.code());
    EXPECT_EQ(bad, "") << path << " (module)";
    for (std::size_t i = 0; i < c.module->functions.size(); ++i) {
      ++functions;
      std::string fbad = verify_code(c.function(i));
      EXPECT_EQ(fbad, "") << path << " function " << i << " "
                          << c.interns.get_str(c.module->functions[i].name.name);
    }
  }
  // The library is far from the sandbox's subset, but a good share of it gets through.
  EXPECT_GT(prepared, 50u);
  // The one refusal in the library: test/ann_module2.py rebinds __annotations__ at module level.
  const std::map<std::string, int> expected = {
      {"cannot reassign read-only module attribute '__annotations__'", 1}};
  EXPECT_EQ(errors, expected);
  std::printf("%zu files, %zu prepared, %zu compiled, %zu functions\n", files.size(), prepared,
              compiled, functions);
}

}  // namespace
}  // namespace qor::interp::test
