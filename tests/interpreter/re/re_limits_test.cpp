// The re module under the run's limits: the engine's step limit ends a catastrophic search with
// its error, the clock ends a search over many start positions, a substitution whose result
// would exceed the memory limit fails before it is built, and failing calls leave the heap as
// they found it.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "../vm/harness.hpp"

namespace qor::interp::testing {
namespace {

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ReLimits, CatastrophicBacktrackingEndsAtTheStepLimit) {
  // 2^40 ways to split the a's; the step limit ends the search long before the time limit.
  ResourceLimits limits;
  limits.time_limit = Duration{1, 0};
  Outcome out = run_program(
      "import re\n"
      "try:\n"
      "    re.search('(a|aa)+$', 'a' * 40 + 'b')\n"
      "except re.error as e:\n"
      "    print(e)\n",
      limits);
  EXPECT_EQ(out.exit_kind, "Return") << out.output;
  EXPECT_EQ(out.output, "Error executing regex: Max limit for backtracking count exceeded\n");
}

TEST(ReLimits, ManyStartPositionsStopAtTheTimeLimit) {
  // Each of the 460,000 start positions stays under the step limit; together they take far
  // longer than the second allowed, and the search must stop by the clock: in one search call,
  // and in one step of a finditer iterator.
  const char* const kRows[] = {
      "re.search('(a|aa)+(?:b|d)', ('a' * 22 + 'c') * 20000)\n",
      "for m in re.finditer('(a|aa)+(?:b|d)', ('a' * 22 + 'c') * 20000):\n    pass\n",
  };
  for (const char* row : kRows) {
    ResourceLimits limits;
    limits.time_limit = Duration{1, 0};
    Outcome out = run_program(std::string("import re\n") + row + "print('finished')\n", limits);
    EXPECT_EQ(out.exit_kind, "Error") << row;
    ASSERT_EQ(out.output.rfind("TimeoutError: time limit exceeded: ", 0), 0u) << out.output;
    // "time limit exceeded: {elapsed} > {limit}": the search noticed within 0.2 s of the limit.
    double elapsed =
        std::stod(out.output.substr(std::string("TimeoutError: time limit exceeded: ").size()));
    EXPECT_LT(elapsed, 1.2) << row << out.output;
  }
}

TEST(ReLimits, HugeExpansionFailsBeforeItIsBuilt) {
  // One match whose expansion is 10^4 copies of a 10^6-character group: 10 GB.
  ResourceLimits limits;
  limits.max_memory = 100u << 20;
  long before = max_rss_kib();
  Outcome out = run_program(
      "import re\n"
      "re.sub('(.+)', r'\\g<1>' * 10**4, 'x' * 10**6)\n"
      "print('finished')\n",
      limits);
  EXPECT_EQ(out.exit_kind, "Error");
  EXPECT_EQ(out.output.rfind("MemoryError: memory limit exceeded: ", 0), 0u) << out.output;
  EXPECT_LT(max_rss_kib() - before, 200 * 1024) << "the expansion was built";
}

TEST(ReLimits, SubstitutionGrowthStopsAtTheMemoryLimit) {
  // Every character becomes four: the result passes the limit before it is complete.
  ResourceLimits limits;
  limits.max_memory = 200000;
  Outcome out = run_program(
      "import re\n"
      "re.sub('.', 'abcd', 'x' * 100000)\n"
      "print('finished')\n",
      limits);
  EXPECT_EQ(out.exit_kind, "Error");
  EXPECT_EQ(out.output.rfind("MemoryError: memory limit exceeded: ", 0), 0u) << out.output;
}

TEST(ReLimits, LongFindallStopsAtTheTimeLimit) {
  ResourceLimits limits;
  limits.time_limit = Duration{0, 200'000'000};
  Outcome out = run_program(
      "import re\n"
      "s = 'ab' * 1000000\n"
      "while True:\n"
      "    re.findall('a', s)\n",
      limits);
  EXPECT_EQ(out.exit_kind, "Error");
  EXPECT_EQ(out.output.rfind("TimeoutError", 0), 0u) << out.output;
}

// Every row fails; the program catches each error, so the heap must be back at its count.
TEST(ReLimits, ErrorRowsReleaseEverything) {
  const char* const kRows[] = {
      "re.compile('(')",
      "re.compile(b'a')",
      "re.compile('a', 'x')",
      "re.compile(re.compile('a'), 2)",
      "re.search('a', b'a')",
      "re.search(x, 'a')",
      "re.findall('(a)(b)', 5)",
      "re.split('a', 'bab', 'x')",
      "re.sub('a', x, 'a')",
      "re.sub('(a)', r'\\2', 'a')",
      "re.sub('(a)', r'\\g<nope>', 'a')",
      "re.sub('a', 'b', 'a', 1.5)",
      "re.escape(x)",
      "re.search('(a|aa)+$', 'a' * 40 + 'b')",
      "next(re.finditer('(a|aa)+$', 'a' * 40 + 'b'))",
      "[m for m in re.finditer('b|(a|aa)+$', 'bb' + 'a' * 40 + 'c')]",
      "re.compile('a').search(x)",
      "re.compile('a').sub(x, 'a')",
      "re.compile('a').split('a', [1])",
      "re.compile('a').findall()",
      "re.compile('a').nope()",
      "re.search('(a)', 'a').group(0, 5)",
      "re.search('(a)', 'a').group(x)",
      "re.search('(a)', 'a').groups(1)",
      "re.search('(a)', 'a').groupdict(1, 2)",
      "re.search('(a)', 'a').start(0, 1)",
      "re.search('(a)', 'a').start('nope')",
      "re.search('(a)', 'a')[5]",
      "re.search('(a)', 'a').nope",
      "re.compile('a').nope",
  };
  for (const char* row : kRows) {
    std::string source = std::string("import re\nx = [b'keep']\ntry:\n    ") + row +
                         "\nexcept Exception as e:\n    print('raised')\n";
    Outcome out = run_program(source);
    EXPECT_EQ(out.output, "raised\n") << row;
    EXPECT_EQ(out.live_after, out.live_before) << row << ": heap entries leaked";
  }
}

// Patterns, matches and iterators made and dropped: nothing stays behind.
TEST(ReLimits, ObjectsAreReleased) {
  Outcome out = run_program(
      "import re\n"
      "p = re.compile(r'(?P<w>\\w)(\\d)?')\n"
      "ms = [m for m in p.finditer('a1 b c3')]\n"
      "print([m.groupdict() for m in ms], [m.span(2) for m in ms])\n"
      "it = re.finditer('a', 'aaa')\n"
      "next(it)\n"
      "print(p.sub(r'<\\1>', 'a1b'), p.split('a1b'), re.findall('(a)(b)?', 'ab a'))\n"
      "del_me = [re.search('x', 'yx'), re.match('y', 'yx'), re.fullmatch('yx', 'yx')]\n");
  EXPECT_EQ(out.exit_kind, "Return") << out.output;
  EXPECT_EQ(out.live_after, out.live_before);
}

// finditer iterators held by cycles, by an instance, or still running when the run ends: each
// releases its subject (a heap str) when it goes, so nothing stays behind.
TEST(ReLimits, ScannersInCyclesAreReleased) {
  const char* const kRows[] = {
      "a = []\nit = re.finditer('b', s)\nnext(it)\na.append(it)\na.append(a)\nit = None\n"
      "a = None\n",
      "d = {}\nd['it'] = re.finditer('b', s)\nd['d'] = d\nnext(d['it'])\n",
      "class C:\n    pass\nc = C()\nc.it = re.compile('(b)').finditer(s)\nc.me = c\n"
      "print(next(c.it).span(1))\nc = None\n",
      "it = re.finditer('b', s)\nnext(it)\ns = None\nprint(next(it).span())\n",
      "it = re.finditer('b', s)\nprint(len(list(it)), list(it))\n",
  };
  for (const char* row : kRows) {
    std::string source = std::string("import re\ns = 'ab' * 1000 + '\\u00e9'\n") + row;
    Outcome out = run_program(source);
    EXPECT_EQ(out.exit_kind, "Return") << row << out.output;
    EXPECT_EQ(out.live_after, out.live_before) << row << ": heap entries leaked";
  }
}

}  // namespace
}  // namespace qor::interp::testing
