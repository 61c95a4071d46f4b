#pragma once
// Runs one corpus program the way every interpreter test does: in process, through
// prepare_program / start_run / the resume operations, with print() collected into a text
// buffer. What the run produced is rendered as the text an `.expected` file holds.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qor::programs {

struct ProgramOutcome {
  std::string output;                    // everything print() wrote
  std::optional<std::string> exception;  // "ExcType: message" of an uncaught exception
  // The text compared with the `.expected` file: the output, then the exception line.
  std::string text() const;
};

// Runs a program text under the corpus limits; `script_name` is the file name tracebacks show.
// `time_limit` replaces the corpus time limit of 10 s.
ProgramOutcome run_program(std::string source, const std::string& script_name,
                           std::optional<std::chrono::nanoseconds> time_limit = std::nullopt);

struct CorpusCase {
  std::string name;  // path below the corpus root without ".py", e.g. "basics/arith"
  std::filesystem::path program;
  std::filesystem::path expected;
};

// Every `<name>.py` below `root`, sorted by name; runner sources and helpers are not programs.
std::vector<CorpusCase> discover_corpus(const std::filesystem::path& root);

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A readable line diff of two texts: empty when they are equal.
std::string diff_texts(const std::string& expected, const std::string& actual);

}  // namespace qor::programs
