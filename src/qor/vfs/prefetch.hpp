#pragma once
// Base file contents captured into the blob store on a few helper threads ahead of the reads
// that need them, for a tool that reads many files one after another: their durable writes (and
// their reads of the host) overlap instead of following each other. Nothing is recorded here:
// the read that follows finds the content stored and records what it reads, as it would have.
// A capture that fails is left as it is, for that read to meet again and report; one the read
// never comes to costs only its store write. Every capture has ended, durable or failed, and
// what the helpers stored is held by the calling thread's holds, once finish() returns.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qor/vfs/blob_store.hpp"
#include "qor/vfs/snapshot.hpp"
#include "qor/vfs/vpath.hpp"

namespace qor::vfs {

class ContentPrefetch {
 public:
  ContentPrefetch(BlobStoreHandle& store, unsigned threads);
  ~ContentPrefetch();  // finish(), an exception of a capture dropped
  ContentPrefetch(const ContentPrefetch&) = delete;
  ContentPrefetch& operator=(const ContentPrefetch&) = delete;

  // The node of a file the caller reads soon: captured unless it is no base file waiting for its
  // capture. The file added last is captured first.
  void add(const VPath& path, SharedNode node);
  // Drops what no helper has started, waits for the captures under way and returns the holds;
  // an exception a capture threw (an internal fault, memory) is thrown here.
  void finish();

 private:
  void help();

  BlobStoreHandle& store_;
  std::unique_ptr<HoldLoan> loan_;
  const unsigned max_threads_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<std::pair<VPath, SharedNode>> pending_;  // guarded by mutex_, the next last
  std::size_t idle_ = 0;                               // guarded by mutex_
  bool stopping_ = false;                              // guarded by mutex_
  std::exception_ptr failure_;                         // guarded by mutex_
};

}  // namespace qor::vfs
