// Fuzz target: a program text through the whole preparation (front end, name preparation,
// bytecode compilation), with one input name. A refusal is one exception of a front-end kind
// with its single traceback entry, never an internal failure; a compiled module and every code
// object of its function table decodes whole.

#include <string>

#include "fuzz_target.hpp"
#include "qor/interpreter/bytecode/disasm.hpp"
#include "qor/interpreter/bytecode/op.hpp"
#include "qor/interpreter/embed/run.hpp"

QOR_FUZZ_TARGET(compile) {
  using namespace qor::interp;
  static const std::string kInputs[] = {"data"};
  auto prepared = prepare_program(std::string(qor::fuzz::as_text({data, size})), "<qor>", kInputs);
  if (!prepared) {
    const RaisedException& e = prepared.error();
    switch (e.exc_type) {
      case ExcType::SyntaxError:
      case ExcType::NotImplementedError:
      case ExcType::ModuleNotFoundError:
      case ExcType::ImportError:
        break;
      default:
        qor::fuzz::fuzz_fail("a preparation failure of an unexpected kind", e.summary());
    }
    if (e.traceback.size() != 1) qor::fuzz::fuzz_fail("not one traceback entry", e.summary());
    return 0;
  }
  // Every instruction decodes, the last one ending at the end of the code. (The listing is made
  // too, but not searched: the program's own string constants appear in it.)
  auto check = [&](const Code& code) {
    std::string listing = disassemble(code, prepared->interns.get());
    std::size_t at = 0;
    while (at < code.bytecode.size()) {
      auto ins = decode_instruction(code.bytecode, at);
      if (!ins || ins->length == 0) {
        qor::fuzz::fuzz_fail("compiled code that does not decode", listing);
      }
      at += ins->length;
    }
    if (at != code.bytecode.size()) qor::fuzz::fuzz_fail("an instruction past the code", listing);
  };
  check(*prepared->module_code);
  for (const auto& f : *prepared->functions) {
    if (f.code) check(*f.code);
  }
  return 0;
}
