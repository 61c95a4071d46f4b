// The matching operations of patterns: single searches, findall, finditer, split and sub.
//
// Successive matches follow Python's rule: the next search starts where the last match ended;
// after an empty match it starts at the same place but may not match empty there (the engine's
// "not empty at start"), so an empty match may follow a non-empty one and a non-empty match may
// start where an empty one was found. Every loop reads the run's clock every 64 matches (the
// engine's callout reads it within a search), and sub checks the size of its result before it
// appends to it.

#include <fmt/format.h>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/re/re_internal.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/text_building.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp::re {

namespace {

// Values collected by an operation, released unless handed on.
struct Collected {
  Heap& heap;
  std::vector<Value> items;
  ~Collected() { release_values(heap, items); }
  Result into_list() {
    bool refs = false;
    for (const Value& v : items) refs |= v.is_ref();
    auto id = heap.alloc(ListData{std::move(items), refs});
    items.clear();
    if (!id) return std::unexpected(id.error().to_run_error());
    return Value::ref(*id);
  }
  std::expected<void, RunError> push(Result v) {
    if (!v) return std::unexpected(std::move(v.error()));
    items.push_back(*v);
    return {};
  }
};

// Walks the successive matches of `s` over `text`, calling `each()` for every match until it
// answers false or the matches run out.
template <typename F>
std::expected<void, RunError> each_match(Vm& vm, std::string_view text, Searcher& s, F&& each) {
  MatchWalk walk;
  while (QOR_TRY(walk.next(s, text.size(), vm.heap.tracker()))) {
    bool more = QOR_TRY(each());
    if (!more) break;
  }
  return {};
}

Result text_value(Heap& heap, std::string_view t) {
  auto v = heap.str_value_from_text(t);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

std::string_view cut(std::string_view text, std::pair<int64_t, int64_t> span) {
  return text.substr(static_cast<std::size_t>(span.first),
                     static_cast<std::size_t>(span.second - span.first));
}

}  // namespace

int64_t CharCursor::at(std::string_view text, int64_t byte) {
  if (ascii_) return byte;
  auto b = static_cast<std::size_t>(byte);
  if (b < byte_) {
    byte_ = 0;
    chars_ = 0;
  }
  chars_ += count_chars(text.substr(byte_), b - byte_);
  byte_ = b;
  return chars_;
}

Result pattern_single(Vm& vm, CompiledPattern& p, Form form, Value subject, std::string_view text) {
  const CompiledMatcher* m = QOR_TRY(pattern_form(p, form));
  EngineState& state = engine_state(vm);
  Searcher s(*m, text, state);
  bool ascii = prepare_subject(vm.heap, subject, text, s);
  bool found = QOR_TRY(s.find(0, false));
  keep_encoding_fact(vm.heap, subject, s);
  if (!found) return Value::none();
  return make_match(vm.heap, s, *m, subject, ascii, -1, -1);
}

Result pattern_findall(Vm& vm, CompiledPattern& p, Value subject, std::string_view text) {
  const CompiledMatcher& m = *p.matchers[0];
  EngineState& state = engine_state(vm);
  Searcher s(m, text, state);
  prepare_subject(vm.heap, subject, text, s);
  Collected out{vm.heap, {}};
  QOR_TRY(each_match(vm, text, s, [&]() -> std::expected<bool, RunError> {
    if (m.group_count == 0) {
      QOR_TRY(out.push(text_value(vm.heap, cut(text, s.span(0)))));
    } else if (m.group_count == 1) {
      auto g = s.span(1);
      QOR_TRY(out.push(text_value(vm.heap, g.first < 0 ? std::string_view() : cut(text, g))));
    } else {
      Collected groups{vm.heap, {}};
      for (uint32_t i = 1; i <= m.group_count; ++i) {
        auto g = s.span(i);
        QOR_TRY(groups.push(text_value(vm.heap, g.first < 0 ? std::string_view() : cut(text, g))));
      }
      auto t = vm.heap.alloc_tuple(groups.items);
      groups.items.clear();
      if (!t) return std::unexpected(t.error().to_run_error());
      out.items.push_back(*t);
    }
    return true;
  }));
  keep_encoding_fact(vm.heap, subject, s);
  return out.into_list();
}

Result pattern_split(Vm& vm, CompiledPattern& p, Value subject, std::string_view text,
                     int64_t maxsplit) {
  Collected out{vm.heap, {}};
  if (maxsplit < 0) {
    QOR_TRY(out.push(text_value(vm.heap, text)));
    return out.into_list();
  }
  const CompiledMatcher& m = *p.matchers[0];
  EngineState& state = engine_state(vm);
  Searcher s(m, text, state);
  prepare_subject(vm.heap, subject, text, s);
  std::size_t last = 0;
  int64_t splits = 0;
  QOR_TRY(each_match(vm, text, s, [&]() -> std::expected<bool, RunError> {
    auto [a, b] = s.span(0);
    QOR_TRY(out.push(text_value(vm.heap, text.substr(last, static_cast<std::size_t>(a) - last))));
    for (uint32_t i = 1; i <= m.group_count; ++i) {
      auto g = s.span(i);
      QOR_TRY(out.push(g.first < 0 ? Result(Value::none()) : text_value(vm.heap, cut(text, g))));
    }
    last = static_cast<std::size_t>(b);
    ++splits;
    return maxsplit == 0 || splits < maxsplit;
  }));
  keep_encoding_fact(vm.heap, subject, s);
  QOR_TRY(out.push(text_value(vm.heap, text.substr(last))));
  return out.into_list();
}

Result pattern_sub(Vm& vm, CompiledPattern& p, std::string_view repl, Value subject,
                   std::string_view text, int64_t count) {
  const CompiledMatcher& m = *p.matchers[0];
  ParsedTemplate tpl;
  if (repl.find('\\') == std::string_view::npos) {
    tpl.pieces.push_back({std::string(repl), -1});
  } else {
    tpl = QOR_TRY(parse_template(repl, m.group_count, m.names ? *m.names : GroupNames{}));
  }
  EngineState& state = engine_state(vm);
  Searcher s(m, text, state);
  prepare_subject(vm.heap, subject, text, s);
  const ResourceTracker& tracker = vm.heap.tracker();
  LimitedStringWriter out(tracker);
  std::size_t last = 0;
  int64_t done = 0;
  std::optional<ResourceError> refused;
  QOR_TRY(each_match(vm, text, s, [&]() -> std::expected<bool, RunError> {
    auto [a, b] = s.span(0);
    // The size of the result once this match is replaced and the rest of the subject follows,
    // checked before anything of it is appended.
    std::size_t expansion = 0;
    for (const auto& piece : tpl.pieces) {
      if (piece.group < 0) {
        expansion = sat_add(expansion, piece.literal.size());
      } else {
        auto g = s.span(static_cast<uint32_t>(piece.group));
        if (g.first >= 0)
          expansion = sat_add(expansion, static_cast<std::size_t>(g.second - g.first));
      }
    }
    std::size_t projected = sat_add(sat_add(out.size(), static_cast<std::size_t>(a) - last),
                                    sat_add(expansion, text.size() - static_cast<std::size_t>(b)));
    if (auto ok = tracker.check_result_size(projected); !ok) {
      return std::unexpected(ok.error().to_run_error());
    }
    if (auto ok = out.append_str(text.substr(last, static_cast<std::size_t>(a) - last)); !ok) {
      return std::unexpected(ok.error().to_run_error());
    }
    for (const auto& piece : tpl.pieces) {
      std::string_view part;
      if (piece.group < 0) {
        part = piece.literal;
      } else {
        auto g = s.span(static_cast<uint32_t>(piece.group));
        if (g.first >= 0) part = cut(text, g);
      }
      if (auto ok = out.append_str(part); !ok) return std::unexpected(ok.error().to_run_error());
    }
    last = static_cast<std::size_t>(b);
    ++done;
    return count == 0 || done < count;
  }));
  keep_encoding_fact(vm.heap, subject, s);
  if (auto ok = out.append_str(text.substr(last)); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  return std::move(out).into_str_value(vm.heap);
}

}  // namespace qor::interp::re
