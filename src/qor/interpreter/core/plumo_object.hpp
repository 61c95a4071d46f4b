#pragma once
// The host object model: values cross between a run and its host as trees of `PlumoObject`,
// which own all their data and never refer to the run's heap, so they outlive the run and can be
// encoded for the worker wire or turned into host Python objects. The conversions between these
// trees and interpreter values are in object_bridge.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/open_mode.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;
enum class HeapKind : uint8_t;

using BoundaryId = std::array<uint8_t, 16>;

// The one-byte type codes of the host object model: the codes the rows of type_kinds.def own,
// each with its byte value.
enum class PlumoTypeCode : uint8_t {
#define QOR_TYPE_KIND(kind, python, code, byte) code = byte,
#define QOR_TYPE_KIND_SHARING(kind, python, code)
#define QOR_TYPE_KIND_UNCODED(kind, python)
#include "qor/interpreter/core/type_kinds.def"
};
inline constexpr int kPlumoTypeCodeCount = 0
#define QOR_TYPE_KIND(kind, python, code, byte) +1
#define QOR_TYPE_KIND_SHARING(kind, python, code)
#define QOR_TYPE_KIND_UNCODED(kind, python)
#include "qor/interpreter/core/type_kinds.def"
    ;

struct PlumoObject;
struct PlumoPair;
struct PlumoClassType;

// A type across the boundary: `cls` is set exactly for `Class`, `exc_type` is used by
// `Exception`.
struct PlumoType {
  PlumoTypeCode code = PlumoTypeCode::NoneType;
  ExcType exc_type = ExcType::Exception;
  std::unique_ptr<PlumoClassType> cls;

  static PlumoType of(PlumoTypeCode c) { return PlumoType{c, ExcType::Exception, nullptr}; }
  static PlumoType exception(ExcType e) { return PlumoType{PlumoTypeCode::Exception, e, nullptr}; }
  static PlumoType class_type(PlumoClassType c);

  // The code of an interpreter type: the three dict kinds share Dict, the deque iterator shares
  // Iterator, a program class is Class (its description is filled by the caller); the host-class
  // kind has no code.
  static std::optional<PlumoTypeCode> code_of(TypeKind kind);
  // The interpreter type behind a code other than Class and Exception.
  static TypeKind kind_of(PlumoTypeCode code);
};

enum class ClassOrigin : uint8_t { Sandbox, Host };

// A class across the boundary: a program class (attributes empty) or a host class.
struct PlumoClassType {
  std::string name;
  std::vector<PlumoPair> attributes;
  BoundaryId id{};
  ClassOrigin origin = ClassOrigin::Sandbox;
  bool is_dataclass = false;

  PlumoClassType();
  PlumoClassType(PlumoClassType&&) noexcept;
  PlumoClassType& operator=(PlumoClassType&&) noexcept;
  ~PlumoClassType();
  PlumoClassType clone() const;
};

// The variant payloads, one struct per variant, in variant-number order.
namespace plumo {
enum class Sign : uint8_t { Minus, Zero, Plus };
struct Ellipsis {};
struct NotImplemented {};
struct None {};
struct Bool {
  bool value = false;
};
struct Int {
  int64_t value = 0;
};
struct BigInt {
  Sign sign = Sign::Zero;
  std::vector<uint64_t> magnitude;  // limbs, least significant first
};
struct Float {
  double value = 0;
};
struct Str {
  std::string text;
};
struct Bytes {
  std::vector<uint8_t> bytes;
};
struct List {
  std::vector<PlumoObject> items;
};
struct Tuple {
  std::vector<PlumoObject> items;
};
struct NamedTuple {
  std::string type_name;
  std::vector<std::string> field_names;
  std::vector<PlumoObject> values;
};
struct Dict {
  std::vector<PlumoPair> pairs;  // insertion order
};
struct Set {
  std::vector<PlumoObject> items;
};
struct FrozenSet {
  std::vector<PlumoObject> items;
};
struct Date {
  int32_t year = 1;
  uint8_t month = 1;
  uint8_t day = 1;
};
struct DateTime {
  int32_t year = 1;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t microsecond = 0;
  std::optional<int32_t> offset_seconds;
  std::optional<std::string> timezone_name;
};
struct Time {
  uint8_t hour = 0, minute = 0, second = 0;
  uint32_t microsecond = 0;
  uint8_t fold = 0;
  std::optional<int32_t> offset_seconds;
  std::optional<std::string> timezone_name;
};
struct TimeDelta {
  int32_t days = 0;
  int32_t seconds = 0;       // 0..86,399
  int32_t microseconds = 0;  // 0..999,999
};
struct TimeZone {
  int32_t offset_seconds = 0;
  std::optional<std::string> name;
};
struct Exception {
  ExcType exc_type = ExcType::Exception;
  std::optional<std::string> arg;
};
struct TypeObject {
  PlumoType type;
};
struct Builtin {
  BuiltinFunction function = BuiltinFunction::Abs;
};
struct Path {
  std::string text;
};
struct FileHandle {
  std::string path;
  FileMode mode;
  uint64_t position = 0;
};
struct ClassInstanceRecord;
struct ClassInstance {
  std::unique_ptr<ClassInstanceRecord> rec;
};
struct Function {
  std::string name;
  std::optional<std::string> docstring;
};
struct Repr {
  std::string text;
};
struct Cycle {
  std::string placeholder;
  uint64_t heap_id = 0;
};
}  // namespace plumo

using PlumoData =
    std::variant<plumo::Ellipsis, plumo::NotImplemented, plumo::None, plumo::Bool, plumo::Int,
                 plumo::BigInt, plumo::Float, plumo::Str, plumo::Bytes, plumo::List, plumo::Tuple,
                 plumo::NamedTuple, plumo::Dict, plumo::Set, plumo::FrozenSet, plumo::Date,
                 plumo::DateTime, plumo::Time, plumo::TimeDelta, plumo::TimeZone, plumo::Exception,
                 plumo::TypeObject, plumo::Builtin, plumo::Path, plumo::FileHandle,
                 plumo::ClassInstance, plumo::Function, plumo::Repr, plumo::Cycle>;
inline constexpr int kPlumoVariantCount = 29;

// One host object. Its variant number (`variant()`) is the variant's identity wherever the
// system stores or compares it. Destruction walks nested objects with a work list, so a tree of
// any depth never deepens the native stack.
struct PlumoObject {
  PlumoData data;

  PlumoObject() : data(plumo::None{}) {}
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, PlumoObject> && std::is_constructible_v<PlumoData, T&&>)
      PlumoObject(T&& payload)
      : data(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  PlumoObject(PlumoObject&&) noexcept = default;
  PlumoObject& operator=(PlumoObject&& o) noexcept;
  ~PlumoObject();

  int variant() const { return static_cast<int>(data.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(data);
  }
  template <class T>
  T& as() {
    return std::get<T>(data);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(data);
  }

  PlumoObject clone() const;
  // A readable one-line rendering for tests and diagnostics: List[Int(1), Str("a")].
  std::string debug_text() const;
  // Structural equality (floats by bit pattern).
  friend bool operator==(const PlumoObject& a, const PlumoObject& b);
  // Moves every directly nested object into `out` (the destructor's work list).
  void take_children(std::vector<PlumoObject>& out);

  static PlumoObject str(std::string text) { return plumo::Str{std::move(text)}; }
  static PlumoObject integer(int64_t v) { return plumo::Int{v}; }
  static PlumoObject repr(std::string text) { return plumo::Repr{std::move(text)}; }
};

struct PlumoPair {
  PlumoObject key;
  PlumoObject value;
};

namespace plumo {
struct ClassInstanceRecord {
  PlumoClassType type;
  std::vector<PlumoPair> attrs;
  BoundaryId instance_id{};
};
ClassInstance make_instance(PlumoClassType type, std::vector<PlumoPair> attrs, BoundaryId id);
}  // namespace plumo

// The name of a variant ("ClassInstance").
std::string_view plumo_variant_name(int variant);

}  // namespace qor::interp
