// Item access: indexing and slicing of str, bytes, list, tuple and range against CPython, the
// refusal texts, index conversion of big ints and bools, and the time limit inside a slice.
#include "qor/interpreter/protocol/subscript.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {
namespace {

// Checks item reads and refused item stores by turning results into short tagged strings. World
// owns a heap, the interned strings and the context passed to the calls under test; its helpers
// build heap values that the test must release itself. A read passes through py_getitem into
// outcome, which renders the value or error and releases the result. The first test collects such
// strings beside matching Python expressions, runs the expressions through python3 in one batch
// and compares the two lists by position. The remaining tests compare with fixed texts, fields or
// counts.
struct World {
  Heap heap;
  Interns interns;
  // Stands in for calls back into Python code: a path that needs one gets an internal error, which
  // then shows up in the outcome.
  CallFromNative call = [](Value, NativeCallArgs,
                           std::string_view) -> std::expected<Value, RunError> {
    return std::unexpected(RunError::internal("no VM"));
  };
  ItemHooks hooks;
  // Members are initialised in declaration order, so this must stay below the four members it is
  // built from.
  ItemContext cx{heap, interns, call, hooks};

  explicit World(ResourceLimits limits = {}) : heap(limits) {}

  Value str(std::string_view text) {
    return Value::ref(*heap.alloc(StrData{std::string(text), 0}));
  }
  Value bytes(std::vector<uint8_t> b) {
    return Value::ref(*heap.alloc(BytesData{std::move(b), 0}));
  }
  Value list(std::vector<int64_t> items) {
    ListData l;
    for (int64_t i : items) l.items.push_back(Value::from_int(i));
    return Value::ref(*heap.alloc(std::move(l)));
  }
  Value tuple(std::vector<int64_t> items) {
    std::vector<Value> vs;
    for (int64_t i : items) vs.push_back(Value::from_int(i));
    // Unlike alloc, alloc_tuple already yields a Value, so it is not wrapped in Value::ref.
    return *heap.alloc_tuple(vs);
  }
  Value range(int64_t a, int64_t b, int64_t c) {
    return Value::ref(*heap.alloc(RangeData{a, b, c}));
  }
  Value slice(std::optional<int64_t> a, std::optional<int64_t> b, std::optional<int64_t> c) {
    return Value::ref(*heap.alloc(SliceData{a, b, c}));
  }
  Value big(const char* decimal) {
    return Value::ref(*heap.alloc(LongIntData{std::move(*BigInt::from_decimal(decimal))}));
  }

  // The rendering both sides of the oracle print: s:text, b:1,2, l:1,2, t:1,2, r:a,b,c, i:n.
  std::string render(Value v) {
    // Strings render as s: whether interned or on the heap, so the comparison ignores which
    // representation a result uses. A bool falls to "?" and cannot pass for an int.
    switch (v.kind()) {
      case ValueKind::Int:
        return fmt::format("i:{}", v.as_int());
      case ValueKind::InternString:
        return "s:" + std::string(interns.get_str(v.as_string_id()));
      case ValueKind::Ref:
        break;
      default:
        return "?";
    }
    const HeapData& d = heap.get(v.as_ref());
    auto ints = [&](std::span<const Value> vs) {
      std::string out;
      for (std::size_t i = 0; i < vs.size(); ++i) {
        out += (i ? "," : "") + std::to_string(vs[i].as_int());
      }
      return out;
    };
    if (auto* s = std::get_if<StrData>(&d)) return "s:" + s->text;
    if (auto* b = std::get_if<BytesData>(&d)) {
      std::string out = "b:";
      for (std::size_t i = 0; i < b->bytes.size(); ++i) {
        out += (i ? "," : "") + std::to_string(b->bytes[i]);
      }
      return out;
    }
    if (auto* l = std::get_if<ListData>(&d)) return "l:" + ints(l->items);
    if (auto* t = std::get_if<TupleData>(&d)) return "t:" + ints(t->items.span());
    if (auto* r = std::get_if<RangeData>(&d)) {
      // By its elements: the bounds of a sliced range are this interpreter's own (below).
      std::string out = "r:";
      // The 128-bit counter lets the last addition pass the int64 range without overflow. For
      // range(0, 10, 3) it yields 0, 3, 6, 9 and ends at 12. The step must not be zero.
      for (__int128 x = r->start; r->step > 0 ? x < r->stop : x > r->stop; x += r->step) {
        // A size above 2 means that something already follows the "r:" prefix, so a comma is due.
        out += (out.size() > 2 ? "," : "") + std::to_string(static_cast<int64_t>(x));
      }
      return out;
    }
    return "?";
  }

  // Consumes a successful result: the value is released here and must not be used afterwards.
  // Errors take the form E:type: message, the same as the except branch of the Python script
  // prints.
  std::string outcome(const std::expected<Value, RunError>& r) {
    if (!r) {
      return fmt::format("E:{}: {}", exception_kind_name(r.error().exc_type()),
                         r.error().message());
    }
    // Rendering reads the heap entry, so it has to come before the release.
    std::string s = render(*r);
    heap.release(*r);
    return s;
  }
};

// An absent bound is spelled None, so the text can stand as an argument of Python's slice().
std::string opt(std::optional<int64_t> v) { return v ? std::to_string(*v) : "None"; }

// Evaluates one expression per line and returns one line per expression in the same order. The
// script turns exceptions into output lines too, which keeps the positions aligned.
std::vector<std::string> run_python(const std::vector<std::string>& exprs) {
  std::string path = ::testing::TempDir() + "qor_subscript_cases.txt";
  {
    // The inner scope closes the stream, so the expressions are flushed to disk before the child
    // process opens the file.
    std::ofstream f(path);
    for (const auto& e : exprs) f << e << "\n";
  }
  std::string script = R"PY(
import sys
def render(v):
    if isinstance(v, bool): raise SystemExit('bool result')
    if isinstance(v, int): return 'i:%d' % v
    if isinstance(v, str): return 's:' + v
    if isinstance(v, bytes): return 'b:' + ','.join(str(x) for x in v)
    if isinstance(v, list): return 'l:' + ','.join(str(x) for x in v)
    if isinstance(v, tuple): return 't:' + ','.join(str(x) for x in v)
    if isinstance(v, range): return 'r:' + ','.join(str(x) for x in v)
    return '?'
for line in open(sys.argv[1], encoding='utf-8'):
    try:
        out = render(eval(line))
    except Exception as e:
        out = 'E:%s: %s' % (type(e).__name__, e)
    print(out)
)PY";
  // The quoted EOF marker keeps the shell from expanding anything in the script, which therefore
  // must not contain a line reading just EOF. The case file's path arrives as sys.argv[1].
  std::string cmd = "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[4096];
  std::string cur;
  // fgets returns at most 4095 characters at a time, so a longer line is gathered in cur until its
  // newline arrives.
  while (fgets(buf, sizeof buf, p)) {
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    }
  }
  pclose(p);
  return lines;
}

TEST(Subscript, IndexingAndSlicingAgreeWithCPython) {
  World w;
  // Both members must describe the same object: the text is evaluated by CPython, the value is
  // indexed here.
  struct Receiver {
    std::string python;
    Value value;
  };
  // The second string has 8 characters in 14 UTF-8 bytes, with widths from one to four bytes, so
  // confusing byte offsets with character indices would show. Its Python text uses escapes, which
  // keeps the case file ASCII.
  std::vector<Receiver> receivers = {
      {"'abcdef'", w.str("abcdef")},
      {"'h\\xe9llo\\u20ac\\U0001d11e!'", w.str("h\xc3\xa9llo\xe2\x82\xac\xf0\x9d\x84\x9e!")},
      {"b'ab\\xff\\x00z'", w.bytes({'a', 'b', 0xff, 0, 'z'})},
      {"[1, 2, 3, 4, 5, 6, 7]", w.list({1, 2, 3, 4, 5, 6, 7})},
      {"(10, 20, 30)", w.tuple({10, 20, 30})},
      {"()", w.tuple({})},
      {"range(0, 10, 3)", w.range(0, 10, 3)},
      {"range(10)", w.range(0, 10, 1)},
      {"range(20, -7, -4)", w.range(20, -7, -4)},
      {"range(5, 5)", w.range(5, 5, 1)},
  };
  // With -10 and 100 the bounds reach past both ends of the shorter receivers, so clamping is
  // exercised as well as counting from the end.
  std::vector<std::optional<int64_t>> bounds = {std::nullopt, -10, -3, -1, 0, 1, 2, 5, 100};
  // Step 0 is included for its error, whose type and text must match too. Each receiver gets 12
  // indices and 9 * 9 * 8 = 648 slices, so ten receivers make 6600 cases.
  std::vector<std::optional<int64_t>> steps = {std::nullopt, 1, 2, 3, -1, -2, -5, 0};
  std::vector<std::string> exprs, ours;
  for (auto& r : receivers) {
    for (int64_t i : {-9, -8, -7, -3, -1, 0, 1, 2, 5, 6, 7, 8}) {
      exprs.push_back(fmt::format("{}[{}]", r.python, i));
      ours.push_back(w.outcome(py_getitem(r.value, Value::from_int(i), w.cx)));
    }
    for (auto a : bounds)
      for (auto b : bounds)
        for (auto c : steps) {
          exprs.push_back(fmt::format("{}[slice({}, {}, {})]", r.python, opt(a), opt(b), opt(c)));
          Value s = w.slice(a, b, c);
          ours.push_back(w.outcome(py_getitem(r.value, s, w.cx)));
          // py_getitem leaves the key with the caller, so each slice object is released once its
          // result is rendered.
          w.heap.release(s);
        }
  }
  std::vector<std::string> want = run_python(exprs);
  // The loop below indexes both lists together, so a short reply from Python must end the test
  // here.
  ASSERT_EQ(want.size(), exprs.size());
  int shown = 0;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // The counter advances on mismatches alone, because && skips it when the strings agree. The
    // first 20 are reported, which is enough to fail the test without flooding the log.
    if (ours[i] != want[i] && shown++ < 20) {
      ADD_FAILURE() << exprs[i] << ": ours " << ours[i] << ", CPython " << want[i];
    }
  }
  for (auto& r : receivers) w.heap.release(r.value);
}

// Texts of this interpreter that differ from CPython 3.11 (which says "string indices" and
// "list indices must be integers or slices, not float"), and keys beyond 64 bits.
TEST(Subscript, KeyConversionAndRefusalTexts) {
  World w;
  Value s = w.str("abc");
  Value l = w.list({1, 2, 3});
  Value t = w.tuple({1, 2});
  // This is 2^70, too large for an int64. As a list index it raises IndexError, and as a receiver
  // it must still be called 'int'.
  Value two70 = w.big("1180591620717411303424");
  Value builtin_len = Value::builtin(Builtins::of_function(BuiltinFunction::Len));
  Value list_type = Value::builtin(Builtins::of_type(Type::of(TypeKind::List)));
  Value set = Value::ref(*w.heap.alloc(SetData{}));
  // True counts as index 1 here: 'abc'[True] gives b and (1, 2)[True] gives 2.
  struct Case {
    Value receiver, key;
    const char* want;
  } cases[] = {
      {s, Value::from_float(1.0), "E:TypeError: str indices must be integers, not 'float'"},
      {s, Value::from_bool(true), "s:b"},
      {t, Value::from_bool(true), "i:2"},
      {l, Value::none(), "E:TypeError: list indices must be integers, not 'NoneType'"},
      {l, two70, "E:IndexError: cannot fit 'int' into an index-sized integer"},
      {Value::from_int(5), Value::from_int(0), "E:TypeError: 'int' object is not subscriptable"},
      {Value::none(), Value::from_int(0), "E:TypeError: 'NoneType' object is not subscriptable"},
      {builtin_len, Value::from_int(0),
       "E:TypeError: 'builtin_function_or_method' object is not subscriptable"},
      {list_type, Value::from_int(0), "E:TypeError: 'type' object is not subscriptable"},
      {set, Value::from_int(0), "E:TypeError: 'set' object is not subscriptable"},
      {two70, Value::from_int(0), "E:TypeError: 'int' object is not subscriptable"},
  };
  for (auto& c : cases) EXPECT_EQ(w.outcome(py_getitem(c.receiver, c.key, w.cx)), c.want);

  // Named tuples index by plain ints only; their slices are plain tuples.
  auto rec = std::make_unique<NamedTupleRecord>();
  rec->field_names = {std::string("x"), std::string("y")};
  Value items[] = {Value::from_int(7), Value::from_int(8)};
  rec->items = TupleItems(items);
  rec->type_name = std::string("P");
  Value nt = Value::ref(*w.heap.alloc(NamedTupleData{std::move(rec)}));
  Value all = w.slice(std::nullopt, std::nullopt, -1);
  EXPECT_EQ(w.outcome(py_getitem(nt, Value::from_int(-1), w.cx)), "i:8");
  EXPECT_EQ(w.outcome(py_getitem(nt, Value::from_bool(true), w.cx)),
            "E:TypeError: tuple indices must be integers, not 'bool'");
  EXPECT_EQ(w.outcome(py_getitem(nt, two70, w.cx)),
            "E:TypeError: tuple indices must be integers, not 'int'");
  // The t: prefix also proves the type, since render knows TupleData but would show a named tuple
  // as "?".
  EXPECT_EQ(w.outcome(py_getitem(nt, all, w.cx)), "t:8,7");
  for (Value v : {s, l, t, two70, set, nt, all}) w.heap.release(v);
}

TEST(Subscript, RangesBeyondSixtyFourBits) {
  World w;
  // This range has 2^64 - 1 elements, more than an int64 can count. Index -1 is INT64_MIN + 2^64 -
  // 2 = INT64_MAX - 1, and index INT64_MAX is INT64_MIN + INT64_MAX = -1.
  Value wide = w.range(INT64_MIN, INT64_MAX, 1);
  // Slicing by 4 needs a step of 4 * 2^62 = 2^64, which does not fit, so the slice fails although
  // the range holds the single element 0.
  Value huge_step = w.range(0, 10, int64_t{1} << 62);
  Value every4 = w.slice(std::nullopt, std::nullopt, 4);
  Value rev = w.slice(std::nullopt, std::nullopt, -1);
  EXPECT_EQ(w.outcome(py_getitem(wide, Value::from_int(-1), w.cx)),
            fmt::format("i:{}", INT64_MAX - 1));
  EXPECT_EQ(w.outcome(py_getitem(wide, Value::from_int(INT64_MAX), w.cx)), "i:-1");
  EXPECT_EQ(w.outcome(py_getitem(huge_step, every4, w.cx)),
            "E:OverflowError: Python int too large to convert to C ssize_t");
  // A sliced range ends at start + step * count (CPython would say range(1, 8, 3)).
  Value ten = w.range(0, 10, 1);
  Value some = w.slice(1, 8, 3);
  // Reversing gives 9 + (-1) * 10 = -1 as the stop. The slice 1:8:3 picks 1, 4 and 7, so its stop
  // is 1 + 3 * 3 = 10.
  for (auto [key, want] : {std::pair{rev, RangeData{9, -1, -1}}, {some, RangeData{1, 10, 3}}}) {
    auto r = py_getitem(ten, key, w.cx);
    ASSERT_TRUE(r);
    // The raw fields are compared because render lists elements and would hide a different stop.
    // The reference points into the heap, so the release comes after it.
    const auto& got = std::get<RangeData>(w.heap.get(r->as_ref()));
    EXPECT_EQ(std::tuple(got.start, got.stop, got.step),
              std::tuple(want.start, want.stop, want.step));
    w.heap.release(*r);
  }
  for (Value v : {wide, huge_step, every4, rev, ten, some}) w.heap.release(v);
}

TEST(Subscript, ClampedIndexSaturates) {
  World w;
  struct Case {
    Value v;
    std::optional<int64_t> want;
  } cases[] = {
      {Value::from_bool(true), 1},
      {w.big("9223372036854775808"), INT64_MAX},
      {w.big("-9223372036854775808"), INT64_MIN},
      {w.big("-18446744073709551616"), INT64_MIN},
      {w.big("1000000000000000000000000000000"), INT64_MAX},
      {Value::from_float(1.5), std::nullopt},
      {Value::none(), std::nullopt},
  };
  for (auto& c : cases) {
    auto r = to_clamped_index(c.v, w.cx);
    // This checks that the conversion did not fail. A float or None is not a failure: it succeeds
    // with an empty optional, which the next comparison covers.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.v.fmt_debug();
    w.heap.release(c.v);
  }
}

TEST(Subscript, RefusedStoresReleaseKeyAndValue) {
  World w;
  Value s = w.str("abc");
  Value t = w.tuple({1, 2});
  Value r = w.range(0, 3, 1);
  struct Case {
    Value receiver;
    const char* name;
  } cases[] = {{s, "str"},
               {t, "tuple"},
               {r, "range"},
               {Value::from_int(5), "int"},
               {Value::intern_string(StringId{'a'}), "str"}};
  for (auto& c : cases) {
    // Key and value both live on the heap, so each one that is released gives back one entry to
    // count.
    Value key = w.list({1});
    Value value = w.str("value");
    // Taken after both allocations, so the rise of 2 below means that the refused store itself
    // freed key and value. The caller keeps the receiver but must not release the other two again.
    std::size_t free_before = w.heap.free_count();
    auto res = py_setitem(c.receiver, key, value, w.cx);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              fmt::format("'{}' object does not support item assignment", c.name));
    EXPECT_EQ(w.heap.free_count(), free_before + 2);
  }
  for (Value v : {s, t, r}) w.heap.release(v);
}

TEST(Subscript, SlicesStopAtTheTimeLimit) {
  ResourceLimits limits;
  limits.time_limit = Duration{0, 1};
  World w(limits);
  std::vector<int64_t> items(200, 1);
  Value l = w.list(items);
  w.heap.tracker().start_clock();
  // Spins until the limit has certainly passed, so the results below do not depend on the
  // machine's speed.
  while (w.heap.tracker().elapsed_time() <= Duration{0, 1}) {
  }
  // With the limit already exceeded, 63 elements still go through while 64 are stopped. The pair
  // pins down where the copy loop first notices the clock.
  Value short_slice = w.slice(0, 63, std::nullopt);
  Value long_slice = w.slice(0, 64, 1);
  Value stepped = w.slice(0, 64, 1);
  auto ok = py_getitem(l, short_slice, w.cx);
  ASSERT_TRUE(ok);
  w.heap.release(*ok);
  auto stopped = py_getitem(l, long_slice, w.cx);
  ASSERT_FALSE(stopped);
  // Uncatchable means that the running program cannot swallow the timeout with an except clause.
  EXPECT_FALSE(stopped.error().is_catchable());
  EXPECT_EQ(stopped.error().exc_type(), ExcType::TimeoutError);
  std::string text(200, 'x');
  Value s = w.str(text);
  // Takes 100 of the 200 characters, so the stepped walk over a string must notice the limit as
  // well.
  Value every2 = w.slice(0, 200, 2);
  auto str_stopped = py_getitem(s, every2, w.cx);
  ASSERT_FALSE(str_stopped);
  EXPECT_EQ(str_stopped.error().exc_type(), ExcType::TimeoutError);
  for (Value v : {l, short_slice, long_slice, stepped, s, every2}) w.heap.release(v);
}

}  // namespace
}  // namespace qor::interp
