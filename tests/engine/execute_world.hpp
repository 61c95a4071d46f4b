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

#include "commit/commit_world.hpp"
#include "engine/runtime_world.hpp"
#include "qor/engine/engine.hpp"

namespace qor::engine::testing {

enum class Engine { InProcess, Worker };

inline std::string engine_name(Engine e) { return e == Engine::Worker ? "Worker" : "InProcess"; }

// A workspace in a fresh temporary directory (a memory file system where there is one).
class Workspace : public commit::testing::TempDir {
 public:
  Workspace() : TempDir(commit::testing::scratch_base()) {}

  std::string at(const std::string& rel) const { return *this / rel; }
  void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    TempDir::write(rel, bytes);
    ::chmod(at(rel).c_str(), mode);
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
  }
  // Every node below the root but ".qor-runtime": its mode and bytes or target.
  commit::testing::Tree tree() const { return commit::testing::tree_of(path()); }
  // The entries of ".qor-runtime/transactions".
  std::vector<std::string> transactions() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(at(".qor-runtime/transactions"))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

// Tries to change a path protected against mutations: denied, whether the bridge refuses the
// write or the policy the change.
inline constexpr const char* kDeniedProgram =
    "try:\n    qor_write('.git/config', 'x')\nexcept OSError:\n    pass\n";

inline RuntimeConfig config_for(const Workspace& ws, Engine engine,
                                std::optional<HookSettings> hook = std::nullopt) {
  RuntimeConfig config = workspace_config(ws.path());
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
    // Blobs, and the holds every runtime publishes while it lives.
    if (rel.starts_with("blobs") || rel.starts_with("holds") || !e.is_regular_file()) continue;
    out[rel] = e.file_size();
  }
  return out;
}

}  // namespace qor::engine::testing
