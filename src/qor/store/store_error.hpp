#pragma once
// The error of every transaction-store operation, its kinds, factories and messages from
// store_errors.def. I/O failures keep only the kind of the operating-system error; format
// violations carry the byte offset where they were found.

#include <cstdint>
#include <string>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/state.hpp"

namespace qor::store {

struct StoreError {
  enum class Kind {
#define QOR_STORE_ERROR(kind, factory, parameters, fields, ...) kind,
#include "qor/store/store_errors.def"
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

  // One factory per kind (store_errors.def).
#define QOR_STORE_ERROR(kind, factory, parameters, fields, ...) \
  static StoreError factory parameters;
#include "qor/store/store_errors.def"

  std::string message() const;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace qor::store
