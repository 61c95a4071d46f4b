#include "qor/vfs/node.hpp"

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
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes, N);
}

}  // namespace

void append_u64le(std::string& out, std::uint64_t value) { append_le<8>(out, value); }

void append_u32le(std::string& out, std::uint32_t value) { append_le<4>(out, value); }

void append_i128le(std::string& out, __int128 value) {
  auto bits = static_cast<unsigned __int128>(value);
  append_u64le(out, static_cast<std::uint64_t>(bits));
  append_u64le(out, static_cast<std::uint64_t>(bits >> 64));
}

namespace {
char kind_byte(NodeKind kind) { return static_cast<char>(static_cast<std::uint8_t>(kind) + 1); }
}  // namespace

std::size_t NodeState::encoded_size() const {
  if (content.blob()) return kBlobSize;
  if (const FileStamp* s = content.stamp()) {
    return s->ctime_ns ? kStampWithCtimeSize : kStampSize;
  }
  return kNoneSize;
}

void NodeState::encode(std::string& out) const {
  out.push_back(kind_byte(kind));
  append_u64le(out, size);
  append_u32le(out, mode);
  if (const Digest* d = content.blob()) {
    out.push_back(1);
    out.append(reinterpret_cast<const char*>(d->bytes().data()), Digest::kSize);
  } else if (const FileStamp* s = content.stamp()) {
    out.push_back(2);
    out.push_back(kind_byte(s->kind));
    append_u64le(out, s->size);
    append_u32le(out, s->mode);
    append_i128le(out, s->mtime_ns);
    out.push_back(s->ctime_ns ? 1 : 0);
    if (s->ctime_ns) append_i128le(out, *s->ctime_ns);
    append_u64le(out, s->file_id.high);
    append_u64le(out, s->file_id.low);
  } else {
    out.push_back(0);
  }
}

std::string NodeState::encode() const {
  std::string out;
  out.reserve(encoded_size());
  encode(out);
  return out;
}

}  // namespace qor::vfs
