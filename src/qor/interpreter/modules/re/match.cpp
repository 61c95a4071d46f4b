// re.Match objects: building one from the engine's spans, its methods, attributes and subscript.
//
// A match keeps its subject (one reference) and the byte spans of its groups; texts are cut from
// the subject when asked for. Character offsets are what programs see: for an ASCII subject
// they are the byte offsets, otherwise they are counted, the whole match's pair once per match
// (the operations that make many matches count them incrementally and hand them in).

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/re/re_internal.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

namespace re {

// Copies the spans out of the searcher, whose next search overwrites them, so this must run after
// a successful find and before another one. The subject stays borrowed from the caller. A negative
// `char_start` means that the character offsets are not counted yet; match_char_offsets then
// counts them on demand.
Result make_match(Heap& heap, const Searcher& s, const CompiledMatcher& m, Value subject,
                  bool is_ascii, int64_t char_start, int64_t char_end) {
  auto rec = std::make_unique<ReMatchRecord>();
  // Two entries per group, start then end, with the whole match as group 0. `(a)(b)?` on "a" has
  // two groups and stores six numbers: 0, 1, 0, 1, -1, -1.
  rec->spans.resize(2 * (static_cast<std::size_t>(m.group_count) + 1));
  for (uint32_t g = 0; g <= m.group_count; ++g) {
    auto [a, b] = s.span(g);
    rec->spans[2 * g] = a;
    rec->spans[2 * g + 1] = b;
  }
  // Shared only when there are names: most patterns have none, and every copy is a count.
  if (m.names && !m.names->empty()) rec->names = m.names;
  rec->is_ascii = is_ascii;
  rec->char_start = char_start;
  rec->char_end = char_end;
  // The match takes a reference of its own, because its texts are cut from the subject long after
  // the search has ended.
  rec->subject = heap.clone_value(subject);
  auto id = heap.alloc(ReMatchData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace re

namespace {

using re::Result;

RunError no_such_group() { return RunError::exc(ExcType::IndexError, "no such group"); }

// The record lies behind a pointer, so the reference stays good while the callers below allocate
// strs and tuples, even if the heap's storage moves. The id must name a match.
const ReMatchRecord& record(const Heap& heap, HeapId id) {
  return *std::get<ReMatchData>(heap.get(id)).rec;
}

// Callers fetch this view anew for each use instead of keeping it across allocations.
std::string_view subject_text(const Heap& heap, const Interns& interns, const ReMatchRecord& r) {
  auto t = str_text(r.subject, heap, interns);
  if (!t) throw InternalFault("subject is always a str");
  return *t;
}

// Group 0 is not counted: six stored numbers make three pairs and so two groups.
uint32_t group_count(const ReMatchRecord& r) {
  return static_cast<uint32_t>(r.spans.size() / 2 - 1);
}

// The group a value names: a str by name, a bool or an int by number.
std::expected<uint32_t, RunError> group_index(const Heap& heap, const Interns& interns,
                                              const ReMatchRecord& r, Value key) {
  // A str is looked up as a name even when it spells a number, so "1" does not mean group 1.
  if (auto name = str_text(key, heap, interns)) {
    if (r.names) {
      for (const auto& [n, index] : *r.names) {
        if (n == *name) return index;
      }
    }
    return std::unexpected(no_such_group());
  }
  int64_t g = -1;
  if (key.is(ValueKind::Bool)) {
    g = key.as_bool() ? 1 : 0;
  } else if (key.is(ValueKind::Int)) {
    g = key.as_int();
  } else {
    return std::unexpected(no_such_group());
  }
  // The range is checked in 64 bits before narrowing; otherwise 4294967297 would wrap to group 1.
  // Number 0, the whole match, is allowed.
  if (g < 0 || g > group_count(r)) return std::unexpected(no_such_group());
  return static_cast<uint32_t>(g);
}

Result group_value(Heap& heap, const Interns& interns, const ReMatchRecord& r, uint32_t g) {
  int64_t a = r.spans[2 * g], b = r.spans[2 * g + 1];
  // A group that took no part gives None, while one that matched nothing has equal offsets and
  // gives an empty str. The test also keeps -1 from being cast to a huge unsigned position.
  if (a < 0) return Value::none();
  std::string_view text = subject_text(heap, interns, r);
  auto v = heap.str_value_from_text(
      text.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)));
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// Turns byte offset `b` into a character offset, keeping -1 for a group that took no part.
int64_t char_offset(const Heap& heap, const Interns& interns, const ReMatchRecord& r, int64_t b) {
  if (b < 0) return -1;
  if (r.is_ascii) return b;
  std::string_view text = subject_text(heap, interns, r);
  // Counting from the whole match's start when the offset lies past it.
  if (r.char_start >= 0 && b >= r.spans[0]) {
    return r.char_start + re::count_chars(text.substr(static_cast<std::size_t>(r.spans[0])),
                                          static_cast<std::size_t>(b - r.spans[0]));
  }
  return re::count_chars(text, static_cast<std::size_t>(b));
}

// The whole match's character offsets, counted once.
std::pair<int64_t, int64_t> match_char_offsets(Heap& heap, const Interns& interns, HeapId id) {
  auto& r = *std::get<ReMatchData>(heap.get_mut(id)).rec;
  if (r.is_ascii) return {r.spans[0], r.spans[1]};
  // Both offsets are stored together, so testing the start is enough to know that the end is there
  // too.
  if (r.char_start < 0) {
    std::string_view text = subject_text(heap, interns, r);
    r.char_start = re::count_chars(text, static_cast<std::size_t>(r.spans[0]));
    // The end is counted onward from the start, so the text before the match is walked once. For
    // "ab" in "éab" that gives 1 and 1 + 2 = 3.
    r.char_end = r.char_start + re::count_chars(text.substr(static_cast<std::size_t>(r.spans[0])),
                                                static_cast<std::size_t>(r.spans[1] - r.spans[0]));
  }
  return {r.char_start, r.char_end};
}

std::pair<int64_t, int64_t> group_char_span(Heap& heap, const Interns& interns, HeapId id,
                                            uint32_t g) {
  if (g == 0) return match_char_offsets(heap, interns, id);
  const auto& r = record(heap, id);
  if (r.spans[2 * g] < 0) return {-1, -1};
  // Called for its effect on the record: with `char_start` filled in, char_offset can count from
  // the match instead of from the start of the subject.
  if (!r.is_ascii) match_char_offsets(heap, interns, id);
  return {char_offset(heap, interns, r, r.spans[2 * g]),
          char_offset(heap, interns, r, r.spans[2 * g + 1])};
}

Result group_call(Vm& vm, HeapId id, ArgValues&& args) {
  if (args.keyword_count() != 0) {
    args.release(vm.heap);
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("{}() takes no keyword arguments", "re.Match.group")));
  }
  auto pos = QOR_TRY(into_positional(std::move(args), "re.Match.group", vm.heap));
  // The keys belong to this call from here on, and the guard releases them on every return below,
  // errors included.
  struct Release {
    Heap& heap;
    std::vector<Value>& v;
    ~Release() { release_values(heap, v); }
  } release{vm.heap, pos};
  const auto& r = record(vm.heap, id);
  if (pos.empty()) return group_value(vm.heap, vm.interns, r, 0);
  // One argument gives the bare value, two or more give a tuple in the order asked for.
  if (pos.size() == 1) {
    uint32_t g = QOR_TRY(group_index(vm.heap, vm.interns, r, pos[0]));
    return group_value(vm.heap, vm.interns, r, g);
  }
  std::vector<Value> out;
  out.reserve(pos.size());
  for (Value key : pos) {
    auto g = group_index(vm.heap, vm.interns, r, key);
    Result v =
        g ? group_value(vm.heap, vm.interns, r, *g) : Result(std::unexpected(std::move(g.error())));
    if (!v) {
      // The values already cut are held by nothing else yet, so they are released before the error
      // leaves.
      release_values(vm.heap, out);
      return v;
    }
    out.push_back(*v);
  }
  auto t = vm.heap.alloc_tuple(out);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

Result groups_call(Vm& vm, HeapId id, ArgValues&& args) {
  QOR_TRY(check_no_args(std::move(args), "re.Match.groups", vm.heap));
  const auto& r = record(vm.heap, id);
  std::vector<Value> out;
  // Counting starts at 1 because the whole match is not part of the result. `(a)(b)?` on "a" gives
  // "a" and None, and a pattern without groups gives an empty tuple.
  for (uint32_t g = 1; g <= group_count(r); ++g) {
    Result v = group_value(vm.heap, vm.interns, r, g);
    if (!v) {
      release_values(vm.heap, out);
      return v;
    }
    out.push_back(*v);
  }
  auto t = vm.heap.alloc_tuple(out);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

Result groupdict_call(Vm& vm, HeapId id, ArgValues&& args) {
  BoundArgs<1> bound(sig::kMatchGroupdict);
  QOR_TRY(bind_native_args(bound, std::move(args), vm.heap, vm.interns));
  QOR_TRY(take_binding_error(bound));
  Value deflt = bound.is_set(0) ? bound.slots[0] : Value::none();
  const auto& r = record(vm.heap, id);
  std::vector<std::pair<Value, Value>> pairs;
  // Gives back the keys and values gathered so far, then passes the error on.
  auto fail = [&](RunError e) {
    for (auto& [k, v] : pairs) {
      vm.heap.release(k);
      vm.heap.release(v);
    }
    return std::unexpected(std::move(e));
  };
  if (r.names) {
    for (const auto& [name, g] : *r.names) {
      auto key = vm.heap.str_value_from_text(name);
      if (!key) return fail(key.error().to_run_error());
      // The default stands in for groups that took no part, not for those that matched empty text.
      // Each use clones it, since every pair owns its value.
      Result v = r.spans[2 * g] < 0 ? Result(vm.heap.clone_value(deflt))
                                    : group_value(vm.heap, vm.interns, r, g);
      if (!v) {
        // This key is not in `pairs` yet, so `fail` would not release it.
        vm.heap.release(*key);
        return fail(std::move(v.error()));
      }
      pairs.emplace_back(*key, *v);
    }
  }
  return build_kwargs_dict(vm.heap, vm.interns, std::move(pairs));
}

// start, end and span: one optional group, by number or (as Python has it) by name.
Result position_call(Vm& vm, HeapId id, std::string_view which, ArgValues&& args) {
  // Read first, because the error message needs the number after the arguments have been released.
  std::size_t given = args.positional_count();
  if (given > 1 || args.keyword_count() != 0) {
    args.release(vm.heap);
    return std::unexpected(RunError::exc(
        ExcType::TypeError,
        fmt::format("re.Match.{} expected at most {} argument{}, got {}", which, 1, "", given)));
  }
  uint32_t g = 0;
  if (given == 1) {
    OwnedValue key(vm.heap, args.positional(0));
    // `key` now owns the argument. Emptying `args` leaves one owner, which gives the reference
    // back even when the group lookup fails.
    args = ArgValues();
    g = QOR_TRY(group_index(vm.heap, vm.interns, record(vm.heap, id), key.get()));
  }
  // A group that took no part yields -1 for start and end, and (-1, -1) for span.
  auto [a, b] = group_char_span(vm.heap, vm.interns, id, g);
  if (which == "start") return Value::from_int(a);
  if (which == "end") return Value::from_int(b);
  Value items[] = {Value::from_int(a), Value::from_int(b)};
  auto t = vm.heap.alloc_tuple(items);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

}  // namespace

// Takes over `args`: a matching branch moves them into its method, which consumes them on success
// and on failure alike.
CallOutcome re_match_call_attr(Vm& vm, HeapId id, StringId name, ArgValues args) {
  // The method names are static strings, so their ids tell them apart.
  auto is = [name](StaticString s) { return raw(name) == static_cast<uint32_t>(s); };
  if (is(StaticString::Start))
    return CallOutcome::from(position_call(vm, id, "start", std::move(args)));
  if (is(StaticString::End))
    return CallOutcome::from(position_call(vm, id, "end", std::move(args)));
  if (is(StaticString::Span))
    return CallOutcome::from(position_call(vm, id, "span", std::move(args)));
  if (is(StaticString::Group)) return CallOutcome::from(group_call(vm, id, std::move(args)));
  if (is(StaticString::Groups)) return CallOutcome::from(groups_call(vm, id, std::move(args)));
  if (is(StaticString::Groupdict)) {
    return CallOutcome::from(groupdict_call(vm, id, std::move(args)));
  }
  // No branch has moved the arguments at this point, so they are released here before the
  // attribute error is made.
  args.release(vm.heap);
  return CallOutcome::err(no_attribute_error_owned("re.Match", vm.str_text(name)));
}

// An empty optional means that the object has no such attribute here, which is a different answer
// from a run error such as a failed allocation.
std::expected<std::optional<Value>, RunError> re_getattr(Heap& heap, const Interns& interns,
                                                         HeapId id, std::string_view name) {
  (void)interns;
  const HeapData& d = heap.get(id);
  if (const auto* p = std::get_if<RePatternData>(&d)) {
    if (name == "pattern") {
      auto v = heap.str_value_from_text(p->rec->pattern);
      if (!v) return std::unexpected(v.error().to_run_error());
      return std::optional<Value>(*v);
    }
    if (name == "flags") return std::optional<Value>(Value::from_int(p->rec->flags));
    return std::optional<Value>();
  }
  if (const auto* m = std::get_if<ReMatchData>(&d)) {
    // Hands out a further reference to the subject, so the caller's value and the match can be
    // released independently.
    if (name == "string") return std::optional<Value>(heap.clone_value(m->rec->subject));
    return std::optional<Value>();
  }
  return std::optional<Value>();
}

// The subscript follows the key rules of a one-argument group call: a name, an int or a bool, and
// an IndexError for anything else. `key` stays borrowed and is not released here.
std::expected<Value, RunError> re_match_getitem(Heap& heap, const Interns& interns, HeapId id,
                                                Value key) {
  const auto& r = record(heap, id);
  uint32_t g = QOR_TRY(group_index(heap, interns, r, key));
  return group_value(heap, interns, r, g);
}

}  // namespace qor::interp
