#pragma once
// The compiler's entry from the front end: the compiled module of a prepared program,
// and the exception a compile error becomes.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/front/prepare.hpp"

namespace qor::interp {

// A compiled program: the module's code, the table of its functions, lambdas and class bodies,
// and the module's slot table (the name of each module slot).
struct CompiledModule {
  SharedCode code;
  FunctionTable functions;
  std::vector<StringId> slot_names;
  uint16_t namespace_size = 0;
};

// Compiles the prepared module body against the module's name map. A map of more than 65535
// names is refused; on error nothing compiled remains.
std::expected<CompiledModule, CompileError> compile_module(const Block& body, const NameMap& names,
                                                           const Interns& interns);

// The exception a compile error becomes: its kind and message, with one traceback entry at the
// error's span (frame name hidden for SyntaxError, caret hidden for ModuleNotFoundError).
FrontEndException compile_error_to_exception(const CompileError& e, std::string_view script_name,
                                             std::string_view text);

}  // namespace qor::interp
