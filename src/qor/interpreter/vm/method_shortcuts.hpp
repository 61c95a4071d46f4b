#pragma once
// Method calls and membership tests the machine answers where the operands lie (see
// method_shortcuts.cpp).

#include <optional>

#include "qor/interpreter/bytecode/op.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// `receiver.name(a1..an)` with [receiver, a1..an] on top of the stack: the call's outcome once
// the operands are taken, or nothing (the stack as it was) when the general call must run.
std::optional<CallOutcome> call_attr_shortcut(Vm& vm, StringId name, uint8_t n);

// `item in container` with [item, container] on top of the stack, for a set, frozenset or dict
// and an int or str item: whether it is there, the operands taken; nothing otherwise.
std::optional<bool> contains_shortcut(Vm& vm);

// A LoadCell whose next instruction is CompareIn or CompareNotIn, with the item on top of the
// stack and `container` the cell's value (the cell keeps it alive, so no count is taken for the
// test): when the test is answered at once, the item is taken, the CompareIn passed and its
// result pushed or jumped on as a CompareIn leaves it (true); otherwise nothing changed.
bool cell_membership(Vm& vm, Value container);

// Whether the instruction at frame.ip is CompareIn or CompareNotIn (what `cell_membership`
// answers after a LoadCell).
static_assert(static_cast<uint8_t>(Opcode::CompareNotIn) ==
              static_cast<uint8_t>(Opcode::CompareIn) + 1);
[[gnu::always_inline]] inline bool membership_test_follows(const Frame& f) {
  return f.ip < f.bytecode_len &&
         static_cast<uint8_t>(f.bytecode[f.ip] - static_cast<uint8_t>(Opcode::CompareIn)) <= 1;
}

// `receiver.name(a1..an)` with [receiver, a1..an] on top of the stack: for a set or list
// receiver, set.add and set.discard of an int, list.append into room the list has and
// list.pop() of a list holding items are answered where the operands lie when nothing can fail
// and no storage grows. Then the operands are taken and the result takes the receiver's slot
// (or, when a Pop follows, is released and the Pop passed over): true. Otherwise nothing
// changed: false.
bool container_call_at_once(Vm& vm, StringId name, uint8_t n);
// Whether `name` may be one of the methods `container_call_at_once` answers: the static names
// from append to discard (other names between them are refused there), one test for the rest.
[[gnu::always_inline]] inline bool container_method_name(StringId name) {
  constexpr uint32_t first = raw(sid(StaticString::Append)), last = raw(sid(StaticString::Discard));
  static_assert(raw(sid(StaticString::Pop)) > first && raw(sid(StaticString::Pop)) < last &&
                raw(sid(StaticString::Add)) > first && raw(sid(StaticString::Add)) < last);
  return raw(name) - first <= last - first;
}

}  // namespace qor::interp
