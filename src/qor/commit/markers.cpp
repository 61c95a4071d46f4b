#include "qor/commit/markers.hpp"

#include <cstring>

#include "qor/commit/plan_file.hpp"

namespace qor::commit {
namespace {

constexpr std::size_t kSignedSize = 40;

void put_id(std::string& out, const vfs::TransactionId& id) {
  out.append(reinterpret_cast<const char*>(id.bytes().data()), vfs::Digest::kSize);
}

// The marker digest covers the 40 signed bytes directly, without a length before them.
vfs::Digest marker_digest(std::string_view signed_bytes) {
  vfs::Hasher h;
  h.update(std::string_view("qor\0", 4));
  h.update(domains::kMarker);
  h.update(std::string_view("\0", 1));
  h.update(signed_bytes);
  return h.finalize();
}

}  // namespace

std::string commit_marker_bytes(const vfs::TransactionId& id) {
  std::string out(kCommitMarkerMagic);
  put_id(out, id);
  vfs::Digest d = marker_digest(out);
  out.append(reinterpret_cast<const char*>(d.bytes().data()), vfs::Digest::kSize);
  return out;
}

bool commit_marker_valid(std::string_view bytes, const vfs::TransactionId& id) {
  return bytes == commit_marker_bytes(id);
}

std::string ownership_marker_bytes(const vfs::TransactionId& id, std::uint32_t index) {
  std::string out(kOwnershipMarkerMagic);
  put_id(out, id);
  vfs::append_u32le(out, index);
  return out;
}

}  // namespace qor::commit
