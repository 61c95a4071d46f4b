// The in-process run loop: one outcome or one failure per run, with the tools as the program's
// functions, name lookups answered undefined, the OS-call budget shared by tools and OS calls,
// the result and output limits, and compile failures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "in_process_fixture.hpp"

namespace qor::host {
namespace {

using interp::PlumoObject;
namespace plumo = interp::plumo;

// GoogleTest builds a new fixture object for each test, so every test starts from its own
// workspace copy and leaves nothing to the next.
class InProcess : public ::testing::Test {
 protected:
  // The "alpha\n" written here is 6 bytes, a size that the counter expectations below rely on.
  void SetUp() override {
    std::ofstream(copy_.workspace() / "a.txt", std::ios::binary) << "alpha\n";
  }
  testing::InProcessRun run(std::string program, const ExecutionLimits& limits = {}) {
    OsBridgeConfig config = OsBridgeConfig::create("/workspace");
    config.limits = limits;
    return testing::run_in_process_on(std::move(program), copy_.workspace(), config);
  }
  // A run that completes gives "completed", so a comparison with an expected failure text fails
  // readably instead of reading an error that is not there.
  std::string failure(std::string program, const ExecutionLimits& limits = {}) {
    auto r = run(std::move(program), limits);
    if (r.outcome) return "completed";
    return r.outcome.error().display();
  }
  programs::WorkspaceCopy copy_;
};

TEST_F(InProcess, CompletesWithOutputResultAndCounters) {
  auto r =
      run("print(qor_read('a.txt'), end='')\n"
          "from pathlib import Path\n"
          "Path('b.txt').write_text('bee')\n"
          "qor_write('c.txt', 'sea')\n"
          "[qor_read('b.txt'), len(qor_list())]\n");
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  EXPECT_EQ(r.outcome->stdout_text, "alpha\n");
  // The value of the program's last expression is the run's result, here the text of b.txt and the
  // number of files listed.
  EXPECT_EQ(r.outcome->result.debug_text(), PlumoObject(plumo::List{[] {
                                              std::vector<PlumoObject> v;
                                              v.push_back(PlumoObject::str("bee"));
                                              v.push_back(PlumoObject::integer(3));
                                              return v;
                                            }()})
                                                .debug_text());
  const EffectCounters& c = r.outcome->counters;
  // Three tool calls besides the listing and one write_text make 5 calls. Reads are 6 bytes of
  // a.txt and 3 of b.txt, writes are 3 bytes each for b.txt and c.txt, and the listing sees three
  // files.
  EXPECT_EQ(c.os_calls, 5u);
  EXPECT_EQ(c.read_bytes, 9u);
  EXPECT_EQ(c.write_bytes, 6u);
  EXPECT_EQ(c.directory_entries, 3u);
  EXPECT_EQ(c.output_bytes, 6u);
  EXPECT_EQ(c.denied_accesses, 0u);
  EXPECT_EQ(r.changes, (std::vector<std::string>{"create b.txt", "create c.txt"}));
}

TEST_F(InProcess, NameLookupsAreUndefinedAndCatchable) {
  auto r =
      run("try:\n    nowhere\nexcept NameError as e:\n    print(e)\n"
          "'after'\n");
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  EXPECT_EQ(r.outcome->stdout_text, "name 'nowhere' is not defined\n");
  EXPECT_EQ(r.outcome->result, PlumoObject::str("after"));
  // Left uncaught, the same error ends the run, and the failure carries the full traceback with
  // the source line and its underline.
  EXPECT_EQ(failure("nowhere\n"),
            "Plumo Runtime failure: Traceback (most recent call last):\n"
            "  File \"<qor>\", line 1, in <module>\n"
            "    nowhere\n"
            "    ~~~~~~~\n"
            "NameError: name 'nowhere' is not defined");
}

// The name is bound, so the lookup succeeds and the call is what fails. It ends the run as
// unsupported and is not raised as an exception inside the program.
TEST_F(InProcess, AFunctionThatIsNotAToolEndsTheRun) {
  programs::WorkspaceCopy copy;
  auto r = testing::run_on_workspace(copy.workspace(), [](vfs::Overlay& overlay) {
    ToolFunctions inputs;
    inputs.names = {"other"};
    inputs.functions.emplace_back(plumo::Function{"other", std::nullopt});
    return detail::run_with_inputs("other(1)\n", std::move(inputs), overlay,
                                   OsBridgeConfig::create("/workspace"));
  });
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().display(), "unsupported Plumo external function call");
}

TEST_F(InProcess, ToolsAndOsCallsShareTheOsCallBudget) {
  ExecutionLimits l;
  l.max_os_calls = 2;
  EXPECT_EQ(failure("qor_read('a.txt')\nqor_list()\nqor_write('x', 'y')\n", l),
            "execution budget failure: OS calls limit exceeded: 3 > 2");
  // The read is call 1, exists() is call 2 and the write is call 3, so one counter serves both
  // routes.
  EXPECT_EQ(failure("from pathlib import Path\nqor_read('a.txt')\nPath('a.txt').exists()\n"
                    "qor_write('x', 'y')\n",
                    l),
            "execution budget failure: OS calls limit exceeded: 3 > 2");
  // The refused third call wrote nothing.
  auto r = run("qor_read('a.txt')\nqor_list()\nqor_write('x', 'y')\n", l);
  EXPECT_TRUE(r.changes.empty());
  // qor_patch makes a read and a write of the bridge but counts one call.
  auto p = run("qor_patch('a.txt', 'al', 'AL')\n", l);
  ASSERT_TRUE(p.outcome) << p.outcome.error().display();
  EXPECT_EQ(p.outcome->counters.os_calls, 1u);
  EXPECT_EQ(p.outcome->result, PlumoObject::integer(1));
}

TEST_F(InProcess, ResultBytesLimit) {
  ExecutionLimits l;
  // This list measures 219 bytes, so 218 is the largest limit that refuses it and 219 the smallest
  // that lets it through.
  l.max_result_bytes = 218;
  EXPECT_EQ(failure("['abc', 1]\n", l),
            "execution budget failure: result bytes limit exceeded: 219 > 218");
  l.max_result_bytes = 219;
  auto r = run("['abc', 1]\n", l);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  EXPECT_EQ(r.outcome->counters.result_bytes, 219u);
}

TEST_F(InProcess, CompileFailures) {
  std::string text = failure("x = (\n");
  // Only the prefix and the exception name are checked, which leaves the wording of the syntax
  // error open.
  EXPECT_EQ(text.rfind("Plumo Compile failure: ", 0), 0u) << text;
  EXPECT_NE(text.find("SyntaxError"), std::string::npos) << text;
}

TEST_F(InProcess, PrintPastTheOutputLimitRaisesMemoryErrorInTheProgram) {
  ExecutionLimits l;
  l.max_output_bytes = 10;
  // The first print uses 6 of the 10 bytes, newline included. The second fails on its 8
  // characters, before its newline is counted: 6 + 8 = 14. The program catches the error and
  // returns its text.
  auto r =
      run("print('12345')\n"
          "try:\n    print('abcdefgh')\n    m = 'printed'\n"
          "except MemoryError as e:\n    m = str(e)\n"
          "m\n",
          l);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  // Nothing of the refused print is kept, and the output counter stays at 6.
  EXPECT_EQ(r.outcome->stdout_text, "12345\n");
  EXPECT_EQ(r.outcome->counters.output_bytes, 6u);
  EXPECT_EQ(r.outcome->result.debug_text(),
            PlumoObject::str("memory limit exceeded: 14 bytes > 10 bytes").debug_text());
  // Uncaught, the MemoryError is an ordinary runtime failure of the program and not a budget
  // failure.
  EXPECT_EQ(failure("print('x' * 20)\n", l).rfind("Plumo Runtime failure: ", 0), 0u);
}

TEST_F(InProcess, ExceptionBytesLimit) {
  ExecutionLimits l;
  l.max_exception_bytes = 100;
  // The message alone is 200 characters against a limit of 100, so a budget failure is reported in
  // place of the exception. Its exact size is left open.
  EXPECT_EQ(failure("raise ValueError('v' * 200)\n", l)
                .rfind("execution budget failure: exception bytes limit exceeded: ", 0),
            0u);
}

TEST_F(InProcess, DeniedAccessesAreReturnedInOrder) {
  // The file must exist before run() captures the workspace. The program then attempts a read and
  // a write of it, and catches both refusals.
  std::ofstream(copy_.workspace() / ".env", std::ios::binary) << "TOKEN=x\n";
  auto r =
      run("def attempt(f):\n    try:\n        f()\n    except PermissionError as e:\n"
          "        print(e)\n"
          "attempt(lambda: qor_read('.env'))\nattempt(lambda: qor_write('.env', 'y'))\n");
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  EXPECT_EQ(r.outcome->stdout_text,
            "[Errno 13] Permission denied: '.env'\n[Errno 13] Permission denied: '.env'\n");
  // Both refusals are recorded although the program caught them and completed.
  ASSERT_EQ(r.outcome->denied_accesses.size(), 2u);
  EXPECT_EQ(r.outcome->counters.denied_accesses, 2u);
  EXPECT_TRUE(r.changes.empty());
}

// What CPython prints for `program` run in a fresh temporary directory.
std::string cpython_output(const std::string& program) {
  char dir[] = "/tmp/qor-in-process-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return "(mkdtemp failed)";
  std::filesystem::path script = std::filesystem::path(dir) / "program.py";
  std::ofstream(script) << program;
  // The program uses relative paths, so the cd keeps its files in the temporary directory that is
  // removed below. Python's errors are captured too, so they show in a mismatch.
  std::string cmd = std::string("cd ") + dir + " && /usr/bin/python3 program.py 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

// A text write answers the number of code points written, as len() counts them: texts of every
// length up to 40 with one- to four-byte characters at every position against the word
// boundaries of the count, written in pieces, whole and appended.
TEST_F(InProcess, TextWritesAnswerTheirLengthInCodePoints) {
  // A step of 5 over 8 pieces visits every piece in any 8 positions: for n = 8 and shift 0 the
  // indices are 0, 5, 2, 7, 4, 1, 6, 3. That gives 3 * 820 = 2460 code points, and the 100 texts
  // of 100 add 10000. With the final append of 200 the counts sum to 12660.
  const std::string program =
      "from pathlib import Path\n"
      "pieces = ['a', '\u00e9', '\u20ac', '\U0001F600', '\u00df', '\\n', '\u0800', '\u07ff']\n"
      "texts = []\n"
      "for n in range(41):\n"
      "    for shift in range(3):\n"
      "        texts.append(''.join(pieces[(i * 5 + n + shift) % 8] for i in range(n)))\n"
      "for k in range(100):\n"
      "    texts.append('x' * k + pieces[3 + k % 5] + 'y' * (99 - k))\n"
      "counts = []\n"
      "with open('out.txt', 'w') as f:\n"
      "    for t in texts:\n"
      "        counts.append(f.write(t))\n"
      "with open('out.txt', 'a') as f:\n"
      "    counts.append(f.write(texts[-1] + texts[-2]))\n"
      "print(counts == [len(t) for t in texts] + [len(texts[-1] + texts[-2])])\n"
      "print(sum(counts), counts[-4:])\n"
      "print(Path('whole.txt').write_text(''.join(texts)))\n"
      "print(len(open('out.txt').read()), len(Path('whole.txt').read_text()))\n";
  auto r = run(program);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  EXPECT_EQ(r.outcome->stdout_text, cpython_output(program));
  // Both sides could agree on "False", so the first line, which compares the counts with len(),
  // must also be True.
  EXPECT_EQ(r.outcome->stdout_text.substr(0, 5), "True\n");
}

}  // namespace
}  // namespace qor::host
