#pragma once
// The one exception type of the project: an internal invariant failure. It is thrown only where
// the code itself is wrong, never for bad input, and is caught at the two outer boundaries (the
// worker loop and the Python facade), which report it as an internal error.

#include <stdexcept>
#include <string>

namespace qor {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& what) : std::logic_error(what) {}
};

}  // namespace qor
