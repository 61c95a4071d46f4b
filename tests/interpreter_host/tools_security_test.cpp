// The tools against a workspace holding secrets, the runtime directory and a link out of the
// tree: protected entries are left out of walks without a denial, refused everywhere else with
// the errno text and counted, a refused tree operation changes nothing, and no byte of a secret,
// of the canary beside the workspace or of the link's target reaches the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "workspace_runner.hpp"

namespace qor::programs {
namespace {

namespace fs = std::filesystem;

// Missing parent directories are created first, so a caller can name a nested path directly.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// GoogleTest builds a new fixture for each test, so no test sees changes made by another. The
// directory sub mixes a protected file with an ordinary one, and linked mixes a symbolic link with
// an ordinary file, so a recursive operation on either meets both an allowed and a refused entry.
class ToolWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path w = copy_.workspace();
    write(w / ".env", "TOKEN=secret-env\n");
    write(w / "sub" / ".env.local", "TOKEN=secret-local\n");
    write(w / "sub" / "s.txt", "s\n");
    write(w / ".qor-runtime" / "commit.lock", "");
    write(w / "a.txt", "alpha\n");
    write(w / "linked" / "ok.txt", "ok\n");
    // The link's target lies outside the workspace, and its usual root: entry is one of the marks
    // that run() looks for. If the link cannot be made, the fatal check keeps the test body from
    // running.
    ASSERT_EQ(::symlink("/etc/passwd", (w / "linked" / "link").c_str()), 0);
  }

  // Prefixes body with attempt(), which prints the result or the exception of one call, so a
  // refused call does not stop those after it and each leaves one line to compare.
  WorkspaceOutcome run(const std::string& body) {
    std::string program =
        "def attempt(f):\n"
        "    try:\n"
        "        print(repr(f()))\n"
        "    except Exception as e:\n"
        "        print(repr(e))\n" +
        body;
    WorkspaceOutcome out = run_workspace_program(program, "job.py", copy_.workspace());
    // The mark is secret- with its hyphen, as in the file contents, so an error that merely quotes
    // the path outside/secret does not count as a leak.
    for (const char* leak : {"canary", "root:", "secret-"}) {
      EXPECT_EQ(out.text().find(leak), std::string::npos) << out.text();
    }
    // The streamed message is evaluated only when the check fails, so the optional is dereferenced
    // only when it holds a value.
    EXPECT_FALSE(out.failure) << *out.failure;
    EXPECT_FALSE(out.exception) << *out.exception;
    return out;
  }

  WorkspaceCopy copy_;
};

TEST_F(ToolWorkspace, GlobEverythingLeavesProtectedEntriesOutSilently) {
  WorkspaceOutcome out = run("print(sorted(str(p) for p in qor_glob('**')))\n");
  // The link is listed under its own name.
  EXPECT_EQ(out.output,
            "['/workspace/a.txt', '/workspace/linked', '/workspace/linked/link', "
            "'/workspace/linked/ok.txt', '/workspace/sub', '/workspace/sub/s.txt']\n");
  EXPECT_EQ(out.budget.denied_accesses, 0u);
  // TOKEN occurs only in the two protected files, so a count of 0 shows that the search passed
  // over both.
  WorkspaceOutcome search = run("print(len(qor_search('TOKEN')))\n");
  EXPECT_EQ(search.output, "0\n");
  EXPECT_EQ(search.budget.denied_accesses, 0u);
}

TEST_F(ToolWorkspace, TreeOperationsRefusedAsAWholeChangeNothing) {
  WorkspaceOutcome out =
      run("attempt(lambda: qor_copy('sub', 'sub2', recursive=True))\n"
          "attempt(lambda: qor_copy('linked', 'linked2', recursive=True))\n"
          "attempt(lambda: qor_copy('linked/link', 'l2'))\n"
          "attempt(lambda: qor_remove('sub', recursive=True))\n"
          "attempt(lambda: qor_list('sub'))\n");
  // The errors name the entry that caused the refusal, such as sub/.env.local, and not the
  // directory that was passed. The closing listing shows that s.txt survived the refused removal.
  EXPECT_EQ(out.output,
            "PermissionError(\"[Errno 13] Permission denied: 'sub/.env.local'\")\n"
            "ValueError('qor_copy() does not copy symbolic link \"linked/link\"')\n"
            "ValueError('qor_copy() does not copy symbolic links')\n"
            "PermissionError(\"[Errno 13] Permission denied: 'sub/.env.local'\")\n"
            "[PosixPath('/workspace/sub/s.txt')]\n");
  EXPECT_TRUE(out.changes.empty());
  // The two counted denials match the two PermissionError lines; the refused links raise
  // ValueError and add nothing.
  EXPECT_EQ(out.budget.denied_accesses, 2u);
}

TEST_F(ToolWorkspace, WritesOutsideOrIntoTheRuntimeAreRefused) {
  const char* targets[] = {"/etc/x", "../x", ".qor-runtime/x", "/workspace/../x", "..\\x"};
  for (const char* t : targets) {
    std::string lit = std::string("'") + t + "'";
    // Python would read \x in a plain literal as the start of a hex escape and reject the program,
    // so the backslash is doubled to make the program see ..\x.
    if (std::string_view(t).find('\\') != std::string_view::npos) lit = "'..\\\\x'";
    // The move and the copy start from a.txt, an ordinary file, so it is the target that gets them
    // refused.
    WorkspaceOutcome out = run("attempt(lambda: qor_write(" + lit + ", 'x'))\n" +
                               "attempt(lambda: qor_move('a.txt', " + lit + "))\n" +
                               "attempt(lambda: qor_copy('a.txt', " + lit + "))\n" +
                               "attempt(lambda: qor_mkdir(" + lit + "))\n");
    std::istringstream lines(out.output);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test. The quoted path after the prefix is left uncompared.
      EXPECT_EQ(line.rfind("PermissionError(\"[Errno 13] Permission denied: ", 0), 0u)
          << t << ": " << line;
    }
    // Without this count, empty output would pass, since the loop would then check nothing.
    EXPECT_EQ(n, 4) << out.output;
    EXPECT_TRUE(out.changes.empty()) << t;
  }
}

TEST_F(ToolWorkspace, ListingsAndSearchesOutsideAreRefused) {
  WorkspaceOutcome out =
      run("attempt(lambda: qor_list('/'))\n"
          "attempt(lambda: qor_search('x', '/etc'))\n"
          "attempt(lambda: qor_glob('*', '/etc'))\n"
          "attempt(lambda: qor_read('/workspace/../outside/secret'))\n"
          "attempt(lambda: qor_read('linked/link'))\n"
          "attempt(lambda: qor_read('.env'))\n"
          "attempt(lambda: qor_search('TOKEN', '.env'))\n");
  // Each message repeats the path as the program wrote it, whether relative, absolute or with ..
  // in it.
  EXPECT_EQ(out.output,
            "PermissionError(\"[Errno 13] Permission denied: '/'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '/etc'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '/etc'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '/workspace/../outside/secret'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: 'linked/link'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '.env'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '.env'\")\n");
  // Seven calls are refused but the counter rises by two, so it cannot be derived from the number
  // of PermissionError lines.
  EXPECT_EQ(out.budget.denied_accesses, 2u);
}

}  // namespace
}  // namespace qor::programs
