/*
 * Answers two questions about a bytecode offset: its source span, by binary search, and its
 * exception handler, by a linear scan in which row order decides.
 */
#include "qor/interpreter/bytecode/code.hpp"

#include <algorithm>

namespace qor::interp {

std::optional<CodeRange> Code::location_at(uint32_t ip) const {
  // Finds the first entry past ip, so the one before it applies: with offsets 0, 3 and 6, ip 4
  // stops at 6 and yields the entry at 3.
  auto it = std::upper_bound(locations.begin(), locations.end(), ip,
                             [](uint32_t x, const LocationEntry& e) { return x < e.offset; });
  if (it == locations.begin()) return std::nullopt;
  return std::prev(it)->span;
}

const ExceptionTableEntry* Code::handler_for(uint32_t ip) const {
  for (const ExceptionTableEntry& e : exceptions)
    if (e.start <= ip && ip < e.end) return &e;
  return nullptr;
}

}  // namespace qor::interp
