#pragma once
// Protected path patterns: the fixed glob patterns that guard secrets, the runtime directory and
// ".git" against the sandboxed program, each with the access kinds it forbids.
//
// A pattern is a "/"-separated list of components. "**" as a whole component matches any number
// of path components (including none); "*" inside a component matches any run of bytes. There is
// no other wildcard. Matching ignores the case of ASCII letters, so that ".ENV" on a file system
// that folds case is refused as ".env" is; every other byte matches only itself. A pattern whose
// components are all "**" except a last literal one is a final-component rule: it matches the last
// component of a path at any depth.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/vfs/vfs.hpp"

namespace qor::policy {

// The kinds of access a pattern can forbid; kind k is bit k of an access mask.
enum class AccessKind : std::uint8_t {
  MetadataRead = 0,
  ContentRead = 1,
  DirectoryRead = 2,
  Create = 3,
  Modify = 4,
  Delete = 5,
  RenameSource = 6,
  RenameDestination = 7,
};

using AccessMask = std::uint16_t;

constexpr AccessMask access_bit(AccessKind kind) {
  return static_cast<AccessMask>(1u << static_cast<unsigned>(kind));
}

// Every access forbidden.
inline constexpr AccessMask kDenyAllAccess = 255;
// Every mutation forbidden; metadata reads, content reads and listings allowed.
inline constexpr AccessMask kDenyMutations = 248;

enum class PatternError : std::uint8_t {
  Empty,
  Absolute,
  Backslash,
  NulByte,
  ParentComponent,
  InvalidGlobstar,
  UnsupportedMetacharacter,
};

struct ProtectedPattern {
  std::string text;                     // the pattern as written
  std::vector<std::string> components;  // split on "/", empty and "." components dropped
  bool final_component_only = false;
  AccessMask access_mask = 0;

  friend bool operator==(const ProtectedPattern&, const ProtectedPattern&) = default;
};

// One refused access: the path that was tested, the pattern that matched it, and the kind.
struct ProtectedAccess {
  std::string path;
  std::string pattern;
  AccessKind access = AccessKind::MetadataRead;

  friend bool operator==(const ProtectedAccess&, const ProtectedAccess&) = default;
};

std::expected<ProtectedPattern, PatternError> compile_protected_pattern(std::string_view text,
                                                                        AccessMask access_mask);

// Globs one pattern component against one path component ("*" is the only wildcard; ASCII
// letters match either case).
bool component_glob(std::string_view pattern, std::string_view component);

// Whether a compiled pattern matches a workspace-relative path in normal form ("." for the root).
bool pattern_matches(const ProtectedPattern& pattern, std::string_view path);

// An immutable list of patterns in ascending bytewise order of their text, with no two entries of
// equal text. Safe to read from several threads at once.
class ProtectedPatternSet {
 public:
  ProtectedPatternSet() = default;
  // Sorts the patterns and merges entries of equal text by OR-ing their masks into the first.
  explicit ProtectedPatternSet(std::vector<ProtectedPattern> patterns);

  const std::vector<ProtectedPattern>& patterns() const { return patterns_; }
  std::size_t size() const { return patterns_.size(); }

  // The first pattern, in set order, whose mask holds the kind's bit and that matches the path.
  // `path` is a workspace-relative path in normal form ("." for the root). Allocates only for
  // the returned record.
  std::optional<ProtectedAccess> matches(std::string_view path, AccessKind access) const;
  std::optional<ProtectedAccess> matches(const vfs::VPath& path, AccessKind access) const {
    return matches(path.view(), access);
  }

  friend bool operator==(const ProtectedPatternSet&, const ProtectedPatternSet&) = default;

 private:
  std::vector<ProtectedPattern> patterns_;
};

// The built-in set: environment files, keys and credentials, ".ssh", runtime directories and
// ownership markers at any depth (every access forbidden), and ".git" at any depth (mutations
// forbidden).
ProtectedPatternSet builtin_protected_patterns();

}  // namespace qor::policy
