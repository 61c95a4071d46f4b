#pragma once
// Compiles program text through the whole front end and renders the result for goldens.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qor/interpreter/bytecode/compile.hpp"
#include "qor/interpreter/bytecode/disasm.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"

namespace qor::interp::test {

struct Compiled {
  Interns interns;
  std::optional<CompiledModule> module;
  std::optional<CompileError> error;
  std::string front_end_error;  // the program did not get to the compiler

  bool ok() const { return module.has_value(); }
  const Code& code() const { return *module->code; }
  const Code& function(std::size_t i) const { return *module->functions.at(i).code; }
  // The module code's instructions with names.
  std::string listing() const {
    if (!module) return "no code: " + why();
    return qor::interp::listing(code(), &interns, module->slot_names);
  }
  std::string listing(std::size_t fn) const {
    if (!module) return "no code: " + why();
    return qor::interp::listing(function(fn), &interns, module->slot_names);
  }
  std::string disassembly(std::optional<std::size_t> fn = std::nullopt) const {
    if (!module) return "no code: " + why();
    return disassemble(fn ? function(*fn) : code(), &interns, module->slot_names);
  }
  std::string why() const { return error ? error->message : front_end_error; }
};

// `setup` may intern strings before the program is read (to place a name at a chosen id).
template <class Setup>
Compiled compile_text(const std::string& src, Setup setup) {
  Compiled out;
  setup(out.interns);
  auto converted = parse_module(src, "<qor>", out.interns);
  if (!converted) {
    out.front_end_error = "convert error: " + converted.error().message;
    return out;
  }
  NameMap names;
  auto prepared = prepare_module(std::move(*converted), names, out.interns);
  if (!prepared) {
    out.front_end_error = "prepare error: " + prepared.error().message;
    return out;
  }
  auto compiled = compile_module(*prepared, names, out.interns);
  if (compiled)
    out.module = std::move(*compiled);
  else
    out.error = std::move(compiled.error());
  return out;
}

inline Compiled compile_text(const std::string& src) {
  return compile_text(src, [](Interns&) {});
}

}  // namespace qor::interp::test
