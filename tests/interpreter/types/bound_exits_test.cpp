// The methods that bind their arguments into a record (deque, bytes, dict.update, list.sort)
// through the whole machine: every way out of a call — a binding error, a missing argument, a
// refused keyword, a conversion failing after some slots were taken, an error of the operation
// itself, success — gives CPython 3.11's answer, or this interpreter's own text where it
// deliberately differs (the binder's newer argument texts, the bytes methods' rows of the corpus
// README's table), and releases every argument it was given. The arguments are heap values (lists,
// built strings and bytes, big integers), so a value kept or released twice shows in the heap's
// live count after the program, which runs alone.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

constexpr const char* kPrelude = "from collections import deque\nB = 2 ** 70\nS = 'ut' + 'f-8'\n";

struct Row {
  const char* statement;
  std::optional<const char*> own = std::nullopt;  // this interpreter's text, when it differs
};

const Row kRows[] = {
    // deque.rotate: no slot, the one slot taken, its conversion failing or overflowing
    {"d = deque([[1], [2]]); d.rotate(); d.rotate(-1); print(d)"},
    {"deque([1]).rotate([2])"},
    {"deque([1]).rotate(B)"},
    {"deque([1]).rotate([2], [3])", "TypeError: rotate expected at most 1 argument, got 2\n"},
    {"deque([1]).rotate(n=[2])", "TypeError: rotate() takes no keyword arguments\n"},
    // deque.insert: both slots required; a full deque refuses before the index is read
    {"d = deque([[1]]); d.insert(-9, [0]); d.insert(B - B + 9, [2]); print(d)"},
    {"deque([1]).insert([0])", "TypeError: insert expected 2 arguments, got 1\n"},
    {"deque([1]).insert([0], [1])"},
    {"deque([1]).insert(0, [1], [2])", "TypeError: insert expected 2 arguments, got 3\n"},
    {"deque([1], maxlen=1).insert([0], [1])", "IndexError: deque already at its maximum size\n"},
    {"deque([1]).insert(index=0, item=[1])", "TypeError: insert() takes no keyword arguments\n"},
    // deque.index: the value held while either bound fails to convert
    {"d = deque([[1], [2], [2]]); print(d.index([2]), d.index([2], 2), d.index([2], -9, B))"},
    {"deque([1]).index()", "TypeError: index expected at least 1 argument, got 0\n"},
    {"deque([1]).index([1], [0])"},
    {"deque([1]).index([1], 0, [5])"},
    {"deque([1]).index([1], 0, 1, [2])", "TypeError: index expected at most 3 arguments, got 4\n"},
    {"deque([[1]]).index([9])", "ValueError: deque.index(x): x not in deque\n"},
    {"deque([[1]]).index([1], 1)", "ValueError: deque.index(x): x not in deque\n"},
    // the constructor: both slots taken; maxlen's conversion failing holds the iterable
    {"print(deque([[1]], maxlen=[5][0]), deque(iterable=[[2]]), deque(maxlen=B - B))"},
    {"deque([[1]], maxlen=[1])"},
    {"deque([[1]], maxlen=-B)"},
    {"deque([[1]], maxlen=-1)"},
    {"deque([[1]], [1], [2])"},
    {"deque([[1]], x=[2])", "TypeError: deque() got an unexpected keyword argument 'x'\n"},
    {"deque([[1]], iterable=[2])"},
    // bytes.hex
    {"print(b'ab'.hex(), b'abc'.hex('-'), b'abcd'.hex(':', -3))"},
    {"b'ab'.hex([1])", "TypeError: sep must be str or bytes\n"},
    {"b'ab'.hex('-', [2])"},
    {"b'ab'.hex('-', 2 ** 40)"},
    {"b'ab'.hex(x=[1])", "TypeError: hex() got an unexpected keyword argument 'x'\n"},
    {"b'ab'.hex('-', 1, [1])", "TypeError: hex expected at most 2 arguments, got 3\n"},
    // bytes.decode: a slot failing the str check while the other is still held
    {"print(b'ab'.decode(S), b'ab'.decode(errors='str' + 'ict'), b'\\xff'.decode(S, 'ign' + "
     "'ore'))"},
    {"b'ab'.decode([1])"},
    {"b'ab'.decode(S, [1])"},
    {"b'ab'.decode(encoding=S, errors=B)"},
    {"b'ab'.decode(x=[1])", "TypeError: decode() got an unexpected keyword argument 'x'\n"},
    {"b'ab'.decode(S, S, [1])"},
    {"b'ab'.decode('no' + 'pe')"},
    {"b'\\xff'.decode(S)"},
    // bytes.replace: three slots taken, then converted one by one
    {"print(b'aaa'.replace(b'a', b'bc'), b'aaa'.replace(b'a', b'', 2), b'a'.replace(old=b'a', "
     "new=b'x'))",
     "b'bcbcbc' b'a' b'x'\n"},
    {"b'ab'.replace([1])", "TypeError: replace() missing 1 required positional argument: 'new'\n"},
    {"b'ab'.replace()",
     "TypeError: replace() missing 2 required positional arguments: 'old' and 'new'\n"},
    {"b'ab'.replace(b'a', [1])", "TypeError: a bytes-like object is required\n"},
    {"b'ab'.replace([1], b'a')", "TypeError: a bytes-like object is required\n"},
    {"b'ab'.replace(b'a', b'c', [1])"},
    {"b'ab'.replace(b'a', b'c', B)"},
    {"b'ab'.replace(b'a', b'c', x=[1])",
     "TypeError: replace() got an unexpected keyword argument 'x'\n"},
    {"b'ab'.replace(b'a', b'c', 1, [1])",
     "TypeError: replace expected at most 3 arguments, got 4\n"},
    // bytes.split, rsplit, splitlines
    {"print(b'a b c'.split(), b'a b c'.rsplit(b' ', 1), b'a\\nb\\r\\n'.splitlines(True))"},
    {"b'a b'.split([1])", "TypeError: a bytes-like object is required\n"},
    {"b'a b'.split(maxsplit=[1])"},
    {"b'a b'.rsplit(b' ', B)"},
    {"b'a b'.split(b'', [1][0])"},
    {"b'a b'.split(x=[1])", "TypeError: split() got an unexpected keyword argument 'x'\n"},
    {"b'a b'.rsplit(b' ', 1, [1])", "TypeError: rsplit expected at most 2 arguments, got 3\n"},
    {"b'a\\nb'.splitlines([1])", "TypeError: 'list' object cannot be interpreted as an integer\n"},
    {"b'a\\nb'.splitlines(x=[1])",
     "TypeError: splitlines() got an unexpected keyword argument 'x'\n"},
    {"b'a\\nb'.splitlines(1, [1])", "TypeError: splitlines expected at most 1 argument, got 2\n"},
    // dict.update: the surplus keywords taken out of the record, released on the source's error
    {"d = {}; d.update([(1, [2])], a=[3]); d.update(source=[4]); d.update(); print(d)"},
    {"{}.update([1])"},
    {"{}.update([1], a=[3])"},
    {"{}.update([(1, 2)], [3])"},
    {"{}.update(B)"},
    // list.sort: keyword-only slots, taken then converted
    {"l = [[2], [1]]; l.sort(); l.sort(key=lambda v: [v], reverse=1); print(l)"},
    {"[2, 1].sort([1])", "TypeError: sort expected at most 0 arguments, got 1\n"},
    {"[2, 1].sort(key=[1])"},
    {"[2, 1].sort(reverse=[1], x=[2])",
     "TypeError: sort() got an unexpected keyword argument 'x'\n"},
    {"[2, 1].sort(reverse=[1][0], kee=B)",
     "TypeError: sort() got an unexpected keyword argument 'kee'\n"},
};

TEST(BoundExits, EveryWayOutAgreesWithCPythonAndReleasesTheArguments) {
  for (const Row& row : kRows) {
    std::string source = std::string(kPrelude) + row.statement + "\n";
    testing::Outcome got = run_program(source);
    std::string want = row.own ? std::string(*row.own) : python_oracle(source);
    EXPECT_EQ(got.output, want) << row.statement;
    EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked: " << row.statement;
  }
}

}  // namespace
}  // namespace qor::interp
