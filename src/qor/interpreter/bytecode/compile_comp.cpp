// Comprehensions, compiled inline: the accumulator, the iterators and the comprehension
// variables live on the operand stack of the enclosing frame, and a variable is read as the
// local slot (frame locals + its stack offset). A variable that a closure inside captures also
// gets a cell, built once per comprehension and kept on the stack above the accumulator.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/unit.hpp"
#include "qor/try.hpp"

namespace qor::interp {
namespace {

// The members take the kind as a plain int. It picks both the build opcode and the append opcode,
// and kDict also means that two values, key and value, lie on the stack at the append instead of
// one.
enum CompKind { kList = 0, kSet = 1, kDict = 2 };

// Checked before anything is emitted, so it also bounds the recursion of compile_clause, which
// goes one level deeper per clause.
constexpr std::size_t kMaxClauses = 255;

// One entry of the unpack simulation: a target still to expand, or a bound variable.
struct SimEntry {
  const UnpackTarget* pending = nullptr;  // null once the entry is a leaf
  uint16_t leaf = 0;                      // the variable's comprehension id
};

// Gives error messages a position, since each alternative of the target stores its range in a
// different place.
const CodeRange& target_range(const UnpackTarget& t) {
  if (const auto* n = std::get_if<target::Name>(&t.v)) return n->ident.position;
  if (const auto* s = std::get_if<target::Starred>(&t.v)) return s->ident.position;
  if (const auto* tu = std::get_if<target::Tuple>(&t.v)) return tu->position;
  throw InternalFault("comprehension target must be a name or a tuple of names");
}

}  // namespace

// Grows the table on demand, so an id that was not seen before yields a default entry. Growth may
// move the table: do not keep the reference across a call that can add a larger id.
CompVarEntry& Compiler::comp_entry(uint16_t id) {
  if (comp_vars_.size() <= id) comp_vars_.resize(std::size_t{id} + 1);
  return comp_vars_[id];
}

Status Compiler::compile_list_comp(const ex::ListComp& c) {
  return compile_comprehension(c, kList);
}
Status Compiler::compile_set_comp(const ex::SetComp& c) { return compile_comprehension(c, kSet); }
Status Compiler::compile_dict_comp(const ex::DictComp& c) {
  return compile_comprehension(c, kDict);
}

// Leaves just the accumulator on the stack. The layout while the loops run is accumulator, cells,
// then for each open clause its iterator and its variables; the depth arithmetic in the helpers
// depends on that order.
template <class Node>
Status Compiler::compile_comprehension(const Node& c, int kind) {
  // Dead code has no stack depth to read, and the steps below need one.
  if (!b_.live()) return {};
  const ExprNode* element = nullptr;
  const ExprNode* value = nullptr;
  if constexpr (std::is_same_v<Node, ex::DictComp>) {
    // For a dict the element is the key. In the other kinds value stays null, and compile_clause
    // tests that to decide whether to compile a second expression.
    element = &*c.key;
    value = &*c.value;
  } else {
    element = &*c.element;
  }
  if (c.generators.size() > kMaxClauses)
    return std::unexpected(
        error_at(fmt::format("comprehension has too many nested clauses ({}); maximum is {}",
                             c.generators.size(), kMaxClauses),
                 element->position));
  const Opcode build = kind == kList  ? Opcode::BuildList
                       : kind == kSet ? Opcode::BuildSet
                                      : Opcode::BuildDict;
  QOR_TRY(b_.emit(build, Operand::u16(0)));
  if (!b_.live())
    throw InternalFault(
        kind == kList  ? "list comp: BuildList kept us live, stack_depth must be Some"
        : kind == kSet ? "set comp: BuildSet kept us live, stack_depth must be Some"
                       : "dict comp: BuildDict kept us live, stack_depth must be Some");
  // The depth counts the accumulator itself, so the accumulator sits at offset acc - 1.
  const uint16_t acc = *b_.depth();
  // Must come before the clauses: unpacking a target looks for the Reserved entry to know that the
  // variable needs its cell filled.
  QOR_TRY(setup_comp_cells(c.captured_slots, element->position));
  QOR_TRY(compile_clause(c.generators, 0, kind, element, value, acc));
  // The finished loops have removed their iterators and variables, so the cells are on top again.
  // With two captured variables the stack is accumulator, cell, cell, and two pops uncover the
  // result. The entries are reset because their slots no longer hold cells.
  for (std::size_t i = c.captured_slots.size(); i-- > 0;) {
    QOR_TRY(b_.emit(Opcode::Pop));
    comp_entry(c.captured_slots[i]) = CompVarEntry{CompVarState::Inactive, 0};
  }
  return {};
}

// Pushes one cell per captured variable and notes its frame slot. With 3 frame locals and a depth
// of 1 after the accumulator, the first cell makes the depth 2 and gets slot 3 + 2 - 1 = 4, the
// second gets slot 5.
Status Compiler::setup_comp_cells(const std::vector<NamespaceId>& captured, const CodeRange& at) {
  for (NamespaceId n : captured) {
    QOR_TRY(b_.emit(Opcode::BuildCell));
    if (!b_.live()) throw InternalFault("BuildCell keeps comprehension code live");
    const uint32_t slot = uint32_t{frame_locals_} + *b_.depth() - 1;
    if (slot > 0xFFFF)
      return std::unexpected(error_at("captured comprehension cell exceeds u16 stack offset", at));
    // Reserved means that the cell exists but the variable has no value yet: load_name raises for
    // it, while emit_make may already hand the cell to a closure.
    comp_entry(n) = CompVarEntry{CompVarState::Reserved, static_cast<uint16_t>(slot)};
  }
  return {};
}

// Emits one loop and recurses for the next clause inside it; the innermost call compiles the
// element and appends it. The accumulator depth is passed down unchanged so that the append can
// compute its distance.
Status Compiler::compile_clause(const std::vector<Comprehension>& clauses, std::size_t index,
                                int kind, const ExprNode* element, const ExprNode* value,
                                uint16_t acc) {
  const Comprehension& clause = clauses[index];
  // Compiled before the target is bound, so the iterable sees the variables of earlier clauses but
  // not those of its own.
  QOR_TRY(compile_expr(*clause.iter));
  QOR_TRY(b_.emit(Opcode::GetIter));
  // Marked after GetIter, so the back jump fetches the next item without evaluating the iterable
  // again.
  const LoopStart top = b_.loop_start();
  auto exit = QOR_TRY(b_.emit_forward_jump(Opcode::ForIter));
  // The item is on top of the stack here. It must be unpacked before the conditions, which may
  // read the variables.
  auto vars = QOR_TRY(comp_target_unpack(clause.target));
  std::vector<PendingJump> skips;
  for (const ExprNode& cond : clause.ifs) {
    QOR_TRY(compile_expr(cond));
    auto j = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfFalse));
    skips.push_back(j);
  }
  if (index + 1 < clauses.size()) {
    QOR_TRY(compile_clause(clauses, index + 1, kind, element, value, acc));
  } else {
    QOR_TRY(compile_expr(*element));
    if (value) QOR_TRY(compile_expr(*value));
    if (b_.live()) {
      // Counts the entries between the accumulator and the new item. For one clause with one plain
      // variable and acc = 1, the iterator, variable and element bring the depth to 4, so 4 - 1 -
      // 1 = 2. For a dict the depth is 5 and 5 - 1 - 2 gives 2 again.
      const int between = int{*b_.depth()} - int{acc} - (kind == kDict ? 2 : 1);
      if (between < 0)
        return std::unexpected(
            error_at("comprehension stack-depth bookkeeping went negative", element->position));
      // The clause limit does not cover this: 128 clauses with one variable each already put 256
      // entries in between.
      if (between > 255)
        return std::unexpected(error_at(
            "comprehension target + iterator count exceeds u8 depth operand", element->position));
      const Opcode append = kind == kList  ? Opcode::ListAppend
                            : kind == kSet ? Opcode::SetAdd
                                           : Opcode::DictSetItem;
      QOR_TRY(b_.emit(append, Operand::u8(static_cast<uint8_t>(between))));
    }
  }
  // A failed condition and a completed pass meet here at the same depth, with the variables on top
  // of the iterator. Popping them brings the iterator back to the top, where ForIter expects it
  // after the jump.
  for (const PendingJump& j : skips) QOR_TRY(b_.patch_jump(j));
  for (std::size_t i = 0; i < vars.size(); ++i) QOR_TRY(b_.emit(Opcode::Pop));
  QOR_TRY(b_.emit_jump_to(top));
  QOR_TRY(b_.patch_jump(exit));
  // The stack slots are reused by later code, so the variables must stop resolving to them.
  for (uint16_t v : vars) comp_entry(v) = CompVarEntry{CompVarState::Inactive, 0};
  return {};
}

// Unpacks the item on top of the stack and records where each variable ends up. The sim mirrors
// the stack from the item upwards, so each emitted opcode needs a matching change to it. For the
// target (a, b), c the sim goes from c, (a, b) to c, b, a, then by lifting to c, a, b and finally
// a, b, c: the variables end in source order.
std::expected<std::vector<uint16_t>, CompileError> Compiler::comp_target_unpack(
    const UnpackTarget& target) {
  std::vector<uint16_t> bound;
  if (!b_.live()) return bound;
  // Offset of the item itself. Unpacking replaces the item, so the variable at sim index i lies at
  // base + i.
  const uint32_t base = *b_.depth() - 1u;
  std::vector<SimEntry> sim{SimEntry{&target, 0}};
  // Expands the entry on top of the sim, then each of its sub-targets in order, lifting each to
  // the top first; work items are (tuple, next sub-target index) so nesting needs no recursion.
  struct Work {
    const target::Tuple* tuple;
    std::size_t next;
  };
  std::vector<Work> work;
  auto expand_top = [&]() -> Status {
    if (sim.empty()) throw InternalFault("process_unpack_sim called on empty sim");
    SimEntry top = sim.back();
    if (!top.pending) throw InternalFault("process_unpack_sim called with Leaf at TOS");
    sim.pop_back();
    const UnpackTarget& t = *top.pending;
    if (const auto* n = std::get_if<target::Name>(&t.v)) {
      // A bare name needs no opcode: the value already on the stack becomes the variable.
      sim.push_back(SimEntry{nullptr, require_slot(n->ident)});
      return {};
    }
    if (const auto* s = std::get_if<target::Starred>(&t.v)) {
      sim.push_back(SimEntry{nullptr, require_slot(s->ident)});
      return {};
    }
    const auto* tu = std::get_if<target::Tuple>(&t.v);
    if (!tu) throw InternalFault("comprehension target must be a name or a tuple of names");
    b_.set_location(tu->position);
    const std::size_t n = tu->items.size();
    std::optional<std::size_t> star;
    for (std::size_t i = 0; i < n; ++i)
      if (std::holds_alternative<target::Starred>(tu->items[i].v)) star = i;
    auto too_many = [&](std::size_t k) {
      return std::unexpected(error_at(
          fmt::format("too many targets in tuple unpacking ({}); maximum is {}", k, kMaxArgs),
          tu->position));
    };
    if (star) {
      // For a, *b, c the star is at index 1, giving 1 before and 1 after; the starred list is the
      // third value pushed.
      const std::size_t before = *star, after = n - *star - 1;
      if (before > kMaxArgs) return too_many(before);
      if (after > kMaxArgs) return too_many(after);
      QOR_TRY(b_.emit(Opcode::UnpackEx,
                      Operand::u8u8(static_cast<uint8_t>(before), static_cast<uint8_t>(after))));
    } else {
      if (n > kMaxArgs) return too_many(n);
      QOR_TRY(b_.emit(Opcode::UnpackSequence, Operand::u8(static_cast<uint8_t>(n))));
    }
    // Pushed in reverse because the unpack opcodes leave the first value on top.
    for (std::size_t j = n; j-- > 0;) sim.push_back(SimEntry{&tu->items[j], 0});
    work.push_back(Work{tu, 0});
    return {};
  };
  QOR_TRY(expand_top());
  while (!work.empty()) {
    Work& w = work.back();
    if (w.next == w.tuple->items.size()) {
      work.pop_back();
      continue;
    }
    const UnpackTarget* sub = &w.tuple->items[w.next++];
    // Copied out together with sub because expand_top may push onto work, which would invalidate
    // w.
    const target::Tuple* tuple = w.tuple;
    std::size_t at = sim.size();
    // Matches by address, so equal names in different places are not confused.
    for (std::size_t i = sim.size(); i-- > 0;)
      if (sim[i].pending == sub) {
        at = i;
        break;
      }
    if (at == sim.size()) throw InternalFault("process_unpack_sim lost a sub-target");
    const std::size_t above = sim.size() - 1 - at;
    if (above > 0) {
      if (above > 255)
        return std::unexpected(
            error_at("comprehension nesting requires lift offset > u8", tuple->position));
      QOR_TRY(b_.emit(Opcode::LiftToTop, Operand::u8(static_cast<uint8_t>(above))));
      SimEntry moved = sim[at];
      sim.erase(sim.begin() + static_cast<std::ptrdiff_t>(at));
      sim.push_back(moved);
    }
    QOR_TRY(expand_top());
  }
  const CodeRange& range = target_range(target);
  for (std::size_t i = 0; i < sim.size(); ++i) {
    if (sim[i].pending) throw InternalFault("process_unpack_sim left a Pending on the sim");
    if (i >= 65536) throw InternalFault("comp-var index bounded by u8 unpack count");
    const uint64_t offset = uint64_t{base} + i;
    if (offset > 0xFFFF)
      return std::unexpected(error_at("comprehension operand-stack offset exceeds u16", range));
    const uint64_t slot = uint64_t{frame_locals_} + offset;
    if (slot > 0xFFFF)
      return std::unexpected(
          error_at("comprehension comp-var slot exceeds u16 (frame_locals + offset)", range));
    CompVarEntry& e = comp_entry(sim[i].leaf);
    // The value is copied into the cell and also stays on the stack, so captured and plain
    // variables take one slot each and compile_clause can pop them alike.
    if (e.state == CompVarState::Reserved || e.state == CompVarState::Captured) {
      const uint16_t cell = e.value;
      QOR_TRY(load_local(static_cast<uint16_t>(slot)));
      QOR_TRY(b_.emit(Opcode::StoreCell, Operand::u16(cell)));
      e = CompVarEntry{CompVarState::Captured, cell};
    } else {
      e = CompVarEntry{CompVarState::Plain, static_cast<uint16_t>(slot)};
    }
    // One entry per stack slot. An id bound twice is listed twice, which keeps the pop count
    // right, and the later value is the one that reads see.
    bound.push_back(sim[i].leaf);
  }
  return bound;
}

}  // namespace qor::interp
