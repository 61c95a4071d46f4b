#pragma once
// A fresh temporary directory per test, removed with everything in it afterwards, and small
// helpers to lay out host files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qor::commit::testing {

class TempDir {
 public:
  TempDir() : TempDir("/tmp") {}
  // Below another base directory (crash suites use a memory file system where flushes are free).
  explicit TempDir(const std::string& base) {
    std::string pattern = base + "/qor-commit-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream out(*this / rel, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + rel);
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(*this / rel); }
  void symlink(const std::string& target, const std::string& rel) const {
    if (::symlink(target.c_str(), (*this / rel).c_str()) != 0) {
      throw std::runtime_error("cannot link " + rel);
    }
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

// Replaces the directory at `path` by a new, empty directory of the same name.
inline void swap_directory(const std::string& path) {
  std::filesystem::rename(path, path + ".swapped");
  std::filesystem::create_directory(path);
}

}  // namespace qor::commit::testing
