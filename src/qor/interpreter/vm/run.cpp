// The dispatch loop: one routine with a computed-goto table of one handler label per opcode of
// opcodes.def. Every error a handler reports goes through `Vm::unwind_exception`; the loop
// returns a `FrameExit` when the program ends, fails or needs the host. The resource limits are
// checked every 256 instructions.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "qor/fault.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/async_exec.hpp"
#include "qor/interpreter/vm/direct_lookup.hpp"
#include "qor/interpreter/vm/frame_entry.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/immediate_ops.hpp"
#include "qor/interpreter/vm/math_at_once.hpp"
#include "qor/interpreter/vm/method_shortcuts.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"

namespace qor::interp {

std::optional<Value> builtin_lookup(Vm& vm, StringId name);
std::optional<Value> module_dunder_lookup(Vm& vm, StringId name);

namespace {

// The dispatch table over every byte value: the opcodes' handlers, then `invalid` for each byte
// that names no opcode, so that the fetch needs no range test of its own.
std::array<const void*, 256> full_table(std::span<const void* const> handlers,
                                        const void* invalid) {
  std::array<const void*, 256> t;
  t.fill(invalid);
  std::copy(handlers.begin(), handlers.end(), t.begin());
  return t;
}

// The internal failure of a cell instruction whose slot holds no cell.
[[noreturn, gnu::cold, gnu::noinline]] void cell_fault(Value v, uint16_t slot, const char* what) {
  if (!v.is_ref()) {
    throw InternalFault(
        fmt::format("LoadCell/StoreCell: expected cell reference in local slot {}, found {}", slot,
                    v.fmt_debug()));
  }
  throw InternalFault(what);
}

// The own attribute of an instance that the LoadAttr or StoreAttr at `code[p]` names, where
// that instruction found it last (its hint); none for anything else, the receiver not an
// instance included. For a store, also none when the class is a frozen dataclass (the store then
// takes its usual way and raises).
struct HintedAttr {
  DictRecord* attrs = nullptr;
  Value* slot = nullptr;
  explicit operator bool() const { return slot != nullptr; }
};
[[gnu::always_inline]] inline HintedAttr hinted_attr_at(Heap& heap, const uint8_t* code,
                                                        std::size_t len, Value obj, std::size_t p) {
  if (!obj.is_ref() || p + 2 >= len) return {};
  auto* inst = std::get_if<InstanceData>(&heap.get_mut(obj.as_ref()));
  if (!inst) return {};
  StringId name{static_cast<uint16_t>(code[p + 1] | code[p + 2] << 8)};
  const AttrHint& hint = attr_hint(code + p);
  DictRecord& attrs = inst->rec->attrs;
  if (hint.own >= attrs.entries.size() ||
      !same_value_bits(attrs.entries[hint.own].key, Value::intern_string(name))) {
    return {};
  }
  if (code[p] == static_cast<uint8_t>(Opcode::StoreAttr)) {
    const auto* cls = std::get_if<ClassData>(&heap.get(inst->rec->cls));
    if (!cls || cls->rec->dataclass_frozen) return {};
  }
  return {&attrs, &attrs.entries[hint.own].value};
}

// The class member a method call `instance.name(...)` finds where the call's hint says, when the
// instance's own namespace is small and holds only other interned names, so that nothing there
// shadows it (see `kScannedNamespace`): borrowed. Nothing otherwise; `instance_member` then
// answers.
[[gnu::always_inline]] inline const Value* hinted_method(const Heap& heap,
                                                         const InstanceRecord& rec, StringId name,
                                                         const AttrHint& hint) {
  const std::vector<DictEntry>& own = rec.attrs.entries;
  if (own.size() > kScannedNamespace) return nullptr;
  Value key = Value::intern_string(name);
  for (const DictEntry& e : own) {
    if (same_value_bits(e.key, key) ||
        !(e.key.is(ValueKind::InternString) || e.key.is_undefined())) {
      return nullptr;
    }
  }
  const auto* cls = std::get_if<ClassData>(&heap.get(rec.cls));
  if (!cls) return nullptr;
  const std::vector<DictEntry>& members = cls->rec->ns.entries;
  if (hint.cls >= members.size() || !same_value_bits(members[hint.cls].key, key)) return nullptr;
  return &members[hint.cls].value;
}

FrameExit error_exit(RunError e) {
  FrameExit x;
  x.kind = FrameExit::Kind::Error;
  x.error = std::make_unique<RunError>(std::move(e));
  return x;
}

// The exit of a run whose limits were exceeded at a periodic check; nothing while within them.
[[gnu::cold, gnu::noinline]] std::optional<FrameExit> limits_exit(Heap& heap, bool limits_enabled) {
  auto r = heap.check_limits(limits_enabled);
  if (!r) return error_exit(std::move(r.error()));
  return std::nullopt;
}

}  // namespace

// Every instruction start, jump target and handler of a code object lies inside its bytecode
// (`verify_bytecode`, checked before a machine runs the code), and so does the instruction after
// each one but the last, which never falls through: the loop fetches without a bounds test. The
// one position outside is the end of a module frame that returned; a run asked of a machine
// there is refused.
FrameExit Vm::run() {
  if (frame.ip >= frame.bytecode_len) [[unlikely]]
    throw InternalFault("index out of range: instruction fetch");
  return run_loop();
}

// Aligned to a cache line: where the loop starts within one moved the shapes' times by up to 15%
// between builds that differed only elsewhere in the binary.
__attribute__((aligned(64))) FrameExit Vm::run_loop() {
  // One label per row of opcodes.def: an opcode without its handler label does not compile.
  static const void* const kHandlers[] = {
#define QOR_OPCODE(name, shape, effect, flow, meaning) &&op_##name,
#include "qor/interpreter/bytecode/opcodes.def"
  };
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == kOpcodeCount);
  static_assert(kOpcodeCount <= 256);
  static const std::array<const void*, 256> kTable = full_table(kHandlers, &&invalid_opcode);

  const bool limits_enabled = heap.tracker().limits_configured();
  uint8_t counter = 255;
  std::optional<RunError> err;
  std::optional<Value> err_value;
  CallOutcome outcome = CallOutcome::frame_pushed();
  HeapId local_container{0};   // the reference a LoadLocal read (see `load_local_ref`)
  std::size_t fused_slot = 0;  // the slot of a LoadLocal run at once by a StoreLocal

  // The running frame's position and bytecode, held in locals: the fetch of an instruction then
  // does not wait on the store of `frame.ip` by the one before. `frame.ip` stays the one every
  // other routine reads, so each write goes to both (QOR_SET_IP); every way back to the fetch
  // after code out of line, which may push or pop frames or move `frame.ip`, reads them again
  // (QOR_NEXT, through `loop_reload`). Only a path that ran nothing but code inline here and
  // the heap's own routines (which cannot reach the machine) takes QOR_NEXT_FAST, straight to
  // the fetch.
  std::size_t ip = frame.ip;
  const uint8_t* bc = frame.bytecode;
  // (Macros rather than lambdas: a lambda that captured `ip` would keep it in memory.)
#define QOR_SET_IP(p) ((void)(frame.ip = ip = (p)))
  // Operand readers, at the start of a handler (where `ip` is current). A handler reads exactly
  // the operand its opcode's shape gives it, and every instruction of a verified code object
  // holds its whole operand: no read passes the end.
#define QOR_U8() (QOR_SET_IP(ip + 1), bc[ip - 1])
#define QOR_U16() (QOR_SET_IP(ip + 2), static_cast<uint16_t>(bc[ip - 2] | bc[ip - 1] << 8))
  // The target of the jump whose operand `off` was just read (`ip` just past it): verified to be
  // an instruction start inside the bytecode.
#define QOR_JUMP_TARGET(off) static_cast<std::size_t>(static_cast<int64_t>(ip) + (off))
  auto local_ref = [&](std::size_t slot) __attribute__((always_inline))->std::size_t {
    std::size_t i = frame.stack_base + slot;
    // The same test as `i >= stack.size()`, on the slot's address, which the access reuses.
    if (stack.begin() + i >= stack.end()) throw InternalFault("index out of range: local slot");
    return i;
  };
  // The cell in local slot `slot`, read in place; a slot holding anything else is an internal
  // failure (the compiler places a cell in every cell and free-variable slot).
  auto cell_at = [&](uint16_t slot, const char* what) __attribute__((always_inline))->CellData& {
    Value v = stack[local_ref(slot)];
    CellData* c = v.is_ref() ? std::get_if<CellData>(&heap.get_mut(v.as_ref())) : nullptr;
    if (!c) [[unlikely]]
      cell_fault(v, slot, what);
    return *c;
  };

  // Takes k values that need no release off the top (k is at most the stack's size).
  auto drop = [&](std::size_t k) __attribute__((always_inline)) {
    for (; k > 0; --k) stack.pop_back();
  };
  // The int a LoadSmallInt or a local load at `p` pushes, with the offset after it; nothing for
  // any other instruction, an unbound local or a local that is not an int.
  struct SimpleIndex {
    int64_t value;
    std::size_t next;
  };
  auto simple_index_at = [&](const uint8_t* code, std::size_t p) __attribute__((always_inline))
                             ->std::optional<SimpleIndex> {
    uint8_t op = code[p];
    std::size_t slot;
    std::size_t next;
    if (op == static_cast<uint8_t>(Opcode::LoadSmallInt)) {
      return SimpleIndex{static_cast<int8_t>(code[p + 1]), p + 2};
    } else if (op == static_cast<uint8_t>(Opcode::LoadLocal)) {
      slot = code[p + 1];
      next = p + 2;
    } else if (op >= static_cast<uint8_t>(Opcode::LoadLocal0) &&
               op <= static_cast<uint8_t>(Opcode::LoadLocal3)) {
      slot = op - static_cast<uint8_t>(Opcode::LoadLocal0);
      next = p + 1;
    } else {
      return std::nullopt;
    }
    std::size_t i = frame.stack_base + slot;
    if (i >= stack.size() || !stack[i].is(ValueKind::Int)) return std::nullopt;
    return SimpleIndex{stack[i].as_int(), next};
  };

  // Stores `v` (taken) into an attribute found by `hinted_attr_at`.
  auto store_hinted = [&](HintedAttr a, Value v) __attribute__((always_inline)) {
    a.attrs->holds_refs |= v.is_ref();
    Value old = std::exchange(*a.slot, v);
    heap.release(old);
  };
// Peeks at the instruction after the running one. A handler that falls through has its `ip`
// just past its operands: in verified code that is the start of an instruction inside the
// bytecode (the last instruction never falls through), whose own operand bytes lie inside too.
// So a peek needs no bounds test as long as it reads an operand only once it has seen the
// opcode that carries it, and goes on instruction by instruction.
#define QOR_NEXT_IS(p, op) (bc[p] == static_cast<uint8_t>(Opcode::op))

// Back to the fetch after anything out of line (the safe default), or straight on after code
// inline only (see `ip` above).
#define QOR_NEXT() goto loop_reload
#define QOR_NEXT_FAST() goto loop_top
#define QOR_FAIL(e) \
  do {              \
    err.emplace(e); \
    goto on_error;  \
  } while (0)
#define QOR_CHECK(expr)                             \
  do {                                              \
    auto qor_s = (expr);                            \
    if (!qor_s) QOR_FAIL(std::move(qor_s.error())); \
    QOR_NEXT();                                     \
  } while (0)
// Two immediate numbers on top of the stack (qor_a, qor_b) are combined in place when `result`
// answers; everything else goes to the operator handler `fallback`.
#define QOR_IMMEDIATE(result, fallback)                         \
  do {                                                          \
    std::size_t qor_n = stack.size();                           \
    if (qor_n >= 2) {                                           \
      Value qor_a = stack[qor_n - 2], qor_b = stack[qor_n - 1]; \
      if (std::optional<Value> qor_r = (result)) {              \
        stack[qor_n - 2] = *qor_r;                              \
        stack.pop_back();                                       \
        QOR_NEXT_FAST();                                        \
      }                                                         \
    }                                                           \
    QOR_CHECK(fallback);                                        \
  } while (0)
#define QOR_ARITH(handler, op) QOR_IMMEDIATE(immediate_binary(op, qor_a, qor_b), handler(*this, op))
// `x op= value` of two immediate numbers: the result goes on at once to the store after it, a
// StoreLocal or StoreGlobal (x a name), the Rot2 of `obj.name op= value` or the Rot3 of
// `x[index] op= value` (each of which may store it at once).
// Runs the instruction at qor_p next when it is `code`, as the dispatch would.
#define QOR_GO_ON_TO(code)                              \
  if (qor_then == static_cast<uint8_t>(Opcode::code)) { \
    instruction_start = qor_p;                          \
    QOR_SET_IP(qor_p + 1);                              \
    goto op_##code;                                     \
  }
#define QOR_INPLACE(op)                                                                            \
  do {                                                                                             \
    std::size_t qor_n = stack.size();                                                              \
    if (qor_n >= 2) {                                                                              \
      if (std::optional<Value> qor_r = immediate_binary(op, stack[qor_n - 2], stack[qor_n - 1])) { \
        stack[qor_n - 2] = *qor_r;                                                                 \
        stack.pop_back();                                                                          \
        {                                                                                          \
          std::size_t qor_p = ip;                                                                  \
          uint8_t qor_then = bc[qor_p];                                                            \
          QOR_GO_ON_TO(StoreLocal)                                                                 \
          QOR_GO_ON_TO(StoreGlobal)                                                                \
          QOR_GO_ON_TO(Rot2)                                                                       \
          QOR_GO_ON_TO(Rot3)                                                                       \
        }                                                                                          \
        QOR_NEXT_FAST();                                                                           \
      }                                                                                            \
    }                                                                                              \
    QOR_CHECK(op_inplace(*this, op));                                                              \
  } while (0)
// A comparison of two immediate numbers that a JumpIfFalse or JumpIfTrue tests at once takes the
// jump itself: the bool is never pushed.
#define QOR_COMPARE(code)                                                          \
  do {                                                                             \
    std::size_t qor_n = stack.size();                                              \
    if (qor_n >= 2) {                                                              \
      if (std::optional<bool> qor_r =                                              \
              immediate_compare(code, stack[qor_n - 2], stack[qor_n - 1])) {       \
        std::size_t qor_p = ip;                                                    \
        stack.pop_back();                                                          \
        if (bc[qor_p] == static_cast<uint8_t>(Opcode::JumpIfFalse) ||              \
            bc[qor_p] == static_cast<uint8_t>(Opcode::JumpIfTrue)) {               \
          bool qor_want = bc[qor_p] == static_cast<uint8_t>(Opcode::JumpIfTrue);   \
          auto qor_off = static_cast<int16_t>(bc[qor_p + 1] | bc[qor_p + 2] << 8); \
          stack.pop_back();                                                        \
          QOR_SET_IP(qor_p + 3);                                                   \
          if (*qor_r == qor_want) QOR_SET_IP(QOR_JUMP_TARGET(qor_off));            \
          QOR_NEXT_FAST();                                                         \
        }                                                                          \
        stack.back() = Value::from_bool(*qor_r);                                   \
        QOR_NEXT_FAST();                                                           \
      }                                                                            \
    }                                                                              \
    QOR_CHECK(op_compare(*this, code));                                            \
  } while (0)
// A call of a compiled function whose namespace is in place: its frame pushed, or the error
// that refused it raised.
#define QOR_ENTER_FRAME(id, code, base, locals)                      \
  do {                                                               \
    if (!push_counted_frame(id, code, base, locals)) {               \
      auto qor_pushed = push_function_frame(id, code, base, locals); \
      if (!qor_pushed) QOR_FAIL(std::move(qor_pushed.error()));      \
    }                                                                \
    QOR_NEXT();                                                      \
  } while (0)
// A call's outcome: a pushed frame or a value goes on at once; the other kinds through
// `on_outcome`. With `discards` (a method call), a value the Pop right after would discard is
// released at once, and the Pop is passed over. The peek keeps its bounds test: the call code
// that ran in between may have changed frames.
#define QOR_OUTCOME_OF(expr, discards)                                  \
  do {                                                                  \
    CallOutcome qor_o = (expr);                                         \
    if (qor_o.kind() == CallOutcome::Kind::FramePushed) {               \
      QOR_NEXT();                                                       \
    }                                                                   \
    if (qor_o.kind() == CallOutcome::Kind::Value) {                     \
      if (std::size_t qor_p = frame.ip;                                 \
          (discards) && qor_p < frame.bytecode_len &&                   \
          frame.bytecode[qor_p] == static_cast<uint8_t>(Opcode::Pop)) { \
        heap.release(qor_o.val());                                      \
        frame.ip = qor_p + 1;                                           \
        QOR_NEXT();                                                     \
      }                                                                 \
      push(qor_o.val());                                                \
      QOR_NEXT();                                                       \
    }                                                                   \
    outcome = std::move(qor_o);                                         \
    goto on_outcome;                                                    \
  } while (0)
#define QOR_OUTCOME(expr) QOR_OUTCOME_OF(expr, false)
#define QOR_CALL_OUTCOME(expr) QOR_OUTCOME_OF(expr, true)

  // An exception the host or the scheduler left to be raised before anything runs.
  if (scheduler && scheduler->entry_error) {
    err.emplace(std::move(*scheduler->entry_error));
    scheduler->entry_error.reset();
    goto on_error;
  }

// The position and bytecode read again from the frame, which code out of line may have changed.
loop_reload:
  ip = frame.ip;
  bc = frame.bytecode;
loop_top : {
  // Every 256th instruction checks the limits: the count down and its test are one subtraction
  // whose borrow (from 0, which wraps the count back to 255) calls for the check, out of line.
  bool borrow;
#if defined(__x86_64__)
  // One read-modify-write of the count in memory and a branch on its carry.
  asm("subb $1, %0" : "+m"(counter), "=@ccc"(borrow));
#else
  borrow = __builtin_sub_overflow(counter, uint8_t{1}, &counter);
#endif
  if (borrow) [[unlikely]] {
    if (std::optional<FrameExit> x = limits_exit(heap, limits_enabled)) return std::move(*x);
  }
  std::size_t start = ip;
  // Stored opaquely: the handlers read `instruction_start` from the machine where they need it,
  // so the compiler keeps no copy of it live (and spilled) across every handler.
#if defined(__x86_64__)
  asm("mov %1, %0" : "=m"(instruction_start) : "r"(start));
#else
  instruction_start = start;
#endif
  // No bounds test: `start` is an instruction start of verified code (see `Vm::run`).
  uint8_t op = bc[start];
  QOR_SET_IP(start + 1);
  goto* kTable[op];
}
invalid_opcode:
  throw InternalFault("invalid opcode in bytecode");

// ---- stack ----
op_Pop:
  heap.release(pop());
  QOR_NEXT_FAST();
op_Dup:
  // [obj] of `obj.name op= value`: the LoadAttr after reads a hinted own attribute at once.
  if (std::size_t p = ip; QOR_NEXT_IS(p, LoadAttr) && !stack.empty()) {
    if (HintedAttr a = hinted_attr_at(heap, bc, frame.bytecode_len, stack.back(), p)) {
      push(heap.clone_value(*a.slot));
      QOR_SET_IP(p + 3);
      QOR_NEXT_FAST();
    }
  }
  push(heap.clone_value(peek()));
  QOR_NEXT_FAST();
op_Rot2:
  // [obj, value] of `obj.name op= value`: the StoreAttr after stores into a hinted own
  // attribute at once.
  if (std::size_t p = ip, n = stack.size(); n >= 2 && QOR_NEXT_IS(p, StoreAttr)) {
    if (HintedAttr a = hinted_attr_at(heap, bc, frame.bytecode_len, stack[n - 2], p)) {
      Value obj = stack[n - 2];
      Value v = stack[n - 1];
      drop(2);
      store_hinted(a, v);
      heap.release(obj);
      QOR_SET_IP(p + 3);
      QOR_NEXT_FAST();
    }
  }
  std::swap(peek(0), peek(1));
  QOR_NEXT_FAST();
op_Rot3 : {
  // [list, index, value] of `list[index] op= value`, stored at once by the StoreSubscr that
  // follows when the index is an int inside the list's bounds.
  if (std::size_t n = stack.size(); n >= 3 && bc[ip] == static_cast<uint8_t>(Opcode::StoreSubscr) &&
                                    stack[n - 3].is_ref() && stack[n - 2].is(ValueKind::Int)) {
    Value container = stack[n - 3];
    if (auto* l = std::get_if<ListData>(&heap.get_mut(container.as_ref()))) {
      int64_t i = stack[n - 2].as_int();
      if (i < 0) i += static_cast<int64_t>(l->items.size());
      if (i >= 0 && static_cast<uint64_t>(i) < l->items.size()) {
        Value value = stack[n - 1];
        drop(3);
        l->holds_refs |= value.is_ref();
        Value old = std::exchange(l->items[static_cast<std::size_t>(i)], value);
        heap.release(old);
        heap.release(container);
        QOR_SET_IP(ip + 1);
        QOR_NEXT_FAST();
      }
    }
  }
  Value c = pop();
  Value b = pop();
  Value a = pop();
  push(c);
  push(a);
  push(b);
  QOR_NEXT_FAST();
}
op_Dup2 : {
  // [list or tuple, index] of `x[index] op= value`: the BinarySubscr that follows reads the item
  // at once when the index is an int inside the bounds.
  if (std::size_t n = stack.size(); n >= 2 &&
                                    bc[ip] == static_cast<uint8_t>(Opcode::BinarySubscr) &&
                                    stack[n - 2].is_ref() && stack[n - 1].is(ValueKind::Int)) {
    const HeapData& d = heap.get(stack[n - 2].as_ref());
    const auto* l = std::get_if<ListData>(&d);
    const auto* t = l ? nullptr : std::get_if<TupleData>(&d);
    if (l || t) {
      std::span<const Value> items = l ? std::span<const Value>(l->items) : t->items.span();
      int64_t i = stack[n - 1].as_int();
      if (i < 0) i += static_cast<int64_t>(items.size());
      if (i >= 0 && static_cast<uint64_t>(i) < items.size()) {
        push(heap.clone_value(items[static_cast<std::size_t>(i)]));
        QOR_SET_IP(ip + 1);
        QOR_NEXT_FAST();
      }
    }
  }
  // [dict, key] of `d[key] += k` (k a small int constant: BinarySubscr, LoadSmallInt k,
  // InplaceAdd, Rot3, StoreSubscr follow) where the dict binds the int or str key to an int: one
  // look-up adds k in place and the five instructions are passed over.
  if (std::size_t n = stack.size(), p = ip;
      n >= 2 && stack[n - 2].is_ref() && bc[p] == static_cast<uint8_t>(Opcode::BinarySubscr) &&
      bc[p + 1] == static_cast<uint8_t>(Opcode::LoadSmallInt) &&
      bc[p + 3] == static_cast<uint8_t>(Opcode::InplaceAdd) &&
      bc[p + 4] == static_cast<uint8_t>(Opcode::Rot3) &&
      bc[p + 5] == static_cast<uint8_t>(Opcode::StoreSubscr)) {
    Value container = stack[n - 2];
    Value key = stack[n - 1];
    if (std::holds_alternative<DictData>(heap.get(container.as_ref())) &&
        dict_add_int_simple(heap, interns, container.as_ref(), key,
                            static_cast<int8_t>(bc[p + 2]))) {
      drop(2);
      heap.release(key);
      heap.release(container);
      QOR_SET_IP(p + 6);
      QOR_NEXT_FAST();
    }
  }
  Value b = peek(0);
  Value a = peek(1);
  push(heap.clone_value(a));
  push(heap.clone_value(b));
  QOR_NEXT_FAST();
}
op_LiftToTop : {
  uint8_t n = QOR_U8();
  if (stack.size() <= n) throw InternalFault("index out of range: LiftToTop");
  std::size_t i = stack.size() - 1 - n;
  Value x = stack[i];
  stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
  stack.push_back(x);
  QOR_NEXT_FAST();
}
op_Nop:
  QOR_NEXT_FAST();

// ---- loads and stores ----
op_LoadConst : {
  uint16_t i = QOR_U16();
  // Verified: the constant is one of the code object's.
  Value c = frame.code->constants[i];
  if (c.is(ValueKind::InternLongInt)) {
    const BigInt& big = interns.get_long_int(c.as_long_int_id());
    if (auto small = big.to_int64()) {
      push(Value::from_int(*small));
      QOR_NEXT_FAST();
    }
    auto copy = big.clone();
    if (!copy) QOR_FAIL(ResourceError::memory(heap.tracker().total_limit(), 0).to_run_error());
    auto id = heap.alloc(LongIntData{std::move(*copy)});
    if (!id) QOR_FAIL(id.error().to_run_error());
    push(Value::ref(*id));
    QOR_NEXT_FAST();
  }
  push(heap.clone_value(c));
  QOR_NEXT_FAST();
}
op_LoadNone:
  push(Value::none());
  QOR_NEXT_FAST();
op_LoadTrue:
  push(Value::from_bool(true));
  QOR_NEXT_FAST();
op_LoadFalse:
  push(Value::from_bool(false));
  QOR_NEXT_FAST();
op_LoadSmallInt : {
  // `x + k` and `x - k` (plain or in place) of an int x, when the result stays within 64 bits,
  // are done at once.
  int64_t k = static_cast<int8_t>(QOR_U8());
  if (!stack.empty() && stack.back().is(ValueKind::Int)) {
    uint8_t then = bc[ip];
    int64_t r;
    bool done = false;
    if (then == static_cast<uint8_t>(Opcode::BinaryAdd) ||
        then == static_cast<uint8_t>(Opcode::InplaceAdd)) {
      done = !__builtin_add_overflow(stack.back().as_int(), k, &r);
    } else if (then == static_cast<uint8_t>(Opcode::BinarySub) ||
               then == static_cast<uint8_t>(Opcode::InplaceSub)) {
      done = !__builtin_sub_overflow(stack.back().as_int(), k, &r);
    }
    if (done) {
      stack.back() = Value::from_int(r);
      QOR_SET_IP(ip + 1);
      QOR_NEXT_FAST();
    }
  }
  push(Value::from_int(k));
  QOR_NEXT_FAST();
}

// A local is pushed; a reference goes on to the steps that may use it at once, and so does a
// float when `numbers` (the numbered slots of LoadLocal, not the first four, which mostly hold
// parameters). One test of the kind sets ints and the other plain immediates apart first.
#define QOR_LOAD_LOCAL(slot_expr, numbers)                                               \
  do {                                                                                   \
    std::size_t qor_slot = (slot_expr);                                                  \
    Value qor_v = stack[local_ref(qor_slot)];                                            \
    if (qor_v.kind() > ValueKind::Int) {                                                 \
      if (qor_v.is_ref()) {                                                              \
        local_container = qor_v.as_ref();                                                \
        goto load_local_ref;                                                             \
      }                                                                                  \
      if ((numbers) && qor_v.is(ValueKind::Float)) {                                     \
        fused_slot = qor_slot;                                                           \
        goto load_local_number;                                                          \
      }                                                                                  \
    } else if (qor_v.is_undefined()) {                                                   \
      std::optional<StringId> qor_name;                                                  \
      if (qor_slot < frame.code->local_names.size()) {                                   \
        qor_name = frame.code->local_names[qor_slot];                                    \
      }                                                                                  \
      QOR_FAIL(unbound_local_error(interns, static_cast<uint16_t>(qor_slot), qor_name)); \
    }                                                                                    \
    push(qor_v);                                                                         \
    QOR_NEXT_FAST();                                                                     \
  } while (0)

op_LoadLocal0:
  QOR_LOAD_LOCAL(0, false);
op_LoadLocal1:
  QOR_LOAD_LOCAL(1, false);
op_LoadLocal2:
  QOR_LOAD_LOCAL(2, false);
op_LoadLocal3:
  QOR_LOAD_LOCAL(3, false);
op_LoadLocal:
  QOR_LOAD_LOCAL(QOR_U8(), true);
op_LoadLocalW:
  QOR_LOAD_LOCAL(QOR_U16(), false);
// A LoadLocal run at once by the instruction before it (`instruction_start` already names it).
load_local_slot:
  QOR_LOAD_LOCAL(fused_slot, true);
// A local holding a float (its slot in `fused_slot`, checked). As the right operand of
// + - * / (plain or in place) right after, with an int or float under it, the result replaces
// that number at once, as the operator computes it: the local is never pushed. A zero divisor
// goes the general way, which raises.
load_local_number : {
  Value v = stack[frame.stack_base + fused_slot];
  if (std::size_t p = ip; !stack.empty()) {
    Value& top = stack.back();
    if (top.is(ValueKind::Float) || top.is(ValueKind::Int)) {
      double a = top.is(ValueKind::Float) ? top.as_float() : static_cast<double>(top.as_int());
      double b = v.as_float();
      double r;
      switch (static_cast<Opcode>(bc[p])) {
        case Opcode::BinaryAdd:
        case Opcode::InplaceAdd:
          r = a + b;
          break;
        case Opcode::BinarySub:
        case Opcode::InplaceSub:
          r = a - b;
          break;
        case Opcode::BinaryMul:
        case Opcode::InplaceMul:
          r = a * b;
          break;
        case Opcode::BinaryDiv:
        case Opcode::InplaceDiv:
          if (b == 0.0) goto load_local_number_push;
          r = a / b;
          break;
        default:
          goto load_local_number_push;
      }
      top = Value::from_float(r);
      QOR_SET_IP(p + 1);
      QOR_NEXT_FAST();
    }
  }
load_local_number_push:
  push(v);
  QOR_NEXT();
}
// A local holding a reference. `container[index]` read or written right after (the index an int
// constant or int local, the container a list or tuple, the index inside its bounds) is done
// here, without counting the container onto the stack and off again; every other case pushes
// the local and goes on with the next instruction.
load_local_ref : {
  // Rebuilt from its id alone (a reference value has no other bits), so that no copy of the
  // whole value stays live across the loop.
  Value container = Value::ref(local_container);
  // The instruction after is read once and decides which of the steps below can apply; the
  // commonest index (a small int constant) is tested first.
  bool index_after = false;
  {
    std::size_t p = ip;
    uint8_t next = bc[p];
    if (next == static_cast<uint8_t>(Opcode::LoadSmallInt)) {
      index_after = true;
    } else {
      switch (static_cast<Opcode>(next)) {
        case Opcode::LoadAttr:
          // `local.name` of an instance whose own attribute stands where the LoadAttr after
          // found it last: the attribute is pushed at once, the local never counted onto the
          // stack.
          if (HintedAttr a = hinted_attr_at(heap, bc, frame.bytecode_len, container, p)) {
            push(heap.clone_value(*a.slot));
            QOR_SET_IP(p + 3);
            QOR_NEXT_FAST();
          }
          break;
        case Opcode::StoreAttr:
          // `local.name = value` of such an attribute replaces it in place, as the StoreAttr
          // after would.
          if (stack.empty()) break;
          if (HintedAttr a = hinted_attr_at(heap, bc, frame.bytecode_len, container, p)) {
            Value v = stack.back();
            stack.pop_back();
            store_hinted(a, v);
            QOR_SET_IP(p + 3);
            QOR_NEXT_FAST();
          }
          // Any other store into an instance (a new attribute) goes its usual way from here,
          // reported at the StoreAttr.
          if (p + 2 < frame.bytecode_len &&
              std::holds_alternative<InstanceData>(heap.get(container.as_ref()))) {
            StringId name{static_cast<uint16_t>(bc[p + 1] | bc[p + 2] << 8)};
            Value v = stack.back();
            if (auto r = instance_store_attr(heap, interns, container.as_ref(), name, v,
                                             &attr_hint(bc + p))) {
              stack.pop_back();
              instruction_start = p;
              QOR_SET_IP(p + 3);
              if (!*r) QOR_FAIL(std::move(r->error()));
              QOR_NEXT_FAST();
            }
          }
          break;
        case Opcode::LoadLocal:
        case Opcode::LoadLocal0:
        case Opcode::LoadLocal1:
        case Opcode::LoadLocal2:
        case Opcode::LoadLocal3:
          index_after = true;
          break;
        default:
          break;
      }
    }
  }
  if (!index_after) {
  } else if (auto ix = simple_index_at(bc, ip)) {
    uint8_t then = bc[ix->next];
    if (then == static_cast<uint8_t>(Opcode::BinarySubscr)) {
      const HeapData& d = heap.get(container.as_ref());
      const auto* l = std::get_if<ListData>(&d);
      const auto* t = l ? nullptr : std::get_if<TupleData>(&d);
      if (l || t) {
        std::span<const Value> items = l ? std::span<const Value>(l->items) : t->items.span();
        int64_t i = ix->value;
        if (i < 0) i += static_cast<int64_t>(items.size());
        if (i >= 0 && static_cast<uint64_t>(i) < items.size()) {
          push(heap.clone_value(items[static_cast<std::size_t>(i)]));
          QOR_SET_IP(ix->next + 1);
          QOR_NEXT_FAST();
        }
      }
    } else if (then == static_cast<uint8_t>(Opcode::StoreSubscr) && !stack.empty()) {
      HeapData& d = heap.get_mut(container.as_ref());
      if (auto* l = std::get_if<ListData>(&d)) {
        int64_t i = ix->value;
        if (i < 0) i += static_cast<int64_t>(l->items.size());
        if (i >= 0 && static_cast<uint64_t>(i) < l->items.size()) {
          Value value = stack.back();
          stack.pop_back();
          l->holds_refs |= value.is_ref();
          Value old = std::exchange(l->items[static_cast<std::size_t>(i)], value);
          heap.release(old);
          QOR_SET_IP(ix->next + 1);
          QOR_NEXT_FAST();
        }
      }
    } else if (then == static_cast<uint8_t>(Opcode::Dup2) &&
               bc[ix->next + 1] == static_cast<uint8_t>(Opcode::BinarySubscr)) {
      // `container[index] op= value`: the container and the index stay for the store, the item
      // the Dup2 and BinarySubscr after would read is pushed above them.
      const HeapData& d = heap.get(container.as_ref());
      const auto* l = std::get_if<ListData>(&d);
      const auto* t = l ? nullptr : std::get_if<TupleData>(&d);
      if (l || t) {
        std::span<const Value> items = l ? std::span<const Value>(l->items) : t->items.span();
        int64_t i = ix->value;
        if (i < 0) i += static_cast<int64_t>(items.size());
        if (i >= 0 && static_cast<uint64_t>(i) < items.size()) {
          Value item = heap.clone_value(items[static_cast<std::size_t>(i)]);
          push(heap.clone_value(container));
          push(Value::from_int(ix->value));
          push(item);
          QOR_SET_IP(ix->next + 2);
          QOR_NEXT_FAST();
        }
      }
    }
  }
  push(heap.clone_value(container));
  QOR_NEXT_FAST();
}
op_StoreLocal : {
  std::size_t slot = QOR_U8();
  Value v = pop();
  std::size_t i = local_ref(slot);
  heap.release(stack[i]);
  stack[i] = v;
  // A local load right after goes on at once.
  {
    std::size_t p = ip;
    uint8_t then = bc[p];
    if (then == static_cast<uint8_t>(Opcode::LoadLocal)) {
      fused_slot = bc[p + 1];
      instruction_start = p;
      QOR_SET_IP(p + 2);
      goto load_local_slot;
    }
    if (then >= static_cast<uint8_t>(Opcode::LoadLocal0) &&
        then <= static_cast<uint8_t>(Opcode::LoadLocal3)) {
      fused_slot = then - static_cast<uint8_t>(Opcode::LoadLocal0);
      instruction_start = p;
      QOR_SET_IP(p + 1);
      goto load_local_slot;
    }
  }
  QOR_NEXT_FAST();
}
op_StoreLocalW : {
  std::size_t slot = QOR_U16();
  Value v = pop();
  std::size_t i = local_ref(slot);
  heap.release(stack[i]);
  stack[i] = v;
  QOR_NEXT_FAST();
}
op_DeleteLocal : {
  std::size_t i = local_ref(QOR_U8());
  Value old = stack[i];
  stack[i] = Value();
  heap.release(old);
  QOR_NEXT_FAST();
}
op_LoadGlobal : {
  uint16_t slot = QOR_U16();
  if (slot >= globals.size()) throw InternalFault("index out of range: global slot");
  if (!globals[slot].is_undefined()) {
    push(heap.clone_value(globals[slot]));
    QOR_NEXT_FAST();
  }
  if (slot >= module_code->local_names.size() || raw(module_code->local_names[slot]) == 0) {
    QOR_FAIL(RunError::exc(ExcType::NameError, name_error(fmt::format("<global {}>", slot)).arg));
  }
  StringId name = module_code->local_names[slot];
  if (auto b = builtin_lookup(*this, name)) {
    push(*b);
    QOR_NEXT();
  }
  if (auto d = module_dunder_lookup(*this, name)) {
    push(*d);
    QOR_NEXT();
  }
  FrameExit x;
  x.kind = FrameExit::Kind::GlobalLookup;
  x.global_slot = slot;
  x.global_name = name;
  return x;
}
op_LoadGlobalCallable : {
  uint16_t slot = QOR_U16();
  StringId name{QOR_U16()};
  if (slot >= globals.size()) throw InternalFault("index out of range: global slot");
  if (!globals[slot].is_undefined()) {
    push(heap.clone_value(globals[slot]));
    QOR_NEXT_FAST();
  }
  if (auto b = builtin_lookup(*this, name)) {
    push(*b);
    QOR_NEXT();
  }
  if (auto d = module_dunder_lookup(*this, name)) {
    push(*d);
    QOR_NEXT();
  }
  pending_name_offset = instruction_start;
  auto f = heap.external_function(str_text(name));
  if (!f) QOR_FAIL(f.error().to_run_error());
  push(*f);
  QOR_NEXT();
}
op_StoreGlobal : {
  uint16_t slot = QOR_U16();
  if (slot >= globals.size()) throw InternalFault("index out of range: global slot");
  Value v = pop();
  Value old = globals[slot];
  globals[slot] = v;
  heap.release(old);
  QOR_NEXT_FAST();
}
op_DeleteGlobal : {
  uint16_t slot = QOR_U16();
  if (slot >= globals.size()) throw InternalFault("index out of range: global slot");
  if (globals[slot].is_undefined()) {
    std::string name = slot < module_code->local_names.size()
                           ? std::string(str_text(module_code->local_names[slot]))
                           : fmt::format("<global {}>", slot);
    QOR_FAIL(RunError::exc(ExcType::NameError, name_error(name).arg));
  }
  Value old = globals[slot];
  globals[slot] = Value();
  heap.release(old);
  QOR_NEXT_FAST();
}
op_LoadCell : {
  uint16_t slot = QOR_U16();
  Value v = cell_at(slot, "LoadCell: entry is not a Cell").value;
  if (!v.is_undefined()) {
    // `item in cell` (or `not in`) tests the cell's set or dict where it lies, uncounted.
    if (v.is_ref() && cell_membership(*this, v)) QOR_NEXT();
    push(heap.clone_value(v));
    QOR_NEXT_FAST();
  }
  std::optional<StringId> name;
  if (slot < frame.code->local_names.size()) name = frame.code->local_names[slot];
  if (frame.function_id) {
    const FunctionDef& def = function_def(*functions, *frame.function_id);
    for (uint16_t s : def.free_slots) {
      if (s == slot) {
        std::string text = name ? std::string(str_text(*name)) : std::string("<free var>");
        QOR_FAIL(RunError::exc(
            ExcType::NameError,
            fmt::format("cannot access free variable '{}' where it is not associated with a "
                        "value in enclosing scope",
                        text)));
      }
    }
  }
  QOR_FAIL(unbound_local_error(interns, slot, name));
}
op_StoreCell : {
  uint16_t slot = QOR_U16();
  Value& cv = cell_at(slot, "StoreCell: entry is not a Cell").value;
  Value v = pop();
  Value old = cv;
  cv = v;
  heap.release(old);
  QOR_NEXT_FAST();
}
op_DeleteCell : {
  uint16_t slot = QOR_U16();
  Value& cv = cell_at(slot, "DeleteCell: entry is not a Cell").value;
  Value old = cv;
  cv = Value();
  heap.release(old);
  QOR_NEXT_FAST();
}
op_BuildCell : {
  auto id = heap.alloc(CellData{Value()});
  if (!id) QOR_FAIL(id.error().to_run_error());
  push(Value::ref(*id));
  QOR_NEXT_FAST();
}
op_RaiseUnboundLocal : {
  StringId name{QOR_U16()};
  QOR_FAIL(unbound_local_error(interns, 0, name));
}

// ---- operators ----
op_BinaryAdd:
  QOR_ARITH(op_binary, BinaryOp::Add);
op_BinarySub:
  QOR_ARITH(op_binary, BinaryOp::Sub);
op_BinaryMul:
  QOR_ARITH(op_binary, BinaryOp::Mul);
op_BinaryDiv:
  QOR_ARITH(op_binary, BinaryOp::TrueDiv);
op_BinaryFloorDiv:
  QOR_ARITH(op_binary, BinaryOp::FloorDiv);
op_BinaryMod:
  QOR_ARITH(op_binary, BinaryOp::Mod);
op_BinaryPow:
  QOR_ARITH(op_binary, BinaryOp::Pow);
op_BinaryAnd:
  QOR_ARITH(op_binary, BinaryOp::And);
op_BinaryOr:
  QOR_ARITH(op_binary, BinaryOp::Or);
op_BinaryXor:
  QOR_ARITH(op_binary, BinaryOp::Xor);
op_BinaryLShift:
  QOR_ARITH(op_binary, BinaryOp::LShift);
op_BinaryRShift:
  QOR_ARITH(op_binary, BinaryOp::RShift);
op_BinaryMatMul:
  QOR_CHECK(op_matmul(*this));
op_CompareEq:
  QOR_COMPARE(0);
op_CompareNe:
  QOR_COMPARE(1);
op_CompareLt:
  QOR_COMPARE(2);
op_CompareLe:
  QOR_COMPARE(3);
op_CompareGt:
  QOR_COMPARE(4);
op_CompareGe:
  QOR_COMPARE(5);
op_CompareIs:
  QOR_CHECK(op_compare(*this, 6));
op_CompareIsNot:
  QOR_CHECK(op_compare(*this, 7));
op_CompareIn:
op_CompareNotIn : {
  // An int or str looked up in a set or dict; a JumpIfFalse or JumpIfTrue right after takes its
  // jump at once, and so does a JumpIfTrueOrPop or JumpIfFalseOrPop (`a in s or ...`), which
  // leaves the bool only where it jumps.
  bool negate = frame.bytecode[instruction_start] == static_cast<uint8_t>(Opcode::CompareNotIn);
  if (std::optional<bool> in = contains_shortcut(*this)) {
    bool r = *in != negate;
    std::size_t p = frame.ip;
    {
      uint8_t then = frame.bytecode[p];
      // The offset is read only under a jump's opcode, which carries it.
      auto off = [&] {
        return static_cast<int16_t>(frame.bytecode[p + 1] | frame.bytecode[p + 2] << 8);
      };
      if (then == static_cast<uint8_t>(Opcode::JumpIfFalse) ||
          then == static_cast<uint8_t>(Opcode::JumpIfTrue)) {
        bool want = then == static_cast<uint8_t>(Opcode::JumpIfTrue);
        QOR_SET_IP(p + 3);
        if (r == want) QOR_SET_IP(QOR_JUMP_TARGET(off()));
        QOR_NEXT();
      }
      if (then == static_cast<uint8_t>(Opcode::JumpIfFalseOrPop) ||
          then == static_cast<uint8_t>(Opcode::JumpIfTrueOrPop)) {
        bool want = then == static_cast<uint8_t>(Opcode::JumpIfTrueOrPop);
        QOR_SET_IP(p + 3);
        if (r == want) {
          push(Value::from_bool(r));
          QOR_SET_IP(QOR_JUMP_TARGET(off()));
        }
        QOR_NEXT();
      }
    }
    push(Value::from_bool(r));
    QOR_NEXT();
  }
  QOR_CHECK(op_compare(*this, negate ? 9 : 8));
}
op_UnaryNot:
  QOR_CHECK(op_not(*this));
op_UnaryNeg:
  // An int other than the smallest, or a float, is negated in place.
  if (!stack.empty()) {
    Value& v = stack.back();
    if (v.is(ValueKind::Int) && v.as_int() != INT64_MIN) {
      v = Value::from_int(-v.as_int());
      QOR_NEXT_FAST();
    }
    if (v.is(ValueKind::Float)) {
      v = Value::from_float(-v.as_float());
      QOR_NEXT_FAST();
    }
  }
  QOR_CHECK(op_unary(*this, UnaryOp::Neg));
op_UnaryPos:
  QOR_CHECK(op_unary(*this, UnaryOp::Pos));
op_UnaryInvert:
  QOR_CHECK(op_unary(*this, UnaryOp::Invert));
op_InplaceAdd:
  QOR_INPLACE(BinaryOp::Add);
op_InplaceSub:
  QOR_INPLACE(BinaryOp::Sub);
op_InplaceMul:
  QOR_INPLACE(BinaryOp::Mul);
op_InplaceDiv:
  QOR_INPLACE(BinaryOp::TrueDiv);
op_InplaceFloorDiv:
  QOR_ARITH(op_inplace, BinaryOp::FloorDiv);
op_InplaceMod:
  QOR_ARITH(op_inplace, BinaryOp::Mod);
op_InplacePow:
  QOR_ARITH(op_inplace, BinaryOp::Pow);
op_InplaceAnd:
  QOR_ARITH(op_inplace, BinaryOp::And);
op_InplaceOr:
  QOR_ARITH(op_inplace, BinaryOp::Or);
op_InplaceXor:
  QOR_ARITH(op_inplace, BinaryOp::Xor);
op_InplaceLShift:
  QOR_ARITH(op_inplace, BinaryOp::LShift);
op_InplaceRShift:
  QOR_ARITH(op_inplace, BinaryOp::RShift);

// ---- collections ----
op_BuildList:
  QOR_CHECK(op_build_list(*this, QOR_U16()));
op_BuildTuple : {
  uint16_t n = QOR_U16();
  // `a, b = b, a`: a tuple unpacked at once into as many targets is never seen; the pair of
  // instructions leaves the n values in reverse order, which is done in place.
  std::size_t next = ip;
  if (bc[next] == static_cast<uint8_t>(Opcode::UnpackSequence) && bc[next + 1] == n &&
      n <= stack.size()) {
    std::reverse(stack.end() - n, stack.end());
    QOR_SET_IP(next + 2);
    QOR_NEXT_FAST();
  }
  // The items pass from the top of the stack to the new tuple (released if it cannot be made).
  if (n <= stack.size()) {
    std::size_t base = stack.size() - n;
    auto t = heap.alloc_tuple(std::span<const Value>(stack.data() + base, n));
    stack.resize(base);
    if (!t) QOR_FAIL(t.error().to_run_error());
    push(*t);
    QOR_NEXT_FAST();
  }
  QOR_CHECK(op_build_tuple(*this, n));
}
op_BuildDict:
  QOR_CHECK(op_build_dict(*this, QOR_U16()));
op_BuildSet:
  QOR_CHECK(op_build_set(*this, QOR_U16()));
op_ListExtend:
  QOR_CHECK(op_list_extend(*this));
op_ListToTuple:
  QOR_CHECK(op_list_to_tuple(*this));
op_DictMerge:
  QOR_CHECK(op_dict_merge(*this, QOR_U16(), false));
op_MethodDictMerge:
  QOR_CHECK(op_dict_merge(*this, QOR_U16(), true));
op_ListAppend : {
  // [list, ..., item] with the list `depth` below the item: a comprehension's step.
  uint8_t depth = QOR_U8();
  std::size_t n = stack.size();
  if (n >= std::size_t{depth} + 2 && stack[n - 2 - depth].is_ref()) {
    auto* l = std::get_if<ListData>(&heap.get_mut(stack[n - 2 - depth].as_ref()));
    // A full list grows (and is charged for it) on the full path.
    if (l && l->items.size() != l->items.capacity()) [[likely]] {
      Value v = stack.back();
      stack.pop_back();
      l->items.push_back(v);
      l->holds_refs |= v.is_ref();
      QOR_NEXT_FAST();
    }
  }
  QOR_CHECK(op_list_append(*this, depth));
}
op_SetAdd:
  QOR_CHECK(op_set_add(*this, QOR_U8()));
op_DictSetItem:
  QOR_CHECK(op_dict_set_item(*this, QOR_U8()));
op_DictUpdate:
  QOR_CHECK(op_dict_update(*this, QOR_U8()));
op_SetExtend:
  QOR_CHECK(op_set_extend(*this, QOR_U8()));

// ---- formatting, slices, subscripts, unpacking ----
op_FormatValue:
  QOR_CHECK(op_format_value(*this, QOR_U8()));
op_BuildFString:
  QOR_CHECK(op_build_fstring(*this, QOR_U16()));
op_BuildSlice : {
  // `items[:]` of a short list: the copy is made at once, without a slice object. Short: fewer
  // items than the slice copy's time check interval, so no time check is skipped.
  std::size_t n = stack.size();
  if (n >= 4 && bc[ip] == static_cast<uint8_t>(Opcode::BinarySubscr) &&
      stack[n - 1].is(ValueKind::None) && stack[n - 2].is(ValueKind::None) &&
      stack[n - 3].is(ValueKind::None) && stack[n - 4].is_ref()) {
    Value source = stack[n - 4];
    const auto* l = std::get_if<ListData>(&heap.get(source.as_ref()));
    if (l && l->items.size() < 64 && heap.tracker().check_growth(l->items.size() * sizeof(Value))) {
      ListData copy;
      copy.items.reserve(l->items.size());
      for (Value v : l->items) {
        copy.holds_refs |= v.is_ref();
        copy.items.push_back(heap.clone_value(v));
      }
      instruction_start = ip;
      QOR_SET_IP(ip + 1);
      auto id = heap.alloc(std::move(copy));
      if (!id) QOR_FAIL(id.error().to_run_error());
      drop(4);
      heap.release(source);
      push(Value::ref(*id));
      QOR_NEXT_FAST();
    }
  }
  QOR_CHECK(op_build_slice(*this));
}
op_BinarySubscr : {
  // A list or tuple read at an int index inside its bounds, a dict read under an int or str
  // key it holds; everything else (slices, other keys and containers, missing keys and indexes)
  // goes to the subscript protocol.
  std::size_t n = stack.size();
  if (n >= 2 && stack[n - 2].is_ref()) {
    Value container = stack[n - 2];
    Value key = stack[n - 1];
    const HeapData& d = heap.get(container.as_ref());
    std::optional<Value> item;
    const auto* l = std::get_if<ListData>(&d);
    const auto* t = l ? nullptr : std::get_if<TupleData>(&d);
    if ((l || t) && key.is(ValueKind::Int)) {
      std::span<const Value> items = l ? std::span<const Value>(l->items) : t->items.span();
      int64_t i = key.as_int();
      if (i < 0) i += static_cast<int64_t>(items.size());
      if (i >= 0 && static_cast<uint64_t>(i) < items.size()) {
        item = heap.clone_value(items[static_cast<std::size_t>(i)]);
      }
    } else if (std::holds_alternative<DictData>(d)) {
      SimpleKeyItem found = dict_get_simple(heap, interns, container.as_ref(), key);
      if (found.state == DirectFind::State::Found) item = found.value;
    }
    if (item) {
      stack.pop_back();
      stack.back() = *item;
      heap.release(key);
      heap.release(container);
      QOR_NEXT_FAST();
    }
  }
  QOR_CHECK(op_binary_subscr(*this));
}
op_StoreSubscr : {
  // [value, container, key]: a list index inside its bounds, or an int or str key the dict
  // holds, is stored in place.
  std::size_t n = stack.size();
  if (n >= 3 && stack[n - 2].is_ref()) {
    Value container = stack[n - 2];
    Value key = stack[n - 1];
    Value value = stack[n - 3];
    HeapData& d = heap.get_mut(container.as_ref());
    if (auto* l = std::get_if<ListData>(&d); l && key.is(ValueKind::Int)) {
      int64_t i = key.as_int();
      if (i < 0) i += static_cast<int64_t>(l->items.size());
      if (i >= 0 && static_cast<uint64_t>(i) < l->items.size()) {
        drop(3);
        l->holds_refs |= value.is_ref();
        Value old = std::exchange(l->items[static_cast<std::size_t>(i)], value);
        heap.release(old);
        heap.release(container);
        QOR_NEXT_FAST();
      }
    } else if (std::holds_alternative<DictData>(d) &&
               dict_replace_simple(heap, interns, container.as_ref(), key, value)) {
      drop(3);
      heap.release(container);
      QOR_NEXT_FAST();
    }
  }
  QOR_CHECK(op_store_subscr(*this));
}
op_UnpackSequence : {
  // A tuple or list of exactly n items: its items go on the stack, the first on top.
  uint8_t n = QOR_U8();
  if (!stack.empty() && stack.back().is_ref()) {
    Value seq = stack.back();
    const HeapData& d = heap.get(seq.as_ref());
    std::span<const Value> items;
    bool sequence = false;
    if (const auto* t = std::get_if<TupleData>(&d)) {
      items = t->items.span();
      sequence = true;
    } else if (const auto* l = std::get_if<ListData>(&d)) {
      items = l->items;
      sequence = true;
    }
    if (sequence && items.size() == n) {
      stack.pop_back();
      for (std::size_t i = n; i-- > 0;) push(heap.clone_value(items[i]));
      heap.release(seq);
      QOR_NEXT_FAST();
    }
  }
  QOR_CHECK(op_unpack_sequence(*this, n));
}
op_UnpackEx : {
  uint8_t before = QOR_U8();
  uint8_t after = QOR_U8();
  QOR_CHECK(op_unpack_ex(*this, before, after));
}

// ---- attributes ----
op_LoadAttr : {
  StringId name{QOR_U16()};
  Value obj = pop();
  // The instance's own attribute where this instruction found it last; else the lookup.
  if (HintedAttr a = hinted_attr_at(heap, bc, frame.bytecode_len, obj, instruction_start)) {
    push(heap.clone_value(*a.slot));
    heap.release(obj);
    QOR_NEXT_FAST();
  }
  if (obj.is_ref() && std::holds_alternative<InstanceData>(heap.get(obj.as_ref()))) {
    AttrHint& hint = attr_hint(bc + instruction_start);
    if (auto r = instance_load_attr(heap, interns, obj.as_ref(), name, &hint)) {
      heap.release(obj);
      if (!*r) QOR_FAIL(std::move(r->error()));
      push(**r);
      QOR_NEXT_FAST();
    }
  }
  outcome = vm_load_attr(*this, obj, name);
  heap.release(obj);
  goto on_outcome;
}
op_LoadAttrImport : {
  StringId name{QOR_U16()};
  Value obj = pop();
  outcome = vm_load_attr(*this, obj, name);
  if (outcome.kind() == CallOutcome::Kind::Err) {
    RunError e = outcome.take_error();
    if (e.kind() == RunError::Kind::Exc && e.exc_type() == ExcType::AttributeError) {
      std::string module = "<unknown>";
      if (obj.is_ref()) {
        if (auto* m = std::get_if<ModuleData>(&heap.get(obj.as_ref()))) {
          module = std::string(str_text(m->rec->name));
        }
      }
      e = RunError::exc(ExcType::ImportError,
                        fmt::format("cannot import name '{}' from '{}' (unknown location)",
                                    str_text(name), module));
    }
    heap.release(obj);
    QOR_FAIL(std::move(e));
  }
  heap.release(obj);
  goto on_outcome;
}
op_StoreAttr : {
  StringId name{QOR_U16()};
  Value obj = pop();
  Value v = pop();
  // An attribute the instance holds where this instruction found it last is replaced in place,
  // unless the class is a frozen dataclass; else the store takes its usual way.
  if (HintedAttr a = hinted_attr_at(heap, bc, frame.bytecode_len, obj, instruction_start)) {
    store_hinted(a, v);
    heap.release(obj);
    QOR_NEXT_FAST();
  }
  if (obj.is_ref() && std::holds_alternative<InstanceData>(heap.get(obj.as_ref()))) {
    AttrHint& hint = attr_hint(bc + instruction_start);
    if (auto r = instance_store_attr(heap, interns, obj.as_ref(), name, v, &hint)) {
      heap.release(obj);
      if (!*r) QOR_FAIL(std::move(r->error()));
      QOR_NEXT_FAST();
    }
  }
  auto r = vm_store_attr(*this, obj, name, v);
  heap.release(obj);
  if (!r) QOR_FAIL(std::move(r.error()));
  QOR_NEXT();
}

// ---- calls ----
op_CallFunction : {
  // A plain function (its shape already known) called with exactly its positional count: the
  // arguments slide down over the callee's slot and become the new frame's first locals, as
  // `op_call_function` arranges it, without a call outcome.
  uint8_t n = QOR_U8();
  if (std::size_t top = stack.size(); top > n && stack[top - 1 - n].is(ValueKind::DefFunction)) {
    FunctionId id = stack[top - 1 - n].as_function_id();
    const FunctionDef& def = function_def(*functions, id);
    if (def.fast_call_shape == FastCallShape::SimplePlain && def.fast_call_positional == n) {
      std::size_t base = top - n - 1;
      Value* slots = stack.data() + base;
      for (std::size_t i = 0; i < n; ++i) slots[i] = slots[i + 1];
      slots[n] = Value();
      if (def.namespace_size <= n) {
        stack.resize(base + def.namespace_size);
      } else {
        for (std::size_t i = n + 1; i < def.namespace_size; ++i) stack.push_back(Value());
      }
      QOR_ENTER_FRAME(id, *def.code, base, def.namespace_size);
    }
  }
  QOR_OUTCOME(op_call_function(*this, n));
}
op_CallBuiltinFunction : {
  uint8_t id = QOR_U8();
  uint8_t n = QOR_U8();
  QOR_OUTCOME(op_call_builtin_function(*this, id, n));
}
op_CallBuiltinType : {
  uint8_t index = QOR_U8();
  uint8_t n = QOR_U8();
  QOR_OUTCOME(op_call_builtin_type(*this, index, n));
}
op_CallFunctionKw : {
  uint8_t pos = QOR_U8();
  uint8_t k = QOR_U8();
  std::vector<StringId> names(k);
  for (auto& n : names) n = StringId{QOR_U16()};
  QOR_OUTCOME(op_call_function_kw(*this, pos, std::move(names)));
}
op_CallAttr : {
  StringId name{QOR_U16()};
  uint8_t n = QOR_U8();
  // [dict, key] or [dict, key, default] under `get`: an int or str key is answered where the
  // operands lie, as `Vm::call_attr` answers it (never the missing-key hook, whatever the dict's
  // kind); any other key goes the general way.
  if (name == sid(StaticString::Get) && (n == 1 || n == 2) && stack.size() > n) {
    std::size_t top = stack.size();
    if (const Value& receiver = stack[top - 1 - n];
        receiver.is_ref() && std::holds_alternative<DictData>(heap.get(receiver.as_ref()))) {
      // The operands are read where they lie (the look-up changes no stack entry).
      HeapId dict = receiver.as_ref();
      SimpleKeyItem found = dict_get_simple(heap, interns, dict, stack[top - n]);
      if (found.state != DirectFind::State::Undecided) {
        Value result = found.value;
        if (found.state == DirectFind::State::Missing) {
          result = n == 2 ? stack[top - 1] : Value::none();
        } else if (n == 2) {
          heap.release(stack[top - 1]);
        }
        Value key = stack[top - n];
        stack[top - 1 - n] = result;
        stack.resize(top - n);
        heap.release(key);
        heap.dec_ref(dict);
        QOR_NEXT_FAST();
      }
    }
  }
  // A plain function on an instance's class (its shape already known) taking the receiver and
  // the n arguments: they already are the new frame's first locals, where they lie, as
  // `op_call_attr` arranges it, without a call outcome.
  if (std::size_t top = stack.size(); top > n && stack[top - 1 - n].is_ref()) {
    HeapId receiver = stack[top - 1 - n].as_ref();
    const HeapData& d = heap.get(receiver);
    if (const auto* mod = std::get_if<ModuleData>(&d); mod && n == 1) {
      // math.sqrt, sin or cos of a number in its domain, where the module holds the function
      // under the name at the place this call found it last (its hint, which the general call
      // keeps): the result takes the receiver's slot.
      const DictRecord& ns = mod->rec->ns;
      const AttrHint& hint = attr_hint(bc + instruction_start);
      if (hint.own < ns.entries.size() &&
          same_value_bits(ns.entries[hint.own].key, Value::intern_string(name))) {
        if (std::optional<double> r =
                math_value_at_once(ns.entries[hint.own].value, stack[top - 1])) {
          stack.pop_back();  // an immediate number: nothing to release
          Value module = std::exchange(stack.back(), Value::from_float(*r));
          heap.release(module);
          QOR_NEXT_FAST();
        }
      }
    }
    if (const auto* inst = std::get_if<InstanceData>(&d)) {
      AttrHint& hint = attr_hint(bc + instruction_start);
      std::optional<InstanceMember> m;
      if (const Value* found = hinted_method(heap, *inst->rec, name, hint)) {
        m = InstanceMember{*found, true};
      } else {
        m = instance_member(heap, interns, receiver, name, &hint);
      }
      if (m && m->from_class && m->value.is(ValueKind::DefFunction)) {
        FunctionId id = m->value.as_function_id();
        const FunctionDef& def = function_def(*functions, id);
        if (def.fast_call_shape == FastCallShape::SimplePlain &&
            def.fast_call_positional == std::size_t{n} + 1) {
          std::size_t base = top - n - 1;
          for (std::size_t i = n + 1; i < def.namespace_size; ++i) stack.push_back(Value());
          QOR_ENTER_FRAME(id, *def.code, base, def.namespace_size);
        }
      }
    }
  }
  // set.add/discard, list.append/pop answered where the operands lie.
  if (container_method_name(name) && n <= 1) [[unlikely]] {
    if (container_call_at_once(*this, name, n)) QOR_NEXT();
  }
  QOR_CALL_OUTCOME(op_call_attr(*this, name, n));
}
op_CallAttrKw : {
  StringId name{QOR_U16()};
  uint8_t pos = QOR_U8();
  uint8_t k = QOR_U8();
  std::vector<StringId> names(k);
  for (auto& n : names) n = StringId{QOR_U16()};
  QOR_OUTCOME(op_call_attr_kw(*this, name, pos, std::move(names)));
}
op_CallFunctionExtended:
  QOR_OUTCOME(op_call_extended(*this, (QOR_U8() & 1) != 0, std::nullopt));
op_CallAttrExtended : {
  StringId name{QOR_U16()};
  uint8_t flags = QOR_U8();
  QOR_OUTCOME(op_call_extended(*this, (flags & 1) != 0, name));
}

// ---- control flow ----
op_Jump : {
  auto off = static_cast<int16_t>(QOR_U16());
  QOR_SET_IP(QOR_JUMP_TARGET(off));
  QOR_NEXT_FAST();
}
op_JumpIfTrue:
op_JumpIfFalse : {
  bool want = bc[instruction_start] == static_cast<uint8_t>(Opcode::JumpIfTrue);
  auto off = static_cast<int16_t>(QOR_U16());
  Value c = pop();
  if (c.is(ValueKind::Bool) || c.is(ValueKind::Int)) {
    if ((c.as_int() != 0) == want) QOR_SET_IP(QOR_JUMP_TARGET(off));
    QOR_NEXT_FAST();
  }
  auto t = py_bool(c, heap, interns);
  heap.release(c);
  if (!t) QOR_FAIL(std::move(t.error()));
  if (*t == want) QOR_SET_IP(QOR_JUMP_TARGET(off));
  QOR_NEXT_FAST();
}
op_JumpIfTrueOrPop:
op_JumpIfFalseOrPop : {
  bool want = bc[instruction_start] == static_cast<uint8_t>(Opcode::JumpIfTrueOrPop);
  auto off = static_cast<int16_t>(QOR_U16());
  Value c = pop();
  if (c.is(ValueKind::Bool) || c.is(ValueKind::Int)) {
    if ((c.as_int() != 0) == want) {
      push(c);
      QOR_SET_IP(QOR_JUMP_TARGET(off));
    }
    QOR_NEXT_FAST();
  }
  auto t = py_bool(c, heap, interns);
  if (!t) {
    heap.release(c);
    QOR_FAIL(std::move(t.error()));
  }
  if (*t == want) {
    push(c);
    QOR_SET_IP(QOR_JUMP_TARGET(off));
  } else {
    heap.release(c);
  }
  QOR_NEXT_FAST();
}
op_GetIter : {
  Value x = pop();
  auto it = vm_iter(*this, x);
  heap.release(x);
  if (!it) QOR_FAIL(std::move(it.error()));
  push(*it);
  QOR_NEXT();
}
op_ForIter : {
  auto off = static_cast<int16_t>(QOR_U16());
  Value it = peek();
  if (!it.is_ref())
    return error_exit(RunError::internal("ForIter: expected iterator ref on stack"));
  // The steps of range, list and tuple iterators with an item left, as the iteration protocol
  // takes them; every other step (an exhausted iterator included) goes to the protocol.
  HeapData& iter_data = heap.get_mut(it.as_ref());
  if (auto* r = std::get_if<RangeIteratorData>(&iter_data)) {
    if (r->remaining != 0) {
      Value v = Value::from_int(r->next);
      if (--r->remaining > 0) r->next += r->step;
      push(v);
      QOR_NEXT_FAST();
    }
  } else if (auto* li = std::get_if<ListIteratorData>(&iter_data)) {
    const auto& items = std::get<ListData>(heap.get(li->list)).items;
    if (li->position < items.size()) {
      push(heap.clone_value(items[li->position++]));
      QOR_NEXT_FAST();
    }
  } else if (auto* ti = std::get_if<TupleIteratorData>(&iter_data)) {
    if (const auto* t = std::get_if<TupleData>(&heap.get(ti->tuple));
        t && ti->position < t->items.size()) {
      push(heap.clone_value(t->items.span()[ti->position++]));
      QOR_NEXT_FAST();
    }
  }
  auto next = vm_next(*this, it);
  if (next && *next) {
    push(**next);
    QOR_NEXT();
  }
  heap.release(pop());
  if (!next) QOR_FAIL(std::move(next.error()));
  // After the protocol's step, which may have run program code: from the frame's own position.
  frame.ip = static_cast<std::size_t>(static_cast<int64_t>(frame.ip) + off);
  QOR_NEXT();
}
op_ReturnValue : {
  Value v = pop();
  if (!frames.empty()) {
    bool init = frame.init_frame;
    bool marked = pop_frame();
    if (init) {
      if (v.is(ValueKind::None)) {
        if (marked) {
          FrameExit x;
          x.kind = FrameExit::Kind::Return;
          x.value = pop();
          return x;
        }
        QOR_NEXT();
      }
      std::string tn = type_name(v);
      heap.release(v);
      RunError e = RunError::exc(ExcType::TypeError,
                                 fmt::format("__init__() should return None, not '{}'", tn));
      if (marked) return error_exit(std::move(e));
      QOR_FAIL(std::move(e));
    }
    if (marked) {
      FrameExit x;
      x.kind = FrameExit::Kind::Return;
      x.value = v;
      return x;
    }
    push(v);
    QOR_NEXT();
  }
  if (vm_in_spawned_task(*this)) {
    // The last frame of a task made by gather: its result goes to the task's awaiter.
    auto next = handle_task_completion(*this, v);
    if (!next) QOR_FAIL(std::move(next.error()));
    if (*next) return std::move(**next);
    QOR_NEXT();
  }
  FrameExit x;
  x.kind = FrameExit::Kind::Return;
  x.value = v;
  return x;
}

// ---- function objects and exceptions ----
op_MakeFunction : {
  uint16_t id = QOR_U16();
  uint8_t d = QOR_U8();
  QOR_CHECK(op_make_function(*this, id, d));
}
op_MakeClosure : {
  uint16_t id = QOR_U16();
  uint8_t d = QOR_U8();
  uint8_t c = QOR_U8();
  for (std::size_t i = 0; i < c; ++i) {
    if (!peek(i).is_ref()) {
      return error_exit(RunError::internal("MakeClosure: expected cell reference on stack"));
    }
  }
  QOR_CHECK(op_make_closure(*this, id, d, c));
}
op_Raise : {
  Value x = pop();
  RunError e = raise_value(x);
  if (x.is_ref() && std::holds_alternative<ExceptionObjData>(heap.get(x.as_ref()))) {
    err_value = x;
  } else {
    heap.release(x);
  }
  QOR_FAIL(std::move(e));
}
op_Reraise : {
  if (exception_stack.empty()) {
    QOR_FAIL(RunError::exc(ExcType::RuntimeError, "No active exception to reraise"));
  }
  Value e = heap.clone_value(exception_stack.back());
  err_value = e;
  QOR_FAIL(raise_value(e));
}
op_ClearException:
  if (!exception_stack.empty()) {
    Value e = exception_stack.back();
    exception_stack.pop_back();
    heap.release(e);
  }
  QOR_NEXT_FAST();
op_CheckExcMatch:
  QOR_CHECK(op_check_exc_match(*this));
op_Assert:
  QOR_CHECK(op_assert(*this, QOR_U8()));
op_AssertFailed:
  QOR_FAIL(op_assert_failed(*this, QOR_U8()));

// [dict, name]: a bound namespace slot is stored into the class namespace under the name.
op_SetClassMember : {
  uint16_t slot = QOR_U16();
  uint8_t scope = QOR_U8();
  Value name = pop();
  Value dict = peek();
  Value v;
  if (scope == 0) {
    v = stack[local_ref(slot)];
  } else if (scope == 1) {
    if (slot >= globals.size()) throw InternalFault("index out of range: global slot");
    v = globals[slot];
  } else {
    v = cell_at(slot, "SetClassMember: entry is not a Cell").value;
  }
  if (v.is_undefined() || !dict.is_ref()) {
    heap.release(name);
    QOR_NEXT();
  }
  QOR_CHECK(vm_dict_store(*this, dict.as_ref(), name, heap.clone_value(v)));
}

// ---- imports ----
op_LoadModule:
  QOR_CHECK(op_load_module(*this, QOR_U8()));
op_RaiseImportError:
  QOR_FAIL(import_error_for_constant(*this, QOR_U16()));

// ---- with statements ----
op_BeforeWith:
  QOR_OUTCOME(op_before_with(*this));
op_WithExit:
  QOR_OUTCOME(op_with_exit(*this));
op_WithExceptStart:
  QOR_OUTCOME(op_with_except_start(*this));

// ---- await ----
op_Await : {
await_top:
  auto step = exec_get_awaitable(*this);
  if (!step) QOR_FAIL(std::move(step.error()));
  if (*step) return std::move(**step);
  QOR_NEXT();
}

on_outcome:
  switch (outcome.kind()) {
    case CallOutcome::Kind::Value:
      push(outcome.val());
      QOR_NEXT();
    case CallOutcome::Kind::FramePushed:
      QOR_NEXT();
    case CallOutcome::Kind::Err:
      QOR_FAIL(outcome.take_error());
    case CallOutcome::Kind::ExternalCall:
    case CallOutcome::Kind::OsCall:
    case CallOutcome::Kind::MethodCall: {
      FrameExit x;
      x.kind = outcome.kind() == CallOutcome::Kind::ExternalCall ? FrameExit::Kind::ExternalCall
               : outcome.kind() == CallOutcome::Kind::OsCall     ? FrameExit::Kind::OsCall
                                                                 : FrameExit::Kind::MethodCall;
      x.call_id = next_call_id++;
      if (x.kind == FrameExit::Kind::ExternalCall) {
        x.pending_name_offset = pending_name_offset;
        pending_name_offset.reset();
      }
      x.request = std::move(outcome.request());
      return x;
    }
    case CallOutcome::Kind::NameLookup: {
      FrameExit x;
      x.kind = FrameExit::Kind::NameLookup;
      x.request = std::move(outcome.request());
      return x;
    }
    case CallOutcome::Kind::AwaitValue:
      // asyncio.run: the value is awaited at once.
      push(outcome.val());
      goto await_top;
  }
  throw InternalFault("unknown call outcome");

on_error : {
  std::optional<Value> ev = err_value;
  err_value.reset();
  RunError e = std::move(*err);
  err.reset();
  while (true) {
    auto r = unwind_exception(std::move(e), ev);
    ev.reset();
    if (r) break;
    e = std::move(r.error());
    // An exception that ends a task made by gather goes to the task's awaiter, which may raise
    // it in turn.
    if (e.kind() != RunError::Kind::Exc || !frames.empty() || !vm_in_spawned_task(*this)) {
      return error_exit(std::move(e));
    }
    auto next = handle_task_failure(*this, std::move(e));
    if (next) {
      if (*next) return std::move(**next);
      QOR_NEXT();
    }
    e = std::move(next.error());
  }
  if (frame.parked) return stall_exit(*this);
  QOR_NEXT();
}

#undef QOR_NEXT
#undef QOR_NEXT_FAST
#undef QOR_SET_IP
#undef QOR_U8
#undef QOR_U16
#undef QOR_JUMP_TARGET
#undef QOR_NEXT_IS
#undef QOR_FAIL
#undef QOR_CHECK
#undef QOR_ENTER_FRAME
#undef QOR_OUTCOME
#undef QOR_IMMEDIATE
#undef QOR_ARITH
#undef QOR_GO_ON_TO
#undef QOR_INPLACE
#undef QOR_COMPARE
#undef QOR_LOAD_LOCAL
}

}  // namespace qor::interp
