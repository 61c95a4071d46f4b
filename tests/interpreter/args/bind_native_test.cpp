// Binding of call arguments to native signatures: the error texts of every style (checked
// against CPython 3.11 where its wording is the same), the placement of values in slots and
// surplus vectors, and the reference counts after every exit.

#include "qor/interpreter/builtins/args/bind_native.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {
namespace {

// Builds argument packs from table rows, binds them to native signatures, and compares the error
// raised and the reference counts left behind. pack turns a Call into ArgValues, run_any picks the
// record size from the spec, and run binds, looks for missing and deferred errors and releases the
// record. These steps share held, which keeps a second count on each heap value made for a call.
// expect_counts_restored has to follow the release of the record, and it empties held for the next
// call. The later tests bind by hand to look at slots, surplus values and ownership.
struct Kw {
  const char* name;  // nullptr: a key that is not a str
  // Asks for a key built by fresh_key instead of an interned id. One such keyword switches the
  // whole pack to the pair form.
  bool heap_key = false;
};

// One call and its expected outcome. pack reads only positional and keywords, so source has to be
// kept in step with them by hand. exc is not compared when text is empty, which is why the rows
// that bind can still carry TE.
struct Call {
  const char* source;  // the call as Python source, for the failure message
  const FromArgsSpec* spec;
  // Only the number matters: pack makes this many fresh strs, so the literals written in source
  // are not the values that get bound.
  int positional;
  std::vector<Kw> keywords;
  ExcType exc;
  const char* text;  // "" when binding and the build step succeed
};

// Positional values and keyword values are heap strs, so a leaked or doubly released count is
// visible; every pack is built in the form the virtual machine would use.
class Binder : public ::testing::Test {
 protected:
  Heap heap;
  Interns interns;
  // Holds one count on each heap value made since the last expect_counts_restored. Only heap
  // references may go in, because that check calls as_ref() on every entry.
  std::vector<Value> held;

  // Returns a heap str that has two counts, one for the caller to give away in a pack and one kept
  // in held. Once the binding has given up its count, exactly one is left, whether the call bound
  // or failed.
  Value fresh() {
    // The size of held goes into the text, so values alive at the same time differ in content as
    // well as in identity.
    Value v = *heap.str_value_from_text("a value held by the test " + std::to_string(held.size()));
    held.push_back(heap.clone_value(v));
    return v;
  }

  // Makes the positional values first, then the keywords in row order. The caller gets one count
  // on each heap value in the pack, and those counts go with the pack when it is moved into the
  // binder.
  ArgValues pack(const Call& c) {
    std::vector<Value> pos;
    for (int i = 0; i < c.positional; ++i) pos.push_back(fresh());
    // Without keywords the count alone selects the form: 0, 1 and 2 values have forms of their
    // own, and 3 or more use the general form with empty keywords. The rows for round() with 0, 2
    // and 3 values thus enter the binder by three different forms.
    if (c.keywords.empty()) {
      if (pos.empty()) return ArgValues();
      if (pos.size() == 1) return ArgValues::one(pos[0]);
      if (pos.size() == 2) return ArgValues::two(pos[0], pos[1]);
      return ArgValues::args_kwargs(std::move(pos), KwargsValues());
    }
    // The name form holds only interned ids, so a single heap key or non-str key forces pairs for
    // all the keywords. The row with {"sep", true} takes the pair form, while the one with {"sep"}
    // takes the name form, and both expect the same text.
    bool pairs = false;
    for (const Kw& k : c.keywords) pairs |= k.heap_key || k.name == nullptr;
    KwargsValues kw;
    if (pairs) {
      std::vector<std::pair<Value, Value>> v;
      for (const Kw& k : c.keywords) {
        // A null name becomes the int key 1, as in print(**{1: 2}), which has to be refused with
        // "keywords must be strings". The int carries no count, so it is not added to held.
        Value key = k.name == nullptr ? Value::from_int(1)
                    : k.heap_key      ? fresh_key(k.name)
                                      : Value::intern_string(interns.intern(k.name));
        v.emplace_back(key, fresh());
      }
      kw = KwargsValues::from_pairs(std::move(v));
    } else {
      std::vector<std::pair<StringId, Value>> v;
      // The vector keeps repeated names as separate entries. The row that gives dir_fd twice
      // relies on this to reach the "multiple values for keyword argument" text.
      for (const Kw& k : c.keywords) v.emplace_back(interns.intern(k.name), fresh());
      kw = KwargsValues::from_names(std::move(v));
    }
    if (pos.empty()) return ArgValues::kwargs(std::move(kw));
    return ArgValues::args_kwargs(std::move(pos), std::move(kw));
  }

  // Makes a key that the binder can match only by its text, since it has no interned id. Like
  // fresh, it leaves one count with the caller and one in held.
  Value fresh_key(const char* name) {
    // A heap str key with the same text as an interned name.
    Value v = *heap.str_value_from_text(name);
    // The heap can return a text as a value that is not a reference. Such a value has no count to
    // check and must stay out of held.
    if (!v.is_ref()) return v;
    held.push_back(heap.clone_value(v));
    return v;
  }

  // Binds, runs the build step, releases the record; the error raised, if any.
  template <std::size_t N>
  std::optional<RunError> run(const FromArgsSpec& spec, ArgValues args) {
    // N has to agree with the spec's parameter count, because the loop below reads spec.params[i]
    // for every i below N. run_any makes that match.
    BoundArgs<N> bound(spec);
    auto r = bind_native_args(bound, std::move(args), heap, interns);
    std::optional<RunError> err;
    if (!r) {
      err = std::move(r.error());
    } else {
      // Stands in for the build step of a native function: a successful bind can still leave a
      // required parameter unset. The loop stops at the first error, so with several missing the
      // lowest index is the one reported.
      for (std::size_t i = 0; i < N && !err; ++i) {
        if (spec.params[i].required && !bound.is_set(i)) err = arg_binding_error_for_param(spec, i);
      }
      // The deferred error is asked for only when nothing is missing. For round(x=1) slot 0 is
      // unset, so the result names 'number' (pos 1) and the unknown keyword 'x' is not reported.
      if (!err) {
        if (auto t = take_binding_error(bound); !t) err = std::move(t.error());
      }
    }
    // Runs after a failed bind as well, since values may already have been stored in the record by
    // then. The counts are compared only after this function returns.
    bound.release(heap);
    return err;
  }

  // The record size is a template argument, so the runtime param_count has to be turned into a
  // constant here.
  std::optional<RunError> run_any(const FromArgsSpec& spec, ArgValues args) {
    switch (spec.param_count) {
      case 1:
        return run<1>(spec, std::move(args));
      case 2:
        return run<2>(spec, std::move(args));
      case 3:
        return run<3>(spec, std::move(args));
      case 4:
        return run<4>(spec, std::move(args));
      case 5:
        return run<5>(spec, std::move(args));
      case 6:
        return run<6>(spec, std::move(args));
      case 7:
        return run<7>(spec, std::move(args));
      default:
        // Every count outside 1 to 7 arrives here and is walked as eight parameters, so a row
        // whose spec has some other size needs a case of its own.
        return run<8>(spec, std::move(args));
    }
  }

  // Every value the test made is back to the one count the test holds.
  void expect_counts_restored(const char* source) {
    // Call this only once the pack and the record have given up their counts. A count of 2 here
    // means that the binding kept a value. The release drops the test's own count, which is the
    // last one when the check holds.
    for (Value v : held) {
      EXPECT_EQ(heap.refcount(v.as_ref()), 1u) << source;
      heap.release(v);
    }
    // Without this the next row would check and release the same values a second time.
    held.clear();
  }
};

constexpr ExcType TE = ExcType::TypeError;
// An anonymous-style signature without the total check, to reach the deferred keyword text.
constexpr FromArgsSpec kAnonymousNoTotal = make_spec("f", "a, [b]", ArgStyle::Anonymous);

// Rows marked "cpython" carry CPython 3.11's own text for the same call; the others are the
// texts this interpreter's callables give where CPython's differ.
const std::vector<Call> kCalls = {
    // CPython 3.11 gives these same texts.
    {"round()", &sig::kRound, 0, {}, TE, "round() missing required argument 'number' (pos 1)"},
    {"round(1, 2, 3)", &sig::kRound, 3, {}, TE, "round() takes at most 2 arguments (3 given)"},
    {"round(1, ndigits=2, number=3)",
     &sig::kRound,
     1,
     {{"ndigits"}, {"number"}},
     TE,
     "round() takes at most 2 arguments (3 given)"},
    {"round(1, number=3)",
     &sig::kRound,
     1,
     {{"number"}},
     TE,
     "argument for round() given by name ('number') and position (1)"},
    {"round(number=1, ndigits=2)", &sig::kRound, 0, {{"number"}, {"ndigits"}}, TE, ""},
    {"reversed(x, y)", &sig::kReversed, 2, {}, TE, "reversed expected 1 argument, got 2"},
    {"reversed(x, key=1)",
     &sig::kReversed,
     1,
     {{"key"}},
     TE,
     "reversed() takes no keyword arguments"},
    {"unicodedata.is_normalized(form='NFC')",
     &sig::kIsNormalized,
     0,
     {{"form"}},
     TE,
     "unicodedata.is_normalized() takes no keyword arguments"},
    {"base64.b16encode()",
     &sig::kB16encode,
     0,
     {},
     TE,
     "b16encode() missing 1 required positional argument: 's'"},
    {"base64.b16encode(b'', b'')",
     &sig::kB16encode,
     2,
     {},
     TE,
     "b16encode() takes 1 positional argument but 2 were given"},
    {"base64.b16encode(b'', b'', x=1)",
     &sig::kB16encode,
     2,
     {{"x"}},
     TE,
     "b16encode() got an unexpected keyword argument 'x'"},
    {"base64.b64decode(altchars=1)",
     &sig::kB64decode,
     0,
     {{"altchars"}},
     TE,
     "b64decode() missing 1 required positional argument: 's'"},
    {"re.findall()",
     &sig::kReFindall,
     0,
     {},
     TE,
     "findall() missing 2 required positional arguments: 'pattern' and 'string'"},
    {"re.split(1, 2, 3, 4, 5)",
     &sig::kReSplit,
     5,
     {},
     TE,
     "split() takes from 2 to 4 positional arguments but 5 were given"},
    {"re.compile('a', **{'pattern': 2})",
     &sig::kReCompile,
     1,
     {{"pattern"}},
     TE,
     "compile() got multiple values for argument 'pattern'"},
    {"sum(start=0)",
     &sig::kSum,
     0,
     {{"start"}},
     TE,
     "sum() takes at least 1 positional argument (0 given)"},
    {"sum([], 0, 1)", &sig::kSum, 3, {}, TE, "sum() takes at most 2 arguments (3 given)"},
    {"itertools.islice(it)",
     &sig::kIslice,
     1,
     {},
     TE,
     "islice expected at least 2 arguments, got 1"},
    {"itertools.islice(1, 2, 3, 4, 5)",
     &sig::kIslice,
     5,
     {},
     TE,
     "islice expected at most 4 arguments, got 5"},
    {"'a b'.split(' ', sep=' ')",
     &sig::kStrSplit,
     1,
     {{"sep"}},
     TE,
     "argument for split() given by name ('sep') and position (1)"},
    {"'a b'.split(' ', **{'sep': ' '}) with a heap str key",
     &sig::kStrSplit,
     1,
     {{"sep", true}},
     TE,
     "argument for split() given by name ('sep') and position (1)"},
    {"'a'.splitlines(1, keepends=2)",
     &sig::kStrSplitlines,
     1,
     {{"keepends"}},
     TE,
     "splitlines expected at most 1 argument, got 2"},
    {"'a'.encode(1, 2, 3)",
     &sig::kStrEncode,
     3,
     {},
     TE,
     "encode expected at most 2 arguments, got 3"},
    {"next(it, 1, 2)", &sig::kNext, 3, {}, TE, "next expected at most 2 arguments, got 3"},
    {"iter()", &sig::kIter, 0, {}, TE, "iter expected at least 1 argument, got 0"},
    {"os.remove('a', 'b')",
     &sig::kRemove,
     2,
     {},
     TE,
     "remove() takes exactly 1 positional argument (2 given)"},
    {"os.remove()", &sig::kRemove, 0, {}, TE, "remove() missing required argument 'path' (pos 1)"},
    {"date(1)", &sig::kDate, 1, {}, TE, "function missing required argument 'month' (pos 2)"},
    {"date(1, 2, 3, 4)", &sig::kDate, 4, {}, TE, "function takes at most 3 arguments (4 given)"},
    {"date(1, 2, 3, foo=1)",
     &sig::kDate,
     3,
     {{"foo"}},
     TE,
     "function takes at most 3 arguments (4 given)"},
    {"date(1, 2, foo=1)",
     &sig::kDate,
     2,
     {{"foo"}},
     TE,
     "function missing required argument 'day' (pos 3)"},
    {"date(1, 2, year=1)",
     &sig::kDate,
     2,
     {{"year"}},
     TE,
     "function missing required argument 'day' (pos 3)"},
    {"datetime.now(1, 2)",
     &sig::kDatetimeNow,
     2,
     {},
     TE,
     "now() takes at most 1 argument (2 given)"},
    {"datetime.now(tz=1, x=2)",
     &sig::kDatetimeNow,
     0,
     {{"tz"}, {"x"}},
     TE,
     "now() takes at most 1 keyword argument (2 given)"},
    {"json.dumps(1, foo=2)",
     &sig::kJsonDumps,
     1,
     {{"foo"}},
     TE,
     "JSONEncoder.__init__() got an unexpected keyword argument 'foo'"},
    {"json.dumps(1, 2)",
     &sig::kJsonDumps,
     2,
     {},
     TE,
     "dumps() takes 1 positional argument but 2 were given"},
    {"json.dumps(1, 2, indent=1, skipkeys=1)",
     &sig::kJsonDumps,
     2,
     {{"indent"}, {"skipkeys"}},
     TE,
     "dumps() takes 1 positional argument but 2 positional arguments (and 2 keyword-only "
     "arguments) were given"},
    {"binascii.a2b_base64()",
     &sig::kA2bBase64,
     0,
     {},
     TE,
     "a2b_base64() takes exactly 1 positional argument (0 given)"},
    {"binascii.a2b_base64(data=b'')",
     &sig::kA2bBase64,
     0,
     {{"data"}},
     TE,
     "a2b_base64() takes exactly 1 positional argument (0 given)"},
    {"print(**{1: 2})", &sig::kPrint, 0, {{nullptr}}, TE, "keywords must be strings"},

    // The texts of this interpreter where CPython 3.11 words the failure differently.
    {"int(1, 2, 3)", &sig::kInt, 3, {}, TE, "int expected at most 2 arguments, got 3"},
    {"int(x=1)", &sig::kInt, 0, {{"x"}}, TE, "int() got an unexpected keyword argument 'x'"},
    {"str(1, 2, 3, 4)", &sig::kStr, 4, {}, TE, "str expected at most 3 arguments, got 4"},
    {"pow(2, exp=3)",
     &sig::kPow,
     1,
     {{"exp"}},
     ExcType::NotImplementedError,
     "pow() does not yet support keyword arguments"},
    {"b''.hex(sep='')",
     &sig::kBytesHex,
     0,
     {{"sep"}},
     ExcType::NotImplementedError,
     "hex() does not yet support keyword arguments"},
    {"map(f)", &sig::kMap, 1, {}, TE, "map() takes at least 2 positional arguments (1 given)"},
    {"print(foo=1)",
     &sig::kPrint,
     0,
     {{"foo"}},
     TE,
     "print() got an unexpected keyword argument 'foo'"},
    {"'a'.split(' ', 1, 2)",
     &sig::kStrSplit,
     3,
     {},
     TE,
     "split expected at most 2 arguments, got 3"},
    {"b'a'.splitlines(1, keepends=2)",
     &sig::kBytesSplitlines,
     1,
     {{"keepends"}},
     TE,
     "argument for splitlines() given by name ('keepends') and position (1)"},
    {"'a'.replace(old='a', new='b')",
     &sig::kStrReplace,
     0,
     {{"old"}, {"new"}},
     TE,
     "replace() takes at least 2 positional arguments (0 given)"},
    {"'a'.encode(encodin=1)",
     &sig::kStrEncode,
     0,
     {{"encodin"}},
     TE,
     "encode() got an unexpected keyword argument 'encodin'"},
    {"math.isclose(1)",
     &sig::kIsclose,
     1,
     {},
     TE,
     "isclose() missing 1 required positional argument: 'b'"},
    {"math.isclose(1, 2, 3)",
     &sig::kIsclose,
     3,
     {},
     TE,
     "isclose expected at most 2 arguments, got 3"},
    {"timedelta(1, 2, 3, 4)",
     &sig::kTimedelta,
     4,
     {},
     TE,
     "timedelta expected at most 3 arguments, got 4"},
    {"binascii.a2b_base64(b'', b'', b'')",
     &sig::kA2bBase64,
     3,
     {},
     TE,
     "a2b_base64() takes at most 1 argument (3 given)"},
    {"os.stat('a', x=1, y=2)",
     &sig::kStat,
     1,
     {{"x"}, {"y"}},
     TE,
     "stat() got an unexpected keyword argument 'x'"},
    {"os.remove('a', x=1, path=1, y=1, path=2): first deferred of each kind, name first",
     &sig::kRemove,
     1,
     {{"x"}, {"path"}, {"y"}, {"path"}},
     TE,
     "argument for remove() given by name ('path') and position (1)"},
    {"os.remove('a', dir_fd=1, **{'dir_fd': 2})",
     &sig::kRemove,
     1,
     {{"dir_fd"}, {"dir_fd"}},
     TE,
     "remove() got multiple values for keyword argument 'dir_fd'"},
    {"json.dumps(1, indent=1, **{'indent': 2})",
     &sig::kJsonDumps,
     1,
     {{"indent"}, {"indent"}},
     TE,
     "dumps() got multiple values for keyword argument 'indent'"},
    {"functools.reduce(function=f, iterable=[])",
     &sig::kReduce,
     0,
     {{"function"}, {"iterable"}},
     TE,
     "reduce() takes at least 2 positional arguments (0 given)"},
    {"zip(strict=1, foo=2)",
     &sig::kZip,
     0,
     {{"strict"}, {"foo"}},
     TE,
     "zip() got an unexpected keyword argument 'foo'"},
    {"sum([], **{'iterable': 1}) names a positional-only parameter",
     &sig::kSum,
     1,
     {{"iterable", true}},
     TE,
     "sum() got an unexpected keyword argument 'iterable'"},
    {"deque().rotate(n=1)",
     &sig::kDequeRotate,
     0,
     {{"n"}},
     TE,
     "rotate() takes no keyword arguments"},
    {"round(x=1): the missing argument comes before the deferred keyword",
     &sig::kRound,
     0,
     {{"x"}},
     TE,
     "round() missing required argument 'number' (pos 1)"},
    {"itertools.repeat(1, foo=2)",
     &sig::kRepeat,
     1,
     {{"foo"}},
     TE,
     "repeat() got an unexpected keyword argument 'foo'"},
    {"f(1, foo=2) without a total check",
     &kAnonymousNoTotal,
     1,
     {{"foo"}},
     TE,
     "this function got an unexpected keyword argument 'foo'"},
    {"f(1, 2, 3) without a total check",
     &kAnonymousNoTotal,
     3,
     {},
     TE,
     "function takes at most 2 arguments (3 given)"},
    {"date(1, 2, 3) binds", &sig::kDate, 3, {}, TE, ""},
    {"date(1, 2, day=3) binds", &sig::kDate, 2, {{"day"}}, TE, ""},
};

// Runs each row through the same steps, with the count check after failures as well as successes,
// since an error exit has to release the whole pack too.
TEST_F(Binder, CallTableGivesTheTextsAndRestoresEveryCount) {
  for (const Call& c : kCalls) {
    std::optional<RunError> err = run_any(*c.spec, pack(c));
    // An empty text marks a row that must bind, such as date(1, 2, day=3). The message is read
    // only if an error is present.
    if (std::string_view(c.text).empty()) {
      EXPECT_FALSE(err.has_value()) << c.source << ": " << (err ? err->message() : "");
    } else if (!err) {
      // Reported without leaving the loop, so err is not dereferenced while empty and the
      // remaining rows still run.
      ADD_FAILURE() << c.source << ": bound without error";
    } else {
      EXPECT_EQ(err->exc_type(), c.exc) << c.source;
      EXPECT_EQ(err->message(), c.text) << c.source;
    }
    // Has to run inside the loop: it ties a wrong count to the row that caused it and leaves held
    // empty for the next pack.
    expect_counts_restored(c.source);
  }
}

TEST_F(Binder, PrintCollectsSurplusPositionalsAndStoresKeywords) {
  // Copying a Value does not add a count. These locals stay usable for the bits_equal checks
  // below, while the count that came with each of them moves into the pack.
  Value a = fresh(), b = fresh(), sep = fresh();
  BoundArgs<4> bound(sig::kPrint);
  auto kw = KwargsValues::from_names({{interns.intern("sep"), sep}});
  ASSERT_TRUE(
      bind_native_args(bound, ArgValues::args_kwargs({a, b}, std::move(kw)), heap, interns));
  // print has no slot for positional values, so both land in the surplus vector in call order, and
  // slot 0 belongs to the keyword sep.
  ASSERT_EQ(bound.rest.extra_positional.size(), 2u);
  EXPECT_TRUE(bound.rest.extra_positional[0].bits_equal(a));
  EXPECT_TRUE(bound.rest.extra_positional[1].bits_equal(b));
  EXPECT_TRUE(bound.slots[0].bits_equal(sep));
  // A parameter that the call did not give stays unset instead of being filled with a default by
  // the binder.
  EXPECT_FALSE(bound.is_set(1));
  bound.release(heap);
  expect_counts_restored("print(1, 2, sep='')");
}

// The name 'source' belongs to the parameter that fills slot 0, but it can be given only by
// position. A keyword of that name is therefore neither a duplicate nor an error and is kept as an
// ordinary surplus entry.
TEST_F(Binder, DictKeepsUnmatchedKeywordsIncludingThePositionalOnlyName) {
  Value src = fresh(), va = fresh(), vs = fresh();
  BoundArgs<1> bound(sig::kDict);
  auto kw = KwargsValues::from_names({{interns.intern("a"), va}, {interns.intern("source"), vs}});
  ASSERT_TRUE(bind_native_args(bound, ArgValues::args_kwargs({src}, std::move(kw)), heap, interns));
  EXPECT_TRUE(bound.slots[0].bits_equal(src));
  ASSERT_EQ(bound.rest.extra_keywords.size(), 2u);
  // The key is stored as an interned string. For this one-character name the id equals the
  // character code, so it can be written without asking interns. The order of the call is kept,
  // with 'a' before 'source'.
  EXPECT_TRUE(bound.rest.extra_keywords[0].first.bits_equal(Value::intern_string(StringId{'a'})));
  EXPECT_TRUE(bound.rest.extra_keywords[0].second.bits_equal(va));
  EXPECT_TRUE(bound.rest.extra_keywords[1].second.bits_equal(vs));
  bound.release(heap);
  expect_counts_restored("dict(x, a=1, source=2)");
}

TEST_F(Binder, DictShapedKeywordsBindInInsertionOrder) {
  Value v1 = fresh(), v2 = fresh();
  BoundArgs<2> bound(sig::kRound);
  // The entries are deliberately in the opposite order to the parameters: ndigits comes first here
  // but is the second parameter of round.
  std::vector<KwargsValues::DictEntry> entries = {
      {Value::intern_string(interns.intern("ndigits")), v1, 0},
      {Value::intern_string(interns.intern("number")), v2, 0}};
  auto kw = KwargsValues::from_dict(std::move(entries), {0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(bind_native_args(bound, ArgValues::kwargs(std::move(kw)), heap, interns));
  // Each value goes to the slot of its name and not to its place in the dict, so v2, given second
  // as number, is in slot 0 and v1 is in slot 1.
  EXPECT_TRUE(bound.slots[0].bits_equal(v2));
  EXPECT_TRUE(bound.slots[1].bits_equal(v1));
  bound.release(heap);
  expect_counts_restored("round(**{'ndigits': 1, 'number': 2})");
}

TEST_F(Binder, FastPathsFillSlotsInOrder) {
  Value a = fresh(), b = fresh();
  BoundArgs<2> bound(sig::kRound);
  // Uses the two-value form directly, which has no keyword part. Nothing can be deferred, as the
  // check on rest.deferred confirms.
  ASSERT_TRUE(bind_native_args(bound, ArgValues::two(a, b), heap, interns));
  EXPECT_TRUE(bound.slots[0].bits_equal(a));
  EXPECT_TRUE(bound.slots[1].bits_equal(b));
  EXPECT_FALSE(bound.rest.deferred);
  bound.release(heap);
  expect_counts_restored("round(a, b)");
}

// The record owns what binding stored in it: leaving its scope releases every slot still set
// and the surplus values exactly once, whether the body took slots, released the record early,
// or the binding failed.
TEST_F(Binder, RecordReleasesWhatItStillHoldsOnLeavingScope) {
  // Each row sets how much of the release is left to the record: all of it, all but slot 0, or
  // nothing after an early release. The rows with an error text leave the body before either flag
  // is looked at.
  struct Row {
    const char* source;
    const FromArgsSpec* spec;
    int positional;
    std::vector<Kw> keywords;
    bool take_first;     // the body takes slot 0 and releases it itself
    bool release_early;  // the body calls release() before the record goes
    const char* error;   // what bind_checked reports ("" for success)
  };
  const Row rows[] = {
      {"print(a, b, sep=c)", &sig::kPrint, 2, {{"sep"}}, false, false, ""},
      {"round(a, b)", &sig::kRound, 2, {}, false, false, ""},
      {"round(a, b), number taken", &sig::kRound, 2, {}, true, false, ""},
      {"round(a, b), released early", &sig::kRound, 2, {}, false, true, ""},
      {"round(a, b), taken and released early", &sig::kRound, 2, {}, true, true, ""},
      {"dict(x, a=1)", &sig::kDict, 1, {{"a"}}, false, false, ""},
      {"round()", &sig::kRound, 0, {}, false, false,
       "round() missing required argument 'number' (pos 1)"},
      {"round(a, b, c)", &sig::kRound, 3, {}, false, false,
       "round() takes at most 2 arguments (3 given)"},
      {"round(a, x=b)", &sig::kRound, 1, {{"x"}}, false, false,
       "round() got an unexpected keyword argument 'x'"},
  };
  for (const Row& r : rows) {
    // Borrows Call only to reuse pack. The error type and text given here are not read, and
    // r.error is compared instead.
    Call c{r.source, r.spec, r.positional, r.keywords, TE, ""};
    ArgValues args = pack(c);
    std::optional<RunError> err;
    // A template because each branch below has a record of another size. It moves args out, so it
    // may be called only once per row.
    auto bind = [&]<std::size_t N>(BoundArgs<N>& bound) {
      // bind_checked reports in one call what run puts together by hand: round() must give the
      // missing argument and round(a, x=b) the unknown keyword. On failure the record is left as
      // it is, and its own cleanup has to deal with what it holds.
      if (auto ok = bind_checked(bound, std::move(args), heap, interns); !ok) {
        err = std::move(ok.error());
        return;
      }
      // take hands the count of slot 0 to the caller, who must release it. The record then has to
      // treat the slot as empty, or the value would be released twice.
      if (r.take_first) heap.release(bound.take(0));
      // Leaving the scope after this must not release again. In the row with both flags set, this
      // call has to skip slot 0 and release only slot 1.
      if (r.release_early) bound.release(heap);
    };
    // Each record lives in the block of its branch, so it is destroyed before the counts are
    // checked below. Declared outside the branches, it would still hold its values at that point.
    if (r.spec->param_count == 1) {
      BoundArgs<1> bound(*r.spec);
      bind(bound);
    } else if (r.spec->param_count == 2) {
      BoundArgs<2> bound(*r.spec);
      bind(bound);
    } else {
      // Among these rows only print gets here. A row with a spec of another size would need its
      // own branch.
      BoundArgs<4> bound(*r.spec);
      bind(bound);
    }
    EXPECT_EQ(err ? err->message() : "", r.error) << r.source;
    expect_counts_restored(r.source);
  }
}

// Asks for the text straight from a spec and an index, with no binding done. The index counts from
// 0 and the position in the text from 1, so index 2 of date reads "(pos 3)". The wording also
// depends on the style of the signature and on whether the parameter is keyword-only.
TEST(BindNative, MissingArgumentTextByStyleAndPosition) {
  struct Row {
    const FromArgsSpec* spec;
    std::size_t i;
    const char* text;
  };
  const Row rows[] = {
      {&sig::kDate, 2, "function missing required argument 'day' (pos 3)"},
      {&sig::kRound, 0, "round() missing required argument 'number' (pos 1)"},
      {&sig::kRemove, 1, "remove() missing 1 required keyword-only argument: 'dir_fd'"},
      {&sig::kIsclose, 3, "isclose() missing 1 required positional argument: 'abs_tol'"},
  };
  for (const Row& r : rows) EXPECT_EQ(arg_binding_error_for_param(*r.spec, r.i).message(), r.text);
  // round has two parameters, so index 2 is one past the end. That is a mistake in the calling
  // code and not in the user's call, hence an exception and not a returned RunError.
  EXPECT_THROW(arg_binding_error_for_param(sig::kRound, 2), InternalFault);
}

// Takes the first one, two and three names of one array, since each length has its own wording:
// two names are joined by "and" without a comma, and three have a comma before "and" as well.
TEST(BindNative, JoinedNames) {
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(join_names_quoted(std::span(three, 1)), "'a'");
  EXPECT_EQ(join_names_quoted(std::span(three, 2)), "'a' and 'b'");
  EXPECT_EQ(join_names_quoted(three), "'a', 'b', and 'c'");
}

}  // namespace
}  // namespace qor::interp
