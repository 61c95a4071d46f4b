#pragma once
// The regular-expression engine behind the re module: compiled expressions and bounded searches.
//
// Every expression is compiled with a callout at its head, which the engine calls at each start
// position it tries: the callout reads the run's clock (every few calls), so a search that tries
// many positions ends with the run's TimeoutError instead of running on. Each position is also
// bounded by the engine's step limit (1,000,000), its backtracking memory by a heap limit, and
// the machine-code form by one stack per run; all of them are charged to the run.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/modules/re/translate.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace qor::interp {

// One compiled engine expression with what the Python side needs to know of it.
struct CompiledMatcher {
  pcre2_real_code_8* code = nullptr;
  bool jit = false;      // `code` has its machine-code form
  std::string text;      // the engine text `code` was compiled from
  std::string body;      // the translated pattern, kept to compile the anchored forms
  uint32_t options = 0;  // the engine's compile options
  uint32_t group_count = 0;
  std::shared_ptr<const re::GroupNames> names;
  std::size_t size = 0;  // bytes of the compiled form

  CompiledMatcher() = default;
  CompiledMatcher(const CompiledMatcher&) = delete;
  CompiledMatcher& operator=(const CompiledMatcher&) = delete;
  ~CompiledMatcher();

  // The same text compiled without the engine's Unicode classes, for subjects that are all
  // ASCII: \d \w \s \b and their complements classify ASCII characters alike in both modes
  // (case folding follows Unicode in both), so it finds the same matches there, faster. Compiled
  // on first use; null for a pattern compiled without them already, or when it does not compile.
  pcre2_real_code_8* ascii_form(bool& machine_code) const;

 private:
  mutable pcre2_real_code_8* ascii_code_ = nullptr;
  mutable bool ascii_tried_ = false;
  mutable bool ascii_jit_ = false;
};

namespace re {

enum class Form : uint8_t { Search = 0, Match = 1, Fullmatch = 2 };

// How a compile failed: Python's refusal of the syntax, or the engine's own compile error.
struct CompileFault {
  bool syntax = false;
  SyntaxFault fault;
  std::string engine_message;
};

// Translates and compiles the search form of a pattern.
std::expected<std::shared_ptr<CompiledMatcher>, CompileFault> compile_search(std::string_view text,
                                                                             uint32_t flags);
// The "\A(?:...)" or "\A(?:...)\z" form of an already compiled search form.
std::expected<std::shared_ptr<CompiledMatcher>, CompileFault> compile_anchored(
    const CompiledMatcher& search, Form form);

// The per-run engine state: the match context with its limits and the machine-code stack.
class EngineState {
 public:
  explicit EngineState(ResourceTracker& tracker);
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  pcre2_real_match_context_8* context() { return context_; }
  // Called by the callout: the run's time error once the deadline has passed.
  int callout();
  std::optional<ResourceError>& timeout() { return timeout_; }
  void rebind(ResourceTracker& tracker) { tracker_ = &tracker; }
  // Before each operation: the heap limit follows the run's remaining memory.
  void prepare();
  ResourceTracker& tracker() { return *tracker_; }

 private:
  ResourceTracker* tracker_;
  pcre2_real_match_context_8* context_ = nullptr;
  pcre2_real_jit_stack_8* jit_stack_ = nullptr;
  std::size_t charged_ = 0;
  uint32_t calls_ = 0;
  std::optional<ResourceError> timeout_;
};

// Successive searches of one expression over one subject.
class Searcher {
 public:
  Searcher(const CompiledMatcher& m, std::string_view subject, EngineState& state);
  ~Searcher();
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // The subject is known to be UTF-8 the engine accepts: no search checks its encoding.
  void skip_encoding_check() { checked_ = true; }
  // The subject is all ASCII: searches run the matcher's ASCII form where it has one.
  void use_ascii_form();
  // Whether a search has checked (or was told to skip) the subject's encoding.
  bool encoding_checked() const { return checked_; }
  // Later searches run over `subject` (the same text as before, perhaps moved) under `state`.
  void rebind(std::string_view subject, EngineState& state) {
    subject_ = subject;
    state_ = &state;
  }

  // A search from byte `start`; `not_empty_at_start`: an empty match at `start` does not count.
  // True when found (spans in `span`), false when not; the run's errors otherwise.
  std::expected<bool, RunError> find(std::size_t start, bool not_empty_at_start);
  // Group g's byte span, or (-1, -1) when it took no part.
  std::pair<int64_t, int64_t> span(uint32_t g) const;
  uint32_t group_count() const { return matcher_.group_count; }

 private:
  const CompiledMatcher& matcher_;
  std::string_view subject_;
  EngineState* state_;
  pcre2_real_code_8* code_;
  bool jit_;
  pcre2_real_match_data_8* data_ = nullptr;
  const std::size_t* ovector_ = nullptr;
  bool checked_ = false;  // the subject's encoding was checked by the first search
};

}  // namespace re
}  // namespace qor::interp
