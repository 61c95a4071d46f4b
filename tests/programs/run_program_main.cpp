// qor-run-program [--time-limit=SECONDS] FILE.py: runs one program exactly as the corpus test
// does and prints what the test compares with FILE.expected (the print output, then the uncaught
// exception line). Exits 0 when the program completed, 1 when it ended with an exception, 2 on a
// usage error. The time limit (a decimal number of seconds) replaces the corpus limit, for
// measuring how close to its limit a long program ends.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include "program_runner.hpp"

int main(int argc, char** argv) {
  std::optional<std::chrono::nanoseconds> limit;
  int at = 1;
  if (argc == 3 && std::string_view(argv[1]).starts_with("--time-limit=")) {
    char* end = nullptr;
    const char* text = argv[1] + std::strlen("--time-limit=");
    double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
      std::cerr << "qor-run-program: bad time limit " << text << "\n";
      return 2;
    }
    limit = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    at = 2;
  }
  if (argc != at + 1) {
    std::cerr << "usage: qor-run-program [--time-limit=SECONDS] FILE.py\n";
    return 2;
  }
  std::filesystem::path path(argv[at]);
  auto source = qor::programs::read_file(path);
  if (!source) {
    std::cerr << "qor-run-program: cannot read " << path << "\n";
    return 2;
  }
  qor::programs::ProgramOutcome got =
      qor::programs::run_program(std::move(*source), path.filename().string(), limit);
  std::cout << got.text();
  std::cout.flush();
  return got.exception ? 1 : 0;
}
