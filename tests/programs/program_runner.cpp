/*
 * Runs corpus programs inside the test process, and finds, reads and compares the files they are
 * checked against. A run prepares the source, starts it and handles progress events until the
 * program completes or fails. Name lookups are answered so that the program can go on, while any
 * other request to the host ends the run with a message. Whatever the ending, printed text and
 * failure go into one outcome, which is rendered as text for the line diff.
 */
#include "program_runner.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::programs {

namespace {

using namespace qor::interp;

// Generous enough for any corpus program, small enough that a runaway one fails quickly.
ResourceLimits corpus_limits() {
  ResourceLimits limits;
  limits.time_limit = Duration{10, 0};
  // 512 shifted left by 20 is 536870912 bytes, or 512 MiB.
  limits.max_memory = std::size_t{512} << 20;
  return limits;
}

// Each line keeps its newline, so "b" and "b\n" compare as different and the diff can show a
// missing final newline. An empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur + "\n");
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);  // a last line without newline
  return lines;
}

std::string shown(const std::string& line) {
  if (line.ends_with("\n")) return line.substr(0, line.size() - 1);
  return line + "  (no newline at end)";
}

}  // namespace

// No newline is put before the exception: if the last print left its line open after "x", the
// exception text follows on that same line.
std::string ProgramOutcome::text() const {
  std::string out = output;
  if (exception) {
    out += *exception;
    out += '\n';
  }
  return out;
}

ProgramOutcome run_program(std::string source, const std::string& script_name,
                           std::optional<std::chrono::nanoseconds> time_limit) {
  ProgramOutcome outcome;
  PrintWriter print = PrintWriter::collect_text();
  // Every ending goes through here, so text printed before a failure is kept in the outcome.
  auto finish = [&](std::optional<std::string> exception) {
    if (const std::string* text = print.collected_text()) outcome.output = *text;
    outcome.exception = std::move(exception);
    return outcome;
  };
  try {
    // The limit is settled before preparation, which is bound by it too. A replacement must not be
    // negative, as it is cast to an unsigned count.
    ResourceLimits limits = corpus_limits();
    if (time_limit)
      limits.time_limit = Duration::from_nanos(static_cast<uint64_t>(time_limit->count()));
    auto prepared = prepare_program(std::move(source), script_name, {}, limits.time_limit);
    if (!prepared) return finish(prepared.error().summary());
    ProgressEvent ev = start_run(std::move(*prepared), {}, limits, print);
    for (;;) {
      if (ev.is<event::Complete>()) return finish(std::nullopt);
      if (ev.is<event::Error>()) return finish(ev.as<event::Error>().exception.summary());
      if (ev.is<event::NameLookup>()) {
        // A corpus program has no host names: every lookup is answered "no such name".
        ev = resume_with_lookup(std::move(ev), lookup::Undefined{}, print);
        continue;
      }
      // No corpus program calls the host: a host call ends the run like the engine ends it.
      const char* what = ev.is<event::ResolveFutures>() ? "future resolution"
                         : ev.is<event::OsCall>()       ? "OS call"
                                                        : "external function call";
      return finish(std::string("HostCall: the corpus runner does not answer a ") + what);
    }
  } catch (const InternalFault& f) {
    // Turned into text so that an engine fault fails this one program through its diff and the
    // remaining tests still run.
    return finish(std::string("InternalFault: ") + f.what());
  }
}

std::vector<CorpusCase> discover_corpus(const std::filesystem::path& root) {
  std::vector<CorpusCase> cases;
  std::error_code ec;
  // With an error code, a missing root or a failed step ends the walk instead of throwing, and a
  // missing root gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (!it->is_regular_file() || p.extension() != ".py") continue;
    if (p.parent_path() == root) continue;  // the runner's own scripts live at the root
    // The files of a workspace program's tree are its data, not programs.
    if (p.generic_string().find(".workspace/") != std::string::npos) continue;
    std::filesystem::path rel = std::filesystem::relative(p, root);
    rel.replace_extension();
    std::filesystem::path expected = p;
    expected.replace_extension(".expected");
    cases.push_back(CorpusCase{rel.generic_string(), p, expected});
  }
  // Directory order is unspecified; sorting keeps the order of the tests stable.
  std::sort(cases.begin(), cases.end(),
            [](const CorpusCase& a, const CorpusCase& b) { return a.name < b.name; });
  return cases;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings untranslated, so texts are compared byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines are not realigned after the first difference: up to 20 from each text follow, so one
// inserted line makes equal later lines appear on both sides.
std::string diff_texts(const std::string& expected, const std::string& actual) {
  if (expected == actual) return {};
  std::vector<std::string> a = split_lines(expected);
  std::vector<std::string> b = split_lines(actual);
  std::size_t first = 0;
  while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
  std::ostringstream out;
  out << "first difference at line " << first + 1 << "\n";
  // Up to three equal lines give context. The test keeps the unsigned subtraction from wrapping
  // when fewer than three precede the difference.
  std::size_t from = first >= 3 ? first - 3 : 0;
  for (std::size_t i = from; i < first; ++i) out << "  " << shown(a[i]) << "\n";
  std::size_t shown_lines = 0;
  for (std::size_t i = first; i < a.size() && shown_lines < 20; ++i, ++shown_lines)
    out << "- " << shown(a[i]) << "\n";
  shown_lines = 0;
  for (std::size_t i = first; i < b.size() && shown_lines < 20; ++i, ++shown_lines)
    out << "+ " << shown(b[i]) << "\n";
  return out.str();
}

}  // namespace qor::programs
