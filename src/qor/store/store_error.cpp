#include "qor/store/store_error.hpp"

#include <fmt/format.h>

#include "qor/hostfs/hostfs.hpp"

namespace qor::store {

StoreError StoreError::duplicate(const TransactionId& id) {
  StoreError e;
  e.kind = Kind::DuplicateTransaction;
  e.id = id;
  return e;
}

StoreError StoreError::no_such(const TransactionId& id) {
  StoreError e;
  e.kind = Kind::NoSuchTransaction;
  e.id = id;
  return e;
}

StoreError StoreError::state_conflict(const TransactionId& id, TransactionState expected,
                                      TransactionState actual) {
  StoreError e;
  e.kind = Kind::StateConflict;
  e.id = id;
  e.expected = expected;
  e.actual = actual;
  return e;
}

StoreError StoreError::invalid_transition(TransactionState from, TransactionState to) {
  StoreError e;
  e.kind = Kind::InvalidTransition;
  e.expected = from;
  e.actual = to;
  return e;
}

StoreError StoreError::approval_binding_mismatch(const TransactionId& requested,
                                                 const TransactionId& covered) {
  StoreError e;
  e.kind = Kind::ApprovalBindingMismatch;
  e.id = requested;
  e.other = covered;
  return e;
}

StoreError StoreError::missing_grant(const TransactionId& id) {
  StoreError e;
  e.kind = Kind::MissingApprovalGrant;
  e.id = id;
  return e;
}

StoreError StoreError::approval_expired(const TransactionId& id, std::uint64_t expires_at,
                                        std::uint64_t now) {
  StoreError e;
  e.kind = Kind::ApprovalExpired;
  e.id = id;
  e.first = expires_at;
  e.second = now;
  return e;
}

StoreError StoreError::not_reservable(const TransactionId& id, TransactionState actual) {
  StoreError e;
  e.kind = Kind::NotReservable;
  e.id = id;
  e.actual = actual;
  return e;
}

StoreError StoreError::io(std::string context, const hostfs::IoError& error) {
  StoreError e;
  e.kind = Kind::Io;
  e.context = std::move(context);
  // The store's I/O errors keep only the error's kind, which would not say which of its files
  // has a planted second link: the check's text, naming the file, joins the context.
  if (hostfs::is_multiply_linked(error))
    e.context = fmt::format("{} ({})", e.context, error.message);
  e.io_kind = error.kind;
  return e;
}

StoreError StoreError::corrupt(std::uint64_t offset, std::string message) {
  StoreError e;
  e.kind = Kind::Corrupt;
  e.first = offset;
  e.context = std::move(message);
  return e;
}

StoreError StoreError::log_bytes_exceeded(std::uint64_t would_use, std::uint64_t maximum) {
  StoreError e;
  e.kind = Kind::LogBytesExceeded;
  e.first = would_use;
  e.second = maximum;
  return e;
}

StoreError StoreError::record_count_exceeded(std::uint64_t would_retain, std::uint64_t maximum) {
  StoreError e;
  e.kind = Kind::RecordCountExceeded;
  e.first = would_retain;
  e.second = maximum;
  return e;
}

StoreError StoreError::lock_poisoned() {
  StoreError e;
  e.kind = Kind::LockPoisoned;
  return e;
}

std::string StoreError::message() const {
  switch (kind) {
    case Kind::DuplicateTransaction:
      return fmt::format("duplicate transaction: {}", id.to_hex());
    case Kind::NoSuchTransaction:
      return fmt::format("unknown transaction: {}", id.to_hex());
    case Kind::StateConflict:
      return fmt::format("transaction {} state conflict: expected {}, got {}", id.to_hex(),
                         state_name(expected), state_name(actual));
    case Kind::InvalidTransition:
      return fmt::format("invalid transaction transition: {} -> {}", state_name(expected),
                         state_name(actual));
    case Kind::ApprovalBindingMismatch:
      return fmt::format("approval binding mismatch: requested {}, grant covers {}", id.to_hex(),
                         other.to_hex());
    case Kind::MissingApprovalGrant:
      return fmt::format("transaction {} has no bound approval grant", id.to_hex());
    case Kind::ApprovalExpired:
      return fmt::format("transaction {} approval expired at {}; observed {}", id.to_hex(), first,
                         second);
    case Kind::NotReservable:
      return fmt::format("transaction {} is not reservable from {}", id.to_hex(),
                         state_name(actual));
    case Kind::Io:
      return fmt::format("persistent transaction store {} failed: {}", context,
                         hostfs::io_error_kind_text(io_kind));
    case Kind::Corrupt:
      return fmt::format("persistent transaction store is corrupt at byte {}: {}", first, context);
    case Kind::LogBytesExceeded:
      return fmt::format("persistent transaction log would use {} bytes; maximum is {}", first,
                         second);
    case Kind::RecordCountExceeded:
      return fmt::format("persistent transaction store would retain {} records; maximum is {}",
                         first, second);
    case Kind::LockPoisoned:
      return "transaction store lock is poisoned";
  }
  return {};
}

}  // namespace qor::store
