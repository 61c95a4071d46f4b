/*
 * Declares the data that compiled functions are made of and one checked lookup into them. Code
 * bundles the instruction bytes with constants, source locations, exception ranges and local
 * names, and SharedCode hands it out as shared and read-only. A FunctionDef ties such a Code to
 * its signature, slot lists and default count, and a FunctionTable holds the definitions by
 * position. Callers go from a FunctionId through function_def to the definition, and from there to
 * its code.
 */
#pragma once
// TEMPORARY stand-in for the compiler's code object until it lands.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/exceptions.hpp"
#include "qor/interpreter/ids.hpp"
#include "qor/interpreter/prepare/tree.hpp"
#include "qor/interpreter/value.hpp"

namespace qor::interp {

// The one-byte underlying type matches the uint8_t elements of Code::bytecode, which caps the set
// at 256 opcodes. Values follow the order of declaration, so inserting a name in the middle
// renumbers all that come after it.
enum class Opcode : uint8_t {
  Pop, Dup, Rot2, Rot3, LoadConst, LoadNone, LoadTrue, LoadFalse, LoadSmallInt, LoadLocal0,
  LoadLocal1, LoadLocal2, LoadLocal3, LoadLocal, LoadLocalW, StoreLocal, StoreLocalW, LoadGlobal,
  StoreGlobal, LoadCell, StoreCell, DeleteLocal, LoadGlobalCallable, BinaryAdd, BinarySub,
  BinaryMul, BinaryDiv, BinaryFloorDiv, BinaryMod, BinaryPow, BinaryAnd, BinaryOr, BinaryXor,
  BinaryLShift, BinaryRShift, BinaryMatMul, CompareEq, CompareNe, CompareLt, CompareLe,
  CompareGt, CompareGe, CompareIs, CompareIsNot, CompareIn, CompareNotIn, UnaryNot, UnaryNeg,
  UnaryPos, UnaryInvert, InplaceAdd, InplaceSub, InplaceMul, InplaceDiv, InplaceFloorDiv,
  InplaceMod, InplacePow, InplaceAnd, InplaceOr, InplaceXor, InplaceLShift, InplaceRShift,
  BuildList, BuildTuple, BuildDict, BuildSet, FormatValue, BuildFString, BuildSlice, ListExtend,
  ListToTuple, DictMerge, ListAppend, SetAdd, DictSetItem, BinarySubscr, StoreSubscr, LoadAttr,
  LoadAttrImport, StoreAttr, CallFunction, CallBuiltinFunction, CallBuiltinType, CallFunctionKw,
  CallAttr, CallAttrKw, CallFunctionExtended, CallAttrExtended, Jump, JumpIfTrue, JumpIfFalse,
  JumpIfTrueOrPop, JumpIfFalseOrPop, GetIter, ForIter, MakeFunction, MakeClosure, Raise, Reraise,
  ClearException, CheckExcMatch, ReturnValue, Await, UnpackSequence, UnpackEx, Nop, LoadModule,
  RaiseImportError, Dup2, DeleteGlobal, DictUpdate, SetExtend, BeforeWith, WithExit,
  WithExceptStart, LiftToTop, RaiseUnboundLocal, MethodDictMerge, Assert, AssertFailed,
  BuildCell, DeleteCell,
};

struct LocationEntry {
  uint32_t offset = 0;
  CodeRange span;
};
struct ExceptionTableEntry {
  uint32_t start = 0, end = 0, handler = 0;
  uint16_t stack_depth = 0, exception_depth = 0;
  uint8_t cleanup = 0;
};
struct Code {
  std::vector<uint8_t> bytecode;
  std::vector<Value> constants;
  std::vector<LocationEntry> locations;
  std::vector<ExceptionTableEntry> exceptions;
  std::vector<StringId> local_names;
  uint16_t namespace_size = 0;
  uint16_t stack_size = 0;
};
using SharedCode = std::shared_ptr<const Code>;
enum class BindingShape : uint8_t { NotComputed, Simple, PositionalWithDefaults, General };
enum class FastCallShape : uint8_t { NotComputed, SimplePlain, SimpleAsync, NotSimple };
struct FunctionDef {
  std::vector<NamespaceId> capture_slots;
  std::vector<NamespaceId> free_slots;
  std::vector<NamespaceId> cell_slots;
  std::vector<std::optional<uint32_t>> cell_param_indexes;
  Signature signature;
  Identifier name;
  SharedCode code;
  uint16_t namespace_size = 0;
  uint16_t default_count = 0;
  // Mutable, so the shape can be filled in through the const reference that function_def returns;
  // NotComputed marks a definition nobody has classified yet.
  mutable FastCallShape fast_call_shape = FastCallShape::NotComputed;
  mutable uint16_t fast_call_positional = 0;
  bool is_async = false;
};
using FunctionTable = std::vector<FunctionDef>;

// An id equal to or beyond the table size throws InternalFault instead of indexing out of bounds.
// The result refers into the vector, so it must not be kept across an operation that makes the
// table grow.
inline const FunctionDef& function_def(const FunctionTable& t, FunctionId id) {
  if (raw(id) >= t.size()) throw InternalFault("Function not found");
  return t[raw(id)];
}

}  // namespace qor::interp
