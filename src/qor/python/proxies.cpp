/*
 * Builds the read-only host objects that stand for interpreter values: two proxy classes sharing
 * one payload layout, and a file handle class. Each type object is made on demand through its
 * cell, and the make_ functions ask for it before they allocate. For a proxy, the attributes are
 * converted and the class description cloned first, then the object is allocated and its payload
 * constructed in place, so that the slot functions find a complete payload. A file handle comes
 * either from make_file_handle or from host code calling its constructor, and both end in
 * new_file_handle.
 */
#include "qor/python/proxies.hpp"

#include <memory>
#include <new>
#include <string>

#include "qor/python/arg_binder.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/convert.hpp"
#include "qor/python/heap_type.hpp"
#include "qor/python/once_cell.hpp"
#include "qor/python/pyref.hpp"

namespace qor::python {

namespace {

using interp::FileMode;
using interp::FileModeKind;

// What both proxies hold: the class's boundary description kept unconverted (its name, its
// attribute pairs, its id, its origin and dataclass flags), the id the proxy stands for (the
// instance's, or the class's own for a class proxy) and the converted attributes.
struct ProxyData {
  // A clone owned by the proxy, so the proxy does not depend on the lifetime of the interpreter
  // value it was made from.
  interp::PlumoClassType cls;
  interp::BoundaryId id{};
  // Null only before new_proxy stores the dict and after proxy_clear has run. ProxyData has no
  // destructor that drops it, so proxy_clear has to run before the payload is destroyed.
  PyObject* attributes = nullptr;  // strong reference to a dict
};

// The object header must come first, because the code casts between PyObject* and ProxyObject*.
// tp_alloc gives only zeroed memory for the payload; new_proxy constructs it with placement new,
// and proxy_dealloc destroys it explicitly.
struct ProxyObject {
  PyObject_HEAD ProxyData payload;
};

// Holds no host references, which is why the handle type is built without garbage collector
// support or a traverse function.
struct FileHandleData {
  std::string path;
  FileMode mode;
  // Fixed when the handle is made: the getter table has no setter for it.
  uint64_t position = 0;
};

// Same layout rule as ProxyObject: the header first, then a payload that new_file_handle
// constructs in place.
struct FileHandleObject {
  PyObject_HEAD FileHandleData payload;
};

// One cell for each type built here, and one for the `UUID` class fetched from the host's uuid
// module. The references they hand out are borrowed, so callers must not release them.
ObjectCell class_proxy_cell, class_type_proxy_cell, file_handle_cell, uuid_cell;

// The cast is unchecked. A slot or getter may pass its own self; for another object, compare the
// types first, as both comparison functions do.
const ProxyData& proxy_of(PyObject* self) { return reinterpret_cast<ProxyObject*>(self)->payload; }

// An instance of a heap type owns a reference to its type, so the type is visited along with the
// dict. Without that visit the collector could not account for cycles that run through the type.
int proxy_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<ProxyObject*>(self)->payload.attributes);
  return 0;
}

// Breaks cycles such as an attributes dict that contains the proxy itself. Py_CLEAR nulls the
// field before it drops the reference, so host code run by that release never sees a dangling
// pointer, and a second call does nothing.
int proxy_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ProxyObject*>(self)->payload.attributes);
  return 0;
}

// The order matters. Untracking comes first, so a collection started by the releases below cannot
// traverse a half-destroyed object. The dict is dropped while the payload still exists, then the
// C++ members are destroyed, then the memory is freed. The type is read at the start because self
// is gone after tp_free, and its reference is dropped last because tp_free is reached through it.
void proxy_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  proxy_clear(self);
  std::destroy_at(&reinterpret_cast<ProxyObject*>(self)->payload);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* proxy_name(PyObject* self, void*) { return text_to_python(proxy_of(self).cls.name); }

PyObject* proxy_is_dataclass(PyObject* self, void*) {
  return PyBool_FromLong(proxy_of(self).cls.is_dataclass);
}

// Returns the dict the proxy itself holds, not a copy. A change the caller makes to it shows up in
// later reads, in the repr and in the equality of class proxies.
PyObject* proxy_attributes(PyObject* self, void*) { return Py_NewRef(proxy_of(self).attributes); }

// A new uuid.UUID at every access.
PyObject* proxy_id(PyObject* self, void*) {
  // The import and attribute lookup are done once on success. The module reference is dropped when
  // the lambda returns, while the cell keeps the class.
  PyObject* uuid_class = uuid_cell.get([]() -> PyObject* {
    PyRef module = PyRef::steal(PyImport_ImportModule("uuid"));
    return module ? PyObject_GetAttrString(module.get(), "UUID") : nullptr;
  });
  if (uuid_class == nullptr) return nullptr;
  const interp::BoundaryId& id = proxy_of(self).id;
  // The raw id bytes go in as the keyword `bytes`, because the first positional parameter of
  // uuid.UUID is a hex string. The constructor raises ValueError for anything but 16 bytes.
  PyRef bytes =
      PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()), id.size()));
  // PyObject_Call needs a real tuple even when there are no positional arguments; it does not
  // accept null there.
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!bytes || !args || !kwargs || PyDict_SetItemString(kwargs.get(), "bytes", bytes.get()) < 0) {
    return nullptr;
  }
  return PyObject_Call(uuid_class, args.get(), kwargs.get());
}

// The prefix is a template argument because the repr slot receives only self, so each class needs
// a function of its own. For a class named Point with one attribute x equal to 1, the class proxy
// gives PlumoClassProxy(name='Point', attributes={'x': 1}).
template <const char* Prefix>
PyObject* proxy_repr(PyObject* self) {
  // The name goes in verbatim, between the quotes of the template.
  PyRef name = PyRef::steal(text_to_python(proxy_of(self).cls.name));
  if (!name) return nullptr;
  return PyUnicode_FromFormat("%s(name='%U', attributes=%R)", Prefix, name.get(),
                              proxy_of(self).attributes);
}

// Not-equal is the negation of the host's own equality of the two objects.
PyObject* negated_equality(PyObject* self, PyObject* other) {
  // This re-enters the caller's comparison function with Py_EQ, which does not come back here, so
  // the recursion is one level deep.
  PyRef eq = PyRef::steal(PyObject_RichCompare(self, other, Py_EQ));
  if (!eq) return nullptr;
  // A rich comparison may return any object, so its truth value is taken, and that step can fail
  // with -1.
  int truth = PyObject_IsTrue(eq.get());
  if (truth < 0) return nullptr;
  return PyBool_FromLong(!truth);
}

// Instances are equal by name, dataclass flag and attributes (the ids take no part).
PyObject* class_proxy_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) return negated_equality(self, other);
  // With NotImplemented for the ordering operators, the host tries the other operand and then
  // raises TypeError.
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  // The types must be identical, which also makes the cast of other valid below. The answer is a
  // definite False, so the host does not go on to ask the other operand.
  if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_FALSE;
  const ProxyData& a = proxy_of(self);
  const ProxyData& b = proxy_of(other);
  // The cheap native fields are compared first; the dict comparison may run host code of the
  // attribute values.
  if (a.cls.name != b.cls.name || a.cls.is_dataclass != b.cls.is_dataclass) Py_RETURN_FALSE;
  // Gives 1, 0 or -1, where -1 means that comparing some value raised; that error is passed on.
  int equal = PyObject_RichCompareBool(a.attributes, b.attributes, Py_EQ);
  if (equal < 0) return nullptr;
  return PyBool_FromLong(equal);
}

// Classes are equal exactly when their ids are.
PyObject* class_type_proxy_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) return negated_equality(self, other);
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_FALSE;
  // Two class proxies with the same name but different ids are unequal, and two with the same id
  // are equal even if their attributes differ.
  return PyBool_FromLong(proxy_of(self).id == proxy_of(other).id);
}

// Named arrays with static storage are required here, since a string literal cannot be a template
// argument for a const char* parameter.
constexpr char kClassProxyName[] = "PlumoClassProxy";
constexpr char kClassTypeProxyName[] = "PlumoClassTypeProxy";

// Each entry leaves the setter null, so assigning to the attribute raises AttributeError. The
// all-null entry marks the end of the table for the host and must stay last. The table has static
// storage because the type's descriptors keep pointing into it.
PyGetSetDef class_proxy_getters[] = {
    {"name", &proxy_name, nullptr, "Class name of the instance (e.g. `\"Point\"`).", nullptr},
    {"is_dataclass", &proxy_is_dataclass, nullptr,
     "Whether the instance was a dataclass on the side that produced it.", nullptr},
    {"id", &proxy_id, nullptr,
     "Identity of the instance as a `uuid.UUID`, the id the sandbox resolves\n"
     "the original object by when the proxy is passed back.",
     nullptr},
    {"attributes", &proxy_attributes, nullptr, "The instance's attributes as a plain dict.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef class_type_proxy_getters[] = {
    {"name", &proxy_name, nullptr, "Name of the class (e.g. `\"Point\"`).", nullptr},
    {"is_dataclass", &proxy_is_dataclass, nullptr,
     "Whether the class is a dataclass on the side that produced it.", nullptr},
    {"id", &proxy_id, nullptr,
     "Identity of the class as a `uuid.UUID`, the id the sandbox resolves\n"
     "the type by when the proxy is passed back.",
     nullptr},
    {"attributes", &proxy_attributes, nullptr, "The eager class attrs as a plain dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kClassProxyDoc[] =
    "Read-only proxy for a class instance the host has no original object for:\n"
    "a sandbox-defined instance, or a host instance returned after the session\n"
    "was restored into a fresh session.\n"
    "\n"
    "A plain data holder \u2014 attribute values were converted when the value\n"
    "crossed the wire. It keeps the wire ids, so passing it back into the\n"
    "sandbox hands over the original object (a live sandbox instance resolves\n"
    "by identity; the attributes are not applied).";

constexpr const char kClassTypeProxyDoc[] =
    "Read-only proxy for a host class the store has no class object for: one\n"
    "returned (as a value, or as `type(x)`) after the session was restored into\n"
    "a fresh session. Keeps the wire id, so passing it back into the sandbox\n"
    "re-enters as the same type object.";

// Both proxy classes share layout, lifetime slots and allocation path; only the name, doc,
// getters, repr and comparison differ. No constructor is requested, because the slots rely on a
// payload that only new_proxy fills.
PyObject* build_proxy_type(const char* spec_name, const char* doc, PyGetSetDef* getters, void* repr,
                           void* richcompare) {
  return HeapTypeBuilder(spec_name, sizeof(ProxyObject))
      .doc(doc)
      .no_constructor()
      .gc()
      .slot(Py_tp_traverse, slot_fn(&proxy_traverse))
      .slot(Py_tp_clear, slot_fn(&proxy_clear))
      .slot(Py_tp_dealloc, slot_fn(&proxy_dealloc))
      .slot(Py_tp_repr, repr)
      .slot(Py_tp_richcompare, richcompare)
      .getters(getters)
      .build();
}

// The attributes dict of a proxy: every pair whose key is a text, converted one level below
// the proxy; pairs with any other key are left out.
PyObject* attributes_dict(const std::vector<interp::PlumoPair>& pairs, PyObject* host_objects,
                          uint8_t depth) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const interp::PlumoPair& pair : pairs) {
    // The key's text is read with as<Str>() below, so this test must come first.
    if (!pair.key.is<interp::plumo::Str>()) continue;
    PyRef key = PyRef::steal(text_to_python(pair.key.as<interp::plumo::Str>().text));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(value_to_python(pair.value, host_objects, depth));
    // PyDict_SetItem takes references of its own, so key and value still release theirs. If two
    // pairs have the same key text, the later value replaces the earlier one. One failed
    // conversion drops the whole dict rather than returning part of it.
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* new_proxy(PyObject* type, const interp::PlumoClassType& cls, const interp::BoundaryId& id,
                    const std::vector<interp::PlumoPair>& pairs, PyObject* host_objects,
                    uint8_t depth) {
  // Callers pass the result of the type functions straight in, so a failed type creation arrives
  // here as null with its error already set.
  if (type == nullptr) return nullptr;
  PyRef attributes = PyRef::steal(attributes_dict(pairs, host_objects, depth));
  if (!attributes) return nullptr;
  // Cloning may allocate, so it is done before the object exists. Once tp_alloc has succeeded,
  // releasing the object would run proxy_dealloc, which expects a constructed payload; only a move
  // and a pointer store are left by then.
  ProxyData data{cls.clone(), id, nullptr};
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  if (self == nullptr) return nullptr;
  ProxyData* payload =
      new (&reinterpret_cast<ProxyObject*>(self)->payload) ProxyData(std::move(data));
  // Until this point the PyRef owns the dict, so the early return above releases it. From here
  // proxy_clear is responsible for it.
  payload->attributes = attributes.release();
  return self;
}

// --- PlumoFileHandle ---

const FileHandleData& handle_of(PyObject* self) {
  return reinterpret_cast<FileHandleObject*>(self)->payload;
}

// The data arrives complete and is moved into place, so the only failure handled here is the
// allocation itself.
PyObject* new_file_handle(PyTypeObject* type, FileHandleData data) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<FileHandleObject*>(self)->payload) FileHandleData(std::move(data));
  return self;
}

// The slots that bind_arguments fills follow this order: path is 0, mode is 1 and the keyword
// position is 2. The flag says whether the argument is required. Adding a parameter means growing
// the array in file_handle_new as well.
constexpr std::array<Parameter, 2> kHandlePositional{{{"path", true}, {"mode", true}}};
constexpr std::array<Parameter, 1> kHandleKeywords{{{"position", false}}};
constexpr Signature kHandleSignature{"PlumoFileHandle.__new__", kHandlePositional, kHandleKeywords};

PyObject* file_handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 3> given{};
    if (!bind_arguments(kHandleSignature, args, kwargs, given)) return nullptr;
    auto path = utf8_argument(kHandleSignature, "path", given[0]);
    if (!path) return nullptr;
    auto mode_text = utf8_argument(kHandleSignature, "mode", given[1]);
    if (!mode_text) return nullptr;
    uint64_t position = 0;
    // A null slot means the argument was omitted, and the position stays 0.
    if (given[2] != nullptr) {
      auto p = u64_argument(kHandleSignature, "position", given[2]);
      if (!p) return nullptr;
      position = *p;
    }
    // The mode text is parsed after all three arguments have been converted, so a wrong type or a
    // bad position is reported before an unknown mode. The parser's own message becomes the
    // ValueError text.
    auto mode = interp::parse_open_mode(*mode_text);
    if (!mode) {
      PyErr_SetString(PyExc_ValueError, mode.error().c_str());
      return nullptr;
    }
    // Allocates the type the host asked for, not necessarily the one in file_handle_cell.
    return new_file_handle(type, FileHandleData{std::move(*path), *mode, position});
  });
}

PyObject* handle_path(PyObject* self, void*) { return text_to_python(handle_of(self).path); }

PyObject* handle_mode(PyObject* self, void*) {
  std::string_view text = interp::file_mode_text(handle_of(self).mode);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* handle_position(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(handle_of(self).position);
}

PyObject* handle_binary(PyObject* self, void*) {
  return PyBool_FromLong(handle_of(self).mode.binary);
}

// Lists the readable kinds by name, so a kind missing from the list counts as not readable. The
// plain write and append modes are therefore False, while their plus forms are True.
PyObject* handle_readable(PyObject* self, void*) {
  FileModeKind k = handle_of(self).mode.kind;
  return PyBool_FromLong(k == FileModeKind::R || k == FileModeKind::RPlus ||
                         k == FileModeKind::WPlus || k == FileModeKind::APlus);
}

// Here it is the other way round: everything except plain read counts as writable. An r+ handle is
// both readable and writable.
PyObject* handle_writable(PyObject* self, void*) {
  return PyBool_FromLong(handle_of(self).mode.kind != FileModeKind::R);
}

// The reprs of path and mode are the interpreter's own str reprs.
PyObject* handle_repr(PyObject* self) {
  // The position is not shown, so two handles on the same path and mode print alike: a handle on
  // /data/a.txt opened with r gives PlumoFileHandle(path='/data/a.txt', mode='r').
  return contain([&] {
    const FileHandleData& h = handle_of(self);
    std::string out = "PlumoFileHandle(path=";
    interp::append_str_repr(out, h.path);
    out += ", mode=";
    interp::append_str_repr(out, interp::file_mode_text(h.mode));
    out += ")";
    return text_to_python(out);
  });
}

PyGetSetDef file_handle_getters[] = {
    {"path", &handle_path, nullptr,
     "Virtual sandbox path of the open file. Always POSIX-style; never a host path.", nullptr},
    {"mode", &handle_mode, nullptr, "Canonical `open()` mode string (e.g. `'r'`, `'rb'`, `'w+'`).",
     nullptr},
    {"position", &handle_position, nullptr,
     "Current position for sized/line/seek operations: char index in text\n"
     "mode, byte index in binary mode. `0` for freshly opened files.",
     nullptr},
    {"binary", &handle_binary, nullptr,
     "`True` if the underlying mode opens the file in binary form (`'rb'`, `'wb'`, \u2026).",
     nullptr},
    {"readable", &handle_readable, nullptr, "`True` if the file's mode permits `read()`.", nullptr},
    {"writable", &handle_writable, nullptr, "`True` if the file's mode permits `write()`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line, up to the `--` marker, is what CPython splits off as the text signature. It does
// so only when the line starts with the type's own name, so the two must stay in step.
constexpr const char kFileHandleDoc[] =
    "PlumoFileHandle(path, mode, *, position=0)\n--\n\n"
    "Host-side mirror of the `PlumoObject` FileHandle variant: a thin wrapper of the\n"
    "host binding that holds the same `PlumoFileHandle` value the interpreter holds.\n"
    "\n"
    "A Python host sees one when a sandbox-opened file flows back across the\n"
    "boundary (e.g. the return of an `Open` OS callback, or the first argument to\n"
    "a `read`/`write` callback). It is a plain data holder \u2014 the runtime\n"
    "guarantees the host never owns a live OS file descriptor for a Plumo file,\n"
    "so there is nothing to clean up.\n"
    "\n"
    "Fields are read-only via getters; `binary`/`readable`/`writable` are derived\n"
    "from the underlying [`FileMode`] on demand.";

}  // namespace

// The repr and comparison passed here are what separates this type from the class type proxy:
// instances compare by content, classes by id.
PyObject* class_proxy_type() {
  return class_proxy_cell.get([] {
    return build_proxy_type("garnolet_plumo.PlumoClassProxy", kClassProxyDoc, class_proxy_getters,
                            slot_fn(&proxy_repr<kClassProxyName>),
                            slot_fn(&class_proxy_richcompare));
  });
}

PyObject* class_type_proxy_type() {
  return class_type_proxy_cell.get([] {
    return build_proxy_type("garnolet_plumo.PlumoClassTypeProxy", kClassTypeProxyDoc,
                            class_type_proxy_getters, slot_fn(&proxy_repr<kClassTypeProxyName>),
                            slot_fn(&class_type_proxy_richcompare));
  });
}

// Unlike the proxies, this type has a constructor slot, so host code can make a handle that is
// laid out exactly like one from make_file_handle.
PyObject* file_handle_type() {
  return file_handle_cell.get([] {
    return HeapTypeBuilder("garnolet_plumo.PlumoFileHandle", sizeof(FileHandleObject))
        .doc(kFileHandleDoc)
        .slot(Py_tp_new, slot_fn(&file_handle_new))
        .slot(Py_tp_dealloc, slot_fn(&dealloc_object<FileHandleObject>))
        .slot(Py_tp_repr, slot_fn(&handle_repr))
        .getters(file_handle_getters)
        .build();
  });
}

// The id comes from the instance, not from instance.type, so the `id` getter tells apart two
// instances of one class even though they may compare equal.
PyObject* make_class_proxy(const interp::plumo::ClassInstanceRecord& instance,
                           PyObject* host_objects, uint8_t depth) {
  return new_proxy(class_proxy_type(), instance.type, instance.instance_id, instance.attrs,
                   host_objects, depth);
}

// The class's own id is used, and the attributes come from the class description itself.
PyObject* make_class_type_proxy(const interp::PlumoClassType& cls, PyObject* host_objects,
                                uint8_t depth) {
  return new_proxy(class_type_proxy_type(), cls, cls.id, cls.attributes, host_objects, depth);
}

// The null check must come before new_file_handle, which uses the type without testing it.
PyObject* make_file_handle(const interp::plumo::FileHandle& handle) {
  PyObject* type = file_handle_type();
  if (type == nullptr) return nullptr;
  return new_file_handle(reinterpret_cast<PyTypeObject*>(type),
                         FileHandleData{handle.path, handle.mode, handle.position});
}

}  // namespace qor::python
