#include "qor/commit/capture_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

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

namespace {

// Nanoseconds since the epoch as seconds with nine decimals: "1700000000.000000123 s".
std::string time_text(__int128 ns) {
  bool negative = ns < 0;
  auto magnitude = static_cast<unsigned __int128>(ns);
  if (negative) magnitude = -magnitude;
  auto seconds = static_cast<__int128>(magnitude / 1000000000);
  auto fraction = static_cast<std::uint64_t>(magnitude % 1000000000);
  return fmt::format("{}{}.{:09} s", negative ? "-" : "", i128_text(seconds), fraction);
}

std::string optional_time_text(const std::optional<__int128>& ns) {
  return ns ? time_text(*ns) : "none";
}

}  // namespace

std::string stamp_change_text(const vfs::FileStamp& before, const vfs::FileStamp& after) {
  std::vector<std::string> parts;
  if (before.kind != after.kind) {
    parts.push_back(fmt::format("kind {} -> {}", vfs::node_kind_name(before.kind),
                                vfs::node_kind_name(after.kind)));
  }
  if (before.file_id != after.file_id) {
    if (before.file_id.high != after.file_id.high) {
      parts.push_back(fmt::format(
          "replaced by another node (device {} inode {} -> device {} "
          "inode {})",
          before.file_id.high, before.file_id.low, after.file_id.high, after.file_id.low));
    } else {
      parts.push_back(fmt::format("replaced by another node (inode {} -> {})", before.file_id.low,
                                  after.file_id.low));
    }
  }
  if (before.size != after.size) {
    parts.push_back(fmt::format("size {} -> {} bytes", before.size, after.size));
  }
  if (before.mode != after.mode) {
    parts.push_back(fmt::format("mode 0o{:o} -> 0o{:o}", before.mode, after.mode));
  }
  if (before.mtime_ns != after.mtime_ns) {
    parts.push_back(fmt::format("modification time {} -> {}", time_text(before.mtime_ns),
                                time_text(after.mtime_ns)));
  }
  if (before.ctime_ns != after.ctime_ns) {
    parts.push_back(fmt::format("status-change time {} -> {}", optional_time_text(before.ctime_ns),
                                optional_time_text(after.ctime_ns)));
  }
  if (parts.empty()) return "no field differs";
  return fmt::format("{}", fmt::join(parts, ", "));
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
      return fmt::format("host node changed during capture at {}: {}", path.str(),
                         stamp_change_text(before, after));
    case Kind::Limit:
      return fmt::format("snapshot {} limit exceeded: observed {}, maximum {}", limit, observed,
                         maximum);
  }
  return {};
}

}  // namespace qor::commit
