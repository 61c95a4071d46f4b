#pragma once
// Helpers of the worker tests: a temporary directory for script workers, the scripted fake
// worker (fake_worker.py), frame and field builders, and what /proc shows of this process's
// children and reader threads.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"

namespace qor::host::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const Bytes& b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes varint(std::uint64_t v) {
  Bytes out;
  WireWriter w{out};
  w.varint(v);
  return out;
}

// A length-delimited field: key, length, payload.
inline Bytes len_field(std::uint32_t field, const Bytes& payload) {
  return varint((static_cast<std::uint64_t>(field) << 3) | 2) + varint(payload.size()) + payload;
}

inline Bytes frame(const Bytes& body) { return frame_bytes(body); }

// A body of exactly `total` bytes whose event field `kind` (0: none) carries filler.
inline Bytes body_of_size(std::uint32_t kind, std::size_t total) {
  // Field 22 (a string outside the event fields) pads; the event field is an empty message.
  const Bytes event = kind == 0 ? Bytes{} : len_field(kind, {});
  std::size_t pad = total - event.size() - 2;
  while (2 + varint(pad).size() + pad + event.size() > total) --pad;
  Bytes out = event + len_field(22, Bytes(pad, 'x'));
  EXPECT_EQ(out.size(), total);
  return out;
}

// Executable files in a directory removed at the end of the test.
class ScriptDir {
 public:
  ScriptDir() {
    char tmpl[] = "/tmp/qor-worker-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~ScriptDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }

  std::string write(const std::string& name, const std::string& text, mode_t mode = 0755) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string write_bytes(const std::string& name, const Bytes& bytes) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // A fake worker playing `steps` (Python tuples, see fake_worker.py).
  std::string fake(const std::string& name, const std::vector<std::string>& steps,
                   const std::string& version = "fake 0.0.22\\n") {
    std::string list;
    for (const auto& s : steps) list += s + ", ";
    const std::string fake_dir = std::filesystem::path(QOR_FAKE_WORKER).parent_path().string();
    return write(name, fmt::format("#!/usr/bin/python3\nimport sys\nsys.path.insert(0, \"{}\")\n"
                                   "import fake_worker\nfake_worker.serve(b\"{}\", [{}])\n",
                                   fake_dir, version, list));
  }

 private:
  std::string dir_;
};

inline std::string raw_step(const Bytes& bytes) {
  return fmt::format("(\"raw\", \"{}\")", hex(bytes));
}

// The text of a /proc file, or "" when it cannot be read. A process may exit between the open and
// the read, which then fails with ESRCH: with plain read(2) that is an empty answer, not the
// exception a stream's buffer throws.
inline std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0) out.clear();
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The pids whose parent is this process, zombies included.
inline std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// The state letter of a process ('Z' for a zombie), or 0 when it is gone.
inline char process_state(pid_t pid) {
  const std::string stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// This process's threads named after the worker reader, counted once any that were joined have
// left: a thread's join returns when it has cleared its id, a moment before the kernel drops its
// entry from /proc/self/task, so a count taken right after a join can still see it. A thread that
// is still running is counted after two seconds.
inline int reader_threads() {
  const auto count = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(entry.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      if (comm == std::string(kReaderThreadName.substr(0, 15))) ++n;
    }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int n = count();
  while (n > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count();
  }
  return n;
}

inline Deadline in_seconds(double s) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(s));
}

template <class T>
std::string failure_text(const std::expected<T, InterpreterHostError>& r) {
  return r ? std::string("(success)") : r.error().display();
}

}  // namespace qor::host::testing
