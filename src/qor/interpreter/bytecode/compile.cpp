/*
 * Joins the front end to the compiler: one function turns a prepared module into a shareable
 * compiled module, the other turns a compile error's byte span into a traceback frame.
 */
#include "qor/interpreter/bytecode/compile.hpp"

#include "qor/interpreter/bytecode/compiler.hpp"
#include "qor/interpreter/bytecode/verify.hpp"
#include "qor/try.hpp"

namespace qor::interp {

std::expected<CompiledModule, CompileError> compile_module(const Block& body, const NameMap& names,
                                                           const Interns& interns) {
  CompiledModule out;
  out.slot_names = names.names();
  // Reads the slot names copied just above and fills out.functions as it goes; on an error, out is
  // dropped together with whatever functions it already holds.
  auto code = QOR_TRY(compile_module(body, out.slot_names, interns, out.functions));
  out.namespace_size = static_cast<uint16_t>(out.slot_names.size());
  verify_bytecode(code);
  // Verification comes first because the code is immutable and shared from here on.
  out.code = std::make_shared<const Code>(std::move(code));
  return out;
}

FrontEndException compile_error_to_exception(const CompileError& e, std::string_view script_name,
                                             std::string_view text) {
  SourceMap map(text);
  // The error carries byte offsets only, so the source text is needed to get the start, end and
  // preview line.
  SpanLocation loc = map.span_location(e.position.start_byte, e.position.end_byte);
  FrontEndException out;
  out.kind = e.kind;
  out.message = e.message;
  out.frame.filename = std::string(script_name);
  out.frame.start = loc.start;
  out.frame.end = loc.end;
  out.frame.preview_line = loc.preview;
  out.frame.hide_caret = e.kind == ExcType::ModuleNotFoundError;
  out.frame.hide_frame_name = e.kind == ExcType::SyntaxError;
  return out;
}

}  // namespace qor::interp
