#pragma once
// The compiler of one unit (the module body, or one function, lambda or class body): the code
// builder plus what the statement and expression compilers need around it — the frame-block
// stack of enclosing loops, try statements and with statements, the comprehension variable
// table, the inline finally counter, and the shared interned strings and function table.
// Internal to the compiler; the entry is compiler.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/bytecode/builder.hpp"
#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/prepare/tree.hpp"

namespace qor::interp {

using Status = std::expected<void, CompileError>;

// The protected byte range of one try, except clause or with statement. Early exits cut it into
// pieces so that their cleanup code is not protected by the construct they leave.
struct Region {
  bool open = true;
  uint64_t start = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  uint16_t stack_depth = 0;
  uint16_t exception_depth = 0;
};

enum class BlockKind : uint8_t {
  WhileLoop,
  ForLoop,
  TryExcept,
  TryFinally,
  ExceptHandler,
  FinallyEnd,
  With,
  PendingValue,
};

struct FrameBlock {
  BlockKind kind = BlockKind::WhileLoop;
  // Loops.
  LoopStart loop;
  uint16_t loop_depth = 0;
  std::vector<PendingJump> breaks;
  // Try, except-handler and with blocks.
  Region region;
  const Block* finally_body = nullptr;     // try/finally
  std::optional<Identifier> handler_name;  // except-handler
};

// A comprehension variable's state at the current point of the code.
enum class CompVarState : uint16_t { Reserved, Plain, Captured, Inactive };
struct CompVarEntry {
  CompVarState state = CompVarState::Inactive;
  uint16_t value = 0;  // the stack slot of the value (plain) or of its cell
};

class Compiler {
 public:
  Compiler(const Interns& interns, FunctionTable& functions, bool is_module, uint16_t frame_locals)
      : interns_(interns),
        functions_(functions),
        is_module_(is_module),
        frame_locals_(frame_locals) {}

  CodeBuilder& builder() { return b_; }
  Code finish(uint16_t namespace_size) && { return std::move(b_).finish(namespace_size); }

  // Statements (compile_stmt.cpp).
  Status compile_stmts(const Block& block);

  // Expressions (compile_expr.cpp).
  Status compile_expr(const ExprNode& e);
  Status load_name(const Identifier& id);
  Status load_local(uint16_t slot);

  // Stores (compile_target.cpp).
  Status compile_store(const Identifier& id);
  Status compile_assign_target(const AssignTarget& t);
  Status compile_unpack_assign(const std::vector<UnpackTarget>& targets, const CodeRange& at);
  Status store_unpack_target(const UnpackTarget& t);
  Status clear_name(const std::optional<Identifier>& id);

  // A 16-bit operand holding an interned-string id, or the names-limit error at `at`.
  std::expected<uint16_t, CompileError> name_operand(StringId id, const CodeRange& at) const;
  std::expected<uint16_t, CompileError> attr_operand(const AttrName& attr, const CodeRange& at,
                                                     const char* not_interned_fault) const;

  // Calls (compile_call.cpp).
  Status compile_name_call(const Callee& callee, const CallArgs& args, const CodeRange& at);
  Status compile_method_call(const AttrName& attr, const CallArgs& args, const CodeRange& at);
  Status compile_indirect_call(const CallArgs& args, const CodeRange& at);

  // Definitions (compile_def.cpp).
  Status make_function(const PreparedFunction& def, std::string_view kind_word);
  Status compile_function_def(const st::FunctionDef& def);
  Status compile_class_def(const st::ClassDef& def);

  // Comprehensions (compile_comp.cpp).
  Status compile_list_comp(const ex::ListComp& c);
  Status compile_set_comp(const ex::SetComp& c);
  Status compile_dict_comp(const ex::DictComp& c);
  const CompVarEntry* comp_var(uint16_t id) const {
    return id < comp_vars_.size() ? &comp_vars_[id] : nullptr;
  }

  // Frame blocks, try and with (compile_try.cpp).
  Status compile_try(const st::Try& s);
  Status compile_with(const st::With& s);
  // Pops the top `count` blocks, emitting each one's exit cleanup; returns them innermost first.
  std::expected<std::vector<FrameBlock>, CompileError> emit_unwind(std::size_t count,
                                                                   bool for_return);
  // Pushes blocks saved by `emit_unwind` back, reopening their regions here.
  void resume(std::vector<FrameBlock> saved);
  std::vector<FrameBlock>& blocks() { return blocks_; }
  uint16_t exception_nesting() const;
  Status inline_finally(const Block& body);

  bool is_module() const { return is_module_; }
  const Interns& interns() const { return interns_; }
  uint16_t frame_locals() const { return frame_locals_; }

  CompileError error_at(std::string message, const CodeRange& at) const {
    return CompileError{std::move(message), at, ExcType::SyntaxError};
  }

 private:
  Status compile_stmt(const Stmt& s);
  Status compile_if(const st::If& s);
  Status compile_while(const st::While& s);
  Status compile_for(const st::For& s);
  Status compile_break(const CodeRange& at);
  Status compile_continue(const CodeRange& at);
  Status compile_return(const st::Return& s);
  Status compile_assert(const st::Assert& s);
  Status compile_import(const st::Import& s);
  Status compile_import_from(const st::ImportFrom& s);
  std::optional<std::size_t> innermost_loop() const;

  Status compile_fstring_parts(const std::vector<FStringPart>& parts, std::size_t& pieces);
  Status compile_sequence(const std::vector<SeqItem>& items, Opcode build, const CodeRange& at);
  Status compile_dict(const ex::Dict& d, const CodeRange& at);
  Status compile_chain(const ex::CompareChain& c, const CodeRange& at);

  Status generic_call(const CallArgs& args, uint16_t name_id, const CodeRange& at);
  Status extended_args(const args::ArgsKwargs& a, const CodeRange& at, bool& built_dict);
  std::expected<std::pair<bool, uint8_t>, CompileError> simple_builtin_args(const CallArgs& args,
                                                                            const CodeRange& at);
  std::expected<uint16_t, CompileError> callee_name_id(const Callee& callee) const;

  Status compile_try_except(const st::Try& s);
  Status compile_try_finally(const st::Try& s);
  void interrupt(Region& r);
  Status close_region(Region& r, uint64_t end, uint64_t handler, uint8_t cleanup);
  FrameBlock pop_block(BlockKind kind, const char* empty_fault, const char* kind_fault);
  FrameBlock& push_region_block(BlockKind kind);

  // Comprehension internals.
  template <class Node>
  Status compile_comprehension(const Node& c, int kind);
  Status setup_comp_cells(const std::vector<NamespaceId>& captured, const CodeRange& at);
  Status compile_clause(const std::vector<Comprehension>& clauses, std::size_t index, int kind,
                        const ExprNode* element, const ExprNode* value, uint16_t acc_depth);
  std::expected<std::vector<uint16_t>, CompileError> comp_target_unpack(const UnpackTarget& t);
  CompVarEntry& comp_entry(uint16_t id);

  // Definitions internals.
  std::expected<FunctionId, CompileError> compile_body(const PreparedFunction& def,
                                                       std::string_view kind_word,
                                                       const st::ClassDef* cls);
  Status emit_make(const PreparedFunction& def, FunctionId id, const CodeRange& at);

  CodeBuilder b_;
  const Interns& interns_;
  FunctionTable& functions_;
  bool is_module_;
  uint16_t frame_locals_;
  std::vector<FrameBlock> blocks_;
  std::vector<CompVarEntry> comp_vars_;
  uint16_t finally_copies_ = 0;
};

// Shared helpers.
uint16_t require_slot(const Identifier& id);
std::string names_limit_message();
std::string collection_limit_message(std::size_t count);
inline constexpr std::size_t kMaxCollection = 65535;
inline constexpr std::size_t kMaxArgs = 255;

}  // namespace qor::interp
