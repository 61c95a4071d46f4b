#pragma once
// Runs one-line Python programs under CPython 3.11: each line sets `r`; the answer is repr(r),
// or "ExcType: message" when the line raised.

#include <string>
#include <vector>

#include "../value/python_oracle.hpp"

namespace qor::interp::testing {

inline std::vector<std::string> python_results(const std::vector<std::string>& programs,
                                               const std::string& prelude) {
  std::string script = "import sys\n" + prelude +
                       "\nfor line in sys.stdin.read().split('\\n'):\n"
                       "    if not line: continue\n"
                       "    ns = dict(globals())\n"
                       "    try:\n"
                       "        exec(line, ns)\n"
                       "        print(repr(ns['r']))\n"
                       "    except Exception as e:\n"
                       "        print(f'{type(e).__name__}: {e}')\n";
  std::string input;
  for (const std::string& p : programs) input += p + "\n";
  return python_lines(script, input);
}

}  // namespace qor::interp::testing
