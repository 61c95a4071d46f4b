// Program preparation and the run steps: prepare once, start, and resume with each host answer.
// Between two steps the run exists only as data (heap, prepared program, machine snapshot)
// inside the suspended event; the live machine of a step is rebuilt from the snapshot and torn
// down again when the step ends.

#include "qor/interpreter/embed/run.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/compile.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/front/deadline.hpp"
#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

namespace {

// Number of single and double quote characters: a cheap estimate of the string literals.
std::size_t quote_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (c == '\'' || c == '"') ? 1 : 0;
  return n;
}

bool is_none_literal(const ExprNode& e) {
  const auto* c = std::get_if<ex::Constant>(&e.expr);
  return c && std::holds_alternative<lit::None>(c->value);
}

// A final expression statement becomes the module's return value.
void return_final_expression(Block& body) {
  if (body.empty()) return;
  auto* last = std::get_if<st::Expr>(&body.back().v);
  if (!last || is_none_literal(last->value)) return;
  ExprNode value = std::move(last->value);
  body.back().v = st::Return{Box<ExprNode>(std::move(value))};
}

// The front end's work, timed by the deadline installed around it.
std::expected<PreparedProgram, RaisedException> prepare_timed(
    std::string program_text, std::string_view script_name,
    std::span<const std::string> input_names, const PreparationDeadline& deadline) {
  for (const std::string& name : input_names) {
    if (!unicode::is_identifier_utf8(name)) {
      // Like every preparation failure, one entry at the script name; the name has no place
      // in the program text, so the entry has no span to show.
      RaisedException e(ExcType::SyntaxError,
                        fmt::format("Input name {} not a valid identifier", str_repr(name)));
      StackFrame at;
      at.filename = std::string(script_name);
      at.hide_caret = true;
      at.hide_frame_name = true;
      e.traceback.push_back(std::move(at));
      return std::unexpected(std::move(e));
    }
  }
  auto interns = std::make_unique<Interns>(quote_count(program_text) / 2);
  auto front_end_error = [&](const ParseConvertError& e) {
    return std::unexpected(
        raised_from_front_end(convert_parse_errors(e, script_name, program_text)));
  };
  auto parsed = parse_module(program_text, script_name, *interns);
  if (!parsed) return front_end_error(parsed.error());
  NameMap names = NameMap::with_capacity(input_names.size());
  for (const std::string& name : input_names) {
    auto slot = name_slot_lookup(names, interns->intern(name), CodeRange{});
    if (!slot) return front_end_error(slot.error());
  }
  auto prepared = prepare_module(std::move(*parsed), names, *interns);
  if (!prepared) return front_end_error(prepared.error());
  return_final_expression(*prepared);
  auto compiled = compile_module(*prepared, names, *interns);
  if (!compiled) {
    return std::unexpected(raised_from_front_end(
        compile_error_to_exception(compiled.error(), script_name, program_text)));
  }
  PreparedProgram p;
  p.interns = std::move(interns);
  p.functions = std::make_unique<FunctionTable>(std::move(compiled->functions));
  p.module_code = std::move(compiled->code);
  p.namespace_size = compiled->namespace_size;
  p.program_text = std::move(program_text);
  p.repr_budget = kPreparedReprBudget;
  deadline.check();
  p.preparation_time = deadline.elapsed();
  return p;
}

}  // namespace

std::expected<PreparedProgram, RaisedException> prepare_program(
    std::string program_text, std::string_view script_name,
    std::span<const std::string> input_names, std::optional<Duration> time_limit) {
  try {
    PreparationDeadline deadline(time_limit);
    return prepare_timed(std::move(program_text), script_name, input_names, deadline);
  } catch (const PreparationTimeout& t) {
    // The run's own Time error: its text, uncatchable, no traceback entry.
    return std::unexpected(
        RaisedException(ExcType::TimeoutError, ResourceError::time(t.limit, t.elapsed).fmt()));
  }
}

}  // namespace qor::interp
