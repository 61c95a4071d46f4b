#pragma once
// Walks every successive match of a compiled expression over a subject, as finditer does.

#include <cstdint>
#include <string_view>
#include <vector>

#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/modules/re/engine.hpp"

namespace qor::interp::testing {

// Every successive match's group spans, by Python's empty-match rule; -2 marks an engine error.
// The subject's encoding is taken as checked, so every search enters the machine code directly
// where there is one; `ascii_form`: the searches run the matcher's ASCII form.
inline std::vector<int64_t> walk(const CompiledMatcher& m, std::string_view subject,
                                 bool ascii_form = false) {
  ResourceTracker tracker;
  tracker.start_clock();
  re::EngineState state(tracker);
  state.prepare();
  re::Searcher s(m, subject, state);
  s.skip_encoding_check();
  if (ascii_form) s.use_ascii_form();
  std::vector<int64_t> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    auto found = s.find(pos, after_empty);
    if (!found) {
      out.push_back(-2);
      break;
    }
    if (!*found) break;
    for (uint32_t g = 0; g <= s.group_count(); ++g) {
      auto [a, b] = s.span(g);
      out.push_back(a);
      out.push_back(b);
    }
    auto [a, b] = s.span(0);
    after_empty = a == b;
    pos = static_cast<std::size_t>(b);
  }
  return out;
}

}  // namespace qor::interp::testing
