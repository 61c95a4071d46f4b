#pragma once
// A real temporary workspace and a runtime core opened on it, in process or with the real
// worker executable, for the tests of whole requests and their commits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "qor/engine/engine.hpp"

namespace qor::engine::testing {

enum class Engine { InProcess, Worker };

inline std::string engine_name(Engine e) { return e == Engine::Worker ? "Worker" : "InProcess"; }

class Workspace {
 public:
  Workspace() {
    std::string tmpl = "/tmp/qor-execute-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(at(rel).c_str(), mode);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
  }

  // Every node below the root but ".qor-runtime": kind, permission bits and bytes or target.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(path_);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(path_).string();
      if (rel == ".qor-runtime") {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::string entry = std::to_string(st.st_mode & 07777) + " ";
      if (S_ISDIR(st.st_mode)) {
        entry = "dir " + entry;
      } else if (S_ISLNK(st.st_mode)) {
        entry = "link " + entry + fs::read_symlink(it->path()).string();
      } else {
        entry = "file " + entry + read(rel);
      }
      out[rel] = entry;
    }
    return out;
  }

  // The entries of ".qor-runtime/transactions".
  std::vector<std::string> transactions() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(at(".qor-runtime/transactions"))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  std::string path_;
};

// Tries to change a path protected against mutations: denied, whether the bridge refuses the
// write or the policy the change.
inline constexpr const char* kDeniedProgram =
    "try:\n    qor_write('.git/config', 'x')\nexcept OSError:\n    pass\n";

inline RuntimeConfig config_for(const Workspace& ws, Engine engine,
                                std::optional<HookSettings> hook = std::nullopt) {
  RuntimeConfig config;
  config.workspace = ws.path();
  config.data_directory = ws.path() + "/.qor-runtime/data";
  config.policy = policy::builtin_policy_thresholds();
  if (engine == Engine::Worker) config.worker_executable = QOR_WORKER_EXE;
  config.hook = std::move(hook);
  return config;
}

inline std::shared_ptr<RuntimeCore> open_core(RuntimeConfig config) {
  auto core = RuntimeCore::open(std::move(config));
  if (!core) {
    ADD_FAILURE() << "open: " << core.error().display();
    return nullptr;
  }
  return *std::move(core);
}

inline std::shared_ptr<RuntimeCore> open_core(const Workspace& ws, Engine engine,
                                              std::optional<HookSettings> hook = std::nullopt) {
  return open_core(config_for(ws, engine, std::move(hook)));
}

inline HookSettings hook_of(HookScope scope, std::uint64_t review_bytes = 0,
                            std::string_view id = kDefaultHookId) {
  HookSettings hook = HookSettings::create(id);
  hook.scope = scope;
  hook.review_content_bytes = review_bytes;
  return hook;
}

inline ExecuteRequest request(std::string program, RunMode mode = RunMode::Preview,
                              ReceiptDetail detail = ReceiptDetail::Compact) {
  ExecuteRequest r;
  r.program = std::move(program);
  r.mode = mode;
  r.detail = detail;
  return r;
}

template <typename T>
std::string failure_of(const NativeResult<T>& r) {
  return r ? std::string("<success>") : r.error().display();
}

// Whether the store knows the id ("unknown transaction: {}" otherwise).
inline bool has_record(RuntimeCore& core, const vfs::TransactionId& id) {
  auto record = core.store().get(id);
  if (record) return true;
  EXPECT_EQ(record.error().message(), "unknown transaction: " + id.to_hex());
  return false;
}

// The size of every file below the data directory: a request that stores nothing leaves it
// unchanged (content blobs of the run aside, which live in "blobs").
inline std::map<std::string, std::uintmax_t> store_files(const Workspace& ws) {
  std::map<std::string, std::uintmax_t> out;
  const std::string data = ws.at(".qor-runtime/data");
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    const std::string rel = e.path().lexically_relative(data).string();
    if (rel.starts_with("blobs") || !e.is_regular_file()) continue;
    out[rel] = e.file_size();
  }
  return out;
}

}  // namespace qor::engine::testing
