#pragma once
// A scratch data directory with a real blob store and transaction store, an empty preview map,
// and previews told apart by their base snapshot.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "artifact_fixtures.hpp"
#include "qor/engine/engine.hpp"

namespace qor::engine::testing {

using State = store::TransactionState;

class DataDirectory {
 public:
  DataDirectory() {
    std::string tmpl = "/tmp/qor-engine-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~DataDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DataDirectory(const DataDirectory&) = delete;
  DataDirectory& operator=(const DataDirectory&) = delete;

  hostfs::PinnedDirectory pin() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open data directory");
    return hostfs::PinnedDirectory::make(path_, hostfs::UniqueFd(fd));
  }

 private:
  std::string path_;
};

// A preview whose id is told apart by its base snapshot.
inline PendingArtifact preview(std::uint8_t n, std::string stdout_text = "") {
  PendingArtifact a = testing::empty_artifact();
  a.binding.base_snapshot = filled(n);
  a.stdout_text = std::move(stdout_text);
  return a;
}

inline std::uint64_t encoded_size(const PendingArtifact& a) {
  return encode_pending_artifact(a, ArtifactLimits{})->size();
}

struct World {
  DataDirectory dir;
  store::BlobStore blobs = *store::BlobStore::open(dir.pin());
  store::TransactionStore store = *store::TransactionStore::open(dir.pin());
  ArtifactLimits limits;
  PreviewMap previews{64, 134217728};
  PendingArtifacts where{previews, store, blobs, limits};

  // Writes the artifact's blob and a record naming it, in the artifact's decided state.
  vfs::Digest make_durable(const PendingArtifact& a, State state) {
    const vfs::Digest blob = *blobs.write(*encode_pending_artifact(a, limits));
    store::TransactionRecord record;
    record.id = a.transaction_id();
    record.base_snapshot = a.binding.base_snapshot;
    record.state = state;
    record.artifact = blob;
    EXPECT_TRUE(store.insert(record).has_value());
    return blob;
  }
};

}  // namespace qor::engine::testing
