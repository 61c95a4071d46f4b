/*
 * Turns str and Path values into texts, computes on those texts with the functions of
 * path_ops.hpp, and puts the results back on the heap as new values. Construction and `/` read
 * their operands through path_text_of, join them with join_path_text and finish in new_path_value.
 * Properties work from a copy of the stored text and answer with strs, a list, a tuple or another
 * Path. A failed heap allocation comes back as a run error.
 */
#include "qor/interpreter/modules/pathlib/path_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "qor/interpreter/core/path_text.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/pathlib/path_ops.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

std::expected<Value, RunError> str_value(Heap& heap, std::string_view text) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// A list or tuple of strs from texts; every item is released if one allocation fails.
std::expected<std::vector<Value>, RunError> str_values(Heap& heap,
                                                       std::span<const std::string_view> texts) {
  std::vector<OwnedValue> held;
  held.reserve(texts.size());
  for (std::string_view t : texts) held.emplace_back(heap, QOR_TRY(str_value(heap, t)));
  std::vector<Value> out;
  out.reserve(held.size());
  // Taking starts once every str exists and `out` has its room, so no item leaves its owner while
  // a later step could still fail.
  for (OwnedValue& v : held) out.push_back(v.take());
  return out;
}

}  // namespace

// The view points into the Path's own string on the heap, so it must not be used after an
// allocation, which may move that string.
std::optional<std::string_view> path_value_text(const Heap& heap, const Value& v) {
  if (!v.is_ref()) return std::nullopt;
  if (auto* p = std::get_if<PathData>(&heap.get(v.as_ref()))) return std::string_view(p->text);
  return std::nullopt;
}

std::optional<std::string_view> path_text_of(const Heap& heap, const Interns& interns,
                                             const Value& v) {
  if (auto t = str_text(v, heap, interns)) return t;
  return path_value_text(heap, v);
}

RunError path_argument_error(const Heap& heap, const Interns& interns, const Value& v) {
  return RunError::exc(ExcType::TypeError,
                       fmt::format("expected str or Path, got {}", v.type_name(heap, interns)));
}

std::expected<std::string, RunError> path_join_all(const Heap& heap, const Interns& interns,
                                                   std::string text,
                                                   std::span<const Value> others) {
  for (const Value& v : others) {
    auto other = path_text_of(heap, interns, v);
    if (!other) return std::unexpected(path_argument_error(heap, interns, v));
    // An absolute argument discards what was gathered so far: "a" with "b", "/c" and "d" goes
    // through "a/b" and "/c" to "/c/d".
    text = join_path_text(text, *other);
  }
  return text;
}

std::expected<Value, RunError> new_path_value(Heap& heap, std::string text) {
  auto id = heap.alloc(PathData{std::move(text), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

std::expected<Value, RunError> construct_path_value(Heap& heap, const Interns& interns,
                                                    std::span<const Value> parts) {
  if (parts.empty()) return new_path_value(heap, ".");
  auto first = path_text_of(heap, interns, parts[0]);
  if (!first) return std::unexpected(path_argument_error(heap, interns, parts[0]));
  // The first part is normalised here because a single part leaves the join loop nothing to do and
  // would otherwise be stored as written.
  std::string text =
      QOR_TRY(path_join_all(heap, interns, normalize_path_text(*first), parts.subspan(1)));
  return new_path_value(heap, std::move(text));
}

std::expected<std::optional<Value>, RunError> path_property(Heap& heap, HeapId path,
                                                            std::string_view name) {
  // A copy: the allocations below may move the heap's storage.
  std::string text = std::get<PathData>(heap.get(path)).text;
  // For "/a/b.tar.gz" the name is "b.tar.gz", the stem "b.tar", the suffix ".gz", the parent "/a",
  // the suffixes ".tar" and ".gz", and the parts "/", "a" and "b.tar.gz".
  if (name == "name") return QOR_TRY(str_value(heap, path_name(text)));
  if (name == "stem") return QOR_TRY(str_value(heap, path_stem(text)));
  if (name == "suffix") return QOR_TRY(str_value(heap, path_suffix(text)));
  if (name == "parent") return QOR_TRY(new_path_value(heap, path_parent(text)));
  if (name == "suffixes") {
    std::vector<std::string_view> pieces = path_suffixes(text);
    std::vector<Value> items = QOR_TRY(str_values(heap, pieces));
    // The list is told whether it holds heap references; this has to be worked out before the
    // items are moved into it.
    bool refs = std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_ref(); });
    auto id = heap.alloc(ListData{std::move(items), refs});
    if (!id) return std::unexpected(id.error().to_run_error());
    return Value::ref(*id);
  }
  if (name == "parts") {
    std::vector<std::string_view> pieces = path_parts(text);
    std::vector<Value> items = QOR_TRY(str_values(heap, pieces));
    auto t = heap.alloc_tuple(items);
    if (!t) return std::unexpected(t.error().to_run_error());
    return *t;
  }
  return std::optional<Value>();
}

BodyResult path_binary(Heap& heap, const Interns& interns, BinaryOp op, const Value& a,
                       const Value& b) {
  if (op != BinaryOp::TrueDiv) return std::nullopt;
  auto left_path = path_value_text(heap, a);
  auto right_path = path_value_text(heap, b);
  // Two strs are left alone here, so a `/` between them is not taken for a path join.
  if (!left_path && !right_path) return std::nullopt;
  auto left = path_text_of(heap, interns, a);
  auto right = path_text_of(heap, interns, b);
  if (!left || !right) return std::nullopt;
  // The join copies both views into a string of its own before new_path_value allocates, so the
  // views are no longer needed when the heap may move.
  return QOR_TRY(new_path_value(heap, join_path_text(*left, *right)));
}

}  // namespace qor::interp
