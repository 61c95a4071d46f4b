#pragma once
// A compiled code object (the module body, or one function, lambda or class body), the records
// of the program's function table, and the compile error.
//
// A `Code` is built once by the compiler and never changed afterwards; frames and the function
// table share it through `SharedCode`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/front/prepare/tree.hpp"

namespace qor::interp {

// The source span of the instructions from `offset` on (until the next entry).
struct LocationEntry {
  uint32_t offset = 0;
  CodeRange span;
};

// One protected byte range [start, end) and where an exception raised in it continues.
struct ExceptionTableEntry {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t handler = 0;
  // Operand-stack depth above the namespace at which the handler starts (not counting a pushed
  // exception), and the length of the frame's exception stack there.
  uint16_t stack_depth = 0;
  uint16_t exception_depth = 0;
  // 0: the handler receives the exception on the operand stack; 1: it does not (cleanup code
  // that re-raises).
  uint8_t cleanup = 0;
  friend bool operator==(const ExceptionTableEntry&, const ExceptionTableEntry&) = default;
};

struct Code {
  std::vector<uint8_t> bytecode;
  std::vector<Value> constants;          // immediates only: no constant owns a heap reference
  std::vector<LocationEntry> locations;  // increasing offsets
  std::vector<ExceptionTableEntry> exceptions;  // innermost construct first
  std::vector<StringId> local_names;            // per namespace slot; 0 where none was recorded
  uint16_t namespace_size = 0;
  uint16_t stack_size = 0;  // the deepest operand stack above the namespace

  // The span of the instruction at `ip`: that of the last entry at or before it.
  std::optional<CodeRange> location_at(uint32_t ip) const;
  // The first row that protects `ip`, or null.
  const ExceptionTableEntry* handler_for(uint32_t ip) const;
};
using SharedCode = std::shared_ptr<const Code>;

// How a signature binds arguments, computed by the virtual machine on first use and kept in
// `Signature::flags`; the compiler's copy starts as not computed.
enum class BindingShape : uint8_t { NotComputed, Simple, PositionalWithDefaults, General };

// How `CallFunction` may set up a frame without the binder, computed on first use.
enum class FastCallShape : uint8_t { NotComputed, SimplePlain, SimpleAsync, NotSimple };

// One compiled function, lambda or class body: an entry of the program's function table.
struct FunctionDef {
  std::vector<NamespaceId> capture_slots;  // defining-scope slots of the captured cells
  std::vector<NamespaceId> free_slots;     // slots of the new namespace receiving them
  std::vector<NamespaceId> cell_slots;     // slots of the new namespace that hold a cell
  std::vector<std::optional<uint32_t>> cell_param_indexes;  // parameter initialising each cell
  Signature signature;
  Identifier name;  // "<lambda>" for lambdas
  SharedCode code;
  uint16_t namespace_size = 0;
  uint16_t default_count = 0;
  // Filled by the virtual machine on first use.
  mutable FastCallShape fast_call_shape = FastCallShape::NotComputed;
  mutable uint16_t fast_call_positional = 0;
  bool is_async = false;
};

// Indexed by `FunctionId`. Ids must fit 16 bits (the operand of MakeFunction and MakeClosure).
using FunctionTable = std::vector<FunctionDef>;
inline constexpr std::size_t kMaxFunctions = 65536;

// Why a program cannot be compiled: a SyntaxError, or NotImplementedError for a store to a
// read-only module attribute. The span is all zero when no position applies.
struct CompileError {
  std::string message;
  CodeRange position;
  ExcType kind = ExcType::SyntaxError;
};

}  // namespace qor::interp
