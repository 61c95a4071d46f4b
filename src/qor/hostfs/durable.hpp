#pragma once
// Durable writes: every byte that must survive a crash is written completely and then flushed
// with fsync, and so is the directory of every entry that is created, installed, moved or
// removed. Every mutating call goes through the seam of syscalls.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qor/hostfs/io_error.hpp"
#include "qor/hostfs/unique_fd.hpp"

namespace qor::hostfs {

// Full flush of one descriptor (fsync), repeated while interrupted.
IoResult<void> full_flush(int fd);

// Opens "." beneath `dir` and fully flushes it, so that its entries survive a crash.
IoResult<void> sync_directory(int dir);

// Writes every byte at the descriptor's offset, in calls of at most 2147483647 bytes, repeating
// interrupted calls; a call that writes nothing fails with "failed to write whole buffer".
IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);
IoResult<void> write_all(int fd, std::string_view bytes);

// Positioned reads and writes that leave the descriptor's own offset alone. read_at reads until
// `size` bytes or the end of the file and returns how many it read; write_at writes everything or
// fails (write zero when the kernel makes no progress).
IoResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
IoResult<void> write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset);

// Reads from the current position to the end, but never more than `limit` bytes.
IoResult<std::string> read_bounded(int fd, std::uint64_t limit);

// Creates `name` beneath `dir` exclusively (failing with "already exists" when the name exists),
// write-only, permission kFileMode.
IoResult<UniqueFd> create_exclusive_file(int dir, std::string_view name);

// Creates `name` beneath `dir` exclusively, writes the bytes, flushes the file, closes it and
// flushes `dir`: when it returns, the file and its entry survive a crash.
IoResult<void> write_durable_file(int dir, std::string_view name,
                                  std::span<const std::uint8_t> bytes);

}  // namespace qor::hostfs
