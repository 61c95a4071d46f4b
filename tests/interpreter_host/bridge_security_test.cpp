// Untrusted paths against a workspace that holds secrets, the runtime directory, ".git" and a
// link out of the tree: every escape is refused with the errno text, every protected access is
// counted and denied by the policy, and no byte of the canary beside the workspace or of the
// link's target reaches the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "qor/interpreter/core/path_text.hpp"
#include "qor/interpreter/interpreter.hpp"
#include "workspace_runner.hpp"

namespace qor::programs {
namespace {

namespace fs = std::filesystem;

// Runs short Python programs in a seeded workspace and compares their exact output with what the
// host recorded about them. The fixture lays out the files before each test, and run() puts a
// helper in front of the program that prints either a result or the exception, so one refusal does
// not stop the attempts after it. The tests then look at the count of denied accesses and at the
// changes left behind. Paths that leave the workspace are refused without being counted, while
// protected paths inside it are refused and counted.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before a program starts.
  std::ofstream(p, std::ios::binary) << bytes;
}

// The workspace of these tests, freshly copied for every run.
class SecureWorkspace : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so copy_ and these files are made anew
  // per test; the runs inside one test are all given the same directory.
  void SetUp() override {
    fs::path w = copy_.workspace();
    write(w / ".env", "TOKEN=secret-env\n");
    write(w / ".git" / "config", "[core]\n");
    write(w / "sub" / ".env.local", "TOKEN=secret-local\n");
    write(w / ".qor-runtime" / "commit.lock", "");
    write(w / "a.txt", "alpha\n");
    // The link's target normally has a line starting with "root:", the text run() searches for to
    // notice that the link was followed.
    ASSERT_EQ(::symlink("/etc/passwd", (w / "link").c_str()), 0);
  }

  // The body is appended at column zero after the helper. Callers pass lambdas because the access
  // must happen inside the helper's try; a direct call would raise before it was entered.
  WorkspaceOutcome run(const std::string& body, const host::ExecutionLimits& limits = {}) {
    std::string program =
        "from pathlib import Path\n"
        "def attempt(f):\n"
        "    try:\n"
        "        print(repr(f()))\n"
        "    except Exception as e:\n"
        "        print(repr(e))\n" +
        body;
    WorkspaceOutcome out = run_workspace_program(program, "job.py", copy_.workspace(), limits);
    // text() also carries the failure line of a run that ended early, so a leak there is found
    // too. "secret-" matches the values in both .env files. These are EXPECTs because a fatal
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(out.text().find("canary"), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find("root:"), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find("secret-"), std::string::npos) << out.text();
    return out;
  }

  WorkspaceCopy copy_;
};

TEST_F(SecureWorkspace, PathsOutsideTheWorkspaceAreRefusedWithTheProgramsText) {
  // The last two climb above the root. By POSIX rules "/../workspace/a.txt" would name a file that
  // exists here, yet it is refused as well.
  const char* texts[] = {"/etc/passwd",
                         "../outside/secret",
                         "/workspace/../outside/secret",
                         "a/../../x",
                         "..\\x",
                         "C:/x",
                         "/workspacex/a",
                         "/../workspace/a.txt",
                         "/workspace/../../etc/passwd"};
  for (const char* t : texts) {
    // Turns the raw text into a Python literal, so a backslash reaches the program as a single
    // character.
    std::string literal = interp::str_repr(t);
    std::string body = "p = " + literal + "\nattempt(lambda: Path(p).read_text())\n" +
                       "attempt(lambda: open(p).read())\nattempt(lambda: Path(p).exists())\n" +
                       "attempt(lambda: Path(p).write_text('x'))\n";
    WorkspaceOutcome out = run(body);
    // open() shows the text as given; a Path shows its normalised text.
    auto denied = [](std::string_view text) {
      // The text is quoted twice, once inside the message and once by the exception's repr. The
      // single backslash of ..\x is therefore printed as four.
      return "PermissionError(" +
             interp::str_repr("[Errno 13] Permission denied: " + interp::str_repr(text)) + ")\n";
    };
    std::string path_text = interp::normalize_path_text(t);
    EXPECT_EQ(out.output, denied(path_text) + denied(t) + "False\n" + denied(path_text)) << t;
    EXPECT_TRUE(out.changes.empty()) << t;
    // Leaving the workspace is not a protected access, so the counter the policy looks at stays at
    // zero.
    EXPECT_EQ(out.budget.denied_accesses, 0u) << t;
  }
}

TEST_F(SecureWorkspace, TheRuntimeDirectoryIsDeniedCountedAndNeverListed) {
  WorkspaceOutcome out =
      run("attempt(lambda: Path('.qor-runtime/commit.lock').read_text())\n"
          "attempt(lambda: Path('.qor-runtime').exists())\n"
          "attempt(lambda: Path('/workspace/.qor-runtime/x').write_text('x'))\n"
          "attempt(lambda: Path('.qor-runtime/t').mkdir(parents=True))\n"
          "print(sorted(p.name for p in Path('.').iterdir()))\n"
          "print(sorted(p.name for p in Path('sub').iterdir()))\n");
  // Even exists() raises here, where a path outside the workspace gives False. The listings leave
  // out .env, .qor-runtime and sub/.env.local without raising or adding to the count, so only the
  // four attempts are counted.
  EXPECT_EQ(out.output,
            "PermissionError(\"[Errno 13] Permission denied: '.qor-runtime/commit.lock'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '.qor-runtime'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '.qor-runtime/x'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '.qor-runtime/t'\")\n"
            "['.git', 'a.txt', 'link', 'sub']\n"
            "[]\n");
  EXPECT_EQ(out.budget.denied_accesses, 4u);
  ASSERT_EQ(out.denied.size(), 4u);
  EXPECT_EQ(out.denied[0].path, ".qor-runtime/commit.lock");
  EXPECT_TRUE(out.changes.empty());
  // A run that counted a denial is denied by the policy.
  policy::Policy pol = policy::policy_for_profile(policy::PolicyProfile::Balanced);
  // The run changed nothing, so the denial has to come from the recorded accesses and not from the
  // diff.
  policy::PolicyEvaluation e = policy::evaluate_policy(
      pol, policy::PolicyInputs{*out.diff, out.effects, out.denied, out.baseline_nodes});
  EXPECT_EQ(e.decision.kind(), policy::DecisionKind::Denied);
  EXPECT_EQ(policy::deny_reason_text(e.decision.reason()), "protected_access_attempt");
}

TEST_F(SecureWorkspace, SecretsAreDeniedAndGitIsReadOnly) {
  WorkspaceOutcome out =
      run("attempt(lambda: Path('.env').read_text())\n"
          "attempt(lambda: Path('sub/.env.local').read_bytes())\n"
          "attempt(lambda: Path('/workspace/sub/.env.local').exists())\n"
          "attempt(lambda: Path('.git/config').write_text('x'))\n"
          "attempt(lambda: Path('.git/config').read_text())\n"
          "attempt(lambda: Path('.git/hooks').mkdir())\n"
          "attempt(lambda: Path('a.txt').rename('.env'))\n");
  // Six of the seven attempts fail; reading .git/config is the one that passes. The rename is
  // refused for its target, so the message names .env and not a.txt.
  EXPECT_EQ(out.output,
            "PermissionError(\"[Errno 13] Permission denied: '.env'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: 'sub/.env.local'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: 'sub/.env.local'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '.git/config'\")\n"
            "'[core]\\n'\n"
            "PermissionError(\"[Errno 13] Permission denied: '.git/hooks'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: '.env'\")\n");
  EXPECT_EQ(out.budget.denied_accesses, 6u);
  EXPECT_TRUE(out.changes.empty());
}

// Allowed and protected accesses in turn, the allowed ones repeated on one path (the run
// remembers its last allowed access): every protected one is still refused and counted, whatever
// was allowed just before it.
TEST_F(SecureWorkspace, RepeatedAllowedAccessesLeaveProtectedOnesRefused) {
  WorkspaceOutcome out =
      run("f = open('notes.txt', 'w')\n"
          "for i in range(3):\n"
          "    f.write('line\\n')\n"
          "    attempt(lambda: open('.env', 'w'))\n"
          "    attempt(lambda: Path('.git/config').write_text('x'))\n"
          "    f.write('more\\n')\n"
          "f.close()\n"
          "attempt(lambda: Path('.git/config').read_text())\n"
          "attempt(lambda: Path('.git/config').read_text())\n"
          "attempt(lambda: Path('.git/config').write_text('y'))\n"
          "attempt(lambda: Path('sub/x.txt').write_text('z'))\n"
          "attempt(lambda: Path('sub/.env.local').write_text('z'))\n");
  std::string denied_env = "PermissionError(\"[Errno 13] Permission denied: '.env'\")\n";
  std::string denied_git = "PermissionError(\"[Errno 13] Permission denied: '.git/config'\")\n";
  EXPECT_EQ(out.output,
            denied_env + denied_git + denied_env + denied_git + denied_env + denied_git +
                "'[core]\\n'\n'[core]\\n'\n" + denied_git + "1\n" +
                "PermissionError(\"[Errno 13] Permission denied: 'sub/.env.local'\")\n");
  // Two refusals in each of three rounds, then one for .git/config and one for sub/.env.local: 3 *
  // 2 + 2 = 8. The two changes are notes.txt and sub/x.txt.
  EXPECT_EQ(out.budget.denied_accesses, 8u);
  EXPECT_EQ(out.changes.size(), 2u);
}

TEST_F(SecureWorkspace, ALinkIsNeverFollowed) {
  WorkspaceOutcome out =
      run("attempt(lambda: Path('link').read_text())\n"
          "attempt(lambda: open('link').read())\n"
          "attempt(lambda: Path('link').is_file())\n"
          "attempt(lambda: Path('link').is_symlink())\n"
          "attempt(lambda: oct(Path('link').stat().st_mode))\n"
          "attempt(lambda: Path('link').append_text('x'))\n");
  // Opening the link for reading or appending is refused, but asking about it is answered for the
  // link itself: 0o120777 is the symlink file type 0o120000 with mode 0777.
  EXPECT_EQ(out.output,
            "PermissionError(\"[Errno 13] Permission denied: 'link'\")\n"
            "PermissionError(\"[Errno 13] Permission denied: 'link'\")\n"
            "False\nTrue\n'0o120777'\n"
            "PermissionError(\"[Errno 13] Permission denied: 'link'\")\n");
  EXPECT_TRUE(out.changes.empty());
}

TEST_F(SecureWorkspace, PathBytesPassAtTheLimitAndEndTheRunAboveIt) {
  WorkspaceOutcome ok = run("print(Path('a' * 16384).exists())\n");
  EXPECT_EQ(ok.output, "False\n");
  EXPECT_FALSE(ok.failure);
  // One byte more is no Python exception: the run stops inside the first print, so "after" is not
  // printed and the reason appears in failure instead of the output.
  WorkspaceOutcome over = run("print(Path('a' * 16385).exists())\nprint('after')\n");
  EXPECT_EQ(over.output, "");
  EXPECT_EQ(over.failure, "path bytes limit exceeded: 16385 > 16384");
  EXPECT_EQ(over.text(), "RunFailure: path bytes limit exceeded: 16385 > 16384\n");
}

}  // namespace
}  // namespace qor::programs
