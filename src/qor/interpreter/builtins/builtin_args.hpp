/*
 * Turns a call's argument pack into two plain vectors: positional values, and keyword pairs with
 * their names as text. split_args empties the pack and hands its value references to the Split,
 * which the caller later gives up through release.
 */
#pragma once
// Arguments of the builtin functions and type constructors split into positional values and
// keyword pairs, owned by the caller.

#include <string>
#include <utility>
#include <vector>

#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp::vm_util {

struct Split {
  std::vector<Value> pos;
  std::vector<std::pair<std::string, Value>> kw;
};

inline Split split_args(Vm& vm, ArgValues& args) {
  Split s;
  for (std::size_t i = 0; i < args.positional_count(); ++i) s.pos.push_back(args.positional(i));
  KwargsValues& k = args.keywords();
  switch (k.form) {
    case KwargsValues::Form::Names:
      for (auto& [id, v] : k.names) s.kw.emplace_back(std::string(vm.str_text(id)), v);
      break;
    case KwargsValues::Form::Pairs:
      for (auto& [key, v] : k.pairs) {
        s.kw.emplace_back(std::string(vm_str_view(vm, key).value_or("")), v);
        // The name was copied into a string above, so the key's reference can end.
        vm.heap.release(key);
      }
      break;
    case KwargsValues::Form::Dict:
      for (auto& e : k.entries) {
        s.kw.emplace_back(std::string(vm_str_view(vm, e.key).value_or("")), e.value);
        vm.heap.release(e.key);
      }
      break;
    case KwargsValues::Form::None:
      break;
  }
  // The Split holds the references now; a pack left filled could release them twice.
  k = KwargsValues();
  args = ArgValues();
  return s;
}

inline void release(Vm& vm, Split& s) {
  for (Value v : s.pos) vm.heap.release(v);
  for (auto& [n, v] : s.kw) vm.heap.release(v);
  s.pos.clear();
  s.kw.clear();
}

// True counts as 1 and False as 0; every other kind gives no index.
inline std::optional<int64_t> as_index(const Value& v) {
  if (v.is(ValueKind::Int)) return v.as_int();
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  return std::nullopt;
}

}  // namespace qor::interp::vm_util
