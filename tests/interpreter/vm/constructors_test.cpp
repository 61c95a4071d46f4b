// Builtin type constructors called through the machine: results and error texts compared with
// python3 where CPython 3.11 agrees, this system's own texts in a separate table, the shared
// timezone.utc object, and the memory limit of list(range(10**9)) checked in a child process
// whose address space is capped.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "harness.hpp"
#include "qor/interpreter/core/name_table.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/protocol/protocol_context.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"

namespace qor::interp {
namespace {

using testing::exit_kind_name;
using testing::live_entries;
using testing::Outcome;
using testing::python_oracle;

// The library types a program reaches through imports; their names are bound before the
// program starts (imports are not part of this test).
const std::map<std::string, TypeKind, std::less<>> kLibraryTypes = {
    {"date", TypeKind::Date},         {"datetime", TypeKind::DateTime},
    {"time", TypeKind::Time},         {"timedelta", TypeKind::TimeDelta},
    {"timezone", TypeKind::TimeZone}, {"deque", TypeKind::Deque},
    {"Counter", TypeKind::Counter},   {"defaultdict", TypeKind::DefaultDict},
    {"partial", TypeKind::Partial},   {"Path", TypeKind::Path},
};

// Only python3 is given these imports; the machine gets the same names from `run`, which binds
// them out of kLibraryTypes. A library type used in a table therefore has to stand in both places,
// or one side answers with a NameError.
const char* const kPrelude =
    "from datetime import date, datetime, time, timedelta, timezone\n"
    "from collections import deque, Counter, defaultdict\n"
    "from functools import partial\n"
    "from pathlib import Path\n";

// The ('ok', value) and ('err', text) items of the global list `results`, written through the
// repr module.
void render_results(Vm& vm, const Code& code, std::vector<std::string>& out) {
  // Slot i of `local_names` names slot i of `vm.globals`, so the loop stops at the shorter of the
  // two. A raw name of 0 is skipped before its text is asked for. The optional stays empty when
  // the program has no global called `results`.
  std::optional<Value> list;
  for (std::size_t i = 0; i < code.local_names.size() && i < vm.globals.size(); ++i) {
    if (raw(code.local_names[i]) != 0 && vm.interns.get_str(code.local_names[i]) == "results") {
      list = vm.globals[i];
    }
  }
  // Returning here leaves `out` as it was. The callers compare its size with the number of
  // expressions, so the absence shows up as a failed expectation and not as a silent pass.
  if (!list || !list->is_ref()) return;
  ProtocolHooks hooks;
  ValueContext cx{vm.heap, vm.interns, hooks};
  // The shape is taken for granted: a list whose items are tuples of at least two values, the
  // first one a tag string. `results_program` builds exactly that, and a handwritten program that
  // fills `results` must do the same.
  for (const Value& item : std::get<ListData>(vm.heap.get(list->as_ref())).items) {
    auto pair = std::get<TupleData>(vm.heap.get(item.as_ref())).items.span();
    auto tag = str_text(pair[0], vm.heap, vm.interns);
    // An error row already holds its finished text, so it is copied without quotes. Taking its
    // repr would give 'TypeError: ...' in quotes and never equal the line python3 prints.
    if (tag && *tag == "err") {
      out.emplace_back(*str_text(pair[1], vm.heap, vm.interns));
    } else {
      // A value goes through repr because the python3 side prints repr(r). A failing repr still
      // adds one line, which keeps row i of the output beside expression i.
      auto text = repr_plain(cx, pair[1]);
      out.push_back(text ? *text : "repr failed: " + std::string(text.error().message()));
    }
  }
}

// Runs `source`. With `rendered`, the items of the program's global list `results`, each
// ('ok', value) or ('err', text), are written after the run: the value's repr, or the text.
Outcome run(std::string_view source, ResourceLimits limits = {},
            std::vector<std::string>* rendered = nullptr) {
  // A failure in parsing, preparing or compiling returns early with the kind "Compile", and
  // `rendered` is left untouched. A table test then sees zero rows and prints the returned text as
  // the reason.
  Outcome out;
  Interns interns;
  // The three stages share one `interns`, and the last two share one `names`. The ids in the
  // compiled code have a meaning only together with these tables, so the same `interns` also goes
  // to the Vm and to the lookups by name.
  auto parsed = parse_module(source, "main.py", interns);
  if (!parsed) return {"front end error", "Compile"};
  NameMap names;
  auto prepared = prepare_module(std::move(*parsed), names, interns);
  if (!prepared) return {"prepare error", "Compile"};
  auto compiled = compile_module(*prepared, names, interns);
  if (!compiled) return {"SyntaxError: " + compiled.error().message + "\n", "Compile"};
  // The heap is declared outside the block that holds the Vm, so it outlives the machine and can
  // still be counted after the machine is gone.
  Heap heap(limits);
  // The baseline is taken before the Vm exists. Entries the heap has from its own construction are
  // thus in both counts, and comparing before with after shows only what the run left.
  out.live_before = live_entries(heap);
  PrintWriter writer = PrintWriter::collect_text();
  {
    Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
          &writer);
    // The library type names start bound, as after their imports.
    const auto& slots = compiled->code->local_names;
    // This has to happen before `vm.run()`, since the program reads these globals without
    // importing them. Only names the program mentions have a slot; the other library types are
    // passed over. An assignment in the program still replaces the binding.
    for (std::size_t i = 0; i < slots.size() && i < vm.globals.size(); ++i) {
      if (raw(slots[i]) == 0) continue;
      auto it = kLibraryTypes.find(interns.get_str(slots[i]));
      if (it != kLibraryTypes.end()) {
        vm.globals[i] = Value::builtin(Builtins::of_type(Type::of(it->second)));
      }
    }
    while (true) {
      // One call runs the program to its end, because each of the three outcomes below leaves the
      // loop.
      FrameExit x = vm.run();
      out.exit_kind = exit_kind_name(x.kind);
      // An exit that is neither a return nor an error wants something from the host, and this
      // harness has no host functions to answer with. It is reported as "HostCall: " plus the kind
      // after the text printed so far. The exit is then dropped with the heap, so that what it
      // holds does not count as left behind.
      if (x.kind != FrameExit::Kind::Return && x.kind != FrameExit::Kind::Error) {
        out.output = *writer.collected_text() + "HostCall: " + out.exit_kind + "\n";
        x.drop_with_heap(heap);
        break;
      }
      if (x.kind == FrameExit::Kind::Error) {
        const RunError& e = *x.error;
        // The text has the form of the last line of a Python traceback: "ValueError: text", or the
        // bare kind when the message is empty. An internal error is no Python exception, so its
        // name is supplied here and `exc_type()` is not asked.
        std::string kind = e.kind() == RunError::Kind::Internal
                               ? std::string("InternalError")
                               : std::string(exception_kind_name(e.exc_type()));
        std::string msg(e.message());
        out.output = *writer.collected_text() + (msg.empty() ? kind : kind + ": " + msg) + "\n";
        break;
      }
      out.output = *writer.collected_text();
      x.drop_with_heap(heap);
      // Rendering has to take place inside this block, because the list is reached through
      // `vm.globals`. It happens only after a normal return; a program that ends in an uncaught
      // error yields no rows.
      if (rendered) render_results(vm, *compiled->code, *rendered);
      break;
    }
  }
  // Entries that only refer to each other, such as a list containing itself, would otherwise still
  // be counted. The collection comes after the Vm's block has ended, when its globals no longer
  // need them.
  heap.collect_cycles();
  out.live_after = live_entries(heap);
  return out;
}

// The name of an exception's kind, found by its class (builtin exception classes answer no
// attributes, `__name__` included).
constexpr const char* kKindOf =
    "KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),\n"
    "         (IndexError, 'IndexError'), (OverflowError, 'OverflowError'),\n"
    "         (AttributeError, 'AttributeError'), (ZeroDivisionError, 'ZeroDivisionError'),\n"
    "         (UnicodeDecodeError, 'UnicodeDecodeError'), (UnicodeEncodeError, "
    "'UnicodeEncodeError'),\n"
    "         (LookupError, 'LookupError'), (NotImplementedError, 'NotImplementedError'),\n"
    "         (MemoryError, 'MemoryError'), (RecursionError, 'RecursionError'),\n"
    "         (RuntimeError, 'RuntimeError')]\n"
    "def kind(e):\n"
    "    return ([n for c, n in KINDS if type(e) is c] or ['Exception'])[0]\n";

// One program that evaluates each expression and prints its repr or its exception.
std::string table_program(const std::vector<std::string>& exprs) {
  // The definitions go first because every row's handler calls `kind`. It compares with `type(e)
  // is c`, so the order of KINDS does not matter and UnicodeDecodeError is not taken for its base
  // ValueError. A class missing from the list is shown as 'Exception' on both sides, which hides a
  // difference between two such classes.
  std::string src = kKindOf;
  for (const std::string& e : exprs) {
    // Each row has its own try, so an expression that raises does not stop the later ones. Repr
    // escapes newlines inside strings, which keeps a string value on one line, as `lines_of`
    // needs. A syntax error in one expression, however, would stop the whole program from
    // compiling.
    src += "try:\n    r = " + e +
           "\n    print(repr(r))\nexcept Exception as e:\n    print(kind(e) + ':', e)\n";
  }
  return src;
}

// The same rows collected into `results` for `render_results`.
std::string results_program(const std::vector<std::string>& exprs) {
  // The name `results` is what `render_results` searches for among the globals; the two must
  // change together.
  std::string src = std::string(kKindOf) + "results = []\n";
  for (const std::string& e : exprs) {
    // The expression is evaluated before `append` is called, so a raising row adds only its 'err'
    // pair and every row adds exactly one item. The expression stands inside a tuple: a bare "1,
    // 2" would make three items, and only the 1 would be rendered. The kind, a colon, a space and
    // the message match what `print(kind(e) + ':', e)` writes.
    src += "try:\n    results.append(('ok', " + e +
           "))\nexcept Exception as e:\n    results.append(('err', kind(e) + ': ' + "
           "str(e)))\n";
  }
  return src;
}

// Splits at newlines without adding an empty line for a final one: "a\nb\n" and "a\nb" both give
// two lines, while "a\n\nb" gives three, the middle one empty.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // With no newline left, the rest of the text is the last line; `start` then moves past the end
    // and the loop stops.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Both sides evaluate the same expressions, the machine through the `results` list and python3
// through printed lines, and are compared row by row. The expressions must therefore give text
// that is the same in every python3 run, with no object addresses or hash-dependent order.
void expect_table_matches_python(const std::vector<std::string>& exprs) {
  std::vector<std::string> ours;
  Outcome got = run(results_program(exprs), {}, &ours);
  std::vector<std::string> theirs =
      lines_of(python_oracle(std::string(kPrelude) + table_program(exprs)));
  // This one is an ASSERT because the loop indexes `theirs` without a check. A short `ours` is
  // tolerated there, so its size is only an EXPECT and the rows that did arrive are still
  // compared.
  ASSERT_EQ(theirs.size(), exprs.size()) << "python3 did not answer every row";
  EXPECT_EQ(ours.size(), exprs.size()) << got.output;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    EXPECT_EQ(i < ours.size() ? ours[i] : "<no line>", theirs[i]) << exprs[i];
  }
  EXPECT_EQ(got.live_after, got.live_before) << "heap entries left behind";
}

TEST(Constructors, NumbersAndTextMatchCPython) {
  // Some rows sit on exact limits. Doubles just above 2**64 are 4096 apart, so 2**64 + 2**11 lies
  // halfway and rounds to the even neighbour 2**64, while 2**64 + 3*2**11 rounds up to 2**64 +
  // 8192. 5000 decimal digits exceed CPython's default limit of 4300 for int from text, but base 2
  // has no such limit. The UTF-8 rows separate a sequence cut off by the end of the input from one
  // broken by a wrong byte.
  expect_table_matches_python({
      "bool()",
      "bool(0.0)",
      "bool('')",
      "bool([])",
      "bool([0])",
      "bool(None)",
      "bool(1, 2)",
      "bool(x=1)",
      "int()",
      "int(True)",
      "int(-2.7)",
      "int(1e20)",
      "int('ff', 16)",
      "int(5, 10)",
      "int(base=2)",
      "int('1', 1)",
      "int('1', True)",
      "int('1', 37)",
      "int('10', False)",
      "int('0x1f', 0)",
      "int('1', 2.0)",
      "int('1', base=None)",
      "int('12', base=8)",
      "int(' -1_000 ')",
      "int('1__0')",
      "int('')",
      "int(b'12')",
      "int([1])",
      "int(None)",
      "int(2**70)",
      "int(float('inf'))",
      "int(float('nan'))",
      "int('9' * 5000)",
      "int('1' * 5000, 2) > 0",

      "float()",
      "float(True)",
      "float('1e5')",
      "float(' -inf ')",
      "float('x')",
      "float(None)",
      "float([1])",
      "float(2**64 + 2**11)",
      "float(2**64 + 3*2**11)",
      "float(1, 2)",
      "float(x=1)",
      "str()",
      "str(5)",
      "str([1, 'a'])",
      "str(b'ab')",
      "str(object=1)",
      "str(b'ab', 'ascii')",
      "str('a', 'utf-8')",
      "str(b'a', encoding=None)",
      "str(b'a', 'utf-8', errors=5)",
      "str(b'a', 'no-such-codec')",
      "str(b'x', 'no-such')",
      "str(encoding='utf-8')",
      "str(5, 'utf-8')",
      "str([1], errors='strict')",
      "str(b'\\xc3\\xa9', 'UTF8')",
      "str(b'\\xe9t\\xe9', 'latin-1')",
      "str(b'\\xe9', 'Latin 1')",
      "str(b'\\xff', 'utf-8')",
      "str(b'a\\xe2\\x82', 'utf-8')",
      "str(b'\\xe2\\x82a', 'utf-8')",
      "str(b'\\xe0\\x80', 'utf-8')",
      "str(b'\\xf0\\x90\\x80a', 'utf-8')",
      "str(b'\\xed\\xa0\\x80', 'utf-8')",
      "str(b'a\\xffb', 'utf-8', 'replace')",
      "str(b'\\xe2\\x82a', 'utf-8', 'replace')",
      "str(b'\\xff\\xfe', 'ascii', 'backslashreplace')",
      "str(b'a\\xffb', 'ascii', 'ignore')",
      "str(b'\\xff', 'ascii')",
      "str(b'x', 'utf-8', 'bogus')",
      "str(b'\\xff', 'utf-8', 'bogus')",

      "bytes()",
      "bytes(3)",
      "bytes(-1)",
      "bytes('a')",
      "bytes(source=b'a')",
      "bytes(encoding='utf-8')",
      "bytes(b'x', errors='strict')",
      "bytes(5, 'utf-8')",
      "bytes('\\xe9', 'utf-8')",
      "bytes('\\xe9', 'latin-1')",
      "bytes('a\\xe9\\u20ac', 'ascii')",
      "bytes('\\u20ac', 'latin-1')",
      "bytes('a\\xe9\\u20ac!', 'ascii', 'replace')",
      "bytes('\\xe9\\U0001f600', 'ascii', 'backslashreplace')",
      "bytes('a\\xe9', 'ascii', 'ignore')",
      "bytes('a', encoding=5)",
      "bytes('a', 'nope')",
      "bytes(b'xy')",
      "bytes(1.5)",
      "bytes(1, 2, 3, 4)",
  });
}

TEST(Constructors, ContainersMatchCPython) {
  // The set of strings is compared with == because python3 varies string hashes, and so the
  // printed order, from run to run. dict([(1, 2), (1, 2, 3, 4)]) fails at its second element, so
  // the position in the message is tested too. list(iter(int, 0)) is empty: the first int()
  // already returns the sentinel 0.
  expect_table_matches_python({
      "list()",
      "list('')",
      "list('ab')",
      "list(5)",
      "list(1, 2, 3)",
      "list(x=1)",
      "list({1: 2, 3: 4})",
      "list(range(3))",
      "list(range(10, 0, -3))",
      "list((1, [2]))",
      "tuple()",
      "tuple([])",
      "tuple() is tuple([])",
      "tuple([1, 2])",
      "tuple('ab')",
      "tuple(5)",
      "tuple(x=1)",
      "set([1, 1, 2])",

      "set()",
      "set('abca') == {'a', 'b', 'c'}",
      "set(x=1)",
      "frozenset([3, 3])",
      "frozenset()",
      "frozenset(1, 2)",
      "dict()",
      "dict([(1, 'a'), (1, 'b')])",
      "dict([[1, 2]], x=3)",
      "dict([(1,)])",
      "dict([()])",
      "dict([(1, 2, 3)])",
      "dict([(1, 2), (1, 2, 3, 4)])",
      "dict([5])",
      "dict(1, 2)",
      "dict(a=1)",
      "dict({1: 2}, b=3)",
      "dict({1: 2}, **{1: 3})",
      "dict(['ab', 'cd'])",
      "dict({1: 2}, {3: 4})",
      "dict([(1, 2)], **{'a': 3})",
      "dict(5)",
      "range(5)",
      "range(1, 5, 2)",
      "range(1, 5, 0)",
      "range()",
      "range(1, 2, 3, 4)",
      "range(1.5)",
      "range('a')",

      "range(True)",
      "range(1, x=2)",
      "list(range(-3))",
      "list(range(5, 1, -2))",
      "slice(5)",
      "slice(None, 5, None)",
      "slice(1, 2, 0)",
      "slice()",
      "slice(1, 2, 3, 4)",
      "slice(1, x=2)",
      "list(iter([1, 2]))",
      "iter(5)",
      "iter(5, 0)",
      "iter()",
      "iter(1, 2, 3)",

      "list(iter(int, 0))",
  });
}

TEST(Constructors, LibraryTypesMatchCPython) {
  // Several timedelta rows test normalisation, where only the days may be negative: timedelta(-1,
  // -1) becomes days=-2, seconds=86399. Adding 24 hours to 999999999 days goes one day past the
  // largest allowed value. The date rows with 2**40, -2**40 and 2**70 take a year beyond a C int
  // in both directions and beyond 64 bits. Only a zero offset without a name gives the shared
  // timezone, so the row with the name 'UTC' is False.
  expect_table_matches_python({
      "date(2024, 2, 29)",
      "date('2024', 1, 1)",
      "date(1.5, 1, 1)",
      "date(2024, 1)",
      "date(2024, 1, 2, 3)",
      "date(2024, True, 1)",
      "date(2**40, 1, 1)",
      "date(-2**40, 1, 1)",
      "date(2**70, 1, 1)",
      "date(year=2024, month=1, day=5)",
      "date(2024, 1, day=2, month=3)",
      "date(2024, 1, 2, month=3)",
      "datetime(2024, 1, 2, 3, 4, 5, 6)",
      "datetime(2024, 1, 1, tzinfo=5)",
      "datetime(2024, 1, 1, 0, 0, 0, 0, None, 0)",
      "datetime(2024, 1, 1, year=3)",
      "datetime(2024, 1)",
      "datetime(2024, 1, 1, **{1: 2})",

      "datetime(2024, 1, 1, 12, tzinfo=timezone(timedelta(hours=1)))",
      "datetime(day=3, month=2, year=2020, minute=7)",
      "time()",
      "time(1, 2, 3, 4)",
      "time(1, 2, fold=1)",
      "time(1, 2, 3, 4, timezone(timedelta(hours=1)), fold=1)",
      "time(1, 2, 3, 4, None, 0)",
      "time(hour='a')",
      "time(12, tzinfo=timezone(timedelta(0), 'Z'))",
      "time(second=2**40)",
      "timedelta()",
      "timedelta(weeks=1, days=-7)",

      "timedelta(days=10**9)",
      "timedelta(days=-10**9)",
      "timedelta(days=999999999, hours=24)",
      "timedelta(days=2**70)",
      "timedelta(-1, -1)",
      "timedelta(seconds=-1, microseconds=1)",
      "timedelta(minutes=90, milliseconds=5)",
      "timedelta(weeks=-2, microseconds=-1)",

      "timezone(timedelta(0), 'Z')",
      "timezone(timedelta(hours=-5), 'EST')",
      "timezone(timedelta(minutes=90))",

      "timezone(timedelta(0), None)",
      "timezone(3600)",
      "timezone()",
      "timezone(timedelta(0), 'a', 'b')",
      "timezone(timedelta(0)) is timezone(timedelta(0))",
      "timezone(timedelta(0), 'UTC') is timezone(timedelta(0))",
      "deque([1, 2, 3], 2)",
      "deque([1, 2], 0)",
      "deque([], -1)",
      "deque([], 'a')",
      "deque(1, 2, 3)",
      "deque(maxlen=3)",
      "deque('abc')",
      "Counter('abca')",
      "Counter(a=2)",
      "Counter('a', 'b')",
      "Counter({'x': 2}, x=1)",
      "defaultdict(5)",
      "defaultdict()",
      "defaultdict(None)",
      "defaultdict(list, a=1)",
      "defaultdict(list, [(1, 2)])",
      "defaultdict(list, 1, 2)",
      "partial()",
      "partial(5)",
      "partial(max, 1)(5)",
      "partial(partial(max, 1), 2)(0)",
      "Path()",
      "Path('a', 'b')",
      "Path('a/./b/')",
      "Path('/a', '/b', 'c')",
      "Path('a', '')",
      "Path(Path('a'), 'b')",
  });
}

// Where this system's texts or results differ from CPython 3.11: newer message texts, and
// deliberate choices (no keyword for milliseconds, no floats in timedelta, bytes from a count
// or a bytes value only, float from text only, slice bounds read as integers).
struct SystemRow {
  const char* expr;
  // The whole line as `render_results` gives it: the repr of a value, or the kind, a colon and the
  // message. It is compared for full equality.
  const char* expected;
};
// Slice bounds outside 64 bits are clamped rather than refused: 2**70 becomes 9223372036854775807,
// which is 2**63 - 1, and -2**70 becomes -2**63. The accepted fold=1 does not show in the
// datetime's repr, and an offset of exactly 24 hours is refused because the range excludes both
// ends.
const SystemRow kSystemRows[] = {
    {"int(1, 2, 3)", "TypeError: int expected at most 2 arguments, got 3"},
    {"str(1, 2, 3, 4)", "TypeError: str expected at most 3 arguments, got 4"},
    {"int(x='1')", "TypeError: int() got an unexpected keyword argument 'x'"},
    {"set([[1]])", "TypeError: cannot use 'list' as a set element (unhashable type: 'list')"},
    {"range(2**70)", "OverflowError: Python int too large to convert to C ssize_t"},
    {"object()", "TypeError: cannot create 'object' instances"},
    {"object(1)", "TypeError: cannot create 'object' instances"},
    {"type(None)()", "TypeError: cannot create 'NoneType' instances"},
    {"type(int)('x')", "TypeError: cannot create 'type' instances"},
    {"float(b'1')", "TypeError: float() argument must be a string or a real number, not 'bytes'"},
    {"float('1_0')", "ValueError: could not convert string to float: '1_0'"},
    {"bytes('a', None)", "TypeError: string argument without an encoding"},
    {"bytes([1, 2])", "TypeError: cannot convert 'list' object to bytes"},
    {"bytes(True)", "TypeError: cannot convert 'bool' object to bytes"},
    {"slice('a')", "TypeError: slice indices must be integers or None or have an __index__ method"},
    {"slice(2**70)", "slice(None, 9223372036854775807, None)"},
    {"slice(-2**70, True)", "slice(-9223372036854775808, 1, None)"},
    {"date(2023, 2, 29)", "ValueError: day 29 must be in range 1..28 for month 2 in year 2023"},
    {"date(0, 1, 1)", "ValueError: year must be in 1..9999, not 0"},
    {"date(2024, 13, 1)", "ValueError: month must be in 1..12, not 13"},
    {"datetime(2024, 1, 1, fold=1)", "datetime.datetime(2024, 1, 1, 0, 0)"},
    {"datetime(2024, 1, 1, fold=2)", "ValueError: fold must be either 0 or 1, not 2"},
    {"datetime(2024, 1, 1, fold=-1)", "ValueError: fold must be either 0 or 1, not -1"},
    {"datetime(2024, 1, 1, bogus=1)",
     "TypeError: this function got an unexpected keyword argument 'bogus'"},
    {"datetime(2024, 1, 1, 24)", "ValueError: hour must be in 0..23, not 24"},
    {"time(25)", "ValueError: hour must be in 0..23, not 25"},
    {"time(0, 60)", "ValueError: minute must be in 0..59, not 60"},
    {"time(0, 0, 60)", "ValueError: second must be in 0..59, not 60"},
    {"time(0, 0, 0, 10**6)", "ValueError: microsecond must be in 0..999999, not 1000000"},
    {"time(fold=3)", "ValueError: fold must be either 0 or 1, not 3"},
    {"timedelta(1.5)", "TypeError: 'float' object cannot be interpreted as an integer"},
    {"timedelta(hours=1.5)", "TypeError: 'float' object cannot be interpreted as an integer"},
    {"timedelta(0, 0, 0, 1)", "TypeError: timedelta expected at most 3 arguments, got 4"},
    {"timezone(timedelta(hours=24))",
     "ValueError: offset must be a timedelta strictly between -timedelta(hours=24) and "
     "timedelta(hours=24), not datetime.timedelta(days=1)"},
    {"timezone(timedelta(hours=-24))",
     "ValueError: offset must be a timedelta strictly between -timedelta(hours=24) and "
     "timedelta(hours=24), not datetime.timedelta(days=-1)"},
    {"timedelta(days='1')", "TypeError: 'str' object cannot be interpreted as an integer"},
    {"timedelta(bogus=1)", "TypeError: timedelta() got an unexpected keyword argument 'bogus'"},
    {"timezone(timedelta(microseconds=1))",
     "ValueError: offset must be a timedelta representing a whole number of seconds"},
    {"timezone(timedelta(0), None)", "TypeError: timezone() argument 2 must be str, not None"},
    {"Path(5)", "TypeError: expected str or Path, got int"},
    {"Path('a', x='b')", "TypeError: Path() takes no keyword arguments"},
};

// python3 is not asked here; the expected texts are the literals in the table. `exprs` is filled
// in table order, so index i means the same row in `exprs`, `ours` and kSystemRows.
TEST(Constructors, SystemTexts) {
  std::vector<std::string> exprs;
  for (const SystemRow& r : kSystemRows) exprs.push_back(r.expr);
  std::vector<std::string> ours;
  Outcome got = run(results_program(exprs), {}, &ours);
  EXPECT_EQ(ours.size(), exprs.size()) << got.output;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    EXPECT_EQ(i < ours.size() ? ours[i] : "<no line>", kSystemRows[i].expected) << exprs[i];
  }
  EXPECT_EQ(got.live_after, got.live_before);
}

TEST(Constructors, CallsThroughAVariableReachTheSameBodies) {
  // The type is first stored in another variable, so the call finds it as a value and not under
  // its own name. '12' in base 8 is 1*8 + 2 = 10. timedelta(seconds=0) equals timedelta(0), so
  // both calls give the shared UTC object; naming it 'UTC' or using an offset of one hour makes a
  // separate object.
  Outcome got =
      run("t = int\nprint(t('12', base=8))\nd = dict\nprint(d(a=1))\nz = timezone\n"
          "u = z(timedelta(0))\nprint(u is timezone(timedelta(seconds=0)), u is z(timedelta(0), "
          "'UTC'))\n"
          "print(z(timedelta(hours=1)) is z(timedelta(hours=1)))\n");
  EXPECT_EQ(got.output, "10\n{'a': 1}\nTrue False\nFalse\n");
  EXPECT_EQ(got.live_after, got.live_before);
}

TEST(Constructors, IteratorsAreConsumedOnceAndUserCodeRuns) {
  // `p.calls` is read last and shows 4: dict, list, tuple and set each ask for one iterator, and
  // sorted works on the finished set. In the last line `calls` is evaluated before list(it) runs,
  // but both mentions are the same list, so each prints three ones. The counter's third result
  // equals the sentinel and is left out, which gives [1, 2].
  const char* src = R"(
class Pairs:
    def __init__(self):
        self.calls = 0
    def __iter__(self):
        self.calls += 1
        return iter([('a', 1), ('b', 2)])
p = Pairs()
print(dict(p), list(p), tuple(p), sorted(set(p)), p.calls)
class Bad:
    def __iter__(self):
        raise KeyError('inner')
for name, make in (('list', list), ('tuple', tuple), ('set', set), ('dict', dict)):
    try:
        make(Bad())
    except KeyError as e:
        print(name, 'KeyError', e)
calls = []
def counter():
    calls.append(1)
    return len(calls)
it = iter(counter, 3)
print(calls, list(it), calls)
)";
  Outcome got = run(src);
  // The same source runs on both sides, so the expected text is never written by hand. The imports
  // in front print nothing.
  EXPECT_EQ(got.output, python_oracle(std::string(kPrelude) + src));
  EXPECT_EQ(got.live_after, got.live_before);
}

// list(range(10**9)) under a 10 MB limit ends with the uncatchable MemoryError while the
// process stays small: the child runs with its address space capped 256 MiB above what it
// uses at the start, so storage sized by the range's length could never be allocated.
TEST(Constructors, ListOfAHugeRangeStopsAtTheMemoryLimit) {
  // The handler is there to show that it does not run: neither 'caught' nor 'after' may appear in
  // the output.
  const char* src =
      "try:\n    x = list(range(10**9))\nexcept MemoryError:\n    print('caught')\n"
      "print('after')\n";
  // Each limit is tried alone, the other keeping its default, so that one cannot hide that the
  // other fails to stop the list.
  for (bool with_limit : {true, false}) {
    // The address space cap cannot be taken back by an ordinary process once the hard limit is
    // lowered, so it is set in a child and the other tests keep their full space. A separate
    // process also has a memory peak of its own to measure.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit cap{};
      // The current address space, read from /proc, plus a margin.
      std::ifstream statm("/proc/self/statm");
      // The first number in statm is the total program size in pages, which is why it is
      // multiplied by the page size. With 4096-byte pages, 50000 pages are 204800000 bytes, and
      // the added margin is 268435456. Even at one byte an item, 10**9 items would not fit into
      // that margin.
      std::size_t vm_pages = 0;
      statm >> vm_pages;
      rlim_t limit = vm_pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
      // Soft and hard limit are set together, since the soft one may not be above the hard one.
      cap.rlim_cur = cap.rlim_max = limit;
      setrlimit(RLIMIT_AS, &cap);
      ResourceLimits limits;
      if (with_limit) {
        limits.max_memory = 10u << 20;
      } else {
        limits.heap_cap = 64u << 20;
      }
      Outcome got = run(src, limits);
      // `rfind` with position 0 can match only at the start, so this asks whether the output
      // begins with "MemoryError" and nothing was printed before it.
      bool ok = got.output.rfind("MemoryError", 0) == 0 &&
                got.output.find("caught") == std::string::npos &&
                got.output.find("after") == std::string::npos;
      // The child must end here, or it would go on with the parent's loop and the remaining tests.
      // `_exit` skips the exit handlers and the flushing of output buffers copied from the parent.
      // The result travels as the exit code because a failed expectation in the child would not
      // reach the parent's test results.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    // `wait4` reports the usage of this one child. The total over all children would also include
    // earlier ones, such as other processes the test program has started.
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    // The exit code has a meaning only if the child ended by itself, so this is checked before
    // WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << (with_limit ? "max memory" : "heap cap");
    // ru_maxrss is in KiB. Under the address sanitizer the resident size also counts its shadow
    // memory and allocator metadata, which sit at the bound's edge; the stop is still far below
    // the gigabytes an unchecked list would take.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kMaxResidentKiB = 256 * 1024;
#else
    constexpr long kMaxResidentKiB = 200 * 1024;
#endif
    EXPECT_LT(usage.ru_maxrss, kMaxResidentKiB)
        << "resident memory grew to " << usage.ru_maxrss << " KiB";
  }
}

// A count of 10**9 bytes is over both limits, 104857600 bytes for `max_memory` and 67108864 for
// `heap_cap`.
TEST(Constructors, BytesOfAHugeCountFailsBeforeAllocating) {
  ResourceLimits limits;
  limits.max_memory = 100u << 20;
  Outcome got =
      run("try:\n    b = bytes(10**9)\nexcept MemoryError:\n    print('caught')\n", limits);
  // The error has to stand at the very start of the output, which also proves that the handler did
  // not print 'caught'.
  EXPECT_EQ(got.output.rfind("MemoryError: memory limit exceeded", 0), 0u) << got.output;
  ResourceLimits capped;
  capped.heap_cap = 64u << 20;
  got = run("b = bytes(10**9)\n", capped);
  EXPECT_EQ(got.output.rfind("MemoryError", 0), 0u) << got.output;
  // A count well below the limit must still work under the same `limits`, so a check that refused
  // every large count would fail here.
  got = run("print(len(bytes(200000)))\n", limits);
  EXPECT_EQ(got.output, "200000\n");
}

}  // namespace
}  // namespace qor::interp
