// The parts of the value model that read heap payloads: the Python type of a heap value, the
// names of classes, named tuples and host classes, and what counts as a function defined by the
// program. Declared with the values in core/value.hpp; defined here, above the heap.

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

// The name a class, named tuple or host class holds, resolved to owned text.
std::string resolve_name(const HeapName& name, const Interns& interns) {
  // An interned name is looked up by id and copied. Any other name must be the string alternative,
  // because std::get throws on a mismatch.
  if (const auto* id = std::get_if<StringId>(&name)) return std::string(interns.get_str(*id));
  return std::get<std::string>(name);
}

}  // namespace

// Two kinds have no fixed name: an instance type carries the heap id of its class, whose name is
// read from the heap, and an exception type carries which exception it is. The rest are named by
// the type alone.
std::string Type::write_name(const Heap& heap, const Interns& interns) const {
  if (kind == TypeKind::Instance) return class_name(heap, class_id(), interns);
  if (kind == TypeKind::Exception) return std::string(exception_kind_name(exc_type()));
  return std::string(name());
}

// The kind tag alone settles most values; only markers and builtins look at their payload, and
// only a Ref reads the heap. There is no default label, so a tag outside the enumeration falls out
// of the switch and ends in the fault below.
Type Value::py_type(const Heap& heap) const {
  using K = TypeKind;
  switch (kind_) {
    case ValueKind::Undefined:
      throw InternalFault("Cannot get type of undefined value");
    case ValueKind::Ellipsis:
      return Type::of(K::Ellipsis);
    case ValueKind::NotImplemented:
      return Type::of(K::NotImplementedType);
    case ValueKind::None:
      return Type::of(K::NoneType);
    case ValueKind::Bool:
      return Type::of(K::Bool);
    case ValueKind::Int:
    case ValueKind::InternLongInt:
      return Type::of(K::Int);
    case ValueKind::Float:
      return Type::of(K::Float);
    case ValueKind::InternString:
      return Type::of(K::Str);
    case ValueKind::InternBytes:
      return Type::of(K::Bytes);
    case ValueKind::Builtin:
      // A builtin is either a function or something that serves as a type itself, and the type of
      // the latter is `type`.
      return static_cast<Builtins::Kind>(a_) == Builtins::Kind::Function
                 ? Type::of(K::BuiltinFunction)
                 : Type::of(K::Type);
    case ValueKind::ModuleFunction:
      return Type::of(K::BuiltinFunction);
    case ValueKind::DefFunction:
      return Type::of(K::Function);
    case ValueKind::Marker: {
      // The two standard streams and the union marker have types of their own; the remaining
      // markers are special forms.
      StringId m = as_marker();
      if (m == kStdoutMarker || m == kStderrMarker) return Type::of(K::TextIOWrapper);
      if (m == kUnionMarker) return Type::of(K::Type);
      return Type::of(K::SpecialForm);
    }
    case ValueKind::Property:
      return Type::of(K::Property);
    case ValueKind::Ref: {
      HeapReader r = HeapReader::read_ptr(heap, as_ref());
      return heap_py_type(r.data());
    }
  }
  throw InternalFault("Value::py_type on a corrupt value");
}

// A variant of `py_type` with different answers for some kinds: undefined gives NoneType instead
// of a fault, a builtin is BuiltinFunction even where `py_type` says Type, a module function is
// Function, and stream and union markers are plain special forms.
Type Value::arg_type(const Heap& heap) const {
  using K = TypeKind;
  switch (kind_) {
    case ValueKind::Undefined:
      return Type::of(K::NoneType);
    case ValueKind::Builtin:
      return Type::of(K::BuiltinFunction);
    case ValueKind::ModuleFunction:
      return Type::of(K::Function);
    case ValueKind::Marker:
      return Type::of(K::SpecialForm);
    case ValueKind::Ref: {
      HeapReader r = HeapReader::read_ptr(heap, as_ref());
      // Named tuples must be caught before `heap_py_type` so that they are reported as plain
      // tuples.
      if (r.kind() == HeapKind::NamedTuple) return Type::of(K::Tuple);
      if (r.kind() == HeapKind::Dict) return Type::of(K::Dict);
      return heap_py_type(r.data());
    }
    default:
      return py_type(heap);
  }
}

// Only named tuples and host class objects get a name here. Nothing is returned for other values,
// which sends `type_name` on to the name of their type.
std::optional<std::string> Value::custom_class_name(const Heap& heap,
                                                    const Interns& interns) const {
  if (!is_ref()) return std::nullopt;
  const HeapData& d = heap.get(as_ref());
  if (const auto* nt = std::get_if<NamedTupleData>(&d))
    return resolve_name(nt->rec->type_name, interns);
  if (const auto* hc = std::get_if<HostClassData>(&d)) {
    // A host object stores the heap id of its class type, so the name is two steps away: object
    // record, then type record.
    return resolve_name(host_class_type(heap, hc->rec->class_type).name, interns);
  }
  return std::nullopt;
}

// The custom name has to be tried first, since it takes precedence over the name of the type.
std::string Value::type_name(const Heap& heap, const Interns& interns) const {
  if (auto custom = custom_class_name(heap, interns)) return std::move(*custom);
  return py_type(heap).write_name(heap, interns);
}

// The id must belong to a class entry; another entry is an internal fault, not a Python error. The
// returned text is owned and does not depend on the heap afterwards.
std::string class_name(const Heap& heap, HeapId cls, const Interns& interns) {
  const auto* c = std::get_if<ClassData>(&heap.get(cls));
  if (!c) throw InternalFault("class_name called with a non-class heap id");
  return resolve_name(c->rec->name, interns);
}

// The result refers to the record held by the heap entry, so it must not be used after that record
// is gone.
const HostClassTypeRecord& host_class_type(const Heap& heap, HeapId id) {
  const auto* t = std::get_if<HostClassTypeData>(&heap.get(id));
  if (!t) throw InternalFault("host_class_type called with a non-host-class-type heap id");
  return *t->rec;
}

// A function without captured state is an immediate value, while closures, functions with defaults
// and partials are heap entries. Bound methods and classes do not count here, although
// `is_callable_value` accepts them.
bool is_def_function(const Value& v, const Heap& heap) {
  if (v.is(ValueKind::DefFunction)) return true;
  if (!v.is_ref()) return false;
  HeapKind k = heap_kind(heap.get(v.as_ref()));
  return k == HeapKind::Closure || k == HeapKind::FunctionDefaults || k == HeapKind::Partial;
}

// Decided by kind alone, without running anything. A heap kind that is not listed counts as not
// callable, so a new callable kind must be added here.
bool is_callable_value(const Heap& heap, Value v) {
  switch (v.kind()) {
    case ValueKind::Builtin:
    case ValueKind::ModuleFunction:
    case ValueKind::DefFunction:
      return true;
    case ValueKind::Ref:
      switch (heap_kind(heap.get(v.as_ref()))) {
        case HeapKind::Closure:
        case HeapKind::FunctionDefaults:
        case HeapKind::Class:
        case HeapKind::BoundMethod:
        case HeapKind::ExternalFunction:
        case HeapKind::Partial:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

}  // namespace qor::interp
