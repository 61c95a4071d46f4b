/*
 * Normalizes path text, returning early when only backslashes or one trailing slash need work and
 * otherwise rebuilding the text component by component.
 */
#include "qor/interpreter/core/path_text.hpp"

namespace qor::interp {

std::string normalize_path_text(std::string_view in) {
  std::string text(in);
  for (char& c : text)
    if (c == '\\') c = '/';
  // May also catch harmless texts: "a/.git" takes the slow route and comes out unchanged.
  bool slow = text.find("/.") != std::string::npos || text.find("//") != std::string::npos ||
              text.starts_with("./");
  if (!slow) {
    // The size test keeps "/" whole.
    if (text.size() >= 2 && text.back() == '/') text.pop_back();
    return text;
  }
  bool absolute = !text.empty() && text.front() == '/';
  std::string out = absolute ? "/" : "";
  bool first = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string_view part(text.data() + pos, next - pos);
    if (!part.empty() && part != ".") {
      // The root slash is already in `out`, so "/a/./b" becomes "/a/b", not "//a/b".
      if (!first) out += '/';
      out += part;
      first = false;
    }
    pos = next + 1;
  }
  if (first) return absolute ? "/" : ".";
  return out;
}

}  // namespace qor::interp
