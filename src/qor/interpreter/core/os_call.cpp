/*
 * Builds the typed requests through which a program asks its host for file, environment and clock
 * operations, and names each kind. The factories that serve several kinds check the tag against
 * the argument shape before constructing, and those for a single kind fix the tag themselves.
 * Callers can therefore choose the variant alternative from the kind alone. A mismatch is an
 * internal fault, not an error of the running program.
 */
#include "qor/interpreter/core/os_call.hpp"

#include <array>

#include "qor/fault.hpp"

namespace qor::interp {

namespace {

// Position is the enumerator's number, so "open" must stay at index 14 and "datetime.now" at 22.
constexpr std::array<std::string_view, kOsFunctionCount> kNames = {
    "Path.exists",      "Path.is_file",      "Path.is_dir",
    "Path.is_symlink",  "Path.read_text",    "Path.read_bytes",
    "Path.stat",        "Path.iterdir",      "Path.resolve",
    "Path.absolute",    "Path.write_text",   "Path.append_text",
    "Path.write_bytes", "Path.append_bytes", "open",
    "Path.mkdir",       "Path.unlink",       "Path.rmdir",
    "Path.rename",      "os.getenv",         "os.environ",
    "date.today",       "datetime.now",
};

// Relies on the numbering: `Exists` to `Absolute` are 0 to 9. A kind inserted among them would
// shift this range.
bool takes_path_only(OsFunction f) {
  auto n = static_cast<unsigned>(f);
  return n <= 9 || f == OsFunction::Unlink || f == OsFunction::Rmdir;
}

}  // namespace

std::string_view os_function_name(OsFunction function) {
  auto n = static_cast<std::size_t>(function);
  if (n >= kNames.size()) throw InternalFault("OS-call kind out of range");
  return kNames[n];
}

OsCallRequest OsCallRequest::path_only(OsFunction function, std::string path) {
  if (!takes_path_only(function)) throw InternalFault("OS-call kind takes more than a path");
  return OsCallRequest(function, os_args::PathOnly{std::move(path)});
}

// Writing and appending share one shape, so only the tag tells the host which was asked for.
OsCallRequest OsCallRequest::path_text(OsFunction function, std::string path, std::string data) {
  if (function != OsFunction::WriteText && function != OsFunction::AppendText)
    throw InternalFault("OS-call kind takes no text data");
  return OsCallRequest(function, os_args::PathText{std::move(path), std::move(data)});
}

OsCallRequest OsCallRequest::path_bytes(OsFunction function, std::string path,
                                        std::vector<uint8_t> data) {
  if (function != OsFunction::WriteBytes && function != OsFunction::AppendBytes)
    throw InternalFault("OS-call kind takes no byte data");
  return OsCallRequest(function, os_args::PathBytes{std::move(path), std::move(data)});
}

OsCallRequest OsCallRequest::open(std::string path, FileMode mode) {
  return OsCallRequest(OsFunction::Open, os_args::Open{std::move(path), mode});
}

OsCallRequest OsCallRequest::mkdir(std::string path, bool parents, bool exist_ok) {
  return OsCallRequest(OsFunction::Mkdir, os_args::Mkdir{std::move(path), parents, exist_ok});
}

OsCallRequest OsCallRequest::rename(std::string src, std::string dst) {
  return OsCallRequest(OsFunction::Rename, os_args::Rename{std::move(src), std::move(dst)});
}

// The fallback travels with the request, so the host can answer an unset variable without
// returning to the program's arguments.
OsCallRequest OsCallRequest::getenv(std::string key, PlumoObject fallback) {
  return OsCallRequest(OsFunction::Getenv, os_args::Getenv{std::move(key), std::move(fallback)});
}

OsCallRequest OsCallRequest::get_environ() {
  return OsCallRequest(OsFunction::GetEnviron, os_args::NoFields{});
}

OsCallRequest OsCallRequest::date_today() {
  return OsCallRequest(OsFunction::DateToday, os_args::NoFields{});
}

OsCallRequest OsCallRequest::datetime_now(std::optional<plumo::TimeZone> tz) {
  return OsCallRequest(OsFunction::DateTimeNow, os_args::DateTimeNow{std::move(tz)});
}

// The pointer refers into this request and is valid only while the request lives and is not
// assigned to.
const std::string* OsCallRequest::path() const {
  return std::visit(
      [](const auto& a) -> const std::string* {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, os_args::Rename>) {
          return &a.src;
        } else if constexpr (requires { a.path; }) {
          // Picks out by field name whichever shapes have a `path`, so a new shape with one joins
          // in without an edit. `Getenv` has a `key` instead and yields null.
          return &a.path;
        } else {
          return nullptr;
        }
      },
      args_);
}

}  // namespace qor::interp
