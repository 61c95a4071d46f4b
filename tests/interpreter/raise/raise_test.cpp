// Raise and assertion records and the traceback operations of unwinding.

#include "qor/interpreter/vm/raise.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "interpreter/repr/protocol_fixture.hpp"
#include "qor/interpreter/core/intern.hpp"

namespace qor::interp {
namespace {

using testing::ProtocolFixture;

// Checks how errors are raised and how their tracebacks grow while frames unwind. The site helper
// makes a one-byte source range whose start byte serves as a label, and chain flattens the linked
// frames into text, so a whole traceback compares as one string such as "fn@10:h g@20:s". The
// tests build an error from a raised value, a failed assertion or directly, then add entries from
// the failing frame outwards, since each caller is linked as the parent of the entry before it.
// The last test covers the debug text of the finished record.
RaiseSite site(uint32_t start, std::optional<StringId> name) {
  return RaiseSite{CodeRange{StringId{10000}, start, start + 1}, name};
}

// The frame names and caret flags of a chain, innermost first: "f:h <module>:s".
std::string chain(const ExceptionRaise& r, const Interns& interns) {
  std::string out;
  // Frames link from callee to caller through parent, so this runs from the innermost outwards. A
  // record without a frame gives an empty string.
  for (const RawStackFrame* f = r.frame.get(); f; f = f->parent.get()) {
    if (!out.empty()) out += ' ';
    // The name is looked up in the given Interns, so sites must use ids made by that same table.
    // The number after @ is the start byte passed to site.
    out += f->frame_name ? std::string(interns.get_str(*f->frame_name)) : "?";
    out += fmt::format("@{}", f->position.start_byte);
    out += f->hide_caret ? ":h" : ":s";
  }
  return out;
}

TEST(Raise, WhatCanBeRaised) {
  ProtocolFixture f;
  StringId fn = f.interns.intern("fn");
  Value obj = f.alloc(ExceptionObjData{SimpleException(ExcType::KeyError, "k")});
  // An empty message means that a bare exception class was raised, with no argument. Values that
  // are not exceptions do not make raise_value fail: they produce a TypeError as the raised error.
  struct Case {
    Value v;
    ExcType kind;
    std::optional<std::string> message;
  } cases[] = {
      {Value::builtin(Builtins::of_exc_type(ExcType::ValueError)), ExcType::ValueError,
       std::nullopt},
      {Value::builtin(Builtins::of_type(Type::exception(ExcType::OSError))), ExcType::OSError,
       std::nullopt},
      {obj, ExcType::KeyError, "k"},
      {Value::from_int(5), ExcType::TypeError, "exceptions must derive from BaseException"},
      {Value::builtin(Builtins::of_type(Type::of(TypeKind::Int))), ExcType::TypeError,
       "exceptions must derive from BaseException"},
  };
  for (const Case& c : cases) {
    RunError e = raise_value(f.heap, c.v, site(7, fn));
    EXPECT_EQ(e.kind(), RunError::Kind::Exc);
    EXPECT_EQ(e.exc_type(), c.kind);
    EXPECT_EQ(e.raise().exc.arg, c.message);
    // The record and its frame each have a caret flag. Raising leaves the record's flag clear but
    // hides the caret on the innermost entry, which is the :h below.
    EXPECT_FALSE(e.raise().hide_caret);
    EXPECT_EQ(chain(e.raise(), f.interns), "fn@7:h");
  }
  // The object is copied, not kept: changing it afterwards leaves the raised record alone.
  RunError e = raise_value(f.heap, obj, site(0, fn));
  // Alters the heap object after the raise. If the record still referred to it, the message would
  // now read "changed".
  std::get<ExceptionObjData>(f.heap.get_mut(obj.as_ref())).exc.arg = "changed";
  EXPECT_EQ(e.message(), "k");
}

TEST(Raise, AssertionTexts) {
  ProtocolFixture f;
  // The left side arrives as ready text and the right side as a value shown by its repr. The
  // number selects the operator: 0 gives == here and 9 gives "not in" below.
  auto text = assert_compare_text(f.cx, f.list({Value::from_int(1), f.istr("a")}), 0, "x", 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x == [1, 'a']");
  // The limit counts characters of the value's repr, not of the whole text: the opening quote and
  // nine z's make 10, then an ellipsis replaces the rest.
  text = assert_compare_text(f.cx, f.str(std::string(50, 'z')), 9, "k", 10);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "k not in 'zzzzzzzzz\xe2\x80\xa6");
  HeapId cls = f.make_class("Bad");
  f.bind(cls, "__repr__", f.function("__repr__", [](NativeCallArgs) {
    return std::expected<Value, RunError>(
        std::unexpected(RunError::exc(ExcType::ValueError, "no repr")));
  }));
  // A __repr__ that raises makes the text itself fail. The error is kept, because a case below
  // feeds it to assert_failed_error.
  auto failed = assert_compare_text(f.cx, f.instance(cls), 2, "a", 100);
  ASSERT_FALSE(failed);

  RaiseSite s = site(3, f.interns.intern("<module>"));
  // The outcome has three states: a text to show, no text at all, or the error met while making
  // the text.
  struct Case {
    std::expected<std::optional<std::string>, RunError> outcome;
    RunError::Kind kind;
    ExcType exc;
    std::optional<std::string> message;
  };
  std::vector<Case> cases;
  cases.push_back({std::optional<std::string>("x == 1"), RunError::Kind::Exc,
                   ExcType::AssertionError, "assert x == 1"});
  cases.push_back(
      {std::optional<std::string>(), RunError::Kind::Exc, ExcType::AssertionError, std::nullopt});
  // The ValueError from __repr__ does not replace the assertion: the result is an AssertionError
  // without a message.
  cases.push_back({std::unexpected(std::move(failed.error())), RunError::Kind::Exc,
                   ExcType::AssertionError, std::nullopt});
  // An uncatchable error must win over the assertion, so it passes through with its kind, type and
  // message intact.
  cases.push_back({std::unexpected(RunError::uncatchable(ExcType::MemoryError, "memory")),
                   RunError::Kind::UncatchableExc, ExcType::MemoryError, "memory"});
  for (Case& c : cases) {
    RunError e = assert_failed_error(std::move(c.outcome), s);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.exc_type(), c.exc);
    EXPECT_EQ(e.raise().exc.arg, c.message);
    if (c.kind == RunError::Kind::Exc) {
      EXPECT_EQ(chain(e.raise(), f.interns), "<module>@3:h");
    }
  }
  RunError internal = assert_failed_error(std::unexpected(RunError::internal("broken")), s);
  EXPECT_EQ(internal.kind(), RunError::Kind::Internal);
  EXPECT_EQ(internal.message(), "broken");
}

TEST(Raise, UnwindingBuildsTheChainInnermostFirst) {
  Interns interns;
  StringId fn = interns.intern("fn"), g = interns.intern("g"), mod = interns.intern("<module>");
  // An error raised without entry gets one with the record's caret flag; the callers follow.
  RunError e = RunError::exc(ExcType::ValueError, "v", true);
  // The entry is hidden because the error was created with its caret flag set. The second call
  // must change nothing, so 99 never appears in the chain.
  ensure_innermost_entry(e, site(10, fn));
  ensure_innermost_entry(e, site(99, fn));  // already has one
  add_caller_entry(e.raise(), site(20, g));
  add_caller_entry(e.raise(), site(30, mod));
  EXPECT_EQ(chain(e.raise(), interns), "fn@10:h g@20:s <module>@30:s");
  // An innermost entry without a frame name takes the caller's name instead of a new entry.
  RunError n = RunError::exc(ExcType::KeyError, std::nullopt);
  // Builds a nameless entry by hand. Adding the caller fills in the name and clears the caret flag
  // but keeps start byte 5, so 40 does not appear.
  n.raise().frame = std::make_unique<RawStackFrame>();
  n.raise().frame->hide_caret = true;
  n.raise().frame->position.start_byte = 5;
  add_caller_entry(n.raise(), site(40, mod));
  EXPECT_EQ(chain(n.raise(), interns), "<module>@5:s");
  // No entry yet: the caller's becomes the innermost.
  RunError u = RunError::uncatchable(ExcType::TimeoutError, "t");
  add_caller_entry(u.raise(), site(50, mod));
  EXPECT_EQ(chain(u.raise(), interns), "<module>@50:s");
  // Internal failures carry no traceback.
  RunError i = RunError::internal("x");
  ensure_innermost_entry(i, site(1, fn));
  EXPECT_FALSE(i.raise().frame);
  // One unwinding through many frames appends each caller in constant time; the long chain
  // is copied and released without recursion.
  RunError big = RunError::exc(ExcType::RecursionError, "r");
  // The error has no entry yet, so the first add creates the innermost one, named fn, and the
  // later ones follow it as callers.
  CallerEntryAppender append(big.raise());
  for (int k = 0; k < 200'000; ++k) append.add(site(k, k == 0 ? fn : g));
  add_caller_entry(big.raise(), site(7, mod));
  std::size_t length = 0;
  const RawStackFrame* last = nullptr;
  // Stops with last on the outermost frame. The expected length is the 200,000 appended entries
  // plus the one for mod.
  for (const RawStackFrame* x = big.raise().frame.get(); x; x = x->parent.get(), ++length) last = x;
  EXPECT_EQ(length, 200'001u);
  EXPECT_EQ(last->frame_name, mod);
  RunError copy = RunError::exc(ExcType::RecursionError, "r");
  // Nothing is asserted about the copy. The check is that cloning this chain, and freeing both
  // chains at the end of the test, does not exhaust the stack.
  copy.raise().frame = std::make_unique<RawStackFrame>(big.raise().frame->clone());
}

TEST(Raise, DiagnosticForm) {
  RunError e = RunError::exc(ExcType::JsonDecodeError, "bad \"x\"");
  // The ids need not exist in any table, because the debug form prints their numbers instead of
  // looking up names.
  add_caller_entry(e.raise(), RaiseSite{CodeRange{StringId{10000}, 1, 4}, StringId{1001}});
  add_caller_entry(e.raise(), RaiseSite{CodeRange{StringId{10000}, 9, 12}, std::nullopt});
  // Each frame prints its parent before its own caret flag, so the three flags at the end belong
  // to the outer frame, the inner frame and the record, in that order.
  EXPECT_EQ(run_error_fmt_debug(e),
            "Exc(ExceptionRaise { exc: SimpleException { exc_type: JsonDecodeError, arg: "
            "Some(\"bad \\\"x\\\"\"), data: None }, frame: Some(RawStackFrame { position: "
            "CodeRange{filename: StringId(10000), start_byte: 1, end_byte: 4}, frame_name: "
            "Some(StringId(1001)), parent: Some(RawStackFrame { position: CodeRange{filename: "
            "StringId(10000), start_byte: 9, end_byte: 12}, frame_name: None, parent: None, "
            "hide_caret: false }), hide_caret: false }), hide_caret: false })");
  EXPECT_EQ(run_error_fmt_debug(RunError::internal("oops")), "Internal(\"oops\")");
}

}  // namespace
}  // namespace qor::interp
