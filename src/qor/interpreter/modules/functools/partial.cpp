/*
 * Builds partial objects and answers attribute reads on them. Construction checks the callable,
 * turns the keywords into a list of pairs, and, when the callable is itself a partial, copies that
 * one's function, arguments and keywords in as the base before adding the new ones. Each value
 * that comes in either moves into the new record or is released on the way out. Attribute reads
 * hand out cloned references and new containers, so a caller can't change the stored record
 * through them.
 */
#include "qor/interpreter/modules/functools/partial.hpp"

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/packs.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError type_error(const char* text) { return RunError::exc(ExcType::TypeError, text); }

const PartialRecord& record(const Heap& heap, HeapId id) {
  const auto* p = std::get_if<PartialData>(&heap.get(id));
  if (!p) throw InternalFault("partial operation on a heap entry that is not a partial");
  return *p->rec;
}

// The keyword part of a call as (str key, value) pairs in call order.
std::expected<std::vector<std::pair<Value, Value>>, RunError> keyword_pairs(
    KwargsValues&& kw, Heap& heap, const Interns& interns) {
  std::vector<std::pair<Value, Value>> out;
  bool bad = false;
  // Interned names need no text check, so they go first and unconditionally; pairs and dict
  // entries may hold a key that is not a str.
  for (auto [id, v] : kw.names) out.emplace_back(Value::intern_string(id), v);
  // Takes over both counts. After the first bad key each later pair is released at once, but the
  // loops still run to the end so that no value is left behind.
  auto add = [&](Value k, Value v) {
    if (!bad && str_text(k, heap, interns)) {
      out.emplace_back(k, v);
      return;
    }
    bad = true;
    heap.release(k);
    heap.release(v);
  };
  for (auto [k, v] : kw.pairs) add(k, v);
  for (const auto& e : kw.entries) add(e.key, e.value);
  // The counts now belong to `out` or are gone; emptying the source keeps them from being released
  // a second time.
  kw = KwargsValues();
  if (bad) {
    for (auto [k, v] : out) {
      heap.release(k);
      heap.release(v);
    }
    return std::unexpected(keywords_must_be_strings_error());
  }
  return out;
}

}  // namespace

std::expected<Value, RunError> partial_construct(LibContext& cx, ArgValues&& args) {
  Heap& heap = cx.heap;
  if (args.positional_count() == 0) {
    args.release(heap);
    return std::unexpected(type_error("type 'partial' takes at least one argument"));
  }
  if (!is_callable_value(heap, args.positional(0))) {
    args.release(heap);
    return std::unexpected(type_error("the first argument must be callable"));
  }
  auto kw = keyword_pairs(std::move(args.keywords()), heap, cx.interns);
  // Collected before the keyword result is tested, because the failure path has to release these
  // values too.
  std::vector<Value> positional = collect_positional(args);
  if (!kw) {
    release_values(heap, positional);
    return std::unexpected(std::move(kw.error()));
  }
  Value func = positional[0];
  PartialPack pack;
  if (func.is_ref() && std::holds_alternative<PartialData>(heap.get(func.as_ref()))) {
    const PartialRecord& inner = record(heap, func.as_ref());
    // The inner partial may have other owners, so its values are cloned, not moved. For example,
    // partial(partial(f, 1, a=2), 3, a=5) ends as function f, args (1, 3) and keywords a=5.
    PartialPack inner_pack{inner.function, inner.args, inner.keywords};
    auto copy = clone_within_limit(inner_pack, heap);
    if (!copy) {
      release_values(heap, positional);
      for (auto [k, v] : *kw) {
        heap.release(k);
        heap.release(v);
      }
      return std::unexpected(std::move(copy.error()));
    }
    pack = std::move(*copy);
    // The clone holds its own references to the inner parts, so the count on the inner partial
    // itself is no longer needed.
    heap.release(func);
  } else {
    pack.func = func;
  }
  pack.args.insert(pack.args.end(), positional.begin() + 1, positional.end());
  // A keyword replaces the value of an equal name in place, or is appended.
  std::optional<KeywordNameIndex> index;
  for (auto [k, v] : *kw) {
    std::string_view text = *str_text(k, heap, cx.interns);
    std::optional<std::size_t> at;
    if (pack.kwargs.size() >= kNameIndexThreshold) {
      // Small lists are scanned; from the threshold on, an index of names to positions is built
      // once. Positions stay valid because pairs are only replaced in place or appended.
      if (!index) index = name_map_new(pack.kwargs, heap, cx.interns);
      at = index->find(text);
    } else if (auto [found, pos] = name_position(pack.kwargs, k, heap, cx.interns); found) {
      at = pos;
    }
    if (at) {
      // The key already stored stays, so the incoming one is dropped; the new value goes in before
      // the old one is released.
      heap.release(k);
      heap.release(std::exchange(pack.kwargs[*at].second, v));
    } else {
      if (index) name_map_insert(*index, text, pack.kwargs.size());
      pack.kwargs.emplace_back(k, v);
    }
  }
  auto rec = std::make_unique<PartialRecord>();
  rec->function = pack.func;
  rec->args = std::move(pack.args);
  rec->keywords = std::move(pack.kwargs);
  auto id = heap.alloc(PartialData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

std::expected<std::optional<Value>, RunError> partial_getattr(LibContext& cx, HeapId id,
                                                              std::string_view name) {
  Heap& heap = cx.heap;
  const PartialRecord& r = record(heap, id);
  if (name == "func") return std::optional<Value>(heap.clone_value(r.function));
  if (name == "args") {
    // The size is tested before the vector is reserved, so a refused copy has taken no references
    // yet.
    QOR_TRY(check_copy_size(heap, r.args.size(), 16));
    std::vector<Value> items;
    items.reserve(r.args.size());
    for (Value v : r.args) items.push_back(heap.clone_value(v));
    auto t = heap.alloc_tuple(items);
    if (!t) return std::unexpected(t.error().to_run_error());
    return std::optional<Value>(*t);
  }
  if (name == "keywords") {
    QOR_TRY(check_copy_size(heap, r.keywords.size(), 32));
    std::vector<std::pair<Value, Value>> pairs;
    pairs.reserve(r.keywords.size());
    for (auto [k, v] : r.keywords) pairs.emplace_back(heap.clone_value(k), heap.clone_value(v));
    auto d = QOR_TRY(build_kwargs_dict(heap, cx.interns, std::move(pairs)));
    return std::optional<Value>(d);
  }
  return std::optional<Value>();
}

// The catchable test comes first, so an error that scripts can't catch is returned as it is,
// whatever its type.
RunError reduce_not_iterable_error(RunError error) {
  if (error.is_catchable() && error.exc_type() == ExcType::TypeError) {
    return type_error("reduce() arg 2 must support iteration");
  }
  return error;
}

}  // namespace qor::interp
