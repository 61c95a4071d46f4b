/*
 * Takes apart and rebuilds '/'-separated paths as plain text, without touching the file system.
 * path_name and path_parent_raw make the basic split at the last slash; suffix, stem and the with_
 * functions build on them. The functions that return views point into the caller's text, which
 * must outlive the result. Those that build a new path return a string passed through
 * normalize_path_text.
 */
#include "qor/interpreter/modules/pathlib/path_ops.hpp"

#include <fmt/format.h>

#include "qor/interpreter/core/path_text.hpp"
#include "qor/interpreter/core/text_repr.hpp"

namespace qor::interp {

namespace {

// A text as a double-quoted literal: backslash, the double quote and control characters
// escaped.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  append_str_repr_body(out, text, '"');
  out += '"';
  return out;
}

PathValueError value_error(std::string text) { return PathValueError{std::move(text)}; }

}  // namespace

std::string join_path_text(std::string_view base, std::string_view other) {
  // An absolute second part replaces the base: "/a" joined with "/b" starts again from "/b".
  if (other.starts_with('/')) return normalize_path_text(other);
  if (base.empty() || base == ".") return normalize_path_text(other);
  std::string joined(base);
  // The slash is added only when missing, so a base of "/" does not lead to a double slash.
  if (!joined.ends_with('/')) joined += '/';
  joined += other;
  return normalize_path_text(joined);
}

std::string_view path_name(std::string_view text) {
  std::size_t slash = text.rfind('/');
  // "/a/b" gives "b" and a text without a slash is its own name. "/" gives an empty name, which
  // the with_ functions refuse.
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::string_view path_suffix(std::string_view text) {
  std::string_view name = path_name(text);
  if (name.empty()) return {};
  // Only the last dot counts: "a/b.tar.gz" gives ".gz".
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A leading dot alone ('.bashrc') starts no suffix.
  if (dot == 0) return {};
  return name.substr(dot);
}

std::string_view path_stem(std::string_view text) {
  std::string_view name = path_name(text);
  // Cuts off exactly what path_suffix finds. For "b.tar.gz" that is 8 - 3 = 5 characters, "b.tar",
  // so stem and suffix put together always give the name again.
  return name.substr(0, name.size() - path_suffix(text).size());
}

std::vector<std::string_view> path_suffixes(std::string_view text) {
  std::string_view name = path_name(text);
  std::vector<std::string_view> out;
  if (name.empty() || name == "." || name == "..") return out;
  // Keeps a hidden file's first dot from counting as a suffix: ".bashrc" gives none and ".a.b"
  // gives only ".b".
  if (name.starts_with('.')) name.remove_prefix(1);
  std::size_t dot = name.find('.');
  // Each suffix runs from one dot up to the next or to the end. In "b.tar.gz" the dots are at 1
  // and 5, which gives ".tar" and then ".gz".
  while (dot != std::string_view::npos) {
    std::size_t next = name.find('.', dot + 1);
    out.push_back(
        name.substr(dot, next == std::string_view::npos ? name.size() - dot : next - dot));
    dot = next;
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The root is its own parent, so code that
// walks upwards must stop when the parent no longer changes.
std::string_view path_parent_raw(std::string_view text) {
  if (text == "/") return "/";
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

std::string path_parent(std::string_view text) {
  return normalize_path_text(path_parent_raw(text));
}

std::vector<std::string_view> path_parts(std::string_view text) {
  std::vector<std::string_view> out;
  // The root is a part of its own; the loop below would skip it, as it drops empty pieces.
  if (text.starts_with('/')) out.push_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    // Empty pieces from a leading, doubled or trailing slash are left out. "/a/b" gives "/", "a"
    // and "b".
    if (next > pos) out.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

std::expected<std::string, PathValueError> path_with_name(std::string_view text,
                                                          std::string_view name) {
  if (name.empty()) return std::unexpected(value_error("Invalid name: empty string"));
  if (name.find('/') != std::string_view::npos) {
    return std::unexpected(
        value_error(fmt::format("Invalid name: {} contains path separator", double_quoted(name))));
  }
  if (path_name(text).empty()) return std::unexpected(value_error("Path has no name"));
  std::string_view parent = path_parent_raw(text);
  std::string joined;
  // "." here stands for a path with no slash, so the new name is used alone. The root has its own
  // case because the general form would give "//name".
  if (parent == ".") {
    joined = name;
  } else if (parent == "/") {
    joined = fmt::format("/{}", name);
  } else {
    joined = fmt::format("{}/{}", parent, name);
  }
  return normalize_path_text(joined);
}

std::expected<std::string, PathValueError> path_with_stem(std::string_view text,
                                                          std::string_view stem) {
  // path_with_name would refuse these stems less precisely or not at all: with a suffix added, an
  // empty stem is no longer an empty name. Testing here also lets the message speak of the stem.
  if (stem.empty()) return std::unexpected(value_error("Invalid stem: empty string"));
  if (stem.find('/') != std::string_view::npos) {
    return std::unexpected(
        value_error(fmt::format("Invalid stem: {} contains path separator", double_quoted(stem))));
  }
  if (path_name(text).empty()) return std::unexpected(value_error("Path has no name"));
  // Only the last suffix is kept: "a/b.tar.gz" with stem "c" becomes "a/c.gz".
  return path_with_name(text, fmt::format("{}{}", stem, path_suffix(text)));
}

std::expected<std::string, PathValueError> path_with_suffix(std::string_view text,
                                                            std::string_view suffix) {
  if (path_name(text).empty()) return std::unexpected(value_error("Path has no name"));
  // A missing dot is added, so "zip" turns "a/b.tar.gz" into "a/b.tar.zip". An empty suffix stays
  // empty and removes the old one: "b.gz" becomes "b".
  std::string full =
      suffix.empty() || suffix.starts_with('.') ? std::string(suffix) : fmt::format(".{}", suffix);
  // Tested after the dot is added, so the message shows the suffix with its dot.
  if (full.find('/') != std::string::npos) {
    return std::unexpected(value_error(
        fmt::format("Invalid suffix: {} contains path separator", double_quoted(full))));
  }
  return path_with_name(text, fmt::format("{}{}", path_stem(text), full));
}

}  // namespace qor::interp
