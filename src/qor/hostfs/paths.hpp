#pragma once
// Comparisons of host path texts.

#include <string_view>

namespace qor::hostfs {

// Whether one host path lies within the other, comparing whole components ("/w/data" lies
// within "/w", "/w/database" does not lie within "/w/data"); equal paths overlap.
bool paths_overlap(std::string_view a, std::string_view b);

}  // namespace qor::hostfs
