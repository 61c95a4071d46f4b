// Fuzz target: the `re` translator and matcher. Byte 0 holds the flags (bit 0 IGNORECASE, 1
// MULTILINE, 2 DOTALL, 3 ASCII) and bits 4-5 the form (search, match, fullmatch); then the
// pattern, a 0xff byte, the subject, a 0xff byte and a replacement template. Pattern and subject
// are strs, so only UTF-8 ones are tried. Every successive match of the pattern is walked as
// finditer walks them, under a time limit; spans must lie inside the subject on character
// boundaries, and every failure is the module's own error, never an internal one.

#include "fuzz_target.hpp"
#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/modules/re/engine.hpp"
#include "qor/interpreter/modules/re/translate.hpp"

namespace {

using namespace qor::interp;

void check_error(const RunError& e, const char* step) {
  if (e.kind() == RunError::Kind::Internal) qor::fuzz::fuzz_fail(step, e.message());
  switch (e.exc_type()) {
    case ExcType::RePatternError:
    case ExcType::IndexError:
    case ExcType::TimeoutError:
    case ExcType::MemoryError:
      return;
    default:
      qor::fuzz::fuzz_fail(step, e.message());
  }
}

bool on_boundary(std::string_view text, int64_t at) {
  return at == 0 || static_cast<std::size_t>(at) == text.size() ||
         (static_cast<unsigned char>(text[static_cast<std::size_t>(at)]) & 0xc0) != 0x80;
}

}  // namespace

QOR_FUZZ_TARGET(re) {
  if (size == 0) return 0;
  uint32_t flags = 0;
  if (data[0] & 1) flags |= re::kFlagIgnoreCase;
  if (data[0] & 2) flags |= re::kFlagMultiline;
  if (data[0] & 4) flags |= re::kFlagDotAll;
  if (data[0] & 8) flags |= re::kFlagAscii;
  auto form = static_cast<re::Form>(((data[0] >> 4) & 3) % 3);
  auto [pattern, after_pattern] = qor::fuzz::split_at({data + 1, size - 1});
  auto [subject, after_subject] = qor::fuzz::split_at(after_pattern);
  std::string_view repl = qor::fuzz::as_text(after_subject);
  if (!qor::fuzz::valid_utf8(pattern) || !qor::fuzz::valid_utf8(subject) ||
      !qor::fuzz::valid_utf8(repl)) {
    return 0;
  }

  auto translated = re::translate_pattern(pattern, flags);
  auto search = re::compile_search(pattern, flags);
  if (translated.has_value() != search.has_value() &&
      !(translated && !search && !search.error().syntax)) {
    qor::fuzz::fuzz_fail("translation and compilation disagree", pattern);
  }
  if (!search) return 0;
  const CompiledMatcher* matcher = search->get();
  std::shared_ptr<CompiledMatcher> anchored;
  if (form != re::Form::Search) {
    auto a = re::compile_anchored(**search, form);
    if (!a) return 0;
    anchored = std::move(*a);
    matcher = anchored.get();
  }
  if (matcher->group_count != translated->group_count) {
    qor::fuzz::fuzz_fail("group counts differ between translation and engine", pattern);
  }
  auto tpl = re::parse_template(repl, matcher->group_count,
                                matcher->names ? *matcher->names : re::GroupNames{});
  if (!tpl) check_error(tpl.error(), "template");

  ResourceLimits limits;
  limits.max_memory = std::size_t{64} << 20;
  limits.time_limit = Duration{0, 200'000'000};
  ResourceTracker tracker(limits);
  tracker.start_clock();
  re::EngineState state(tracker);
  state.prepare();
  re::Searcher s(*matcher, subject, state);
  std::size_t pos = 0;
  bool after_empty = false;
  for (int n = 0; n < 256 && pos <= subject.size(); ++n) {
    auto found = s.find(pos, after_empty);
    if (!found) {
      check_error(found.error(), "search");
      break;
    }
    if (!*found) break;
    for (uint32_t g = 0; g <= s.group_count(); ++g) {
      auto [a, b] = s.span(g);
      if (a == -1 && b == -1 && g > 0) continue;
      if (a < 0 || b < a || static_cast<std::size_t>(b) > subject.size() ||
          !on_boundary(subject, a) || !on_boundary(subject, b)) {
        qor::fuzz::fuzz_fail("a span outside the subject or inside a character", pattern);
      }
    }
    auto [a, b] = s.span(0);
    if (static_cast<std::size_t>(a) < pos) qor::fuzz::fuzz_fail("a match before its start");
    if (form != re::Form::Search) break;
    after_empty = a == b;
    pos = static_cast<std::size_t>(b);
  }
  tracker.stop_clock();
  return 0;
}
