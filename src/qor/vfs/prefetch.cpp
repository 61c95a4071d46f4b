#include "qor/vfs/prefetch.hpp"

#include <system_error>

namespace qor::vfs {

ContentPrefetch::ContentPrefetch(BlobStoreHandle& store, unsigned threads)
    : store_(store), loan_(store.lend_holds()), max_threads_(threads) {}

ContentPrefetch::~ContentPrefetch() {
  try {
    finish();
  } catch (...) {
    // The read that needs the content meets the poisoned capture and reports it.
  }
}

void ContentPrefetch::add(const VPath& path, SharedNode node) {
  const LazyContent* lazy = node ? node->lazy() : nullptr;
  if (lazy == nullptr || node->kind() != NodeKind::File || lazy->captured()) return;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_.emplace_back(path, std::move(node));
    start = idle_ == 0 && threads_.size() < max_threads_;
  }
  if (start) {
    try {
      threads_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      // The ones running, or the reads themselves, capture the rest.
    }
  }
  work_.notify_one();
}

void ContentPrefetch::help() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    --idle_;
    if (stopping_) return;
    auto [path, node] = std::move(pending_.back());
    pending_.pop_back();
    lock.unlock();
    try {
      // Streams the content into the store; a failure is the later read's to report.
      loan_->run([&] { (void)node->full_state(path, store_); });
    } catch (...) {
      lock.lock();
      if (!failure_) failure_ = std::current_exception();
      continue;
    }
    lock.lock();
  }
}

void ContentPrefetch::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_.clear();
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  loan_.reset();  // the helpers' holds are this thread's from here
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qor::vfs
