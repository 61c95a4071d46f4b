#pragma once
// Full flushes of many independent files issued at once. A flush waits mostly for the disk, and
// the file system commits the flushes that wait together in one journal transaction, so flushing
// N files from a few threads costs a few flushes' time rather than N.
//
// Each flush is the ordinary full flush of durable.hpp, through the syscall seam, on one of the
// batch's threads. Nothing that needs a flushed file may happen before `finish` has returned
// without a failure: the caller's next durable step comes after `finish`, never after `submit`.

#include <cstddef>
#include <memory>
#include <optional>

#include "qor/hostfs/io_error.hpp"
#include "qor/hostfs/unique_fd.hpp"

namespace qor::hostfs {

class ConcurrentFlushes {
 public:
  // The failure of one flush: the tag it was submitted with and its error.
  struct Failure {
    std::size_t tag = 0;
    IoError error;
  };

  // At most `threads` flushes in flight and at most `max_held` descriptors held by the batch
  // (queued or being flushed); `submit` waits while that many are held.
  explicit ConcurrentFlushes(std::size_t threads = 16, std::size_t max_held = 64);
  // Waits for every flush still running; failures not collected by `finish` are dropped.
  ~ConcurrentFlushes();
  ConcurrentFlushes(const ConcurrentFlushes&) = delete;
  ConcurrentFlushes& operator=(const ConcurrentFlushes&) = delete;

  // Takes `fd` to be fully flushed and then closed; `tag` names it in a failure. Where no thread
  // can be started the flush is made here, before `submit` returns.
  void submit(UniqueFd fd, std::size_t tag);
  // Whether a flush has failed so far (a caller may stop submitting).
  bool failed() const;
  // Waits until every submitted flush has completed; the failure with the lowest tag, if any.
  std::optional<Failure> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qor::hostfs
