#pragma once
// OS calls: the 23 kinds of request a program makes of the host (files, directories, the
// environment, the clock) and the typed record that carries each kind's arguments.
//
// A request is complete before the run suspends: every argument check of its producer has
// passed, and it owns copies of its texts and byte strings, never references into the heap.
// What a path text means (relative to the workspace, under the virtual root, protected) is the
// host's decision; the interpreter passes the text as the producer had it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/interpreter/core/open_mode.hpp"
#include "qor/interpreter/core/plumo_object.hpp"

namespace qor::interp {

// The number of a kind is its identity (and the index of its display name).
enum class OsFunction : uint8_t {
  Exists = 0,
  IsFile = 1,
  IsDir = 2,
  IsSymlink = 3,
  ReadText = 4,
  ReadBytes = 5,
  Stat = 6,
  Iterdir = 7,
  Resolve = 8,
  Absolute = 9,
  WriteText = 10,
  AppendText = 11,
  WriteBytes = 12,
  AppendBytes = 13,
  Open = 14,
  Mkdir = 15,
  Unlink = 16,
  Rmdir = 17,
  Rename = 18,
  Getenv = 19,
  GetEnviron = 20,
  DateToday = 21,
  DateTimeNow = 22,
};
inline constexpr std::size_t kOsFunctionCount = 23;

// The Python name of the operation: "Path.exists", "open", "os.environ", "date.today", ...
std::string_view os_function_name(OsFunction function);

// The argument shapes; each kind uses exactly one, with its fields in this order.
namespace os_args {
// Exists .. Absolute, Unlink, Rmdir.
struct PathOnly {
  std::string path;
};
// WriteText, AppendText: the str to write.
struct PathText {
  std::string path;
  std::string data;
};
// WriteBytes, AppendBytes.
struct PathBytes {
  std::string path;
  std::vector<uint8_t> data;
};
struct Open {
  std::string path;
  FileMode mode;
};
struct Mkdir {
  std::string path;
  bool parents = false;
  bool exist_ok = false;
};
struct Rename {
  std::string src;
  std::string dst;
};
// `fallback` is the program's default (None when it gave none).
struct Getenv {
  std::string key;
  PlumoObject fallback;
};
// GetEnviron, DateToday.
struct NoFields {};
struct DateTimeNow {
  std::optional<plumo::TimeZone> tz;
};
}  // namespace os_args

using OsCallArgs = std::variant<os_args::PathOnly, os_args::PathText, os_args::PathBytes,
                                os_args::Open, os_args::Mkdir, os_args::Rename, os_args::Getenv,
                                os_args::NoFields, os_args::DateTimeNow>;

// One OS call: its kind and the arguments of that kind. Built only through the named
// constructors, so the tag and the argument shape always agree.
class OsCallRequest {
 public:
  // Kinds 0-9, 16, 17.
  static OsCallRequest path_only(OsFunction function, std::string path);
  // Kinds 10, 11.
  static OsCallRequest path_text(OsFunction function, std::string path, std::string data);
  // Kinds 12, 13.
  static OsCallRequest path_bytes(OsFunction function, std::string path, std::vector<uint8_t> data);
  static OsCallRequest open(std::string path, FileMode mode);
  static OsCallRequest mkdir(std::string path, bool parents, bool exist_ok);
  static OsCallRequest rename(std::string src, std::string dst);
  static OsCallRequest getenv(std::string key, PlumoObject fallback);
  static OsCallRequest get_environ();
  static OsCallRequest date_today();
  static OsCallRequest datetime_now(std::optional<plumo::TimeZone> tz);

  OsFunction function() const { return function_; }
  std::string_view name() const { return os_function_name(function_); }
  const OsCallArgs& args() const { return args_; }
  template <class T>
  const T& as() const {
    return std::get<T>(args_);
  }
  // The one path of a path-taking kind (the source of a rename); absent for the others.
  const std::string* path() const;

 private:
  OsCallRequest(OsFunction function, OsCallArgs args)
      : function_(function), args_(std::move(args)) {}
  OsFunction function_;
  OsCallArgs args_;
};

}  // namespace qor::interp
