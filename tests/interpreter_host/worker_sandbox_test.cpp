// The worker executable's lock-down: a real worker waiting between requests has no_new_privs,
// a seccomp filter and only descriptors 0 to 2; and the allow-list itself, installed in forked
// children, lets the calls it names through and kills the process on any other call, on a read
// from a descriptor other than 0 and on a write to one other than 1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "qor/interpreter_host/worker/sandbox.hpp"
#include "qor/interpreter_host/worker/serve.hpp"
#include "worker_fixture.hpp"

namespace qor::host::testing {
namespace {

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      auto v = line.substr(key.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "(absent)";
}

TEST(WorkerSandbox, WaitingRealWorkerIsLockedDown) {
  auto host = check_worker_version(
      WorkerHostConfig{OsBridgeConfig::create("/workspace"), QOR_WORKER_EXE, std::nullopt, 4});
  ASSERT_TRUE(host) << host.error().display();
  auto worker = checkout_or_spawn_worker(**host);
  ASSERT_TRUE(worker);
  // After the Ack the worker has finished its set-up and waits for the next request.
  ASSERT_TRUE(write_worker_request(**worker, encode_configure_request({}), in_seconds(20)));
  ASSERT_TRUE(await_acknowledgement(**worker, in_seconds(20), "configure"));
  const pid_t pid = (*worker)->pid();
  EXPECT_EQ(status_line(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(status_line(pid, "Seccomp"), "2");
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  std::ifstream limits(fmt::format("/proc/{}/limits", pid));
  std::string line;
  bool core_checked = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) {
      EXPECT_NE(line.find(" 0 "), std::string::npos) << line;
      core_checked = true;
    }
  }
  EXPECT_TRUE(core_checked);
}

// Runs `body` in a forked child under the allow-list; the child's wait status.
int under_allow_list(const std::function<void()>& body) {
  std::vector<sock_filter> filter = worker::worker_seccomp_filter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(90);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) ::_exit(91);
    body();
    ::syscall(SYS_exit_group, 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(WorkerSandbox, AllowListLetsItsCallsThrough) {
  const std::pair<const char*, std::function<void()>> allowed[] = {
      {"read fd 0",
       [] {
         char c;
         ::syscall(SYS_read, 0, &c, 0);
       }},
      {"write fd 1", [] { ::syscall(SYS_write, 1, "", 0); }},
      {"mmap munmap mprotect madvise",
       [] {
         void* p =
             ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (p == MAP_FAILED) ::_exit(80);
         ::mprotect(p, 4096, PROT_READ);
         ::madvise(p, 1 << 20, MADV_DONTNEED);
         p = ::mremap(p, 1 << 20, 2 << 20, MREMAP_MAYMOVE);
         ::munmap(p, 2 << 20);
       }},
      {"malloc and free", [] { ::free(::malloc(64 << 20)); }},
      {"brk", [] { ::syscall(SYS_brk, 0); }},
      {"futex wake",
       [] {
         int word = 0;
         ::syscall(SYS_futex, &word, 1 /* FUTEX_WAKE */, 1, nullptr, nullptr, 0);
       }},
      {"clocks",
       [] {
         timespec ts;
         ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
         ::syscall(SYS_clock_getres, CLOCK_REALTIME, &ts);
         ::syscall(SYS_gettimeofday, nullptr, nullptr);
       }},
      {"getrandom",
       [] {
         char buf[16];
         ::syscall(SYS_getrandom, buf, sizeof buf, 0);
       }},
  };
  for (const auto& [name, body] : allowed) {
    SCOPED_TRACE(name);
    const int status = under_allow_list(body);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(WorkerSandbox, AllowListKillsOnEverythingElse) {
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"openat", [] { ::syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); }},
      {"write fd 2", [] { ::syscall(SYS_write, 2, "x", 1); }},
      // The kernel would take the low 32 bits as descriptor 1.
      {"write fd 1 with high bits", [] { ::syscall(SYS_write, (1ULL << 32) | 1, "", 0); }},
      {"read fd 3",
       [] {
         char c;
         ::syscall(SYS_read, 3, &c, 1);
       }},
      {"read fd 0 with high bits",
       [] {
         char c;
         ::syscall(SYS_read, 1ULL << 32, &c, 0);
       }},
      {"socket", [] { ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }},
      {"getpid", [] { ::syscall(SYS_getpid); }},
      {"kill", [] { ::syscall(SYS_kill, 1, 0); }},
      {"execve",
       [] {
         const char* argv[] = {"/bin/true", nullptr};
         ::syscall(SYS_execve, "/bin/true", argv, nullptr);
       }},
      {"clone", [] { ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }},
      {"ptrace", [] { ::syscall(SYS_ptrace, 0, 0, 0, 0); }},
      {"x32 call number", [] { ::syscall(0x40000000 | SYS_getpid); }},
  };
  for (const auto& [name, body] : refused) {
    SCOPED_TRACE(name);
    const int status = under_allow_list(body);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
  }
}

// Whatever the interpreter sets up on first use, the warm-up has set up: a second run needs no
// call outside the allow-list.
TEST(WorkerSandbox, RunAfterTheWarmUpStaysInsideTheAllowList) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!worker::warm_up()) ::_exit(70);
    if (!worker::lock_down_worker()) ::_exit(71);
    ::_exit(worker::warm_up() ? 0 : 72);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qor::host::testing
