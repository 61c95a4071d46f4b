#pragma once
// Both ways of resolving a path beneath the workspace, for tables that must hold under each:
// openat2 at once, or one O_NOFOLLOW open per component (the kernels without openat2).

#include "qor/hostfs/hostfs.hpp"

namespace qor::commit::testing {

inline constexpr bool kResolutionModes[] = {false, true};

inline const char* resolution_name(bool components) {
  return components ? "by components" : "at once";
}

// Resolves component by component while it lives (when `components`), and at once again after,
// whichever way the test leaves its scope.
class ResolutionMode {
 public:
  explicit ResolutionMode(bool components) { hostfs::force_component_resolution(components); }
  ~ResolutionMode() { hostfs::force_component_resolution(false); }
  ResolutionMode(const ResolutionMode&) = delete;
  ResolutionMode& operator=(const ResolutionMode&) = delete;
};

}  // namespace qor::commit::testing
