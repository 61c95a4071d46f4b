#pragma once
// The state-control record "transactions.lock": 90 bytes, the magic "QORCT001" and two
// checksummed 41-byte slots (generation u64le, slot index, BLAKE3 of those 9 bytes). Slot 0 holds
// even generations and selects "transactions.qor", slot 1 odd ones and "transactions.alt.qor";
// the valid slot with the highest generation is the active one. Switching logs overwrites only
// the inactive slot, so a crash at any moment leaves the old or the new slot in charge.
//
// The same file carries the store's advisory lock; every routine here runs with it held. Reads
// and writes are positioned (pread/pwrite), so the lock descriptor's offset is never shared.

#include <cstdint>
#include <functional>

#include "qor/store/store_error.hpp"

namespace qor::store {

inline constexpr std::uint64_t kControlFileSize = 90;
inline constexpr std::uint64_t kControlSlotSize = 41;

struct StateControlSlot {
  std::uint64_t generation = 0;
  std::uint8_t index = 0;

  friend bool operator==(const StateControlSlot&, const StateControlSlot&) = default;
};

// The active slot of a complete control file.
StoreResult<StateControlSlot> read_state_control(int lock_fd);

// Writes one slot (generation, index and checksum) at the slot's own offset.
StoreResult<void> write_state_control_slot(int fd, std::uint64_t generation, std::uint8_t index);

// Rewrites the file to its fresh content (generation 0 in slot 0, slot 1 zero) and flushes it.
StoreResult<void> reset_state_control(int fd);

// At store open: creates, repairs or accepts the control file and gives the active slot.
// `before_reset` runs before the file is (re)initialised, so that the log a fresh control file
// names exists before the control file does; `reset` tells whether that happened.
struct PreparedControl {
  StateControlSlot slot;
  bool reset = false;
};
StoreResult<PreparedControl> prepare_state_control(
    int lock_fd, const std::function<StoreResult<void>()>& before_reset);

// Makes (new generation, new index) the active slot; they must follow (old generation, old index).
StoreResult<void> advance_state_control(int lock_fd, std::uint64_t old_generation,
                                        std::uint8_t old_index, std::uint64_t new_generation,
                                        std::uint8_t new_index);

}  // namespace qor::store
