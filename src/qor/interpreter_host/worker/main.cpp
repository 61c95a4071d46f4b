// qor-plumo-worker: "--version" prints the interpreter version the host checks; "subprocess"
// warms the interpreter up, locks the process down and serves the host's requests over
// descriptors 0 and 1 until the host closes 0 or kills the process.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "qor/interpreter_host/wire_requests.hpp"
#include "qor/interpreter_host/worker/sandbox.hpp"
#include "qor/interpreter_host/worker/serve.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The worker starts with an empty environment, and once locked down it may make none of the
// calls the leak checker needs at exit (a thread, tracing the process): an address-sanitizer
// build of the worker checks its memory accesses, not its leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  using namespace qor::host;
  const std::string_view mode = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--version") {
    std::printf("%.*s\n", static_cast<int>(kWorkerInterpreterVersion.size()),
                kWorkerInterpreterVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (mode != "subprocess") {
    std::fprintf(stderr, "usage: qor-plumo-worker --version | subprocess\n");
    return 2;
  }
  if (!worker::warm_up()) {
    std::fprintf(stderr, "qor-plumo-worker: the warm-up run failed\n");
    return 1;
  }
  worker::prepare_request_input();
  if (auto locked = worker::lock_down_worker(); !locked) {
    std::fprintf(stderr, "qor-plumo-worker: %s\n", locked.error().c_str());
    return 1;
  }
  return worker::serve_requests();
}
