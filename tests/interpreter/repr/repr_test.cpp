// repr() and str() of values: the bounded writer, self-reference markers, the nesting and
// deadline rules, and the per-kind texts.

#include "qor/interpreter/protocol/repr/repr.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "interpreter/repr/protocol_fixture.hpp"
#include "qor/interpreter/protocol/identity.hpp"

namespace qor::interp {
namespace {

// The stack that the native bound on nesting must fit in: that of a main thread, and more
// under the address sanitizer, whose frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kNestingStack = std::size_t{64} << 20;
#else
// 8 << 20 is 8,388,608 bytes. NativeNestingIsBoundedWhateverTheLimit renders a deeply nested list
// on a stack of this size, so a larger bound on nesting or larger frames in the writers can make
// that test overflow.
constexpr std::size_t kNestingStack = std::size_t{8} << 20;
#endif

using testing::ProtocolFixture;

// Folds a failure into the returned text as "<error message>", so tables of cases can expect an
// error in the same way as a text. Tests that care about the kind of error call repr_plain
// directly.
std::string repr_of(ProtocolFixture& f, const Value& v) {
  auto r = repr_plain(f.cx, v);
  if (!r) return "<error " + std::string(r.error().message()) + ">";
  return *r;
}

// The str() counterpart of repr_of, with the same folding of errors. A result whose text cannot be
// taken as a str shows up as "<not a str>".
std::string str_of(ProtocolFixture& f, const Value& v) {
  auto r = py_str(f.cx, v);
  if (!r) return "<error " + std::string(r.error().message()) + ">";
  auto t = take_str_text(*r, f.heap, f.interns);
  return t ? *t : "<not a str>";
}

// Checks that lead bytes and continuation bytes fit together, which is enough to show that a cut
// did not split a character. The lead byte's top bits give the length: 0xc3 >> 5 is 6, so two
// bytes; 0xf0 >> 3 is 30, so four.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    // Length 0 means a byte that cannot start a character, such as a continuation byte. The size
    // test catches a character cut off at the end and keeps the loop below inside the string.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      // A continuation byte has 10 as its top two bits.
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Starts the run clock under a zero time limit and waits until it has passed.
void expire_clock(Heap& heap) {
  heap.tracker().start_clock();
  // Two clock readings can be equal, so this spins until the elapsed time is strictly greater than
  // zero.
  while (!(heap.tracker().elapsed_time() > Duration{})) {
  }
}

// A zero time limit, to be paired with expire_clock. The tests build their values first and start
// the clock last, so that the limit is met while rendering and not while allocating.
ResourceLimits expired_limits() {
  ResourceLimits limits;
  limits.time_limit = Duration{};
  return limits;
}

TEST(BoundedWriter, CutsAtCharacterBoundaries) {
  // The budget counts bytes, not characters. An empty write succeeds even when the budget is used
  // up: with budget 2, writing "ab" and then "" is fine, and only the "c" after them truncates.
  struct Case {
    std::size_t budget;
    std::vector<std::string> writes;
    std::string buffer;
    bool truncated;
  } cases[] = {
      {5, {"ab", "\xf0\x9f\x98\x80"}, "ab", true},  // a 4-byte character would straddle
      {6, {"ab", "\xf0\x9f\x98\x80"}, "ab\xf0\x9f\x98\x80", false},
      {5, {"ab\xf0\x9f\x98\x80"}, "ab", true},
      {1, {"\xc3\xa9"}, "", true},
      {3, {"a\xc3\xa9x"}, "a\xc3\xa9", true},
      {0, {""}, "", false},
      {2, {"ab", "", "c"}, "ab", true},
      {4, {"abcdef", "x"}, "abcd", true},  // nothing more after the cut
  };
  for (const Case& c : cases) {
    BoundedWriter w(c.budget);
    bool all_ok = true;
    // &= does not short-circuit, so the writes after a failed one are still made. The last case
    // needs that to show that the "x" adds nothing once "abcdef" was cut to "abcd".
    for (const auto& s : c.writes) all_ok &= w.write_str(s);
    EXPECT_EQ(w.buffer(), c.buffer) << c.budget;
    EXPECT_EQ(w.truncated(), c.truncated) << c.budget;
    // A write reports failure exactly when the writer is truncated, so callers may rely on either
    // sign.
    EXPECT_EQ(all_ok, !c.truncated);
    EXPECT_TRUE(valid_utf8(w.buffer()));
  }
  // The two-byte character leaves one byte of the three. The four-byte character does not fit and
  // must leave the buffer as it was, with no partial bytes.
  BoundedWriter w(3);
  EXPECT_TRUE(w.write_char(U'\u00e9'));
  EXPECT_FALSE(w.write_char(U'\U0001f600'));
  EXPECT_EQ(w.buffer(), "\xc3\xa9");
}

TEST(ReprText, BudgetCutEndsWithEllipsisAndStopsEarly) {
  ProtocolFixture f;
  // '😀😀' needs 10 bytes: a budget of 7 keeps the quote and one character.
  auto t = repr_text(f.cx, f.str("\xf0\x9f\x98\x80\xf0\x9f\x98\x80"), 7);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "'\xf0\x9f\x98\x80\xe2\x80\xa6");
  // The item after the cut is never rendered: its program __repr__ is not called.
  HeapId cls = f.make_class("R");
  f.bind(cls, "__repr__", f.function("__repr__", [](NativeCallArgs) {
    return std::expected<Value, RunError>(
        std::unexpected(RunError::exc(ExcType::ValueError, "never")));
  }));
  Value l = f.list({f.str("xxxxxxxx"), f.instance(cls)});
  // "['xx" is exactly 4 bytes, so the cut falls inside the first item. The fixture's call hook
  // counts each call, which lets `calls` show that rendering stopped there.
  t = repr_text(f.cx, l, 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "['xx\xe2\x80\xa6");
  EXPECT_EQ(f.calls, 0);
  // With room for it, the item is reached and the error of its method is returned.
  t = repr_text(f.cx, l, 1000);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "never");
}

TEST(ReprText, OnlyTheBudgetFailureIsAbsorbed) {
  ProtocolFixture f;
  HeapId cls = f.make_class("T");
  f.bind(cls, "__repr__", f.function("__repr__", [](NativeCallArgs) {
    return std::expected<Value, RunError>(std::unexpected(
        RunError::uncatchable(ExcType::TimeoutError, "time limit exceeded: 2s > 1s")));
  }));
  // The budget is used up exactly ("[1, " is 4 bytes) when the program method fails.
  Value l = f.list({Value::from_int(1), f.instance(cls)});
  // No write has failed yet at this point, so the second item is still reached. Its error must
  // come back as it is, and not be taken for a cut that ends in an ellipsis.
  auto t = repr_text(f.cx, l, 4);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), RunError::Kind::UncatchableExc);
  EXPECT_EQ(t.error().exc_type(), ExcType::TimeoutError);
  // An internal failure (a function id beyond the table) propagates as well.
  Value g = Value::def_function(FunctionId{999});
  auto u = repr_text(f.cx, f.list({g}), 2);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), RunError::Kind::Internal);
  EXPECT_EQ(u.error().message(), "Function not found");
}

TEST(Repr, SelfReferenceMarkers) {
  ProtocolFixture f;
  Value l = f.list({});
  // The list is about to hold itself, and the stored item needs a count of its own besides that of
  // the local handle.
  f.heap.inc_ref(l.as_ref());
  testing::list_push(f.heap, l.as_ref(), l);
  // The marker replaces a container that is already being written further out. The outer list
  // prints its bracket, and the item, being the same list, prints as [...].
  EXPECT_EQ(repr_of(f, l), "[[...]]");
  Value d = f.dict({});
  f.heap.inc_ref(d.as_ref());
  // The entry is appended after allocation, since the dict's own handle does not exist while the
  // fixture builds it.
  dict_append(std::get<DictData>(f.heap.get_mut(d.as_ref())).dict, f.istr("k"), d,
              str_stored_hash("k"));
  EXPECT_EQ(repr_of(f, d), "{'k': {...}}");
  Value inner = f.list({});
  // A tuple takes its items when it is made, so the cycle is closed through the list inside it.
  // The marker appears at the second visit to the tuple, which is why the list between prints
  // normally.
  Value t = f.tuple({inner});
  f.heap.inc_ref(inner.as_ref());
  f.heap.inc_ref(t.as_ref());
  testing::list_push(f.heap, inner.as_ref(), t);
  EXPECT_EQ(repr_of(f, t), "([(...)],)");
  // Reached twice without nesting: written twice.
  Value one = f.list({Value::from_int(1)});
  f.heap.inc_ref(one.as_ref());
  // Only containers still open count as self-reference. The first visit to `one` has ended when
  // the second starts, so both print in full.
  EXPECT_EQ(repr_of(f, f.tuple({one, one})), "([1], [1])");
}

TEST(Repr, ExpiredDeadlineCutsTheListAndTheRunStillFails) {
  ProtocolFixture f(expired_limits());
  std::vector<Value> items;
  for (int i = 0; i < 100; ++i) items.push_back(Value::from_int(i));
  Value l = f.list(items);
  expire_clock(f.heap);
  // Time passing alone records nothing. The overrun is recorded when the rendering below meets the
  // deadline.
  EXPECT_FALSE(f.heap.tracker().expired_deadline_error());
  std::string expected = "[";
  // Items 0 to 62 are written, 63 in all, before the timeout marker takes the place of the rest.
  // The closing bracket still follows, so the text ends in "]]".
  for (int i = 0; i < 63; ++i) expected += (i ? ", " : "") + std::to_string(i);
  expected += ", ...[timeout]]";
  // Running out of time here yields a shortened text and not an error, so the failure has to come
  // from the recorded overrun checked below.
  auto s = repr_as_str(f.cx, l);
  ASSERT_TRUE(s);
  EXPECT_EQ(*take_str_text(*s, f.heap, f.interns), expected);
  // The overrun is recorded: the next limit check fails with the time-limit error, which no
  // handler can catch.
  auto pending = f.heap.tracker().expired_deadline_error();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind, ResourceError::Kind::Time);
  // With the clock stopped, the check can no longer fail by measuring time, so its failure shows
  // that the recorded overrun outlives the clock.
  f.heap.tracker().stop_clock();
  auto check = f.heap.check_limits(true);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), RunError::Kind::UncatchableExc);
  EXPECT_EQ(check.error().exc_type(), ExcType::TimeoutError);
  EXPECT_TRUE(check.error().message().starts_with("time limit exceeded: "))
      << check.error().message();
}

TEST(Repr, ExpiredDeadlineInOtherWriters) {
  ProtocolFixture f(expired_limits());
  std::vector<Value> items;
  // 70 items are enough to pass the point after item 62 where the writers notice the deadline.
  for (int i = 0; i < 70; ++i) items.push_back(Value::from_int(i));
  Value t = f.tuple(items);
  DictData dd;
  // The fixture's dict builder takes text keys, so int keys are appended directly. They all get
  // the stored hash 0, as the test looks up no key.
  for (int i = 0; i < 70; ++i) dict_append(dd.dict, Value::from_int(i), Value::none(), 0);
  Value d = f.alloc(std::move(dd));
  SetData sd;
  for (int i = 0; i < 70; ++i) sd.set.members.push_back(SetEntry{Value::from_int(i), 0});
  // The members were pushed directly, so the live count has to be set by hand to match them.
  sd.set.live = 70;
  Value s = f.alloc(std::move(sd));
  expire_clock(f.heap);
  std::string rt = repr_of(f, t);
  EXPECT_TRUE(rt.ends_with("61, 62, ...[timeout])")) << rt;
  std::string rd = repr_of(f, d);
  EXPECT_TRUE(rd.ends_with("62: None, ...[timeout]}")) << rd;
  // Copying a set's members fails with the time-limit error itself.
  auto rs = repr_plain(f.cx, s);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().exc_type(), ExcType::TimeoutError);
}

TEST(Repr, NestingBeyondTheRecursionLimitPrintsEllipsis) {
  ResourceLimits limits;
  limits.recursion_limit = 50;
  ProtocolFixture f(limits);
  Value v = Value::from_int(0);
  for (int i = 0; i < 100; ++i) v = f.list({v});
  std::string text = repr_of(f, v);
  // 50 lists open before the limit is reached, the 51st prints as "...", and the 50 open ones
  // still close.
  EXPECT_EQ(text, std::string(50, '[') + "..." + std::string(50, ']'));
  // Every level entered must be left again, also when the limit cut the nesting. A leftover depth
  // would shrink the room for later calls.
  EXPECT_EQ(f.heap.tracker().depth(), 0u);
  // Depth texts of the other writers at the limit.
  limits.recursion_limit = 0;
  ProtocolFixture g(limits);
  DequeData dq;
  dq.maxlen = 3;
  // With a limit of 0 even the outermost container is too deep. The deque is empty and still
  // prints "...", so the depth is tested before the contents, while maxlen is written regardless.
  EXPECT_EQ(repr_of(g, g.alloc(std::move(dq))), "deque(..., maxlen=3)");
  FrozenSetData fs;
  fs.set.members.push_back(SetEntry{Value::from_int(1), 0});
  fs.set.live = 1;
  // At the limit a frozenset prints without its frozenset(...) wrapper, the same text as the dict
  // below.
  EXPECT_EQ(repr_of(g, g.alloc(std::move(fs))), "{...}");
  Value dict = g.dict({{"a", Value::from_int(1)}});
  EXPECT_EQ(repr_of(g, dict), "{...}");
  g.heap.inc_ref(dict.as_ref());
  // A dict view fails with RecursionError where the other writers print an ellipsis, so the test
  // reads the error directly.
  auto view = repr_plain(g.cx, g.alloc(DictKeysData{dict.as_ref()}));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().exc_type(), ExcType::RecursionError);
  // An empty tuple also meets the depth test first, and its ellipsis has no parentheses.
  EXPECT_EQ(repr_of(g, g.tuple({})), "...");
}

TEST(Repr, NativeNestingIsBoundedWhateverTheLimit) {
  ResourceLimits limits;
  // The limit is far above the 50,000 levels built below, so it cannot be what stops the nesting.
  // That leaves kMaxNativeNesting, which protects the native stack.
  limits.recursion_limit = 10'000'000;
  ProtocolFixture f(limits);
  Value v = Value::from_int(0);
  for (int i = 0; i < 50'000; ++i) v = f.list({v});
  std::string text;
  testing::on_small_stack(kNestingStack, [&] { text = repr_of(f, v); });
  // Exactly kMaxNativeNesting brackets open, and then the ellipsis stands for the next list. The
  // first closing bracket after it shows that the open lists are still closed.
  EXPECT_TRUE(text.starts_with(std::string(kMaxNativeNesting, '[') + "...]"));
}

TEST(Repr, Immediates) {
  ProtocolFixture f;
  // The empty callable is never run: repr needs just the function's name, which the fixture
  // records on registration.
  Value fn = f.function("f", nullptr);
  Identity fid = value_identity(fn);
  ModuleFunction floor{BuiltinModule::Math, 0, {}};
  Identity mid = value_identity(Value::module_function(floor));
  // Texts with addresses are built from value_identity, as the number is not fixed here. The quote
  // style depends on the content: "it's" gets double quotes, while the bytes hold both kinds of
  // quote and so keep single quotes with the inner one escaped.
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {Value::undefined(), "Undefined"},
      {Value::ellipsis(), "Ellipsis"},
      {Value::not_implemented(), "NotImplemented"},
      {Value::none(), "None"},
      {Value::from_bool(false), "False"},
      {Value::from_int(INT64_MIN), "-9223372036854775808"},
      {Value::from_float(1e16), "1e+16"},
      {Value::from_float(-0.0), "-0.0"},
      {f.istr("it's"), "\"it's\""},
      {f.ibytes({0, '\'', '"', 0xff}), "b'\\x00\\'\"\\xff'"},
      {f.ibig("-123456789012345678901234567890"), "-123456789012345678901234567890"},
      {Value::builtin(Builtins::of_function(BuiltinFunction::Len)), "<built-in function len>"},
      {Value::builtin(Builtins::of_function(BuiltinFunction::ObjectSetattr)),
       "<built-in function object.__setattr__>"},
      {Value::builtin(Builtins::of_exc_type(ExcType::JsonDecodeError)),
       "<class 'json.JSONDecodeError'>"},
      {Value::builtin(Builtins::of_type(Type::of(TypeKind::Int))), "<class 'int'>"},
      {Value::builtin(Builtins::of_type(Type::of(TypeKind::Date))), "<class 'datetime.date'>"},
      {Value::builtin(Builtins::of_type(Type::exception(ExcType::KeyError))), "<class 'KeyError'>"},
      {Value::marker(kStdoutMarker), "<stdout>"},
      {Value::marker(kStderrMarker), "<stderr>"},
      {Value::marker(kUnionMarker), "<class 'typing.Union'>"},
      {Value::marker(sid(StaticString::Counter)), "typing.Counter"},
      {Value::property(PropertyKind::OsGetEnviron), "<property Os(GetEnviron)>"},
      {fn, fmt::format("<function 'f' at 0x{:x}>", fid.low)},
      {Value::module_function(floor), fmt::format("<function floor at 0x{:x}>", mid.low)},
  };
  for (const Case& c : cases) EXPECT_EQ(repr_of(f, c.v), c.text) << c.v.fmt_debug();
  // The expected texts print only the low half of the identity, which is the whole number only if
  // the high half is zero.
  ASSERT_EQ(fid.high, 0u);
}

TEST(Repr, BigIntegerDigitLimits) {
  ProtocolFixture f;
  const char* msg =
      "Exceeds the limit (4300 digits) for integer string conversion; use "
      "sys.set_int_max_str_digits() to increase the limit";
  // 4300 nines is the largest integer within the digit limit, and 10^4300, with 4301 digits, is
  // the smallest above it.
  std::string nines(4300, '9');
  std::string ten_4300 = "1" + std::string(4300, '0');
  EXPECT_EQ(repr_of(f, f.big(nines)), nines);
  EXPECT_EQ(repr_of(f, f.big(ten_4300)), std::string("<error ") + msg + ">");
  // The minus sign does not count as a digit, so 4300 digits with a sign still print.
  EXPECT_EQ(str_of(f, f.big("-" + nines)), "-" + nines);
  // Literals are limited by bit length: 2^14284 has 4300 digits and still fails.
  auto two_14284 = BigInt(1).shift_left(14284);
  Value lit = Value::intern_long_int(f.interns.add_long_int(std::move(*two_14284), 0));
  EXPECT_EQ(repr_of(f, lit), std::string("<error ") + msg + ">");
  auto below = BigInt(1).shift_left(14283);
  // The text is taken before the move on the next line, which hands the integer to the intern
  // table.
  std::string below_text = below->to_decimal();
  Value lit2 = Value::intern_long_int(f.interns.add_long_int(std::move(*below), 0));
  EXPECT_EQ(repr_of(f, lit2), below_text);
}

TEST(Repr, ContainerTexts) {
  ProtocolFixture f;
  auto i = [](int64_t v) { return Value::from_int(v); };
  // Starting at slot 3 of 4 puts the first item at index 3 and the second at (3 + 1) % 4 = 0, so a
  // writer that ignored the wrap would read the wrong slots. The ring does not grow, so it takes
  // at most 4 items.
  auto deque_of = [&](std::vector<Value> items, std::optional<std::size_t> maxlen) {
    DequeData d;
    d.capacity = 4;
    d.ring = std::make_unique<Value[]>(4);
    d.start = 3;  // wraps around the ring
    for (Value v : items) d.ring[(d.start + d.length++) % 4] = v;
    d.maxlen = maxlen;
    return f.alloc(std::move(d));
  };
  // Fills the record directly, so members keep the given order and `live` must be set to match.
  // All hashes are 0, which will do as long as nothing is looked up.
  auto set_of = [&](std::vector<Value> items, bool frozen) {
    SetRecord s;
    for (Value v : items) s.members.push_back(SetEntry{v, 0});
    s.live = items.size();
    if (frozen) return f.alloc(FrozenSetData{std::move(s), 0});
    return f.alloc(SetData{std::move(s)});
  };
  // The kind slot decides how a dict prints: none for a plain dict, kCounterMark for a Counter,
  // and any other value used here for a defaultdict with that factory. Undefined in the slot
  // prints as a factory of None.
  auto dict_kind = [&](std::optional<Value> slot,
                       std::vector<std::pair<std::string_view, Value>> e) {
    Value d = f.dict(std::move(e));
    if (slot)
      std::get<DictData>(f.heap.get_mut(d.as_ref())).dict.kind_slot =
          std::make_unique<Value>(*slot);
    return d;
  };
  Value dict = f.dict({{"a", i(1)}, {"b", i(2)}});
  // Three views below hold this dict. Its first count and these two give each view one.
  f.heap.inc_ref(dict.as_ref());
  f.heap.inc_ref(dict.as_ref());
  Value empty = f.dict({});
  f.heap.inc_ref(empty.as_ref());
  auto nt = std::make_unique<NamedTupleRecord>();
  nt->type_name = f.interns.intern("Point");
  // Names can be an interned id or an owned string. Using one of each covers both forms in a
  // single text.
  nt->field_names = {f.interns.intern("x"), std::string("y")};
  Value nt_items[] = {i(1), i(2)};
  nt->items = TupleItems(nt_items);
  auto ntc = std::make_unique<NamedTupleClassRecord>();
  ntc->type_name = std::string("Point");
  Value list_type = Value::builtin(Builtins::of_type(Type::of(TypeKind::List)));
  // A Counter prints by falling count, and equal counts keep insertion order: a = 1, b = 3, c = 1
  // gives b, a, c. A range leaves out a step of 1, and a deque shows maxlen only when it has one.
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {f.list({}), "[]"},
      {f.tuple({}), "()"},
      {f.tuple({i(1)}), "(1,)"},
      {f.tuple({i(1), f.str("a")}), "(1, 'a')"},
      {f.dict({}), "{}"},
      {set_of({}, false), "set()"},
      {set_of({}, true), "frozenset()"},
      {set_of({i(1), i(2)}, false), "{1, 2}"},
      {set_of({i(1), i(2)}, true), "frozenset({1, 2})"},
      {deque_of({}, std::nullopt), "deque([])"},
      {deque_of({i(1), i(2)}, 3), "deque([1, 2], maxlen=3)"},
      {dict_kind(kCounterMark, {}), "Counter()"},
      {dict_kind(kCounterMark, {{"a", i(1)}, {"b", i(3)}, {"c", i(1)}}),
       "Counter({'b': 3, 'a': 1, 'c': 1})"},
      {dict_kind(kCounterMark, {{"a", i(1)}, {"b", i(1)}}), "Counter({'a': 1, 'b': 1})"},
      {dict_kind(list_type, {}), "defaultdict(<class 'list'>, {})"},
      {dict_kind(Value::undefined(), {{"k", i(0)}}), "defaultdict(None, {'k': 0})"},
      {f.alloc(DictValuesData{empty.as_ref()}), "dict_values([])"},
      {f.alloc(DictKeysData{dict.as_ref()}), "dict_keys(['a', 'b'])"},
      {f.alloc(DictItemsData{dict.as_ref()}), "dict_items([('a', 1), ('b', 2)])"},
      {f.alloc(DictValuesData{dict.as_ref()}), "dict_values([1, 2])"},
      {f.alloc(RangeData{0, 5, 1}), "range(0, 5)"},
      {f.alloc(RangeData{0, 5, 2}), "range(0, 5, 2)"},
      {f.alloc(RangeData{5, 0, -1}), "range(5, 0, -1)"},
      {f.alloc(SliceData{std::nullopt, 5, std::nullopt}), "slice(None, 5, None)"},
      {f.alloc(NamedTupleData{std::move(nt)}), "Point(x=1, y=2)"},
      {f.alloc(NamedTupleClassData{std::move(ntc)}), "<class 'Point'>"},
  };
  for (const Case& c : cases) EXPECT_EQ(repr_of(f, c.v), c.text);
}

TEST(Repr, InstancesAndClasses) {
  ProtocolFixture f;
  HeapId plain = f.make_class("Plain");
  Value p = f.instance(plain);
  EXPECT_EQ(repr_of(f, p), fmt::format("<Plain object at 0x{:x}>", value_identity(p).low));
  EXPECT_EQ(repr_of(f, Value::ref(plain)), "<class 'Plain'>");
  // A class can be reached through its heap object or through a type value that names it, and both
  // must print alike.
  EXPECT_EQ(repr_of(f, Value::builtin(Builtins::of_type(Type::instance(plain)))),
            "<class 'Plain'>");

  HeapId five = f.make_class("Five");
  // The hook returns the int without an error, so it is repr itself that must reject a result that
  // is not a str.
  f.bind(five, "__repr__", f.function("__repr__", [](NativeCallArgs) {
    return std::expected<Value, RunError>(Value::from_int(5));
  }));
  EXPECT_EQ(repr_of(f, f.instance(five)), "<error __repr__ returned non-string (type int)>");

  // A program __repr__ is never replaced by a marker, also inside its own container.
  HeapId named = f.make_class("Named");
  // The count of 1 checks that the receiver is the only argument passed.
  f.bind(named, "__repr__", f.function("__repr__", [&](NativeCallArgs args) {
    EXPECT_EQ(args.count, 1);
    return std::expected<Value, RunError>(f.str("<named>"));
  }));
  Value n = f.instance(named);
  EXPECT_EQ(repr_of(f, f.list({n, n})), "[<named>, <named>]");
  HeapId strs = f.make_class("S");
  // This class defines only __str__. str() uses it, but repr() does not fall back to it and prints
  // the default text. The other direction does work: str() of `n`, which has only __repr__, gives
  // "<named>".
  f.bind(strs, "__str__", f.function("__str__", [&](NativeCallArgs) {
    return std::expected<Value, RunError>(f.istr("as text"));
  }));
  Value s = f.instance(strs);
  EXPECT_EQ(str_of(f, s), "as text");
  EXPECT_TRUE(repr_of(f, s).starts_with("<S object at 0x"));
  EXPECT_EQ(str_of(f, n), "<named>");
}

// A dataclass: its namespace maps "__dataclass_fields__" to a dict of Field objects.
HeapId dataclass(ProtocolFixture& f, std::string_view name, std::vector<std::string_view> fields) {
  HeapId cls = f.make_class(name);
  std::vector<std::pair<std::string_view, Value>> entries;
  for (auto field : fields) {
    // The undefined default stands for a field that has none. Repr of an instance needs the names
    // and their order from this dict, while the values come from the instance's attributes.
    entries.emplace_back(field, f.alloc(DataclassFieldData{Value::none(), Value::undefined(),
                                                           f.interns.intern(field)}));
  }
  // Field names of one character, as the fixture's dict builder hashes keys by their text.
  f.bind(cls, "__dataclass_fields__", f.dict(std::move(entries)));
  return cls;
}

TEST(Repr, DataclassInstances) {
  ProtocolFixture f;
  HeapId a = dataclass(f, "A", {"x", "y"});
  EXPECT_EQ(repr_of(f, f.instance(a, {{"x", Value::from_int(1)}, {"y", f.istr("a")}})),
            "A(x=1, y='a')");
  // A field with no attribute on the instance prints as <?> and raises no error.
  EXPECT_EQ(repr_of(f, f.instance(a, {{"y", Value::none()}})), "A(x=<?>, y=None)");
  Value self = f.instance(a, {{"y", Value::from_int(2)}});
  f.heap.inc_ref(self.as_ref());
  // The instance must exist before it can be its own attribute, and the binding takes over the
  // count added just above. Here y was bound before x, yet x prints first, since the order comes
  // from the field dict.
  testing::bind_name(testing::attrs_of(f.heap, self.as_ref()), f.interns, "x", self);
  EXPECT_EQ(repr_of(f, self), "A(x=..., y=2)");
  HeapId none = dataclass(f, "Empty", {});
  EXPECT_EQ(repr_of(f, f.instance(none)), "Empty()");
  // The Field object itself and the parameters record.
  Value field =
      f.alloc(DataclassFieldData{Value::builtin(Builtins::of_type(Type::of(TypeKind::Int))),
                                 Value::from_int(3), f.interns.intern("x")});
  EXPECT_EQ(repr_of(f, field),
            "Field(name='x',type=<class 'int'>,default=3,default_factory=MISSING,init=True,"
            "repr=True,hash=None,compare=True,metadata=mappingproxy({}),kw_only=False,doc=None,"
            "_field_type=_FIELD)");
  // The two flags show up as eq=False and frozen=True.
  EXPECT_EQ(repr_of(f, f.alloc(DataclassParamsData{false, true})),
            "_DataclassParams(init=True,repr=True,eq=False,order=False,unsafe_hash=False,"
            "frozen=True,match_args=True,kw_only=False,slots=False,weakref_slot=False)");
}

TEST(Repr, LibraryObjects) {
  ProtocolFixture f;
  Value fn = f.function("f", nullptr);
  // Takes raw flag bits. 2, 8, 16, 64 and 256 print as names joined by "|", and bits without a
  // name print in hex, such as 0x1000. 32 is Python's re.UNICODE, the default for text patterns,
  // and is left out.
  auto pattern = [&](std::string text, uint32_t flags) {
    auto rec = std::make_unique<RePatternRecord>();
    rec->pattern = std::move(text);
    rec->flags = flags;
    return f.alloc(RePatternData{std::move(rec)});
  };
  auto partial = std::make_unique<PartialRecord>();
  partial->function = f.alloc(ClosureData{fn.as_function_id(), {}, {}});
  partial->args = {Value::from_int(1)};
  partial->keywords = {{f.istr("b"), Value::from_int(2)}};
  auto file = [&](FileModeKind k, bool binary) {
    auto rec = std::make_unique<OpenFileRecord>();
    rec->mode = FileMode{k, binary};
    rec->path = "/x";
    return f.alloc(OpenFileData{std::move(rec)});
  };
  auto match = std::make_unique<ReMatchRecord>();
  match->subject = f.str("h\xc3\xa9llo");
  match->spans.resize(2);
  // Spans are stored as byte offsets but print as character positions. In the subject, "h" is byte
  // 0, the two-byte letter is bytes 1 and 2, and "l" is byte 3, so bytes 1 to 4 print as span=(1,
  // 3).
  match->spans[0] = 1;
  match->spans[1] = 4;
  auto count = std::make_unique<ItertoolsRecord>();
  count->kind = ItertoolsKind::Count;
  count->first = Value::from_int(0);
  // The step is a float on purpose: it must print as 1.0, and must not be dropped as a default
  // step of 1.
  count->second = Value::from_float(1.0);
  auto repeat = std::make_unique<ItertoolsRecord>();
  repeat->kind = ItertoolsKind::Repeat;
  repeat->first = f.istr("x");
  repeat->counters = {3, 1, 0};
  auto module = std::make_unique<ModuleRecord>();
  module->name = f.interns.intern("json");
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {f.alloc(ExceptionObjData{SimpleException(ExcType::ValueError, "bad input")}),
       "ValueError('bad input')"},
      {f.alloc(ExceptionObjData{SimpleException(ExcType::StopIteration, std::nullopt)}),
       "StopIteration()"},
      {f.alloc(FunctionDefaultsData{fn.as_function_id(), {}}), "<function 'f' at 0x0>"},
      {f.alloc(PartialData{std::move(partial)}),
       "functools.partial(<function 'f' at 0x0>, 1, b=2)"},
      {pattern("a", 0), "re.compile('a')"},
      {pattern("a+", 2 | 16), "re.compile('a+', re.IGNORECASE|re.DOTALL)"},
      {pattern("a", 64), "re.compile('a', re.VERBOSE)"},
      {pattern("a", 32), "re.compile('a')"},
      {pattern("a", 8 | 256), "re.compile('a', re.MULTILINE|re.ASCII)"},
      {pattern("a", 0x1000), "re.compile('a', 0x1000)"},
      {pattern("a", 2 | 0x1000), "re.compile('a', re.IGNORECASE|0x1000)"},
      {f.alloc(PathData{"it's", 0}), "PosixPath(\"it's\")"},
      {f.alloc(PathData{"/data/in.txt", 0}), "PosixPath('/data/in.txt')"},
      {file(FileModeKind::A, true), "<_io.BufferedWriter name='/x' mode='ab'>"},
      {file(FileModeKind::R, false), "<_io.TextIOWrapper name='/x' mode='r'>"},
      {f.alloc(ReMatchData{std::move(match)}), "<re.Match object; span=(1, 3), match='\xc3\xa9l'>"},
      {f.alloc(ItertoolsIterData{std::move(count)}), "count(0, 1.0)"},
      {f.alloc(ItertoolsIterData{std::move(repeat)}), "repeat('x', 3)"},
      {f.alloc(BoundMethodData{Value::none(), fn}), "<bound method>"},
      {f.alloc(ModuleData{std::move(module)}), "<module 'json'>"},
      {f.alloc(CellData{Value::from_int(1)}), "<cell: int object>"},
      {f.alloc(ExternalFunctionData{std::make_shared<const std::string>("fetch")}),
       "<function 'fetch' external>"},
  };
  for (const Case& c : cases) EXPECT_EQ(repr_of(f, c.v), c.text);
  Value it = f.alloc(ListIteratorData{f.list({}).as_ref(), 0});
  EXPECT_EQ(repr_of(f, it),
            fmt::format("<list_iterator object at 0x{:x}>", value_identity(it).low));
}

TEST(Str, HeapValuesAndTheTextToValueRule) {
  ProtocolFixture f;
  // Items inside a container print with repr, so 'a' keeps its quotes. KeyError shows its message
  // quoted while ValueError shows it bare, and with no message both give an empty text.
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {f.list({Value::from_int(1), f.istr("a")}), "[1, 'a']"},
      {f.bytes({'x'}), "b'x'"},
      {f.tuple({}), "()"},
      {f.alloc(ExceptionObjData{SimpleException(ExcType::KeyError, "k")}), "'k'"},
      {f.alloc(ExceptionObjData{SimpleException(ExcType::ValueError, "k")}), "k"},
      {f.alloc(ExceptionObjData{SimpleException(ExcType::ValueError, std::nullopt)}), ""},
      {f.alloc(ExceptionObjData{SimpleException(ExcType::KeyError, std::nullopt)}), ""},
      {f.big("-1000000000000000000000000000000"), "-1000000000000000000000000000000"},
      {f.alloc(PathData{"/a b", 0}), "/a b"},
      {Value::none(), "None"},
      {Value::from_float(2.5), "2.5"},
      {f.alloc(BoundMethodData{Value::none(), Value::none()}), "<bound method>"},
  };
  for (const Case& c : cases) EXPECT_EQ(str_of(f, c.v), c.text);
  // One ASCII character becomes the interned one-character string, nothing the empty string,
  // one non-ASCII character a heap str.
  auto one = py_str(f.cx, f.alloc(PathData{"a", 0}));
  ASSERT_TRUE(one);
  // Comparing bits and not text shows that the shared interned value came back and no new heap
  // string. Its id is the character's own code.
  EXPECT_TRUE(one->bits_equal(Value::intern_string(StringId{'a'})));
  auto none = py_str(f.cx, f.alloc(PathData{"", 0}));
  EXPECT_TRUE(none->bits_equal(Value::intern_string(StringId{1000})));
  auto wide = py_str(f.cx, f.alloc(PathData{"\xc3\xa9", 0}));
  EXPECT_TRUE(wide->is_ref());
  // A str is returned as it is.
  Value s = f.str("same");
  auto same = py_str(f.cx, s);
  EXPECT_TRUE(same->bits_equal(s));
  // The result is the same object with one more count, so the caller holds a reference of its own
  // besides `s`.
  EXPECT_EQ(f.heap.refcount(s.as_ref()), 2u);
  // expect_str does not convert: an int is refused with an error that names its type, where py_str
  // would give its text.
  auto err = expect_str(Value::from_int(1), f.heap, f.interns);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "expected string, not int");
}

}  // namespace
}  // namespace qor::interp
