#include "qor/interpreter_host/worker/sandbox.hpp"

#include <fmt/format.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qor::host::worker {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
// The x32 ABI shares the architecture value; its calls carry this bit.
constexpr std::uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kX32Bit = 0;
#else
#error "the worker's system-call allow-list knows x86-64 and AArch64 only"
#endif

// Offsets into `struct seccomp_data`.
constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kArg0Low = offsetof(seccomp_data, args[0]);
constexpr std::uint32_t kArg0High = offsetof(seccomp_data, args[0]) + 4;

sock_filter stmt(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

// Calls allowed whatever their arguments.
constexpr long kPlainCalls[] = {
    // memory
    __NR_mmap, __NR_munmap, __NR_mremap, __NR_brk, __NR_madvise, __NR_mprotect,
    // futexes
    __NR_futex,
    // waiting for the host's next request (descriptor 0 is non-blocking)
    __NR_ppoll,
    // clocks
    __NR_clock_gettime, __NR_clock_getres, __NR_gettimeofday,
    // random bytes
    __NR_getrandom,
    // exit
    __NR_exit, __NR_exit_group,
#if defined(__SANITIZE_ADDRESS__)
    // An address-sanitizer build asks for the signal stack whenever an exception is thrown.
    __NR_sigaltstack,
#endif
};

}  // namespace

std::vector<sock_filter> worker_seccomp_filter() {
  std::vector<sock_filter> f;
  const auto allow = stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const auto kill = stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  // Another architecture's numbering would mean other calls: refuse it whole.
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArchOffset));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  f.push_back(kill);
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kNr));
  if (kX32Bit != 0) {
    f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
    f.push_back(kill);
  }
  for (long nr : kPlainCalls) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(allow);
  }
  // read only from descriptor 0, write only to descriptor 1: the whole 64-bit argument must
  // match, so a descriptor with high bits set cannot pass as 0 or 1.
  const std::pair<long, std::uint32_t> fd_calls[] = {{__NR_read, 0}, {__NR_write, 1}};
  for (auto [nr, fd] : fd_calls) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 6));
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArg0High));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2));
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArg0Low));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, fd, 1, 0));
    f.push_back(kill);
    f.push_back(allow);
    // Back to the call number for the next test.
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kNr));
  }
  f.push_back(kill);
  return f;
}

std::expected<void, std::string> install_worker_seccomp() {
  std::vector<sock_filter> filter = worker_seccomp_filter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    return std::unexpected(
        fmt::format("cannot install the seccomp filter: {}", std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> lock_down_worker() {
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    // Kernels before close_range: close what the descriptor limit allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
      return std::unexpected(fmt::format("cannot close descriptors: {}", std::strerror(errno)));
    }
    for (rlim_t fd = 3; fd < files.rlim_cur; ++fd) ::close(static_cast<int>(fd));
  }
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    return std::unexpected(fmt::format("cannot set RLIMIT_CORE: {}", std::strerror(errno)));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected(fmt::format("cannot set no_new_privs: {}", std::strerror(errno)));
  }
  return install_worker_seccomp();
}

}  // namespace qor::host::worker
