#pragma once
// Reading a directory's entries and their metadata with few system calls and no allocation per
// entry: getdents64 into a buffer that the reader keeps from one directory to the next, and
// statx of each entry asking only for the fields a file stamp is made of.

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "qor/hostfs/io_error.hpp"

namespace qor::hostfs {

class DirectoryReader {
 public:
  DirectoryReader();

  // Calls `visit(name)` for every entry of the open directory `dir` except "." and "..", in the
  // order the file system gives them, reading from the descriptor's current position to its end
  // (the caller's own descriptor: its position moves). `name` is NUL-terminated and valid until
  // `visit` returns. A `visit` that returns false stops the reading, successfully.
  template <class Visit>
  IoResult<void> read_all(int dir, Visit&& visit) {
    for (;;) {
      auto filled = fill(dir);
      if (!filled) return std::unexpected(filled.error());
      if (*filled == 0) return {};
      for (std::size_t at = 0; at < *filled;) {
        const char* name = entry_name(at);
        at = next_entry(at);
        if (is_dot_entry(name)) continue;
        if (!visit(std::string_view(name))) return {};
      }
    }
  }

 private:
  // One getdents64 call into the buffer (repeated while interrupted): the bytes it filled.
  IoResult<std::size_t> fill(int dir);
  const char* entry_name(std::size_t at) const;
  std::size_t next_entry(std::size_t at) const;
  static bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
  }

  std::unique_ptr<char[]> buffer_;
};

// The metadata of the entry `name` (one component) beneath `dir`, without following it: statx
// asked for the type, permission bits, size, inode and the modification and change times only,
// returned as a `struct stat` in which those fields and the device are filled (the others are
// zero). A file system that cannot report one of them is asked again with fstatat.
IoResult<struct stat> stat_entry(int dir, const char* name);

}  // namespace qor::hostfs
