/*
 * Implements the dataclass decorator and the attributes of the objects it leaves on a class.
 * dataclass_call reads the options and either processes a class at once or returns a function
 * value carrying eq and frozen, the options that dataclass_wrap_call takes when it is given the
 * class. Both paths meet in dataclass_process_class, which reads the annotations, checks the
 * fields, and stores a dict of Field objects and a params object in the class namespace. Options
 * and field forms outside the supported set are refused with NotImplementedError. The two getattr
 * functions answer loads on the stored objects.
 */
#include "qor/interpreter/modules/dataclasses/dataclass.hpp"

#include <fmt/format.h>

#include <array>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

namespace {

// The options in binding order, with the value each must keep (eq and frozen may be either).
struct OptionRule {
  std::string_view name;
  // When set, giving the option another value than the one below is refused with
  // NotImplementedError.
  bool fixed;
  // Also the value assumed when the call does not give the option.
  bool value;
};
constexpr std::array<OptionRule, 10> kOptions = {{
    {"init", true, true},
    {"repr", true, true},
    {"eq", false, true},
    {"order", true, false},
    {"unsafe_hash", true, false},
    {"frozen", false, false},
    {"match_args", true, true},
    {"kw_only", true, false},
    {"slots", true, false},
    {"weakref_slot", true, false},
}};
// Positions of the eq and frozen rows in kOptions; adding or moving rows above them means changing
// these as well.
constexpr std::size_t kEq = 2, kFrozen = 5;

RunError not_yet(std::string text) {
  return RunError::exc(ExcType::NotImplementedError, std::move(text));
}

// The value a namespace binds to `name`, borrowed.
std::optional<Value> ns_lookup(const DictRecord& ns, std::string_view name, const Heap& heap,
                               const Interns& interns) {
  // The result is borrowed from the namespace entry, so callers clone it if it must outlive a
  // change to the class.
  auto pos = dict_find_str(ns, name, str_stored_hash(name), heap, interns);
  if (!pos) return std::nullopt;
  return ns.entries[*pos].value;
}

// Handed to namespace_store as the way from a class id to the dict it writes to. The id must be
// that of a class, or std::get throws.
DictRecord& class_ns_of(Heap& heap, HeapId cls) {
  return std::get<ClassData>(heap.get_mut(cls)).rec->ns;
}

// The marker an annotation names: the text of a str annotation, stripped of white space and
// quotes, before the first "[", after the last ".".
std::string_view annotation_name(Value annotation, const Heap& heap, const Interns& interns) {
  // An annotation that is not a str gives an empty text and so matches neither ClassVar nor
  // InitVar. The result is a view into the annotation's text and must not outlive it.
  std::string_view t = str_text(annotation, heap, interns).value_or(std::string_view{});
  auto strip_space = [](std::string_view s) {
    // Leading white space, by code point.
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t at = pos;
      auto cp = unicode::next_utf8(s, pos);
      if (!cp || !unicode::is_white_space(*cp)) {
        // next_utf8 has already moved past the character that ends the run, so pos is set back to
        // its start.
        pos = at;
        break;
      }
    }
    s.remove_prefix(pos);
    // Trailing white space: step back over continuation bytes to each character's start.
    while (!s.empty()) {
      std::size_t start = s.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      std::size_t p = start;
      auto cp = unicode::next_utf8(s, p);
      if (!cp || !unicode::is_white_space(*cp)) break;
      // Drops the whole character, not one byte: a three-byte space at the end of a five-byte text
      // has start 2, and three bytes go.
      s.remove_suffix(s.size() - start);
    }
    return s;
  };
  t = strip_space(t);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  t = strip_space(t);
  // The bracket is cut before the last dot is sought, so a dot inside the brackets cannot mislead
  // it: "typing.ClassVar[a.B]" becomes "typing.ClassVar" and then "ClassVar". Without a bracket
  // the text stays whole.
  t = t.substr(0, t.find('['));
  if (auto dot = t.rfind('.'); dot != std::string_view::npos) t.remove_prefix(dot + 1);
  return t;
}

// One field before its Field object exists. It owns clones of the annotation and the default until
// they pass to that object.
struct FieldDraft {
  StringId name;
  Value annotation;
  Value default_value;  // Undefined: none
};

void release_drafts(Heap& heap, std::vector<FieldDraft>& drafts) {
  for (FieldDraft& d : drafts) {
    heap.release(d.annotation);
    heap.release(d.default_value);
  }
  drafts.clear();
}

}  // namespace

// Takes over the caller's reference to cls: it is released on the error paths and returned on
// success. The checks run before the class is changed, so a refused field leaves the namespace
// without the two dataclass entries.
std::expected<Value, RunError> dataclass_process_class(LibContext& cx, Value cls, bool eq,
                                                       bool frozen) {
  Heap& heap = cx.heap;
  if (!cls.is_ref() || !std::holds_alternative<ClassData>(heap.get(cls.as_ref()))) {
    // The type name is fetched before the release, since the message needs it and the value may be
    // gone afterwards.
    std::string type = cls.type_name(heap, cx.interns);
    heap.release(cls);
    return std::unexpected(
        RunError::exc(ExcType::TypeError,
                      fmt::format("dataclass() should be called on a class, not '{}'", type)));
  }
  HeapId id = cls.as_ref();
  // For failures while the drafts still own their clones; it gives up both the drafts and the
  // class.
  auto fail = [&](std::vector<FieldDraft>& drafts, RunError e) -> std::expected<Value, RunError> {
    release_drafts(heap, drafts);
    heap.release(cls);
    return std::unexpected(std::move(e));
  };
  // Candidates first, as clones: hashing a default may run program code that changes the class.
  std::vector<FieldDraft> drafts;
  {
    const DictRecord& ns = std::get<ClassData>(heap.get(id)).rec->ns;
    std::optional<Value> ann = ns_lookup(ns, "__annotations__", heap, cx.interns);
    // A class without annotations, or with something other than a dict there, yields no drafts and
    // becomes a dataclass with no fields.
    if (ann && ann->is_ref()) {
      if (const auto* d = std::get_if<DictData>(&heap.get(ann->as_ref()))) {
        for (const DictEntry& e : d->dict.entries) {
          // Passes over entries with an undefined key and keys that are not interned strings, as a
          // draft stores its name as a string id.
          if (e.key.is_undefined() || !e.key.is(ValueKind::InternString)) continue;
          // A ClassVar is not an instance field, so it is left out before its default is looked
          // at; a mutable value is therefore accepted for it.
          if (annotation_name(e.value, heap, cx.interns) == "ClassVar") continue;
          std::string_view fname = cx.interns.get_str(e.key.as_string_id());
          // The default is whatever the class body bound to the same name: "x: int = 3" leaves x:
          // 3 in the namespace. With no binding the draft keeps an undefined value.
          std::optional<Value> def = ns_lookup(ns, fname, heap, cx.interns);
          drafts.push_back(FieldDraft{e.key.as_string_id(), heap.clone_value(e.value),
                                      def ? heap.clone_value(*def) : Value()});
        }
      }
    }
  }
  // Works on the drafts, not on the class dict, because hash_value below may run program code that
  // changes that dict.
  for (std::size_t k = 0; k < drafts.size(); ++k) {
    std::string_view fname = cx.interns.get_str(drafts[k].name);
    if (annotation_name(drafts[k].annotation, heap, cx.interns) == "InitVar") {
      return fail(drafts, not_yet(fmt::format("dataclass() does not yet support InitVar (field "
                                              "{}), which would become an ordinary field",
                                              fname)));
    }
    Value def = drafts[k].default_value;
    if (def.is_undefined()) continue;
    auto h = hash_value(def, heap, cx.interns, cx.call);
    if (!h) return fail(drafts, std::move(h.error()));
    // A hash result of 0 is taken as the mark of a value that cannot be hashed, and such a default
    // is refused as mutable.
    if (*h == 0) {
      std::string type = def.type_name(heap, cx.interns);
      return fail(drafts, RunError::exc(ExcType::ValueError,
                                        fmt::format("mutable default <class '{}'> for field {} "
                                                    "is not allowed: use default_factory",
                                                    type, fname)));
    }
  }
  // Comparing neighbours is enough: if a field without a default comes somewhere after one with a
  // default, there is a place where the two kinds meet. For a = 1, b, c the error names b and a.
  for (std::size_t k = 1; k < drafts.size(); ++k) {
    if (drafts[k].default_value.is_undefined() && !drafts[k - 1].default_value.is_undefined()) {
      return fail(drafts, RunError::exc(
                              ExcType::TypeError,
                              fmt::format("non-default argument '{}' follows default argument '{}'",
                                          cx.interns.get_str(drafts[k].name),
                                          cx.interns.get_str(drafts[k - 1].name))));
    }
  }
  // The namespace is fetched from the heap again, since hashing the defaults may have altered it.
  if (ns_lookup(std::get<ClassData>(heap.get(id)).rec->ns, "__post_init__", heap, cx.interns)) {
    return fail(drafts,
                not_yet(fmt::format("dataclass() does not yet support {} in a class body, {}",
                                    "__post_init__", "which would be silently skipped")));
  }
  DictData fields;
  std::optional<RunError> failure;
  for (FieldDraft& d : drafts) {
    // The field object takes over the draft's annotation and default.
    auto fid = heap.alloc(DataclassFieldData{d.annotation, d.default_value, d.name});
    // The draft must give up its two values, or they would have two owners.
    d.annotation = d.default_value = Value();
    if (!fid) {
      failure = fid.error().to_run_error();
      break;
    }
    std::string_view fname = cx.interns.get_str(d.name);
    // The values of this dict are references to the Field objects, which the flag has to show.
    fields.dict.holds_refs = true;
    // The names come from the interned keys of one dict, so they are distinct and can be added
    // without searching for an earlier entry. The order of the annotations is kept.
    dict_append(fields.dict, Value::intern_string(d.name), Value::ref(*fid),
                str_stored_hash(fname));
  }
  drafts.clear();
  // Also runs after a failed field, so that the Field objects already made belong to a dict and go
  // away when its reference is dropped.
  auto dict_id = heap.alloc(std::move(fields));
  if (failure || !dict_id) {
    if (dict_id) heap.dec_ref(*dict_id);
    heap.release(cls);
    return std::unexpected(failure ? std::move(*failure) : dict_id.error().to_run_error());
  }
  auto params = heap.alloc(DataclassParamsData{eq, frozen});
  if (!params) {
    heap.dec_ref(*dict_id);
    heap.release(cls);
    return std::unexpected(params.error().to_run_error());
  }
  std::expected<void, RunError> stored = namespace_store(
      heap, cx.interns, id, class_ns_of, "__dataclass_fields__", Value::ref(*dict_id));
  // The params are stored after the fields went in. If the first store fails they were not handed
  // over, so the other branch drops their reference.
  if (stored) {
    stored = namespace_store(heap, cx.interns, id, class_ns_of, "__dataclass_params__",
                             Value::ref(*params));
  } else {
    heap.dec_ref(*params);
  }
  if (!stored) {
    heap.release(cls);
    return std::unexpected(std::move(stored.error()));
  }
  // The flags are set last, after both entries are in place, so a failed store does not leave a
  // class marked as frozen or with eq.
  ClassRecord& rec = *std::get<ClassData>(heap.get_mut(id)).rec;
  rec.dataclass_eq = eq;
  rec.dataclass_frozen = frozen;
  return cls;
}

// Accepts the class as its one positional argument, or none when used with options. Keywords are
// sorted into slots that follow the rows of kOptions, turned into truth values, and checked
// against the table.
std::expected<Value, RunError> dataclass_call(LibContext& cx, ArgValues&& args) {
  Heap& heap = cx.heap;
  std::array<Value, kOptions.size()> slots{};
  // Leaves undefined values behind, so a slot is not released twice.
  auto release_all = [&] {
    for (Value& v : slots) heap.release(std::exchange(v, Value()));
  };
  std::size_t positional = args.positional_count();
  if (positional > 1) {
    std::size_t kw = args.keyword_count();
    args.release(heap);
    return std::unexpected(too_many_positional_error("dataclass", 0, 1, positional, kw));
  }
  Value cls = positional == 1 ? args.positional(0) : Value::none();
  // Keywords may arrive in three forms; they are brought into one list of key and value so that
  // the checks below are written once.
  std::vector<std::pair<Value, Value>> keywords;
  KwargsValues& kw = args.keywords();
  for (auto [n, v] : kw.names) keywords.emplace_back(Value::intern_string(n), v);
  for (auto [k, v] : kw.pairs) keywords.emplace_back(k, v);
  for (const auto& e : kw.entries) keywords.emplace_back(e.key, e.value);
  // The values now belong to cls and keywords, so the containers they came from are emptied.
  kw = KwargsValues();
  args = ArgValues();
  std::optional<RunError> failure;
  for (auto [k, v] : keywords) {
    // After the first failure the loop goes on just to release the remaining pairs; the first
    // error is the one reported.
    if (failure) {
      heap.release(k);
      heap.release(v);
      continue;
    }
    auto text = str_text(k, heap, cx.interns);
    std::optional<std::size_t> slot;
    if (text) {
      for (std::size_t s = 0; s < kOptions.size(); ++s) {
        if (kOptions[s].name == *text) slot = s;
      }
    }
    if (!text) {
      failure = keywords_must_be_strings_error();
    } else if (*text == "cls") {
      failure = positional_only_as_keyword_error("dataclass", "cls");
    } else if (!slot) {
      failure = unexpected_keyword_error("dataclass", *text);
    } else if (!slots[*slot].is_undefined()) {
      // A filled slot means that the option came twice, for example once by name and once through
      // an unpacked dict.
      failure = duplicate_argument_error("dataclass", *text);
    }
    // Released after the checks because text may point into the key, and the error messages use
    // it.
    heap.release(k);
    if (failure) {
      heap.release(v);
    } else {
      slots[*slot] = v;
    }
  }
  if (failure) {
    release_all();
    heap.release(cls);
    return std::unexpected(std::move(*failure));
  }
  // An option may be given as a value that is not a bool, so its truth is what counts: eq=0 acts
  // as eq=False. Working out the truth may fail, and then the slots and the class are both
  // released.
  std::array<bool, kOptions.size()> truth{};
  for (std::size_t s = 0; s < kOptions.size(); ++s) {
    if (slots[s].is_undefined()) {
      truth[s] = kOptions[s].value;
      continue;
    }
    auto b = py_bool(slots[s], heap, cx.interns);
    if (!b) {
      release_all();
      heap.release(cls);
      return std::unexpected(std::move(b.error()));
    }
    truth[s] = *b;
  }
  release_all();
  // Compares truth values, so repeating a fixed setting is accepted: order=False passes, while
  // order=True is refused.
  for (std::size_t s = 0; s < kOptions.size(); ++s) {
    if (kOptions[s].fixed && truth[s] != kOptions[s].value) {
      heap.release(cls);
      return std::unexpected(
          not_yet(fmt::format("dataclass() does not yet support the {} option", kOptions[s].name)));
    }
  }
  // Without a class, as in @dataclass(eq=False), the result is a function value that carries the
  // two options. An explicit None as the class takes the same path.
  if (cls.is(ValueKind::None)) {
    ModuleFunction f{BuiltinModule::Dataclasses, 2, DataclassOptions{truth[kEq], truth[kFrozen]}};
    return Value::module_function(f);
  }
  return dataclass_process_class(cx, cls, truth[kEq], truth[kFrozen]);
}

std::expected<Value, RunError> dataclass_wrap_call(LibContext& cx, DataclassOptions options,
                                                   ArgValues&& args) {
  BoundArgs<1> bound(sig::kDataclassWrap);
  if (auto ok = bind_native_args(bound, std::move(args), cx.heap, cx.interns); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A missing class is reported before other binding errors, which take_binding_error hands out
  // afterwards.
  if (!bound.is_set(0)) {
    return std::unexpected(arg_binding_error_for_param(bound.spec(), 0));
  }
  if (auto ok = take_binding_error(bound); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Taken out of the bound arguments, so the reference passes on to dataclass_process_class, which
  // consumes it.
  Value cls = bound.take(0);
  return dataclass_process_class(cx, cls, options.eq, options.frozen);
}

// A Field stores its name, annotation and default. The other answers are constants, or a
// NotImplementedError where the object they would need does not exist.
std::expected<Value, RunError> dataclass_field_getattr(LibContext& cx, HeapId id,
                                                       std::string_view name) {
  const auto* f = std::get_if<DataclassFieldData>(&cx.heap.get(id));
  if (!f) throw InternalFault("Field attribute of a heap entry that is not a Field");
  auto unsupported = [](std::string_view attr, std::string_view missing) {
    return std::unexpected(not_yet(
        fmt::format("Field.{} is not yet supported, {} is not implemented", attr, missing)));
  };
  if (name == "name") return Value::intern_string(f->name);
  if (name == "type") return cx.heap.clone_value(f->annotation);
  if (name == "default") {
    // A field without a default would have to answer with the MISSING marker, so the load is
    // refused rather than giving None, which is a possible default.
    if (f->default_value.is_undefined()) return unsupported("default", "dataclasses.MISSING");
    return cx.heap.clone_value(f->default_value);
  }
  if (name == "default_factory") return unsupported("default_factory", "dataclasses.MISSING");
  if (name == "metadata") return unsupported("metadata", "types.MappingProxyType");
  if (name == "_field_type") return unsupported("_field_type", "dataclasses._FIELD");
  if (name == "init" || name == "repr" || name == "compare") return Value::from_bool(true);
  if (name == "hash" || name == "doc") return Value::none();
  if (name == "kw_only") return Value::from_bool(false);
  return std::unexpected(no_attribute_error_owned("Field", name));
}

// Only eq and frozen are stored. The constants for the other options repeat the fixed values in
// kOptions, so a row that becomes free there needs a stored value here.
std::expected<Value, RunError> dataclass_params_getattr(LibContext& cx, HeapId id,
                                                        std::string_view name) {
  const auto* p = std::get_if<DataclassParamsData>(&cx.heap.get(id));
  if (!p) throw InternalFault("_DataclassParams attribute of a heap entry that is not one");
  if (name == "eq") return Value::from_bool(p->eq);
  if (name == "frozen") return Value::from_bool(p->frozen);
  if (name == "init" || name == "repr" || name == "match_args") return Value::from_bool(true);
  if (name == "order" || name == "slots" || name == "kw_only" || name == "unsafe_hash" ||
      name == "weakref_slot") {
    return Value::from_bool(false);
  }
  return std::unexpected(no_attribute_error_owned("_DataclassParams", name));
}

}  // namespace qor::interp
