#pragma once
// Pinned internal directories and stable files: how the store and the commit subsystem reach the
// entries they own.
//
// An internal directory or file is used only after it has been proven to be a real directory or
// regular file that kept its identity while it was being opened: the name is looked at without
// following a link, opened, the open node looked at, and the name looked at again; all three
// looks must show the kind wanted and one identity.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qor/hostfs/io_error.hpp"
#include "qor/hostfs/unique_fd.hpp"

namespace qor::hostfs {

// The texts of the checks on internal paths; every one is an I/O error of kind invalid data.
inline constexpr std::string_view kNotRealDirectory = "internal QOR path is not a real directory";
inline constexpr std::string_view kDirectoryChanged =
    "internal QOR directory changed while it was being pinned";
inline constexpr std::string_view kNotRealFile = "internal QOR path is not a real file";
inline constexpr std::string_view kFileChanged =
    "internal QOR file changed while it was being pinned";
inline constexpr std::string_view kNotStableFile = "internal QOR file is not a stable real file";

// The open modes of internal files and directories: owner only. They hold copies of workspace
// content (blobs, staged files) and the runtime's records, which must be no more readable than
// the private files they came from.
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirectoryMode = 0700;

// An internal file is one name for one inode: a second hard link would let whoever planted it
// (inside or outside the workspace) receive every write the runtime makes to the file. The
// message names the file and its link count; kind invalid data.
IoError multiply_linked_error(std::string_view name, std::uint64_t links);
bool is_multiply_linked(const IoError& error);

// A handle of the directory `name` (one entry) beneath `parent`, proven to be a real directory
// whose identity did not change between the looks at its name and the open.
IoResult<UniqueFd> pin_internal_directory(int parent, std::string_view name);

// Creates the directory when missing (an existing one is accepted), then pins it.
IoResult<UniqueFd> create_or_pin_internal_directory(int parent, std::string_view name);

// A descriptor of the regular file `name` beneath `parent`, opened with `flags` (open(2) access
// and creation flags; O_CREAT and O_EXCL are dropped) and proven to be the file its name leads to
// and its only name (multiply_linked_error otherwise).
IoResult<UniqueFd> pin_internal_file(int parent, std::string_view name, int flags);

// A directory reached through create_or_pin_internal_directory (or pinned by the caller itself):
// the shared descriptor and its path text for messages. Copies share both; the descriptor is
// closed with the last copy.
class PinnedDirectory {
 public:
  // Wraps a directory descriptor that the caller has already pinned.
  static PinnedDirectory make(std::string path, UniqueFd handle);
  // Creates `name` beneath `parent` when missing and pins it; the child's path is the parent's
  // joined with `name` by "/".
  static IoResult<PinnedDirectory> child(const PinnedDirectory& parent, std::string_view name);

  const std::string& path() const { return state_->path; }
  int handle() const { return state_->handle.get(); }

 private:
  struct State {
    std::string path;
    UniqueFd handle;
  };
  explicit PinnedDirectory(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// How open_stable_file opens a name; files are created with mode kFileMode.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_exclusive = false;
  bool truncate = false;

  static OpenOptions read_only() { return {.read = true}; }
  static OpenOptions read_write_create() { return {.read = true, .write = true, .create = true}; }
};

// Opens `name` beneath `dir` (creating it when the options say so) and confirms that it is a
// regular file and that the name still leads to the inode that was opened; anything else is
// invalid data kNotStableFile. A file with more than one link is refused (multiply_linked_error)
// before anything is truncated or written.
IoResult<UniqueFd> open_stable_file(int dir, std::string_view name, const OpenOptions& options);

// Opens `path` as a directory and tells whether its device and inode are the given ones; any
// failure gives false.
bool same_directory_identity(std::uint64_t device, std::uint64_t inode, const std::string& path);

// An I/O failure with the path it concerns and the phrase of what was being done.
struct PathIoError {
  std::string path;
  std::string context;
  IoError error;

  // The context, " at ", the path, ": " and the error.
  std::string message() const;
};

// The failures of verifying a caller-given data directory.
PathIoError not_real_directory_error(std::string path);
PathIoError directory_changed_error(std::string path);

}  // namespace qor::hostfs
