/*
 * Renders file stamps and capture failures as text. A single stamp can be printed whole in a debug
 * form, or two can be compared field by field into a list of their differences. The error
 * factories and the message cases both come from capture_errors.def, which is included twice with
 * QOR_CAPTURE_ERROR defined anew before each include, so both follow the same table of kinds.
 */
#include "qor/commit/capture_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "qor/commit/text.hpp"
#include "qor/error_table.hpp"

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
  // Negating the unsigned value is defined even for the smallest __int128, where negating the
  // signed one would overflow.
  if (negative) magnitude = -magnitude;
  auto seconds = static_cast<__int128>(magnitude / 1000000000);
  auto fraction = static_cast<std::uint64_t>(magnitude % 1000000000);
  // The sign is printed apart from the seconds because a time less than a second before the epoch
  // has seconds 0, which carries no sign: -500000000 ns gives "-0.500000000 s".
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
    // The device is named only when it differs, since inode numbers from two devices say nothing
    // when set side by side.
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
  // A time present in only one of the stamps counts as a difference too, and the absent side
  // prints as "none".
  if (before.ctime_ns != after.ctime_ns) {
    parts.push_back(fmt::format("status-change time {} -> {}", optional_time_text(before.ctime_ns),
                                optional_time_text(after.ctime_ns)));
  }
  if (parts.empty()) return "no field differs";
  return fmt::format("{}", fmt::join(parts, ", "));
}

#define QOR_CAPTURE_ERROR(...) QOR_ERROR_FACTORY(CaptureError, __VA_ARGS__)
#include "qor/commit/capture_errors.def"

std::string CaptureError::message() const {
  switch (const CaptureError& e = *this; e.kind) {
#define QOR_CAPTURE_ERROR(...) QOR_ERROR_MESSAGE(__VA_ARGS__)
#include "qor/commit/capture_errors.def"
  }
  return {};
}

}  // namespace qor::commit
