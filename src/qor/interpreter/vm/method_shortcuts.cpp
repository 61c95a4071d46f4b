// Method calls the machine answers where the operands lie, without argument packs or the
// method tables: list.append and list.pop(), set.add and set.discard of an int or str element,
// and the functions of a built-in module (math.sqrt, sin and cos of a float in their domain
// computed at once). Each answers exactly what the general call answers for the same operands;
// anything else is left to it untouched.

#include "qor/interpreter/vm/method_shortcuts.hpp"

#include "qor/interpreter/bytecode/op.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/hash_table.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/interpreter/types/str/str_methods.hpp"
#include "qor/interpreter/vm/direct_lookup.hpp"
#include "qor/interpreter/vm/math_at_once.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

namespace {

// The call's operands [receiver, args...] leave the stack: the receiver's count is given back,
// the arguments' counts passed on (or released by the caller).
[[gnu::always_inline]] inline void drop_receiver(Vm& vm, uint8_t n) {
  std::size_t base = vm.stack.size() - n - 1;
  Value receiver = vm.stack[base];
  vm.cut_stack(base);
  vm.heap.release(receiver);
}

// Where the int `v` stands among a set's members, by the probe sequence of every set
// (types/hash_table.hpp): Found, Missing, or Undecided when a member of equal hash is a value of
// another kind (an equal float or bool), whose equality the general path decides. A live index
// slot always names a live member, so only the two markers need telling apart.
[[gnu::always_inline]] inline DirectFind find_int_member(const SetRecord& s, int64_t v) {
  std::size_t size = s.index.size();
  if (size == 0) return {DirectFind::State::Missing};
  const int32_t* index = s.index.data();
  const SetEntry* members = s.members.data();
  StoredHash hash = int_stored_hash(v);
  std::size_t mask = size - 1, i = hash & mask;
  uint64_t perturb = hash;
  for (;;) {
    int32_t slot = index[i];
    if (slot >= 0) {
      const SetEntry& e = members[static_cast<std::size_t>(slot)];
      if (e.hash == hash) {
        // Another int of equal hash (-1 and -2) is another number; any other kind decides its
        // equality on the general path.
        if (!e.value.is(ValueKind::Int)) return {DirectFind::State::Undecided};
        if (e.value.as_int() == v)
          return {DirectFind::State::Found, static_cast<std::size_t>(slot)};
      }
    } else if (slot == DictRecord::kIndexEmpty) {
      return {DirectFind::State::Missing};
    }
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
}

// The record of a set or frozenset payload; nothing for any other kind.
[[gnu::always_inline]] inline const SetRecord* set_record_of(const HeapData& d) {
  if (const auto* s = std::get_if<SetData>(&d)) return &s->set;
  if (const auto* f = std::get_if<FrozenSetData>(&d)) return &f->set;
  return nullptr;
}

// `set_find_simple`, an int element probed here at once.
[[gnu::always_inline]] inline SimpleSetFind find_member(Vm& vm, HeapId id, const HeapData& d,
                                                        const Value& item) {
  if (item.is(ValueKind::Int)) {
    const auto* s = std::get_if<SetData>(&d);
    const SetRecord& rec = s ? s->set : std::get<FrozenSetData>(d).set;
    return {find_int_member(rec, item.as_int()), int_stored_hash(item.as_int())};
  }
  return set_find_simple(vm.heap, vm.interns, id, item);
}

std::optional<CallOutcome> list_method(Vm& vm, HeapId id, StringId name, uint8_t n) {
  if (n == 1 && name == sid(StaticString::Append)) {
    Value item = vm.pop();
    auto pushed = list_push(vm.heap, id, item);  // on the memory bound, the item is released
    drop_receiver(vm, 0);
    if (!pushed) return CallOutcome::err(std::move(pushed.error()));
    return CallOutcome::value(Value::none());
  }
  if (n == 0 && name == sid(StaticString::Pop)) {
    auto& items = std::get<ListData>(vm.heap.get_mut(id)).items;
    if (items.empty()) return std::nullopt;
    Value item = items.back();
    items.pop_back();
    drop_receiver(vm, 0);
    return CallOutcome::value(item);
  }
  return std::nullopt;
}

std::optional<CallOutcome> set_method(Vm& vm, HeapId id, StringId name, uint8_t n) {
  bool add = name == sid(StaticString::Add);
  if (n != 1 || (!add && name != sid(StaticString::Discard))) return std::nullopt;
  Value item = vm.peek();
  SimpleSetFind f = find_member(vm, id, vm.heap.get(id), item);
  if (f.at.state == DirectFind::State::Undecided) return std::nullopt;
  vm.stack.pop_back();
  bool found = f.at.state == DirectFind::State::Found;
  if (add && !found) {
    // As set.add inserts: the table's growth is checked against the bound first, then the
    // element's count passes to the set, which is charged again.
    SetRecord& rec = std::get<SetData>(vm.heap.get_mut(id)).set;
    if (auto ok = vm.heap.tracker().check_growth(table_append_growth(rec)); !ok) {
      vm.heap.release(item);
      drop_receiver(vm, 0);
      return CallOutcome::err(ok.error().to_run_error());
    }
    // The set's charge follows its capacities alone: an append that kept them needs none.
    std::size_t members_capacity = rec.members.capacity(), index_capacity = rec.index.capacity();
    table_append(rec, SetEntry{item, f.hash});
    if (rec.members.capacity() == members_capacity && rec.index.capacity() == index_capacity) {
      drop_receiver(vm, 0);
      return CallOutcome::value(Value::none());
    }
    auto charged = vm.heap.recharge(id);
    drop_receiver(vm, 0);
    if (!charged) return CallOutcome::err(charged.error().to_run_error());
    return CallOutcome::value(Value::none());
  }
  if (!add && found) {
    SetEntry e = table_take(std::get<SetData>(vm.heap.get_mut(id)).set, f.at.pos);
    vm.heap.release(e.value);
  }
  vm.heap.release(item);
  drop_receiver(vm, 0);
  return CallOutcome::value(Value::none());
}

// What the module `id` binds `name` to, where the call's instruction found it last (its hint),
// else by the look-up, which the hint then follows; borrowed. Nothing when the module does not
// bind the name.
[[gnu::always_inline]] inline std::optional<Value> module_member(Vm& vm, HeapId id, StringId name) {
  const DictRecord& ns = std::get<ModuleData>(vm.heap.get(id)).rec->ns;
  AttrHint& hint = attr_hint(vm.frame.bytecode + vm.instruction_start);
  Value key = Value::intern_string(name);
  if (hint.own >= ns.entries.size() || !same_value_bits(ns.entries[hint.own].key, key)) {
    std::optional<StoredHash> h = simple_key_hash(key, vm.heap, vm.interns);
    if (!h) return std::nullopt;
    DirectFind at = find_simple_key(ns, key, *h, vm.heap, vm.interns);
    if (at.state != DirectFind::State::Found) return std::nullopt;
    hint.own = static_cast<uint32_t>(at.pos);
  }
  return ns.entries[hint.own].value;
}

std::optional<CallOutcome> module_method(Vm& vm, HeapId id, StringId name, uint8_t n) {
  std::optional<Value> found = module_member(vm, id, name);
  if (!found || !found->is(ValueKind::ModuleFunction)) return std::nullopt;
  ModuleFunction f = found->as_module_function();
  if (n == 1) {
    if (auto r = math_at_once(f, vm.peek())) {
      vm.stack.pop_back();  // an immediate number: nothing to release
      drop_receiver(vm, 0);
      return CallOutcome::value(Value::from_float(*r));
    }
  }
  ArgValues args = vm.pop_args(n);
  drop_receiver(vm, 0);
  return vm_call_module_function(vm, f, std::move(args));
}

[[gnu::always_inline]] inline std::optional<bool> contains_in(Vm& vm, Value item, Value container) {
  if (!container.is_ref()) return std::nullopt;
  HeapId id = container.as_ref();
  const HeapData& d = vm.heap.get(id);
  if (std::holds_alternative<SetData>(d) || std::holds_alternative<FrozenSetData>(d)) {
    SimpleSetFind f = find_member(vm, id, d, item);
    if (f.at.state == DirectFind::State::Undecided) return std::nullopt;
    return f.at.state == DirectFind::State::Found;
  }
  if (std::holds_alternative<DictData>(d)) {
    SimpleKeyItem f = dict_get_simple(vm.heap, vm.interns, id, item);
    if (f.state == DirectFind::State::Undecided) return std::nullopt;
    if (f.state == DirectFind::State::Found) {
      vm.heap.release(f.value);
      return true;
    }
    return false;
  }
  return std::nullopt;
}

// A bool that a jump left on the stack at `t`, in the frame `f`: a JumpIfFalse or JumpIfTrue
// there takes it at once (f.ip set past it or to its target: true); false, nothing changed,
// for any other instruction.
[[gnu::always_inline]] inline bool jump_on_bool_at(Frame& f, std::size_t t, bool r) {
  if (t + 2 >= f.bytecode_len) return false;
  uint8_t op = f.bytecode[t];
  if (op != static_cast<uint8_t>(Opcode::JumpIfFalse) &&
      op != static_cast<uint8_t>(Opcode::JumpIfTrue)) {
    return false;
  }
  auto off = static_cast<int16_t>(f.bytecode[t + 1] | f.bytecode[t + 2] << 8);
  f.ip = t + 3;
  if (r == (op == static_cast<uint8_t>(Opcode::JumpIfTrue))) {
    auto target = static_cast<int64_t>(f.ip) + off;
    if (target < 0) throw InternalFault("jump resulted in negative or overflowing IP");
    f.ip = static_cast<std::size_t>(target);
  }
  return true;
}

// The bool of a membership test whose instruction ends at frame.ip: a JumpIfFalse or JumpIfTrue
// right after takes its jump at once, and so does a JumpIfTrueOrPop or JumpIfFalseOrPop
// (`a in s or ...`), which leaves the bool only where it jumps (and where a JumpIfFalse or
// JumpIfTrue waits for it, as `if a in s or b in t:` compiles, that one takes it at once too);
// anything else finds the bool pushed.
[[gnu::always_inline]] inline void membership_then_jump(Vm& vm, bool r) {
  Frame& f = vm.frame;
  std::size_t p = f.ip;
  if (p + 2 < f.bytecode_len) {
    uint8_t then = f.bytecode[p];
    auto off = static_cast<int16_t>(f.bytecode[p + 1] | f.bytecode[p + 2] << 8);
    bool plain = then == static_cast<uint8_t>(Opcode::JumpIfFalse) ||
                 then == static_cast<uint8_t>(Opcode::JumpIfTrue);
    bool or_pop = then == static_cast<uint8_t>(Opcode::JumpIfFalseOrPop) ||
                  then == static_cast<uint8_t>(Opcode::JumpIfTrueOrPop);
    if (plain || or_pop) {
      bool want = then == static_cast<uint8_t>(Opcode::JumpIfTrue) ||
                  then == static_cast<uint8_t>(Opcode::JumpIfTrueOrPop);
      f.ip = p + 3;
      if (r == want) {
        auto t = static_cast<int64_t>(f.ip) + off;
        if (t < 0) throw InternalFault("jump resulted in negative or overflowing IP");
        if (or_pop && jump_on_bool_at(f, static_cast<std::size_t>(t), r)) return;
        if (or_pop) vm.push(Value::from_bool(r));
        f.ip = static_cast<std::size_t>(t);
      }
      return;
    }
  }
  vm.push(Value::from_bool(r));
}

// Ends a membership test answered for the CompareIn or CompareNotIn at frame.ip, the item taken
// off the stack: `in` is whether the item is there.
[[gnu::always_inline]] inline void answer_membership(Vm& vm, bool in) {
  bool negate = vm.frame.bytecode[vm.frame.ip] == static_cast<uint8_t>(Opcode::CompareNotIn);
  vm.frame.ip += 1;
  membership_then_jump(vm, in != negate);
}

// `cell_membership` for every item and container but an int in a set.
[[gnu::noinline]] bool cell_membership_general(Vm& vm, Value container) {
  std::optional<bool> in = contains_in(vm, vm.stack.back(), container);
  if (!in) return false;
  vm.heap.release(vm.pop());
  answer_membership(vm, *in);
  return true;
}

// `cell_membership` once a CompareIn or CompareNotIn is known to follow.
[[gnu::noinline]] bool cell_membership_test(Vm& vm, Value container) {
  if (vm.stack.empty()) return false;
  // An int in a set or frozenset: probed here, the item needs no release.
  if (const Value& item = vm.stack.back(); item.is(ValueKind::Int)) {
    if (const SetRecord* s = set_record_of(vm.heap.get(container.as_ref()))) {
      DirectFind f = find_int_member(*s, item.as_int());
      if (f.state == DirectFind::State::Undecided) return false;
      vm.stack.pop_back();
      answer_membership(vm, f.state == DirectFind::State::Found);
      return true;
    }
  }
  return cell_membership_general(vm, container);
}

}  // namespace

bool cell_membership(Vm& vm, Value container) {
  // Most loads of a cell holding a container are no membership test: they leave at once.
  if (!membership_test_follows(vm.frame)) return false;
  return cell_membership_test(vm, container);
}

std::optional<bool> contains_shortcut(Vm& vm) {
  std::size_t top = vm.stack.size();
  if (top < 2) return std::nullopt;
  Value item = vm.stack[top - 2];
  Value container = vm.stack[top - 1];
  std::optional<bool> in = contains_in(vm, item, container);
  if (!in) return std::nullopt;
  vm.cut_stack(top - 2);
  vm.heap.release(container);
  vm.heap.release(item);
  return in;
}

std::optional<CallOutcome> call_attr_shortcut(Vm& vm, StringId name, uint8_t n) {
  if (vm.stack.size() <= n) return std::nullopt;
  Value receiver = vm.peek(n);
  // The names of str methods (the only ones a str answers) go straight to the str methods; the
  // receiver stays on the stack, keeping its text alive, until the method returned.
  bool str_method_name = raw(name) >= static_cast<uint32_t>(StaticString::Join) &&
                         raw(name) <= static_cast<uint32_t>(StaticString::Istitle);
  if (receiver.is(ValueKind::InternString) && str_method_name) {
    DirectCall c =
        vm_call_text_method_in_place(vm, vm.interns.get_str(receiver.as_string_id()), name, n);
    if (c.state == DirectCall::State::Value) return CallOutcome::value(c.value);
    if (c.state == DirectCall::State::Error) return CallOutcome::err(std::move(*c.error));
    ArgValues args = vm.pop_args(n);
    vm.stack.pop_back();
    return vm_call_text_method(vm, receiver, name, std::move(args));
  }
  if (!receiver.is_ref()) return std::nullopt;
  HeapId id = receiver.as_ref();
  const HeapData& d = vm.heap.get(id);
  if (const auto* str = std::get_if<StrData>(&d); str && str_method_name) {
    DirectCall c = vm_call_text_method_in_place(vm, str->text, name, n);
    if (c.state == DirectCall::State::Value) return CallOutcome::value(c.value);
    if (c.state == DirectCall::State::Error) return CallOutcome::err(std::move(*c.error));
    ArgValues args = vm.pop_args(n);
    CallOutcome o = vm_call_text_method(vm, receiver, name, std::move(args));
    drop_receiver(vm, 0);
    return o;
  }
  if (std::holds_alternative<ListData>(d)) return list_method(vm, id, name, n);
  if (std::holds_alternative<SetData>(d)) return set_method(vm, id, name, n);
  if (std::holds_alternative<ModuleData>(d)) return module_method(vm, id, name, n);
  return std::nullopt;
}

bool container_call_at_once(Vm& vm, StringId name, uint8_t n) {
  std::size_t top = vm.stack.size();
  if (top <= n || !vm.stack[top - 1 - n].is_ref()) return false;
  Value result = Value::none();
  HeapData& d = vm.heap.get_mut(vm.stack[top - 1 - n].as_ref());
  if (auto* set = std::get_if<SetData>(&d)) {
    bool add = name == sid(StaticString::Add);
    if (n != 1 || (!add && name != sid(StaticString::Discard))) return false;
    const Value& item = vm.stack[top - 1];
    if (!item.is(ValueKind::Int)) return false;
    int64_t v = item.as_int();
    SetRecord& rec = set->set;
    DirectFind f = find_int_member(rec, v);
    if (f.state == DirectFind::State::Undecided) return false;
    if (add && f.state == DirectFind::State::Missing) {
      // An append that allocates (or a run already past its bound) goes the way that checks
      // and charges it.
      const ResourceTracker& t = vm.heap.tracker();
      if (table_append_allocates(rec) || t.live_bytes() > t.total_limit()) return false;
      table_append(rec, SetEntry{Value::from_int(v), int_stored_hash(v)});
    } else if (!add && f.state == DirectFind::State::Found) {
      table_take(rec, f.pos);  // an int member: nothing to release
    }
  } else if (auto* list = std::get_if<ListData>(&d)) {
    std::vector<Value>& items = list->items;
    if (n == 1 && name == sid(StaticString::Append)) {
      // Only into room the list already has: growing is checked and charged elsewhere.
      if (items.size() == items.capacity()) return false;
      Value item = vm.stack[top - 1];
      list->holds_refs |= item.is_ref();
      items.push_back(item);  // the item's count passes to the list
    } else if (n == 0 && name == sid(StaticString::Pop)) {
      if (items.empty()) return false;
      result = items.back();
      items.pop_back();
    } else {
      return false;
    }
  } else {
    return false;
  }
  // The receiver gives its count back once the payload is no longer read (it may be the last).
  std::size_t base = top - n - 1;
  Value receiver = vm.stack[base];
  Frame& f = vm.frame;
  if (f.ip < f.bytecode_len && f.bytecode[f.ip] == static_cast<uint8_t>(Opcode::Pop)) {
    vm.cut_stack(base);
    f.ip += 1;
    vm.heap.release(result);
  } else {
    vm.stack[base] = result;
    vm.cut_stack(base + 1);
  }
  vm.heap.release(receiver);
  return true;
}

}  // namespace qor::interp
