#pragma once
// The effect log of a run in compact form.
//
// A program that writes a file in many pieces records three effects per write (the stat, the
// read of the old content, the change), and spelt out each effect holds a path and up to three
// full node states. The log keeps them as small fixed records instead: every distinct path is
// kept once, the states and digests the records carry are kept in tables, and a state or digest
// equal to the last one kept is not kept again, so that the three effects of one write add one
// state and one digest (the change's before state is the stat's observed state, which is the
// previous write's after state). Readers see whole `Effect` values, built on access; every
// effect put in is read back equal, in the same order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/vfs/effect.hpp"
#include "qor/vfs/node.hpp"

namespace qor::vfs {

namespace detail {

// An append-only table in blocks: growing never moves what is kept, and a long log allocates a
// block per few thousand entries. The first block grows as a vector does, so that a short log
// stays small.
template <class T>
class BlockList {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  const T& back() const { return blocks_.back().back(); }
  void push_back(const T& value) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      if (blocks_.size() > 1) blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(value);
    ++size_;
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<T>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace detail

class EffectLog {
 public:
  EffectLog() = default;
  EffectLog(std::initializer_list<Effect> effects);
  explicit EffectLog(const std::vector<Effect>& effects);

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Effect operator[](std::size_t index) const;
  Effect back() const { return (*this)[size() - 1]; }
  // Parts of one effect without building it.
  std::uint64_t sequence(std::size_t index) const { return records_[index].sequence; }
  EffectOperation::Kind kind(std::size_t index) const { return records_[index].kind; }
  const VPath& path(std::size_t index) const { return paths_[records_[index].path]; }

  void push_back(const Effect& effect);
  // The same as push_back of an effect with these parts; nothing is copied that the tables hold.
  void append(std::uint64_t sequence, EffectOrigin origin, EffectOperation::Kind kind,
              const VPath& path, const VPath* to, const NodeState* observed, const Digest* digest,
              const NodeState* before, const NodeState* after);
  void clear();
  std::vector<Effect> to_vector() const;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Effect;
    using reference = Effect;
    using pointer = void;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const EffectLog* log, std::size_t index) : log_(log), index_(index) {}
    Effect operator*() const { return (*log_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    const EffectLog* log_ = nullptr;
    std::size_t index_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // Effect by effect.
  friend bool operator==(const EffectLog& a, const EffectLog& b);

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  // One effect: indexes into the tables below, kAbsent for a part the effect does not carry.
  struct Record {
    std::uint64_t sequence = 0;
    std::uint32_t path = 0;
    std::uint32_t to = kAbsent;
    std::uint32_t observed = kAbsent;
    std::uint32_t digest = kAbsent;
    std::uint32_t before = kAbsent;
    std::uint32_t after = kAbsent;
    EffectOrigin origin = EffectOrigin::VirtualFs;
    EffectOperation::Kind kind = EffectOperation::Kind::MetadataRead;
  };
  // What a kept state's content index refers to.
  enum ContentTag : std::uint8_t { kNoContent, kBlobContent, kStampContent };
  // A node state with its digest or stamp kept in their own tables.
  struct KeptState {
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::uint32_t content = kAbsent;  // digests_ for a blob, stamps_ for a stamp
    NodeKind kind = NodeKind::File;
    ContentTag tag = kNoContent;
  };

  std::uint32_t intern_path(const VPath& path);
  std::uint32_t keep_state(const NodeState* state);
  std::uint32_t keep_digest(const Digest* digest);
  bool is_last_state(const NodeState& state) const;
  NodeState state_at(std::uint32_t index) const;

  detail::BlockList<Record> records_;
  detail::BlockList<VPath> paths_;
  std::unordered_map<std::string, std::uint32_t> path_index_;
  std::uint32_t last_path_ = kAbsent;
  detail::BlockList<KeptState> states_;
  detail::BlockList<Digest> digests_;
  detail::BlockList<FileStamp> stamps_;
};

}  // namespace qor::vfs
