/*
 * Gives blob store errors their display text and supplies the default hold loan. A store that does
 * not override lend_holds() gets a loan that runs each task directly on the calling thread.
 */
#include "qor/vfs/blob_store.hpp"

#include <fmt/format.h>

namespace qor::vfs {

std::string BlobStoreError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("{} at {}: {}", context, path, error);
    case Kind::Corruption:
      return fmt::format("blob corruption at {}: expected {}, got {}", path, expected.to_hex(),
                         actual.to_hex());
    case Kind::TooLarge:
      return fmt::format("blob at {} is {} bytes; maximum is {}", path, size, maximum);
    case Kind::TemporaryNamesExhausted:
      return fmt::format("could not allocate a unique temporary blob in {}", path);
  }
  return {};
}

namespace {

class UnheldLoan final : public HoldLoan {
 public:
  // Touches no state of the loan, so helper threads may call it at once.
  void run(const std::function<void()>& task) override { task(); }
};

}  // namespace

std::unique_ptr<HoldLoan> BlobStoreHandle::lend_holds() { return std::make_unique<UnheldLoan>(); }

}  // namespace qor::vfs
