/*
 * Runs glob, search and copy over the run's overlay for sandboxed programs. Each tool parses its
 * arguments first, maps its paths with bridge_path, checks them against the protected patterns and
 * then works on the overlay. Glob and search walk depth first over an explicit stack filled by
 * push_listing, and skip protected entries. Copy refuses protected entries instead, and builds a
 * full plan in memory before its first write. All three charge the shared RunBudget as they go,
 * and a refused charge or a passed deadline ends the call with that error, not with a partial
 * answer.
 */
#include "qor/interpreter_host/tools_walk.hpp"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::host::detail {

namespace {

using interp::ExcType;
using interp::PlumoObject;
using policy::AccessKind;
namespace plumo = interp::plumo;
namespace unicode = interp::unicode;

// Given to bridge_path by both glob and search, so the two tools word a bad path alike. A NUL in a
// glob pattern never gets this far, because glob_pattern_escapes refuses it.
constexpr std::string_view kScandirNul = "scandir: embedded null character in path";
// Upper bound on the space reserved for results up front. The program picks max_results, so
// reserving that number directly would let one call ask for a huge allocation: a limit of 1000
// reserves 64 slots and the list grows from there.
constexpr std::size_t kInitialResults = 64;
// Work between two reads of the run's deadline in a long search: small enough that a run ends
// close to its limit, large enough that the clock costs nothing next to the search.
constexpr std::size_t kDeadlineBytes = std::size_t{1} << 20;

OsCallOutcome not_a_directory(std::string_view path) {
  return errno_error(ExcType::NotADirectoryError, 20, "Not a directory", path);
}

// Gives a plain yes or no, for places that pass over an entry without telling the program. Where
// the program must see a refusal, the code calls check_access instead.
bool is_protected(const vfs::VPath& path, AccessKind kind, const OsBridgeConfig& config) {
  return config.protected_patterns.matches(path, kind).has_value();
}

// Code points of a UTF-8 text; an invalid byte stands for itself (paths and patterns are UTF-8).
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The loop relies on next_utf8 moving pos past the character it decodes. On failure the single
    // byte at pos is taken as a code point, so a stray 0xFF becomes U+00FF and one "?" in a
    // pattern can match it.
    if (auto cp = unicode::next_utf8(text, pos)) {
      out += *cp;
    } else {
      out += static_cast<char32_t>(static_cast<unsigned char>(text[pos]));
      ++pos;
    }
  }
  return out;
}

// Helper threads of a tool that reads many files: base contents captured at once.
constexpr unsigned kPrefetchThreads = 4;

// Offers `entry` to `prefetch` when the tool will read its content: a base file whose content
// the policy lets the program read and the budget has room for (a read the budget refuses is
// never made ahead of it).
void offer_content(const vfs::VPath& entry, vfs::Overlay& overlay, const OsBridgeConfig& config,
                   const RunBudget& budget, vfs::ContentPrefetch& prefetch) {
  // Both kinds are tested because the search walk drops an entry that fails either one. Content
  // captured for such an entry would never be used.
  if (is_protected(entry, AccessKind::MetadataRead, config) ||
      is_protected(entry, AccessKind::ContentRead, config)) {
    return;
  }
  auto visible = overlay.visible_node(entry);
  if (!visible || visible->node->kind() != vfs::NodeKind::File) return;
  const std::uint64_t size = visible->node->state().size;
  const ExecutionLimits& limits = budget.limits;
  // The second comparison must come before the subtraction, which is unsigned and would wrap for a
  // file larger than the whole allowance. With a limit of 100, 80 already read and a size of 30,
  // the last test is 80 > 70 and the file is not offered.
  if (size > limits.max_io_call_bytes || size > limits.max_read_bytes ||
      budget.read_bytes > limits.max_read_bytes - size) {
    return;
  }
  prefetch.add(entry, visible->node);
}

// Lists `dir` (mapped with its own text), charges the listing and pushes the entries so that
// they come off the stack in listing order; each file among them is offered to `prefetch` when
// there is one (the first last, as it is read first).
Step<void> push_listing(const vfs::VPath& dir, vfs::Overlay& overlay, RunBudget& budget,
                        std::vector<vfs::VPath>& stack, const OsBridgeConfig* config = nullptr,
                        vfs::ContentPrefetch* prefetch = nullptr) {
  // A caller that passes prefetch must pass config too, as it is dereferenced for each entry. Glob
  // leaves both out for its subfolders because it never reads file content.
  auto entries = QOR_TRY_MAP(overlay.list_directory(dir), os_error_at, dir.str());
  QOR_TRY(budget.charge_listing(entries.size()));
  // Pushing in reverse makes the walk go in listing order, depth first: for a listing of a and b,
  // b is pushed before a, then a is popped, and everything under a is handled before b. The entry
  // is offered before it is moved onto the stack, since the move empties it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (prefetch != nullptr) offer_content(*it, overlay, *config, budget, *prefetch);
    stack.push_back(std::move(*it));
  }
  return {};
}

// The start of a glob or search walk: the base must be a directory the patterns let us list.
Step<void> open_walk(const vfs::VPath& base, vfs::Overlay& overlay, const OsBridgeConfig& config,
                     RunBudget& budget, std::vector<vfs::VPath>& stack,
                     vfs::ContentPrefetch* prefetch = nullptr) {
  auto state = QOR_TRY_MAP(overlay.stat(base), os_error_at, base.str());
  // The kind is tested before the right to list, so a base that is a file gives NotADirectoryError
  // whatever the patterns say about listing it.
  if (state.kind != vfs::NodeKind::Directory) return std::unexpected(not_a_directory(base.str()));
  QOR_TRY(check_access(base, {AccessKind::DirectoryRead}, config));
  return push_listing(base, overlay, budget, stack, &config, prefetch);
}

}  // namespace

std::expected<std::size_t, LimitExceeded> find_text(std::string_view text, std::string_view needle,
                                                    const RunBudget& budget, std::size_t from) {
  // Without this test the unsigned text.size() - start below would wrap for a start past the end.
  // A start exactly at the end is allowed.
  if (from > text.size()) return std::string_view::npos;
  // An empty needle is found at once where the search starts. It must not reach the loop, where
  // needle.size() - 1 would wrap.
  if (needle.empty()) return from;
  // glibc's memmem is linear (the two-way algorithm for long needles, a bounded shift table for
  // short ones), unlike a scan that compares the needle afresh at every candidate position.
  // Consecutive windows overlap by the needle's length less one, so no occurrence is missed.
  std::size_t start = from;
  for (;;) {
    // A window holds kDeadlineBytes possible start positions plus the bytes needed to finish a
    // match at the last of them. For a needle of 3 bytes the first window is 1048578 bytes long
    // and the next one starts at 1048576, so a match lying across the border is seen whole.
    std::size_t end = text.size() - start > kDeadlineBytes + needle.size()
                          ? start + kDeadlineBytes + needle.size() - 1
                          : text.size();
    const void* at = ::memmem(text.data() + start, end - start, needle.data(), needle.size());
    // The offset is counted from the start of text, not from the window or from `from`, so callers
    // can use it directly.
    if (at != nullptr) return static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    if (end == text.size()) return std::string_view::npos;
    start = end - (needle.size() - 1);
    QOR_TRY(budget.check_deadline());
  }
}

namespace {

// ---- glob ---------------------------------------------------------------------------------

struct GlobComponent {
  // True for a component that is exactly "**". Its segment then stays empty and is not looked at.
  bool globstar = false;
  std::u32string segment;
};
using GlobPattern = std::vector<GlobComponent>;

GlobPattern compile_glob(std::string_view text) {
  while (text.starts_with("./")) text.remove_prefix(2);
  std::string slashed(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  GlobPattern out;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = slashed.find('/', from);
    std::string_view part = std::string_view(slashed).substr(
        from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part == "**") {
      out.push_back({true, {}});
    } else {
      out.push_back({false, code_points(part)});
    }
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return out;
}

// "*" any run, "?" one character, anything else itself; one backtrack point at the last "*".
bool segment_matches(std::u32string_view p, std::u32string_view t) {
  // Here i walks the pattern and k the text. For "*ab" against "aab" the star first takes nothing,
  // "a" matches, then "b" fails on the second "a". The star now takes one character, matching
  // resumes at k = 1 and succeeds. Remembering only the last star is enough, because giving an
  // earlier star more text could only leave less for what follows.
  std::size_t i = 0, k = 0;
  std::optional<std::size_t> star_i, star_k;
  while (k < t.size()) {
    // The star is tested before the literal comparison, so a "*" in the pattern stays a wildcard
    // even when the text has a "*" at that position. Names that start with a dot get no special
    // treatment.
    if (i < p.size() && p[i] == U'*') {
      star_i = i++;
      star_k = k;
    } else if (i < p.size() && (p[i] == U'?' || p[i] == t[k])) {
      ++i;
      ++k;
    } else if (star_i) {
      i = *star_i + 1;
      k = ++*star_k;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  // With the text used up, only stars may be left in the pattern, since they can match nothing.
  // Any other character left over means no match.
  return i == p.size();
}

// Components against the pattern; a globstar first matches nothing and absorbs one more
// component on each backtrack.
bool glob_matches(const GlobPattern& p, const std::vector<std::u32string>& t) {
  std::size_t i = 0, k = 0;
  std::optional<std::size_t> star_i, star_k;
  while (k < t.size()) {
    bool ok = false;
    if (i < p.size()) {
      if (p[i].globstar) {
        star_i = i++;
        star_k = k;
        // Goes round again without advancing k, so the component after the globstar is tried on
        // the same path part. A second globstar in a row simply replaces the first as the
        // backtrack point.
        continue;
      }
      ok = segment_matches(p[i].segment, t[k]);
    }
    if (ok) {
      ++i;
      ++k;
      continue;
    }
    if (!star_i) return false;
    k = ++*star_k;
    i = *star_i + 1;
  }
  while (i < p.size() && p[i].globstar) ++i;
  return i == p.size();
}

// Requires entry to lie below base, which holds for entries that came from walking it. The base
// and its slash are cut off by length: with base "a/b", the entry "a/b/c/d" gives "c" and "d". The
// root has no prefix to cut.
std::vector<std::u32string> relative_components(const vfs::VPath& base, const vfs::VPath& entry) {
  std::string_view rel = entry.view();
  if (!base.is_root()) rel.remove_prefix(base.size() + 1);
  std::vector<std::u32string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = rel.find('/', from);
    out.push_back(code_points(
        rel.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from)));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

// Tells whether a pattern could point outside the folder being searched: it holds a NUL, starts
// with a slash or has ".." as a whole component. "a/../b" and "..\x" are refused, while "a..b"
// passes. Backslashes are turned into slashes first, as compile_glob does, so both see the same
// components.
bool glob_pattern_escapes(std::string_view pattern) {
  std::string slashed(pattern);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.find('\0') != std::string::npos || slashed.starts_with("/")) return true;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = slashed.find('/', from);
    if (std::string_view(slashed).substr(
            from, slash == std::string::npos ? std::string::npos : slash - from) == "..") {
      return true;
    }
    if (slash == std::string::npos) return false;
    from = slash + 1;
  }
}

// The answer of a zero-result call, after the checks it still makes: a directory must be
// listable; anything else is refused by glob (`file_ok` false) and answers [] for search.
OsCallOutcome empty_after_check(const vfs::VPath& path, const vfs::NodeState& state,
                                std::string_view text, const OsBridgeConfig& config, bool file_ok) {
  // Nothing is listed here, so a call that asks for zero results makes no listing charge.
  if (state.kind == vfs::NodeKind::Directory) {
    if (auto ok = check_access(path, {AccessKind::DirectoryRead}, config); !ok) {
      return std::move(ok.error());
    }
  } else if (!file_ok) {
    return not_a_directory(text);
  }
  return outcome::Answer{plumo::List{}};
}

}  // namespace

// Walks every folder it may list below the base and tests each entry's path relative to that base.
// The pattern does not prune the walk: even "*.py" goes through the whole tree, and each listing
// is charged to the budget.
OsCallOutcome tool_glob(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget) {
  auto pattern = required_str_arg(a, "pattern");
  if (!pattern) return std::move(pattern.error());
  if (pattern->empty()) return value_error("qor_glob() pattern cannot be empty");
  if (auto ok = budget.check_path(*pattern); !ok) return ok.error();
  if (glob_pattern_escapes(*pattern)) {
    return value_error("qor_glob() pattern must be relative and remain inside its root");
  }
  auto text = optional_path_arg(a, "path", config);
  if (!text) return std::move(text.error());
  auto max_results = int_arg(a, "max_results", 1000);
  if (!max_results) return std::move(max_results.error());

  auto base = bridge_path(*text, kScandirNul, config, budget);
  if (!base) return std::move(base.error());
  if (auto ok = check_access(*base, {AccessKind::MetadataRead}, config); !ok) {
    return std::move(ok.error());
  }
  // Zero needs its own path because the loop below tests the limit only after adding a result, and
  // so would return one entry.
  if (*max_results == 0) {
    auto state = overlay.stat(*base);
    if (!state) return os_error_from_vfs(state.error(), *text);
    return empty_after_check(*base, *state, *text, config, false);
  }

  GlobPattern compiled = compile_glob(*pattern);
  plumo::List results;
  results.items.reserve(std::min<std::uint64_t>(*max_results, kInitialResults));
  std::vector<vfs::VPath> stack;
  if (auto ok = open_walk(*base, overlay, config, budget, stack); !ok) return std::move(ok.error());
  while (!stack.empty()) {
    if (auto ok = budget.check_deadline(); !ok) return ok.error();
    vfs::VPath entry = std::move(stack.back());
    stack.pop_back();
    // Protected entries are skipped silently: the program never learns they exist.
    if (is_protected(entry, AccessKind::MetadataRead, config)) continue;
    auto state = overlay.stat(entry);
    // An entry that cannot be examined ends the whole call with its error; only protected entries
    // are passed over.
    if (!state) return os_error_from_vfs(state.error(), entry.str());
    if (glob_matches(compiled, relative_components(*base, entry))) {
      results.items.push_back(path_answer(config, entry));
      if (results.items.size() >= *max_results) break;
    }
    // Matching and descending are independent: a folder can be a result and still be entered. An
    // entry of kind Symlink can match but is not followed.
    if (state->kind == vfs::NodeKind::Directory &&
        !is_protected(entry, AccessKind::DirectoryRead, config)) {
      if (auto ok = push_listing(entry, overlay, budget, stack); !ok) {
        return std::move(ok.error());
      }
    }
  }
  return outcome::Answer{std::move(results)};
}

// ---- search -------------------------------------------------------------------------------

namespace {

// Lower-cases one code point at a time, with no regard to its neighbours. lowered_column repeats
// the same steps to turn an offset in this output back into a column, so the two must change
// together. A byte that does not decode is copied as it is.
std::string lower_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = unicode::next_utf8(text, pos);
    if (!cp) {
      out += text[pos++];
      continue;
    }
    unicode::CaseMapping m = unicode::to_lower(*cp);
    for (std::uint8_t i = 0; i < m.size; ++i) unicode::append_utf8(out, m.cp[i]);
  }
  return out;
}

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: "é" takes
// two bytes and counts once. This holds for valid UTF-8, which search_file has checked before it
// calls.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// 1 plus the characters of `line` whose lower-cased forms end at or before byte `offset` of
// the lower-cased line.
std::size_t lowered_column(std::string_view line, std::size_t offset) {
  // Needed because lower-casing can change the byte length. The Kelvin sign takes three bytes and
  // its lower case "k" takes one, so in that sign followed by "x" a match for "x" is at lowered
  // offset 1. The first character ends at 1, which is not past the offset, so the column becomes
  // 2; the next ends at 2 and stops the count.
  std::size_t column = 1, lowered = 0, pos = 0;
  while (pos < line.size()) {
    auto cp = unicode::next_utf8(line, pos);
    if (!cp) break;
    std::string piece;
    unicode::CaseMapping m = unicode::to_lower(*cp);
    for (std::uint8_t i = 0; i < m.size; ++i) unicode::append_utf8(piece, m.cp[i]);
    lowered += piece.size();
    if (lowered > offset) break;
    ++column;
  }
  return column;
}

// Carried through all the files of one search, so max_results limits the results of the whole call
// and not of each file.
struct SearchState {
  std::string query;  // lower-cased when the search ignores case
  bool case_sensitive = true;
  std::uint64_t max_results = 0;
  plumo::List results;
  bool full() const { return results.items.size() >= max_results; }
};

// Builds one result as a dict with its keys in a fixed order. The line and column count from 1,
// and the text is the line as it stands in the file, in its own case and without its line ending.
PlumoObject search_result(const OsBridgeConfig& config, const vfs::VPath& file, std::size_t line,
                          std::size_t column, std::string_view text) {
  plumo::Dict d;
  d.pairs.push_back({PlumoObject::str("path"), path_answer(config, file)});
  d.pairs.push_back({PlumoObject::str("line"), PlumoObject::integer(static_cast<int64_t>(line))});
  d.pairs.push_back(
      {PlumoObject::str("column"), PlumoObject::integer(static_cast<int64_t>(column))});
  d.pairs.push_back({PlumoObject::str("text"), PlumoObject::str(std::string(text))});
  return d;
}

// One entry: files only; content that is not UTF-8 is skipped.
Step<void> search_file(const vfs::VPath& file, const vfs::NodeState& state, bool in_walk,
                       vfs::Overlay& overlay, const OsBridgeConfig& config, RunBudget& budget,
                       SearchState& s) {
  if (state.kind != vfs::NodeKind::File) return {};
  // Within a walk a file with protected content is passed over. For a file named directly,
  // tool_search has already made the check and returned the refusal.
  if (in_walk && is_protected(file, AccessKind::ContentRead, config)) return {};
  // The charge comes before the read, so a file the budget refuses is not loaded. A file later
  // skipped for not being UTF-8 has still been paid for.
  QOR_TRY(budget.charge_read(state.size));
  auto bytes = QOR_TRY_MAP(overlay.read_file(file), os_error_at, file.str());
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!unicode::decode_utf8(text)) return {};
  std::size_t number = 0;
  // The deadline is read again after every kDeadlineBytes of text searched, and at every file.
  std::size_t unchecked = 0;
  QOR_TRY(budget.check_deadline());
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    // Only a "\r" directly before a "\n" belongs to the line ending. One at the very end of a file
    // with no final newline stays in the text.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The extra 1 stands for the newline, so a long run of empty lines also brings the next look
    // at the clock closer.
    unchecked += line.size() + 1;
    if (unchecked >= kDeadlineBytes) {
      unchecked = 0;
      QOR_TRY(budget.check_deadline());
    }
    std::size_t column = 0;
    if (s.case_sensitive) {
      std::size_t at = QOR_TRY(find_text(line, s.query, budget));
      if (at == std::string_view::npos) continue;
      // Turns a byte offset into a column: in "é=x" the "x" is at byte 3, two characters come
      // before it, and the column is 3. Only the first match in a line is reported, so a line
      // gives at most one result.
      column = 1 + char_count(line.substr(0, at));
    } else {
      std::size_t at = QOR_TRY(find_text(lower_text(line), s.query, budget));
      if (at == std::string::npos) continue;
      column = lowered_column(line, at);
    }
    s.results.items.push_back(search_result(config, file, number, column, line));
    if (s.full()) return {};
  }
  return {};
}

}  // namespace

// Accepts a single file as well as a folder. A file is searched directly, while a folder is walked
// as in glob, with file content captured ahead by helper threads.
OsCallOutcome tool_search(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                          RunBudget& budget) {
  auto query = required_str_arg(a, "query");
  if (!query) return std::move(query.error());
  if (query->empty()) return value_error("qor_search() query cannot be empty");
  auto text = optional_path_arg(a, "path", config);
  if (!text) return std::move(text.error());
  auto case_sensitive = bool_arg(a, "case_sensitive", true);
  if (!case_sensitive) return std::move(case_sensitive.error());
  auto max_results = int_arg(a, "max_results", 100);
  if (!max_results) return std::move(max_results.error());

  auto path = bridge_path(*text, kScandirNul, config, budget);
  if (!path) return std::move(path.error());
  if (auto ok = check_access(*path, {AccessKind::MetadataRead}, config); !ok) {
    return std::move(ok.error());
  }
  auto state = overlay.stat(*path);
  if (!state) return os_error_from_vfs(state.error(), *text);
  if (*max_results == 0) return empty_after_check(*path, *state, *text, config, true);

  SearchState s;
  s.case_sensitive = *case_sensitive;
  s.query = s.case_sensitive ? *query : lower_text(*query);
  s.max_results = *max_results;
  s.results.items.reserve(std::min<std::uint64_t>(*max_results, kInitialResults));
  // A path named by the program gets an open refusal if its content is protected, unlike a file
  // met in a walk. A symbolic link passes through here too, and search_file adds nothing for it,
  // so the answer is an empty list.
  if (state->kind != vfs::NodeKind::Directory) {
    if (auto ok = check_access(*path, {AccessKind::ContentRead}, config); !ok) {
      return std::move(ok.error());
    }
    if (auto ok = search_file(*path, *state, false, overlay, config, budget, s); !ok) {
      return std::move(ok.error());
    }
    return outcome::Answer{std::move(s.results)};
  }
  // The files the walk reaches next are captured ahead of it, every capture ended (and held by
  // the request) before the answer is given.
  vfs::ContentPrefetch prefetch(overlay.blob_store(), kPrefetchThreads);
  std::vector<vfs::VPath> stack;
  if (auto ok = open_walk(*path, overlay, config, budget, stack, &prefetch); !ok) {
    return std::move(ok.error());
  }
  while (!stack.empty() && !s.full()) {
    if (auto ok = budget.check_deadline(); !ok) return ok.error();
    vfs::VPath entry = std::move(stack.back());
    stack.pop_back();
    if (is_protected(entry, AccessKind::MetadataRead, config)) continue;
    auto entry_state = overlay.stat(entry);
    if (!entry_state) return os_error_from_vfs(entry_state.error(), entry.str());
    // Called for every entry that is not hidden. Folders and links return at once without a
    // charge, and folders are then listed just below.
    if (auto ok = search_file(entry, *entry_state, true, overlay, config, budget, s); !ok) {
      return std::move(ok.error());
    }
    if (entry_state->kind == vfs::NodeKind::Directory &&
        !is_protected(entry, AccessKind::DirectoryRead, config)) {
      if (auto ok = push_listing(entry, overlay, budget, stack, &config, &prefetch); !ok) {
        return std::move(ok.error());
      }
    }
  }
  prefetch.finish();
  return outcome::Answer{std::move(s.results)};
}

// ---- copy ---------------------------------------------------------------------------------

namespace {

// One planned write. For a folder only the mode is used, for a file only the content, which stays
// in memory from planning until it is written.
struct CopyStep {
  vfs::VPath target;
  bool directory = false;
  std::uint32_t mode = 0;
  std::vector<std::uint8_t> content;
};

// Depth of a path: 0 for the root, 3 for "a/b/c". A folder's depth is always one less than that of
// its direct children, which is what the sort in plan_tree relies on.
std::size_t component_count(const vfs::VPath& p) {
  return p.is_root()
             ? 0
             : 1 + static_cast<std::size_t>(std::count(p.view().begin(), p.view().end(), '/'));
}

// Permission first, then the charge, then the read, so neither a protected file nor one over
// budget is loaded.
Step<std::vector<std::uint8_t>> read_source(const vfs::VPath& source, const vfs::NodeState& state,
                                            vfs::Overlay& overlay, const OsBridgeConfig& config,
                                            RunBudget& budget) {
  QOR_TRY(check_access(source, {AccessKind::ContentRead}, config));
  QOR_TRY(budget.charge_read(state.size));
  return QOR_TRY_MAP(overlay.read_file(source), os_error_at, source.str());
}

OsCallOutcome copy_file(const vfs::VPath& source, const vfs::NodeState& state,
                        const vfs::VPath& destination, bool overwrite, vfs::Overlay& overlay,
                        const OsBridgeConfig& config, RunBudget& budget) {
  auto existing = overlay.stat(destination);
  if (existing) {
    if (!overwrite) {
      return errno_error(ExcType::FileExistsError, 17, "File exists", destination.str());
    }
    if (existing->kind == vfs::NodeKind::Directory) return is_a_directory(destination.str());
  } else if (existing.error().kind != vfs::VfsError::Kind::NotFound) {
    // NotFound is the normal case for a new file and falls through. Any other failure means the
    // state of the destination is unknown, so nothing is read or written.
    return os_error_from_vfs(existing.error(), destination.str());
  }
  auto content = read_source(source, state, overlay, config, budget);
  if (!content) return std::move(content.error());
  // The charge uses the bytes actually read and comes before the write, so a refusal leaves the
  // destination untouched.
  if (auto ok = budget.charge_write(content->size()); !ok) return ok.error();
  if (auto ok = overlay.write_file(destination, *content); !ok) {
    return os_error_from_vfs(ok.error(), destination.str());
  }
  return outcome::Answer{path_answer(config, destination)};
}

// Plans the whole copy before writing anything: a refusal or a failure while planning leaves
// the overlay as it was (apart from the reads it recorded).
Step<std::vector<CopyStep>> plan_tree(const vfs::VPath& source, const vfs::NodeState& root_state,
                                      const vfs::VPath& destination, vfs::Overlay& overlay,
                                      const OsBridgeConfig& config, RunBudget& budget) {
  std::vector<CopyStep> plan;
  // The first step creates the destination folder itself, with the mode of the source folder.
  // Without it the steps for its children would have no parent.
  plan.push_back({destination, true, root_state.mode, {}});
  // The files of each listed folder are captured ahead of their reads, every capture ended (and
  // held by the request) before the plan is returned.
  vfs::ContentPrefetch prefetch(overlay.blob_store(), kPrefetchThreads);
  std::vector<vfs::VPath> stack{source};
  while (!stack.empty()) {
    vfs::VPath dir = std::move(stack.back());
    stack.pop_back();
    QOR_TRY(check_access(dir, {AccessKind::DirectoryRead}, config));
    auto entries = QOR_TRY_MAP(overlay.list_directory(dir), os_error_at, dir.str());
    QOR_TRY(budget.charge_listing(entries.size()));
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      offer_content(*it, overlay, config, budget, prefetch);
    }
    for (vfs::VPath& entry : entries) {
      QOR_TRY(budget.check_deadline());
      // Unlike the walks of glob and search, a protected entry here stops the whole copy, so the
      // program never gets a tree with parts silently left out.
      QOR_TRY(check_access(entry, {AccessKind::MetadataRead}, config));
      auto state = QOR_TRY_MAP(overlay.stat(entry), os_error_at, entry.str());
      auto rebased = entry.rebase(source, destination);
      // Rebasing swaps the source prefix for the destination: with source "a" and destination "b",
      // "a/x/y" becomes "b/x/y". The outer result fails only if the entry is not under source,
      // which a listing should never give, hence the fault. The inner one fails when the new path
      // is not acceptable, and that goes back to the program as an ordinary error.
      if (!rebased) throw InternalFault("a listed entry lies outside its directory");
      if (!*rebased) {
        return std::unexpected(outcome::VfsFailure{vfs::VfsError::from_path(rebased->error())});
      }
      vfs::VPath target = std::move(**rebased);
      QOR_TRY(check_access(target, {AccessKind::Create, AccessKind::Modify}, config));
      if (state.kind == vfs::NodeKind::Symlink) {
        return std::unexpected(value_error(
            fmt::format("qor_copy() does not copy symbolic link {}", quoted(entry.str()))));
      }
      if (state.kind == vfs::NodeKind::Directory) {
        plan.push_back({std::move(target), true, state.mode, {}});
        // The entry is moved away, so this must stay the last use of it in the iteration. The
        // folder's own step is already in the plan; its contents are planned when it comes off the
        // stack.
        stack.push_back(std::move(entry));
        continue;
      }
      auto content = QOR_TRY(read_source(entry, state, overlay, config, budget));
      QOR_TRY(budget.charge_write(content.size()));
      plan.push_back({std::move(target), false, 0, std::move(content)});
    }
  }
  prefetch.finish();
  // Parents before children: fewer components first, planning order otherwise.
  std::stable_sort(plan.begin(), plan.end(), [](const CopyStep& x, const CopyStep& y) {
    // Because the sort is stable, steps of equal depth keep their planning order, and the same
    // tree is written in the same order each time.
    return component_count(x.target) < component_count(y.target);
  });
  return plan;
}

OsCallOutcome copy_tree(const vfs::VPath& source, const vfs::NodeState& state,
                        const vfs::VPath& destination, bool overwrite, vfs::Overlay& overlay,
                        const OsBridgeConfig& config, RunBudget& budget) {
  auto existing = overlay.stat(destination);
  if (existing) {
    // An existing destination is refused either way; the flag only decides which error the program
    // sees.
    if (overwrite) return value_error("qor_copy() cannot merge or overwrite a directory tree");
    return errno_error(ExcType::FileExistsError, 17, "File exists", destination.str());
  }
  if (existing.error().kind != vfs::VfsError::Kind::NotFound) {
    return os_error_from_vfs(existing.error(), destination.str());
  }
  auto plan = plan_tree(source, state, destination, overlay, config, budget);
  if (!plan) return std::move(plan.error());
  // No charges are made here, since plan_tree has already charged the content of every file. The
  // deadline is still read before each step, as a large plan can take long to write.
  for (const CopyStep& step : *plan) {
    if (auto ok = budget.check_deadline(); !ok) return ok.error();
    auto done = step.directory ? overlay.mkdir(step.target, step.mode)
                               : overlay.write_file(step.target, step.content);
    if (!done) return os_error_from_vfs(done.error(), step.target.str());
  }
  return outcome::Answer{path_answer(config, destination)};
}

}  // namespace

// Checks both paths and the parent of the destination before it looks at what the source is, so
// these errors come out the same for files and folders.
OsCallOutcome tool_copy(const ToolArgs& a, vfs::Overlay& overlay, const OsBridgeConfig& config,
                        RunBudget& budget) {
  auto source_text = required_path_arg(a, "source");
  if (!source_text) return std::move(source_text.error());
  auto destination_text = required_path_arg(a, "destination");
  if (!destination_text) return std::move(destination_text.error());
  auto recursive = bool_arg(a, "recursive", false);
  if (!recursive) return std::move(recursive.error());
  auto overwrite = bool_arg(a, "overwrite", false);
  if (!overwrite) return std::move(overwrite.error());

  auto source = bridge_path(*source_text, "rename: embedded null character in src", config, budget);
  if (!source) return std::move(source.error());
  if (auto ok = check_access(*source, {AccessKind::MetadataRead}, config); !ok) {
    return std::move(ok.error());
  }
  auto destination =
      bridge_path(*destination_text, "rename: embedded null character in dst", config, budget);
  if (!destination) return std::move(destination.error());
  if (auto ok = check_access(*destination, {AccessKind::Create, AccessKind::Modify}, config); !ok) {
    return std::move(ok.error());
  }
  if (destination->is_within(*source)) {
    return value_error("qor_copy() destination cannot be inside its source");
  }
  std::optional<vfs::VPath> parent = destination->parent();
  // A path without a parent is the root, which cannot be the target of a copy.
  if (!parent) return permission_denied(*destination_text);
  auto parent_state = overlay.stat(*parent);
  if (!parent_state) return os_error_from_vfs(parent_state.error(), *destination_text);
  // The parent must already exist and be a folder, because the copy creates the destination itself
  // but none of the folders above it.
  if (parent_state->kind != vfs::NodeKind::Directory) return not_a_directory(*destination_text);

  auto state = overlay.stat(*source);
  if (!state) return os_error_from_vfs(state.error(), *source_text);
  switch (state->kind) {
    case vfs::NodeKind::File:
      return copy_file(*source, *state, *destination, *overwrite, overlay, config, budget);
    case vfs::NodeKind::Symlink:
      return value_error("qor_copy() does not copy symbolic links");
    case vfs::NodeKind::Directory:
      if (!*recursive) return value_error("qor_copy() source is a directory; pass recursive=True");
      return copy_tree(*source, *state, *destination, *overwrite, overlay, config, budget);
  }
  // Every kind named above returns, so this is reached only if a new kind is added without a case
  // here.
  throw InternalFault("unknown node kind");
}

}  // namespace qor::host::detail
