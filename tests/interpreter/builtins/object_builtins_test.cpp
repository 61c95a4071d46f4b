// The object builtins, print and open through the whole machine: the results and error texts
// compared with python3 where it agrees, this system's own texts where it differs, and the OS
// call that open() hands to the host. Every run must leave the heap as it found it.

#include "qor/interpreter/builtins/object_builtins.hpp"

#include <gtest/gtest.h>

#include "../vm/harness.hpp"
#include "qor/interpreter/builtins/open_builtin.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/dict_record.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

// Runs small Python programs through the interpreter and compares what they print, either with the
// oracle's answer for the same source or with a text written in a table. An uncaught error ends a
// program and appears in its output, so one string comparison covers results and error texts. Both
// expect helpers also require as many live heap entries after the run as before it. Later tests go
// below that level: they drive the stages by hand to read an OS call or cap the writer, or call
// value_len and isinstance_check directly on a heap.
void expect_like_cpython(std::string_view source) {
  auto got = run_program(source);
  EXPECT_EQ(got.output, python_oracle(source)) << source;
  EXPECT_EQ(got.live_after, got.live_before) << source << ": heap entries leaked";
}

// One program and everything it should print, final newline included. For a failing program that
// means the text printed before the error, followed by the error's type and message.
struct Expect {
  const char* source;
  const char* output;
};

// Used where the oracle would disagree, so the expected text comes from the row; the heap must
// still return to its starting count, also when the program ends in an error.
void expect_output(const Expect& e) {
  auto got = run_program(e.source);
  EXPECT_EQ(got.output, e.output) << e.source;
  EXPECT_EQ(got.live_after, got.live_before) << e.source << ": heap entries leaked";
}

// Calls whose argument errors CPython 3.11 words the same way; each row is one program.
const char* const kArityLikeCPython[] = {
    "len()",
    "len(1, 2)",
    "repr()",
    "repr(1, 2)",
    "id()",
    "hash()",
    "getattr(1)",
    "getattr(1, 2, 3, 4)",
    "getattr()",
    "setattr(1, 'a', 2, x=1)",
    "setattr(1, 2)",
    "len([], x=1)",
    "id(1, x=1)",
    "isinstance(1, int, x=2)",
    "getattr(1, 'a', x=1)",
    "hasattr(1)",
    "hasattr(1, 2, 3)",
    "isinstance(1)",
    "isinstance(1, 2, 3)",
    "type(1, 2)",
    "type()",
    "type(1, 2, 3, 4)",
    "type(1, x=2)",
    "type(x=2)",
    "print(sep=1)",
    "print(1, end=[])",
    "print(1, sep=b'')",
    "open()",
    "open('f', None)",
    "open('f', 5)",
    "open(1, 2, 3, 4, 5, 6, 7, 8, 9)",
};

TEST(ObjectBuiltins, ArityTextsLikeCPython) {
  // Each call becomes a program of its own, because the first uncaught error would end a shared
  // one and hide the rows after it.
  for (const char* call : kArityLikeCPython) expect_like_cpython(call + std::string("\n"));
}

// Texts of this system where CPython 3.11 says something else.
const Expect kOwnTexts[] = {
    // Keywords are not counted in the given number.
    {"len(x=1)\n", "TypeError: len() takes exactly one argument (0 given)\n"},
    {"repr(x=1)\n", "TypeError: repr() takes exactly one argument (0 given)\n"},
    {"hash(1, 2, x=3)\n", "TypeError: hash() takes exactly one argument (2 given)\n"},
    {"isinstance(x=1)\n", "TypeError: isinstance expected 2 arguments, got 0\n"},
    {"isinstance(1, x=1)\n", "TypeError: isinstance expected 2 arguments, got 1\n"},
    {"print(1, foo=2)\n", "TypeError: print() got an unexpected keyword argument 'foo'\n"},
    {"print(1, file=None)\nprint(2, file=3)\n",
     "1\nTypeError: print() 'file' argument is not supported\n"},
    // The file check comes first: neither the bad sep nor the values are looked at.
    {"print(1, sep=0, file=[])\n", "TypeError: print() 'file' argument is not supported\n"},
    {"open('f', foo=1)\n", "TypeError: open() got an unexpected keyword argument 'foo'\n"},
    // The name type is the builtin function, not a type object.
    {"print(isinstance(int, type))\n",
     "TypeError: isinstance() arg 2 must be a type, a tuple of types, or a union\n"},
    {"print(isinstance(1, (int, print)))\n", "True\n"},
    {"print(isinstance(1, (str, print)))\n",
     "TypeError: isinstance() arg 2 must be a type, a tuple of types, or a union\n"},
    // A method of a builtin type is no attribute.
    {"print(hasattr([], 'append'), getattr([], 'append', 5), hasattr('', 'upper'))\n",
     "False 5 False\n"},
    {"type('C', (int,), {})\n", "TypeError: type() bases are not supported\n"},
    {"type('C', (), {1: 2})\n", "TypeError: non-string key (int) in the namespace of class 'C'\n"},
    {"type('C', (), {'a': 1, (1,): 2})\n",
     "TypeError: non-string key (tuple) in the namespace of class 'C'\n"},
    {"type('C', (), {}, **{1: 2})\n", "TypeError: keywords must be strings\n"},
    {"open(3)\n", "TypeError: expected str, bytes or os.PathLike object, not int\n"},
    {"open(None)\n", "TypeError: expected str, bytes or os.PathLike object, not NoneType\n"},
    {"class P: pass\nopen(P())\n", "TypeError: expected str, bytes or os.PathLike object, not P\n"},
    {"open(b'\\xff')\n", "UnicodeDecodeError: can't decode bytes path as UTF-8\n"},
    {"open('f', 'rb+')\n", "ValueError: update modes ('+') are not yet supported\n"},
    {"open('f', 'x')\n", "ValueError: exclusive creation mode is not supported\n"},
    {"open('f', 'rq')\n", "ValueError: invalid mode: 'q'\n"},
    {"open('f', 'rbt')\n", "ValueError: can't have text and binary mode at once\n"},
    {"open('f', buffering=1)\n", "TypeError: 'buffering' argument is not yet supported\n"},
    {"open('f', buffering=True)\n", "TypeError: 'buffering' argument is not yet supported\n"},
    {"open('f', encoding='latin-1')\n", "TypeError: 'encoding' argument is not yet supported\n"},
    {"open('f', errors='strict')\n", "TypeError: 'errors' argument is not yet supported\n"},
    {"open('f', newline='')\n", "TypeError: 'newline' argument is not yet supported\n"},
    {"open('f', closefd=False)\n", "TypeError: 'closefd' argument is not yet supported\n"},
    {"open('f', closefd=1)\n", "TypeError: 'closefd' argument is not yet supported\n"},
    {"open('f', opener=print)\n", "TypeError: 'opener' argument is not yet supported\n"},
    {"open('f', encoding=5)\n",
     "TypeError: open() argument 'encoding' must be str or None, not int\n"},
    {"open('f', newline=5)\n",
     "TypeError: open() argument 'newline' must be str or None, not int\n"},
    // The first failing step wins: mode, then the other parameters, then the file, then the
    // mode's text.
    {"open(3, mode=5)\n", "TypeError: open() argument 'mode' must be str, not int\n"},
    {"open(3, buffering=0)\n", "TypeError: 'buffering' argument is not yet supported\n"},
    {"open(3, 'q')\n", "TypeError: expected str, bytes or os.PathLike object, not int\n"},
};

TEST(ObjectBuiltins, OwnTexts) {
  // The isinstance rows show that a tuple is searched from the left and stops at a match: with
  // (int, print) the value 1 matches int and print is not examined, while with (str, print) the
  // search reaches print and fails.
  for (const Expect& e : kOwnTexts) expect_output(e);
}

// The strings 'zq' * 3, 'zq' + 'zqzq' and the literal 'zqzqzq' spell the same name, so lookup has
// to go by text, however the string was built. The second setattr must replace the list stored
// under that name, or the next getattr would not print 'again'. The last getattr is left uncaught
// so that its final error line is compared too.
TEST(ObjectBuiltins, AttributeBuiltinsLikeCPython) {
  expect_like_cpython(
      "class C:\n"
      "    k = 3\n"
      "c = C()\n"
      "print(setattr(c, 'x', 5), getattr(c, 'x'), getattr(c, 'y', None), getattr(c, 'k'))\n"
      "print(hasattr(c, 'x'), hasattr(c, 'y'), hasattr(C, 'k'), hasattr(C, 'x'))\n"
      "g = getattr\n"
      "print(g(c, 'x'), g(c, 'nope', 'dflt'))\n"
      // A name built at run time that no interned string has.
      "n = 'zq' * 3\n"
      "setattr(c, n, [1, 2])\n"
      "print(getattr(c, n), hasattr(c, n), getattr(c, 'zq' + 'zqzq'), getattr(c, 'zqzqzq'))\n"
      "setattr(c, n, 'again')\n"
      "print(getattr(c, n))\n"
      "try:\n"
      "    getattr(c, 'missing')\n"
      "except AttributeError as e:\n"
      "    print('AttributeError', e)\n"
      "for bad in [(c, 2), (1, None), (c, b'x')]:\n"
      "    for name, f in (('getattr', getattr), ('hasattr', hasattr)):\n"
      "        try:\n"
      "            f(*bad)\n"
      "        except TypeError as e:\n"
      "            print(name, e)\n"
      "try:\n"
      "    setattr(c, 1.5, 0)\n"
      "except TypeError as e:\n"
      "    print(e)\n"
      "getattr(1, 'real_missing')\n");
}

// Each value prints one line with a mark per type, so a wrong subtype relation shows as a wrong
// character in that value's line. True, for example, starts with 11 because it is both an int and
// a bool, while 1 starts with a 1 and a dot. The tuple cases include nested and empty ones; an
// empty tuple matches nothing and gives False rather than an error.
TEST(ObjectBuiltins, IsinstanceTableLikeCPython) {
  expect_like_cpython(
      "class C: pass\n"
      "class D: pass\n"
      "values = [True, 1, 1.5, 'a', b'b', [1], (1,), {1: 2}, {1}, None, range(3),\n"
      "          C(), ZeroDivisionError('x'), KeyError('k'), IndexError(), SystemExit(),\n"
      "          KeyboardInterrupt(), OverflowError(), RecursionError(), NotImplementedError(),\n"
      "          UnboundLocalError(), ModuleNotFoundError(), FileNotFoundError(),\n"
      "          PermissionError(), TimeoutError(),\n"
      "          ValueError(), TypeError()]\n"
      "types = [int, bool, float, str, bytes, list, tuple, dict, set, frozenset, object, range,\n"
      "         C, D, BaseException, Exception, ArithmeticError, ZeroDivisionError, LookupError,\n"
      "         KeyError, RuntimeError, NameError, ValueError, ImportError, OSError, TypeError]\n"
      "for v in values:\n"
      "    print(''.join('1' if isinstance(v, t) else '.' for t in types))\n"
      "print(isinstance(1.5, (str, (int, float))), isinstance('s', (int, (float, (list,)))))\n"
      "print(isinstance(1, ()), isinstance(1, ((), ((),))), isinstance(C(), (D, C)))\n"
      "print(isinstance(int, type(int)), isinstance(C, type(C)), isinstance(1, type(1)))\n"
      "isinstance(1, 5)\n");
}

// With one argument type() returns the value's class, and with three it builds a new one. The
// class D must behave like one written with a class statement: the lambda in its namespace
// receives self, so d.f() gives 1 + 1 = 2, and D.__doc__ is None because the namespace has no such
// entry. The failing calls in the loop are caught one by one; the last call stands outside it and
// ends the program with its error.
TEST(ObjectBuiltins, TypeLikeCPython) {
  expect_like_cpython(
      "class C: pass\n"
      "c = C()\n"
      "print(type(1) is int, type(True) is bool, type(c) is C, type('') is str, type([]) is list)\n"
      "print(type(1.5) is float, type(None) is type(None), type(ZeroDivisionError()) is "
      "ZeroDivisionError)\n"
      "print(type(type(c)()) is C, type(1)('5'))\n"
      "D = type('D', (), {'a': 1, 'f': lambda self: self.a + 1})\n"
      "d = D()\n"
      "print(D.a, D.__doc__, d.f(), type(d) is D, isinstance(d, D), isinstance(c, D))\n"
      "E = type('E', (), {'__doc__': 'text'})\n"
      "print(E.__doc__)\n"
      "n = 'F' * 2\n"
      "F = type(n, (), {})\n"
      "print(F.__name__)\n"
      "for args in [(None, (), {}), ('C', [], {}), ('C', (), []), (1, 2, 3)]:\n"
      "    try:\n"
      "        type(*args)\n"
      "    except TypeError as e:\n"
      "        print(e)\n"
      "type('C', (), {}, x=1)\n");
}

// Length counts characters, not encoded bytes. The long mixed string has 40 + 20 + 7 + 1 = 68
// characters, although it takes 40 + 40 + 28 + 1 = 109 bytes in UTF-8. For ranges the length
// follows from the bounds and the step: range(0, 10, 3) holds 0, 3, 6 and 9, so 4, and range(10,
// 0) is empty, so 0.
TEST(ObjectBuiltins, LenHashIdReprLikeCPython) {
  expect_like_cpython(
      "print(len('h\\u00e9llo'), len('\\u00e9\\u00e8\\u4e2d\\U0001f600'), len(b'ab'), len([1, "
      "2]))\n"
      "print(len('ab' * 20 + '\\u00e9' * 20 + '\\U0001f600' * 7 + 'x'), len('\\u00e9' * 33))\n"
      "print(len((1,)), len({1: 2}), len({1, 2}), len(''), len(()))\n"
      "print(len(range(0, 10, 3)), len(range(10, 0)), len(range(5, -5, -1)), len(range(0)))\n"
      "print(len(range(-2**63, 2**63 - 1)), len(range(2**63 - 1, -2**63, -7)))\n"
      "d = {1: 2, 3: 4}\n"
      "print(len(d.keys()), len(d.items()), len(d.values()))\n"
      "d.pop(1)\n"
      "print(len(d), len(d.keys()))\n"
      "print(hash(-1), hash(-2), hash(0), hash(True), hash(False), hash(12345), hash(-7))\n"
      "print(hash(1.0) == hash(1), hash('abc') == hash('ab' + 'c'), hash((1, 2)) == hash((1, 2)))\n"
      "print(hash(None) == hash(None), hash(2.0), hash(-1.0))\n"
      "class C: pass\n"
      "c = C()\n"
      "print(id(c) == id(c), id(c) != id(C()), isinstance(id(c), int), id(None) == id(None))\n"
      "print(repr(1), repr('a\\'b'), repr([1, (2,), {3: 'x'}]), repr(set()), repr(None))\n"
      "print(repr(range(1, 5, 2)), repr(slice(1, None)), repr((1,)), repr(b'\\x00'))\n"
      "for v in [[], {}, set(), (1, [])]:\n"
      "    try:\n"
      "        hash(v)\n"
      "    except TypeError as e:\n"
      "        print(e)\n"
      "for v in [5, 1.5, None, c, iter([])]:\n"
      "    try:\n"
      "        len(v)\n"
      "    except TypeError as e:\n"
      "        print(e)\n");
}

// Two different H objects give equal tuple hashes, since a tuple's hash is built from the hashes
// of its items. The loop checks that an unhashable item also makes the tuple around it unhashable.
// Raises comes last because its error is not caught and ends the program.
TEST(ObjectBuiltins, HashThroughUserMethodsLikeCPython) {
  // A __hash__ result of -1 is reported as -2; a class with __eq__ but no __hash__ is
  // unhashable; an error raised inside __hash__ passes through.
  expect_like_cpython(
      "class H:\n"
      "    def __hash__(self): return -1\n"
      "class Big:\n"
      "    def __hash__(self): return 2**70\n"
      "class E:\n"
      "    def __eq__(self, o): return True\n"
      "class Raises:\n"
      "    def __hash__(self): raise KeyError('inside')\n"
      "print(hash(H()), hash(Big()) == hash(2**70), hash((H(), 1)) == hash((H(), 1)))\n"
      "for v in [E(), (1, E())]:\n"
      "    try:\n"
      "        hash(v)\n"
      "    except TypeError as e:\n"
      "        print(e)\n"
      "hash(Raises())\n");
}

// Passing None for sep or end means the default, a space or a newline. With no values the
// separator is not used, so the call with sep='never' prints only E. Values print through str at
// the top level but through repr inside a container, which is why R appears both bare and in a
// list. The nested print writes nothing itself and its None result is what the outer one prints.
TEST(ObjectBuiltins, PrintLikeCPython) {
  expect_like_cpython(
      "print()\n"
      "print(1, 2)\n"
      "print(1, 2, sep='', end='')\n"
      "print('|')\n"
      "print('a', 'b', sep=None, end=None)\n"
      "print(1, 'two', 3.0, None, True, sep=' -- ', end='!\\n')\n"
      "print(flush=True)\n"
      "print('x', flush=False)\n"
      "print(*[1, 2, 3], sep=', ')\n"
      "print(*[], sep='never', end='E\\n')\n"
      "print('\\u00e9', '\\U0001f600', sep='\\u4e2d')\n"
      "print([1, 'a', (2,)], {'k': [None]}, sep='\\n')\n"
      "class S:\n"
      "    def __str__(self): return 'str-of-S'\n"
      "class R:\n"
      "    def __repr__(self): return 'repr-of-R'\n"
      "print(S(), R(), [R()])\n"
      "p = print\n"
      "p('through', 'a', 'variable', sep='_')\n"
      "print(print(end=''))\n");
}

TEST(ObjectBuiltins, PrintStopsAtAFailingStr) {
  // The values before the failing one stay written; nothing after it is.
  expect_like_cpython(
      "class Bad:\n"
      "    def __str__(self): raise ValueError('boom')\n"
      "print(1, Bad(), 2)\n");
  // A separate program, since the error above ended the first one. Here the bad end is refused
  // before any value is written, so 'a' must not appear in the output.
  expect_like_cpython("print('a', end=5)\n");
}

// The programs of these tests call open() and stop at the OS call; the tests read the request.
struct OsCallSeen {
  // The exit kind as text, so that a failed comparison prints a readable word.
  std::string exit_kind;
  uint8_t os_function = 0;
  // The name of the requested call after an OS call, or the error's message after an error.
  std::string name;
  // Filled for an open request only, with the path first and the mode text second.
  std::vector<std::string> args;
  std::size_t keywords = 0;
};

// Takes a source through parse, prepare, compile and run, and copies what the tests need out of
// the exit. If a stage fails, the failure is recorded and a blank record is returned, so the
// missing result is not dereferenced. The copying has to happen inside the function, because the
// exit is dropped and the heap destroyed before the caller looks at anything.
OsCallSeen run_until_os_call(std::string_view source) {
  OsCallSeen seen;
  Interns interns;
  auto parsed = parse_module(source, "main.py", interns);
  EXPECT_TRUE(parsed.has_value()) << source;
  if (!parsed) return seen;
  NameMap names;
  auto prepared = prepare_module(std::move(*parsed), names, interns);
  EXPECT_TRUE(prepared.has_value()) << source;
  if (!prepared) return seen;
  auto compiled = compile_module(*prepared, names, interns);
  EXPECT_TRUE(compiled.has_value()) << source;
  if (!compiled) return seen;
  Heap heap;
  // Taken before the Vm exists, so entries that the Vm or the program creates count as leaks if
  // they survive.
  std::size_t before = testing::live_entries(heap);
  PrintWriter writer = PrintWriter::collect_text();
  {
    // The Vm lives in an inner block so that it is destroyed before the heap entries are counted
    // again; otherwise whatever it still held would look like a leak.
    Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
          &writer);
    FrameExit x = vm.run();
    seen.exit_kind = testing::exit_kind_name(x.kind);
    if (x.kind == FrameExit::Kind::OsCall && x.request) {
      seen.name = x.request->name;
      seen.keywords = x.request->args.keyword_count();
      if (const OsCallRequest* r = x.request->os_request.get()) {
        seen.os_function = static_cast<uint8_t>(r->function());
        // The function is checked first because the record read below as os_args::Open is the one
        // that belongs to this function.
        if (r->function() == OsFunction::Open) {
          seen.args.push_back(r->as<os_args::Open>().path);
          seen.args.push_back(std::string(file_mode_text(r->as<os_args::Open>().mode)));
        }
      }
    }
    // Kept so that a row which ends in an error instead of an OS call shows the reason in the
    // failed check on exit_kind.
    if (x.kind == FrameExit::Kind::Error) seen.name = std::string(x.error->message());
    // The exit can own heap references, such as the arguments of the request. They must be given
    // back while the heap still exists and before the entries are counted.
    x.drop_with_heap(heap);
  }
  // Entries that refer to each other in a cycle are not freed by counting alone, so they are
  // collected first and do not pass for leaks.
  heap.collect_cycles();
  EXPECT_EQ(testing::live_entries(heap), before) << source << ": heap entries leaked";
  return seen;
}

TEST(ObjectBuiltins, OpenBecomesTheOpenOsCall) {
  struct Row {
    const char* source;
    const char* path;
    const char* mode;
  };
  // The mode is normalised, so 'rt' arrives as r and 'br' as rb, but the path is passed on as
  // written: 'd/../x' keeps its dots. A bytes path arrives as its UTF-8 text. The long row names
  // each parameter and gives those that are otherwise refused a value that means the default,
  // which must be accepted.
  const Row rows[] = {
      {"open('a.txt')\n", "a.txt", "r"},
      {"f = open(b'caf\\xc3\\xa9', 'wb')\n", "caf\xc3\xa9", "wb"},
      {"open('d/../x', mode='rt')\n", "d/../x", "r"},
      {"open('x', 'br')\n", "x", "rb"},
      {"open('x', 'a')\n", "x", "a"},
      {"open(file='k', mode='ab', buffering=-1, encoding='UTF-8', errors=None, newline=None, "
       "closefd=True, opener=None)\n",
       "k", "ab"},
      {"open('x', 'w', -1, 'utf8')\n", "x", "w"},
      {"o = open\nn = 'n' * 40\no(n)\n", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "r"},
  };
  for (const Row& r : rows) {
    OsCallSeen seen = run_until_os_call(r.source);
    // The name is printed as well, since after an error it holds the message.
    EXPECT_EQ(seen.exit_kind, "OsCall") << r.source << " " << seen.name;
    EXPECT_EQ(seen.os_function, static_cast<uint8_t>(OsFunction::Open)) << r.source;
    EXPECT_EQ(seen.name, "open") << r.source;
    // An assertion that stops the test, because the next checks index the path and the mode.
    ASSERT_EQ(seen.args.size(), 2u) << r.source;
    EXPECT_EQ(seen.args[0], r.path) << r.source;
    EXPECT_EQ(seen.args[1], r.mode) << r.source;
    // File and mode given by keyword must have been absorbed into the request, with no keyword
    // left over for the host.
    EXPECT_EQ(seen.keywords, 0u) << r.source;
  }
}

TEST(ObjectBuiltins, PrintWriterFailureIsRaised) {
  // Collected output with a limit: the write that crosses it fails and is raised as an ordinary
  // exception; the text written before stays, the text of the failed write does not.
  struct Row {
    const char* source;
    const char* error;
    const char* collected;
  };
  // The first print leaves 6 bytes, and 8 more would make 14. In the second row the value and the
  // separator fill the 10 bytes exactly, which is allowed, and the 'x' would be the eleventh. In
  // the third the refused 11 bytes do not count, so 'caught' and its newline still fit after the
  // error is handled.
  const Row rows[] = {
      {"print('12345')\nprint('abcdefgh')\n",
       "MemoryError: memory limit exceeded: 14 bytes > 10 bytes", "12345\n"},
      {"print('123456789', 'x')\n", "MemoryError: memory limit exceeded: 11 bytes > 10 bytes",
       "123456789 "},
      {"try:\n    print('a' * 11)\nexcept MemoryError:\n    print('caught')\n", "", "caught\n"},
  };
  for (const Row& r : rows) {
    Interns interns;
    auto parsed = parse_module(r.source, "main.py", interns);
    ASSERT_TRUE(parsed.has_value());
    NameMap names;
    auto prepared = prepare_module(std::move(*parsed), names, interns);
    ASSERT_TRUE(prepared.has_value());
    auto compiled = compile_module(*prepared, names, interns);
    ASSERT_TRUE(compiled.has_value());
    Heap heap;
    // The argument is the limit in bytes on the collected text that the figures in the rows are
    // worked out from.
    PrintWriter writer = PrintWriter::collect_text(10);
    Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
          &writer);
    FrameExit x = vm.run();
    std::string error;
    // For a program that finishes normally the string stays empty, which is what the row with the
    // caught error expects.
    if (x.kind == FrameExit::Kind::Error) {
      error = std::string(exception_kind_name(x.error->exc_type())) + ": " +
              std::string(x.error->message());
    }
    EXPECT_EQ(error, r.error) << r.source;
    EXPECT_EQ(*writer.collected_text(), r.collected) << r.source;
    // Gives back any references the exit holds while the heap is still alive; the heap was
    // declared earlier and goes away only after this.
    x.drop_with_heap(heap);
  }
}

// Tuples nested inside the class argument count against the recursion limit. The loop builds them
// without recursing, so only the isinstance call can reach the limit of 50: 60 levels exceed it
// and must end in an error the program could catch, while 30 levels fit.
TEST(ObjectBuiltins, IsinstanceNestingStopsAtTheRecursionLimit) {
  ResourceLimits limits;
  limits.recursion_limit = 50;
  const char* deep =
      "t = int\n"
      "for i in range(60):\n"
      "    t = (t,)\n"
      "print(isinstance(1, t))\n";
  EXPECT_EQ(run_program(deep, limits).output, "RecursionError: maximum recursion depth exceeded\n");
  const char* shallow =
      "t = int\n"
      "for i in range(30):\n"
      "    t = (t,)\n"
      "print(isinstance(1, t), isinstance('', t))\n";
  // The False for the empty string shows that the search really got down to int through all 30
  // levels, and did not answer True for any nested tuple.
  EXPECT_EQ(run_program(shallow, limits).output, "True False\n");
}

TEST(ObjectBuiltins, ValueLenCountsCharactersOfLongTexts) {
  // The word-at-a-time count against a byte-by-byte count, across the 32-byte threshold and
  // with multi-byte characters straddling word boundaries.
  Heap heap;
  Interns interns;
  const std::string pieces[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  // Lengths from 0 to 89 characters cover the empty text and both sides of the threshold. Four
  // consecutive pieces take 10 bytes, so 12 characters are 30 bytes and the threshold is crossed
  // soon after.
  for (std::size_t len = 0; len < 90; ++len) {
    std::string text;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < len; ++i) {
      // Cycles through the one to four byte characters, with a starting point that shifts with the
      // length, so the same character falls at different offsets. For length 5 the indexes are 1,
      // 0, 3, 2, 1, which makes 12 bytes for 5 characters.
      text += pieces[(i * 7 + len) % 4];
      ++chars;
    }
    auto v = heap.str_value_from_text(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(value_len(*v, heap, interns), std::optional<uint64_t>(chars)) << text;
    heap.release(*v);
  }
}

// The library and host kinds that programs reach through imports and the host, built directly
// on a heap: the subtype pairs and the class candidates that are not user classes.
TEST(ObjectBuiltins, IsinstanceOverLibraryAndHostKinds) {
  Heap heap;
  // Hands back a value with one reference that this test owns and releases at the end.
  auto alloc = [&](HeapData d) {
    auto id = heap.alloc(std::move(d));
    EXPECT_TRUE(id.has_value());
    return Value::ref(*id);
  };
  DictData counter;
  // The kind slot is what sets these apart from a plain dict: the counter mark makes the entry a
  // Counter, and None in the slot makes it a defaultdict.
  counter.dict.kind_slot = std::make_unique<Value>(kCounterMark);
  DictData defaultdict;
  defaultdict.dict.kind_slot = std::make_unique<Value>(Value::none());
  Value c = alloc(std::move(counter));
  Value dd = alloc(std::move(defaultdict));
  auto nt_class = [&](std::string name) {
    auto rec = std::make_unique<NamedTupleClassRecord>();
    rec->type_name = name;
    return alloc(NamedTupleClassData{std::move(rec)});
  };
  Value p_class = nt_class("P"), q_class = nt_class("Q");
  auto nt_rec = std::make_unique<NamedTupleRecord>();
  nt_rec->cls = p_class.as_ref();  // the instance holds a reference to its class
  // One count belongs to this test and one to the instance. Without the extra one, p and p_class
  // would share a single count, and releasing both would give back one too many.
  heap.inc_ref(p_class.as_ref());
  nt_rec->type_name = std::string("P");
  Value p = alloc(NamedTupleData{std::move(nt_rec)});
  Value date = alloc(DateData{});
  Value datetime = alloc(DateTimeData{});
  // Both host types get the same name H, so the row that pairs h with the other type can be False
  // only if classes are matched by identity and not by name.
  auto host_type = [&]() {
    auto rec = std::make_unique<HostClassTypeRecord>();
    rec->name = std::string("H");
    return alloc(HostClassTypeData{std::move(rec)});
  };
  Value h_type = host_type(), other_host_type = host_type();
  auto h_rec = std::make_unique<HostClassRecord>();
  h_rec->class_type = h_type.as_ref();
  // As with the named tuple class, the instance needs its own count on its type besides the one
  // this test releases.
  heap.inc_ref(h_type.as_ref());
  Value h = alloc(HostClassData{std::move(h_rec)});

  auto type_of = [](TypeKind k) { return Value::builtin(Builtins::of_type(Type::of(k))); };
  const Value dict = type_of(TypeKind::Dict), counter_t = type_of(TypeKind::Counter),
              defaultdict_t = type_of(TypeKind::DefaultDict), tuple = type_of(TypeKind::Tuple),
              date_t = type_of(TypeKind::Date), datetime_t = type_of(TypeKind::DateTime),
              object = type_of(TypeKind::Object), int_t = type_of(TypeKind::Int);
  struct Row {
    Value obj;
    Value candidate;
    bool expected;
  };
  // Each relation is tested in the directions that matter: Counter and defaultdict are dicts but
  // not each other, and a datetime is a date while a date is no datetime. The host instance
  // matches its own type and object. The rows with a plain 1 check that a class living on the heap
  // is a valid candidate that simply does not match, not an error.
  const Row rows[] = {
      {c, dict, true},
      {c, counter_t, true},
      {c, defaultdict_t, false},
      {dd, dict, true},
      {dd, defaultdict_t, true},
      {dd, counter_t, false},
      {p, tuple, true},
      {p, p_class, true},
      {p, q_class, false},
      {p, dict, false},
      {datetime, date_t, true},
      {datetime, datetime_t, true},
      {date, datetime_t, false},
      {date, date_t, true},
      {h, h_type, true},
      {h, other_host_type, false},
      {h, object, true},
      {h, int_t, false},
      {Value::from_int(1), p_class, false},
      {Value::from_int(1), h_type, false},
      {Value::from_bool(true), int_t, true},
  };
  for (const Row& r : rows) {
    // The candidates are passed as a span, here of length one, viewing the row's own value without
    // copying it.
    auto got = isinstance_check(r.obj, std::span<const Value>(&r.candidate, 1), heap);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r.expected) << r.obj.py_type(heap).fmt_debug() << " "
                                << r.candidate.py_type(heap).fmt_debug();
  }
  // A candidate that is a value rather than a class.
  auto bad = isinstance_check(p, std::span<const Value>(&c, 1), heap);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "isinstance() arg 2 must be a type, a tuple of types, or a union");
  // Each count owned by this test is given back once. The instances h and p come before the
  // classes they refer to, and c goes last.
  for (Value v : {h, h_type, other_host_type, datetime, date, p, p_class, q_class, dd, c}) {
    heap.release(v);
  }
}

}  // namespace
}  // namespace qor::interp
