// Interpreter values to host objects: one step per `PlumoObject` variant. Nesting is bounded by
// `kMaxOutputDepth`, so the recursion below is too. Containers convert all their children
// before they are built; a failing child releases everything built for its container.

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "qor/fault.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/convert.hpp"
#include "qor/python/exceptions.hpp"
#include "qor/python/once_cell.hpp"
#include "qor/python/proxies.hpp"
#include "qor/python/pyref.hpp"

// The datetime C API needs Python.h first.
#include <datetime.h>

namespace qor::python {

namespace {

namespace plumo = interp::plumo;
using interp::PlumoObject;
using interp::PlumoTypeCode;

// Turns interpreter results into Python objects: `value_to_python` sets up the pacing and calls
// `convert_value`, which picks a branch by variant and is called back by the container helpers for
// their children. `host_objects` travels down unchanged, so that classes and instances the host
// already has come back as those same objects and others become proxies. Failure is a null result
// with the host's error set, while codes out of range throw `InternalFault`. The thread-local
// `t_pace` links nested conversions to one time budget, and the cells keep looked-up host objects
// between calls. The interpreter lock must be held on entry, but `pace` may drop it briefly, so
// host state can change between two children.
PyObject* convert_value(const PlumoObject& object, PyObject* host_objects, uint8_t depth);

// The cost bound of one conversion. A result can be slow to build however small it is: ints
// that all hash alike on the host turn every insertion into a set or dict into a scan of it.
// So the conversion lets the host's other threads run after every kSlice of its own work (it
// releases the interpreter lock for a moment), and fails with QorExecutionError once its own
// work has taken kConversionBudget; the clock is read every kStepsPerClockRead steps (a value
// converted, an element or pair stored).
constexpr auto kSlice = std::chrono::milliseconds(10);
constexpr auto kConversionBudget = std::chrono::seconds(2);
constexpr uint32_t kStepsPerClockRead = 16;

// The clock state of one outermost conversion. Total work so far is `spent` plus the time since
// `held_since`; `spent` grows only when the lock is handed over, so time spent waiting to get the
// lock back is charged to nobody.
struct ConversionPace {
  using Clock = std::chrono::steady_clock;
  Clock::time_point held_since = Clock::now();  // the lock was last taken (or the start)
  Clock::duration spent{};                      // own work before `held_since`
  uint32_t steps = 0;
};
// Null while no conversion is running on this thread, in which case `pace` lets the work through
// unmeasured. It is per thread because another thread may start its own conversion while this one
// has released the lock.
thread_local ConversionPace* t_pace = nullptr;

// One step of work: false (with QorExecutionError set) when the conversion is over its budget.
bool pace() {
  ConversionPace* p = t_pace;
  // Steps 1 to 15 return here without a clock read, and step 16 goes on to the checks. The counter
  // may wrap, since 2^32 is a multiple of 16 and the rhythm is kept.
  if (p == nullptr || ++p->steps % kStepsPerClockRead != 0) return true;
  const auto now = ConversionPace::Clock::now();
  const auto held = now - p->held_since;
  // The budget is tested before the slice, so a conversion that is over it fails without first
  // giving up the lock. The comparison is strict: exactly 2000 ms still passes.
  if (p->spent + held > kConversionBudget) {
    PyObject* cls = qor_exception(QorError::Execution);
    if (cls != nullptr) {
      PyErr_Format(
          cls, "result conversion exceeded its time budget of %lld ms",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(kConversionBudget).count()));
    }
    return false;
  }
  // With 4 ms held nothing changes and the slice goes on growing; with 12 ms held, 12 ms is added
  // to `spent` and the lock is released. `held_since` must be read again after the lock is back,
  // or the wait for other threads would count as this conversion's own work.
  if (held >= kSlice) {
    p->spent += held;
    Py_BEGIN_ALLOW_THREADS;
    Py_END_ALLOW_THREADS;
    p->held_since = ConversionPace::Clock::now();
  }
  return true;
}

// Paces the conversions on this thread for its lifetime, unless an outer one already does (a
// proxy converting its attributes inside a conversion).
class PaceScope {
 public:
  // Only the outermost scope installs its `own_`. A nested one leaves `t_pace` alone, so its steps
  // and time count against the budget already running and recursion through proxies cannot start a
  // fresh one.
  PaceScope() : outer_(t_pace) {
    if (outer_ == nullptr) t_pace = &own_;
  }
  // Copying is ruled out because `t_pace` may point at `own_` inside this very object.
  PaceScope(const PaceScope&) = delete;
  PaceScope& operator=(const PaceScope&) = delete;
  ~PaceScope() {
    // Only the scope that installed the pointer clears it. If a nested scope did so, the rest of
    // the outer conversion would run without a budget.
    if (outer_ == nullptr) t_pace = nullptr;
  }

 private:
  ConversionPace* outer_;
  ConversionPace own_;
};

// Callers treat what `get` returns as borrowed from the cell: they use it without releasing it,
// and add a reference of their own before handing it out.
ObjectCell builtins_cell, namedtuple_cell, pure_posix_path_cell, timezone_cell;
ObjectCell list_iterator_cell, callable_iterator_cell;
OnceCell<PyDateTime_CAPI*> datetime_api_cell;
// Indexed by type code and filled just for the kinds that `type_to_python` reads from a named
// module. Builtin kinds bypass it, because they are looked up anew for each conversion.
std::array<ObjectCell, interp::kPlumoTypeCodeCount> type_cells;

// Returns a new reference, or null with the import or attribute error set. The module reference is
// dropped on return; the attribute keeps its own.
PyObject* module_attribute(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

PyObject* builtins_module() {
  return builtins_cell.get([] { return PyImport_ImportModule("builtins"); });
}

// Null means the capsule import failed and its error is set, so callers must test the result
// before reading a member. The table belongs to the host's datetime module and is never freed
// here.
const PyDateTime_CAPI* datetime_api() {
  PyDateTime_CAPI* const* api = datetime_api_cell.get([]() -> std::optional<PyDateTime_CAPI*> {
    auto* capsule = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (capsule == nullptr) return std::nullopt;
    return capsule;
  });
  return api == nullptr ? nullptr : *api;
}

// A builtins attribute, read afresh on every conversion.
PyObject* builtin_attribute(const char* name) {
  PyObject* builtins = builtins_module();
  return builtins == nullptr ? nullptr : PyObject_GetAttrString(builtins, name);
}

// Where the host object of a builtin type kind comes from.
struct TypeSource {
  // The last four kinds are types reached through a live object, such as `Ellipsis` or an iterator
  // made for the purpose, so they carry neither module nor name.
  enum Kind { Builtin, Module, EllipsisType, NoneType, ListIterator, CallableIterator } kind;
  const char* module;  // Module only
  const char* name;    // Builtin and Module
};

// The switch has no default, so a code that matches no case drops to the throw at the end, as do
// `Class` and `Exception` if a caller has not dealt with them first.
TypeSource type_source(PlumoTypeCode code) {
  using C = PlumoTypeCode;
  auto builtin = [](const char* n) { return TypeSource{TypeSource::Builtin, nullptr, n}; };
  auto module = [](const char* m, const char* n) { return TypeSource{TypeSource::Module, m, n}; };
  switch (code) {
    case C::Ellipsis:
      return {TypeSource::EllipsisType, nullptr, nullptr};
    case C::Type:
      return builtin("type");
    case C::NoneType:
      return {TypeSource::NoneType, nullptr, nullptr};
    case C::Bool:
      return builtin("bool");
    case C::Int:
      return builtin("int");
    case C::Float:
      return builtin("float");
    case C::Range:
      return builtin("range");
    case C::Slice:
      return builtin("slice");
    case C::Date:
      return module("datetime", "date");
    case C::DateTime:
      return module("datetime", "datetime");
    case C::TimeDelta:
      return module("datetime", "timedelta");
    case C::TimeZone:
      return module("datetime", "timezone");
    case C::Str:
      return builtin("str");
    case C::Bytes:
      return builtin("bytes");
    case C::List:
      return builtin("list");
    case C::Deque:
      return module("collections", "deque");
    case C::ListIterator:
      return {TypeSource::ListIterator, nullptr, nullptr};
    case C::CallableIterator:
      return {TypeSource::CallableIterator, nullptr, nullptr};
    case C::Tuple:
      return builtin("tuple");
    // The kinds below that name no attribute of the host's builtins module fail there with
    // the host's AttributeError.
    case C::NamedTuple:
      return builtin("namedtuple");
    case C::Dict:
      return builtin("dict");
    case C::DictKeys:
      return builtin("dict_keys");
    case C::DictItems:
      return builtin("dict_items");
    case C::DictValues:
      return builtin("dict_values");
    case C::Set:
      return builtin("set");
    case C::FrozenSet:
      return builtin("frozenset");
    case C::Class:
    case C::Exception:
      break;  // carry their own description: type_to_python handles them first
    case C::Function:
      return builtin("function");
    case C::BuiltinFunction:
      return builtin("builtin_function_or_method");
    case C::Cell:
      return builtin("cell");
    case C::Iterator:
      return builtin("iterator");
    case C::Coroutine:
      return builtin("coroutine");
    case C::Module:
      return builtin("module");
    case C::TextIOWrapper:
      return module("io", "TextIOWrapper");
    case C::BufferedReader:
      return module("io", "BufferedReader");
    case C::BufferedWriter:
      return module("io", "BufferedWriter");
    case C::BufferedRandom:
      return module("io", "BufferedRandom");
    case C::SpecialForm:
      return module("typing", "_SpecialForm");
    case C::Path:
      return module("pathlib", "PurePosixPath");
    case C::Property:
      return builtin("property");
    case C::RePattern:
      return module("re", "Pattern");
    case C::ReMatch:
      return module("re", "Match");
    case C::TupleIterator:
      return builtin("tuple_iterator");
    case C::StrAsciiIterator:
      return builtin("str_ascii_iterator");
    case C::StrIterator:
      return builtin("str_iterator");
    case C::BytesIterator:
      return builtin("bytes_iterator");
    case C::RangeIterator:
      return builtin("range_iterator");
    case C::DictKeyIterator:
      return builtin("dict_keyiterator");
    case C::DictItemIterator:
      return builtin("dict_itemiterator");
    case C::DictValueIterator:
      return builtin("dict_valueiterator");
    case C::SetIterator:
      return builtin("set_iterator");
    case C::ItertoolsCount:
      return module("itertools", "count");
    case C::ItertoolsRepeat:
      return module("itertools", "repeat");
    case C::DataclassField:
      return module("dataclasses", "Field");
    case C::ItertoolsPairwise:
      return module("itertools", "pairwise");
    case C::ItertoolsCompress:
      return module("itertools", "compress");
    case C::ItertoolsIslice:
      return module("itertools", "islice");
    case C::ItertoolsChain:
      return module("itertools", "chain");
    case C::ItertoolsCycle:
      return module("itertools", "cycle");
    case C::NotImplementedType:
      return builtin("NotImplementedType");
    case C::DataclassParams:
      return builtin("_DataclassParams");
    case C::ItertoolsTakeWhile:
      return module("itertools", "takewhile");
    case C::ItertoolsDropWhile:
      return module("itertools", "dropwhile");
    case C::ItertoolsFilterFalse:
      return module("itertools", "filterfalse");
    case C::ItertoolsStarMap:
      return module("itertools", "starmap");
    case C::Object:
      return builtin("object");
    case C::Time:
      return module("datetime", "time");
    case C::Partial:
      return module("functools", "partial");
  }
  // Throwing here also guards `type_cells`: `type_to_python` calls this function before it uses
  // the code as an index.
  throw InternalFault("type code out of range in a result value");
}

// The type of the iterator that `make` returns, computed once.
template <class Make>
PyObject* iterator_type(ObjectCell& cell, Make make) {
  // The type gets its own reference, which the cell keeps, because the iterator it was read from
  // is released when the lambda returns. The caller then receives another one, and null passes
  // through.
  PyObject* type = cell.get([&]() -> PyObject* {
    PyRef it = PyRef::steal(make());
    return it ? Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(it.get()))) : nullptr;
  });
  return Py_XNewRef(type);
}

// There are three outcomes: `found` true with the original, or null if reading `value` failed;
// `found` false with an error set; and `found` false without an error, meaning the id is not in
// the dict. Callers must therefore check `found` and `PyErr_Occurred()` before falling back to a
// proxy.
PyObject* host_original(PyObject* host_objects, const interp::BoundaryId& id, bool* found) {
  *found = false;
  if (!PyDict_Check(host_objects)) {
    PyErr_SetString(PyExc_SystemError, "value conversion needs a dict of host objects");
    return nullptr;
  }
  PyRef key =
      PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()), id.size()));
  if (!key) return nullptr;
  // This lookup tells a missing key from a failed one: both return null, but only a failure leaves
  // an error set. The result is borrowed from the dict, so it is not wrapped in an owning `PyRef`.
  PyObject* holder = PyDict_GetItemWithError(host_objects, key.get());
  if (holder == nullptr) return nullptr;
  *found = true;
  return PyObject_GetAttrString(holder, "value");
}

// Returns a new reference on every successful path. Classes and exceptions are settled first
// because they are described by the value itself, not by the type code alone.
PyObject* type_to_python(const interp::PlumoType& type, PyObject* host_objects, uint8_t depth) {
  if (type.code == PlumoTypeCode::Class) {
    if (!type.cls) {
      PyErr_SetString(PyExc_SystemError, "class type value without its class");
      return nullptr;
    }
    bool found = false;
    PyObject* original = host_original(host_objects, type.cls->id, &found);
    if (found || PyErr_Occurred()) return original;
    return make_class_type_proxy(*type.cls, host_objects, depth);
  }
  if (type.code == PlumoTypeCode::Exception) {
    // Copied into a `std::string` because the attribute lookup needs a terminated C string.
    std::string name(interp::exception_kind_name(type.exc_type));
    return builtin_attribute(name.c_str());
  }
  TypeSource source = type_source(type.code);
  switch (source.kind) {
    case TypeSource::Builtin:
      return builtin_attribute(source.name);
    case TypeSource::Module:
      return Py_XNewRef(type_cells[static_cast<std::size_t>(type.code)].get(
          [&] { return module_attribute(source.module, source.name); }));
    case TypeSource::EllipsisType:
      return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(Py_Ellipsis)));
    case TypeSource::NoneType:
      return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
    case TypeSource::ListIterator:
      return iterator_type(list_iterator_cell, []() -> PyObject* {
        PyRef list = PyRef::steal(PyList_New(0));
        return list ? PyObject_GetIter(list.get()) : nullptr;
      });
    case TypeSource::CallableIterator:
      return iterator_type(callable_iterator_cell, []() -> PyObject* {
        // `iter(id, 0)` is built only to read its type and is never advanced, so `id` is never
        // called. It merely supplies the callable that this kind of iterator requires.
        PyRef id = PyRef::steal(builtin_attribute("id"));
        PyRef zero = PyRef::steal(PyLong_FromLong(0));
        return id && zero ? PyCallIter_New(id.get(), zero.get()) : nullptr;
      });
  }
  return nullptr;
}

// "object.__setattr__" reads `object`, then its `__setattr__`, from the host's builtins.
PyObject* builtin_function(interp::BuiltinFunction function) {
  // Checked before `builtin_name` is asked, so that a damaged id is never used to look up a name.
  if (static_cast<int>(function) >= interp::kBuiltinFunctionCount) {
    throw InternalFault("builtin function id out of range in a result value");
  }
  std::string_view name = interp::builtin_name(function);
  PyRef current = PyRef::borrow(builtins_module());
  // For "object.__setattr__" the first pass finds the dot at 6, reads `object` and strips 7
  // characters; the second finds no dot, reads `__setattr__` and stops. A failed read leaves
  // `current` null, which ends the loop and returns null with the lookup error set.
  while (current) {
    std::size_t dot = name.find('.');
    std::string part(name.substr(0, dot));
    current = PyRef::steal(PyObject_GetAttrString(current.get(), part.c_str()));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return current.release();
}

PyObject* big_int(const plumo::BigInt& value) {
  // Keeps the multiplication by 8 below from overflowing, which would allocate a buffer smaller
  // than the loop writes.
  if (value.magnitude.size() > std::numeric_limits<std::size_t>::max() / 8) {
    return PyErr_NoMemory();
  }
  std::vector<unsigned char> bytes(value.magnitude.size() * 8);
  // Words and the bytes within them are laid out lowest first, whatever the machine's byte order.
  // Words {0, 1} give sixteen bytes with only byte 8 set to 1, which is 2^64.
  for (std::size_t i = 0; i < value.magnitude.size(); ++i) {
    for (int b = 0; b < 8; ++b)
      bytes[i * 8 + b] = static_cast<unsigned char>(value.magnitude[i] >> (8 * b));
  }
  // The last two arguments mean little-endian and unsigned. Read as signed, a magnitude whose top
  // bit is set would come out negative; the sign is applied separately below.
  PyRef magnitude = PyRef::steal(_PyLong_FromByteArray(bytes.data(), bytes.size(), 1, 0));
  if (!magnitude || value.sign != plumo::Sign::Minus) return magnitude.release();
  return PyNumber_Negative(magnitude.get());
}

// A zone with an offset (and an optional name); offset 0 without a name is the host's UTC
// singleton itself.
PyObject* time_zone(int32_t offset_seconds, const std::optional<std::string>& name) {
  const PyDateTime_CAPI* api = datetime_api();
  if (api == nullptr) return nullptr;
  if (offset_seconds == 0 && !name) return Py_NewRef(api->TimeZone_UTC);
  // The 1 asks for normalization, which negative offsets need: -18000 seconds becomes -1 day plus
  // 68400 seconds, the form a timedelta stores.
  PyRef offset = PyRef::steal(api->Delta_FromDelta(0, offset_seconds, 0, 1, api->DeltaType));
  if (!offset) return nullptr;
  if (!name) return api->TimeZone_FromTimeZone(offset.get(), nullptr);
  PyObject* timezone = timezone_cell.get([] { return module_attribute("datetime", "timezone"); });
  if (timezone == nullptr) return nullptr;
  PyRef text = PyRef::steal(text_to_python(*name));
  if (!text) return nullptr;
  return PyObject_CallFunctionObjArgs(timezone, offset.get(), text.get(), nullptr);
}

// The zone of a DateTime or Time: absent, or built from the offset; a name without an offset is
// refused with `message`.
bool zone_of(const std::optional<int32_t>& offset, const std::optional<std::string>& name,
             const char* message, PyRef& zone) {
  // An offset of 0 counts as present and yields an aware value in UTC; only a missing offset leads
  // to the branches below. False is returned with an error set in either failing case.
  if (offset) {
    zone = PyRef::steal(time_zone(*offset, name));
    return static_cast<bool>(zone);
  }
  if (name) {
    PyErr_SetString(PyExc_TypeError, message);
    return false;
  }
  // The datetime C API takes `None`, not a null pointer, as the zone of a naive value.
  zone = PyRef::borrow(Py_None);
  return true;
}

// Converts every item first; nullptr (with the error set) when one fails.
bool convert_items(const std::vector<PlumoObject>& items, PyObject* host_objects, uint8_t depth,
                   std::vector<PyRef>& out) {
  out.reserve(items.size());
  for (const PlumoObject& item : items) {
    // The result is stored before it is tested, so on failure the last entry of `out` is null. The
    // caller's vector releases the earlier ones.
    out.push_back(PyRef::steal(convert_value(item, host_objects, depth)));
    if (!out.back()) return false;
  }
  return true;
}

PyObject* sequence(const std::vector<PlumoObject>& items, PyObject* host_objects, uint8_t depth,
                   bool tuple) {
  std::vector<PyRef> converted;
  // The children come first because converting them can run host code and release the lock; a
  // tuple or list made earlier would meanwhile exist with empty slots.
  if (!convert_items(items, host_objects, depth, converted)) return nullptr;
  auto n = static_cast<Py_ssize_t>(converted.size());
  PyObject* out = tuple ? PyTuple_New(n) : PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The `SET_ITEM` macros take over the reference, so it is released from the `PyRef` and not
    // dropped twice. Nothing in this loop can fail, so `out` needs no cleanup.
    PyObject* item = converted[static_cast<std::size_t>(i)].release();
    if (tuple) {
      PyTuple_SET_ITEM(out, i, item);
    } else {
      PyList_SET_ITEM(out, i, item);
    }
  }
  return out;
}

PyObject* named_tuple(const plumo::NamedTuple& value, PyObject* host_objects, uint8_t depth) {
  std::string_view type_name = value.type_name;
  // "pkg.mod.Point" splits into module "pkg.mod" and class "Point". "Point" has no module, and
  // neither has ".Point", where the dot is at 0 and the part before it would be empty.
  std::size_t dot = type_name.rfind('.');
  std::string class_name(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
  std::optional<std::string> module;
  if (dot != std::string_view::npos && dot > 0) module = std::string(type_name.substr(0, dot));

  PyObject* namedtuple =
      namedtuple_cell.get([] { return module_attribute("collections", "namedtuple"); });
  if (namedtuple == nullptr) return nullptr;
  PyRef fields = PyRef::steal(PyList_New(0));
  if (!fields) return nullptr;
  for (const std::string& field : value.field_names) {
    PyRef text = PyRef::steal(text_to_python(field));
    if (!text || PyList_Append(fields.get(), text.get()) < 0) return nullptr;
  }
  PyRef name = PyRef::steal(text_to_python(class_name));
  PyRef args = PyRef::steal(name ? PyTuple_Pack(2, name.get(), fields.get()) : nullptr);
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs) return nullptr;
  if (module) {
    PyRef module_text = PyRef::steal(text_to_python(*module));
    if (!module_text || PyDict_SetItemString(kwargs.get(), "module", module_text.get()) < 0) {
      return nullptr;
    }
  }
  // A new class is made for each value converted, so two results with the same type name compare
  // equal as tuples but do not share a class. `namedtuple` itself rejects invalid or duplicate
  // field names.
  PyRef cls = PyRef::steal(PyObject_Call(namedtuple, args.get(), kwargs.get()));
  if (!cls) return nullptr;
  // Built as a list on purpose: with the "O" format, `PyObject_CallMethod` would unpack a tuple
  // into separate arguments, and `_make` expects a single iterable. `_make` raises TypeError when
  // the number of values differs from the number of fields.
  PyRef values = PyRef::steal(sequence(value.values, host_objects, depth, false));
  if (!values) return nullptr;
  return PyObject_CallMethod(cls.get(), "_make", "O", values.get());
}

PyObject* dict(const plumo::Dict& value, PyObject* host_objects, uint8_t depth) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  // Pairs go in one at a time, in order, so the host dict iterates in the same order. If two keys
  // are equal on the host, the first key stays and the later value replaces the earlier one.
  for (const interp::PlumoPair& pair : value.pairs) {
    PyRef key = PyRef::steal(convert_value(pair.key, host_objects, depth));
    if (!key) return nullptr;
    PyRef item = PyRef::steal(convert_value(pair.value, host_objects, depth));
    // The store is a step of its own, on top of those for key and value, because with colliding
    // hashes the time goes into the insertion. A pair of plain values thus costs three steps.
    if (!item || PyDict_SetItem(out.get(), key.get(), item.get()) < 0 || !pace()) return nullptr;
  }
  return out.release();
}

PyObject* set(const std::vector<PlumoObject>& items, PyObject* host_objects, uint8_t depth) {
  PyRef out = PyRef::steal(PySet_New(nullptr));
  if (!out) return nullptr;
  // Elements are converted and added in turn, so a failure can come after some have been stored;
  // `out` then releases them. Elements that are equal on the host collapse into one, and
  // unhashable ones fail in `PySet_Add`.
  for (const PlumoObject& item : items) {
    PyRef element = PyRef::steal(convert_value(item, host_objects, depth));
    if (!element || PySet_Add(out.get(), element.get()) < 0 || !pace()) return nullptr;
  }
  return out.release();
}

PyObject* frozen_set(const std::vector<PlumoObject>& items, PyObject* host_objects, uint8_t depth) {
  std::vector<PyRef> converted;
  if (!convert_items(items, host_objects, depth, converted)) return nullptr;
  PyRef out = PyRef::steal(PyFrozenSet_New(nullptr));
  if (!out) return nullptr;
  for (const PyRef& element : converted) {
    // `PySet_Add` accepts a frozenset only while it is new and has a single reference, so `out`
    // must not be shared or returned before this loop ends.
    if (PySet_Add(out.get(), element.get()) < 0 || !pace()) return nullptr;
  }
  return out.release();
}

PyObject* date_time(const plumo::DateTime& v) {
  const PyDateTime_CAPI* api = datetime_api();
  PyRef zone;
  if (api == nullptr || !zone_of(v.offset_seconds, v.timezone_name,
                                 "invalid Plumo datetime: timezone name without offset", zone)) {
    return nullptr;
  }
  // `zone` stays owned by its `PyRef` until the call returns. The call itself checks the ranges,
  // so an impossible date such as month 13 gives null with a ValueError.
  return api->DateTime_FromDateAndTime(v.year, v.month, v.day, v.hour, v.minute, v.second,
                                       static_cast<int>(v.microsecond), zone.get(),
                                       api->DateTimeType);
}

PyObject* time_of_day(const plumo::Time& v) {
  const PyDateTime_CAPI* api = datetime_api();
  PyRef zone;
  if (api == nullptr || !zone_of(v.offset_seconds, v.timezone_name,
                                 "invalid Plumo time: timezone name without offset", zone)) {
    return nullptr;
  }
  return api->Time_FromTimeAndFold(v.hour, v.minute, v.second, static_cast<int>(v.microsecond),
                                   zone.get(), v.fold, api->TimeType);
}

// Looks up the instance by its own id, where `type_to_python` uses the id of the class. An error
// during the lookup must return at once, or a proxy would be built with an exception pending.
PyObject* class_instance(const plumo::ClassInstance& value, PyObject* host_objects, uint8_t depth) {
  if (!value.rec) {
    PyErr_SetString(PyExc_SystemError, "class instance value without its record");
    return nullptr;
  }
  bool found = false;
  PyObject* original = host_original(host_objects, value.rec->instance_id, &found);
  if (found || PyErr_Occurred()) return original;
  return make_class_proxy(*value.rec, host_objects, depth);
}

}  // namespace

PyObject* text_to_python(std::string_view text) {
  // "surrogatepass" lets lone surrogates through: the bytes ED A0 80 become U+D800 instead of
  // raising UnicodeDecodeError. Other malformed UTF-8 still fails.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
}

// `depth` is the level of the enclosing value, to which `convert_value` adds one. The scope is
// opened before the conversion so that its first step is already measured, and the faults thrown
// below leave through `contain`.
PyObject* value_to_python(const PlumoObject& object, PyObject* host_objects, uint8_t depth) {
  PaceScope pace_scope;
  return contain([&] { return convert_value(object, host_objects, depth); });
}

namespace {

PyObject* convert_value(const PlumoObject& object, PyObject* host_objects, uint8_t depth) {
  // Computed as an int because 255 + 1 would wrap to 0 in a `uint8_t` and slip under the limit.
  // The narrowing below happens only after the check.
  const int next = depth + 1;
  if (next > kMaxOutputDepth) {
    PyErr_SetString(PyExc_RuntimeError, "Max output depth exceeded");
    return nullptr;
  }
  const auto d = static_cast<uint8_t>(next);
  // Scalars and containers alike cost one step here, so a long list of small ints is paced even
  // though storing its items is not counted.
  if (!pace()) return nullptr;
  return std::visit(
      [&](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, plumo::Ellipsis>) {
          return Py_NewRef(Py_Ellipsis);
        } else if constexpr (std::is_same_v<T, plumo::NotImplemented>) {
          PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
          return builtins ? PyObject_GetAttrString(builtins.get(), "NotImplemented") : nullptr;
        } else if constexpr (std::is_same_v<T, plumo::None>) {
          Py_RETURN_NONE;
        } else if constexpr (std::is_same_v<T, plumo::Bool>) {
          return PyBool_FromLong(v.value);
        } else if constexpr (std::is_same_v<T, plumo::Int>) {
          return PyLong_FromLongLong(v.value);
        } else if constexpr (std::is_same_v<T, plumo::BigInt>) {
          return big_int(v);
        } else if constexpr (std::is_same_v<T, plumo::Float>) {
          return PyFloat_FromDouble(v.value);
        } else if constexpr (std::is_same_v<T, plumo::Str>) {
          return text_to_python(v.text);
        } else if constexpr (std::is_same_v<T, plumo::Bytes>) {
          return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.bytes.data()),
                                           static_cast<Py_ssize_t>(v.bytes.size()));
        } else if constexpr (std::is_same_v<T, plumo::List>) {
          return sequence(v.items, host_objects, d, false);
        } else if constexpr (std::is_same_v<T, plumo::Tuple>) {
          return sequence(v.items, host_objects, d, true);
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          return named_tuple(v, host_objects, d);
        } else if constexpr (std::is_same_v<T, plumo::Dict>) {
          return dict(v, host_objects, d);
        } else if constexpr (std::is_same_v<T, plumo::Set>) {
          return set(v.items, host_objects, d);
        } else if constexpr (std::is_same_v<T, plumo::FrozenSet>) {
          return frozen_set(v.items, host_objects, d);
        } else if constexpr (std::is_same_v<T, plumo::Date>) {
          const PyDateTime_CAPI* api = datetime_api();
          return api ? api->Date_FromDate(v.year, v.month, v.day, api->DateType) : nullptr;
        } else if constexpr (std::is_same_v<T, plumo::DateTime>) {
          return date_time(v);
        } else if constexpr (std::is_same_v<T, plumo::Time>) {
          return time_of_day(v);
        } else if constexpr (std::is_same_v<T, plumo::TimeDelta>) {
          const PyDateTime_CAPI* api = datetime_api();
          return api ? api->Delta_FromDelta(v.days, v.seconds, v.microseconds, 1, api->DeltaType)
                     : nullptr;
        } else if constexpr (std::is_same_v<T, plumo::TimeZone>) {
          return time_zone(v.offset_seconds, v.name);
        } else if constexpr (std::is_same_v<T, plumo::Exception>) {
          return exception_to_python(v.exc_type, v.arg);
        } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
          return type_to_python(v.type, host_objects, d);
        } else if constexpr (std::is_same_v<T, plumo::Builtin>) {
          return builtin_function(v.function);
        } else if constexpr (std::is_same_v<T, plumo::Path>) {
          PyObject* cls =
              pure_posix_path_cell.get([] { return module_attribute("pathlib", "PurePosixPath"); });
          // A null `cls` makes `text` null too, so a single test covers both failures. `cls` is
          // borrowed from the cell and must not be released here.
          PyRef text = PyRef::steal(cls ? text_to_python(v.text) : nullptr);
          return text ? PyObject_CallOneArg(cls, text.get()) : nullptr;
        } else if constexpr (std::is_same_v<T, plumo::FileHandle>) {
          // The test relies on `APlus` being the highest enumerator; a mode added after it would
          // be refused until this line changes.
          if (v.mode.kind > interp::FileModeKind::APlus) {
            throw InternalFault("file mode out of range in a result value");
          }
          return make_file_handle(v);
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          return class_instance(v, host_objects, d);
        } else if constexpr (std::is_same_v<T, plumo::Function>) {
          // Functions arrive on the host as a plain str holding their name, not as something
          // callable. `Repr` and `Cycle` values likewise become their text.
          return text_to_python(v.name);
        } else if constexpr (std::is_same_v<T, plumo::Repr>) {
          return text_to_python(v.text);
        } else {
          // Makes a variant alternative added without its own branch fail to compile, instead of
          // being treated as a `Cycle`.
          static_assert(std::is_same_v<T, plumo::Cycle>);
          return text_to_python(v.placeholder);
        }
      },
      object.data);
}

}  // namespace

}  // namespace qor::python
