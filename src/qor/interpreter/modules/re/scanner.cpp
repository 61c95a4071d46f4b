// The iterator of finditer: one search per step, by the same walk as the other successive-match
// operations.
//
// A scanner holds its subject (one reference, so the iterator outlives any rebinding of the name
// that held it), the pattern's search form (shared: compiled forms are immutable), the engine's
// match data, the walk's position and the character cursor. Nothing in it points into the heap:
// each step looks the subject's text up again. The run's engine state is reached through the
// run's cache, which the scanner does not keep alive; a step that finds the run's cache gone
// (its run has ended) runs under an engine state of its own.
//
// An engine error belongs to the step that meets it and leaves the walk where it was; the
// deadline is read as by the walk (every 64 matches) and by the engine's callout.

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/re/re_internal.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

struct ReScannerState {
  ReScannerState(std::shared_ptr<CompiledMatcher> m, std::string_view text, re::EngineState& state,
                 const std::shared_ptr<RePatternCache>& run)
      : matcher(std::move(m)), cache(run), run_cache(run.get()), searcher(*matcher, text, state) {}

  // The run's engine state when the run's cache still lives (`cache` tells, without taking a
  // count on every step).
  re::EngineState* engine() const { return cache.expired() ? nullptr : run_cache->engine.get(); }

  std::shared_ptr<CompiledMatcher> matcher;
  std::weak_ptr<RePatternCache> cache;
  RePatternCache* run_cache;
  re::Searcher searcher;
  re::MatchWalk walk;
  re::CharCursor cursor{false};
  bool ascii = false;
  bool fact_kept = false;  // the first step told the subject what the engine learnt of it
};

void ReScannerStateFree::operator()(ReScannerState* s) const noexcept { delete s; }

std::size_t re_scanner_state_bytes(const ReScannerState& s) noexcept {
  // The record and the engine's match data: a pair of offsets per group.
  return sizeof(ReScannerState) + 2 * sizeof(std::size_t) * (s.matcher->group_count + 1);
}

namespace re {

Result pattern_finditer(Vm& vm, CompiledPattern& p, Value subject, std::string_view text) {
  EngineState& state = engine_state(vm);
  std::unique_ptr<ReScannerState, ReScannerStateFree> scanner(new ReScannerState(
      p.matchers[0], text, state, std::static_pointer_cast<RePatternCache>(vm.re_cache)));
  scanner->ascii = prepare_subject(vm.heap, subject, text, scanner->searcher);
  scanner->cursor = CharCursor(scanner->ascii);
  auto id = vm.heap.alloc(ReScannerData{vm.heap.clone_value(subject), std::move(scanner)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace re

std::expected<std::optional<Value>, RunError> re_scanner_next(Heap& heap, const Interns& interns,
                                                              HeapId id) {
  const auto& data = std::get<ReScannerData>(heap.get(id));
  // Held across the allocation of the match: the state is owned by pointer, the subject is
  // copied (the caller holds the iterator, so the scanner and its subject stay alive).
  ReScannerState& st = *data.state;
  Value subject = data.subject;
  auto text = str_text(subject, heap, interns);
  if (!text) throw InternalFault("subject is always a str");
  std::unique_ptr<re::EngineState> own;
  re::EngineState* engine = st.engine();
  if (engine == nullptr) {
    own = std::make_unique<re::EngineState>(heap.tracker());
    engine = own.get();
  }
  engine->rebind(heap.tracker());
  engine->prepare();
  st.searcher.rebind(*text, *engine);
  bool found = QOR_TRY(st.walk.next(st.searcher, text->size(), heap.tracker()));
  if (!st.fact_kept) {
    re::keep_encoding_fact(heap, subject, st.searcher);
    st.fact_kept = true;
  }
  if (!found) return std::optional<Value>();
  auto [a, b] = st.searcher.span(0);
  int64_t ca = st.cursor.at(*text, a);
  int64_t cb = st.cursor.at(*text, b);
  Value m = QOR_TRY(re::make_match(heap, st.searcher, *st.matcher, subject, st.ascii, ca, cb));
  return std::optional<Value>(m);
}

}  // namespace qor::interp
