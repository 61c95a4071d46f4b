/*
 * Runs the parser, hands its statements to the converter under a fresh PrepareContext, and turns a
 * failure of either stage into an exception record. Both stages fail with the same error type,
 * whose byte offsets only make sense against the text that was parsed, so convert_parse_errors
 * needs that same text. The rest hands out namespace slots, keeping a vector of names and a hash
 * index in step.
 */
#include "qor/interpreter/front/prepare.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/front/parse.hpp"

namespace qor::interp {

std::string convert_error_message(const ParseConvertError& e) {
  if (e.kind == ParseConvertError::Kind::UnsupportedFeature)
    return "The plumo syntax parser does not yet support " + e.message;
  return e.message;
}

ExcType convert_error_kind(const ParseConvertError& e) {
  switch (e.kind) {
    case ParseConvertError::Kind::Syntax:
      return ExcType::SyntaxError;
    case ParseConvertError::Kind::UnsupportedFeature:
    case ParseConvertError::Kind::Unsupported:
      return ExcType::NotImplementedError;
    case ParseConvertError::Kind::Import:
      return ExcType::ImportError;
  }
  throw qor::InternalFault("ParseConvertError kind out of range");
}

Converted<Block> parse_module(std::string_view text, std::string_view script_name,
                              Interns& interns) {
  // Needed before parsing, because the range of a syntax error already carries the filename id.
  StringId filename = interns.intern(script_name);
  auto parsed = parse_module_source(text);
  if (!parsed)
    return syntax_fail(CodeRange{filename, parsed.error().start, parsed.error().end},
                       std::move(parsed.error().message));
  PrepareContext c;
  c.class_keyword_offsets = std::move(parsed->class_keyword_offsets);
  c.source = text;
  c.interns = &interns;
  c.filename = filename;
  c.depth_budget = kNestingBudget;
  return convert_statements(c, parsed->module->body);
}

FrontEndException convert_parse_errors(const ParseConvertError& e, std::string_view script_name,
                                       std::string_view text) {
  SourceMap map(text);
  SpanLocation loc = map.span_location(e.position.start_byte, e.position.end_byte);
  FrontEndException out;
  out.kind = convert_error_kind(e);
  out.message = convert_error_message(e);
  out.frame.filename = std::string(script_name);
  out.frame.start = loc.start;
  out.frame.end = loc.end;
  out.frame.preview_line = loc.preview;
  out.frame.hide_caret = e.kind == ParseConvertError::Kind::Import;
  out.frame.hide_frame_name = e.kind == ParseConvertError::Kind::Syntax;
  return out;
}

NameMap NameMap::with_capacity(std::size_t n) {
  NameMap m;
  m.names_.reserve(n);
  m.index_.reserve(n);
  return m;
}

std::optional<NamespaceId> NameMap::find(StringId name) const {
  auto it = index_.find(raw(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

NamespaceId NameMap::append(StringId name) {
  // Slots start at 0, so 65535 is the last one handed out.
  if (names_.size() >= kMaxNamesPerScope)
    throw qor::InternalFault("NameMap::append past 65536 names");
  auto slot = static_cast<NamespaceId>(names_.size());
  names_.push_back(name);
  // emplace keeps an existing entry: if a name is appended at slots 0 and 3, find still answers 0
  // while names_ holds both.
  index_.emplace(raw(name), slot);
  return slot;
}

std::string too_many_names_message() {
  return fmt::format("too many distinct names in scope; maximum is {} per scope",
                     kMaxNamesPerScope);
}

Converted<NamespaceId> name_slot_lookup(NameMap& map, StringId name, const CodeRange& at) {
  if (auto slot = map.find(name)) return *slot;
  // A known name resolves even in a full map; a new one becomes a syntax error here, before append
  // would throw InternalFault.
  if (map.names_.size() >= kMaxNamesPerScope) return syntax_fail(at, too_many_names_message());
  return map.append(name);
}

}  // namespace qor::interp
