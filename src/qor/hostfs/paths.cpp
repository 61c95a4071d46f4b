/*
 * Decides by text alone, without consulting the file system, whether either path contains the
 * other.
 */
#include "qor/hostfs/paths.hpp"

namespace qor::hostfs {

bool paths_overlap(std::string_view a, std::string_view b) {
  auto within = [](std::string_view inner, std::string_view outer) {
    while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
    while (inner.size() > 1 && inner.back() == '/') inner.remove_suffix(1);
    if (!inner.starts_with(outer)) return false;
    // For outer "/w/data", "/w/database" has 'b' at index 7, not '/'.
    return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
  };
  return within(a, b) || within(b, a);
}

}  // namespace qor::hostfs
