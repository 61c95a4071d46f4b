/*
 * Builds the error records for raise statements and failed assertions, extends their tracebacks
 * during unwinding, and renders them as diagnostic text. A traceback is a singly linked chain: the
 * record owns the innermost entry, and each entry owns its caller through the parent pointer. New
 * exceptions start with one entry at the raise site, and callers are then attached at the outer
 * end. The rendering walks the same chain twice, once for the opening parts and once for the
 * closing ones.
 */
#include "qor/interpreter/vm/raise.hpp"

#include <fmt/format.h>

#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The parent stays null, so a new entry can start a chain or become its outer end.
std::unique_ptr<RawStackFrame> entry_at(const RaiseSite& site, bool hide_caret) {
  auto frame = std::make_unique<RawStackFrame>();
  frame->position = site.position;
  frame->frame_name = site.frame_name;
  frame->hide_caret = hide_caret;
  return frame;
}

RunError raised(SimpleException exc, const RaiseSite& site) {
  // The exception type given here is only a placeholder; the next line replaces the whole
  // exception.
  RunError e = RunError::exc(ExcType::Exception, std::nullopt);
  e.raise().exc = std::move(exc);
  e.raise().frame = entry_at(site, true);
  return e;
}

// A text in quoted diagnostic form.
std::string debug_text(std::string_view s) {
  // For example, a"b becomes "a\"b" with the outer quotes included. Characters without a case
  // below are copied unchanged.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string debug_sid(std::optional<StringId> id) {
  return id ? fmt::format("Some(StringId({}))", raw(*id)) : "None";
}

// The opening parts of a traceback chain down to its "None"; `debug_closings` gives the parts
// that close the entries again, outermost first. Both walk the chain without recursion.
std::string debug_frames(const RawStackFrame* f) {
  std::string out;
  for (; f; f = f->parent.get()) {
    out += fmt::format(
        "Some(RawStackFrame {{ position: CodeRange{{filename: StringId({}), start_byte: {}, "
        "end_byte: {}}}, frame_name: {}, parent: ",
        raw(f->position.filename), f->position.start_byte, f->position.end_byte,
        debug_sid(f->frame_name));
  }
  return out + "None";
}

std::string debug_closings(const RawStackFrame* f) {
  std::vector<bool> flags;
  for (; f; f = f->parent.get()) flags.push_back(f->hide_caret);
  std::string out;
  // The flags were collected innermost first, but nested text closes from the outside of the call
  // chain: for inner entry A with parent B, the flag of B is written before that of A.
  for (auto it = flags.rbegin(); it != flags.rend(); ++it) {
    out += fmt::format(", hide_caret: {} }})", *it ? "true" : "false");
  }
  return out;
}

}  // namespace

RunError raise_value(const Heap& heap, const Value& v, const RaiseSite& site) {
  // An exception class can arrive in two forms, as an exception-type builtin or as a type builtin
  // of exception kind; both give a fresh exception without an argument.
  if (v.is(ValueKind::Builtin)) {
    Builtins b = v.as_builtin();
    if (b.kind == Builtins::Kind::ExcType)
      return raised(SimpleException(b.exc_type, std::nullopt), site);
    if (b.kind == Builtins::Kind::Type && b.type.kind == TypeKind::Exception) {
      return raised(SimpleException(b.type.exc_type(), std::nullopt), site);
    }
  }
  if (v.is_ref()) {
    if (const auto* e = std::get_if<ExceptionObjData>(&heap.get(v.as_ref()))) {
      // The record gets its own clone, so the object on the heap keeps its exception and can be
      // raised again.
      return raised(e->exc.clone(), site);
    }
  }
  return raised(SimpleException(ExcType::TypeError, "exceptions must derive from BaseException"),
                site);
}

RunError assertion_error(std::optional<std::string> message, const RaiseSite& site) {
  return raised(SimpleException(ExcType::AssertionError, std::move(message)), site);
}

std::expected<std::string, RunError> assert_compare_text(const ValueContext& cx, const Value& right,
                                                         uint8_t op, std::string_view left_text,
                                                         std::size_t budget) {
  static constexpr std::string_view kOps[] = {"==", "!=", "<",      "<=", ">",
                                              ">=", "is", "is not", "in", "not in"};
  // The code indexes the table of ten operators, so it is checked first. Code 8 with left text "x"
  // and a right repr of "[1]" gives "x in [1]".
  if (op >= std::size(kOps)) throw InternalFault("comparison operator code out of range");
  auto text = QOR_TRY(repr_text(cx, right, budget));
  return fmt::format("{} {} {}", left_text, kOps[op], text);
}

RunError assert_failed_error(std::expected<std::optional<std::string>, RunError> outcome,
                             const RaiseSite& site) {
  if (!outcome) {
    // An ordinary exception raised while describing the failure must not hide the failed
    // assertion, so it is dropped below; any other kind takes precedence and is passed on.
    if (outcome.error().kind() != RunError::Kind::Exc) return std::move(outcome.error());
    return assertion_error(std::nullopt, site);
  }
  if (!*outcome) return assertion_error(std::nullopt, site);
  return assertion_error(fmt::format("assert {}", **outcome), site);
}

void ensure_innermost_entry(RunError& error, const RaiseSite& site) {
  // An internal failure is left without a traceback, so the raise record is not touched for it.
  if (error.kind() == RunError::Kind::Internal) return;
  ExceptionRaise& r = error.raise();
  // An existing entry is kept, so calling this again while unwinding further does not move the
  // place of the raise.
  if (!r.frame) r.frame = entry_at(site, r.hide_caret);
}

// With no entry yet the pointer stays null, and the first added caller sets it.
CallerEntryAppender::CallerEntryAppender(ExceptionRaise& raise) : raise_(raise) {
  outermost_ = raise.frame.get();
  while (outermost_ && outermost_->parent) outermost_ = outermost_->parent.get();
}

void CallerEntryAppender::add(const RaiseSite& caller) {
  if (!raise_.frame) {
    raise_.frame = entry_at(caller, false);
    outermost_ = raise_.frame.get();
    return;
  }
  // No entry is added here: the innermost one keeps its own position and borrows only the name. If
  // the caller has no name either, the entry stays nameless and the next caller is tried.
  if (!raise_.frame->frame_name) {
    raise_.frame->frame_name = caller.frame_name;
    raise_.frame->hide_caret = false;
    return;
  }
  outermost_->parent = entry_at(caller, false);
  // The end pointer must follow each append; otherwise the next caller would overwrite this parent
  // link and destroy the entry just added.
  outermost_ = outermost_->parent.get();
}

void add_caller_entry(ExceptionRaise& raise, const RaiseSite& caller) {
  CallerEntryAppender(raise).add(caller);
}

std::string run_error_fmt_debug(const RunError& error) {
  if (error.kind() == RunError::Kind::Internal) {
    return fmt::format("Internal({})", debug_text(error.message()));
  }
  const ExceptionRaise& r = error.raise();
  const SimpleException& e = r.exc;
  std::string exc = fmt::format("SimpleException {{ exc_type: {}, arg: {}, data: {} }}",
                                exc_type_variant_name(e.exc_type),
                                e.arg ? "Some(" + debug_text(*e.arg) + ")" : std::string("None"),
                                e.data ? "Some(..)" : "None");
  // Both helpers must be given the same chain, so that each opened entry gets exactly one closing
  // part.
  return fmt::format("{}(ExceptionRaise {{ exc: {}, frame: {}{}, hide_caret: {} }})",
                     error.kind() == RunError::Kind::Exc ? "Exc" : "UncatchableExc", exc,
                     debug_frames(r.frame.get()), debug_closings(r.frame.get()),
                     r.hide_caret ? "true" : "false");
}

}  // namespace qor::interp
