// json.dumps and json.loads at the run's limits: output and indent sizes against the memory
// limit (an uncatchable MemoryError, before the allocation), nesting against the recursion
// limit, and no heap entry left behind by a call that fails halfway.

#include <gtest/gtest.h>

#include <string>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

// Runs small Python programs through the interpreter harness and compares what they print, and the
// heap counts before and after each run, with fixed expectations. limit_mb supplies a reduced
// memory limit for the size tests, while the nesting and clean-up tests keep the default limits.
// The tables hold Python source, so a failure shows up as printed text instead of as a C++ error
// value.
ResourceLimits limit_mb(std::size_t mb) {
  ResourceLimits limits;
  limits.max_memory = mb << 20;
  return limits;
}

TEST(JsonLimits, OutputAndIndentAreCheckedAgainstTheMemoryLimit) {
  struct Row {
    const char* name;
    const char* program;
    const char* output_prefix;
  } rows[] = {
      {"output above the limit",
       "import json\ns = 'x' * 1000000\ntry:\n    json.dumps([s] * 150)\nexcept MemoryError:\n"
       "    print('caught')\n",
       "MemoryError: memory limit exceeded"},
      {"escaped output above the limit",
       "import json\ns = '\\x01' * 1000000\ntry:\n    json.dumps([s] * 20)\nexcept MemoryError:\n"
       "    print('caught')\n",
       "MemoryError: memory limit exceeded"},
      {"output below the limit",
       "import json\ns = 'x' * 1000000\nprint(len(json.dumps([s] * 60)))\n", "60000240\n"},
      {"indent above the limit", "import json\njson.dumps([1], indent=10**9)\n",
       "MemoryError: memory limit exceeded: 1000000000 bytes"},
      {"indent of 2**63 - 1", "import json\njson.dumps([1], indent=2**63 - 1)\n",
       "MemoryError: memory limit exceeded"},
      {"indent below the limit", "import json\nprint(len(json.dumps([1], indent=10**7)))\n",
       "10000005\n"},
      {"indentation repeated past the limit",
       "import json\nx = 1\nfor i in range(300):\n    x = [x]\njson.dumps(x, indent=10**6)\n",
       "MemoryError: memory limit exceeded"},
  };
  for (const Row& row : rows) {
    testing::Outcome out = testing::run_program(row.program, limit_mb(100));
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(out.output.rfind(row.output_prefix, 0), 0u) << row.name << ": " << out.output;
    EXPECT_EQ(out.live_after, out.live_before) << row.name;
  }
}

// Each structure is built by a loop, so only dumps has to descend into it. In the accepted row,
// the empty list wrapped 900 times gives 901 bracket pairs, hence 1802 characters.
TEST(JsonLimits, DumpsNestingCountsAgainstTheRecursionLimit) {
  struct Row {
    const char* name;
    const char* build;
    const char* expected;
  } rows[] = {
      {"lists", "x = []\nfor i in range(5000):\n    x = [x]\n",
       "RecursionError maximum recursion depth exceeded\n"},
      {"dicts", "x = {}\nfor i in range(5000):\n    x = {'k': x}\n",
       "RecursionError maximum recursion depth exceeded\n"},
      {"tuples", "x = ()\nfor i in range(5000):\n    x = (x,)\n",
       "RecursionError maximum recursion depth exceeded\n"},
      {"within the limit", "x = []\nfor i in range(900):\n    x = [x]\n", "ok 1802\n"},
  };
  for (const Row& row : rows) {
    // The build step stays outside the try, so a RecursionError raised there would not be reported
    // as one from dumps.
    std::string program = std::string("import json\n") + row.build +
                          "try:\n    print('ok', len(json.dumps(x)))\nexcept RecursionError as e:\n"
                          "    print('RecursionError', e)\n";
    testing::Outcome out = testing::run_program(program);
    EXPECT_EQ(out.output, row.expected) << row.name;
    EXPECT_EQ(out.live_after, out.live_before) << row.name;
  }
}

// Calls that fail after building part of their result, and ones that succeed, inside one run:
// when the run is over nothing is left on the heap (the string cache included).
TEST(JsonLimits, FailedCallsLeaveNothingBehind) {
  // Each document breaks only after some values exist, or at the very end, so there are partial
  // containers to give back. The list a contains itself through a dict, which makes the final heap
  // comparison cover a reference cycle as well as the circular-reference error.
  const char* const program = R"(import json
docs = [
    '[{"a": [1, 2, {"bbbbbbbbbb": "cccccccccccc"}], "d": 123456789012345678901234567890}, x]',
    '{"k": [1.5, "' + 'y' * 100 + '", {"a": 1, "a": 2}], "m": }',
    '[' * 150 + '"s"' + ']' * 149,
    '[' * 201,
    '{"a": "\\ud800"}',
    '[' + '7' * 5000 + ']',
    '[1, 2, 3, "abc", {"q": null}]',
]
for d in docs:
    try:
        json.loads(d)
        print('ok')
    except ValueError as e:
        print('error')
a = []
a.append({'x': a})
for v in [[1, {'a': b'x'}], a, {(1,): 2}, {1: 'a', 'b': 2}, [float('nan')]]:
    try:
        json.dumps(v, sort_keys=True, allow_nan=False)
        print('ok')
    except (TypeError, ValueError) as e:
        print('error')
print(json.dumps(json.loads('{"kkkkkkkk": ["vvvvvvvvvv", {"kkkkkkkk": 1}]}'), indent=1))
)";
  testing::Outcome out = testing::run_program(program);
  // Six documents fail and the seventh loads, then all five dumps calls fail. The last lines are a
  // round trip whose repeated key and short strings must come back intact after those failures.
  EXPECT_EQ(out.output,
            "error\nerror\nerror\nerror\nerror\nerror\nok\nerror\nerror\nerror\nerror\nerror\n"
            "{\n \"kkkkkkkk\": [\n  \"vvvvvvvvvv\",\n  {\n   \"kkkkkkkk\": 1\n  }\n ]\n}\n");
  EXPECT_EQ(out.live_after, out.live_before);
}

}  // namespace
}  // namespace qor::interp
