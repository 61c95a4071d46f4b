#pragma once
// The error of every transaction-store operation. I/O failures keep only the kind of the
// operating-system error; format violations carry the byte offset where they were found.

#include <cstdint>
#include <string>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/state.hpp"

namespace qor::store {

struct StoreError {
  enum class Kind {
    DuplicateTransaction,
    NoSuchTransaction,
    StateConflict,
    InvalidTransition,
    ApprovalBindingMismatch,
    MissingApprovalGrant,
    ApprovalExpired,
    NotReservable,
    Io,
    Corrupt,
    LogBytesExceeded,
    RecordCountExceeded,
    LockPoisoned,
  };
  Kind kind = Kind::Io;
  TransactionId id;     // the transaction named, or the requested one (ApprovalBindingMismatch)
  TransactionId other;  // ApprovalBindingMismatch: the id the grant covers
  TransactionState expected = TransactionState::Created;  // StateConflict; from (InvalidTransition)
  TransactionState actual = TransactionState::Created;    // StateConflict, NotReservable; to
  std::uint64_t first = 0;   // expires_at (ApprovalExpired), offset (Corrupt), would-use size
  std::uint64_t second = 0;  // now (ApprovalExpired), maximum (LogBytes/RecordCountExceeded)
  std::string context;       // Io: the phrase; Corrupt: the message
  hostfs::IoErrorKind io_kind = hostfs::IoErrorKind::Uncategorized;

  static StoreError duplicate(const TransactionId& id);
  static StoreError no_such(const TransactionId& id);
  static StoreError state_conflict(const TransactionId& id, TransactionState expected,
                                   TransactionState actual);
  static StoreError invalid_transition(TransactionState from, TransactionState to);
  static StoreError approval_binding_mismatch(const TransactionId& requested,
                                              const TransactionId& covered);
  static StoreError missing_grant(const TransactionId& id);
  static StoreError approval_expired(const TransactionId& id, std::uint64_t expires_at,
                                     std::uint64_t now);
  static StoreError not_reservable(const TransactionId& id, TransactionState actual);
  static StoreError io(std::string context, const hostfs::IoError& error);
  static StoreError corrupt(std::uint64_t offset, std::string message);
  static StoreError log_bytes_exceeded(std::uint64_t would_use, std::uint64_t maximum);
  static StoreError record_count_exceeded(std::uint64_t would_retain, std::uint64_t maximum);
  static StoreError lock_poisoned();

  std::string message() const;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace qor::store
