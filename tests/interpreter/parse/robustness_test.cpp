// Random edits of Python text never crash the parser: every result is a tree or one error whose
// range lies inside the text, on character boundaries.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qor/interpreter/core/source_map.hpp"
#include "qor/interpreter/front/parse.hpp"

namespace qor::interp {
namespace {

// Feeds the parser thousands of damaged Python snippets and checks the form of what comes back,
// not which error is raised. Each round copies one kCorpus text, applies one to four random edits
// (insert a piece from kPieces, delete a run, or copy a run), then parses it. A tree is just
// counted, while an error must pass the checks on its range and message and must yield a preview
// from SourceMap. The edits work on whole UTF-8 characters, because the boundary checks mean
// nothing on text that is already broken.
const char* kCorpus[] = {
    "def f(a, /, b=1, *c, d, **e) -> int:\n    return [x for x in a if x] or {k: v for k, v in "
    "b}\n",
    "x = f'{a!r:>{w}.{p}} {b=} {c:%Y}' t'{d}' rb'\\x00' '\\N{EM DASH}'\n",
    "match p:\n    case [1, *r] | {'k': v, **kw} if v: pass\n    case C(a=1) as c: pass\n",
    "class A[T: int = str](B, metaclass=M):\n    @property\n    def g(self): yield from h()\n",
    "try:\n    pass\nexcept* (E, F) as e:\n    raise X from e\nfinally:\n    del a[1:2, ::3]\n",
    "async def m():\n    async with a as (b, c), d:\n        await e\n    async for i in j: "
    "break\n",
    "with (open(p) as f, g):\n    lambda *a, **k: (yield)\nglobal q\nimport a.b as c\n",
    "s = '''multi\nline''' + \"\\\"q\" + f'''{\n  x # c\n}'''\ntype X = list[int]\n",
    "if a:\n\tb = 1\nelif c:\n    d = 2 ** -3 @ e // f % g << h >> i | j ^ k & ~l\nelse: pass\n",
    "x: int = 0x_ff + 0o7 + 0b1 + 1_000.5e-3 + 2j + 9223372036854775808\n",
};

// Many pieces open something without closing it, such as a quote, a bracket or an f-string field,
// so one insertion can change how all the text after it is read. The non-ASCII pieces take two,
// three and four bytes, which makes an offset that falls inside a character show up.
const char* kPieces[] = {"(",
                         ")",
                         "[",
                         "]",
                         "{",
                         "}",
                         "'",
                         "\"",
                         "'''",
                         "f'",
                         "t'",
                         "\\",
                         "\n",
                         "\t",
                         " ",
                         ":",
                         "=",
                         "!",
                         "#",
                         "@",
                         "*",
                         ",",
                         "é",
                         "€",
                         "𝔘",
                         "\r",
                         "\f",
                         "0x",
                         "1e",
                         "lambda",
                         "if",
                         "else",
                         "{{",
                         "}}",
                         "f\"{",
                         "\\N{",
                         "\xEF\xBB\xBF",
                         "yield"};

TEST(Robustness, RandomEditsGiveTreeOrBoundedError) {
  // The fixed seed makes each run repeat the same edits, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  int errors = 0, trees = 0;
  for (int n = 0; n < 40000; ++n) {
    std::string src = kCorpus[rng() % std::size(kCorpus)];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The + 1 lets the position equal the size, which appends, and keeps the modulus above zero
      // when earlier edits have emptied the text.
      std::size_t at = rng() % (src.size() + 1);
      // Only at character boundaries, so the text stays UTF-8.
      while (at < src.size() && (static_cast<unsigned char>(src[at]) & 0xC0) == 0x80) ++at;
      switch (rng() % 3) {
        case 0:
          src.insert(at, kPieces[rng() % std::size(kPieces)]);
          break;
        case 1: {
          std::size_t end = at;
          std::size_t len = 1 + rng() % 6;
          // len counts characters, not bytes: after each lead byte the inner loop takes its
          // continuation bytes too. With "é=" at 0 and len 1, end goes to 1, then 2, and both
          // bytes of the character go. At the end of the text nothing is erased.
          while (end < src.size() && len-- > 0) {
            ++end;
            while (end < src.size() && (static_cast<unsigned char>(src[end]) & 0xC0) == 0x80) ++end;
          }
          src.erase(at, end - at);
          break;
        }
        default: {
          // Here the draw is in bytes, 0 to 11, so the end is moved forward to a character
          // boundary before copying. A draw of 0 leaves the text as it was.
          std::size_t end = std::min(src.size(), at + rng() % 12);
          while (end < src.size() && (static_cast<unsigned char>(src[end]) & 0xC0) == 0x80) ++end;
          src.insert(at, src.substr(at, end - at));
          break;
        }
      }
    }
    auto r = parse_module_source(src);
    if (r) {
      ++trees;
      continue;
    }
    ++errors;
    const SyntaxError& err = r.error();
    ASSERT_LE(err.start, err.end) << src;
    ASSERT_LE(err.end, src.size()) << src;
    ASSERT_FALSE(err.message.empty()) << src;
    // The end of the text counts as a boundary, and testing it first keeps src[off] inside the
    // string.
    auto boundary = [&](uint32_t off) {
      return off >= src.size() || (static_cast<unsigned char>(src[off]) & 0xC0) != 0x80;
    };
    ASSERT_TRUE(boundary(err.start) && boundary(err.end)) << err.message << "\n" << src;
    SourceMap map(src);
    SpanLocation loc = map.span_location(err.start, err.end);
    ASSERT_NE(loc.preview, nullptr);
  }
  // These floors keep the test from passing on one kind of outcome alone, for instance if each
  // text were rejected.
  EXPECT_GT(errors, 1000);
  EXPECT_GT(trees, 100);
}

}  // namespace
}  // namespace qor::interp
