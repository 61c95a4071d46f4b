/*
 * Builds three two-valued host classes from one table and keeps each class, with its two
 * instances, in a once cell. The public functions that need a host object go through `objects`,
 * which hands the cell the builder for the requested class and returns borrowed pointers. The slot
 * functions then use the byte stored in an instance to pick texts from the class's row or to
 * compare. Apart from `enum_short_name`, which reads only the table, these functions need the
 * interpreter lock.
 */
#include "qor/python/enums.hpp"

#include <array>

#include "qor/python/heap_type.hpp"
#include "qor/python/once_cell.hpp"
#include "qor/python/pyref.hpp"

namespace qor::python {

namespace {

// `value` is 0 or 1: only `make_enum_class` creates instances, and `enum_repr` uses the byte as an
// array index without a check.
struct EnumObject {
  PyObject_HEAD uint8_t value;
};

struct EnumRow {
  const char* spec_name;
  const char* doc;
  std::array<const char*, 2> members;      // class attribute names, by value
  std::array<const char*, 2> reprs;        // representation texts, by value
  std::array<const char*, 2> short_names;  // in a request's representation
};

// Rows are indexed by the number of the `EnumClass` enumerator, so their order must stay RunMode,
// HookScope, ReceiptDetail. HookScope has no short names, so `enum_short_name` returns nullptr for
// it.
constexpr std::array<EnumRow, 3> kRows{{
    {"builtins.RunMode",
     "Python spelling of native preview/auto behavior.",
     {"PREVIEW", "AUTO"},
     {"RunMode.PREVIEW", "RunMode.AUTO"},
     {"Preview", "Auto"}},
    {"builtins.HookScope",
     "Python spelling of commit-hook policy scope.",
     {"REVIEW_REQUIRED", "ALL_REQUESTS"},
     {"HookScope.REVIEW_REQUIRED", "HookScope.ALL_REQUESTS"},
     {nullptr, nullptr}},
    {"builtins.ReceiptDetail",
     "Python spelling of compact/full receipt behavior.",
     {"COMPACT", "FULL"},
     {"ReceiptDetail.COMPACT", "ReceiptDetail.FULL"},
     {"Compact", "Full"}},
}};

struct EnumClassObjects {
  PyObject* type;
  std::array<PyObject*, 2> members;
};

std::array<OnceCell<EnumClassObjects>, 3> cells;

const EnumClassObjects* objects(EnumClass which);

template <EnumClass E>
PyObject* enum_repr(PyObject* self) {
  auto value = reinterpret_cast<EnumObject*>(self)->value;
  return PyUnicode_FromString(kRows[static_cast<std::size_t>(E)].reprs[value]);
}

PyObject* enum_int(PyObject* self) {
  return PyLong_FromLong(reinterpret_cast<EnumObject*>(self)->value);
}

// Equality with an instance of the same class compares the values; with any other object that
// has an integer index, compares the value with that integer. Ordering is never defined, and an
// object without a usable index (a str, a float, an int beyond a machine integer) gives
// NotImplemented, so the host falls back to identity.
template <EnumClass E>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long mine = reinterpret_cast<EnumObject*>(self)->value;
  long long theirs = 0;
  // Instances of two different enumeration classes never compare by value: the other one has no
  // integer index, so the next branch answers NotImplemented. `True` does have an index, so it
  // equals a member whose value is 1.
  if (Py_TYPE(other) == Py_TYPE(self)) {
    theirs = reinterpret_cast<EnumObject*>(other)->value;
  } else {
    if (!PyIndex_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    PyRef index = PyRef::steal(PyNumber_Index(other));
    if (!index) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    theirs = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is both a legal result and the error mark, hence the extra check. For 2**70 the call sets
    // `overflow` to 1 and raises nothing.
    if (overflow != 0 || (theirs == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  bool equal = mine == theirs;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

template <EnumClass E>
std::optional<EnumClassObjects> make_enum_class() {
  const EnumRow& row = kRows[static_cast<std::size_t>(E)];
  PyRef type = PyRef::steal(HeapTypeBuilder(row.spec_name, sizeof(EnumObject))
                                .doc(row.doc)
                                .no_constructor()
                                .slot(Py_tp_repr, slot_fn(&enum_repr<E>))
                                .slot(Py_tp_str, slot_fn(&enum_repr<E>))
                                .slot(Py_tp_richcompare, slot_fn(&enum_richcompare<E>))
                                .slot(Py_nb_int, slot_fn(&enum_int))
                                .build());
  if (!type) return std::nullopt;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  EnumClassObjects made{type.get(), {nullptr, nullptr}};
  std::array<PyRef, 2> members;
  for (uint8_t v = 0; v < 2; ++v) {
    // Allocating through the type's own slot gets round `no_constructor`, which applies to host
    // code calling the class.
    members[v] = PyRef::steal(t->tp_alloc(t, 0));
    if (!members[v]) return std::nullopt;
    reinterpret_cast<EnumObject*>(members[v].get())->value = v;
    if (!set_class_attribute(type.get(), row.members[v], members[v].get())) return std::nullopt;
  }
  // Ownership leaves the `PyRef`s only once both members exist. Any earlier return lets them
  // release the class and whatever members were made.
  type.release();
  made.members = {members[0].release(), members[1].release()};
  return made;
}

// The builder is a template, so the run-time `which` has to be turned into a compile-time argument
// case by case. A new enumerator needs a case here, a row in `kRows` and a larger `cells`.
const EnumClassObjects* objects(EnumClass which) {
  auto& cell = cells[static_cast<std::size_t>(which)];
  switch (which) {
    case EnumClass::RunMode:
      return cell.get(make_enum_class<EnumClass::RunMode>);
    case EnumClass::HookScope:
      return cell.get(make_enum_class<EnumClass::HookScope>);
    case EnumClass::ReceiptDetail:
      return cell.get(make_enum_class<EnumClass::ReceiptDetail>);
  }
  return nullptr;
}

}  // namespace

PyObject* enum_type(EnumClass which) {
  const EnumClassObjects* o = objects(which);
  return o == nullptr ? nullptr : o->type;
}

PyObject* enum_member(EnumClass which, uint8_t value) {
  if (value > 1) {
    PyErr_Format(PyExc_SystemError, "enumeration value %d out of range", value);
    return nullptr;
  }
  const EnumClassObjects* o = objects(which);
  return o == nullptr ? nullptr : o->members[value];
}

// A class that cannot be built also reads as "not an instance", with its error cleared to keep the
// no-error promise.
std::optional<uint8_t> enum_value(EnumClass which, PyObject* object) {
  const EnumClassObjects* o = objects(which);
  if (o == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(o->type)) return std::nullopt;
  return reinterpret_cast<EnumObject*>(object)->value;
}

const char* enum_short_name(EnumClass which, uint8_t value) {
  // A value above 1 reads as 0, so 7 gives "Preview" for RunMode.
  return kRows[static_cast<std::size_t>(which)].short_names[value > 1 ? 0 : value];
}

}  // namespace qor::python
