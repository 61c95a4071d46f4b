/*
 * Answers the operating-system calls of an interpreted program from a virtual file overlay and a
 * configured environment. `answer_os_call` charges the call to the run's budget, has
 * `dispatch_os_call` pick a handler, and turns the handler's outcome into a reply. A file handler
 * here maps the program's path text to a virtual path, then checks it against the protected
 * patterns, and only then touches the overlay. The budget is shared by all these steps: it carries
 * the limits, the count of denials and two one-entry memos. Outcomes end either as a value or
 * exception the program sees, or as a `RunFailure` for the host.
 */
#include "qor/interpreter_host/bridge.hpp"

#include <fmt/format.h>

#include <limits>

#include "qor/fault.hpp"
#include "qor/interpreter_host/bridge_steps.hpp"
#include "qor/try.hpp"

namespace qor::host {

namespace detail {

using interp::ExcType;
using interp::PlumoObject;
using policy::AccessKind;
namespace plumo = interp::plumo;

// The errno number goes only into the message text, in the form Python prints: number, reason,
// then the path as a repr. No payload is attached to the exception.
OsCallOutcome errno_error(ExcType type, int errno_number, std::string_view text,
                          std::string_view path) {
  return outcome::PythonError{
      type, fmt::format("[Errno {}] {}: {}", errno_number, text, interp::str_repr(path)),
      std::nullopt};
}

OsCallOutcome permission_denied(std::string_view path) {
  return errno_error(ExcType::PermissionError, 13, "Permission denied", path);
}

OsCallOutcome is_a_directory(std::string_view path) {
  return errno_error(ExcType::IsADirectoryError, 21, "Is a directory", path);
}

// Turns the program's path text into a virtual path. A NUL byte becomes a ValueError with the
// caller's `nul_text`, since Python words it differently per call; every other mapping failure
// reads as permission denied.
Step<vfs::VPath> bridge_path(std::string_view text, std::string_view nul_text,
                             const OsBridgeConfig& config, const RunBudget& budget) {
  // The budget's check runs before the memo is consulted, so a repeated path is still checked.
  QOR_TRY(budget.check_path(text));
  MappedPathMemo& memo = budget.last_mapped_path;
  // One remembered mapping serves runs of calls on the same path. The root is part of the key
  // because the same text maps differently under another root. Only successes are stored, so a
  // failing path is mapped again each time.
  if (memo.path && memo.text == text && memo.root == config.virtual_root) return *memo.path;
  auto path = to_virtual_path(config.virtual_root, text);
  if (path) {
    memo.root.assign(config.virtual_root);
    memo.text.assign(text);
    memo.path = *path;
    return *path;
  }
  if (path.error() == PathFailure::Nul) {
    return std::unexpected(
        outcome::PythonError{ExcType::ValueError, std::string(nul_text), std::nullopt});
  }
  return std::unexpected(permission_denied(text));
}

// One pass over the patterns for all the kinds: each pattern that forbids any of them is matched
// once. The answer is the one a pass per kind, in the order given, would give: the first kind
// with a forbidding pattern wins, with the first such pattern in set order.
Step<void> check_access(const vfs::VPath& path, std::initializer_list<AccessKind> kinds,
                        const OsBridgeConfig& config) {
  // The union of all requested kinds lets the loop skip, with one test, patterns that forbid none
  // of them.
  policy::AccessMask wanted = 0;
  for (AccessKind kind : kinds) wanted |= policy::access_bit(kind);
  const policy::ProtectedPattern* winner = nullptr;
  std::size_t found = kinds.size();  // the position in `kinds` of the winner's kind
  for (const policy::ProtectedPattern& pattern : config.protected_patterns.patterns()) {
    if ((pattern.access_mask & wanted) == 0) continue;
    // Only a kind before the winner's can take over from it.
    std::size_t i = 0;
    while (i < found && (pattern.access_mask & policy::access_bit(kinds.begin()[i])) == 0) ++i;
    // For kinds {A, B}: a matching pattern that forbids only B sets `found` to 1. A later B-only
    // pattern then stops at i == 1 and is skipped unmatched, while one forbidding A reaches i == 0
    // and, if it matches, replaces the winner. The index test comes first because it spares the
    // pattern match.
    if (i == found || !policy::pattern_matches(pattern, path.view())) continue;
    winner = &pattern;
    found = i;
    // No kind comes before the first, so no later pattern can win.
    if (found == 0) break;
  }
  if (winner == nullptr) return {};
  return std::unexpected(outcome::ProtectedDenied{
      policy::ProtectedAccess{std::string(path.view()), winner->text, kinds.begin()[found]}});
}

// The same check with a one-entry memo of the last allowed access. Denials are not remembered, so
// each one is worked out again with its winning pattern.
Step<void> check_access(const vfs::VPath& path, std::initializer_list<AccessKind> kinds,
                        const OsBridgeConfig& config, RunBudget& budget) {
  policy::AccessMask wanted = 0;
  for (AccessKind kind : kinds) wanted |= policy::access_bit(kind);
  AllowedAccessMemo& memo = budget.last_allowed_access;
  const void* patterns = &config.protected_patterns;
  // The pattern set is recognised by address alone, so it must not change in place while this memo
  // is in use. Comparing the mask rather than the list is enough: the order of kinds decides only
  // which denial is reported, not whether access is allowed.
  if (memo.patterns == patterns && memo.kinds == wanted && memo.path == path.view()) return {};
  auto checked = check_access(path, kinds, config);
  if (checked) {
    memo.patterns = patterns;
    memo.kinds = wanted;
    memo.path.assign(path.view());
  }
  return checked;
}

PlumoObject path_answer(const OsBridgeConfig& config, const vfs::VPath& path) {
  return plumo::Path{display_path(config.virtual_root, path)};
}

}  // namespace detail

namespace {

using namespace detail;
using interp::OsFunction;

// The ValueError text of a NUL byte in the path of each kind.
std::string_view nul_text(OsFunction f, bool destination = false) {
  // `destination` matters only for Rename. Resolve has its own text, while Absolute, though served
  // by the same handler, falls to the default.
  switch (f) {
    case OsFunction::Stat:
      return "stat: embedded null character in path";
    case OsFunction::Iterdir:
      return "scandir: embedded null character in path";
    case OsFunction::Resolve:
      return "lstat: embedded null character in path";
    case OsFunction::Mkdir:
      return "mkdir: embedded null character in path";
    case OsFunction::Unlink:
      return "unlink: embedded null character in path";
    case OsFunction::Rmdir:
      return "rmdir: embedded null character in path";
    case OsFunction::Rename:
      return destination ? "rename: embedded null character in dst"
                         : "rename: embedded null character in src";
    default:
      return "embedded null byte";
  }
}

// The request must be of a kind that carries a path, since the pointer is dereferenced unchecked.
// Rename has two paths and calls `bridge_path` itself.
Step<vfs::VPath> path_of(const interp::OsCallRequest& r, const OsBridgeConfig& config,
                         const RunBudget& budget) {
  return bridge_path(*r.path(), nul_text(r.function()), config, budget);
}

// The POSIX file type bits of st_mode, in octal.
constexpr std::uint32_t kTypeFile = 0100000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeSymlink = 0120000;
// Sizes are unsigned in the overlay but handed to the program as signed 64-bit integers, so larger
// ones are capped here.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// st_mode, st_ino, st_dev, st_nlink, st_uid, st_gid, st_size and the three times. The times are
// the capture stamp's modification time while the node still carries its stamp (not read or
// written in this run), else 0.0.
PlumoObject stat_result(const vfs::NodeState& state) {
  std::uint32_t type = state.kind == vfs::NodeKind::File        ? kTypeFile
                       : state.kind == vfs::NodeKind::Directory ? kTypeDirectory
                                                                : kTypeSymlink;
  // A mode below 01000 holds permission bits alone and gets the type added: 0644 on a file becomes
  // 0100644. A larger mode is taken as it stands.
  std::uint32_t mode = state.mode < 01000 ? state.mode + type : state.mode;
  std::int64_t nlink = state.kind == vfs::NodeKind::Directory ? 2 : 1;
  // Directories report a fixed 4096 and symlinks 0, whatever size the node state holds.
  std::uint64_t size = state.kind == vfs::NodeKind::File        ? std::min(state.size, kMaxSize)
                       : state.kind == vfs::NodeKind::Directory ? 4096
                                                                : 0;
  double time = 0.0;
  if (const vfs::FileStamp* stamp = state.content.stamp()) {
    __int128 ns = stamp->mtime_ns;
    // A time before the epoch or beyond 64 bits leaves 0.0 in place. Otherwise nanoseconds become
    // seconds: 1500000000 gives 1.5.
    if (ns >= 0 && ns <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
      time = static_cast<double>(static_cast<std::uint64_t>(ns)) / 1e9;
    }
  }
  plumo::NamedTuple t;
  t.type_name = "os.stat_result";
  t.field_names = {"st_mode", "st_ino",  "st_dev",   "st_nlink", "st_uid",
                   "st_gid",  "st_size", "st_atime", "st_mtime", "st_ctime"};
  // Values are matched to `field_names` by position, so both must keep the same order. The two
  // short loops put 0 in st_ino and st_dev, then in st_uid and st_gid.
  t.values.push_back(PlumoObject::integer(mode));
  for (int i = 0; i < 2; ++i) t.values.push_back(PlumoObject::integer(0));
  t.values.push_back(PlumoObject::integer(nlink));
  for (int i = 0; i < 2; ++i) t.values.push_back(PlumoObject::integer(0));
  t.values.push_back(PlumoObject::integer(static_cast<std::int64_t>(size)));
  for (int i = 0; i < 3; ++i) t.values.push_back(plumo::Float{time});
  return t;
}

// Answers the four yes-or-no questions. It maps the path itself instead of using `path_of`,
// because an unmappable path, even one with a NUL byte, must answer False here rather than raise.
// A budget refusal or a protected path still stops the call.
OsCallOutcome predicate(const interp::OsCallRequest& r, vfs::Overlay& overlay,
                        const OsBridgeConfig& config, RunBudget& budget) {
  const std::string& text = *r.path();
  if (auto ok = budget.check_path(text); !ok) return std::move(ok.error());
  auto path = to_virtual_path(config.virtual_root, text);
  if (!path) return outcome::Answer{plumo::Bool{false}};
  if (auto ok = check_access(*path, {AccessKind::MetadataRead}, config, budget); !ok)
    return std::move(ok.error());
  auto state = overlay.stat(*path);
  if (!state) {
    // Only a missing node means False; other overlay errors take the usual conversion.
    if (state.error().kind == vfs::VfsError::Kind::NotFound)
      return outcome::Answer{plumo::Bool{false}};
    return os_error_from_vfs(state.error(), text);
  }
  // Any node that was found satisfies Exists. The other kinds need an exact match, so a node
  // reported as a symlink is neither file nor directory here.
  bool answer = r.function() == OsFunction::Exists ||
                (r.function() == OsFunction::IsFile && state->kind == vfs::NodeKind::File) ||
                (r.function() == OsFunction::IsDir && state->kind == vfs::NodeKind::Directory) ||
                (r.function() == OsFunction::IsSymlink && state->kind == vfs::NodeKind::Symlink);
  return outcome::Answer{plumo::Bool{answer}};
}

OsCallOutcome stat_call(const interp::OsCallRequest& r, vfs::Overlay& overlay,
                        const OsBridgeConfig& config, RunBudget& budget) {
  auto path = path_of(r, config, budget);
  if (!path) return std::move(path.error());
  if (auto ok = check_access(*path, {AccessKind::MetadataRead}, config, budget); !ok)
    return std::move(ok.error());
  auto state = overlay.stat(*path);
  // Errors quote the path as the program wrote it, not the mapped one.
  if (!state) return os_error_from_vfs(state.error(), *r.path());
  return outcome::Answer{stat_result(*state)};
}

OsCallOutcome iterdir(const interp::OsCallRequest& r, vfs::Overlay& overlay,
                      const OsBridgeConfig& config, RunBudget& budget) {
  auto path = path_of(r, config, budget);
  if (!path) return std::move(path.error());
  // Reading the directory and seeing an entry are separate permissions: this check covers the
  // directory, and the loop below filters entries by MetadataRead.
  if (auto ok = check_access(*path, {AccessKind::DirectoryRead}, config); !ok)
    return std::move(ok.error());
  auto entries = overlay.list_directory(*path);
  if (!entries) return os_error_from_vfs(entries.error(), *r.path());
  // The charge comes before the answer is built and before filtering, so left-out entries count
  // too.
  if (auto ok = budget.charge_listing(entries->size()); !ok) return std::move(ok.error());
  plumo::List list;
  for (const vfs::VPath& entry : *entries) {
    // A protected entry is left out silently: the program never learns its name.
    if (config.protected_patterns.matches(entry, AccessKind::MetadataRead)) continue;
    list.items.push_back(path_answer(config, entry));
  }
  return outcome::Answer{std::move(list)};
}

// Works on the path text alone: the overlay is not consulted, so a path that does not exist
// resolves as well, and no access kind is checked.
OsCallOutcome resolve(const interp::OsCallRequest& r, const OsBridgeConfig& config,
                      const RunBudget& budget) {
  auto path = path_of(r, config, budget);
  if (!path) return std::move(path.error());
  return outcome::Answer{path_answer(config, *path)};
}

OsCallOutcome remove(const interp::OsCallRequest& r, vfs::Overlay& overlay,
                     const OsBridgeConfig& config, const RunBudget& budget) {
  auto path = path_of(r, config, budget);
  if (!path) return std::move(path.error());
  if (auto ok = check_access(*path, {AccessKind::Delete}, config); !ok)
    return std::move(ok.error());
  // Dispatch sends only Unlink and Rmdir here, so anything but Unlink means a directory.
  auto done = r.function() == OsFunction::Unlink ? overlay.remove_file(*path)
                                                 : overlay.remove_directory(*path);
  if (!done) return os_error_from_vfs(done.error(), *r.path());
  return outcome::Answer{plumo::None{}};
}

// The source is mapped and checked before the destination is looked at, so when both are refused
// the program hears about the source. The overlay changes only after both have passed.
OsCallOutcome rename(const interp::os_args::Rename& a, vfs::Overlay& overlay,
                     const OsBridgeConfig& config, const RunBudget& budget) {
  auto from = bridge_path(a.src, nul_text(OsFunction::Rename), config, budget);
  if (!from) return std::move(from.error());
  if (auto ok = check_access(*from, {AccessKind::RenameSource}, config); !ok)
    return std::move(ok.error());
  // This call may overwrite the budget's path memo; `from` holds its own copy and is unaffected.
  auto to = bridge_path(a.dst, nul_text(OsFunction::Rename, true), config, budget);
  if (!to) return std::move(to.error());
  if (auto ok = check_access(*to, {AccessKind::RenameDestination}, config); !ok)
    return std::move(ok.error());
  // A failed rename names the source path, even when the destination caused the error.
  if (auto done = overlay.rename(*from, *to); !done) return os_error_from_vfs(done.error(), a.src);
  return outcome::Answer{plumo::None{}};
}

// Builds a new dict on each call from the configured environment, not from the host process's own.
OsCallOutcome environ_dict(const OsBridgeConfig& config) {
  plumo::Dict d;
  for (const auto& [key, value] : config.environment) {
    d.pairs.push_back(interp::PlumoPair{PlumoObject::str(key), PlumoObject::str(value)});
  }
  return outcome::Answer{std::move(d)};
}

}  // namespace

// Sorts overlay errors into those Python code can catch, with Linux errno numbers, and the rest,
// which become a `VfsFailure` and later end as a `RunFailure`.
OsCallOutcome os_error_from_vfs(const vfs::VfsError& error, std::string_view path_text) {
  using Kind = vfs::VfsError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return errno_error(ExcType::FileNotFoundError, 2, "No such file or directory", path_text);
    case Kind::Exists:
      return errno_error(ExcType::FileExistsError, 17, "File exists", path_text);
    case Kind::NotDirectory:
      return errno_error(ExcType::NotADirectoryError, 20, "Not a directory", path_text);
    case Kind::NotFile:
      // The overlay says only that the node is not a file; its kind decides between the directory
      // error and a plain refusal.
      if (error.node_kind == vfs::NodeKind::Directory) return is_a_directory(path_text);
      return permission_denied(path_text);
    case Kind::NotSymlink:
    case Kind::RootImmutable:
      return permission_denied(path_text);
    case Kind::IsDirectory:
      return is_a_directory(path_text);
    case Kind::DirectoryNotEmpty:
      // Python has no dedicated exception class for this errno, so the base OSError is raised; the
      // same goes for errno 22 below.
      return errno_error(ExcType::OSError, 39, "Directory not empty", path_text);
    case Kind::RenameOverlap:
    case Kind::RenameTypeMismatch:
      return errno_error(ExcType::OSError, 22, "Invalid argument", path_text);
    default:
      return outcome::VfsFailure{error};
  }
}

OsCallOutcome dispatch_os_call(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                               const OsBridgeConfig& config, RunBudget& budget) {
  // Without a default label, a compiler can warn when a new kind is not handled. Each `as` must
  // name the argument type that belongs to its case.
  switch (request.function()) {
    case OsFunction::Exists:
    case OsFunction::IsFile:
    case OsFunction::IsDir:
    case OsFunction::IsSymlink:
      return predicate(request, overlay, config, budget);
    case OsFunction::Stat:
      return stat_call(request, overlay, config, budget);
    case OsFunction::ReadText:
    case OsFunction::ReadBytes:
      return read_virtual_file(request, overlay, config, budget);
    case OsFunction::Iterdir:
      return iterdir(request, overlay, config, budget);
    case OsFunction::Resolve:
    case OsFunction::Absolute:
      return resolve(request, config, budget);
    case OsFunction::WriteText:
    case OsFunction::AppendText:
    case OsFunction::WriteBytes:
    case OsFunction::AppendBytes:
      return write_or_append(request, overlay, config, budget);
    case OsFunction::Open:
      return open_file(request.as<interp::os_args::Open>(), overlay, config, budget);
    case OsFunction::Mkdir:
      return make_directory(request.as<interp::os_args::Mkdir>(), overlay, config, budget);
    case OsFunction::Unlink:
    case OsFunction::Rmdir:
      return remove(request, overlay, config, budget);
    case OsFunction::Rename:
      return rename(request.as<interp::os_args::Rename>(), overlay, config, budget);
    case OsFunction::Getenv: {
      const auto& a = request.as<interp::os_args::Getenv>();
      auto it = config.environment.find(a.key);
      if (it != config.environment.end()) return outcome::Answer{PlumoObject::str(it->second)};
      // The request is const and keeps its fallback, so the answer gets a clone.
      return outcome::Answer{a.fallback.clone()};
    }
    case OsFunction::GetEnviron:
      return environ_dict(config);
    // Clock calls are refused with an ordinary RuntimeError, which the program can catch.
    case OsFunction::DateToday:
    case OsFunction::DateTimeNow:
      return outcome::PythonError{
          ExcType::RuntimeError,
          fmt::format("'{}' is not supported in this environment", request.name()), std::nullopt};
  }
  // Reached only when the kind's value matches no case above.
  throw qor::InternalFault("OS-call kind out of range");
}

std::string RunFailure::display() const {
  if (const auto* limit = std::get_if<LimitExceeded>(&error)) return limit->display();
  return std::get<vfs::VfsError>(error).message();
}

// Decides what the program may see. Answers and Python errors go back to it, a protected denial is
// disguised as a permission error and recorded, and limits and overlay failures become a
// `RunFailure`.
OsCallReply os_call_outcome_to_reply(OsCallOutcome outcome, RunBudget& budget,
                                     std::vector<policy::ProtectedAccess>& denied) {
  return std::visit(
      [&](auto&& o) -> OsCallReply {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, outcome::Answer>) {
          return interp::answer::Return{std::move(o.value)};
        } else if constexpr (std::is_same_v<T, outcome::PythonError>) {
          return interp::answer::Error{o.exc_type, std::move(o.message), std::move(o.payload)};
        } else if constexpr (std::is_same_v<T, outcome::ProtectedDenied>) {
          budget.denied_accesses = saturating_add(budget.denied_accesses, 1);
          // The message must be built before `o.access` is moved into the list, since it reads the
          // path from it. The text has the usual errno 13 form and leaves out the pattern that
          // matched, which only `denied` receives.
          std::string message =
              fmt::format("[Errno 13] Permission denied: {}", interp::str_repr(o.access.path));
          denied.push_back(std::move(o.access));
          return interp::answer::Error{ExcType::PermissionError, std::move(message), std::nullopt};
        } else if constexpr (std::is_same_v<T, LimitExceeded>) {
          return RunFailure{o};
        } else {
          return RunFailure{std::move(o.error)};
        }
      },
      std::move(outcome));
}

OsCallReply answer_os_call(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                           const OsBridgeConfig& config, RunBudget& budget,
                           std::vector<policy::ProtectedAccess>& denied) {
  // Charging first means a refused call reaches neither the overlay nor its origin mark.
  if (auto ok = budget.charge_os_call(); !ok) return RunFailure{ok.error()};
  // While the call runs, the overlay's origin marks its effects as coming from the program's OS
  // call; the earlier origin is put back afterwards for whoever set it.
  vfs::EffectOrigin previous = overlay.origin();
  overlay.set_origin(vfs::EffectOrigin::PlumoOsCall);
  OsCallOutcome outcome = dispatch_os_call(request, overlay, config, budget);
  overlay.set_origin(previous);
  return os_call_outcome_to_reply(std::move(outcome), budget, denied);
}

}  // namespace qor::host
