// The host object tree itself: ownership (an iterative destructor), copies, equality, a debug
// rendering, and the type-code mapping.

#include "qor/interpreter/core/plumo_object.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "qor/fault.hpp"
#include "qor/interpreter/core/stack_frame.hpp"
#include "qor/interpreter/core/text_repr.hpp"

namespace qor::interp {

namespace {

// Indexed by variant number through `plumo_variant_name`, from 0 for "Ellipsis" to 28 for "Cycle".
// A payload added or moved needs the same change here.
constexpr std::array<std::string_view, kPlumoVariantCount> kVariantNames = {
    "Ellipsis",
    "NotImplemented",
    "None",
    "Bool",
    "Int",
    "BigInt",
    "Float",
    "Str",
    "Bytes",
    "List",
    "Tuple",
    "NamedTuple",
    "Dict",
    "Set",
    "FrozenSet",
    "Date",
    "DateTime",
    "Time",
    "TimeDelta",
    "TimeZone",
    "Exception",
    "Type",
    "BuiltinFunction",
    "Path",
    "FileHandle",
    "ClassInstance",
    "Function",
    "Repr",
    "Cycle",
};

using K = TypeKind;
using C = PlumoTypeCode;

// Each owned code's byte, once: a gap or a byte owned twice fails to compile.
constexpr bool owned_bytes_are_dense() {
  // Counts the owners of each byte. A byte outside the range, or one already counted, ends the
  // check with false; when there are as many owning rows as codes, passing this leaves no byte
  // without an owner.
  std::array<int, kPlumoTypeCodeCount> owners{};
  for (int b : {
#define QOR_TYPE_KIND(kind, python, code, byte) byte,
#define QOR_TYPE_KIND_SHARING(kind, python, code)
#define QOR_TYPE_KIND_UNCODED(kind, python)
#include "qor/interpreter/core/type_kinds.def"
       }) {
    if (b < 0 || b >= kPlumoTypeCodeCount || owners[b]++ != 0) return false;
  }
  return true;
}
static_assert(owned_bytes_are_dense(), "type_kinds.def: the owned bytes are 0 to count - 1");

// Owning and sharing kinds both map to a code, uncoded kinds to nothing. Several kinds may thus
// give one code, which is why `kind_of` below cannot restore a sharing kind.
constexpr std::optional<C> code_for(K k) {
  switch (k) {
#define QOR_TYPE_KIND(kind, python, code, byte) \
  case K::kind:                                 \
    return C::code;
#define QOR_TYPE_KIND_SHARING(kind, python, code) \
  case K::kind:                                   \
    return C::code;
#define QOR_TYPE_KIND_UNCODED(kind, python) \
  case K::kind:                             \
    return std::nullopt;
#include "qor/interpreter/core/type_kinds.def"
  }
  return std::nullopt;
}

// Copies go through `clone`, which calls back here for nested lists, so the result shares no child
// with the source. The call depth follows the nesting.
std::vector<PlumoObject> clone_list(const std::vector<PlumoObject>& xs) {
  std::vector<PlumoObject> out;
  out.reserve(xs.size());
  for (const PlumoObject& x : xs) out.push_back(x.clone());
  return out;
}

std::vector<PlumoPair> clone_pairs(const std::vector<PlumoPair>& xs) {
  std::vector<PlumoPair> out;
  out.reserve(xs.size());
  for (const PlumoPair& p : xs) out.push_back(PlumoPair{p.key.clone(), p.value.clone()});
  return out;
}

// Appends to `out` and keeps what is already there, as the release loop needs. The final clear
// matters: moved-from elements would otherwise stay in the vector and be visited again by their
// owner's destructor.
void move_all(std::vector<PlumoObject>& from, std::vector<PlumoObject>& out) {
  for (PlumoObject& x : from) out.push_back(std::move(x));
  from.clear();
}

// Flattens each pair into two separate entries, because the release loop doesn't care which object
// was a key.
void move_pairs(std::vector<PlumoPair>& from, std::vector<PlumoObject>& out) {
  for (PlumoPair& p : from) {
    out.push_back(std::move(p.key));
    out.push_back(std::move(p.value));
  }
  from.clear();
}

// Compares position by position. Sets use this too, so a set stored as 1, 2 differs from one
// stored as 2, 1.
bool lists_equal(const std::vector<PlumoObject>& a, const std::vector<PlumoObject>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Order counts here as well: two dicts with the same pairs inserted in a different order are
// unequal, unlike in Python.
bool pairs_equal(const std::vector<PlumoPair>& a, const std::vector<PlumoPair>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i].key == b[i].key) || !(a[i].value == b[i].value)) return false;
  return true;
}

// Identity is part of the comparison: two classes with the same name and attributes but different
// ids are unequal.
bool class_types_equal(const PlumoClassType& a, const PlumoClassType& b) {
  return a.name == b.name && pairs_equal(a.attributes, b.attributes) && a.id == b.id &&
         a.origin == b.origin && a.is_dataclass == b.is_dataclass;
}

// Only the fields the code gives meaning to are compared. `exc_type` is ignored unless the code is
// Exception, so the filler value in a class type has no effect.
bool types_equal(const PlumoType& a, const PlumoType& b) {
  if (a.code != b.code) return false;
  if (a.code == C::Exception) return a.exc_type == b.exc_type;
  if (a.code == C::Class) {
    // A missing class record equals only another missing one; this also guards the dereference
    // below.
    if (!a.cls || !b.cls) return !a.cls && !b.cls;
    return class_types_equal(*a.cls, *b.cls);
  }
  return true;
}

// An absent text prints as None, while a present text "None" prints in quotes, so the two can be
// told apart.
void append_opt_text(std::string& out, const std::optional<std::string>& t) {
  if (t) {
    append_str_repr(out, *t);
  } else {
    out += "None";
  }
}

void debug_list(std::string& out, std::string_view name, const std::vector<PlumoObject>& xs) {
  out += name;
  out += '[';
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += xs[i].debug_text();
  }
  out += ']';
}

void debug_pairs(std::string& out, const std::vector<PlumoPair>& xs) {
  out += '{';
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += xs[i].key.debug_text();
    out += ": ";
    out += xs[i].value.debug_text();
  }
  out += '}';
}

// Gives, for example, Class('P', id, host, dataclass, {...}). The dataclass mark brings its own
// leading comma, so leaving it out leaves no empty slot.
std::string debug_class(const PlumoClassType& c) {
  std::string out = fmt::format("Class({}, {}, {}{}, ", str_repr(c.name), uuid_text(c.id),
                                c.origin == ClassOrigin::Host ? "host" : "sandbox",
                                c.is_dataclass ? ", dataclass" : "");
  debug_pairs(out, c.attributes);
  out += ')';
  return out;
}

}  // namespace

// ---- PlumoType ----------------------------------------------------------------------------

PlumoType PlumoType::class_type(PlumoClassType c) {
  // The exception kind is only a filler here; the class code makes readers use `cls`.
  return PlumoType{C::Class, ExcType::Exception, std::make_unique<PlumoClassType>(std::move(c))};
}

std::optional<PlumoTypeCode> PlumoType::code_of(TypeKind kind) { return code_for(kind); }

// The inverse of `code_of` for owning kinds only: a code shared by several kinds gives back the
// one that owns it. Class and exception codes are refused first, because one `TypeKind` cannot say
// which class or exception is meant.
TypeKind PlumoType::kind_of(PlumoTypeCode code) {
  if (code == C::Class || code == C::Exception) {
    throw InternalFault("PlumoType::kind_of called for a class or exception code");
  }
  switch (code) {
#define QOR_TYPE_KIND(kind, python, code, byte) \
  case C::code:                                 \
    return K::kind;
#define QOR_TYPE_KIND_SHARING(kind, python, code)
#define QOR_TYPE_KIND_UNCODED(kind, python)
#include "qor/interpreter/core/type_kinds.def"
  }
  // Reached when no owning row has this code, for instance for a byte cast to the enum from
  // outside its range.
  throw InternalFault(fmt::format("PlumoType::kind_of: no type for code {}", int(code)));
}

// ---- PlumoClassType -----------------------------------------------------------------------

PlumoClassType::PlumoClassType() = default;
// A class that declares its own destructor gets no implicit moves, so they are requested
// explicitly. Move construction empties the source's `attributes`, and the source's destructor
// then returns at once.
PlumoClassType::PlumoClassType(PlumoClassType&&) noexcept = default;
PlumoClassType& PlumoClassType::operator=(PlumoClassType&&) noexcept = default;
// Works together with `take_children`, which empties the attributes of nested classes before they
// are destroyed. Their destructors then take the early return, and a chain of classes held in
// attributes does not recurse.
PlumoClassType::~PlumoClassType() {
  // Attribute values may nest deeply: hand them to the iterative destructor of one object.
  if (attributes.empty()) return;
  PlumoObject holder = plumo::Dict{std::move(attributes)};
}

// Copies field by field because attribute values can only be duplicated through `clone`. A field
// added to the class must be added here and in `class_types_equal`. The id is kept, so a clone
// equals its source.
PlumoClassType PlumoClassType::clone() const {
  PlumoClassType c;
  c.name = name;
  c.attributes = clone_pairs(attributes);
  c.id = id;
  c.origin = origin;
  c.is_dataclass = is_dataclass;
  return c;
}

// Puts the record on the heap and moves the parts into it, so the result has a non-null `rec`,
// which cloning, comparing and rendering dereference. The caller's type and attributes are
// consumed.
plumo::ClassInstance plumo::make_instance(PlumoClassType type, std::vector<PlumoPair> attrs,
                                          BoundaryId id) {
  auto rec = std::make_unique<ClassInstanceRecord>();
  rec->type = std::move(type);
  rec->attrs = std::move(attrs);
  rec->instance_id = id;
  return ClassInstance{std::move(rec)};
}

// ---- PlumoObject --------------------------------------------------------------------------

namespace {

// The payloads that can hold other objects: only these go through the iterative release. Every
// other payload (a number, a text, a file handle, ...) is released by its own destructor.
template <class T>
constexpr bool kHoldsChildren =
    std::is_same_v<T, plumo::List> || std::is_same_v<T, plumo::Tuple> ||
    std::is_same_v<T, plumo::Set> || std::is_same_v<T, plumo::FrozenSet> ||
    std::is_same_v<T, plumo::NamedTuple> || std::is_same_v<T, plumo::Dict> ||
    std::is_same_v<T, plumo::TypeObject> || std::is_same_v<T, plumo::ClassInstance>;

// Builds one flag per alternative of `PlumoData`, in variant order, at compile time. The question
// whether a payload can have children then costs an array read instead of a visit, which matters
// because every destructor asks it.
template <std::size_t... I>
constexpr std::array<bool, sizeof...(I)> children_by_index(std::index_sequence<I...>) {
  return {kHoldsChildren<std::variant_alternative_t<I, PlumoData>>...};
}
constexpr auto kChildrenByIndex =
    children_by_index(std::make_index_sequence<std::variant_size_v<PlumoData>>{});

bool may_hold_children(const PlumoData& data) {
  std::size_t i = data.index();  // variant_npos when valueless: nothing to release
  return i < kChildrenByIndex.size() && kChildrenByIndex[i];
}

// Releases the objects below `top` one at a time, so that a deep nesting needs no deep stack.
[[gnu::noinline]] void release_nested(PlumoObject& top) {
  // Objects waiting for release live in this heap vector instead of on the call stack. For a list
  // holding [1] and 2, `work` starts as [1], 2; the 2 is released, then [1] is popped, its 1 is
  // pushed, and the emptied list goes before that 1.
  std::vector<PlumoObject> work;
  top.take_children(work);
  while (!work.empty()) {
    // Must be moved out and popped before its children are taken: `take_children` appends to
    // `work`, and a reallocation would invalidate a reference to the last element.
    PlumoObject x = std::move(work.back());
    work.pop_back();
    x.take_children(work);
    // `x` has no children left; its own destructor does not loop again.
  }
}

}  // namespace

// Moves out the direct children only, one level per call, and leaves the containers empty but
// valid. Payloads without children match no branch and add nothing. A payload type that starts to
// hold objects needs a branch here and an entry in `kHoldsChildren`; without both, its contents
// miss the iterative release.
void PlumoObject::take_children(std::vector<PlumoObject>& out) {
  std::visit(
      [&](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, plumo::List> || std::is_same_v<T, plumo::Tuple> ||
                      std::is_same_v<T, plumo::Set> || std::is_same_v<T, plumo::FrozenSet>) {
          move_all(p.items, out);
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          move_all(p.values, out);
        } else if constexpr (std::is_same_v<T, plumo::Dict>) {
          move_pairs(p.pairs, out);
        } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
          // Types other than classes may have no record, hence the test.
          if (p.type.cls) move_pairs(p.type.cls->attributes, out);
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          // A moved-from instance has a null record and still reaches this point through its
          // destructor. A live one gives up two sets of objects, the attributes of its class and
          // its own.
          if (p.rec) {
            move_pairs(p.rec->type.attributes, out);
            move_pairs(p.rec->attrs, out);
          }
        }
      },
      data);
}

// Also supports assigning an object from inside its own tree, as in moving a list's first item
// over the list itself.
PlumoObject& PlumoObject::operator=(PlumoObject&& o) noexcept {
  // Without this test the content would go into `old` below and be destroyed with it.
  if (this == &o) return *this;
  // A payload without children cannot contain `o`, so plain replacement is enough.
  if (!may_hold_children(data)) {
    data = std::move(o.data);
    return *this;
  }
  // Moving the payload passes its heap storage to `old` without relocating the items, so `o` stays
  // valid even when it lives inside that storage. `old` is destroyed only on return, after
  // `o.data` has been taken.
  PlumoObject old = std::move(*this);  // released through the iterative destructor
  data = std::move(o.data);
  return *this;
}

// Numbers, texts and other leaves skip the loop. An object already emptied by `take_children`
// still enters it, finds nothing to collect and returns.
PlumoObject::~PlumoObject() {
  if (may_hold_children(data)) release_nested(*this);
}

// Makes a deep, independent copy. Containers are rebuilt through the clone helpers; the rest use
// their own copy constructor. Ids of classes and instances are carried over, so the copy compares
// equal to the source.
PlumoObject PlumoObject::clone() const {
  return std::visit(
      [](const auto& p) -> PlumoObject {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, plumo::List> || std::is_same_v<T, plumo::Tuple> ||
                      std::is_same_v<T, plumo::Set> || std::is_same_v<T, plumo::FrozenSet>) {
          return T{clone_list(p.items)};
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          return plumo::NamedTuple{p.type_name, p.field_names, clone_list(p.values)};
        } else if constexpr (std::is_same_v<T, plumo::Dict>) {
          return plumo::Dict{clone_pairs(p.pairs)};
        } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
          // The type record owns its class through a unique_ptr and cannot simply be copied, so
          // the plain fields are set first and the class, if present, is cloned separately.
          PlumoType t{p.type.code, p.type.exc_type, nullptr};
          if (p.type.cls) t.cls = std::make_unique<PlumoClassType>(p.type.cls->clone());
          return plumo::TypeObject{std::move(t)};
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          return plumo::make_instance(p.rec->type.clone(), clone_pairs(p.rec->attrs),
                                      p.rec->instance_id);
        } else {
          return T(p);
        }
      },
      data);
}

// Structural equality of host objects, stricter than Python's `==`: the payload kinds must match
// first. Bool(True) and Int(1) are unequal, as are a list and a tuple of the same items, or an Int
// and a BigInt of the same value.
bool operator==(const PlumoObject& a, const PlumoObject& b) {
  if (a.data.index() != b.data.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // Cannot throw, since the index test above has shown that both sides hold the same
        // alternative.
        const T& y = std::get<T>(b.data);
        if constexpr (std::is_same_v<T, plumo::Ellipsis> ||
                      std::is_same_v<T, plumo::NotImplemented> || std::is_same_v<T, plumo::None>) {
          return true;
        } else if constexpr (std::is_same_v<T, plumo::Bool> || std::is_same_v<T, plumo::Int>) {
          return x.value == y.value;
        } else if constexpr (std::is_same_v<T, plumo::Float>) {
          // Compares the bits, not the numbers: a NaN equals a NaN with the same bits, while 0.0
          // and -0.0 differ.
          return std::memcmp(&x.value, &y.value, sizeof x.value) == 0;
        } else if constexpr (std::is_same_v<T, plumo::BigInt>) {
          return x.sign == y.sign && x.magnitude == y.magnitude;
        } else if constexpr (std::is_same_v<T, plumo::Str> || std::is_same_v<T, plumo::Repr> ||
                             std::is_same_v<T, plumo::Path>) {
          return x.text == y.text;
        } else if constexpr (std::is_same_v<T, plumo::Bytes>) {
          return x.bytes == y.bytes;
        } else if constexpr (std::is_same_v<T, plumo::List> || std::is_same_v<T, plumo::Tuple> ||
                             std::is_same_v<T, plumo::Set> || std::is_same_v<T, plumo::FrozenSet>) {
          return lists_equal(x.items, y.items);
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          return x.type_name == y.type_name && x.field_names == y.field_names &&
                 lists_equal(x.values, y.values);
        } else if constexpr (std::is_same_v<T, plumo::Dict>) {
          return pairs_equal(x.pairs, y.pairs);
        } else if constexpr (std::is_same_v<T, plumo::Date>) {
          return x.year == y.year && x.month == y.month && x.day == y.day;
        } else if constexpr (std::is_same_v<T, plumo::DateTime>) {
          // Compares the stored fields, not the instant they denote. 12:00 at offset 0 and 13:00
          // at offset 3600 are the same moment but unequal here.
          return x.year == y.year && x.month == y.month && x.day == y.day && x.hour == y.hour &&
                 x.minute == y.minute && x.second == y.second && x.microsecond == y.microsecond &&
                 x.offset_seconds == y.offset_seconds && x.timezone_name == y.timezone_name;
        } else if constexpr (std::is_same_v<T, plumo::Time>) {
          return x.hour == y.hour && x.minute == y.minute && x.second == y.second &&
                 x.microsecond == y.microsecond && x.fold == y.fold &&
                 x.offset_seconds == y.offset_seconds && x.timezone_name == y.timezone_name;
        } else if constexpr (std::is_same_v<T, plumo::TimeDelta>) {
          return x.days == y.days && x.seconds == y.seconds && x.microseconds == y.microseconds;
        } else if constexpr (std::is_same_v<T, plumo::TimeZone>) {
          return x.offset_seconds == y.offset_seconds && x.name == y.name;
        } else if constexpr (std::is_same_v<T, plumo::Exception>) {
          return x.exc_type == y.exc_type && x.arg == y.arg;
        } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
          return types_equal(x.type, y.type);
        } else if constexpr (std::is_same_v<T, plumo::Builtin>) {
          return x.function == y.function;
        } else if constexpr (std::is_same_v<T, plumo::FileHandle>) {
          return x.path == y.path && x.mode == y.mode && x.position == y.position;
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          // The instance id counts too, so two instances of one class with the same attributes are
          // still unequal unless one is a copy of the other that kept its id.
          return class_types_equal(x.rec->type, y.rec->type) &&
                 pairs_equal(x.rec->attrs, y.rec->attrs) &&
                 x.rec->instance_id == y.rec->instance_id;
        } else if constexpr (std::is_same_v<T, plumo::Function>) {
          return x.name == y.name && x.docstring == y.docstring;
        } else if constexpr (std::is_same_v<T, plumo::Cycle>) {
          return x.placeholder == y.placeholder && x.heap_id == y.heap_id;
        }
      },
      a.data);
}

// Renders the tree with the payload kind visible at each level: a list of 1 and True gives
// List[Int(1), Bool(True)]. Children are rendered by recursive calls. The branch chain has no
// final else, so a new payload type without a branch would render as empty text.
std::string PlumoObject::debug_text() const {
  std::string out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, plumo::Ellipsis>) {
          out = "Ellipsis";
        } else if constexpr (std::is_same_v<T, plumo::NotImplemented>) {
          out = "NotImplemented";
        } else if constexpr (std::is_same_v<T, plumo::None>) {
          out = "None";
        } else if constexpr (std::is_same_v<T, plumo::Bool>) {
          out = x.value ? "Bool(True)" : "Bool(False)";
        } else if constexpr (std::is_same_v<T, plumo::Int>) {
          out = fmt::format("Int({})", x.value);
        } else if constexpr (std::is_same_v<T, plumo::BigInt>) {
          // Sign and magnitude parts are printed separately, as in BigInt(-, [7]); the parts are
          // shown as stored and not joined into one decimal number.
          out = fmt::format("BigInt({}, [{}])",
                            x.sign == plumo::Sign::Minus  ? "-"
                            : x.sign == plumo::Sign::Plus ? "+"
                                                          : "0",
                            fmt::join(x.magnitude, ", "));
        } else if constexpr (std::is_same_v<T, plumo::Float>) {
          out = "Float(" + float_repr(x.value) + ")";
        } else if constexpr (std::is_same_v<T, plumo::Str>) {
          out = "Str(" + str_repr(x.text) + ")";
        } else if constexpr (std::is_same_v<T, plumo::Bytes>) {
          out = "Bytes(";
          append_bytes_repr(out, x.bytes);
          out += ')';
        } else if constexpr (std::is_same_v<T, plumo::List>) {
          debug_list(out, "List", x.items);
        } else if constexpr (std::is_same_v<T, plumo::Tuple>) {
          debug_list(out, "Tuple", x.items);
        } else if constexpr (std::is_same_v<T, plumo::Set>) {
          debug_list(out, "Set", x.items);
        } else if constexpr (std::is_same_v<T, plumo::FrozenSet>) {
          debug_list(out, "FrozenSet", x.items);
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          out = fmt::format("NamedTuple({}, [{}], ", str_repr(x.type_name),
                            fmt::join(x.field_names, ", "));
          // The empty name leaves just the brackets, since the type name has already been written.
          debug_list(out, "", x.values);
          out += ')';
        } else if constexpr (std::is_same_v<T, plumo::Dict>) {
          out = "Dict";
          debug_pairs(out, x.pairs);
        } else if constexpr (std::is_same_v<T, plumo::Date>) {
          out = fmt::format("Date({}-{}-{})", x.year, x.month, x.day);
        } else if constexpr (std::is_same_v<T, plumo::DateTime>) {
          // Only the microseconds are padded, because they follow a decimal point: 42 must read
          // .000042, not .42. The other fields print unpadded, so 9:05 shows as 9:5.
          out = fmt::format("DateTime({}-{}-{} {}:{}:{}.{:06}, ", x.year, x.month, x.day, x.hour,
                            x.minute, x.second, x.microsecond);
          out += x.offset_seconds ? std::to_string(*x.offset_seconds) : "None";
          out += ", ";
          append_opt_text(out, x.timezone_name);
          out += ')';
        } else if constexpr (std::is_same_v<T, plumo::Time>) {
          out = fmt::format("Time({}:{}:{}.{:06}, fold={}, ", x.hour, x.minute, x.second,
                            x.microsecond, x.fold);
          out += x.offset_seconds ? std::to_string(*x.offset_seconds) : "None";
          out += ", ";
          append_opt_text(out, x.timezone_name);
          out += ')';
        } else if constexpr (std::is_same_v<T, plumo::TimeDelta>) {
          out = fmt::format("TimeDelta({}, {}, {})", x.days, x.seconds, x.microseconds);
        } else if constexpr (std::is_same_v<T, plumo::TimeZone>) {
          out = fmt::format("TimeZone({}, ", x.offset_seconds);
          append_opt_text(out, x.name);
          out += ')';
        } else if constexpr (std::is_same_v<T, plumo::Exception>) {
          out = fmt::format("Exception({}, ", exception_kind_name(x.exc_type));
          append_opt_text(out, x.arg);
          out += ')';
        } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
          // The code decides which extra field is shown. A class code without a record falls
          // through to the plain number, which avoids dereferencing null.
          if (x.type.code == C::Exception) {
            out = fmt::format("Type(Exception {})", exception_kind_name(x.type.exc_type));
          } else if (x.type.code == C::Class && x.type.cls) {
            out = "Type(" + debug_class(*x.type.cls) + ")";
          } else {
            out = fmt::format("Type({})", int(x.type.code));
          }
        } else if constexpr (std::is_same_v<T, plumo::Builtin>) {
          out = fmt::format("BuiltinFunction({})", builtin_name(x.function));
        } else if constexpr (std::is_same_v<T, plumo::Path>) {
          out = "Path(" + str_repr(x.text) + ")";
        } else if constexpr (std::is_same_v<T, plumo::FileHandle>) {
          out = fmt::format("FileHandle({}, {}, {})", str_repr(x.path), file_mode_text(x.mode),
                            x.position);
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          out = "ClassInstance(" + debug_class(x.rec->type) + ", ";
          debug_pairs(out, x.rec->attrs);
          out += ", " + uuid_text(x.rec->instance_id) + ")";
        } else if constexpr (std::is_same_v<T, plumo::Function>) {
          out = "Function(" + str_repr(x.name) + ", ";
          append_opt_text(out, x.docstring);
          out += ')';
        } else if constexpr (std::is_same_v<T, plumo::Repr>) {
          out = "Repr(" + str_repr(x.text) + ")";
        } else if constexpr (std::is_same_v<T, plumo::Cycle>) {
          out = fmt::format("Cycle({}, {})", str_repr(x.placeholder), x.heap_id);
        }
      },
      data);
  return out;
}

// Answers "?" for a number outside 0 to 28 instead of throwing, so a caller can print any index it
// has. The sign is tested before the cast, which would turn -1 into a huge index.
std::string_view plumo_variant_name(int variant) {
  if (variant < 0 || variant >= kPlumoVariantCount) return "?";
  return kVariantNames[static_cast<std::size_t>(variant)];
}

}  // namespace qor::interp
