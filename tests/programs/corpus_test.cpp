// The program corpus as one test executable: one test per `<name>.py` below tests/programs,
// each comparing what the program printed (and its uncaught exception) with `<name>.expected`.
// Run one case with --gtest_filter=Programs.basics/arith; reproduce it with qor-run-program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "program_runner.hpp"
#include "workspace_runner.hpp"

namespace {

using qor::programs::CorpusCase;

class ProgramCase : public testing::Test {
 public:
  explicit ProgramCase(CorpusCase c) : case_(std::move(c)) {}
  void TestBody() override {
    auto source = qor::programs::read_file(case_.program);
    ASSERT_TRUE(source.has_value()) << "cannot read " << case_.program;
    auto expected = qor::programs::read_file(case_.expected);
    ASSERT_TRUE(expected.has_value()) << "missing expectation " << case_.expected;
    std::filesystem::path tree = case_.program;
    tree.replace_extension(".workspace");
    std::string got_text;
    if (std::filesystem::is_directory(tree)) {
      qor::programs::WorkspaceCopy copy(tree);
      got_text = qor::programs::run_workspace_program(
                     std::move(*source), case_.program.filename().string(), copy.workspace())
                     .text();
    } else {
      got_text =
          qor::programs::run_program(std::move(*source), case_.program.filename().string()).text();
    }
    std::string diff = qor::programs::diff_texts(*expected, got_text);
    EXPECT_TRUE(diff.empty()) << case_.name << ".py differs from its .expected ('-' expected, "
                              << "'+' actual):\n"
                              << diff;
  }

 private:
  CorpusCase case_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* src = std::getenv("QOR_SOURCE_DIR");
  if (!src) {
    std::cerr << "QOR_SOURCE_DIR is not set\n";
    return 2;
  }
  std::filesystem::path root = std::filesystem::path(src) / "tests" / "programs";
  std::vector<CorpusCase> cases = qor::programs::discover_corpus(root);
  if (cases.empty()) {
    std::cerr << "no programs below " << root << "\n";
    return 2;
  }
  for (const CorpusCase& c : cases) {
    testing::RegisterTest("Programs", c.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [c]() -> testing::Test* { return new ProgramCase(c); });
  }
  return RUN_ALL_TESTS();
}
