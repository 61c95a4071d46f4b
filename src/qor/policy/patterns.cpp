#include "qor/policy/patterns.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "qor/fault.hpp"

namespace qor::policy {
namespace {

constexpr std::string_view kGlobstar = "**";

bool is_globstar(const std::string& component) { return component == kGlobstar; }

// Walks the components of a path in normal form by byte offset, so that matching needs no
// allocation. A position past the end of the text means the components are exhausted; the root
// "." has no components at all.
class PathCursor {
 public:
  explicit PathCursor(std::string_view path)
      : path_(path), pos_(path == "." ? path.size() + 1 : 0) {}

  bool done() const { return pos_ > path_.size(); }
  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  std::string_view current() const { return path_.substr(pos_, component_end() - pos_); }
  void advance() { pos_ = component_end() + 1; }

 private:
  std::size_t component_end() const {
    std::size_t slash = path_.find('/', pos_);
    return slash == std::string_view::npos ? path_.size() : slash;
  }

  std::string_view path_;
  std::size_t pos_;
};

bool rest_is_globstar(const std::vector<std::string>& components, std::size_t from) {
  return std::all_of(components.begin() + static_cast<std::ptrdiff_t>(from), components.end(),
                     is_globstar);
}

// Component-wise match with one backtrack point: the most recent "**" that has components after
// it. On a mismatch that "**" absorbs one more path component and matching resumes after it.
bool match_components(const std::vector<std::string>& pattern, std::string_view path) {
  PathCursor cursor(path);
  std::size_t pi = 0;
  bool have_backtrack = false;
  std::size_t backtrack_pattern = 0;
  std::size_t backtrack_path = 0;
  while (true) {
    if (cursor.done()) return rest_is_globstar(pattern, pi);
    if (pi < pattern.size()) {
      if (is_globstar(pattern[pi])) {
        if (pi + 1 == pattern.size()) return true;
        have_backtrack = true;
        backtrack_pattern = pi + 1;
        backtrack_path = cursor.position();
        ++pi;
        continue;
      }
      if (component_glob(pattern[pi], cursor.current())) {
        ++pi;
        cursor.advance();
        continue;
      }
    }
    // A mismatch, or the pattern ran out while path components remain.
    if (!have_backtrack) return false;
    cursor.seek(backtrack_path);
    cursor.advance();
    backtrack_path = cursor.position();
    pi = backtrack_pattern;
  }
}

std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<ProtectedPattern, PatternError> compile_protected_pattern(std::string_view text,
                                                                        AccessMask access_mask) {
  if (text.empty()) return std::unexpected(PatternError::Empty);
  if (text.front() == '/') return std::unexpected(PatternError::Absolute);
  if (text.find('\\') != std::string_view::npos) return std::unexpected(PatternError::Backslash);
  if (text.find('\0') != std::string_view::npos) return std::unexpected(PatternError::NulByte);
  if (text.find_first_of("?[]") != std::string_view::npos) {
    return std::unexpected(PatternError::UnsupportedMetacharacter);
  }

  ProtectedPattern pattern;
  pattern.text = std::string(text);
  pattern.access_mask = access_mask;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::unexpected(PatternError::ParentComponent);
    if (component != kGlobstar && component.find(kGlobstar) != std::string_view::npos) {
      return std::unexpected(PatternError::InvalidGlobstar);
    }
    pattern.components.emplace_back(component);
  }
  if (pattern.components.empty()) return std::unexpected(PatternError::Empty);

  const auto& parts = pattern.components;
  pattern.final_component_only =
      !is_globstar(parts.back()) && std::all_of(parts.begin(), parts.end() - 1, is_globstar);
  return pattern;
}

namespace {

// ASCII letters only: a byte of a multi-byte sequence is never folded.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool component_glob(std::string_view pattern, std::string_view component) {
  std::size_t pi = 0;
  std::size_t ci = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (ci < component.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star = pi++;
      mark = ci;
    } else if (pi < pattern.size() && fold_ascii(pattern[pi]) == fold_ascii(component[ci])) {
      ++pi;
      ++ci;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ci = ++mark;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

bool pattern_matches(const ProtectedPattern& pattern, std::string_view path) {
  if (pattern.final_component_only) {
    if (path == ".") return false;
    return component_glob(pattern.components.back(), last_component(path));
  }
  return match_components(pattern.components, path);
}

ProtectedPatternSet::ProtectedPatternSet(std::vector<ProtectedPattern> patterns) {
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const ProtectedPattern& a, const ProtectedPattern& b) {
                     return a.text < b.text;  // std::string compares bytes as unsigned char
                   });
  for (auto& pattern : patterns) {
    if (!patterns_.empty() && patterns_.back().text == pattern.text) {
      patterns_.back().access_mask |= pattern.access_mask;
    } else {
      patterns_.push_back(std::move(pattern));
    }
  }
}

std::optional<ProtectedAccess> ProtectedPatternSet::matches(std::string_view path,
                                                            AccessKind access) const {
  const AccessMask bit = access_bit(access);
  for (const auto& pattern : patterns_) {
    if ((pattern.access_mask & bit) == 0) continue;
    if (pattern_matches(pattern, path)) {
      return ProtectedAccess{std::string(path), pattern.text, access};
    }
  }
  return std::nullopt;
}

namespace {

// The built-in table in its row order. The last row guards ".git" against mutation only. A
// runtime directory or a ".git" below the root is guarded as the root's is: a nested workspace's
// store and a nested repository's configuration and hooks are as dangerous to change.
constexpr std::array<std::string_view, 23> kSecretAndRuntimePatterns = {
    ".env",
    ".env/**",
    ".env.*",
    ".env.*/**",
    "**/.env",
    "**/.env/**",
    "**/.env.*",
    "**/.env.*/**",
    "**/secrets/**",
    "**/id_rsa",
    "**/id_rsa.pub",
    "*.pem",
    "*.key",
    "**/*.pem",
    "**/*.key",
    "**/credentials.json",
    "**/*_credentials.json",
    "**/.ssh/**",
    ".qor-runtime",
    ".qor-runtime/**",
    "**/.qor-runtime/**",
    ".qor-runtime-owner",
    "**/.qor-runtime-owner",
};
constexpr std::array<std::string_view, 3> kGitPatterns = {".git", ".git/**", "**/.git/**"};

void compile_builtin(std::span<const std::string_view> texts, AccessMask mask,
                     const char* invariant, std::vector<ProtectedPattern>& out) {
  for (std::string_view text : texts) {
    auto pattern = compile_protected_pattern(text, mask);
    if (!pattern) throw InternalFault(invariant);
    out.push_back(std::move(*pattern));
  }
}

}  // namespace

ProtectedPatternSet builtin_protected_patterns() {
  std::vector<ProtectedPattern> patterns;
  patterns.reserve(kSecretAndRuntimePatterns.size() + kGitPatterns.size());
  compile_builtin(kSecretAndRuntimePatterns, kDenyAllAccess,
                  "built-in protected patterns are valid", patterns);
  compile_builtin(kGitPatterns, kDenyMutations, "built-in git patterns are valid", patterns);
  return ProtectedPatternSet(std::move(patterns));
}

}  // namespace qor::policy
