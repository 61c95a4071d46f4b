#pragma once
// What the str and bytes splitting methods share: the piece list of one split, grown under the
// memory check, and the binding of a method's arguments with the binder's error raised.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp::str_detail {

// The piece list of one split, grown under the memory check: the list is checked as a buffer
// that doubles (from 16 pieces, with room for each piece's value), while the pieces themselves
// go into blocks of kBlock that are never moved or copied. A large split so neither copies its
// list at every doubling nor asks the allocator for ever larger areas, which come fresh from the
// system, page faults and all. The first kInline pieces (a line's words) live in the list
// itself, so a short split allocates nothing for them.
class Pieces {
 public:
  explicit Pieces(const ResourceTracker& tracker) : tracker_(tracker) {}
  std::expected<void, RunError> push(std::size_t start, std::size_t len) {
    if (size_ == checked_) {
      std::size_t grown = std::max<std::size_t>(16, checked_ * 2);
      if (auto ok = tracker_.check_growth(sat_mul(grown, sizeof(Piece) + sizeof(Value))); !ok) {
        return std::unexpected(ok.error().to_run_error());
      }
      checked_ = grown;
    }
    if (size_ >= kInline && (size_ - kInline) % kBlock == 0) {
      blocks_.push_back(std::unique_ptr<Piece[]>(new Piece[kBlock]));
    }
    at(size_) = Piece{start, len};
    ++size_;
    return {};
  }
  void reverse() {
    for (std::size_t i = 0, j = size_; i + 1 < j; ++i, --j) std::swap(at(i), at(j - 1));
  }
  std::size_t size() const { return size_; }
  const Piece& operator[](std::size_t i) const {
    if (i < kInline) return inline_[i];
    return blocks_[(i - kInline) / kBlock][(i - kInline) % kBlock];
  }

 private:
  static constexpr std::size_t kInline = 32;
  static constexpr std::size_t kBlock = 4096;
  Piece& at(std::size_t i) { return const_cast<Piece&>(std::as_const(*this)[i]); }
  const ResourceTracker& tracker_;
  Piece inline_[kInline];
  std::vector<std::unique_ptr<Piece[]>> blocks_;
  std::size_t size_ = 0;
  std::size_t checked_ = 0;  // the capacity the memory check has allowed
};

// Binds `args` into `b`; on any binding error the bound values are released.
template <std::size_t N>
std::expected<void, RunError> bind_split_args(StrContext& cx, BoundArgs<N>& b, ArgValues&& args) {
  if (auto ok = bind_native_args(b, std::move(args), cx.heap, cx.interns); !ok) {
    b.release(cx.heap);
    return ok;
  }
  if (auto ok = take_binding_error(b); !ok) {
    b.release(cx.heap);
    return ok;
  }
  return {};
}

}  // namespace qor::interp::str_detail
