// The program corpus as one test executable: one test per `<name>.py` below tests/programs,
// each comparing what the program printed (and its uncaught exception) with `<name>.expected`.
// Run one case with --gtest_filter=Programs.basics/functions; reproduce it with qor-run-program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "program_runner.hpp"
#include "support/expected_unsupported.hpp"
#include "workspace_runner.hpp"

namespace {

using qor::programs::CorpusCase;

// The output lines that answer "not supported yet" today, as "<program>: <line>", one a line. A
// program's .expected shows such a line as it is; the list makes it fail loudly when it starts
// working (delete the line here and update the .expected), and a program whose output answers
// so without being listed fails as a regression, even when its .expected was written to match.
const std::vector<std::string_view> kExpectedUnsupported = {};

std::vector<std::string> unsupported_lines(const std::string& name, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (qor::testing::answers_not_supported_yet(line)) out.push_back(name + ": " + line);
  }
  return out;
}

// The listed lines of one program, and those it printed, agree.
void expect_listed_unsupported(const std::string& name, const std::string& text) {
  std::multiset<std::string> listed, printed;
  for (std::string_view entry : kExpectedUnsupported) {
    if (entry.starts_with(name + ": ")) listed.emplace(entry);
  }
  for (std::string& line : unsupported_lines(name, text)) printed.insert(std::move(line));
  for (const std::string& line : printed) {
    EXPECT_TRUE(listed.contains(line))
        << line << "\n  answers \"not supported yet\" but is not on kExpectedUnsupported";
  }
  for (const std::string& line : listed) {
    EXPECT_TRUE(printed.contains(line))
        << line << "\n  works now: delete it from kExpectedUnsupported";
  }
}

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
    expect_listed_unsupported(case_.name, got_text);
  }

 private:
  CorpusCase case_;
};

// Entries of kExpectedUnsupported whose program is not in the corpus.
class StaleEntries : public testing::Test {
 public:
  explicit StaleEntries(std::vector<std::string> stale) : stale_(std::move(stale)) {}
  void TestBody() override {
    for (const std::string& entry : stale_) {
      ADD_FAILURE() << entry << "\n  names no program of the corpus: delete it from "
                    << "kExpectedUnsupported";
    }
  }

 private:
  std::vector<std::string> stale_;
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
  // Every entry of the list names a program of the corpus, so none outlives its program.
  std::set<std::string> names;
  for (const CorpusCase& c : cases) names.insert(c.name);
  std::vector<std::string> stale;
  for (std::string_view entry : kExpectedUnsupported) {
    std::string_view name = entry.substr(0, entry.find(": "));
    if (!names.contains(std::string(name))) stale.emplace_back(entry);
  }
  testing::RegisterTest("ProgramsExpectedUnsupported", "NamesCorpusPrograms", nullptr, nullptr,
                        __FILE__, __LINE__,
                        [stale]() -> testing::Test* { return new StaleEntries(stale); });
  for (const CorpusCase& c : cases) {
    testing::RegisterTest("Programs", c.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [c]() -> testing::Test* { return new ProgramCase(c); });
  }
  return RUN_ALL_TESTS();
}
