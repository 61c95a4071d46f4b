#pragma once
// The pace of deadline tests in a long native copy of pieces.

#include <cstddef>

namespace qor::interp {

// When a long native copy of pieces (a join) tests the deadline: every 4096 pieces and every
// 16 MiB copied, so that neither a hundred million small pieces nor a few huge ones hold the
// run past its limit.
class CopyPacer {
 public:
  // Called before each piece with the bytes copied so far.
  bool due(std::size_t copied) {
    if (++pieces_ % 4096 != 0 && copied - last_ < (std::size_t{16} << 20)) return false;
    last_ = copied;
    return true;
  }

 private:
  std::size_t pieces_ = 0;
  std::size_t last_ = 0;
};

}  // namespace qor::interp
