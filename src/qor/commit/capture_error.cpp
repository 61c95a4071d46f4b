#include "qor/commit/capture_error.hpp"

#include <fmt/format.h>

#include "qor/commit/text.hpp"

namespace qor::commit {

std::string stamp_debug(const vfs::FileStamp& stamp) {
  std::string ctime = stamp.ctime_ns ? fmt::format("Some({})", i128_text(*stamp.ctime_ns)) : "None";
  return fmt::format(
      "FileStamp {{ kind: {}, size: {}, mode: {}, mtime_ns: {}, ctime_ns: {}, file_id: "
      "PlatformFileId {{ high: {}, low: {} }} }}",
      vfs::node_kind_name(stamp.kind), stamp.size, stamp.mode, i128_text(stamp.mtime_ns), ctime,
      stamp.file_id.high, stamp.file_id.low);
}

CaptureError CaptureError::from_snapshot(vfs::SnapshotError error) {
  CaptureError e;
  e.kind = Kind::Snapshot;
  e.snapshot = std::move(error);
  return e;
}

CaptureError CaptureError::io(std::string_view context, vfs::VPath path, hostfs::IoError error) {
  CaptureError e;
  e.kind = Kind::Io;
  e.context = context;
  e.path = std::move(path);
  e.error = std::move(error);
  return e;
}

CaptureError CaptureError::host_io(std::string_view context, std::string host_path,
                                   hostfs::IoError error) {
  CaptureError e;
  e.kind = Kind::HostIo;
  e.context = context;
  e.host_path = std::move(host_path);
  e.error = std::move(error);
  return e;
}

CaptureError CaptureError::unsupported(vfs::VPath path) {
  CaptureError e;
  e.kind = Kind::UnsupportedNode;
  e.path = std::move(path);
  return e;
}

CaptureError CaptureError::non_utf8_entry(std::string entry, vfs::VPath parent) {
  CaptureError e;
  e.kind = Kind::NonUtf8Entry;
  e.entry = std::move(entry);
  e.path = std::move(parent);
  return e;
}

CaptureError CaptureError::non_portable_link(vfs::VPath path) {
  CaptureError e;
  e.kind = Kind::NonPortableLink;
  e.path = std::move(path);
  return e;
}

CaptureError CaptureError::changed(vfs::VPath path, const vfs::FileStamp& before,
                                   const vfs::FileStamp& after) {
  CaptureError e;
  e.kind = Kind::Changed;
  e.path = std::move(path);
  e.before = before;
  e.after = after;
  return e;
}

CaptureError CaptureError::limit_exceeded(std::string_view limit, std::uint64_t observed,
                                          std::uint64_t maximum) {
  CaptureError e;
  e.kind = Kind::Limit;
  e.limit = limit;
  e.observed = observed;
  e.maximum = maximum;
  return e;
}

std::string CaptureError::message() const {
  switch (kind) {
    case Kind::Snapshot:
      return snapshot.message();
    case Kind::Io:
      return fmt::format("{} at {}: {}", context, path.str(), error.display());
    case Kind::HostIo:
      return fmt::format("{} at {}: {}", context, host_path, error.display());
    case Kind::UnsupportedNode:
      return fmt::format("unsupported host node at {}", path.str());
    case Kind::NonUtf8Entry:
      return fmt::format("non-UTF-8 entry {} below {}", escape_non_utf8(entry), path.str());
    case Kind::NonPortableLink:
      return fmt::format("symlink target at {} is not portable UTF-8", path.str());
    case Kind::Changed:
      return fmt::format("host node changed during capture at {}: {} -> {}", path.str(),
                         stamp_debug(before), stamp_debug(after));
    case Kind::Limit:
      return fmt::format("snapshot {} limit exceeded: observed {}, maximum {}", limit, observed,
                         maximum);
  }
  return {};
}

}  // namespace qor::commit
