/*
 * Makes and serves named tuples: the class records that hold a type name, field names, defaults
 * and a module, and the values that hold items under field names. A class is made in three steps:
 * split the field text, check or rename the names, then store the record. The value builders here
 * end in namedtuple_from_items, which ties names to items by position. Method calls and attribute
 * loads look the heap entry up by id, match the name against fixed names and then the fields, and
 * end in an attribute error. Values taken from the heap are cloned before they are returned, and
 * arguments are released on the error paths.
 */
#include "qor/interpreter/modules/collections/namedtuple.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/unicode/unicode.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The size counted for one item when __getnewargs__ tests its copy against the heap's limit before
// cloning.
constexpr std::size_t kItemBytes = 16;

// The reference points into the heap entry, so search asks for it again on each round of its loop
// instead of holding it across comparisons. A wrong kind of entry is an interpreter fault, not an
// error of the running program.
const NamedTupleRecord& value_rec(const Heap& heap, HeapId id) {
  const auto* n = std::get_if<NamedTupleData>(&heap.get(id));
  if (!n) throw InternalFault("named tuple operation on a heap entry that is not one");
  return *n->rec;
}

// Null when the entry is not a named tuple class, which lets namedtuple_getattr skip the class
// attributes; class_rec_checked throws instead.
const NamedTupleClassRecord* class_rec(const Heap& heap, HeapId id) {
  const auto* c = std::get_if<NamedTupleClassData>(&heap.get(id));
  return c ? c->rec.get() : nullptr;
}

const NamedTupleClassRecord& class_rec_checked(const Heap& heap, HeapId id) {
  const NamedTupleClassRecord* c = class_rec(heap, id);
  if (!c) throw InternalFault("named tuple class operation on a heap entry that is not one");
  return *c;
}

// The result owns one clone per item. The caller must hand them to a new record or release them,
// as replace does when it finds unexpected names.
std::vector<Value> clone_items(Heap& heap, std::span<const Value> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Value& v : items) out.push_back(heap.clone_value(v));
  return out;
}

// An interned name becomes a value without touching the heap. A name held as text needs a new str,
// so this can fail on allocation and the callers must then release what they have gathered.
std::expected<Value, RunError> name_value(Heap& heap, const Interns& interns, const HeapName& n) {
  if (const auto* id = std::get_if<StringId>(&n)) return Value::intern_string(*id);
  auto v = heap.str_value_from_text(std::get<std::string>(n));
  if (!v) return std::unexpected(v.error().to_run_error());
  (void)interns;
  return *v;
}

std::string type_name_of(const NamedTupleRecord& r, const Interns& interns) {
  return std::string(heap_name_text(r.type_name, interns));
}

// index and count over the items, as tuples do them.
std::expected<Value, RunError> search(LibContext& cx, HeapId id, bool index, ArgValues&& args) {
  // argv[0] is the value looked for; for index, argv[1] and argv[2] are the optional bounds. It
  // owns its values until the release after the loop.
  std::vector<Value> argv;
  if (index) {
    auto p = QOR_TRY(into_positional(std::move(args), "tuple.index", cx.heap));
    argv = std::move(p);
    if (argv.empty()) return std::unexpected(too_few_args_error("tuple.index", 1, 0));
    if (argv.size() > 3) {
      // The count is read before the release because the error message still needs it.
      std::size_t n = argv.size();
      release_values(cx.heap, argv);
      return std::unexpected(too_many_args_error("tuple.index", 3, n));
    }
  } else {
    auto x = QOR_TRY(exactly_one_arg(std::move(args), "tuple.count", cx.heap));
    argv.push_back(x);
  }
  std::size_t len = value_rec(cx.heap, id).items.size();
  std::size_t start = 0, end = len;
  // Runs for index alone, since count leaves a single entry in argv. Each bound is clipped to the
  // length, and the end is raised to the start if it lies before it: with 5 items, bounds 3 and 1
  // give start 3 and end 3, so nothing is compared and index reports that x is missing.
  for (std::size_t k = 1; k < argv.size(); ++k) {
    auto b = slice_index_arg(argv[k], cx);
    if (!b) {
      release_values(cx.heap, argv);
      return std::unexpected(std::move(b.error()));
    }
    std::size_t clipped = clip_search_range(*b, std::nullopt, len).first;
    if (k == 1) {
      start = clipped;
    } else {
      end = std::max(clipped, start);
    }
  }
  // Comparing items may go down into nested containers, so the whole search counts as one level of
  // recursion while the guard is in scope.
  auto guard = RecursionGuard::enter(cx.heap.tracker());
  if (!guard) {
    release_values(cx.heap, argv);
    return std::unexpected(guard.error().to_run_error());
  }
  // Borrowed from argv, which is why argv is not released before the loop has ended.
  Value x = argv[0];
  int64_t found = 0;
  std::optional<RunError> failure;
  bool matched = false;
  // Starts at 0 rather than at start, so the time limit is also tested while positions before the
  // start are passed over. The tests come at p = 63, 127 and so on.
  for (std::size_t p = 0; p < end; ++p) {
    if (p % 64 == 63) {
      if (auto ok = cx.deadline(); !ok) {
        failure = std::move(ok.error());
        break;
      }
    }
    if (p < start) continue;
    // An equality test can run program code, so the item is held through a clone for the length of
    // the comparison.
    Value item = cx.heap.clone_value(value_rec(cx.heap, id).items[p]);
    auto eq = items_equal(cx, x, item);
    cx.heap.release(item);
    if (!eq) {
      failure = std::move(eq.error());
      break;
    }
    if (!*eq) continue;
    // index stops at the first match, while count goes on. For (1, 2, 1), index(1) gives 0 and
    // count(1) gives 2.
    if (index) {
      found = static_cast<int64_t>(p);
      matched = true;
      break;
    }
    ++found;
  }
  // Every way out of the loop arrives here, so the arguments are released once whether the search
  // matched, failed or ran to its end.
  release_values(cx.heap, argv);
  if (failure) return std::unexpected(std::move(*failure));
  if (index && !matched) {
    return std::unexpected(RunError::exc(ExcType::ValueError, "tuple.index(x): x not in tuple"));
  }
  return Value::from_int(found);
}

// Clones the present items, puts the keyword values over them by field name and builds a second
// value with the same names and class. The original value is left as it was.
std::expected<Value, RunError> replace(LibContext& cx, HeapId id, ArgValues&& args) {
  std::size_t positional = args.positional_count();
  if (positional > 0) {
    args.release(cx.heap);
    // The receiver is counted too, so _replace(5) is reported as 2 positional arguments.
    return std::unexpected(arg_type_error(
        fmt::format("_replace() takes 1 positional argument but {} were given", positional + 1)));
  }
  // The keywords are moved out and args is emptied, so that the values have one owner from here
  // on.
  KwargsValues kw = std::move(args.keywords());
  args = ArgValues();
  auto pairs = QOR_TRY(kwargs_to_named_pairs(std::move(kw), cx.heap, cx.interns));
  const NamedTupleRecord& r = value_rec(cx.heap, id);
  std::vector<Value> items = clone_items(cx.heap, r.items.span());
  std::vector<std::string> unexpected;
  for (auto& [name, v] : pairs) {
    std::string_view text = heap_name_text(name, cx.interns);
    auto it = std::find_if(r.field_names.begin(), r.field_names.end(), [&](const HeapName& f) {
      return heap_name_text(f, cx.interns) == text;
    });
    // An unknown name does not end the loop: its value is released and the name is kept, so that
    // one error can list them all, such as ['a', 'b'].
    if (it == r.field_names.end()) {
      unexpected.push_back(fmt::format("'{}'", text));
      cx.heap.release(v);
      continue;
    }
    Value& slot = items[static_cast<std::size_t>(it - r.field_names.begin())];
    // The old clone leaves the slot as the new value enters it, and is released; a plain
    // assignment would lose its reference.
    cx.heap.release(std::exchange(slot, v));
  }
  if (!unexpected.empty()) {
    // By now items holds a mix of clones and replacements, and all of them are owned here.
    release_values(cx.heap, items);
    std::string list;
    for (std::size_t i = 0; i < unexpected.size(); ++i) list += (i ? ", " : "") + unexpected[i];
    return std::unexpected(arg_type_error(fmt::format("Got unexpected field names: [{}]", list)));
  }
  // The type name and field names are passed by value, so they are copied out of the record before
  // the new entry is allocated.
  return namedtuple_from_items(cx.heap, r.type_name, r.field_names, std::move(items), r.cls);
}

// Words such as "match" and "type" are absent, so they are accepted as names.
const std::array<std::string_view, 35> kKeywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

// The comparison is exact and case-sensitive: "None" is a keyword and "none" is not.
bool is_keyword(std::string_view s) {
  return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end();
}

RunError value_error(std::string text) {
  return RunError::exc(ExcType::ValueError, std::move(text));
}

}  // namespace

std::expected<Value, RunError> namedtuple_from_items(Heap& heap, HeapName type_name,
                                                     std::vector<HeapName> names,
                                                     std::vector<Value> items,
                                                     std::optional<HeapId> cls) {
  // Attribute loads use a name's position to index the items without a further test, so unequal
  // lengths must not get into a record. Callers with program input compare the counts first, as
  // _make does.
  if (names.size() != items.size()) {
    throw InternalFault("NamedTuple field_names and items must have same length");
  }
  auto rec = std::make_unique<NamedTupleRecord>();
  rec->cls = cls;
  rec->field_names = std::move(names);
  rec->items = TupleItems(items);
  rec->type_name = std::move(type_name);
  // True once at least one item refers to the heap.
  for (const Value& v : items) rec->holds_refs |= v.is_ref();
  // The value takes its own reference to the class, because its cls id is followed later for the
  // defaults, the doc text and the module.
  if (cls) heap.inc_ref(*cls);
  auto id = heap.alloc(NamedTupleData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

std::expected<Value, RunError> namedtuple_make_from_iterable(LibContext& cx, HeapName type_name,
                                                             std::vector<HeapName> names,
                                                             std::optional<HeapId> cls,
                                                             ArgValues&& args) {
  auto source = QOR_TRY(exactly_one_arg(std::move(args), "_make", cx.heap));
  auto collected = QOR_TRY(collect_iterable(cx, source));
  std::vector<Value> items = std::move(collected);
  // The count is tested here so that a wrong number of items becomes a TypeError and not the
  // InternalFault of namedtuple_from_items. For two fields, _make([1]) reports "Expected 2
  // arguments, got 1".
  if (items.size() != names.size()) {
    std::size_t got = items.size();
    release_values(cx.heap, items);
    return std::unexpected(
        arg_type_error(fmt::format("Expected {} arguments, got {}", names.size(), got)));
  }
  return namedtuple_from_items(cx.heap, std::move(type_name), std::move(names), std::move(items),
                               cls);
}

// Each recognised name passes args on to a helper that consumes them; a name that matches nothing
// falls through to the release at the end. A value without a class does not have _make, _asdict or
// _replace and gets the attribute error for them.
std::expected<Value, RunError> namedtuple_call_attr(LibContext& cx, HeapId id, StringId name,
                                                    ArgValues&& args) {
  using S = StaticString;
  const NamedTupleRecord& r = value_rec(cx.heap, id);
  if (name == sid(S::Index) || name == sid(S::Count)) {
    return search(cx, id, name == sid(S::Index), std::move(args));
  }
  if (name == sid(S::DunderGetnewargs)) {
    QOR_TRY(check_no_args(std::move(args), "__getnewargs__", cx.heap));
    QOR_TRY(check_copy_size(cx.heap, r.items.size(), kItemBytes));
    std::vector<Value> items = clone_items(cx.heap, r.items.span());
    auto t = cx.heap.alloc_tuple(items);
    if (!t) return std::unexpected(t.error().to_run_error());
    // With a class the answer is the plain tuple of items, (1, 2). Without one it is wrapped once
    // more, ((1, 2),), so that the whole tuple is a single constructor argument.
    if (r.cls) return *t;
    Value one[1] = {*t};
    auto wrapped = cx.heap.alloc_tuple(one);
    if (!wrapped) return std::unexpected(wrapped.error().to_run_error());
    return *wrapped;
  }
  if (r.cls) {
    // Called on a value, _make uses that value's type name, names and class; its items play no
    // part.
    if (name == sid(S::UnderMake)) {
      return namedtuple_make_from_iterable(cx, r.type_name, r.field_names, r.cls, std::move(args));
    }
    if (name == sid(S::UnderAsdict)) {
      QOR_TRY(check_no_args(std::move(args), "_asdict", cx.heap));
      std::vector<std::pair<Value, Value>> pairs;
      for (std::size_t i = 0; i < r.items.size(); ++i) {
        auto key = name_value(cx.heap, cx.interns, r.field_names[i]);
        if (!key) {
          // The pairs gathered so far have no other owner yet, so both halves of each are released
          // before the error is returned.
          for (auto [k, v] : pairs) {
            cx.heap.release(k);
            cx.heap.release(v);
          }
          return std::unexpected(std::move(key.error()));
        }
        pairs.emplace_back(*key, cx.heap.clone_value(r.items[i]));
      }
      return build_kwargs_dict(cx.heap, cx.interns, std::move(pairs));
    }
    if (name == sid(S::UnderReplace)) return replace(cx, id, std::move(args));
  }
  args.release(cx.heap);
  return std::unexpected(
      no_attribute_error_owned(type_name_of(r, cx.interns), cx.interns.get_str(name)));
}

// _make is the one method answered here; other names release the arguments and give the attribute
// error for a type.
std::expected<Value, RunError> namedtuple_class_call_attr(LibContext& cx, HeapId cls, StringId name,
                                                          ArgValues&& args) {
  const NamedTupleClassRecord& c = class_rec_checked(cx.heap, cls);
  if (name == sid(StaticString::UnderMake)) {
    return namedtuple_make_from_iterable(cx, c.type_name, c.field_names, cls, std::move(args));
  }
  args.release(cx.heap);
  return std::unexpected(
      attribute_error_for_type(heap_name_text(c.type_name, cx.interns), cx.interns.get_str(name)));
}

std::expected<Value, RunError> namedtuple_getattr(LibContext& cx, HeapId id,
                                                  std::string_view name) {
  const NamedTupleRecord& r = value_rec(cx.heap, id);
  // Null for a value without a class. The doc text, defaults and module are stored in the class
  // record, so those names are then looked for among the fields like others.
  const NamedTupleClassRecord* c = r.cls ? class_rec(cx.heap, *r.cls) : nullptr;
  if (name == "_field_defaults" && c) return field_defaults_dict(cx.heap, cx.interns, *r.cls);
  if (name == "_fields" && r.cls) return names_to_str_tuple(cx.heap, cx.interns, r.field_names);
  if (name == "__doc__" && c) {
    auto v = cx.heap.str_value_from_text(namedtuple_doc_text(*c, cx.interns));
    if (!v) return std::unexpected(v.error().to_run_error());
    return *v;
  }
  if (name == "__module__" && c) return cx.heap.clone_value(c->module);
  // Comes after the fixed names, so those win over a field of the same name. The position found in
  // the names is the position of the item.
  for (std::size_t i = 0; i < r.field_names.size(); ++i) {
    if (heap_name_text(r.field_names[i], cx.interns) == name) {
      return cx.heap.clone_value(r.items[i]);
    }
  }
  return std::unexpected(no_attribute_error_owned(type_name_of(r, cx.interns), name));
}

// Answers from the class record alone. Field names are not attributes here, so loading one from
// the class ends in the attribute error.
std::expected<Value, RunError> namedtuple_class_getattr(LibContext& cx, HeapId cls,
                                                        std::string_view name) {
  const NamedTupleClassRecord& c = class_rec_checked(cx.heap, cls);
  if (name == "__name__" || name == "__qualname__") {
    return name_value(cx.heap, cx.interns, c.type_name);
  }
  if (name == "__doc__") {
    auto v = cx.heap.str_value_from_text(namedtuple_doc_text(c, cx.interns));
    if (!v) return std::unexpected(v.error().to_run_error());
    return *v;
  }
  if (name == "_fields") return names_to_str_tuple(cx.heap, cx.interns, c.field_names);
  if (name == "_field_defaults") return field_defaults_dict(cx.heap, cx.interns, cls);
  if (name == "__module__") return cx.heap.clone_value(c.module);
  return std::unexpected(attribute_error_for_type(heap_name_text(c.type_name, cx.interns), name));
}

std::string namedtuple_doc_text(const NamedTupleClassRecord& cls, const Interns& interns) {
  std::string list;
  for (std::size_t i = 0; i < cls.field_names.size(); ++i) {
    if (i) list += ", ";
    list += heap_name_text(cls.field_names[i], interns);
  }
  if (cls.field_names.size() == 1) list += ",";
  return fmt::format("{}({})", heap_name_text(cls.type_name, interns), list);
}

std::expected<Value, RunError> names_to_str_tuple(Heap& heap, const Interns& interns,
                                                  std::span<const HeapName> names) {
  std::vector<Value> strs;
  for (const HeapName& n : names) {
    auto v = name_value(heap, interns, n);
    if (!v) {
      // The strs made before the failure are still owned here, as no tuple has taken them.
      release_values(heap, strs);
      return std::unexpected(std::move(v.error()));
    }
    strs.push_back(*v);
  }
  auto t = heap.alloc_tuple(strs);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

// The keys are matched from the right: the defaults belong to the last d of the f fields.
std::expected<Value, RunError> field_defaults_dict(Heap& heap, const Interns& interns, HeapId cls) {
  const NamedTupleClassRecord& c = class_rec_checked(heap, cls);
  std::size_t d = c.defaults.size(), f = c.field_names.size();
  std::vector<std::pair<Value, Value>> pairs;
  for (std::size_t i = 0; i < d; ++i) {
    // With fields x, y, z and defaults (8, 9), f - d is 1, so i = 0 gives y: 8 and i = 1 gives z:
    // 9. The subtraction is unsigned and relies on namedtuple_class_new refusing more defaults
    // than fields.
    auto key = name_value(heap, interns, c.field_names[f - d + i]);
    if (!key) {
      for (auto [k, v] : pairs) {
        heap.release(k);
        heap.release(v);
      }
      return std::unexpected(std::move(key.error()));
    }
    pairs.emplace_back(*key, heap.clone_value(c.defaults[i]));
  }
  return build_kwargs_dict(heap, interns, std::move(pairs));
}

std::vector<std::string> namedtuple_split_field_names(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    // Moves pos past one character, so the bytes from at to pos are that character, however many
    // there are.
    auto cp = unicode::next_utf8(text, pos);
    if (!cp) {
      // Not reachable for str values, which are valid UTF-8; keep the byte as it is.
      current += text[at];
      pos = at + 1;
      continue;
    }
    if (*cp == U',' || unicode::is_white_space(*cp)) {
      // A run of separators leaves current empty after its first one, so no empty names arise: "x,
      // y  z" gives x, y, z and ",,a" gives a.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  // The last name has no separator after it and is stored here.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Works in passes: optional renaming, then keyword and identifier checks, then underscores and
// repeats. The order decides which error is reported when a list of names breaks more than one
// rule.
std::expected<std::vector<std::string>, RunError> namedtuple_check_names(
    std::string_view type_name, std::vector<std::string> fields, bool rename,
    const std::function<std::expected<void, RunError>()>& deadline) {
  // Every pass is linear: repeats are found with hash sets, and the time limit is tested every
  // 64 names, so a call with a million fields neither runs for minutes nor outlives the limit.
  auto tick = [&](std::size_t i) -> std::expected<void, RunError> {
    // Without a deadline function the test is skipped and the pass runs to its end.
    if (i % 64 == 63 && deadline) return deadline();
    return {};
  };
  if (rename) {
    // The names as given, not as renamed: "a a a" renames the second and the third.
    std::unordered_set<std::string> seen;
    seen.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      QOR_TRY(tick(i));
      std::string& f = fields[i];
      // A bad name is replaced by its position: a, class, _b, a becomes a, _1, _2, _3. An empty
      // name fails the identifier test and is replaced as well.
      bool replace = !unicode::is_identifier_utf8(f) || is_keyword(f) ||
                     (!f.empty() && f[0] == '_') || seen.contains(f);
      seen.insert(f);
      if (replace) f = fmt::format("_{}", i);
    }
  }
  auto check = [](std::string_view n) -> std::optional<RunError> {
    // Comes before the identifier test because a keyword is also well formed as an identifier and
    // should get the more exact message.
    if (is_keyword(n)) {
      return value_error("Type names and field names cannot be a keyword: " + str_repr(n));
    }
    if (!unicode::is_identifier_utf8(n)) {
      return value_error("Type names and field names must be valid identifiers: " + str_repr(n));
    }
    return std::nullopt;
  };
  // The type name is not touched by renaming, so "class" as a type name fails even when rename is
  // set. The underscore rule below does not apply to it.
  if (auto e = check(type_name)) return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    QOR_TRY(tick(i));
    if (auto e = check(fields[i])) return std::unexpected(std::move(*e));
  }
  // Views into `fields`, which no longer changes.
  std::unordered_set<std::string_view> earlier;
  earlier.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    QOR_TRY(tick(i));
    const std::string& f = fields[i];
    // Skipped with rename, since that pass itself makes names such as _1.
    if (!rename && !f.empty() && f[0] == '_') {
      return std::unexpected(
          value_error("Field names cannot start with an underscore: " + str_repr(f)));
    }
    // insert reports false when the name was there already. After renaming this cannot happen,
    // because replaced names carry different positions and the others were seen once.
    if (!earlier.insert(f).second) {
      return std::unexpected(value_error("Encountered duplicate field name: " + str_repr(f)));
    }
  }
  return fields;
}

std::expected<Value, RunError> namedtuple_class_new(Heap& heap, const Interns& interns,
                                                    std::string_view type_name,
                                                    std::vector<std::string> fields,
                                                    std::vector<Value> defaults, Value module) {
  // The record does not exist yet, so defaults and module are still owned by this call and are
  // released here.
  if (defaults.size() > fields.size()) {
    release_values(heap, defaults);
    heap.release(module);
    return std::unexpected(arg_type_error("Got more default values than field names"));
  }
  auto rec = std::make_unique<NamedTupleClassRecord>();
  for (const std::string& f : fields) rec->field_names.push_back(heap_name_of(f, interns));
  rec->type_name = heap_name_of(type_name, interns);
  rec->module =
      module.is(ValueKind::None) ? Value::intern_string(sid(StaticString::DunderMain)) : module;
  // Tells whether the record holds a heap reference, in the module or among the defaults. The
  // defaults must be looked at before they are moved into the record below.
  rec->holds_refs = rec->module.is_ref();
  for (const Value& v : defaults) rec->holds_refs |= v.is_ref();
  rec->defaults = std::move(defaults);
  auto id = heap.alloc(NamedTupleClassData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace qor::interp
