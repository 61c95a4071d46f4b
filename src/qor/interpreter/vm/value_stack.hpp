#pragma once
// The machine's value stack: a contiguous, growable array of values whose push, pop and peek
// are a few instructions inline, with the growth reached out of line.
//
// The run's memory limit charges the stack's capacity, so its growth steps are fixed: a push
// into a full stack of n values makes room for max(1, 2n); a resize or insert beyond the
// capacity makes room for size + max(size, added); a reserve for exactly what it asks. A
// moved-from stack holds no storage. Values are plain bits (trivially copyable, nothing to
// destroy), so storage moves by copying bytes; the stack never touches reference counts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class ValueStack {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using iterator = Value*;
  using const_iterator = const Value*;

  static_assert(std::is_trivially_copyable_v<Value> && std::is_trivially_destructible_v<Value>);

  ValueStack() = default;
  ~ValueStack() { deallocate(); }
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ValueStack(ValueStack&& o) noexcept : begin_(o.begin_), end_(o.end_), cap_(o.cap_) {
    o.begin_ = o.end_ = o.cap_ = nullptr;
  }
  ValueStack& operator=(ValueStack&& o) noexcept {
    if (this != &o) {
      deallocate();
      begin_ = o.begin_;
      end_ = o.end_;
      cap_ = o.cap_;
      o.begin_ = o.end_ = o.cap_ = nullptr;
    }
    return *this;
  }

  // ---- size and storage ----
  [[gnu::always_inline]] std::size_t size() const {
    return static_cast<std::size_t>(end_ - begin_);
  }
  [[gnu::always_inline]] std::size_t capacity() const {
    return static_cast<std::size_t>(cap_ - begin_);
  }
  [[gnu::always_inline]] bool empty() const { return end_ == begin_; }
  [[gnu::always_inline]] Value* data() { return begin_; }
  [[gnu::always_inline]] const Value* data() const { return begin_; }
  [[gnu::always_inline]] Value* begin() { return begin_; }
  [[gnu::always_inline]] Value* end() { return end_; }
  [[gnu::always_inline]] const Value* begin() const { return begin_; }
  [[gnu::always_inline]] const Value* end() const { return end_; }

  // ---- element access (unchecked, as the vector's) ----
  [[gnu::always_inline]] Value& operator[](std::size_t i) { return begin_[i]; }
  [[gnu::always_inline]] const Value& operator[](std::size_t i) const { return begin_[i]; }
  [[gnu::always_inline]] Value& back() { return end_[-1]; }
  [[gnu::always_inline]] const Value& back() const { return end_[-1]; }
  // Checked access: std::out_of_range past the end.
  Value& at(std::size_t i) {
    if (i >= size()) [[unlikely]]
      out_of_range();
    return begin_[i];
  }

  // ---- the top ----
  [[gnu::always_inline]] void push_back(Value v) {
    if (end_ == cap_) [[unlikely]] {
      push_growing(v);
      return;
    }
    *end_++ = v;
  }
  [[gnu::always_inline]] void pop_back() { --end_; }

  // ---- changes of size ----
  // Cuts to `n` values, or appends unset values up to `n`.
  [[gnu::always_inline]] void resize(std::size_t n) {
    if (n <= size()) {
      end_ = begin_ + n;
      return;
    }
    grow_to(n);
  }
  void reserve(std::size_t n) {
    if (n > capacity()) relocate(n);
  }
  [[gnu::always_inline]] void clear() { end_ = begin_; }
  Value* erase(const Value* pos) { return erase(pos, pos + 1); }
  Value* erase(const Value* first, const Value* last) {
    Value* f = begin_ + (first - begin_);
    if (first != last) {
      std::size_t tail = static_cast<std::size_t>(end_ - last);
      if (tail != 0) std::memmove(static_cast<void*>(f), last, tail * sizeof(Value));
      end_ = f + tail;
    }
    return f;
  }
  // Inserts the values of [first, last) (a forward range that is not part of this stack) before
  // `pos`.
  template <class It>
  Value* insert(const Value* pos, It first, It last) {
    std::size_t at_index = static_cast<std::size_t>(pos - begin_);
    std::size_t n = static_cast<std::size_t>(std::distance(first, last));
    if (n == 0) return begin_ + at_index;
    if (n > static_cast<std::size_t>(cap_ - end_)) relocate(grown_capacity(n));
    Value* p = begin_ + at_index;
    std::size_t tail = static_cast<std::size_t>(end_ - p);
    if (tail != 0) std::memmove(static_cast<void*>(p + n), p, tail * sizeof(Value));
    std::copy(first, last, p);
    end_ += n;
    return p;
  }

 private:
  // The capacity that room for `added` more values takes: size + max(size, added).
  std::size_t grown_capacity(std::size_t added) const {
    std::size_t n = size();
    if (max_size() - n < added) length_exceeded();
    std::size_t len = n + std::max(n, added);
    return (len < n || len > max_size()) ? max_size() : len;
  }
  static constexpr std::size_t max_size() {
    return static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(Value);
  }
  [[gnu::noinline]] void push_growing(Value v) {
    relocate(grown_capacity(1));
    *end_++ = v;
  }
  [[gnu::noinline]] void grow_to(std::size_t n) {
    if (n > capacity()) relocate(grown_capacity(n - size()));
    Value* stop = begin_ + n;
    for (Value* p = end_; p != stop; ++p) ::new (static_cast<void*>(p)) Value();
    end_ = stop;
  }
  // Moves the values into new storage of exactly `cap` values (at least the size).
  [[gnu::noinline]] void relocate(std::size_t cap) {
    std::size_t n = size();
    Value* fresh = std::allocator<Value>().allocate(cap);
    if (n != 0) std::memcpy(static_cast<void*>(fresh), begin_, n * sizeof(Value));
    deallocate();
    begin_ = fresh;
    end_ = fresh + n;
    cap_ = fresh + cap;
  }
  void deallocate() {
    if (begin_) std::allocator<Value>().deallocate(begin_, capacity());
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void length_exceeded() {
    throw std::length_error("value stack too large");
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void out_of_range() {
    throw std::out_of_range("value stack index out of range");
  }

  Value* begin_ = nullptr;
  Value* end_ = nullptr;
  Value* cap_ = nullptr;
};

}  // namespace qor::interp
