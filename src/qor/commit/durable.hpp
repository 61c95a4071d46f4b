#pragma once
// Pinned internal paths and durable files: how the commit subsystem reaches and writes the
// entries it owns (".qor-runtime", "transactions", transaction workspaces, "plan", "journal",
// "commit-complete", "commit.lock", ownership markers).
//
// An internal directory or file is used only after it has been proven to be a real directory or
// regular file that kept its identity while it was being opened. Every byte that must survive a
// crash is written completely and then flushed with fsync, and so is the directory of every entry
// that is created, installed, moved or removed. Every mutating call goes through the seam of
// syscalls.hpp.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qor/store/store.hpp"

namespace qor::commit {

// The texts of the pin checks; every one is an I/O error of kind invalid data.
inline constexpr std::string_view kNotRealDirectory = "internal QOR path is not a real directory";
inline constexpr std::string_view kDirectoryChanged =
    "internal QOR directory changed while it was being pinned";
inline constexpr std::string_view kNotRealFile = "internal QOR path is not a real file";
inline constexpr std::string_view kFileChanged =
    "internal QOR file changed while it was being pinned";

// The open modes of internal files: permission 0o666 and directories 0o777, before the umask.
inline constexpr mode_t kFileMode = 0666;
inline constexpr mode_t kDirectoryMode = 0777;

// A handle of the directory `name` (one entry) beneath `parent`, proven to be a real directory
// whose identity did not change between the looks at its name and the open.
store::IoResult<store::UniqueFd> pin_internal_directory(int parent, std::string_view name);

// Creates the directory when missing (an existing one is accepted), then pins it.
store::IoResult<store::UniqueFd> create_or_pin_internal_directory(int parent,
                                                                  std::string_view name);

// A descriptor of the regular file `name` beneath `parent`, opened with `flags` (open(2) access
// and creation flags) and proven to be the file its name leads to.
store::IoResult<store::UniqueFd> pin_internal_file(int parent, std::string_view name, int flags);

// Creates `name` beneath `dir` exclusively (failing with "already exists" when the name exists),
// write-only, permission 0o666 before the umask.
store::IoResult<store::UniqueFd> create_exclusive_file(int dir, std::string_view name);

// fsync, repeated while interrupted.
store::IoResult<void> full_sync(int fd);

// Opens "." beneath `dir` and fully flushes it, so that its entries survive a crash.
store::IoResult<void> sync_directory(int dir);

// Writes every byte, in calls of at most 2147483647 bytes, repeating interrupted calls; a call
// that writes nothing fails with "failed to write whole buffer".
store::IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);
store::IoResult<void> write_all(int fd, std::string_view bytes);

// Reads from the current position to the end, but never more than `limit` bytes.
store::IoResult<std::string> read_bounded(int fd, std::uint64_t limit);

// Creates `name` beneath `dir` exclusively, writes the bytes, flushes the file, closes it and
// flushes `dir`: when it returns, the file and its entry survive a crash.
store::IoResult<void> write_durable_file(int dir, std::string_view name,
                                         std::span<const std::uint8_t> bytes);

// Whether one host path lies within the other, comparing whole components ("/w/data" lies
// within "/w", "/w/database" does not lie within "/w/data"); equal paths overlap.
bool paths_overlap(std::string_view a, std::string_view b);

}  // namespace qor::commit
