#pragma once
// The bytes of a string as the source of a streamed blob write.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "qor/vfs/vfs.hpp"

namespace qor::store::testing {

class StringSource : public vfs::ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace qor::store::testing
