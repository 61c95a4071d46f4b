// The replay executable of the normal build: every fuzz target without libFuzzer.
//
//   qor-fuzz-replay TARGET [--mutate SECONDS] [--suffix .EXT] PATH...
//   qor-fuzz-replay TARGET --write-seeds DIR
//
// Each PATH is an input file or a folder of them (read recursively, in name order, only the files
// ending in .EXT when a suffix is given; a missing PATH holds no input). Every input runs through
// the target once; with --mutate, inputs derived from them by random byte edits (a fixed seed, so a
// run is repeatable) run for SECONDS more, and an input that ends the process is written to
// "fuzz-failure-TARGET" in the current folder first. Exit 0 when every input ran; a broken oracle
// aborts. --write-seeds writes the seeds the target makes itself (QOR_FUZZ_SEEDS) into DIR.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace qor::fuzz {

namespace {

std::map<std::string, TargetBody>& targets() {
  static std::map<std::string, TargetBody> table;
  return table;
}
std::map<std::string, Seeds (*)()>& seed_makers() {
  static std::map<std::string, Seeds (*)()> table;
  return table;
}

using Input = std::vector<std::uint8_t>;

std::vector<std::filesystem::path> input_files(const std::filesystem::path& root,
                                               const std::string& suffix) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (std::filesystem::is_regular_file(root, ec)) return {root};
  if (!std::filesystem::is_directory(root, ec)) return {};
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

Input read_input(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input under test while mutating, written out by the handler of a fatal signal.
const Input* current = nullptr;
int failure_fd = -1;

void write_current(int sig) {
  if (current && failure_fd >= 0) {
    const std::uint8_t* p = current->data();
    std::size_t left = current->size();
    while (left > 0) {
      ssize_t n = ::write(failure_fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Random {
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
};

// One to eight edits: flip a bit, set a byte to a random or a boundary value, insert or delete a
// run, copy a run within the input or from another input.
Input mutate(Random& r, const std::vector<Input>& corpus) {
  Input x = corpus[r.below(corpus.size())];
  static const std::uint8_t kBoundary[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x0a, 0x22, 0x5c};
  for (std::size_t edits = 1 + r.below(8); edits > 0; --edits) {
    std::size_t at = r.below(x.size() + 1);
    switch (r.below(6)) {
      case 0:
        if (!x.empty()) x[r.below(x.size())] ^= static_cast<std::uint8_t>(1u << r.below(8));
        break;
      case 1:
        if (!x.empty()) {
          x[r.below(x.size())] = r.below(2) ? static_cast<std::uint8_t>(r.next())
                                            : kBoundary[r.below(sizeof kBoundary)];
        }
        break;
      case 2:
        x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), 1 + r.below(4),
                 static_cast<std::uint8_t>(r.next()));
        break;
      case 3:
        if (at < x.size()) {
          std::size_t n = 1 + r.below(std::min<std::size_t>(x.size() - at, 16));
          x.erase(x.begin() + static_cast<std::ptrdiff_t>(at),
                  x.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      default: {
        const Input& from = r.below(2) ? x : corpus[r.below(corpus.size())];
        if (from.empty() || x.size() > (1u << 16)) break;
        std::size_t start = r.below(from.size());
        std::size_t n = 1 + r.below(std::min<std::size_t>(from.size() - start, 64));
        Input piece(from.begin() + static_cast<std::ptrdiff_t>(start),
                    from.begin() + static_cast<std::ptrdiff_t>(start + n));
        x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
    }
  }
  return x;
}

int usage() {
  std::fprintf(stderr,
               "usage: qor-fuzz-replay TARGET [--mutate SECONDS] [--suffix .EXT] PATH...\n"
               "       qor-fuzz-replay TARGET --write-seeds DIR\ntargets:");
  for (const auto& [name, body] : targets()) std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

bool register_target(const char* name, TargetBody body) {
  targets()[name] = body;
  return true;
}

bool register_seeds(const char* name, Seeds (*make)()) {
  seed_makers()[name] = make;
  return true;
}

int write_seeds(const std::string& name, const std::filesystem::path& dir) {
  auto maker = seed_makers().find(name);
  if (maker == seed_makers().end()) {
    std::fprintf(stderr, "%s makes no seeds of its own\n", name.c_str());
    return 1;
  }
  std::filesystem::create_directories(dir);
  Seeds seeds = maker->second();
  for (const auto& [file, bytes] : seeds) {
    std::ofstream(dir / file, std::ios::binary) << bytes;
  }
  std::printf("%zu seeds in %s\n", seeds.size(), dir.c_str());
  return 0;
}

int replay_main(int argc, char** argv) {
  if (argc < 3) return usage();
  auto found = targets().find(argv[1]);
  if (found == targets().end()) return usage();
  const std::string name = argv[1];
  TargetBody body = found->second;
  if (argc == 4 && std::strcmp(argv[2], "--write-seeds") == 0) return write_seeds(name, argv[3]);
  double seconds = 0;
  std::string suffix;
  std::vector<Input> corpus;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutate") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--suffix") == 0 && i + 1 < argc) {
      suffix = argv[++i];
      continue;
    }
    for (const auto& file : input_files(argv[i], suffix)) corpus.push_back(read_input(file));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "%s: no input to replay\n", name.c_str());
    return 1;
  }
  for (const Input& in : corpus) body(in.data(), in.size());
  std::printf("%s: %zu inputs replayed\n", name.c_str(), corpus.size());
  if (seconds <= 0) return 0;

  std::string failure = "fuzz-failure-" + name;
  failure_fd = ::open(failure.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, write_current);
  Random r;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 16; ++batch, ++runs) {
      Input x = mutate(r, corpus);
      current = &x;
      body(x.data(), x.size());
      current = nullptr;
    }
  }
  ::close(failure_fd);
  ::unlink(failure.c_str());
  std::printf("%s: %llu mutated inputs in %.1f s\n", name.c_str(),
              static_cast<unsigned long long>(runs), seconds);
  return 0;
}

}  // namespace qor::fuzz

int main(int argc, char** argv) { return qor::fuzz::replay_main(argc, argv); }
