// qor-run-program FILE.py: runs one program exactly as the corpus test does and prints what the
// test compares with FILE.expected (the print output, then the uncaught exception line). Exits
// 0 when the program completed, 1 when it ended with an exception, 2 on a usage error.

#include <filesystem>
#include <iostream>

#include "program_runner.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qor-run-program FILE.py\n";
    return 2;
  }
  std::filesystem::path path(argv[1]);
  auto source = qor::programs::read_file(path);
  if (!source) {
    std::cerr << "qor-run-program: cannot read " << path << "\n";
    return 2;
  }
  qor::programs::ProgramOutcome got =
      qor::programs::run_program(std::move(*source), path.filename().string());
  std::cout << got.text();
  std::cout.flush();
  return got.exception ? 1 : 0;
}
