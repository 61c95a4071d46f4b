/*
 * Runs the qor_* tool functions that a sandboxed program can call. answer_tool_call charges the
 * budget and marks overlay changes as tool effects, then dispatch_tool_call finds the table entry,
 * binds the arguments and calls the function at the same table position. The simple tools hand one
 * request to dispatch_os_call; tool_move and tool_patch add steps around such requests, and
 * tool_remove checks access and changes the overlay itself. The tools defined here convert all
 * their arguments before they touch the overlay, so a bad argument changes nothing.
 */
#include "qor/interpreter_host/tools.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "qor/interpreter_host/tool_args.hpp"
#include "qor/interpreter_host/tools_walk.hpp"
#include "qor/try.hpp"

namespace qor::host {

namespace {

using namespace detail;
using interp::ExcType;
using interp::OsCallRequest;
using interp::OsFunction;
using interp::PlumoObject;
using policy::AccessKind;
namespace plumo = interp::plumo;

// The parameters array has kMaxToolParameters slots whatever the tool takes, and parameter_count
// tells how many are real. For qor_list it is 1; without it the binder would accept four
// positionals.
struct ToolEntry {
  std::string_view name;
  std::string_view docstring;
  std::array<std::string_view, kMaxToolParameters> parameters;
  std::size_t parameter_count;
};

// Order matters twice: the position of an entry selects its function in kToolFns, and positional
// arguments bind in the order of its parameters. The parameter names must match those the tool
// function looks up, since ToolArgs::get throws on an undeclared name.
constexpr std::array<ToolEntry, kToolCount> kTools{{
    {"qor_read",
     "qor_read(path, binary=False) -> str | bytes\nRead from the active QOR virtual snapshot.",
     {"path", "binary"},
     2},
    {"qor_write",
     "qor_write(path, data, append=False) -> int\nWrite str or bytes into the active QOR overlay.",
     {"path", "data", "append"},
     3},
    {"qor_list",
     "qor_list(path='/workspace') -> list[Path]\nList one directory in the active QOR snapshot.",
     {"path"},
     1},
    {"qor_mkdir",
     "qor_mkdir(path, parents=True, exist_ok=True) -> None\nCreate a directory in the active QOR "
     "overlay.",
     {"path", "parents", "exist_ok"},
     3},
    {"qor_remove",
     "qor_remove(path, recursive=False, missing_ok=False) -> None\nRemove a file or directory "
     "from the active QOR overlay.",
     {"path", "recursive", "missing_ok"},
     3},
    {"qor_move",
     "qor_move(source, destination) -> Path\nMove a virtual path without touching the host "
     "directly.",
     {"source", "destination"},
     2},
    {"qor_copy",
     "qor_copy(source, destination, recursive=False, overwrite=False) -> Path\nCopy files or "
     "directory trees inside the active QOR overlay.",
     {"source", "destination", "recursive", "overwrite"},
     4},
    {"qor_glob",
     "qor_glob(pattern, path='/workspace', max_results=1000) -> list[Path]\nMatch *, ?, and ** "
     "against the active QOR snapshot.",
     {"pattern", "path", "max_results"},
     3},
    {"qor_search",
     "qor_search(query, path='/workspace', case_sensitive=True, max_results=100) -> "
     "list[dict]\nSearch UTF-8 files in the active QOR snapshot.",
     {"query", "path", "case_sensitive", "max_results"},
     4},
    {"qor_patch",
     "qor_patch(path, old, new, count=1) -> int\nReplace exact UTF-8 text in one active virtual "
     "file.",
     {"path", "old", "new", "count"},
     4},
}};

// Returns a pointer into kTools, not a copy, because dispatch_tool_call derives the entry's index
// from its address.
const ToolEntry* find_tool(std::string_view name) {
  for (const ToolEntry& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

OsCallOutcome tool_read(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget) {
  auto path = required_path_arg(a, "path");
  if (!path) return std::move(path.error());
  auto binary = bool_arg(a, "binary", false);
  if (!binary) return std::move(binary.error());
  auto request = OsCallRequest::path_only(*binary ? OsFunction::ReadBytes : OsFunction::ReadText,
                                          std::move(*path));
  return dispatch_os_call(request, overlay, config, budget);
}

OsCallOutcome tool_write(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                         RunBudget& budget) {
  auto path = required_path_arg(a, "path");
  if (!path) return std::move(path.error());
  // Fetched raw rather than through a converter because two types are accepted, each leading to
  // its own pair of OS functions.
  const PlumoObject* data = a.get("data");
  if (data == nullptr) return type_error("qor_write() missing required argument \"data\"");
  auto append = bool_arg(a, "append", false);
  if (!append) return std::move(append.error());
  if (data->is<plumo::Str>()) {
    auto request =
        OsCallRequest::path_text(*append ? OsFunction::AppendText : OsFunction::WriteText,
                                 std::move(*path), data->as<plumo::Str>().text);
    return dispatch_os_call(request, overlay, config, budget);
  }
  if (data->is<plumo::Bytes>()) {
    auto request =
        OsCallRequest::path_bytes(*append ? OsFunction::AppendBytes : OsFunction::WriteBytes,
                                  std::move(*path), data->as<plumo::Bytes>().bytes);
    return dispatch_os_call(request, overlay, config, budget);
  }
  return type_error(fmt::format("qor_write() argument 'data' must be str or bytes, not {}",
                                python_type_name(*data)));
}

OsCallOutcome tool_list(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget) {
  auto path = optional_path_arg(a, "path", config);
  if (!path) return std::move(path.error());
  return dispatch_os_call(OsCallRequest::path_only(OsFunction::Iterdir, std::move(*path)), overlay,
                          config, budget);
}

// Both flags default to true, so a plain qor_mkdir("a/b") asks for missing parents to be created
// and an existing directory to be accepted.
OsCallOutcome tool_mkdir(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                         RunBudget& budget) {
  auto path = required_path_arg(a, "path");
  if (!path) return std::move(path.error());
  auto parents = bool_arg(a, "parents", true);
  if (!parents) return std::move(parents.error());
  auto exist_ok = bool_arg(a, "exist_ok", true);
  if (!exist_ok) return std::move(exist_ok.error());
  return dispatch_os_call(OsCallRequest::mkdir(std::move(*path), *parents, *exist_ok), overlay,
                          config, budget);
}

// Every node of the tree is checked for deletion, every directory also for listing, before the
// first node is removed: a refusal anywhere leaves the tree whole.
Step<void> remove_tree_check(const vfs::VPath& root, vfs::Overlay& overlay,
                             const OsBridgeConfig& config, RunBudget& budget) {
  // An explicit stack keeps the depth of the tree off the call stack.
  std::vector<vfs::VPath> stack{root};
  while (!stack.empty()) {
    vfs::VPath dir = std::move(stack.back());
    stack.pop_back();
    // Listing access is checked before the directory is listed. A subdirectory was already checked
    // for deletion as an entry of its parent; for the root this is the first check in this walk.
    QOR_TRY(check_access(dir, {AccessKind::Delete, AccessKind::DirectoryRead}, config));
    auto entries = QOR_TRY_MAP(overlay.list_directory(dir), os_error_at, dir.str());
    // Charged per directory, so a huge tree can exhaust the budget while nothing has been removed
    // yet.
    QOR_TRY(budget.charge_listing(entries.size()));
    for (vfs::VPath& entry : entries) {
      QOR_TRY(check_access(entry, {AccessKind::Delete}, config));
      auto state = QOR_TRY_MAP(overlay.stat(entry), os_error_at, entry.str());
      if (state.kind == vfs::NodeKind::Directory) stack.push_back(std::move(entry));
    }
  }
  return {};
}

// The access check comes before the stat, so a refused path gives the refusal whether or not it
// exists. Errors on the target itself carry the path text as the program wrote it, those from the
// tree walk the node's own path.
OsCallOutcome tool_remove(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                          RunBudget& budget) {
  auto text = required_path_arg(a, "path");
  if (!text) return std::move(text.error());
  auto recursive = bool_arg(a, "recursive", false);
  if (!recursive) return std::move(recursive.error());
  auto missing_ok = bool_arg(a, "missing_ok", false);
  if (!missing_ok) return std::move(missing_ok.error());

  auto path = bridge_path(*text, "unlink: embedded null character in path", config, budget);
  if (!path) return std::move(path.error());
  if (auto ok = check_access(*path, {AccessKind::Delete}, config); !ok) {
    return std::move(ok.error());
  }
  auto state = overlay.stat(*path);
  if (!state) {
    // The missing_ok flag forgives only a target that is not found at this point; any other stat
    // failure is still reported.
    if (state.error().kind == vfs::VfsError::Kind::NotFound && *missing_ok) {
      return outcome::Answer{plumo::None{}};
    }
    return os_error_from_vfs(state.error(), *text);
  }
  std::expected<void, vfs::VfsError> done;
  if (state->kind != vfs::NodeKind::Directory) {
    done = overlay.remove_file(*path);
  } else if (!*recursive) {
    done = overlay.remove_directory(*path);
  } else {
    if (auto ok = remove_tree_check(*path, overlay, config, budget); !ok) {
      return std::move(ok.error());
    }
    done = overlay.remove_tree(*path);
  }
  if (!done) return os_error_from_vfs(done.error(), *text);
  return outcome::Answer{plumo::None{}};
}

OsCallOutcome tool_move(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget) {
  auto source = required_path_arg(a, "source");
  if (!source) return std::move(source.error());
  auto destination = required_path_arg(a, "destination");
  if (!destination) return std::move(destination.error());
  OsCallOutcome moved =
      dispatch_os_call(OsCallRequest::rename(*source, *destination), overlay, config, budget);
  // Anything but an answer passes through unchanged; a completed rename goes on to answer with the
  // destination path instead of the rename's own value.
  if (!std::holds_alternative<outcome::Answer>(moved)) return moved;
  auto target = bridge_path(*destination, "rename: embedded null character in dst", config, budget);
  if (!target) return std::move(target.error());
  return outcome::Answer{path_answer(config, *target)};
}

// Works as a read, an edit in memory and a write of the whole text, with the read and the write
// both going through dispatch_os_call. For text "abcabc", old "bc", new "X" and count 2, the
// matches are at 1 and 4, the length is 6 - 4 + 2 = 4, and the file becomes "aXaX" with 2 as the
// answer.
OsCallOutcome tool_patch(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                         RunBudget& budget) {
  auto path = required_path_arg(a, "path");
  if (!path) return std::move(path.error());
  auto old_text = required_str_arg(a, "old");
  if (!old_text) return std::move(old_text.error());
  auto new_text = required_str_arg(a, "new");
  if (!new_text) return std::move(new_text.error());
  auto count = int_arg(a, "count", 1);
  if (!count) return std::move(count.error());
  // An empty old text would add nothing to the search position, so the loop below could never move
  // forward.
  if (old_text->empty()) return value_error("qor_patch() old text cannot be empty");
  if (*count == 0) return value_error("qor_patch() count must be positive");

  OsCallOutcome read = dispatch_os_call(OsCallRequest::path_only(OsFunction::ReadText, *path),
                                        overlay, config, budget);
  auto* answer = std::get_if<outcome::Answer>(&read);
  if (answer == nullptr || !answer->value.is<plumo::Str>()) return read;
  // A reference into the read outcome, which must stay alive and unmoved until the patched text is
  // built.
  const std::string& text = answer->value.as<plumo::Str>().text;

  // Non-overlapping occurrences, left to right, at most `count`: found first, so that the size
  // of the patched text is checked against the write limits before it is built (a short old
  // text replaced by a long new one could ask for far more than any write may carry).
  std::vector<std::size_t> found;
  std::size_t from = 0;
  while (found.size() < *count) {
    auto at = detail::find_text(text, *old_text, budget, from);
    if (!at) return at.error();
    if (*at == std::string::npos) break;
    found.push_back(*at);
    // Steps past the whole match: "aaa" with old "aa" gives one match at 0, and the next search
    // starts at 2.
    from = *at + old_text->size();
  }
  const std::uint64_t n = found.size();
  // Fewer matches than count are accepted, but none at all is an error and nothing is written.
  if (n == 0) {
    return value_error(
        fmt::format("qor_patch() could not find the requested text in {}", quoted(*path)));
  }
  // Cannot go below zero, as the n matches are separate stretches of the text.
  std::uint64_t length = text.size() - n * old_text->size();
  std::uint64_t added = 0;
  // On overflow the size becomes the largest 64-bit value, so that the limit check sees a huge
  // write instead of a small wrapped one.
  if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(new_text->size()), &added)) {
    added = std::numeric_limits<std::uint64_t>::max();
  }
  length = saturating_add(length, added);
  if (auto ok = budget.check_write(length); !ok) return ok.error();
  if (auto ok = budget.check_deadline(); !ok) return ok.error();
  std::string patched;
  patched.reserve(length);
  from = 0;
  // Copies the gap before each match, then the new text; from marks the first byte not yet dealt
  // with. When the last match ends the text, from equals its size and the final append adds
  // nothing.
  for (std::size_t at : found) {
    patched.append(text, from, at - from);
    patched += *new_text;
    from = at + old_text->size();
  }
  patched.append(text, from, std::string::npos);
  OsCallOutcome written =
      dispatch_os_call(OsCallRequest::path_text(OsFunction::WriteText, *path, std::move(patched)),
                       overlay, config, budget);
  if (!std::holds_alternative<outcome::Answer>(written)) return written;
  // Caps the count before the cast, as the answer is a signed 64-bit integer.
  constexpr std::uint64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
  return outcome::Answer{PlumoObject::integer(static_cast<std::int64_t>(std::min(n, kMaxInt)))};
}

using ToolFn = OsCallOutcome (*)(const ToolArgs&, vfs::Overlay&, const OsBridgeConfig&, RunBudget&);
// In table order.
constexpr std::array<ToolFn, kToolCount> kToolFns{tool_read,   tool_write, tool_list, tool_mkdir,
                                                  tool_remove, tool_move,  tool_copy, tool_glob,
                                                  tool_search, tool_patch};

}  // namespace

ToolFunctions tool_function_names() {
  ToolFunctions out;
  for (const ToolEntry& t : kTools) {
    out.names.emplace_back(t.name);
    out.functions.emplace_back(plumo::Function{std::string(t.name), std::string(t.docstring)});
  }
  return out;
}

bool is_tool_name(std::string_view name) { return find_tool(name) != nullptr; }

OsCallOutcome dispatch_tool_call(std::string_view name, std::span<const PlumoObject> args,
                                 std::span<const interp::PlumoPair> kwargs, vfs::Overlay& overlay,
                                 const OsBridgeConfig& config, RunBudget& budget) {
  const ToolEntry* tool = find_tool(name);
  if (tool == nullptr) {
    return outcome::PythonError{ExcType::RuntimeError,
                                fmt::format("unknown QOR Plumo tool: {}", name), std::nullopt};
  }
  std::span<const std::string_view> declared(tool->parameters.data(), tool->parameter_count);
  auto bound = bind_tool_args(tool->name, args, kwargs, declared);
  if (!bound) return std::move(bound.error());
  // The pointer difference is the entry's index in kTools, which is right only while kToolFns
  // keeps the same order. For qor_list it is 2, which selects tool_list.
  return kToolFns[static_cast<std::size_t>(tool - kTools.data())](*bound, overlay, config, budget);
}

OsCallReply answer_tool_call(std::string_view name, std::span<const PlumoObject> args,
                             std::span<const interp::PlumoPair> kwargs, vfs::Overlay& overlay,
                             const OsBridgeConfig& config, RunBudget& budget,
                             std::vector<policy::ProtectedAccess>& denied) {
  // Charged before the name is looked up, so unknown tools and badly bound calls cost a call too.
  // A failed charge ends the run with the overlay untouched.
  if (auto ok = budget.charge_os_call(); !ok) return RunFailure{ok.error()};
  vfs::EffectOrigin previous = overlay.origin();
  overlay.set_origin(vfs::EffectOrigin::PlumoToolCall);
  OsCallOutcome outcome = dispatch_tool_call(name, args, kwargs, overlay, config, budget);
  // Restored after the dispatch, on error outcomes too, so that later changes carry the caller's
  // origin again.
  overlay.set_origin(previous);
  return os_call_outcome_to_reply(std::move(outcome), budget, denied);
}

}  // namespace qor::host
