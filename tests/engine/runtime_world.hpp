#pragma once
// Opening runtime cores over real temporary trees: configurations for a workspace with the
// protected or a caller-named data directory, stand-in worker executables, and an exact picture
// of a directory tree (every node's kind, mode, bytes or link target).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "commit/support/temp_dir.hpp"
#include "qor/engine/engine.hpp"

namespace qor::engine::testing {

using commit::testing::TempDir;

inline RuntimeConfig workspace_config(const std::string& workspace) {
  RuntimeConfig config;
  config.workspace = workspace;
  config.policy = policy::policy_for_profile(policy::PolicyProfile::Balanced);
  return config;
}

inline RuntimeConfig trusted_config(const std::string& workspace, const std::string& data) {
  RuntimeConfig config = workspace_config(workspace);
  config.data_directory = data;
  config.trusted_data_directory = true;
  return config;
}

// An executable shell script at `path` that prints `version` for "--version".
inline std::string version_script(const std::string& path, const std::string& version) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\nprintf '%s\\n' '" << version << "'\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

// Every node below `root` (the root itself left out) with its kind and permission bits, and the
// bytes of a file or the target of a link.
using Picture = std::map<std::string, std::string>;
inline Picture picture_of(const std::string& root) {
  namespace fs = std::filesystem;
  Picture picture;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) value += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      value += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    picture[it->path().lexically_relative(root).string()] = value;
  }
  return picture;
}

inline ino_t inode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

inline std::string open_failure(const RuntimeConfig& config) {
  auto core = RuntimeCore::open(config);
  if (core) return "opened";
  return core.error().display();
}

}  // namespace qor::engine::testing
