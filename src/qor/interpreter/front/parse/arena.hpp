#pragma once
// Bump allocator for the parse tree. Nodes are trivially destructible and are never freed one by
// one: the whole tree goes when the arena goes, so releasing a tree of any shape takes no
// recursion and no per-node work.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qor::interp::ast {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  void* allocate(std::size_t size, std::size_t align) {
    std::size_t pos = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || pos + size > capacity_) {
      grow(size + align);
      pos = (used_ + align - 1) & ~(align - 1);
    }
    used_ = pos + size;
    return blocks_.back().get() + pos;
  }

  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }

  template <class T>
  T* array(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n == 0) return nullptr;
    return static_cast<T*>(allocate(sizeof(T) * n, alignof(T)));
  }

  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = array<char>(text.size());
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  std::size_t bytes_reserved() const { return reserved_; }

 private:
  void grow(std::size_t at_least) {
    std::size_t size = blocks_.empty() ? kFirstBlock : capacity_ * 2;
    if (size > kMaxBlock) size = kMaxBlock;
    if (size < at_least) size = at_least;
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    capacity_ = size;
    used_ = 0;
    reserved_ += size;
  }

  static constexpr std::size_t kFirstBlock = 16 * 1024;
  static constexpr std::size_t kMaxBlock = 4 * 1024 * 1024;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t reserved_ = 0;
};

}  // namespace qor::interp::ast
