/*
 * Lists a directory by reopening it as a readdir stream and collecting names until the stream ends
 * or fails.
 */
#include "qor/commit/entries.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "qor/try.hpp"

namespace qor::commit {

hostfs::IoResult<std::vector<std::string>> read_entry_names(int dir) {
  // A fresh open of "." gives a descriptor with its own position, which closedir may close.
  auto own = QOR_TRY(hostfs::open_beneath(dir, ".", O_RDONLY | O_DIRECTORY));
  DIR* stream = ::fdopendir(own.get());
  if (stream == nullptr) return std::unexpected(hostfs::IoError::last());
  // The stream now owns the descriptor; without this, closedir and `own` would both close it.
  own.release();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null at the end and on failure alike; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  // Saved first, since closedir may change errno.
  int e = errno;
  ::closedir(stream);
  if (e != 0) return std::unexpected(hostfs::IoError::from_errno(e));
  return names;
}

}  // namespace qor::commit
