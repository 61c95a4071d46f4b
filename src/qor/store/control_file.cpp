/*
 * Keeps a generation number in a small file that holds an eight-byte header and two checksummed
 * slots, written in turn so that the last good generation survives an interrupted append.
 * prepare_state_control comes first: it repairs or resets a file left short, then gives the
 * current slot. advance_state_control takes that slot back as the old one, checks it against the
 * file and writes its successor into the other slot. Nothing here takes a lock; the descriptor's
 * owner must keep other writers out between the read and the append.
 */
#include "qor/store/control_file.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>

#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::store {
namespace {

constexpr char kMagic[8] = {'Q', 'O', 'R', 'C', 'T', '0', '0', '1'};
// Slot 0 follows the header, and slot 1 starts 41 bytes later: 8 of generation, 1 of index and 32
// of checksum.
constexpr std::uint64_t kSlotOffsets[2] = {8, 49};

using Slot = std::array<std::uint8_t, kControlSlotSize>;

// The generation is stored lowest byte first, so 258 begins 2, 1, 0. The checksum covers the index
// too, which ties a slot's content to its position.
Slot encode_slot(std::uint64_t generation, std::uint8_t index) {
  Slot slot{};
  for (int i = 0; i < 8; ++i) slot[i] = static_cast<std::uint8_t>(generation >> (8 * i));
  slot[8] = index;
  vfs::Digest sum = vfs::blake3_digest(std::span<const std::uint8_t>(slot.data(), 9));
  std::memcpy(slot.data() + 9, sum.bytes().data(), 32);
  return slot;
}

StoreResult<std::uint64_t> file_length(int fd) {
  auto st = QOR_TRY_MAP(hostfs::stat_fd(fd), StoreError::io, "inspect state control file");
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads exactly `size` bytes at `offset`; a short read is an unexpected end of file.
StoreResult<void> read_exact(int fd, void* buffer, std::size_t size, std::uint64_t offset,
                             const char* context) {
  auto n = QOR_TRY_MAP(hostfs::read_at(fd, buffer, size, offset), StoreError::io, context);
  if (n != size) return std::unexpected(StoreError::io(context, hostfs::IoError::unexpected_eof()));
  return {};
}

StoreResult<void> flush(int fd, const char* context) {
  QOR_TRY_MAP(hostfs::full_flush(fd), StoreError::io, context);
  return {};
}

}  // namespace

// Gives the slot with the newer generation and changes nothing in the file.
StoreResult<StateControlSlot> read_state_control(int lock_fd) {
  auto length = QOR_TRY(file_length(lock_fd));
  if (length != kControlFileSize) {
    return std::unexpected(StoreError::corrupt(0, "invalid state-control file length"));
  }
  char magic[8];
  QOR_TRY(read_exact(lock_fd, magic, 8, 0, "read state control header"));
  if (std::memcmp(magic, kMagic, 8) != 0) {
    return std::unexpected(StoreError::corrupt(0, "invalid state-control header"));
  }
  std::optional<StateControlSlot> valid[2];
  for (std::uint8_t i = 0; i < 2; ++i) {
    Slot slot;
    QOR_TRY(
        read_exact(lock_fd, slot.data(), slot.size(), kSlotOffsets[i], "read state control slot"));
    vfs::Digest sum = vfs::blake3_digest(std::span<const std::uint8_t>(slot.data(), 9));
    // A slot that fails its checksum is what a torn append leaves, so it is skipped and the other
    // slot decides.
    if (std::memcmp(sum.bytes().data(), slot.data() + 9, 32) != 0) continue;
    std::uint64_t generation = 0;
    for (int b = 0; b < 8; ++b) generation |= std::uint64_t{slot[b]} << (8 * b);
    // From here the checksum holds, so a mismatch cannot be a torn write and is reported as
    // corruption.
    if (slot[8] != i)
      return std::unexpected(StoreError::corrupt(kSlotOffsets[i], "invalid state-control slot"));
    // Even generations live in slot 0 and odd ones in slot 1.
    if ((generation & 1) != i) {
      return std::unexpected(
          StoreError::corrupt(kSlotOffsets[i], "state-control generation is in the wrong slot"));
    }
    valid[i] = StateControlSlot{generation, i};
  }
  if (!valid[0] && !valid[1]) {
    return std::unexpected(StoreError::corrupt(8, "state-control file has no valid slot"));
  }
  if (valid[0] && valid[1]) {
    const auto& low = valid[0]->generation < valid[1]->generation ? *valid[0] : *valid[1];
    const auto& high = valid[0]->generation < valid[1]->generation ? *valid[1] : *valid[0];
    // With 6 and 7 the result is 7; 6 and 9 are refused, since each append replaces the older of
    // two neighbours. The limit check keeps the addition from wrapping to 0.
    std::uint64_t next = low.generation == std::numeric_limits<std::uint64_t>::max()
                             ? low.generation
                             : low.generation + 1;
    if (high.generation != next) {
      return std::unexpected(
          StoreError::corrupt(8, "state-control generations are not consecutive"));
    }
    return high;
  }
  return valid[0] ? *valid[0] : *valid[1];
}

// Does not flush: the record is durable only after the caller's flush.
StoreResult<void> write_state_control_slot(int fd, std::uint64_t generation, std::uint8_t index) {
  Slot slot = encode_slot(generation, index);
  QOR_TRY_MAP(hostfs::write_at(fd, slot.data(), slot.size(), kSlotOffsets[index & 1]),
              StoreError::io, "write state control record");
  return {};
}

StoreResult<void> reset_state_control(int fd) {
  // A kill after this leaves an empty file, which prepare_state_control accepts as an unfinished
  // reset and starts again.
  QOR_TRY_MAP(hostfs::syscalls().truncate(fd, 0), StoreError::io, "reset state control file");
  QOR_FAULT_POINT(ControlResetTruncated);
  // Slot 1 stays zero and fails its checksum, so a fresh file reads as generation 0 in slot 0.
  std::array<std::uint8_t, kControlFileSize> fresh{};
  std::memcpy(fresh.data(), kMagic, 8);
  Slot slot0 = encode_slot(0, 0);
  std::memcpy(fresh.data() + 8, slot0.data(), slot0.size());
  QOR_TRY_MAP(hostfs::write_at(fd, fresh.data(), fresh.size(), 0), StoreError::io,
              "write state control header");
  QOR_FAULT_POINT(ControlResetWritten);
  QOR_TRY(flush(fd, "sync initial state control slots"));
  QOR_FAULT_POINT(ControlResetSynced);
  return {};
}

// The flag in the result tells whether the file was reset. before_reset runs ahead of the
// truncation, and its failure leaves the file as it was.
StoreResult<PreparedControl> prepare_state_control(
    int lock_fd, const std::function<StoreResult<void>()>& before_reset) {
  auto length = QOR_TRY(file_length(lock_fd));
  auto reset_and_read = [&]() -> StoreResult<PreparedControl> {
    QOR_TRY(before_reset());
    QOR_TRY(reset_state_control(lock_fd));
    auto slot = QOR_TRY(read_state_control(lock_fd));
    return PreparedControl{slot, true};
  };
  if (length < 8) {
    char head[8] = {};
    auto n = QOR_TRY_MAP(hostfs::read_at(lock_fd, head, static_cast<std::size_t>(length), 0),
                         StoreError::io, "read partial state control header");
    // Only a prefix of the header counts as an interrupted reset; an empty file compares zero
    // bytes and passes.
    if (n != length || std::memcmp(head, kMagic, n) != 0) {
      return std::unexpected(StoreError::corrupt(0, "invalid state-control header"));
    }
    return reset_and_read();
  }
  char magic[8];
  QOR_TRY(read_exact(lock_fd, magic, 8, 0, "read state control header"));
  if (std::memcmp(magic, kMagic, 8) != 0) {
    return std::unexpected(StoreError::corrupt(0, "invalid state-control header"));
  }
  if (length != kControlFileSize) {
    // A short file is extended with zeros, a long one cut. One of 60 bytes keeps slot 0 whole,
    // while slot 1 fails its checksum.
    QOR_TRY_MAP(hostfs::syscalls().truncate(lock_fd, kControlFileSize), StoreError::io,
                "repair state control length");
    QOR_TRY(flush(lock_fd, "sync repaired state control length"));
    QOR_FAULT_POINT(ControlLengthRepaired);
  }
  auto slot = read_state_control(lock_fd);
  if (!slot) {
    // Resetting is allowed only if the file was short before the repair; at full length, two bad
    // slots are reported as corruption. The text compared must stay the same as the one
    // read_state_control gives.
    const StoreError& e = slot.error();
    if (e.kind == StoreError::Kind::Corrupt &&
        e.context == "state-control file has no valid slot" && length < kControlFileSize) {
      return reset_and_read();
    }
    return std::unexpected(e);
  }
  return PreparedControl{*slot, false};
}

StoreResult<void> advance_state_control(int lock_fd, std::uint64_t old_generation,
                                        std::uint8_t old_index, std::uint64_t new_generation,
                                        std::uint8_t new_index) {
  // Generation 6 in slot 0 can only be followed by 7 in slot 1; the largest generation has no
  // successor.
  if (old_generation == std::numeric_limits<std::uint64_t>::max() ||
      new_generation != old_generation + 1 || new_index != (old_index ^ 1)) {
    return std::unexpected(StoreError::corrupt(8, "invalid state-control append"));
  }
  auto current = QOR_TRY(read_state_control(lock_fd));
  if (current != StateControlSlot{old_generation, old_index}) {
    return std::unexpected(
        StoreError::corrupt(8, "state-control changed while exclusively locked"));
  }
  // The old slot is left untouched, so a kill before the flush completes still leaves the old
  // generation readable.
  QOR_TRY(write_state_control_slot(lock_fd, new_generation, new_index));
  QOR_FAULT_POINT(ControlSlotWritten);
  QOR_TRY(flush(lock_fd, "sync state control record"));
  QOR_FAULT_POINT(ControlSlotSynced);
  return {};
}

}  // namespace qor::store
