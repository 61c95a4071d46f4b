#pragma once
// Node kinds, capture stamps and node states: one side of any change, with its canonical bytes.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor/vfs/digest.hpp"

namespace qor::vfs {

// Written as kind+1 in every byte format.
enum class NodeKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

// "File", "Directory", "Symlink": the form used in error messages.
std::string_view node_kind_name(NodeKind kind);
// "file", "directory", "symlink": the form shown to Python.
std::string_view node_kind_text(NodeKind kind);

// Platform identity of a host node: device and inode.
struct PlatformFileId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const PlatformFileId&, const PlatformFileId&) = default;
};

// The identity of one captured host node, as host capture stamps it.
struct FileStamp {
  NodeKind kind = NodeKind::File;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  __int128 mtime_ns = 0;
  std::optional<__int128> ctime_ns;
  PlatformFileId file_id;

  // All six fields equal; an absent change time equals only an absent one.
  bool eq(const FileStamp& other) const { return *this == other; }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// No content (directories the program creates).
struct NoContent {
  friend bool operator==(const NoContent&, const NoContent&) = default;
};

// The content identity of a node: nothing, the digest of its bytes, or the capture stamp that
// stands for bytes never read.
class NodeContent {
 public:
  NodeContent() = default;
  static NodeContent none() { return NodeContent(); }
  static NodeContent blob(const Digest& digest) { return NodeContent(Value(digest)); }
  static NodeContent stamp(const FileStamp& stamp) { return NodeContent(Value(stamp)); }

  bool is_none() const { return std::holds_alternative<NoContent>(value_); }
  const Digest* blob() const { return std::get_if<Digest>(&value_); }
  const FileStamp* stamp() const { return std::get_if<FileStamp>(&value_); }

  friend bool operator==(const NodeContent&, const NodeContent&) = default;

 private:
  using Value = std::variant<NoContent, Digest, FileStamp>;
  explicit NodeContent(Value value) : value_(std::move(value)) {}
  Value value_;
};

struct NodeState {
  NodeKind kind = NodeKind::File;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  NodeContent content;

  // Encoded lengths: 46 (blob), 14 (none), 60 or 76 (stamp without or with a change time).
  static constexpr std::size_t kBlobSize = 46;
  static constexpr std::size_t kNoneSize = 14;
  static constexpr std::size_t kStampSize = 60;
  static constexpr std::size_t kStampWithCtimeSize = 76;

  // Appends the canonical bytes (little-endian integers) to `out`.
  void encode(std::string& out) const;
  std::string encode() const;
  std::size_t encoded_size() const;

  // Kinds, sizes and contents equal; the mode is not compared.
  bool same_content(const NodeState& other) const {
    return kind == other.kind && size == other.size && content == other.content;
  }
  friend bool operator==(const NodeState&, const NodeState&) = default;
};

// Little-endian writers shared by the byte formats of this folder.
void append_u64le(std::string& out, std::uint64_t value);
void append_u32le(std::string& out, std::uint32_t value);
// Two's complement, low 64 bits first.
void append_i128le(std::string& out, __int128 value);

}  // namespace qor::vfs
