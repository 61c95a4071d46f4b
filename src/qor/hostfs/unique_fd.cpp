/*
 * Moves and closes an owned descriptor, where a negative number means that nothing is held.
 */
#include "qor/hostfs/unique_fd.hpp"

#include <unistd.h>

namespace qor::hostfs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace qor::hostfs
