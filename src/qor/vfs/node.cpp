/*
 * Turns node kinds into text and node states into the canonical little-endian bytes that digests
 * are computed over. A state is written as kind, size and mode, then a tag byte telling which
 * content follows: 0 for none, 1 for a digest, 2 for a capture stamp. The sizes declared in the
 * header, encoded_size() and encode() describe the same layout, so a change to one must be made in
 * all three.
 */
#include "qor/vfs/node.hpp"

#include <cstring>

namespace qor::vfs {

std::string_view node_kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::File:
      return "File";
    case NodeKind::Directory:
      return "Directory";
    case NodeKind::Symlink:
      return "Symlink";
  }
  // Reached only by a value outside the three enumerators; it reads as a file.
  return "File";
}

std::string_view node_kind_text(NodeKind kind) {
  switch (kind) {
    case NodeKind::File:
      return "file";
    case NodeKind::Directory:
      return "directory";
    case NodeKind::Symlink:
      return "symlink";
  }
  return "file";
}

namespace {

template <std::size_t N, class T>
void append_le(std::string& out, T value) {
  char bytes[N];
  // The lowest byte goes first whatever the host's byte order: 0x0102 with N = 4 gives 02 01 00
  // 00.
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes, N);
}

}  // namespace

void append_u64le(std::string& out, std::uint64_t value) { append_le<8>(out, value); }

void append_u32le(std::string& out, std::uint32_t value) { append_le<4>(out, value); }

void append_i128le(std::string& out, __int128 value) {
  // Shifting the unsigned form keeps the two's complement bits, so -1 becomes sixteen 0xff bytes.
  auto bits = static_cast<unsigned __int128>(value);
  append_u64le(out, static_cast<std::uint64_t>(bits));
  append_u64le(out, static_cast<std::uint64_t>(bits >> 64));
}

namespace {
char kind_byte(NodeKind kind) { return static_cast<char>(static_cast<std::uint8_t>(kind) + 1); }
}  // namespace

std::size_t NodeState::encoded_size() const {
  // The fixed part is 1 + 8 + 4 + 1 = 14 bytes; a 32-byte digest brings it to 46.
  if (content.blob()) return kBlobSize;
  if (const FileStamp* s = content.stamp()) {
    return s->ctime_ns ? kStampWithCtimeSize : kStampSize;
  }
  return kNoneSize;
}

namespace {

// Little-endian bytes into a buffer that has room for them.
class ByteWriter {
 public:
  // Nothing here checks bounds, so the caller must size the buffer for its longest path.
  explicit ByteWriter(char* at) : at_(at) {}
  void byte(std::uint8_t value) { *at_++ = static_cast<char>(value); }
  template <class T>
  void le(T value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) *at_++ = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  void i128(__int128 value) {
    auto bits = static_cast<unsigned __int128>(value);
    le(static_cast<std::uint64_t>(bits), 8);
    le(static_cast<std::uint64_t>(bits >> 64), 8);
  }
  void bytes(const void* data, std::size_t n) {
    std::memcpy(at_, data, n);
    at_ += n;
  }
  char* at() const { return at_; }

 private:
  char* at_;
};

}  // namespace

void NodeState::encode(std::string& out) const {
  // Written in one piece: the largest encoding is that of a stamp with a change time.
  char buffer[kStampWithCtimeSize];
  ByteWriter w(buffer);
  w.byte(static_cast<std::uint8_t>(kind_byte(kind)));
  w.le(size, 8);
  w.le(mode, 4);
  if (const Digest* d = content.blob()) {
    w.byte(1);
    w.bytes(d->bytes().data(), Digest::kSize);
  } else if (const FileStamp* s = content.stamp()) {
    w.byte(2);
    w.byte(static_cast<std::uint8_t>(kind_byte(s->kind)));
    w.le(s->size, 8);
    w.le(s->mode, 4);
    w.i128(s->mtime_ns);
    // The presence byte keeps an absent change time distinct from a change time of zero, which
    // adds 16 more bytes.
    w.byte(s->ctime_ns ? 1 : 0);
    if (s->ctime_ns) w.i128(*s->ctime_ns);
    w.le(s->file_id.high, 8);
    w.le(s->file_id.low, 8);
  } else {
    w.byte(0);
  }
  // Only the bytes written are appended, since the shorter forms leave the end of the buffer
  // uninitialised.
  out.append(buffer, static_cast<std::size_t>(w.at() - buffer));
}

std::string NodeState::encode() const {
  std::string out;
  out.reserve(encoded_size());
  encode(out);
  return out;
}

}  // namespace qor::vfs
