#pragma once
// The registry of library kinds: for each heap kind a built-in module owns (named tuples,
// dataclass records, partials, paths, open files, dates and times, re objects, itertools
// steps), the operations the layers below the modules run on its objects. The containers, the
// value protocols, the machine and the builtins call an object's operation through its kind,
// `library_kinds[kind]`; the modules fill the table (modules/library_kinds.cpp) as one constant
// array, so nothing registers at run time and no layer below includes a module.
//
// An operation a kind lacks is null: the caller then answers as for any object without it (no
// such attribute, no such method, not subscriptable). The machine's types appear here only by
// name: the modules that fill the table and the machine that calls it see them whole.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp {

class Heap;
class Interns;
class Vm;
class CallOutcome;
struct LibContext;
enum class BinaryOp : uint8_t;

// A found value (a new reference), nothing (the object has no such thing), or the error.
using LibraryFound = std::expected<std::optional<Value>, RunError>;

struct LibraryKindOps {
  // obj.name(args): the arguments are consumed, the object borrowed.
  CallOutcome (*call_method)(Vm& vm, HeapId id, StringId name, ArgValues args) = nullptr;
  // obj(args), for the kinds whose objects make values when called.
  CallOutcome (*call)(Vm& vm, HeapId id, ArgValues args) = nullptr;
  // T(args) of the builtin type whose instances are of this kind.
  std::expected<Value, RunError> (*construct)(LibContext& cx, ArgValues&& args) = nullptr;
  // T.name(args) of that type (date.fromisoformat(...)).
  CallOutcome (*call_type_method)(Vm& vm, Type type, StringId name, ArgValues args) = nullptr;
  // obj.name; nothing lets the caller raise its AttributeError.
  LibraryFound (*getattr)(LibContext& cx, HeapId id, std::string_view name) = nullptr;
  // obj[key]: the key stays borrowed.
  std::expected<Value, RunError> (*getitem)(Heap& heap, const Interns& interns, HeapId id,
                                            Value key) = nullptr;
  // `a op b` where one operand is of this kind: nothing when the kind has no such operator
  // for these operands (the next operator family is tried).
  LibraryFound (*binary)(Heap& heap, const Interns& interns, BinaryOp op, const Value& a,
                         const Value& b) = nullptr;
  // next() of an iterator that needs nothing of the running program; nothing once exhausted.
  LibraryFound (*step)(Heap& heap, const Interns& interns, HeapId id) = nullptr;
  // next() of an iterator that may call back into the program; nothing once exhausted.
  LibraryFound (*lib_step)(LibContext& cx, HeapId id) = nullptr;
  // What length_hint() answers for the iterator.
  uint64_t (*length_hint)(const Heap& heap, HeapId id) = nullptr;
};

using LibraryKinds = std::array<LibraryKindOps, kHeapKindCount>;

// One row per heap kind, in `HeapKind` order; the kinds no module owns are all null.
extern const LibraryKinds library_kinds;

inline const LibraryKindOps& library_kind(HeapKind kind) {
  return library_kinds[static_cast<std::size_t>(kind)];
}

}  // namespace qor::interp
