#pragma once
// What the files of the re module share: resolved patterns, the cache, the matching operations.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/heap/heap_data.hpp"
#include "qor/interpreter/modules/re/engine.hpp"
#include "qor/interpreter/modules/re/re.hpp"
#include "qor/try.hpp"

namespace qor::interp {

using CompiledPattern = RePatternRecord;

struct RePatternCache {
  struct Slot {
    uint64_t hash = 0;
    std::shared_ptr<CompiledPattern> pattern;  // empty: a free slot
  };
  std::array<Slot, 256> slots;
  std::array<uint64_t, 4> keys{};
  std::unique_ptr<re::EngineState> engine;
};

namespace re {

using Result = std::expected<Value, RunError>;

// The pattern argument of one call: a re.Pattern object (one reference held) or a shared
// compiled pattern.
class ResolvedPattern {
 public:
  ResolvedPattern(Heap& heap, HeapId object);
  ResolvedPattern(Heap& heap, std::shared_ptr<CompiledPattern> shared);
  ResolvedPattern(ResolvedPattern&& o) noexcept;
  ResolvedPattern(const ResolvedPattern&) = delete;
  ResolvedPattern& operator=(const ResolvedPattern&) = delete;
  ResolvedPattern& operator=(ResolvedPattern&&) = delete;
  ~ResolvedPattern();

  CompiledPattern& compiled() const { return *record_; }
  std::optional<HeapId> object() const { return object_; }
  std::shared_ptr<CompiledPattern> shared() const { return shared_; }

 private:
  Heap* heap_;
  std::optional<HeapId> object_;
  std::shared_ptr<CompiledPattern> shared_;
  CompiledPattern* record_;
};

// The run's cache, made on first use.
RePatternCache& pattern_cache(Vm& vm);
EngineState& engine_state(Vm& vm);

// Takes both values (a re.Pattern that passes becomes the result's reference).
std::expected<ResolvedPattern, RunError> resolve_pattern(Vm& vm, Value pattern, Value flags);
// The expression of one form, compiling an anchored form on first use.
std::expected<const CompiledMatcher*, RunError> pattern_form(CompiledPattern& p, Form form);

// The subject of a module function: its text, or the TypeError (the value stays borrowed).
std::expected<std::string_view, RunError> check_subject_str(Vm& vm, Value subject);
// The subject of a method: `Value::expect_str`'s rule.
std::expected<std::string_view, RunError> expect_str(Vm& vm, Value subject);

// maxsplit and count: bools and ints; "'{}' object cannot be interpreted as an integer".
std::expected<int64_t, RunError> int_arg(Vm& vm, Value v);

// The operations; `subject` is the borrowed subject value, `text` its text.
Result pattern_single(Vm& vm, CompiledPattern& p, Form form, Value subject, std::string_view text);
Result pattern_findall(Vm& vm, CompiledPattern& p, Value subject, std::string_view text);
// A lazy iterator of the matches: each step is one search (see re_scanner_next).
Result pattern_finditer(Vm& vm, CompiledPattern& p, Value subject, std::string_view text);
Result pattern_split(Vm& vm, CompiledPattern& p, Value subject, std::string_view text,
                     int64_t maxsplit);
// `repl` must be a str (checked by the caller); count < 0 is handled by the caller.
Result pattern_sub(Vm& vm, CompiledPattern& p, std::string_view repl, Value subject,
                   std::string_view text, int64_t count);

// Successive matches by Python's rule (see operations.cpp), one at a time: the next search
// starts where the last match ended, or after an empty match at the same place without an empty
// match there. The run's clock is read after every 64 matches, before the next search.
class MatchWalk {
 public:
  // The next match (its spans in `s`), false once the matches run out (and from then on).
  std::expected<bool, RunError> next(Searcher& s, std::size_t text_size,
                                     const ResourceTracker& tracker) {
    if (done_) return false;
    if (clock_due_) {
      if (auto ok = tracker.check_time(); !ok) return std::unexpected(ok.error().to_run_error());
      clock_due_ = false;
    }
    if (pos_ > text_size) {
      done_ = true;
      return false;
    }
    bool found = QOR_TRY(s.find(pos_, after_empty_));
    if (!found) {
      done_ = true;
      return false;
    }
    auto [a, b] = s.span(0);
    after_empty_ = a == b;
    pos_ = static_cast<std::size_t>(b);
    clock_due_ = ++found_ % kClockEvery == 0;
    return true;
  }

 private:
  static constexpr uint32_t kClockEvery = 64;
  std::size_t pos_ = 0;
  uint32_t found_ = 0;
  bool after_empty_ = false;
  bool done_ = false;
  bool clock_due_ = false;
};

// Character offsets along a walk whose byte offsets seldom go back (counting restarts from the
// text's start when one does). The text is passed on each call: the same text each time.
class CharCursor {
 public:
  explicit CharCursor(bool ascii) : ascii_(ascii) {}
  int64_t at(std::string_view text, int64_t byte);

 private:
  bool ascii_;
  std::size_t byte_ = 0;
  int64_t chars_ = 0;
};

// A new re.Match (a new reference to `subject`, borrowed) for the current match of `s`.
Result make_match(Heap& heap, const re::Searcher& s, const CompiledMatcher& m, Value subject,
                  bool is_ascii, int64_t char_start, int64_t char_end);

// Characters in the first `n` bytes of `text`.
int64_t count_chars(std::string_view text, std::size_t n);
// Whether the subject `text` (of the borrowed `subject`) is all ASCII, so that its character
// offsets are its byte offsets: tested once for a heap str and kept with it (as its searches
// keep it); false for any other text, whose offsets are then counted.
bool subject_is_ascii(Heap& heap, Value subject, std::string_view text);
// `subject_is_ascii`; besides, tells `s` to skip the engine's encoding check when the subject is
// known to pass it (all ASCII, or a heap str that passed it before).
bool prepare_subject(Heap& heap, Value subject, std::string_view text, Searcher& s);
// After searches with `s`: a heap str whose encoding the engine accepted keeps that fact.
void keep_encoding_fact(Heap& heap, Value subject, const Searcher& s);

}  // namespace re
}  // namespace qor::interp
