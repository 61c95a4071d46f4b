// Fuzz target: one host request body as the worker decodes it. A decoded request must re-encode
// to bytes that decode again to the same bytes. Byte 0 also picks a suspended run for the body to
// answer, as the worker's loop does: none, a name lookup, an OS call, or an external function
// call; an answer the decoder takes resumes that run, which then ends under small limits without
// an internal error.

#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "run_oracle.hpp"

namespace {

using namespace qor::interp;

// The programs that stop at each kind of event, and the external function the third calls.
constexpr const char* kPrograms[] = {"print(undefined_name)\n", "open('a.txt').read()\n",
                                     "f(1, k=[2.5, 'x'])\n"};

void finish(ProgressEvent ev, PrintWriter& print) {
  for (int events = 0; !ev.is_final() && events < 16; ++events) {
    answer::Error stop{ExcType::RuntimeError, "stop", {}};
    ev = resume_with_exception(std::move(ev), std::move(stop), print);
  }
  qor::fuzz::check_final_event(ev, "an answered run ended in an internal error");
}

}  // namespace

QOR_FUZZ_TARGET(host_request) {
  using namespace qor::host;
  if (size == 0) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  auto request = decode_worker_request(body);
  if (request) {
    std::vector<std::uint8_t> bytes = encode_worker_request(*request);
    auto again = decode_worker_request(bytes);
    if (!again || encode_worker_request(*again) != bytes) {
      qor::fuzz::fuzz_fail("a decoded request does not re-encode to itself");
    }
  }
  unsigned pick = data[0] % 4;
  if (pick == 0) return 0;

  static const std::string kInputs[] = {"f"};
  auto prepared = prepare_program(kPrograms[pick - 1], kWorkerScriptName, kInputs);
  if (!prepared) qor::fuzz::fuzz_fail("a fixed program did not prepare");
  std::vector<PlumoObject> inputs;
  inputs.push_back(PlumoObject(plumo::Function{"f", std::nullopt}));
  ResourceLimits limits;
  limits.max_memory = std::size_t{32} << 20;
  limits.time_limit = qor::interp::Duration{0, 200'000'000};
  PrintWriter print = PrintWriter::discard();
  ProgressEvent ev = start_run(std::move(*prepared), std::move(inputs), limits, print);
  if (ev.is_final()) qor::fuzz::fuzz_fail("a fixed program did not suspend");
  auto answer = decode_run_answer(ev, body);
  if (!answer) return 0;
  finish(resume_with_answer(std::move(ev), std::move(*answer), print), print);
  return 0;
}
