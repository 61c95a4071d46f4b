#pragma once
// The object protocol as the dispatch loop uses it: iteration, items, attributes, equality,
// ordering, membership, str() and repr(), the sequence operators and the in-place mutations.
// Every function borrows its operands unless it says otherwise and returns a new value owned by
// the caller.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/operators/operators.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/key_ops.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

struct ContainerContext;

using VmResult = std::expected<Value, RunError>;
using VmStatus = std::expected<void, RunError>;

// ---- iteration ----
VmResult vm_iter(Vm& vm, const Value& v);
// The next item, nothing when exhausted.
std::expected<std::optional<Value>, RunError> vm_next(Vm& vm, const Value& it);
bool vm_is_iterable(Vm& vm, const Value& v);
// Every item of an iterable (list(x) semantics).
std::expected<std::vector<Value>, RunError> vm_collect(Vm& vm, const Value& v);
// The length known without iterating: lists, tuples and dicts.
std::optional<std::size_t> vm_known_length(Vm& vm, const Value& v);
// The items an iterator can still tell it holds, 0 when it cannot tell (runs no program code).
uint64_t vm_length_hint(Vm& vm, const Value& it);
// The containers' hooks over this machine: calls, ordering, repr, + and -, itertools steps.
ContainerContext vm_container_context(Vm& vm);

// ---- items and attributes ----
VmResult vm_getitem(Vm& vm, const Value& container, const Value& key);
// Consumes key and value.
VmStatus vm_setitem(Vm& vm, const Value& container, Value key, Value value);
CallOutcome vm_load_attr(Vm& vm, const Value& obj, StringId name);
// The machine keeps a KeyError's display text (the key's repr) as its message, where the
// container tables keep a str key's own text and record other keys' repr beside it; turns a
// table's KeyError into the machine's form. Other errors pass unchanged.
RunError vm_machine_key_error(RunError e);
VmResult vm_machine_result(VmResult r);

// ---- method calls (the per-kind operations of `Vm::call_attr`) ----
// Every one consumes the arguments and borrows the receiver.
// A heap receiver, by its kind: containers, modules, classes, instances, host objects.
CallOutcome vm_call_heap_method(Vm& vm, HeapId id, StringId name, ArgValues args);
// str and bytes receivers, interned or on the heap.
CallOutcome vm_call_text_method(Vm& vm, const Value& receiver, StringId name, ArgValues args);
struct DirectCall;
// The same call for the forms `str_call_direct` answers, made on the operands where they lie
// (the receiver, a str whose text is `text`, and the `n` arguments above it on the stack), which
// leave the stack when it answered. NotTaken, the stack untouched, for any other call.
DirectCall vm_call_text_method_in_place(Vm& vm, std::string_view text, StringId name, uint8_t n);
// The alternate constructors of builtin type objects (dict.fromkeys, date.today, ...).
CallOutcome vm_call_type_method(Vm& vm, Type type, StringId name, ArgValues args);
// `__enter__` and `__exit__` called on a heap receiver that is no instance: the argument
// checks, then `vm_call_enter` or `vm_call_exit`.
CallOutcome vm_call_context_method(Vm& vm, HeapId id, StringId name, ArgValues args);
// The context-manager entry and exit of builtin kinds; `exception` is the raised exception
// object when the block raised.
CallOutcome vm_call_enter(Vm& vm, HeapId id);
CallOutcome vm_call_exit(Vm& vm, HeapId id, std::optional<HeapId> exception);
// Calls a value found on an instance's class (borrowed): a user function or partial gets the
// instance as its first argument, any other callable the arguments as they are.
CallOutcome vm_call_with_self(Vm& vm, Value found, HeapId instance, ArgValues args);
// Consumes value.
VmStatus vm_store_attr(Vm& vm, const Value& obj, StringId name, Value value);

// ---- comparison ----
// `==` with the reflected try and the identity fallback: the result of a user `__eq__` as is.
VmResult vm_eq(Vm& vm, const Value& a, const Value& b);
std::expected<bool, RunError> vm_eq_bool(Vm& vm, const Value& a, const Value& b);
// Codes 2..5: <, <=, >, >=.
std::expected<bool, RunError> vm_compare_order(Vm& vm, int code, const Value& a, const Value& b);
std::expected<bool, RunError> vm_contains(Vm& vm, const Value& container, const Value& item);

// ---- text ----
std::expected<std::string, RunError> vm_str_text(Vm& vm, const Value& v);
std::expected<std::string, RunError> vm_repr_text(Vm& vm, const Value& v);
// `len(x)` of the value on top of the stack when it is a str, list, tuple or dict, answered where
// it lies: the value leaves the stack and its length is the result. Nothing, the stack
// untouched, for any other value.
std::optional<Value> vm_len_at_once(Vm& vm);
// `s[a:b]` of an ASCII str with int or None bounds and no step, from the four values on top
// of the stack (str, start, stop, step): they leave the stack and the slice's text is the
// result, as the subscript protocol makes it. Nothing, the stack untouched, for anything else.
std::optional<VmResult> vm_str_slice_at_once(Vm& vm);
// A str value of a text: "", one ASCII character and longer texts as the heap rules say.
VmResult vm_text_value(Vm& vm, std::string_view text);
// The text of a str value, nothing for any other value.
std::optional<std::string_view> vm_str_view(Vm& vm, const Value& v);

// ---- operators ----
VmResult vm_binary(Vm& vm, BinaryOp op, const Value& a, const Value& b, bool inplace);
// The in-place forms that mutate their left operand: true when handled (the left operand then
// stays the result).
std::expected<bool, RunError> vm_inplace_mutate(Vm& vm, BinaryOp op, const Value& a,
                                                const Value& b);
// Unary -, + and ~ of any operand (Counters and timedeltas included).
VmResult vm_unary(Vm& vm, UnaryOp op, const Value& v);

// ---- containers ----
// The hashing, equality and deadline hooks of the dict and set cores.
KeyContext vm_key_context(Vm& vm);
// The hooks of the library containers (deque, named tuples, partials, dataclasses).
LibContext vm_lib_context(Vm& vm);
// The whole container context (the method tables of lists, tuples, dicts, sets and views) and
// the library context beside it, over the machine's hooks. Its hooks refer to the record
// itself, so it is built in place and never copied.
struct VmContainers {
  explicit VmContainers(Vm& vm);
  VmContainers(const VmContainers&) = delete;
  VmContainers& operator=(const VmContainers&) = delete;
  ContainerContext cx;
  LibContext lib;
};
// The machine's own pair, made on first use and kept in `Vm::containers`.
VmContainers& vm_containers(Vm& vm);
VmResult vm_new_list(Vm& vm, std::vector<Value> items);
VmResult vm_new_dict(Vm& vm);
VmResult vm_new_set(Vm& vm);
// Consumes key and value; an equal key keeps its position and first key object.
VmStatus vm_dict_store(Vm& vm, HeapId dict, Value key, Value value);
// Consumes v.
VmStatus vm_set_store(Vm& vm, HeapId set, Value v);
VmStatus vm_list_append(Vm& vm, HeapId list, Value v);

}  // namespace qor::interp
