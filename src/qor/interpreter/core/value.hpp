#pragma once
// The interpreter value: a 16-byte tagged record. Small immutable things (None, bools, 64-bit
// ints, floats, interned strings, builtins, plain user functions, a few singletons) live inside
// the value; everything else lives in the heap and the value holds its `HeapId`.
//
// Ownership: a `Ref` owns one reference count of its heap entry; every other variant is a plain
// datum. `Value` itself is trivially copyable and never touches counts: copying a `Ref` that
// must outlive the original goes through `Heap::clone_value`, giving one up through
// `Heap::release`. A bit copy is fine when the caller tracks which copy owns the count.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"

namespace qor::interp {

class Heap;
class Interns;

enum class ValueKind : uint8_t {
  Undefined,  // an unset slot; never the result of an expression
  Ellipsis,
  NotImplemented,
  None,
  Bool,
  Int,
  Float,
  InternString,
  InternBytes,
  InternLongInt,
  Builtin,
  ModuleFunction,
  DefFunction,
  Marker,
  Property,
  Ref,
};

// The 33 builtin functions, in code order.
enum class BuiltinFunction : uint8_t {
  Abs,
  All,
  Any,
  Bin,
  Chr,
  Divmod,
  Enumerate,
  Filter,
  Getattr,
  Hasattr,
  Hash,
  Hex,
  Id,
  Isinstance,
  Len,
  Map,
  Max,
  Min,
  Next,
  Oct,
  Open,
  Ord,
  Pow,
  Print,
  Repr,
  Reversed,
  Round,
  Setattr,
  Sorted,
  Sum,
  Type,
  Zip,
  ObjectSetattr,
};
inline constexpr int kBuiltinFunctionCount = 33;
std::string_view builtin_name(BuiltinFunction f);
std::optional<BuiltinFunction> builtin_function_from_name(std::string_view text);

// The kind of a value as type(), isinstance() and messages see it, numbered by its row in
// type_kinds.def.
enum class TypeKind : uint8_t {
#define QOR_TYPE_KIND(kind, python, code, byte) kind,
#define QOR_TYPE_KIND_SHARING(kind, python, code) kind,
#define QOR_TYPE_KIND_UNCODED(kind, python) kind,
#include "qor/interpreter/core/type_kinds.def"
};
inline constexpr int kTypeKindCount = 0
#define QOR_TYPE_KIND(kind, python, code, byte) +1
#define QOR_TYPE_KIND_SHARING(kind, python, code) +1
#define QOR_TYPE_KIND_UNCODED(kind, python) +1
#include "qor/interpreter/core/type_kinds.def"
    ;

// A type: `Instance` carries the class id, `Exception` the exception kind.
struct Type {
  TypeKind kind = TypeKind::NoneType;
  uint64_t payload = 0;  // class HeapId for Instance, ExcType for Exception, else 0

  static constexpr Type of(TypeKind k) { return Type{k, 0}; }
  static constexpr Type instance(HeapId cls) { return Type{TypeKind::Instance, raw(cls)}; }
  static constexpr Type exception(ExcType e) {
    return Type{TypeKind::Exception, static_cast<uint64_t>(e)};
  }
  HeapId class_id() const { return HeapId{payload}; }
  ExcType exc_type() const { return static_cast<ExcType>(payload); }
  friend constexpr bool operator==(Type a, Type b) = default;

  // The static Python name; an internal failure for Instance and Exception (they need the heap).
  std::string_view name() const;
  // The Python name of any type: a class name, an exception kind name, or `name()`.
  std::string write_name(const Heap& heap, const Interns& interns) const;
  std::string fmt_debug() const;
};
std::string_view type_kind_variant_name(TypeKind k);

// The modules whose functions are immediates, and the codes of their functions, numbered by
// their rows in core/module_functions.def (`MathFunctionCode::Sqrt` is code 3 of Math).
enum class BuiltinModule : uint8_t {
#define QOR_BUILTIN_MODULE(module, import_name) module,
#include "qor/interpreter/core/module_functions.def"
};
inline constexpr int kBuiltinModuleCount = 0
#define QOR_BUILTIN_MODULE(module, import_name) +1
#include "qor/interpreter/core/module_functions.def"
    ;
// clang-format off
#define QOR_BUILTIN_MODULE(module, import_name) enum class module##FunctionCode : uint8_t {
#define QOR_MODULE_FUNCTION(module, function, name, import, arm) function,
#define QOR_BUILTIN_MODULE_END(module) };
#include "qor/interpreter/core/module_functions.def"
// clang-format on

// The options a configured dataclass decorator carries into the class it decorates.
struct DataclassOptions {
  bool eq = true;
  bool frozen = false;
  friend constexpr bool operator==(DataclassOptions, DataclassOptions) = default;
};

// `function` is the function's code within its module (its `<module>FunctionCode`); only
// `DataclassesFunctionCode::Configured` carries `options`.
struct ModuleFunction {
  BuiltinModule module = BuiltinModule::Math;
  uint8_t function = 0;
  DataclassOptions options{};
  friend constexpr bool operator==(ModuleFunction, ModuleFunction) = default;

  // Whether this is the dataclass decorator configured with options.
  constexpr bool is_configured_dataclass() const {
    return module == BuiltinModule::Dataclasses &&
           function == static_cast<uint8_t>(DataclassesFunctionCode::Configured);
  }

  // Number of functions of a module, and the variant name of one ("Sqrt").
  static int function_count(BuiltinModule m);
  static std::string_view function_variant_name(BuiltinModule m, uint8_t function);
  std::string fmt_debug() const;
};

// What a `Builtin` value stands for: a builtin function, exception class or type.
struct Builtins {
  enum class Kind : uint8_t { Function, ExcType, Type };
  Kind kind = Kind::Function;
  BuiltinFunction function = BuiltinFunction::Abs;
  ExcType exc_type = ExcType::Exception;
  Type type{};

  static constexpr Builtins of_function(BuiltinFunction f) {
    return Builtins{Kind::Function, f, ExcType::Exception, Type{}};
  }
  static constexpr Builtins of_exc_type(ExcType e) {
    return Builtins{Kind::ExcType, BuiltinFunction::Abs, e, Type{}};
  }
  static constexpr Builtins of_type(Type t) {
    return Builtins{Kind::Type, BuiltinFunction::Abs, ExcType::Exception, t};
  }
  friend constexpr bool operator==(const Builtins&, const Builtins&) = default;
  std::string fmt_debug() const;
};

// The one property payload: `os.environ`, read as the host's environment request.
enum class PropertyKind : uint8_t { OsGetEnviron };

class Value {
 public:
  constexpr Value() = default;  // Undefined

  static constexpr Value undefined() { return Value(); }
  static constexpr Value ellipsis() { return Value(ValueKind::Ellipsis); }
  static constexpr Value not_implemented() { return Value(ValueKind::NotImplemented); }
  static constexpr Value none() { return Value(ValueKind::None); }
  static constexpr Value from_bool(bool b) {
    Value v(ValueKind::Bool);
    v.u_ = b ? 1 : 0;
    return v;
  }
  static constexpr Value from_int(int64_t i) {
    Value v(ValueKind::Int);
    v.u_ = static_cast<uint64_t>(i);
    return v;
  }
  static Value from_float(double f) {
    Value v(ValueKind::Float);
    std::memcpy(&v.u_, &f, sizeof f);
    return v;
  }
  static constexpr Value intern_string(StringId id) {
    return with32(ValueKind::InternString, raw(id));
  }
  static constexpr Value intern_bytes(BytesId id) {
    return with32(ValueKind::InternBytes, raw(id));
  }
  static constexpr Value intern_long_int(LongIntId id) {
    return with32(ValueKind::InternLongInt, raw(id));
  }
  static constexpr Value def_function(FunctionId id) {
    return with32(ValueKind::DefFunction, raw(id));
  }
  static constexpr Value marker(StringId static_name) {
    return with32(ValueKind::Marker, raw(static_name));
  }
  static constexpr Value property(PropertyKind p) {
    Value v(ValueKind::Property);
    v.a_ = static_cast<uint8_t>(p);
    return v;
  }
  static constexpr Value ref(HeapId id) {
    Value v(ValueKind::Ref);
    v.u_ = raw(id);
    return v;
  }
  static constexpr Value builtin(Builtins b) {
    Value v(ValueKind::Builtin);
    v.a_ = static_cast<uint8_t>(b.kind);
    switch (b.kind) {
      case Builtins::Kind::Function:
        v.b_ = static_cast<uint8_t>(b.function);
        break;
      case Builtins::Kind::ExcType:
        v.b_ = static_cast<uint8_t>(b.exc_type);
        break;
      case Builtins::Kind::Type:
        v.b_ = static_cast<uint8_t>(b.type.kind);
        v.u_ = b.type.payload;
        break;
    }
    return v;
  }
  static constexpr Value module_function(ModuleFunction f) {
    Value v(ValueKind::ModuleFunction);
    v.a_ = static_cast<uint8_t>(f.module);
    v.b_ = f.function;
    // Only the configured dataclass decorator carries options; every other function has none,
    // so that two values naming one function are bit-identical.
    if (f.is_configured_dataclass()) {
      v.c_ = static_cast<uint8_t>((f.options.eq ? 1 : 0) | (f.options.frozen ? 2 : 0));
    }
    return v;
  }

  constexpr ValueKind kind() const { return kind_; }
  constexpr bool is(ValueKind k) const { return kind_ == k; }
  constexpr bool is_ref() const { return kind_ == ValueKind::Ref; }
  constexpr bool is_undefined() const { return kind_ == ValueKind::Undefined; }

  // Payload accessors; each is only meaningful for its own variant.
  constexpr bool as_bool() const { return u_ != 0; }
  constexpr int64_t as_int() const { return static_cast<int64_t>(u_); }
  double as_float() const {
    double f;
    std::memcpy(&f, &u_, sizeof f);
    return f;
  }
  constexpr StringId as_string_id() const { return StringId{d_}; }
  constexpr BytesId as_bytes_id() const { return BytesId{d_}; }
  constexpr LongIntId as_long_int_id() const { return LongIntId{d_}; }
  constexpr FunctionId as_function_id() const { return FunctionId{d_}; }
  constexpr StringId as_marker() const { return StringId{d_}; }
  constexpr PropertyKind as_property() const { return static_cast<PropertyKind>(a_); }
  constexpr HeapId as_ref() const { return HeapId{u_}; }
  Builtins as_builtin() const;
  ModuleFunction as_module_function() const;

  // Same variant and the same payload bytes (floats by bit pattern).
  constexpr bool bits_equal(const Value& o) const {
    return kind_ == o.kind_ && a_ == o.a_ && b_ == o.b_ && c_ == o.c_ && d_ == o.d_ && u_ == o.u_;
  }

  // The type that type() reports; `Undefined` is an internal failure.
  Type py_type(const Heap& heap) const;
  // The coarser type of argument checks (see value.cpp).
  Type arg_type(const Heap& heap) const;
  // The per-object type name of named tuples and host objects; nothing for other values.
  std::optional<std::string> custom_class_name(const Heap& heap, const Interns& interns) const;
  // The name of the value's type in a message: `custom_class_name`, else the type's name.
  std::string type_name(const Heap& heap, const Interns& interns) const;
  // Diagnostic rendering for internal-failure texts: Int(5), Ref(HeapId(12)), ...
  std::string fmt_debug() const;

 private:
  constexpr explicit Value(ValueKind k) : kind_(k) {}
  static constexpr Value with32(ValueKind k, uint32_t x) {
    Value v(k);
    v.d_ = x;
    return v;
  }

  ValueKind kind_ = ValueKind::Undefined;
  uint8_t a_ = 0;   // Builtin kind, module of a ModuleFunction, property kind
  uint8_t b_ = 0;   // Builtin member code, function within a module
  uint8_t c_ = 0;   // dataclass option bits of a configured decorator
  uint32_t d_ = 0;  // 32-bit ids
  uint64_t u_ = 0;  // int, float bits, bool, HeapId, class id of a builtin user-class type
};
static_assert(sizeof(Value) == 16);

// Names of some static markers.
inline constexpr StringId kStdoutMarker{1084};
inline constexpr StringId kStderrMarker{1085};
inline constexpr StringId kUnionMarker{1109};

struct HostClassTypeRecord;
// The name of a user class; internal failure when `cls` is not a Class.
std::string class_name(const Heap& heap, HeapId cls, const Interns& interns);
// The HostClassType record behind an id; internal failure for any other kind.
const HostClassTypeRecord& host_class_type(const Heap& heap, HeapId id);

// True for user functions that bind as methods: DefFunction, and refs to Closure,
// FunctionDefaults and Partial.
bool is_def_function(const Value& v, const Heap& heap);

// The values partial(), iter(callable, sentinel) and defaultdict accept as callables: builtin
// functions, types and exception classes, module functions, plain functions, and the heap
// closures, functions with defaults, classes, bound methods, host functions and partials.
bool is_callable_value(const Heap& heap, Value v);

// AttributeError "'{}' object has no attribute '{}'" with the caret hidden.
RunError no_attribute_error_owned(std::string type_name, std::string_view attr);

}  // namespace qor::interp
