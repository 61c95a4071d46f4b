#pragma once
// What the str and bytes splitting methods share: the piece list of one split, grown under the
// memory check, and the binding of a method's arguments with the binder's error raised.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <vector>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp::str_detail {

// The piece list of one split, grown under the memory check.
class Pieces {
 public:
  explicit Pieces(const ResourceTracker& tracker) : tracker_(tracker) {}
  std::expected<void, RunError> push(std::size_t start, std::size_t len) {
    if (list_.size() == list_.capacity()) {
      std::size_t grown = std::max<std::size_t>(16, list_.capacity() * 2);
      if (auto ok = tracker_.check_growth(sat_mul(grown, sizeof(Piece) + sizeof(Value))); !ok) {
        return std::unexpected(ok.error().to_run_error());
      }
      list_.reserve(grown);
    }
    list_.push_back(Piece{start, len});
    return {};
  }
  void reverse() { std::reverse(list_.begin(), list_.end()); }
  const std::vector<Piece>& list() const { return list_; }

 private:
  const ResourceTracker& tracker_;
  std::vector<Piece> list_;
};

// Binds `args` into `b`; on any binding error the bound values are released.
template <std::size_t N>
std::expected<void, RunError> bind_split_args(StrContext& cx, BoundArgs<N>& b,
                                              ArgValues&& args) {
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
