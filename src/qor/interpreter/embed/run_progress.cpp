// Progress events: the exception records the host sees.

#include "qor/interpreter/embed/run_progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/source_map.hpp"
#include "qor/interpreter/front/prepare.hpp"

namespace qor::interp {

std::string RaisedException::summary() const {
  std::string out(exception_kind_name(exc_type));
  if (arg && !arg->empty()) {
    out += ": ";
    out += *arg;
  }
  return out;
}

// Takes the exception by value so its strings can be moved into the record; the single frame is
// copied field by field, and the caret and frame-name flags keep what the front end chose.
RaisedException raised_from_front_end(FrontEndException e) {
  RaisedException r(e.kind, std::move(e.message));
  StackFrame f;
  f.filename = std::move(e.frame.filename);
  f.start = e.frame.start;
  f.end = e.frame.end;
  f.frame_name = std::move(e.frame.frame_name);
  f.preview_line = std::move(e.frame.preview_line);
  f.hide_caret = e.frame.hide_caret;
  f.hide_frame_name = e.frame.hide_frame_name;
  r.traceback.push_back(std::move(f));
  return r;
}

RaisedException internal_error_exception(std::string_view what) {
  return RaisedException(ExcType::RuntimeError, fmt::format("Internal error in plumo: {}", what));
}

RaisedException raised_from_run_error(RunError err, const Interns& interns,
                                      std::string_view program_text) {
  // Tested before `raise()` is read: an internal failure carries only a message, while catchable
  // and uncatchable exceptions both go on below.
  if (err.kind() == RunError::Kind::Internal) return internal_error_exception(err.message());
  ExceptionRaise& raise = err.raise();
  RaisedException r(raise.exc.exc_type, std::move(raise.exc.arg));
  r.data = std::move(raise.exc.data);
  // One line table per file, built at most once for this event; every file of a program is
  // the program text itself.
  std::map<uint32_t, SourceMap> maps;
  // Follows the parent links from the innermost frame outwards; an error without a frame skips the
  // loop, builds no line table and leaves the traceback empty.
  for (const RawStackFrame* raw_frame = raise.frame.get(); raw_frame;
       raw_frame = raw_frame->parent.get()) {
    const CodeRange& pos = raw_frame->position;
    auto it = maps.find(raw(pos.filename));
    if (it == maps.end()) it = maps.emplace(raw(pos.filename), SourceMap(program_text)).first;
    SpanLocation loc = it->second.span_location(pos.start_byte, pos.end_byte);
    StackFrame f;
    f.filename = std::string(interns.get_str(pos.filename));
    f.start = loc.start;
    f.end = loc.end;
    if (raw_frame->frame_name) f.frame_name = std::string(interns.get_str(*raw_frame->frame_name));
    if (loc.start.line == loc.end.line) f.preview_line = std::move(loc.preview);
    f.hide_caret = raw_frame->hide_caret;
    f.hide_frame_name = false;
    r.traceback.push_back(std::move(f));
  }
  // The walk pushed the innermost frame first: for a function called from the module it gives
  // function, module, and the host is promised module, function.
  std::reverse(r.traceback.begin(), r.traceback.end());
  return r;
}

}  // namespace qor::interp
