/*
 * Implements the methods, merging, fromkeys and missing-key rules of one dict record that serves
 * as plain dict, Counter or defaultdict, told apart by its kind slot. dict_call_attr picks the
 * handler by static name and hands it the arguments; the subscript functions look up first and
 * fall back to a zero, a factory result or a KeyError. New pairs from updates, fromkeys,
 * setdefault and factories go through store() into the hash table core. References are counted by
 * hand, so each function either passes a value on or releases it before it returns an error.
 */
#include "qor/interpreter/types/dict.hpp"

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/hash_table.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/key_error.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Result = std::expected<Value, RunError>;

// The id must name a dict payload: std::get throws std::bad_variant_access for another type.
DictRecord& record(Heap& heap, HeapId dict) { return std::get<DictData>(heap.get_mut(dict)).dict; }

Result none_or(std::expected<void, RunError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Value::none();
}

// Stores under `key` (consumed) a value (consumed), releasing a replaced one.
std::expected<void, RunError> store(ContainerContext& cx, HeapId dict, Value key, Value value) {
  // A filled result is the value that was replaced. On an error nothing is released here, and
  // callers treat key and value as gone either way.
  auto r = QOR_TRY(dict_set_item(cx, dict, key, value));
  if (r) cx.heap.release(*r);
  return {};
}

// True for Counters and defaultdicts as well, since they share DictData. The is_ref test comes
// first because only a reference has a heap id to look up.
bool is_dict(const Heap& heap, const Value& v) {
  return v.is_ref() && std::holds_alternative<DictData>(heap.get(v.as_ref()));
}

Result new_view(ContainerContext& cx, HeapId dict, HeapKind kind) {
  // The view owns one reference to its dict, so the dict outlives it. It is taken before the
  // allocation and given back if that fails.
  cx.heap.inc_ref(dict);
  std::expected<HeapId, ResourceError> id =
      kind == HeapKind::DictKeys    ? cx.heap.alloc(DictKeysData{dict})
      : kind == HeapKind::DictItems ? cx.heap.alloc(DictItemsData{dict})
                                    : cx.heap.alloc(DictValuesData{dict});
  if (!id) {
    cx.heap.dec_ref(dict);
    return std::unexpected(id.error().to_run_error());
  }
  return Value::ref(*id);
}

// Shared body of get and setdefault, which differ only when the key is absent. From the unpacking
// on, key and fallback are owned here, and each exit must account for both.
Result do_get(ContainerContext& cx, HeapId dict, ArgValues&& args, bool set_default) {
  auto a =
      QOR_TRY(ArgValues::one_or_two(std::move(args), set_default ? "setdefault" : "get", cx.heap));
  auto [key, given] = a;
  Value fallback = given.value_or(Value::none());
  auto found = dict_get(cx, dict, key);
  if (!found) {
    cx.heap.release(key);
    cx.heap.release(fallback);
    return std::unexpected(std::move(found.error()));
  }
  if (*found) {
    cx.heap.release(key);
    cx.heap.release(fallback);
    return **found;
  }
  if (!set_default) {
    cx.heap.release(key);
    return fallback;
  }
  // The dict receives a clone and the caller keeps the original fallback. The key passes to store,
  // so it is not released on either path after this.
  if (auto s = store(cx, dict, key, cx.heap.clone_value(fallback)); !s) {
    cx.heap.release(fallback);
    return std::unexpected(std::move(s.error()));
  }
  return fallback;
}

// Settles the outcome in `out` first and cleans up once at the end; the key has to stay alive
// until then because the KeyError is built from it.
Result do_pop(ContainerContext& cx, HeapId dict, ArgValues&& args) {
  auto a = QOR_TRY(ArgValues::one_or_two(std::move(args), "pop", cx.heap));
  auto [key, fallback] = a;
  auto removed = dict_pop(cx, dict, key);
  Result out = Value::none();
  if (!removed) {
    out = std::unexpected(std::move(removed.error()));
  } else if (*removed) {
    // The removed pair brings its own references: the stored key is dropped and the value becomes
    // the result.
    cx.heap.release((*removed)->first);
    out = (*removed)->second;
  } else if (fallback) {
    out = *fallback;
    // Emptied so that the cleanup below does not release the value being returned.
    fallback.reset();
  } else {
    out = std::unexpected(missing_key_error(cx, key));
  }
  if (fallback) cx.heap.release(*fallback);
  cx.heap.release(key);
  return out;
}

Result do_popitem(ContainerContext& cx, HeapId dict) {
  auto last = dict_pop_last(cx.heap, dict);
  if (!last) {
    return std::unexpected(key_error_with_text(cx.heap, "popitem(): dictionary is empty"));
  }
  // Both references move from the removed entry into the tuple, so nothing is cloned.
  Value pair[2] = {last->first, last->second};
  auto t = cx.heap.alloc_tuple(pair);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

// The entries are moved out and the record is reset before the first release, so whatever a
// release sets off finds a consistent empty dict. The kind slot is left alone: a cleared
// defaultdict keeps its factory.
void clear_dict(Heap& heap, HeapId dict) {
  DictRecord& d = record(heap, dict);
  std::vector<DictEntry> old = std::move(d.entries);
  d.entries = {};
  // The index keeps its size; only its slots are marked empty.
  std::fill(d.index.begin(), d.index.end(), DictRecord::kIndexEmpty);
  d.live = 0;
  d.removed = 0;
  for (DictEntry& e : old) {
    heap.release(e.key);
    heap.release(e.value);
  }
}

std::optional<Value> clone_kind_slot(Heap& heap, const DictRecord& d) {
  if (!d.kind_slot) return std::nullopt;
  return heap.clone_value(*d.kind_slot);
}

// A copy with the same kind. The stored hashes are reused: no key is hashed or compared.
Result do_copy(ContainerContext& cx, HeapId dict) {
  const DictRecord& from = record(cx.heap, dict);
  // Estimates 32 bytes per live entry and refuses before anything is reserved or cloned: 1000
  // entries count as 32000 bytes. A product that would overflow is taken as SIZE_MAX.
  if (const auto& limit = cx.heap.tracker().limits().max_memory) {
    std::size_t bytes = from.live > SIZE_MAX / 32 ? SIZE_MAX : from.live * 32;
    if (bytes > *limit) return std::unexpected(ResourceError::memory(*limit, bytes).to_run_error());
  }
  DictData out;
  out.dict.entries.reserve(from.live);
  for (const DictEntry& e : from.entries) {
    // An undefined key marks a removed entry. Skipping these leaves the copy compact, with the
    // remaining entries in the same order.
    if (e.key.is_undefined()) continue;
    table_append(out.dict,
                 DictEntry{cx.heap.clone_value(e.key), cx.heap.clone_value(e.value), e.hash});
    // Has to end up true if a key, a value or the kind slot refers to the heap, so it is gathered
    // over all three.
    out.dict.holds_refs |= e.key.is_ref() || e.value.is_ref();
  }
  if (auto slot = clone_kind_slot(cx.heap, from)) {
    out.dict.holds_refs |= slot->is_ref();
    out.dict.kind_slot = std::make_unique<Value>(*slot);
  }
  auto id = cx.heap.alloc(std::move(out));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// The positional source is stored before the keywords, so a keyword wins for the same key:
// update({"a": 1}, a=2) leaves 2.
Result do_update(ContainerContext& cx, HeapId dict, ArgValues&& args) {
  BoundArgs<1> bound(sig::kDictUpdate);
  QOR_TRY(bind_checked(bound, std::move(args), cx.heap, cx.interns));
  Value source = bound.take(0);
  // The pairs leave the binder here; from this point each exit has to store or release them.
  std::vector<std::pair<Value, Value>> keywords = std::move(bound.rest.extra_keywords);
  bound.rest.extra_keywords.clear();
  if (!source.is_undefined()) {
    if (auto r = dict_update_from(cx, dict, source); !r) {
      for (auto& [k, v] : keywords) {
        cx.heap.release(k);
        cx.heap.release(v);
      }
      return std::unexpected(std::move(r.error()));
    }
  }
  return none_or(dict_update_from_pairs(cx, dict, std::move(keywords)));
}

}  // namespace

// No slot means a plain dict and the counter mark a Counter. Any other content means a
// defaultdict, including Undefined, which stands for one without a factory.
DictKind dict_kind(const DictRecord& d) {
  if (!d.kind_slot) return DictKind::Plain;
  return d.kind_slot->bits_equal(kCounterMark) ? DictKind::Counter : DictKind::DefaultDict;
}

std::string_view dict_type_name(const DictRecord& d) {
  switch (dict_kind(d)) {
    case DictKind::Plain:
      return "dict";
    case DictKind::Counter:
      return "Counter";
    case DictKind::DefaultDict:
      break;
  }
  return "collections.defaultdict";
}

std::expected<HeapId, RunError> new_dict(Heap& heap, std::optional<Value> kind_slot) {
  DictData d;
  // The slot's reference passes to the new dict. An absent slot and a slot holding Undefined are
  // different: the first makes a plain dict, the second a defaultdict.
  if (kind_slot) {
    d.dict.holds_refs = kind_slot->is_ref();
    d.dict.kind_slot = std::make_unique<Value>(*kind_slot);
  }
  auto id = heap.alloc(std::move(d));
  if (!id) return std::unexpected(id.error().to_run_error());
  return *id;
}

RunError counter_fromkeys() {
  return RunError::exc(ExcType::NotImplementedError,
                       "Counter.fromkeys() is undefined.  Use Counter(iterable) instead.");
}

// Each key gets a clone of the same value, so a mutable one is shared: after fromkeys("ab", [])
// both keys hold the same list. `kind_slot` is owned here until new_dict takes it, hence its
// release on the early exits.
std::expected<Value, RunError> dict_fromkeys(ContainerContext& cx, ArgValues&& args,
                                             std::optional<Value> kind_slot) {
  auto a = ArgValues::one_or_two(std::move(args), "fromkeys", cx.heap);
  if (!a) {
    if (kind_slot) cx.heap.release(*kind_slot);
    return std::unexpected(std::move(a.error()));
  }
  auto [iterable, given] = *a;
  Value value = given.value_or(Value::none());
  auto it = py_iter(cx, iterable);
  cx.heap.release(iterable);
  if (!it) {
    cx.heap.release(value);
    if (kind_slot) cx.heap.release(*kind_slot);
    return std::unexpected(std::move(it.error()));
  }
  auto dict = new_dict(cx.heap, kind_slot);
  std::expected<void, RunError> status;
  if (!dict) status = std::unexpected(std::move(dict.error()));
  if (status) {
    // The cursor lives only in this block, so it is gone before the iterator it reads is released
    // below.
    IterCursor cursor(cx.heap, *it);
    for (;;) {
      auto key = cursor.next(cx);
      if (!key) {
        status = std::unexpected(std::move(key.error()));
        break;
      }
      if (!*key) break;
      // A repeated key just replaces its value: "aab" gives the two keys a and b.
      status = store(cx, *dict, **key, cx.heap.clone_value(value));
      if (!status) break;
    }
  }
  cx.heap.release(*it);
  cx.heap.release(value);
  if (!status) {
    // The partly filled dict is dropped, so a failing iterable leaves no result behind.
    if (dict) cx.heap.dec_ref(*dict);
    return std::unexpected(std::move(status.error()));
  }
  return Value::ref(*dict);
}

// Takes one path for dicts, walking their entries directly, and one for iterables of pairs. Pairs
// stored before an error stay in the target.
std::expected<void, RunError> dict_update_from(ContainerContext& cx, HeapId dict, Value source) {
  if (is_dict(cx.heap, source)) {
    auto guard = enter_scan(cx);
    if (!guard) {
      cx.heap.release(source);
      return std::unexpected(std::move(guard.error()));
    }
    HeapId src = source.as_ref();
    DictWalk w = dict_walk(cx.heap, src);
    std::expected<void, RunError> status;
    for (;;) {
      auto pos = dict_iter_next(cx, w);
      if (!pos) {
        status = std::unexpected(std::move(pos.error()));
        break;
      }
      if (!*pos) break;
      // The entry is looked up again by position on each step and both parts are cloned before the
      // store, so no reference into the source's entries is used once the target has been written.
      const DictEntry& e = std::get<DictData>(cx.heap.get(src)).dict.entries[**pos];
      status = store(cx, dict, cx.heap.clone_value(e.key), cx.heap.clone_value(e.value));
      if (!status) break;
    }
    cx.heap.release(source);
    return status;
  }
  auto it = py_iter(cx, source);
  cx.heap.release(source);
  if (!it) return std::unexpected(std::move(it.error()));
  std::expected<void, RunError> status;
  {
    IterCursor cursor(cx.heap, *it);
    for (std::size_t index = 0;; ++index) {
      auto element = cursor.next(cx);
      if (!element) {
        status = std::unexpected(std::move(element.error()));
        break;
      }
      if (!*element) break;
      // Tested ahead of py_iter so that the error can name the position: update([1]) fails on
      // element #0.
      if (!is_iterable(cx.heap, cx.interns, **element)) {
        cx.heap.release(**element);
        status = std::unexpected(arg_type_error(fmt::format(
            "cannot convert dictionary update sequence element #{} to a sequence", index)));
        break;
      }
      auto inner = py_iter(cx, **element);
      cx.heap.release(**element);
      if (!inner) {
        status = std::unexpected(std::move(inner.error()));
        break;
      }
      // The first two items are kept; any further ones are only counted, for the length the
      // error reports.
      Value items[2];
      std::size_t n = 0;
      for (;; ++n) {
        // An element may itself be an endless iterator, and counting its length would never
        // finish. The deadline is therefore checked at intervals once the two needed items have
        // been read.
        if (n >= 2 && is_check_step(n)) {
          if (auto t = cx.deadline(); !t) {
            status = std::unexpected(std::move(t.error()));
            break;
          }
        }
        auto item = py_next(cx, *inner);
        if (!item) {
          status = std::unexpected(std::move(item.error()));
          break;
        }
        if (!*item) break;
        if (n < 2) {
          items[n] = **item;
        } else {
          cx.heap.release(**item);
        }
      }
      cx.heap.release(*inner);
      // For update([("a", 1, 2)]) n reaches 3: two items are kept, the third was released as it
      // was counted, and the error reports length 3. The string "ab" has n == 2 and stores "b"
      // under "a".
      if (status && n != 2) {
        status = std::unexpected(RunError::exc(
            ExcType::ValueError,
            fmt::format("dictionary update sequence element #{} has length {}; 2 is required",
                        index, n)));
      }
      if (!status) {
        // Releases just the slots that were filled: if reading the second item fails, n is 1 and
        // only items[0] holds a reference.
        for (std::size_t k = 0; k < n && k < 2; ++k) cx.heap.release(items[k]);
        break;
      }
      status = store(cx, dict, items[0], items[1]);
      if (!status) break;
    }
  }
  cx.heap.release(*it);
  return status;
}

std::expected<void, RunError> dict_update_from_pairs(ContainerContext& cx, HeapId dict,
                                                     std::vector<std::pair<Value, Value>> pairs) {
  std::expected<void, RunError> status;
  for (auto& [k, v] : pairs) {
    // After the first failure the loop goes on only to release the remaining pairs; that first
    // error is the one returned.
    if (!status) {
      cx.heap.release(k);
      cx.heap.release(v);
      continue;
    }
    status = store(cx, dict, k, v);
  }
  return status;
}

std::vector<std::pair<Value, Value>> keyword_pairs(KwargsValues&& kw) {
  std::vector<std::pair<Value, Value>> out;
  switch (kw.form) {
    case KwargsValues::Form::None:
      break;
    case KwargsValues::Form::Names:
      for (auto& [id, v] : kw.names) out.emplace_back(Value::intern_string(id), v);
      break;
    case KwargsValues::Form::Pairs:
      out = std::move(kw.pairs);
      break;
    case KwargsValues::Form::Dict:
      for (auto& e : kw.entries) out.emplace_back(e.key, e.value);
      break;
  }
  // The values were handed over without cloning, so `kw` is reset to leave `out` as their one
  // owner.
  kw = KwargsValues{};
  return out;
}

std::expected<Value, RunError> dict_getitem(ContainerContext& cx, HeapId dict, const Value& key) {
  auto found = dict_get(cx, dict, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  // The zero is only returned, not stored: reading an absent key does not add it to the Counter.
  if (dict_kind(record(cx.heap, dict)) == DictKind::Counter) return Value::from_int(0);
  return std::unexpected(missing_key_error(cx, key));
}

std::expected<Value, RunError> defaultdict_getitem(ContainerContext& cx, HeapId dict,
                                                   const Value& key) {
  auto found = dict_get(cx, dict, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  return defaultdict_missing(cx, dict, key);
}

std::expected<Value, RunError> defaultdict_missing(ContainerContext& cx, HeapId dict,
                                                   const Value& key) {
  const DictRecord& d = record(cx.heap, dict);
  // Undefined in the slot means there is no factory, so the absent key is an ordinary KeyError.
  if (dict_kind(d) != DictKind::DefaultDict || d.kind_slot->is_undefined()) {
    return std::unexpected(missing_key_error(cx, key));
  }
  // The call can run program code that changes this dict. The clone keeps the factory alive
  // meanwhile, and `d` is not read again after this line.
  Value factory = cx.heap.clone_value(*d.kind_slot);
  auto made = cx.call(factory, NativeCallArgs{}, "default_factory");
  cx.heap.release(factory);
  if (!made) return std::unexpected(std::move(made.error()));
  // The dict keeps a clone and the caller gets the original. If the factory has itself stored this
  // key, its result replaces that value.
  if (auto s = store(cx, dict, cx.heap.clone_value(key), cx.heap.clone_value(*made)); !s) {
    cx.heap.release(*made);
    return std::unexpected(std::move(s.error()));
  }
  return *made;
}

std::optional<Value> defaultdict_getattr(Heap& heap, HeapId dict, const Value& name) {
  const DictRecord& d = record(heap, dict);
  if (dict_kind(d) != DictKind::DefaultDict) return std::nullopt;
  if (!name.is(ValueKind::InternString) ||
      name.as_string_id() != sid(StaticString::DefaultFactory)) {
    return std::nullopt;
  }
  // None says that the attribute exists without a factory, whereas nullopt above says that there
  // is no such attribute here.
  if (d.kind_slot->is_undefined()) return Value::none();
  return heap.clone_value(*d.kind_slot);
}

std::expected<Value, RunError> dict_call_attr(ContainerContext& cx, HeapId dict, const Value& name,
                                              ArgValues&& args) {
  DictKind kind = dict_kind(record(cx.heap, dict));
  std::string_view type = dict_type_name(record(cx.heap, dict));
  auto method = static_method_name(name);
  if (!method) return std::unexpected(no_method_error(cx, type, name, std::move(args)));
  // Moves the arguments away, so it may run only once per call; each case uses it at most once.
  auto none = [&](std::string_view display) {
    return expect_no_args(cx, std::move(args), display);
  };
  switch (*method) {
    case StaticString::Get:
      return do_get(cx, dict, std::move(args), false);
    case StaticString::Setdefault:
      return do_get(cx, dict, std::move(args), true);
    case StaticString::Keys:
    case StaticString::Values:
    case StaticString::Items: {
      HeapKind view = *method == StaticString::Keys     ? HeapKind::DictKeys
                      : *method == StaticString::Values ? HeapKind::DictValues
                                                        : HeapKind::DictItems;
      // Gives "dict.keys", "dict.values" or "dict.items" for the argument error, whatever the kind
      // of the dict.
      std::string display =
          "dict." + std::string(static_string_text(static_cast<uint16_t>(*method)));
      QOR_TRY(none(display));
      return new_view(cx, dict, view);
    }
    case StaticString::Popitem:
      QOR_TRY(none("dict.popitem"));
      return do_popitem(cx, dict);
    case StaticString::Fromkeys:
      if (kind == DictKind::Counter) {
        // Refused before the arguments are looked at, so they have to be released here.
        args.release(cx.heap);
        return std::unexpected(counter_fromkeys());
      }
      // A defaultdict receiver yields a defaultdict without factory; its own factory is not
      // carried over.
      return dict_fromkeys(
          cx, std::move(args),
          kind == DictKind::DefaultDict ? std::optional<Value>(Value::undefined()) : std::nullopt);
    case StaticString::Pop:
      return do_pop(cx, dict, std::move(args));
    case StaticString::Clear:
      QOR_TRY(none("dict.clear"));
      clear_dict(cx.heap, dict);
      return Value::none();
    case StaticString::Copy:
      QOR_TRY(none("dict.copy"));
      return do_copy(cx, dict);
    case StaticString::Update:
      // A Counter adds to its counts where the other kinds replace the stored value.
      if (kind == DictKind::Counter) return counter_update_args(cx, dict, std::move(args), false);
      return do_update(cx, dict, std::move(args));
    case StaticString::DunderMissing:
      if (kind == DictKind::DefaultDict) {
        auto key = QOR_TRY(expect_one_arg(cx, std::move(args), "__missing__"));
        auto r = defaultdict_missing(cx, dict, key);
        cx.heap.release(key);
        return r;
      }
      break;
    default:
      if (kind == DictKind::Counter) {
        // `args` goes by reference because an empty result means the method is not a Counter one,
        // and the arguments are then still needed for the error below.
        if (auto r = counter_call_attr(cx, dict, *method, args)) return std::move(*r);
      }
      break;
  }
  // Reached by each case that breaks, such as __missing__ on a plain dict; the arguments are
  // consumed in building the error.
  return std::unexpected(no_method_error(cx, type, name, std::move(args)));
}

}  // namespace qor::interp
