#pragma once
// The entry names of an open directory, read through a descriptor of its own so that the
// caller's handle keeps its position and stays open.

#include <string>
#include <vector>

#include "qor/store/store.hpp"

namespace qor::commit {

// Every entry name of the directory `dir` except "." and "..", in the order the file system
// gives them.
hostfs::IoResult<std::vector<std::string>> read_entry_names(int dir);

}  // namespace qor::commit
