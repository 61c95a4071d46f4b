// Fuzz target: the front end on any program text (bytes as they come, UTF-8 or not): tokenizer,
// parser, conversion into the interpreter's tree and name preparation. A refusal becomes the
// one exception record a front-end error gives, with a message; nothing else may come out.

#include "fuzz_target.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"

namespace {

void check_refusal(const qor::interp::ParseConvertError& e, std::string_view text) {
  qor::interp::FrontEndException x = qor::interp::convert_parse_errors(e, "<qor>", text);
  if (x.message.empty()) qor::fuzz::fuzz_fail("a front-end refusal without a message");
  if (x.frame.filename != "<qor>") qor::fuzz::fuzz_fail("a front-end refusal elsewhere", x.message);
}

}  // namespace

QOR_FUZZ_TARGET(front) {
  using namespace qor::interp;
  std::string_view text = qor::fuzz::as_text({data, size});
  Interns interns;
  auto parsed = parse_module(text, "<qor>", interns);
  if (!parsed) {
    check_refusal(parsed.error(), text);
    return 0;
  }
  NameMap names;
  auto prepared = prepare_module(std::move(*parsed), names, interns);
  if (!prepared) check_refusal(prepared.error(), text);
  return 0;
}
