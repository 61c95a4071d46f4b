// Writers of every heap kind that is neither a plain container nor a date or time: classes and
// instances, host objects, functions and bound methods, dataclass fields and parameters,
// iterators, big integers, paths and files, patterns and matches, itertools objects, partials,
// exceptions and the objects of the async machinery.

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/open_mode.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/protocol/repr/render.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

Written default_object(Render& r, std::string_view type_name, HeapId id) {
  QOR_TRY(r.putf("<{} object at 0x", type_name));
  // The reference is built from the id only to be read and takes no count, so nothing is released
  // here.
  QOR_TRY(r.identity_hex(Value::ref(id)));
  return r.put(">");
}

Written repr_dataclass_instance(Render& r, HeapId id, const std::vector<StringId>& fields,
                                const std::string& cls_name) {
  // The instance is marked as in progress while its fields are written, so that a field leading
  // back to it can be recognized.
  r.visited().insert(id);
  // The writing sits in a lambda so that each of its early returns still passes the erase below. A
  // mark left behind would make a later repr of the same instance look recursive.
  auto body = [&]() -> Written {
    auto level = r.enter();
    if (!level) return r.put("...");
    QOR_TRY(r.putf("{}(", cls_name));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (r.deadline_passed(i)) {
        QOR_TRY(r.timeout_marker());
        break;
      }
      std::string name(r.interns.get_str(fields[i]));
      QOR_TRY(r.putf("{}{}=", i > 0 ? ", " : "", name));
      // The lookup has three outcomes: an error, which ends the repr; nothing, when the instance
      // lacks the attribute, written as "<?>"; or a value owned here. It happens just before the
      // field is written, so a field deleted by an earlier field's "__repr__" shows as "x=<?>".
      auto got = instance_getattr(r.heap, id, name, r.interns);
      if (!got) return std::unexpected(got.error().to_run_error());
      if (!*got) {
        QOR_TRY(r.put("<?>"));
        continue;
      }
      auto w = r.value(**got);
      // Released before the result is tested, so a failed write does not leak the value.
      r.heap.release(**got);
      if (!w) return w;
    }
    return r.put(")");
  };
  auto w = body();
  r.visited().erase(id);
  return w;
}

Written repr_instance(Render& r, HeapId id) {
  // The program's own "__repr__" wins over the dataclass form, and its text is written as it
  // stands. Only a class without one reaches the generated forms below.
  auto user = QOR_TRY(call_user_repr_method(r.cx, id, "__repr__"));
  if (user) return r.put(*user);
  HeapId cls = instance_class(r.heap, id);
  std::string cls_name = class_name(r.heap, cls, r.interns);
  // Dataclasses list their fields, as in "Point(x=1, y=2)"; other instances show class name and
  // identity.
  if (auto fields = dataclass_field_names(r.heap, cls, r.interns)) {
    return repr_dataclass_instance(r, id, *fields, cls_name);
  }
  return default_object(r, cls_name, id);
}

// The key text of a host attribute: a str key by its text, any other by its repr.
Written host_key(Render& r, const Value& key) {
  // A str key is written without quotes, so an attribute reads "name=..." and not "'name'=...".
  if (auto t = str_text(key, r.heap, r.interns)) return r.put(*t);
  return r.cloned(key);
}

Written repr_host_object(Render& r, HeapId id) {
  auto level = r.enter();
  if (!level) return r.put("...");
  const HostClassRecord& rec = *std::get<HostClassData>(r.heap.get(id)).rec;
  QOR_TRY(r.putf("{}(", r.name_text(host_class_type(r.heap, rec.class_type).name)));
  // The count is fixed at the start: attributes added while writing are not counted, and if some
  // are removed, the positions left over are written as "=<?>".
  std::size_t count = rec.attrs.live;
  for (std::size_t i = 0; i < count; ++i) {
    if (r.deadline_passed(i)) {
      QOR_TRY(r.timeout_marker());
      break;
    }
    if (i > 0) {
      QOR_TRY(r.put(", "));
    }
    // The i-th live entry of the table as it is now.
    const auto& entries = std::get<HostClassData>(r.heap.get(id)).rec->attrs.entries;
    const DictEntry* e = nullptr;
    // Positions count live entries only. With entries a, removed, b, the search for i = 1 skips
    // the removed slot and stops at pos 2. It restarts for each attribute because rendering the
    // last one may have changed the table.
    for (std::size_t pos = 0, live = 0; pos < entries.size(); ++pos) {
      if (entries[pos].key.is_undefined()) continue;
      if (live++ == i) {
        e = &entries[pos];
        break;
      }
    }
    if (!e) {
      QOR_TRY(r.put("=<?>"));
      continue;
    }
    // Cloned before the first write, as rendering a key that is not a str can run program code and
    // leave e pointing into changed storage.
    Value key = r.heap.clone_value(e->key);
    Value value = r.heap.clone_value(e->value);
    Written w = host_key(r, key);
    if (w) w = r.put("=");
    if (w) w = r.value(value);
    r.heap.release(key);
    r.heap.release(value);
    if (!w) return w;
  }
  return r.put(")");
}

Written repr_field(Render& r, const DataclassFieldData& f) {
  auto level = r.enter();
  if (!level) return r.put("...");
  QOR_TRY(r.put("Field(name="));
  QOR_TRY(r.str_repr(r.interns.get_str(f.name)));
  QOR_TRY(r.put(",type="));
  QOR_TRY(r.cloned(f.annotation));
  QOR_TRY(r.put(",default="));
  // An undefined default means the field has none, which is shown as MISSING; a default of None is
  // a real value and is rendered as None.
  Written w = f.default_value.is_undefined() ? r.put("MISSING") : r.cloned(f.default_value);
  if (!w) return w;
  // These settings are fixed text and not read from the field record, so they read the same for
  // every field.
  return r.put(
      ",default_factory=MISSING,init=True,repr=True,hash=None,compare=True,"
      "metadata=mappingproxy({}),kw_only=False,doc=None,_field_type=_FIELD)");
}

std::string_view file_type_name(FileMode m) {
  // A text file has one type name whatever its mode; only binary files are told apart by reading,
  // writing or both.
  if (!m.binary) return "_io.TextIOWrapper";
  switch (m.kind) {
    case FileModeKind::R:
      return "_io.BufferedReader";
    case FileModeKind::W:
    case FileModeKind::A:
      return "_io.BufferedWriter";
    default:
      return "_io.BufferedRandom";
  }
}

// The flag names of a compiled pattern in the order they are shown; the Unicode flag is left
// out when it is the only text-kind flag, as it is implied for str patterns.
Written repr_pattern(Render& r, const RePatternRecord& p) {
  static constexpr std::pair<uint32_t, std::string_view> kFlags[] = {
      {1, "re.TEMPLATE"},  {2, "re.IGNORECASE"}, {4, "re.LOCALE"},
      {8, "re.MULTILINE"}, {16, "re.DOTALL"},    {32, "re.UNICODE"},
      {64, "re.VERBOSE"},  {128, "re.DEBUG"},    {256, "re.ASCII"},
  };
  QOR_TRY(r.put("re.compile("));
  QOR_TRY(r.str_repr(p.pattern));
  uint32_t flags = p.flags;
  // The mask picks the three text-kind flags. Flags 34 (32 and 2) leave 2 and print
  // "re.IGNORECASE", while 288 (32 and 256) keeps both names.
  if ((flags & (4 | 32 | 256)) == 32) flags &= ~uint32_t{32};
  if (flags != 0) {
    std::string text;
    for (auto [bit, name] : kFlags) {
      if (flags & bit) {
        if (!text.empty()) text += '|';
        text += name;
        // Each named bit is cleared once written, so what remains after the loop is exactly the
        // bits without a name.
        flags &= ~bit;
      }
    }
    if (flags != 0) {
      if (!text.empty()) text += '|';
      // Unnamed bits are joined on as one hexadecimal number: flags 514 give
      // "re.IGNORECASE|0x200".
      text += fmt::format("0x{:x}", flags);
    }
    QOR_TRY(r.putf(", {}", text));
  }
  return r.put(")");
}

// Code points of a UTF-8 text before byte offset `n`.
int64_t char_offset(std::string_view text, int64_t n) {
  int64_t count = 0;
  for (int64_t i = 0; i < n && i < static_cast<int64_t>(text.size()); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. In "éa" the bytes are
    // C3 A9 61, so byte offset 3 gives 2 code points.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++count;
  }
  return count;
}

Written repr_match(Render& r, const ReMatchRecord& m) {
  // The first two span entries are the start and end of the whole match, as byte offsets into the
  // subject.
  int64_t start = m.spans.size() >= 2 ? m.spans[0] : 0;
  int64_t end = m.spans.size() >= 2 ? m.spans[1] : 0;
  // This check has to come first: the casts to an unsigned size and the subtraction end - start
  // below rely on 0 <= start <= end.
  if (start < 0 || end < start) throw InternalFault("match span of group 0 is always set");
  if (auto text = str_text(m.subject, r.heap, r.interns)) {
    if (static_cast<std::size_t>(end) > text->size())
      throw InternalFault("match span past subject");
    std::string_view matched = text->substr(start, end - start);
    // For a str the span is shown in code points while the slice above used bytes: matching "a" in
    // "éa" has byte span 2 to 3 and prints span=(1, 2). A bytes subject further down shows its
    // offsets unchanged.
    QOR_TRY(r.putf("<re.Match object; span=({}, {}), match=", char_offset(*text, start),
                   char_offset(*text, end)));
    QOR_TRY(r.str_repr(matched));
    return r.put(">");
  }
  // Stays empty when the subject is neither str nor bytes, in which case any match end above 0 is
  // caught by the bounds check below.
  std::span<const uint8_t> bytes;
  if (m.subject.is(ValueKind::InternBytes)) {
    bytes = r.interns.get_bytes(m.subject.as_bytes_id());
  } else if (m.subject.is_ref()) {
    if (const auto* b = std::get_if<BytesData>(&r.heap.get(m.subject.as_ref()))) bytes = b->bytes;
  }
  if (static_cast<std::size_t>(end) > bytes.size()) throw InternalFault("match span past subject");
  QOR_TRY(r.putf("<re.Match object; span=({}, {}), match=", start, end));
  QOR_TRY(r.bytes_repr(bytes.subspan(start, end - start)));
  return r.put(">");
}

Written repr_itertools(Render& r, HeapId id, const ItertoolsRecord& it) {
  switch (it.kind) {
    case ItertoolsKind::Count: {
      QOR_TRY(r.put("count("));
      QOR_TRY(r.cloned(it.first));
      // A step of 1 is the default and is left out: "count(5)", but "count(5, 2)".
      if (!it.second.bits_equal(Value::from_int(1))) {
        QOR_TRY(r.put(", "));
        QOR_TRY(r.cloned(it.second));
      }
      return r.put(")");
    }
    case ItertoolsKind::Repeat: {
      auto level = r.enter();
      if (!level) return r.put("...");
      QOR_TRY(r.put("repeat("));
      QOR_TRY(r.cloned(it.first));
      // counters[1] tells whether there is a limit and counters[0] holds the number shown. The
      // separate flag keeps a count of 0, "repeat('x', 0)", distinct from an endless repeat,
      // "repeat('x')".
      if (it.counters[1] != 0) {
        QOR_TRY(r.putf(", {}", it.counters[0]));
      }
      return r.put(")");
    }
    default:
      break;
  }
  // Indexed by the numeric value of ItertoolsKind, so the order must follow the enum. The entries
  // for count and repeat are not reached, as both return above, but they hold the places of the
  // names after them.
  static constexpr std::string_view kNames[] = {"count",     "repeat",      "pairwise", "compress",
                                                "islice",    "chain",       "cycle",    "takewhile",
                                                "dropwhile", "filterfalse", "starmap"};
  return default_object(r, fmt::format("itertools.{}", kNames[static_cast<int>(it.kind)]), id);
}

Written timeout_close(Render& r) {
  // repr_partial returns from inside its loops on a timeout, so the closing parenthesis has to be
  // written here along with the marker.
  QOR_TRY(r.timeout_marker());
  return r.put(")");
}

Written repr_partial(Render& r, HeapId id) {
  auto level = r.enter();
  if (!level) return r.put("...");
  QOR_TRY(r.put("functools.partial("));
  // The record is read again after every item: its values are cloned before they are written.
  auto rec = [&]() -> const PartialRecord& { return *std::get<PartialData>(r.heap.get(id)).rec; };
  QOR_TRY(r.cloned(rec().function));
  // One position runs through both loops, so the deadline rule sees positional and keyword
  // arguments as a single sequence: after 40 positional ones the first keyword is item 40.
  std::size_t p = 0;
  // The size is read again on each pass, so the index stays within the arguments the record holds
  // at that moment.
  for (std::size_t i = 0; i < rec().args.size(); ++i, ++p) {
    if (r.deadline_passed(p)) return timeout_close(r);
    QOR_TRY(r.put(", "));
    QOR_TRY(r.cloned(rec().args[i]));
  }
  for (std::size_t i = 0; i < rec().keywords.size(); ++i, ++p) {
    if (r.deadline_passed(p)) return timeout_close(r);
    QOR_TRY(r.put(", "));
    // Key and value are cloned together, so the value is still held if rendering the key runs
    // program code.
    Value key = r.heap.clone_value(rec().keywords[i].first);
    Value value = r.heap.clone_value(rec().keywords[i].second);
    Written w;
    // A str key is written bare, giving "key=value" as in a call; any other key falls back to its
    // repr.
    if (auto t = str_text(key, r.heap, r.interns)) {
      w = r.put(*t);
    } else {
      w = r.value(key);
    }
    if (w) w = r.put("=");
    if (w) w = r.value(value);
    r.heap.release(key);
    r.heap.release(value);
    if (!w) return w;
  }
  return r.put(")");
}

std::string_view iterator_type_name(const HeapData& d) {
  // An empty result means "not an iterator"; repr_object relies on that to go on to its own
  // switch. A new iterator kind needs a case here, or it ends in the fault at the bottom of that
  // switch.
  switch (heap_kind(d)) {
    case HeapKind::ListIterator:
      return "list_iterator";
    case HeapKind::DequeIterator:
      return "_collections._deque_iterator";
    case HeapKind::TupleIterator:
      return "tuple_iterator";
    case HeapKind::StrIterator:
      return std::get<StrIteratorData>(d).ascii ? "str_ascii_iterator" : "str_iterator";
    case HeapKind::BytesIterator:
      return "bytes_iterator";
    case HeapKind::RangeIterator:
      return "range_iterator";
    case HeapKind::DictKeyIterator:
      return "dict_keyiterator";
    case HeapKind::DictItemIterator:
      return "dict_itemiterator";
    case HeapKind::DictValueIterator:
      return "dict_valueiterator";
    case HeapKind::SetIterator:
      return "set_iterator";
    case HeapKind::CallableIterator:
    case HeapKind::ReScanner:
      return "callable_iterator";
    default:
      return {};
  }
}

}  // namespace

Written repr_object(Render& r, HeapId id, const HeapData& d) {
  // Iterators are handled first and show only type name and identity; neither their position nor
  // what they iterate over is rendered.
  if (std::string_view it = iterator_type_name(d); !it.empty()) return default_object(r, it, id);
  switch (heap_kind(d)) {
    case HeapKind::Closure:
    case HeapKind::FunctionDefaults: {
      // Both kinds carry a function id and print alike. The address is the constant 0x0, so the
      // text does not depend on where or when the function was created.
      FunctionId f = heap_kind(d) == HeapKind::Closure ? std::get<ClosureData>(d).function
                                                       : std::get<FunctionDefaultsData>(d).function;
      auto name = QOR_TRY(r.function_name(f));
      return r.putf("<function '{}' at 0x0>", name);
    }
    case HeapKind::Cell: {
      const Value& v = std::get<CellData>(d).value;
      // An undefined value means the variable has not been bound. A bound cell shows only the type
      // of its content, so a cell that leads back to itself cannot recurse here.
      if (v.is_undefined()) return r.put("<cell: empty>");
      return r.putf("<cell: {} object>", v.type_name(r.heap, r.interns));
    }
    case HeapKind::Exception: {
      const SimpleException& e = std::get<ExceptionObjData>(d).exc;
      // The arguments may hold exceptions holding exceptions: one nesting level each, as the
      // containers take, so a chain of any length never deepens the native stack unbounded.
      auto level = r.enter();
      if (!level) return r.putf("{}(...)", exception_kind_name(e.exc_type));
      QOR_TRY(r.putf("{}(", exception_kind_name(e.exc_type)));
      // There are three forms: the argument tuple if one is stored, else the message as a quoted
      // string, else empty parentheses. A stored reference must point to a tuple, as std::get
      // throws for any other kind.
      if (Value args = std::get<ExceptionObjData>(d).args; args.is_ref()) {
        // The arguments the program gave, as CPython shows them: ValueError(1, 'x').
        auto span = std::get<TupleData>(r.heap.get(args.as_ref())).items.span();
        // The handles are copied so that the loop does not go back to the tuple's storage while
        // items are rendered. They take no counts and rely on the exception, kept alive by the
        // caller, to hold the tuple.
        std::vector<Value> items(span.begin(), span.end());
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) {
            QOR_TRY(r.put(", "));
          }
          QOR_TRY(r.cloned(items[i]));
        }
      } else if (e.arg) {
        QOR_TRY(r.str_repr(*e.arg));
      }
      return r.put(")");
    }
    case HeapKind::HostClass:
      return repr_host_object(r, id);
    case HeapKind::HostClassType:
      return r.putf("<class '{}'>", r.name_text(std::get<HostClassTypeData>(d).rec->name));
    case HeapKind::Class:
      return r.putf("<class '{}'>", r.name_text(std::get<ClassData>(d).rec->name));
    case HeapKind::Instance:
      return repr_instance(r, id);
    case HeapKind::BoundMethod:
      return r.put("<bound method>");
    case HeapKind::DataclassField:
      return repr_field(r, std::get<DataclassFieldData>(d));
    case HeapKind::DataclassParams: {
      // Only eq and frozen come from the record; the other settings are constant text.
      const auto& p = std::get<DataclassParamsData>(d);
      return r.putf(
          "_DataclassParams(init=True,repr=True,eq={},order=False,unsafe_hash=False,frozen={},"
          "match_args=True,kw_only=False,slots=False,weakref_slot=False)",
          p.eq ? "True" : "False", p.frozen ? "True" : "False");
    }
    case HeapKind::LongInt: {
      // The conversion can fail on the digit limit, and that error is returned as it is: a number
      // that is too long gives no shortened text.
      auto text = QOR_TRY(bigint_decimal(std::get<LongIntData>(d).value));
      return r.put(text);
    }
    case HeapKind::Module:
      return r.putf("<module '{}'>", r.interns.get_str(std::get<ModuleData>(d).rec->name));
    case HeapKind::Coroutine: {
      auto name = QOR_TRY(r.function_name(std::get<CoroutineData>(d).function));
      return r.putf("<coroutine object {}>", name);
    }
    case HeapKind::GatherFuture:
      // Only the number of children is shown; they are not rendered, so this needs no nesting
      // level.
      return r.putf("<gather({})>", std::get<GatherFutureData>(d).rec->children.size());
    case HeapKind::ExternalFuture:
      return r.putf("<coroutine external_future({})>",
                    std::get<ExternalFutureData>(d).rec->call_id);
    case HeapKind::ExternalFunction:
      return r.putf("<function '{}' external>", *std::get<ExternalFunctionData>(d).name);
    case HeapKind::Path: {
      QOR_TRY(r.put("PosixPath("));
      // The path goes through the str writer, so quotes and special characters in it are escaped
      // as in any str repr.
      QOR_TRY(r.str_repr(std::get<PathData>(d).text));
      return r.put(")");
    }
    case HeapKind::OpenFile: {
      const OpenFileRecord& f = *std::get<OpenFileData>(d).rec;
      // The type name depends on the mode, so a binary file opened for reading starts with
      // "<_io.BufferedReader name=".
      QOR_TRY(r.putf("<{} name=", file_type_name(f.mode)));
      QOR_TRY(r.str_repr(f.path));
      QOR_TRY(r.put(" mode="));
      QOR_TRY(r.str_repr(file_mode_text(f.mode)));
      return r.put(">");
    }
    case HeapKind::RePattern:
      return repr_pattern(r, *std::get<RePatternData>(d).rec);
    case HeapKind::ReMatch:
      return repr_match(r, *std::get<ReMatchData>(d).rec);
    case HeapKind::ItertoolsIter:
      return repr_itertools(r, id, *std::get<ItertoolsIterData>(d).rec);
    case HeapKind::Partial:
      return repr_partial(r, id);
    default:
      // Reached by a kind that has neither a case above nor an iterator name. Adding a heap kind
      // means giving it a writer, or its repr ends here.
      throw InternalFault(fmt::format("no repr writer for {}", heap_kind_name(heap_kind(d))));
  }
}

}  // namespace qor::interp
