// Calls: the call opcodes, dispatch on the callee value, user functions (binding, namespace
// completion, frames), heap callables (closures, bound methods, classes, partials, external
// functions), exception classes, and nested calls from native code.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/name_table.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/attribute.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/interpreter/vm/bind_python.hpp"
#include "qor/interpreter/vm/direct_lookup.hpp"
#include "qor/interpreter/vm/frame_entry.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/method_shortcuts.hpp"
#include "qor/interpreter/vm/receiver_args.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string msg) { return RunError::exc(ExcType::TypeError, std::move(msg)); }

// The class's own `__init__`, a new reference; the name's hash is computed once. `hint` (when
// given) is the entry position where the calling instruction found it last: an entry there whose
// key is the interned name is the one (keys are unique), else the namespace is searched.
std::optional<Value> class_init(Heap& heap, HeapId cls, const Interns& interns,
                                uint32_t* hint = nullptr) {
  static const StoredHash kHash = str_stored_hash("__init__");
  const DictRecord& ns = std::get<ClassData>(heap.get(cls)).rec->ns;
  if (hint && *hint < ns.entries.size()) {
    const DictEntry& e = ns.entries[*hint];
    if (e.key.is(ValueKind::InternString) && interns.get_str(e.key.as_string_id()) == "__init__") {
      return heap.clone_value(e.value);
    }
  }
  auto pos = dict_find_str(ns, "__init__", kHash, heap, interns);
  if (!pos) return std::nullopt;
  if (hint) *hint = static_cast<uint32_t>(*pos);
  return heap.clone_value(ns.entries[*pos].value);
}

FastCallShape fast_call_shape(const FunctionDef& def) {
  if (def.fast_call_shape == FastCallShape::NotComputed) {
    const Signature& s = def.signature;
    bool simple = def.free_slots.empty() && def.cell_slots.empty() && !s.var_args &&
                  !s.var_kwargs && (!s.kwonly || s.kwonly->empty()) && s.posonly_defaults == 0 &&
                  s.arg_defaults == 0;
    std::size_t n = (s.posonly ? s.posonly->size() : 0) + (s.args ? s.args->size() : 0);
    def.fast_call_positional = static_cast<uint16_t>(n);
    def.fast_call_shape = !simple        ? FastCallShape::NotSimple
                          : def.is_async ? FastCallShape::SimpleAsync
                                         : FastCallShape::SimplePlain;
  }
  return def.fast_call_shape;
}

// A call of a compiled function entered: the frame pushed, or the error that refused it.
[[gnu::always_inline]] inline CallOutcome enter_function_frame(Vm& vm, FunctionId id,
                                                               const Code& code,
                                                               std::size_t stack_base,
                                                               uint16_t locals_count) {
  if (vm.push_counted_frame(id, code, stack_base, locals_count)) {
    return CallOutcome::frame_pushed();
  }
  auto pushed = vm.push_function_frame(id, code, stack_base, locals_count);
  if (!pushed) return CallOutcome::err(std::move(pushed.error()));
  return CallOutcome::frame_pushed();
}

// Completes a namespace whose parameters start at `ns[base]`: unbound slots up to the
// namespace size, a new cell for each cell variable (holding its parameter's value when it is
// one), and the closure's captured cells shared into the free-variable slots.
template <class Namespace>
void prepare_namespace(Vm& vm, const FunctionDef& def, std::span<const HeapId> cells, Namespace& ns,
                       std::size_t base) {
  if (ns.size() < base + def.namespace_size) ns.resize(base + def.namespace_size);
  for (std::size_t i = 0; i < def.cell_slots.size(); ++i) {
    Value init;
    if (i < def.cell_param_indexes.size() && def.cell_param_indexes[i]) {
      init = vm.heap.clone_value(ns.at(base + *def.cell_param_indexes[i]));
    }
    auto id = vm.heap.alloc(CellData{init});
    if (!id) throw InternalFault("cell allocation failed");
    Value& slot = ns.at(base + def.cell_slots[i]);
    vm.heap.release(slot);
    slot = Value::ref(*id);
  }
  // Read once: the counts taken below cannot move the namespace or the function's tables.
  std::size_t shared = std::min(def.free_slots.size(), cells.size());
  const NamespaceId* free_slots = def.free_slots.data();
  const HeapId* captured = cells.data();
  Value* slots = ns.data() + base;
  for (std::size_t i = 0; i < shared; ++i) {
    if (free_slots[i] >= def.namespace_size) [[unlikely]]
      throw InternalFault("index out of range: free-variable slot");
    vm.heap.inc_ref(captured[i]);
    Value old = std::exchange(slots[free_slots[i]], Value::ref(captured[i]));
    vm.heap.release(old);
  }
}

// A builtin exception class called with arguments: positional values of any kind, kept as the
// exception's `args` tuple. The message (what str() shows) is str() of a single argument (its
// repr for KeyError), "[Errno {}] {}" for an OSError given two, else the repr of the tuple.
CallOutcome call_exception_class(Vm& vm, ExcType kind, ArgValues args) {
  if (args.keyword_count() > 0) {
    args.release(vm.heap);
    return CallOutcome::err(
        type_error(fmt::format("{}() takes no keyword arguments", exception_kind_name(kind))));
  }
  std::size_t n = args.positional_count();
  if (n == 0) {
    args.release(vm.heap);
    auto id = vm.heap.alloc(ExceptionObjData{SimpleException(kind, std::nullopt), Value()});
    if (!id) return CallOutcome::err(id.error().to_run_error());
    return CallOutcome::value(Value::ref(*id));
  }
  std::vector<Value> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) items.push_back(args.positional(i));
  args = ArgValues();
  auto tuple = vm.heap.alloc_tuple(items);  // takes the references on success
  if (!tuple) {
    for (Value v : items) vm.heap.release(v);
    return CallOutcome::err(tuple.error().to_run_error());
  }
  std::expected<std::string, RunError> text;
  if (n == 1) {
    Value a = std::get<TupleData>(vm.heap.get(tuple->as_ref())).items.span()[0];
    text = kind == ExcType::KeyError ? vm_repr_text(vm, a) : vm_str_text(vm, a);
  } else if (n == 2 && exc_is_subclass_of(kind, ExcType::OSError)) {
    auto t = std::get<TupleData>(vm.heap.get(tuple->as_ref())).items.span();
    Value no = t[0], msg = t[1];
    auto no_text = vm_str_text(vm, no);
    auto msg_text = no_text ? vm_str_text(vm, msg) : std::move(no_text);
    text = msg_text ? std::expected<std::string, RunError>(
                          fmt::format("[Errno {}] {}", *no_text, *msg_text))
                    : std::move(msg_text);
  } else {
    text = vm_repr_text(vm, *tuple);
  }
  if (!text) {
    vm.heap.release(*tuple);
    return CallOutcome::err(std::move(text.error()));
  }
  auto id = vm.heap.alloc(ExceptionObjData{SimpleException(kind, std::move(*text)), *tuple});
  if (!id) {
    vm.heap.release(*tuple);
    return CallOutcome::err(id.error().to_run_error());
  }
  return CallOutcome::value(Value::ref(*id));
}

}  // namespace

std::expected<std::vector<Value>, RunError> bind_fields(Vm& vm, std::string_view fname,
                                                        std::span<const std::string_view> names,
                                                        std::span<const Value> defaults,
                                                        std::size_t count_min, ArgValues args) {
  Heap& heap = vm.heap;
  const std::size_t n = names.size();
  const std::size_t given = args.positional_count();
  std::vector<Value> slots(n);
  for (std::size_t i = 0; i < given; ++i) {
    Value v = args.positional(i);
    if (i < n) {
      slots[i] = v;
    } else {
      heap.release(v);
    }
  }
  auto pairs = kwargs_to_named_pairs(std::move(args.keywords()), heap, vm.interns);
  args = ArgValues();
  auto fail = [&](RunError e) -> std::expected<std::vector<Value>, RunError> {
    for (Value v : slots) heap.release(v);
    return std::unexpected(std::move(e));
  };
  if (!pairs) return fail(std::move(pairs.error()));
  std::optional<RunError> bad;
  for (auto& [name, v] : *pairs) {
    if (bad) {
      heap.release(v);
      continue;
    }
    std::string_view text = heap_name_text(name, vm.interns);
    std::size_t at = 0;
    while (at < n && names[at] != text) ++at;
    if (at == n) {
      bad = unexpected_keyword_error(fname, text);
    } else if (!slots[at].is_undefined()) {
      bad = duplicate_argument_error(fname, text);
    } else {
      slots[at] = v;
      continue;
    }
    heap.release(v);
  }
  if (bad) return fail(std::move(*bad));
  if (given > n) return fail(too_many_positional_error(fname, count_min, n + 1, given + 1, 0));
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i].is_undefined()) continue;
    if (!defaults[i].is_undefined()) {
      slots[i] = heap.clone_value(defaults[i]);
    } else {
      missing.push_back(names[i]);
    }
  }
  if (!missing.empty()) return fail(missing_positional_error(fname, missing));
  return slots;
}

namespace {

// The __init__ of a dataclass without an __init__ of its own: the fields, in definition order,
// are parameters of "{name}.__init__"; their values become the instance's attributes. No
// program code runs.
CallOutcome dataclass_init(Vm& vm, HeapId fields_dict, std::string_view cname, Value instance,
                           ArgValues args) {
  std::vector<StringId> ids;
  std::vector<Value> defaults;
  {
    const auto* d = std::get_if<DictData>(&vm.heap.get(fields_dict));
    if (!d) throw InternalFault("dataclass_init requires __dataclass_fields__");
    for (const DictEntry& e : d->dict.entries) {
      if (e.key.is_undefined() || !e.value.is_ref()) continue;
      const auto* f = std::get_if<DataclassFieldData>(&vm.heap.get(e.value.as_ref()));
      if (!f) continue;
      ids.push_back(f->name);
      defaults.push_back(vm.heap.clone_value(f->default_value));
    }
  }
  std::vector<std::string_view> names;
  std::size_t required = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    names.push_back(vm.str_text(ids[i]));
    if (defaults[i].is_undefined()) ++required;
  }
  std::string fname = fmt::format("{}.__init__", cname);
  auto values = bind_fields(vm, fname, names, defaults, required + 1, std::move(args));
  for (Value v : defaults) vm.heap.release(v);
  if (!values) {
    vm.heap.release(instance);
    return CallOutcome::err(std::move(values.error()));
  }
  auto flags =
      class_dataclass_flags(vm.heap, instance_class(vm.heap, instance.as_ref()), vm.interns);
  LibContext cx = vm_lib_context(vm);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = flags && flags->second
                 ? dataclass_frozen_init_store(cx, instance.as_ref(), names[i], (*values)[i])
                 : vm_store_attr(vm, instance, ids[i], (*values)[i]);
    if (!r) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) vm.heap.release((*values)[j]);
      vm.heap.release(instance);
      return CallOutcome::err(std::move(r.error()));
    }
  }
  return CallOutcome::value(instance);
}

// The callable behind bound methods, for classifying an __init__.
Value look_through_bound(Vm& vm, Value v) {
  while (v.is_ref()) {
    const auto* b = std::get_if<BoundMethodData>(&vm.heap.get(v.as_ref()));
    if (!b) break;
    v = b->function;
  }
  return v;
}

bool is_async_function(Vm& vm, Value v) {
  if (v.is(ValueKind::DefFunction)) return function_def(*vm.functions, v.as_function_id()).is_async;
  if (v.is_ref()) {
    const HeapData& d = vm.heap.get(v.as_ref());
    if (auto* c = std::get_if<ClosureData>(&d))
      return function_def(*vm.functions, c->function).is_async;
    if (auto* f = std::get_if<FunctionDefaultsData>(&d)) {
      return function_def(*vm.functions, f->function).is_async;
    }
  }
  return false;
}

}  // namespace

// ---- lookups of names that are not bound ----

ArgValues args_with_receiver(Value first, ArgValues args) {
  switch (args.form()) {
    case ArgValues::Form::Empty:
      return ArgValues::one(first);
    case ArgValues::Form::One:
      return ArgValues::two(first, args.first());
    case ArgValues::Form::Two:
      return ArgValues::args_kwargs({first, args.first(), args.second()}, KwargsValues());
    case ArgValues::Form::Kwargs:
      return ArgValues::args_kwargs({first}, std::move(args.keywords()));
    case ArgValues::Form::ArgsKwargs: {
      std::vector<Value> v;
      v.reserve(args.vector().size() + 1);
      v.push_back(first);
      v.insert(v.end(), args.vector().begin(), args.vector().end());
      return ArgValues::args_kwargs(std::move(v), std::move(args.keywords()));
    }
  }
  throw InternalFault("ArgValues: unknown form");
}

namespace {

// The answers of `builtin_lookup` by name text, which alone decides them: a name a loop reads
// again (a builtin called in a loop body) skips the table search. The slots are per thread and
// keyed by the name's id; each use compares the text, so an id of another run only misses.
struct BuiltinLookupSlot {
  uint32_t id = 0;
  uint8_t len = 0;
  char text[23] = {};
  bool found = false;
  Value value;
};
thread_local BuiltinLookupSlot t_builtin_lookups[256];

std::optional<Value> builtin_by_text(std::string_view text) {
  if (text == "NotImplemented") return Value::not_implemented();
  if (text == "Ellipsis") return Value::ellipsis();
  if (auto b = builtins::builtin_from_name(text)) return Value::builtin(*b);
  return std::nullopt;
}

}  // namespace

std::optional<Value> builtin_lookup(Vm& vm, StringId name) {
  std::string_view text = vm.interns.get_str(name);
  if (text.size() > sizeof(BuiltinLookupSlot::text)) return builtin_by_text(text);
  BuiltinLookupSlot& slot = t_builtin_lookups[raw(name) & 255];
  if (slot.id == raw(name) && slot.len == text.size() &&
      std::memcmp(slot.text, text.data(), text.size()) == 0) {
    if (!slot.found) return std::nullopt;
    return slot.value;
  }
  std::optional<Value> r = builtin_by_text(text);
  slot.id = raw(name);
  slot.len = static_cast<uint8_t>(text.size());
  std::memcpy(slot.text, text.data(), text.size());
  slot.found = r.has_value();
  slot.value = r.value_or(Value());
  return r;
}

std::optional<Value> module_dunder_lookup(Vm& vm, StringId name) {
  std::string_view text = vm.str_text(name);
  if (text == "__name__") return Value::intern_string(sid(StaticString::DunderMain));
  if (text == "__doc__" || text == "__package__" || text == "__spec__") return Value::none();
  if (text == "__debug__") return Value::from_bool(true);
  if (text == "__annotations__") {
    auto d = vm_new_dict(vm);
    if (d) return *d;
  }
  return std::nullopt;
}

// ---- dispatch ----

CallOutcome Vm::call_value(Value callee, ArgValues&& args) {
  switch (callee.kind()) {
    case ValueKind::Builtin: {
      Builtins b = callee.as_builtin();
      switch (b.kind) {
        case Builtins::Kind::Function:
          return vm_call_builtin_function(*this, b.function, std::move(args));
        case Builtins::Kind::Type:
          return CallOutcome::from(vm_call_builtin_type(*this, b.type, std::move(args)));
        case Builtins::Kind::ExcType:
          return call_exception_class(*this, b.exc_type, std::move(args));
      }
      break;
    }
    case ValueKind::DefFunction:
      return call_def_function(callee.as_function_id(), {}, {}, std::move(args));
    case ValueKind::ModuleFunction:
      return vm_call_module_function(*this, callee.as_module_function(), std::move(args));
    case ValueKind::Ref:
      return call_heap_callable(callee.as_ref(), std::move(args));
    default:
      break;
  }
  args.release(heap);
  return CallOutcome::err(
      type_error(fmt::format("'{}' object is not callable", type_name(callee))));
}

CallOutcome Vm::call_def_function(FunctionId id, std::span<const HeapId> cells,
                                  std::span<const Value> defaults, ArgValues&& args) {
  const FunctionDef& def = function_def(*functions, id);
  if (def.is_async) {
    std::vector<Value> ns;
    ns.reserve(def.namespace_size);
    auto b = bind_python_args(*this, def.name.name, def.signature, std::move(args), defaults, ns);
    if (!b) {
      for (Value v : ns) heap.release(v);
      return CallOutcome::err(std::move(b.error()));
    }
    prepare_namespace(*this, def, cells, ns, 0);
    auto co = heap.alloc(CoroutineData{id, std::move(ns), nullptr});
    if (!co) return CallOutcome::err(co.error().to_run_error());
    return CallOutcome::value(Value::ref(*co));
  }
  std::size_t base = stack.size();
  // Exactly as many positional values as a plain function takes, and no keywords (a sort key, a
  // callback from native code): they are its first locals in order, as binding would place them.
  if (fast_call_shape(def) == FastCallShape::SimplePlain && args.keyword_count() == 0 &&
      args.positional_count() == def.fast_call_positional) {
    switch (args.form()) {
      case ArgValues::Form::Empty:
        break;
      case ArgValues::Form::One:
        stack.push_back(args.first());
        break;
      case ArgValues::Form::Two:
        stack.push_back(args.first());
        stack.push_back(args.second());
        break;
      default:
        stack.insert(stack.end(), args.vector().begin(), args.vector().end());
        break;
    }
    args = ArgValues();
    stack.resize(base + def.namespace_size);
    return enter_function_frame(*this, id, *def.code, base, def.namespace_size);
  }
  // The parameters are bound straight onto the value stack, where the new frame's namespace
  // begins; binding runs no program code, so nothing else pushes meanwhile.
  auto b = bind_python_args(*this, def.name.name, def.signature, std::move(args), defaults, stack);
  if (!b) {
    for (std::size_t i = base; i < stack.size(); ++i) heap.release(stack[i]);
    stack.resize(base);
    return CallOutcome::err(std::move(b.error()));
  }
  prepare_namespace(*this, def, cells, stack, base);
  return enter_function_frame(*this, id, *def.code, base, def.namespace_size);
}

CallOutcome Vm::call_heap_callable(HeapId callee, ArgValues&& args) {
  const HeapData& d = heap.get(callee);
  // The cells and defaults are read in place: heap entries never move, the caller's reference
  // keeps the function alive, and binding runs no program code that could change them.
  if (auto* c = std::get_if<ClosureData>(&d)) {
    return call_def_function(c->function, c->cells, c->defaults, std::move(args));
  }
  if (auto* fd = std::get_if<FunctionDefaultsData>(&d)) {
    return call_def_function(fd->function, {}, fd->defaults, std::move(args));
  }
  if (auto* bm = std::get_if<BoundMethodData>(&d)) {
    Value receiver = heap.clone_value(bm->receiver);
    Value fn = heap.clone_value(bm->function);
    CallOutcome o = call_value(fn, args_with_receiver(receiver, std::move(args)));
    heap.release(fn);
    return o;
  }
  if (std::holds_alternative<ClassData>(d)) {
    heap.inc_ref(callee);
    auto inst =
        heap.alloc(InstanceData{std::make_unique<InstanceRecord>(InstanceRecord{{}, callee, {}})});
    if (!inst) {
      heap.dec_ref(callee);
      args.release(heap);
      return CallOutcome::err(inst.error().to_run_error());
    }
    Value instance = Value::ref(*inst);
    std::optional<Value> init = class_init(heap, callee, interns);
    if (!init) {
      std::string cname = class_name(heap, callee, interns);
      if (auto fields = dataclass_fields_of(heap, callee, interns)) {
        return dataclass_init(*this, *fields, cname, instance, std::move(args));
      }
      if (args.form() == ArgValues::Form::Empty) return CallOutcome::value(instance);
      args.release(heap);
      heap.release(instance);
      return CallOutcome::err(type_error(fmt::format("{}() takes no arguments", cname)));
    }
    Value target = look_through_bound(*this, *init);
    bool user_fn = is_def_function(target, heap);
    ArgValues call_args =
        user_fn ? args_with_receiver(heap.clone_value(instance), std::move(args)) : std::move(args);
    if (user_fn && !is_async_function(*this, target)) {
      push(instance);
      CallOutcome o = call_value(*init, std::move(call_args));
      heap.release(*init);
      if (o.kind() == CallOutcome::Kind::FramePushed) {
        frame.init_frame = true;
        return o;
      }
      if (o.kind() == CallOutcome::Kind::Err) return o;
      o.drop(heap);
      heap.release(pop());
      return CallOutcome::err(type_error("__init__() must be a regular function"));
    }
    auto r = call_from_native("__init__", *init, std::move(call_args));
    heap.release(*init);
    if (!r) {
      heap.release(instance);
      return CallOutcome::err(std::move(r.error()));
    }
    if (r->is(ValueKind::None)) return CallOutcome::value(instance);
    std::string tn = type_name(*r);
    heap.release(*r);
    heap.release(instance);
    return CallOutcome::err(type_error(fmt::format("__init__() should return None, not '{}'", tn)));
  }
  if (auto* p = std::get_if<PartialData>(&d)) {
    if (native_call_budget == 0) {
      args.release(heap);
      return CallOutcome::err(
          ResourceError::recursion(kNativeCallBudget, kNativeCallBudget).to_run_error());
    }
    Value fn = heap.clone_value(p->rec->function);
    std::vector<Value> pos;
    for (Value v : p->rec->args) pos.push_back(heap.clone_value(v));
    std::vector<std::pair<Value, Value>> kw;
    for (auto& [k, v] : p->rec->keywords) kw.emplace_back(heap.clone_value(k), heap.clone_value(v));
    for (std::size_t i = 0; i < args.positional_count(); ++i) pos.push_back(args.positional(i));
    KwargsValues& call_kw = args.keywords();
    std::vector<std::pair<Value, Value>> extra;
    switch (call_kw.form) {
      case KwargsValues::Form::Names:
        for (auto& [id, v] : call_kw.names) extra.emplace_back(Value::intern_string(id), v);
        break;
      case KwargsValues::Form::Pairs:
        extra = std::move(call_kw.pairs);
        break;
      case KwargsValues::Form::Dict:
        for (auto& e : call_kw.entries) extra.emplace_back(e.key, e.value);
        break;
      case KwargsValues::Form::None:
        break;
    }
    call_kw = KwargsValues();
    args = ArgValues();
    std::optional<RunError> bad;
    for (auto& [k, v] : extra) {
      auto text = vm_str_view(*this, k);
      if (!text) {
        if (!bad) bad.emplace(type_error(fmt::format("expected string, not {}", type_name(k))));
        heap.release(k);
        heap.release(v);
        continue;
      }
      bool replaced = false;
      for (auto& [pk, pv] : kw) {
        if (vm_str_view(*this, pk) == text) {
          heap.release(pv);
          pv = v;
          heap.release(k);
          replaced = true;
          break;
        }
      }
      if (!replaced) kw.emplace_back(k, v);
    }
    if (bad) {
      heap.release(fn);
      for (Value v : pos) heap.release(v);
      for (auto& [k, v] : kw) {
        heap.release(k);
        heap.release(v);
      }
      return CallOutcome::err(std::move(*bad));
    }
    ArgValues merged = kw.empty()    ? args_from_positional(std::move(pos))
                       : pos.empty() ? ArgValues::kwargs(KwargsValues::from_pairs(std::move(kw)))
                                     : ArgValues::args_kwargs(
                                           std::move(pos), KwargsValues::from_pairs(std::move(kw)));
    --native_call_budget;
    CallOutcome o = call_value(fn, std::move(merged));
    ++native_call_budget;
    heap.release(fn);
    return o;
  }
  if (auto call = library_kind(heap_kind(d)).call) return call(*this, callee, std::move(args));
  if (std::holds_alternative<HostClassTypeData>(d)) {
    // The host makes its own objects: the run leaves with a "__call__" of the type.
    HostRequest r;
    r.name = "__call__";
    uint16_t code = static_string_from_text(r.name);
    if (code != kNotStatic) r.name_id = StringId{code};
    heap.inc_ref(callee);
    r.object = Value::ref(callee);
    r.args = std::move(args);
    return CallOutcome::host(CallOutcome::Kind::MethodCall, std::move(r));
  }
  if (auto* ef = std::get_if<ExternalFunctionData>(&d)) {
    HostRequest r;
    r.name = *ef->name;
    uint16_t code = static_string_from_text(r.name);
    if (code != kNotStatic) r.name_id = StringId{code};
    r.args = std::move(args);
    return CallOutcome::host(CallOutcome::Kind::ExternalCall, std::move(r));
  }
  std::string tn = type_name(Value::ref(callee));
  args.release(heap);
  return CallOutcome::err(type_error(fmt::format("'{}' object is not callable", tn)));
}

CallOutcome Vm::call_attr(Value receiver, StringId name, ArgValues args) {
  // A method call resolves and calls in one step: no bound-method object is made. The route
  // depends on the receiver's kind; the receiver's reference is released once the method
  // returned (a frame it pushed holds its own reference to an instance).
  CallOutcome o = CallOutcome::frame_pushed();
  switch (receiver.kind()) {
    case ValueKind::Ref: {
      HeapId id = receiver.as_ref();
      // dict.get under an int or str key: never the missing-key hook, whatever the dict's kind.
      if (name == sid(StaticString::Get) &&
          (args.form() == ArgValues::Form::One || args.form() == ArgValues::Form::Two) &&
          std::holds_alternative<DictData>(heap.get(id))) {
        SimpleKeyItem found = dict_get_simple(heap, interns, id, args.first());
        if (found.state != DirectFind::State::Undecided) {
          Value result = found.value;
          if (found.state == DirectFind::State::Missing) {
            result = args.form() == ArgValues::Form::Two ? args.second() : Value::none();
          } else if (args.form() == ArgValues::Form::Two) {
            heap.release(args.second());
          }
          heap.release(args.first());
          heap.release(receiver);
          return CallOutcome::value(result);
        }
      }
      std::string_view text = str_text(name);
      bool instance = std::holds_alternative<InstanceData>(heap.get(id));
      if (!instance && (text == "__enter__" || text == "__exit__")) {
        o = vm_call_context_method(*this, id, name, std::move(args));
      } else {
        o = vm_call_heap_method(*this, id, name, std::move(args));
      }
      heap.release(receiver);
      return o;
    }
    case ValueKind::InternString:
    case ValueKind::InternBytes:
      return vm_call_text_method(*this, receiver, name, std::move(args));
    case ValueKind::Builtin:
      if (Builtins b = receiver.as_builtin(); b.kind == Builtins::Kind::Type) {
        return vm_call_type_method(*this, b.type, name, std::move(args));
      }
      break;
    default:
      break;
  }
  // ints, floats, None, builtin functions, exception classes, user functions: no methods.
  std::string tn = type_name(receiver);
  args.release(heap);
  return CallOutcome::err(no_attribute_error_owned(std::move(tn), str_text(name)));
}

// ---- nested calls from native code ----

namespace {

// A plain function of known shape (no closure) given `n` (one or two) positional values and no
// keywords, as a sort key or a callback from native code mostly is: its frame is pushed with the
// values as its first locals, without the general call's dispatch and pack moves. Any other
// callee gives nothing and leaves the values untouched for the general call; a frame that cannot
// be pushed (the recursion limit) gives its error, the values released.
std::optional<std::expected<void, RunError>> enter_plain_from_native(Vm& vm, const Value& callee,
                                                                     Value* values, std::size_t n) {
  if (!callee.is(ValueKind::DefFunction)) return std::nullopt;
  FunctionId id = callee.as_function_id();
  const FunctionDef& def = function_def(*vm.functions, id);
  if (fast_call_shape(def) != FastCallShape::SimplePlain || def.fast_call_positional != n) {
    return std::nullopt;
  }
  std::size_t base = vm.stack.size();
  for (std::size_t i = 0; i < n; ++i) {
    vm.push(values[i]);
    values[i] = Value();
  }
  // The other locals start unbound (a function of this shape has at least its parameters).
  if (def.namespace_size > n) vm.stack.resize(base + def.namespace_size);
  auto pushed = vm.push_function_frame(id, *def.code, base, def.namespace_size);
  if (!pushed) [[unlikely]] {
    for (std::size_t i = base; i < vm.stack.size(); ++i) vm.heap.release(vm.stack[i]);
    vm.stack.resize(base);
  }
  return pushed;
}

// The one- and two-value packs of `call_from_native` in the plain entry's terms.
std::optional<std::expected<void, RunError>> enter_plain_from_native(Vm& vm, const Value& callee,
                                                                     ArgValues& args) {
  switch (args.form()) {
    case ArgValues::Form::One:
      return enter_plain_from_native(vm, callee, &args.first(), 1);
    case ArgValues::Form::Two: {
      Value values[2] = {args.first(), args.second()};
      auto entered = enter_plain_from_native(vm, callee, values, 2);
      // Taken values are gone from the pack; untaken ones are still its own.
      if (entered) args.first() = args.second() = Value();
      return entered;
    }
    default:
      return std::nullopt;
  }
}

// The nested-call budget taken for one call from native code and given back at its end.
class NativeCallScope {
 public:
  explicit NativeCallScope(uint8_t& budget) : budget_(budget) { --budget_; }
  NativeCallScope(const NativeCallScope&) = delete;
  NativeCallScope& operator=(const NativeCallScope&) = delete;
  ~NativeCallScope() { ++budget_; }

 private:
  uint8_t& budget_;
};

RunError native_call_budget_error() {
  return ResourceError::recursion(kNativeCallBudget, kNativeCallBudget).to_run_error();
}

}  // namespace

// The traceback entry of the frame that called native code, added to an error that left the
// nested run (vm/frames.cpp, beside the unwinding that adds the other entries).
void add_native_caller_traceback(Vm& vm, RunError& err);

namespace {

// One exit of `Vm::run_native_call`'s nested loop other than its first return: the call's
// result once it ended, nothing when the loop runs on (a host name answered, a refusal caught
// by a handler inside the call).
[[gnu::noinline]] std::optional<std::expected<Value, RunError>> native_exit_step(
    Vm& vm, std::string_view caller, std::size_t saved_instruction, FrameExit x) {
  switch (x.kind) {
    case FrameExit::Kind::Return:
      vm.instruction_start = saved_instruction;
      return x.value;
    case FrameExit::Kind::Error:
      vm.instruction_start = saved_instruction;
      add_native_caller_traceback(vm, *x.error);
      return std::unexpected(std::move(*x.error));
    case FrameExit::Kind::NameLookup:
      if (x.request && x.request->answer) {
        vm.push(*x.request->answer);
        x.request->answer.reset();
        x.drop_with_heap(vm.heap);
        return std::nullopt;
      }
      [[fallthrough]];
    default: {
      RunError e = frame_exit_unsupported_error(vm.heap, vm.interns, caller, std::move(x));
      auto r = vm.unwind_exception(std::move(e), std::nullopt);
      if (!r) {
        vm.instruction_start = saved_instruction;
        add_native_caller_traceback(vm, r.error());
        return std::unexpected(std::move(r.error()));
      }
      return std::nullopt;
    }
  }
}

// The running frame, just pushed by native code, run in a nested loop to its return; anything
// that needs the host is refused with an error naming `caller` (see `Vm::run_native_call`).
// Inline where native code calls program code for many items.
[[gnu::always_inline]] inline std::expected<Value, RunError> run_to_native_return(
    Vm& vm, std::string_view caller) {
  vm.frame.marked_for_return = true;
  std::size_t saved_instruction = vm.instruction_start;
  while (true) {
    FrameExit x = vm.run();
    // A frame that runs to its return, the common end, is taken here, out of the general step.
    if (x.kind == FrameExit::Kind::Return) [[likely]] {
      vm.instruction_start = saved_instruction;
      return x.value;
    }
    if (auto done = native_exit_step(vm, caller, saved_instruction, std::move(x))) {
      return std::move(*done);
    }
  }
}

}  // namespace

std::expected<Value, RunError> Vm::call_from_native(std::string_view caller, Value callee,
                                                    ArgValues&& args) {
  if (native_call_budget == 0) {
    args.release(heap);
    return std::unexpected(native_call_budget_error());
  }
  NativeCallScope scope(native_call_budget);
  if (auto entered = enter_plain_from_native(*this, callee, args)) {
    if (!*entered) return std::unexpected(std::move(entered->error()));
    return run_native_call(caller);
  }
  return call_value_from_native(caller, callee, std::move(args));
}

namespace {

// A call from native code of a plain function of one parameter (`def`, checked by the caller):
// the argument (consumed) becomes its first local and the frame is written in place, as the
// dispatch loop enters such a call, then runs to its return.
[[gnu::always_inline]] inline std::expected<Value, RunError> run_plain_one_from_native(
    Vm& vm, std::string_view caller, FunctionId id, const FunctionDef& def, Value arg) {
  if (vm.native_call_budget == 0) [[unlikely]] {
    vm.heap.release(arg);
    return std::unexpected(native_call_budget_error());
  }
  NativeCallScope scope(vm.native_call_budget);
  std::size_t base = vm.stack.size();
  vm.push(arg);
  // The other locals start unbound.
  if (def.namespace_size > 1) vm.stack.resize(base + def.namespace_size);
  if (!vm.push_counted_frame(id, *def.code, base, def.namespace_size)) [[unlikely]] {
    // The refusal (the recursion or memory limit) has released the namespace.
    auto pushed = vm.push_function_frame(id, *def.code, base, def.namespace_size);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return run_to_native_return(vm, caller);
}

// The function `callee` is when it is a plain function of one parameter (a sort or min/max key
// mostly); null otherwise.
[[gnu::always_inline]] inline const FunctionDef* plain_one_parameter(const Vm& vm,
                                                                     const Value& callee) {
  if (!callee.is(ValueKind::DefFunction)) return nullptr;
  const FunctionDef& def = function_def(*vm.functions, callee.as_function_id());
  if (fast_call_shape(def) != FastCallShape::SimplePlain || def.fast_call_positional != 1) {
    return nullptr;
  }
  return &def;
}

}  // namespace

std::expected<Value, RunError> Vm::call_one_from_native(std::string_view caller,
                                                        const Value& callee, Value arg) {
  if (const FunctionDef* def = plain_one_parameter(*this, callee)) {
    return run_plain_one_from_native(*this, caller, callee.as_function_id(), *def, arg);
  }
  if (native_call_budget == 0) [[unlikely]] {
    heap.release(arg);
    return std::unexpected(native_call_budget_error());
  }
  NativeCallScope scope(native_call_budget);
  return call_value_from_native(caller, callee, ArgValues::one(arg));
}

std::expected<void, RunError> call_keys_from_native(
    Vm& vm, std::string_view caller, const Value& callee, std::span<const Value> items,
    std::vector<Value>& keys, const std::function<std::expected<void, RunError>()>& deadline) {
  // The callee's shape is tested once for the whole sort (a function's shape never changes).
  const FunctionDef* plain = plain_one_parameter(vm, callee);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % 64 == 63) {
      if (auto d = deadline(); !d) return std::unexpected(std::move(d.error()));
    }
    Value item = vm.heap.clone_value(items[i]);
    auto k = plain ? run_plain_one_from_native(vm, caller, callee.as_function_id(), *plain, item)
                   : vm.call_one_from_native(caller, callee, item);
    if (!k) return std::unexpected(std::move(k.error()));
    keys.push_back(*k);
  }
  return {};
}

std::expected<Value, RunError> Vm::call_value_from_native(std::string_view caller, Value callee,
                                                          ArgValues&& args) {
  CallOutcome o = call_value(callee, std::move(args));
  switch (o.kind()) {
    case CallOutcome::Kind::Value:
      return o.val();
    case CallOutcome::Kind::Err:
      return std::unexpected(o.take_error());
    case CallOutcome::Kind::FramePushed:
      return run_native_call(caller);
    case CallOutcome::Kind::NameLookup:
      if (o.request() && o.request()->answer) {
        Value a = *o.request()->answer;
        o.request()->answer.reset();
        o.drop(heap);
        return a;
      }
      [[fallthrough]];
    default:
      return std::unexpected(call_outcome_unsupported_error(heap, interns, caller, std::move(o)));
  }
}

std::expected<Value, RunError> Vm::run_native_call(std::string_view caller) {
  return run_to_native_return(*this, caller);
}

RunError call_outcome_unsupported_error(Heap& heap, const Interns& interns, std::string_view caller,
                                        CallOutcome outcome) {
  std::string text;
  ExcType kind = ExcType::NotImplementedError;
  auto& r = outcome.request();
  switch (outcome.kind()) {
    case CallOutcome::Kind::ExternalCall:
      text = fmt::format("{}: external function '{}' is not yet supported in this context", caller,
                         r->name);
      break;
    case CallOutcome::Kind::OsCall:
      text =
          fmt::format("{}: OS function '{}' is not yet supported in this context", caller, r->name);
      break;
    case CallOutcome::Kind::MethodCall:
      text =
          fmt::format("{}: method call '{}' is not yet supported in this context", caller, r->name);
      break;
    case CallOutcome::Kind::AwaitValue:
      text = fmt::format("{}: awaiting a value is not yet supported in this context", caller);
      break;
    case CallOutcome::Kind::NameLookup:
      kind = ExcType::AttributeError;
      text = r->is_type_object
                 ? fmt::format("type object '{}' has no attribute '{}'", r->name, r->attr_name)
                 : fmt::format("'{}' object has no attribute '{}'", r->name, r->attr_name);
      break;
    default:
      throw InternalFault("completed calls are handled above");
  }
  (void)interns;
  outcome.drop(heap);
  return RunError::exc(kind, std::move(text));
}

RunError frame_exit_unsupported_error(Heap& heap, const Interns& interns, std::string_view caller,
                                      FrameExit exit) {
  std::string text;
  ExcType kind = ExcType::NotImplementedError;
  switch (exit.kind) {
    case FrameExit::Kind::ExternalCall:
      text = fmt::format("{}: external function '{}' is not yet supported in this context", caller,
                         exit.request->name);
      break;
    case FrameExit::Kind::OsCall:
      text = fmt::format("{}: OS function '{}' is not yet supported in this context", caller,
                         exit.request->name);
      break;
    case FrameExit::Kind::MethodCall:
      text = fmt::format("{}: method call '{}' is not yet supported in this context", caller,
                         exit.request->name);
      break;
    case FrameExit::Kind::ResolveFutures:
      text =
          fmt::format("{}: resolving async futures is not yet supported in this context", caller);
      break;
    case FrameExit::Kind::NameLookup:
      kind = ExcType::AttributeError;
      text = exit.request->is_type_object
                 ? fmt::format("type object '{}' has no attribute '{}'", exit.request->name,
                               exit.request->attr_name)
                 : fmt::format("'{}' object has no attribute '{}'", exit.request->name,
                               exit.request->attr_name);
      break;
    case FrameExit::Kind::GlobalLookup: {
      exit.drop_with_heap(heap);
      return RunError::exc(ExcType::NameError, name_error(interns.get_str(exit.global_name)).arg);
    }
    default:
      throw InternalFault("return exits are handled above");
  }
  exit.drop_with_heap(heap);
  return RunError::exc(kind, std::move(text));
}

// ---- call opcodes ----

namespace {

// `cls(a1..an)` where the class's own `__init__` is a plain user function taking exactly the
// new instance and the n arguments: [cls, a1..an] on the stack becomes [instance, instance,
// a1..an], the second instance and the arguments the `__init__` frame's first locals, and the
// first what the call leaves once `__init__` returned None (as the general path arranges it).
// Nothing when the class is of another shape or the instance cannot be allocated (the general
// path then reports that).
std::optional<CallOutcome> construct_in_place(Vm& vm, HeapId cls, uint8_t n) {
  std::optional<Value> init = class_init(vm.heap, cls, vm.interns,
                                         &attr_hint(vm.frame.bytecode + vm.instruction_start).cls);
  if (!init) return std::nullopt;
  if (!init->is(ValueKind::DefFunction)) {
    vm.heap.release(*init);
    return std::nullopt;
  }
  FunctionId id = init->as_function_id();
  const FunctionDef& def = function_def(*vm.functions, id);
  if (fast_call_shape(def) != FastCallShape::SimplePlain ||
      def.fast_call_positional != std::size_t{n} + 1) {
    return std::nullopt;
  }
  vm.heap.inc_ref(cls);
  auto inst =
      vm.heap.alloc(InstanceData{std::make_unique<InstanceRecord>(InstanceRecord{{}, cls, {}})});
  if (!inst) {
    vm.heap.dec_ref(cls);
    return std::nullopt;
  }
  std::size_t base = vm.stack.size() - n - 1;
  vm.stack.push_back(Value());
  Value* slots = vm.stack.data() + base;
  for (std::size_t i = n; i >= 1; --i) slots[i + 1] = slots[i];
  // The class's slot gives its count back; the instance's first count stays there.
  Value callee = slots[0];
  slots[0] = Value::ref(*inst);
  vm.heap.inc_ref(*inst);
  slots[1] = Value::ref(*inst);
  vm.heap.release(callee);
  vm.stack.resize(base + 1 + def.namespace_size);
  CallOutcome entered = enter_function_frame(vm, id, *def.code, base + 1, def.namespace_size);
  if (entered.kind() == CallOutcome::Kind::FramePushed) vm.frame.init_frame = true;
  return entered;
}

// A closure over a plain function taking exactly the n arguments (no defaults, no starred or
// keyword-only parameters): [closure, a1..an] on the stack becomes the new frame's namespace
// where it lies, the arguments its first locals, its cells made and the captured cells shared
// as binding would place them (`prepare_namespace`). Nothing for any other shape.
[[gnu::noinline]] std::optional<CallOutcome> call_closure_in_place(Vm& vm, const ClosureData& c,
                                                                   uint8_t n) {
  const FunctionDef& def = function_def(*vm.functions, c.function);
  const Signature& s = def.signature;
  std::size_t params = (s.posonly ? s.posonly->size() : 0) + (s.args ? s.args->size() : 0);
  if (def.is_async || s.var_args || s.var_kwargs || (s.kwonly && !s.kwonly->empty()) ||
      s.posonly_defaults != 0 || s.arg_defaults != 0 || params != n) {
    return std::nullopt;
  }
  std::size_t base = vm.stack.size() - n - 1;
  Value callee = vm.stack[base];
  Value* slots = vm.stack.data() + base;
  for (std::size_t i = 0; i < n; ++i) slots[i] = slots[i + 1];
  slots[n] = Value();
  vm.stack.resize(base + def.namespace_size);
  // The closure's reference keeps its cells alive until the frame holds its own.
  prepare_namespace(vm, def, c.cells, vm.stack, base);
  vm.heap.release(callee);
  return enter_function_frame(vm, c.function, *def.code, base, def.namespace_size);
}

// range(stop), range(start, stop) or range(start, stop, step) with the n arguments on top of the
// stack and `below` values under them that the call takes as well (the callee, an immediate
// value): of ints and a step other than zero, the range is made at once, as the builtin makes it
// (the operands need no release); anything else is left to the general call.
[[gnu::always_inline]] inline std::optional<CallOutcome> range_at_once(Vm& vm, uint8_t n,
                                                                       std::size_t below) {
  if (n == 0 || n > 3) return std::nullopt;
  std::size_t top = vm.stack.size();
  const Value* args = vm.stack.data() + (top - n);
  RangeData r;
  for (std::size_t i = 0; i < n; ++i) {
    if (!args[i].is(ValueKind::Int)) return std::nullopt;
  }
  if (n == 1) {
    r.stop = args[0].as_int();
  } else {
    r.start = args[0].as_int();
    r.stop = args[1].as_int();
    if (n == 3) r.step = args[2].as_int();
  }
  if (r.step == 0) return std::nullopt;
  vm.cut_stack(top - n - below);
  auto id = vm.heap.alloc_range(r);
  if (!id) return CallOutcome::err(id.error().to_run_error());
  return CallOutcome::value(Value::ref(*id));
}

// CallBuiltinType of range: its arguments alone on the stack.
[[gnu::noinline]] CallOutcome call_range_type(Vm& vm, uint8_t n) {
  if (vm.stack.size() >= n) {
    if (std::optional<CallOutcome> o = range_at_once(vm, n, 0)) return std::move(*o);
  }
  return CallOutcome::from(vm_call_builtin_type(vm, Type::of(TypeKind::Range), vm.pop_args(n)));
}

}  // namespace

CallOutcome op_call_function(Vm& vm, uint8_t n) {
  Value callee = vm.peek(n);
  if (callee.is(ValueKind::DefFunction)) {
    FunctionId id = callee.as_function_id();
    const FunctionDef& def = function_def(*vm.functions, id);
    FastCallShape shape = fast_call_shape(def);
    if (shape != FastCallShape::NotSimple && def.fast_call_positional == n) {
      std::size_t base = vm.stack.size() - n - 1;
      if (shape == FastCallShape::SimplePlain) {
        // The arguments slide down over the callee's slot and become the first locals; the
        // slot they leave at the top is unbound again.
        Value* slots = vm.stack.data() + base;
        for (std::size_t i = 0; i < n; ++i) slots[i] = slots[i + 1];
        slots[n] = Value();
        vm.stack.resize(base + def.namespace_size);
        return enter_function_frame(vm, id, *def.code, base, def.namespace_size);
      }
      std::vector<Value> ns(vm.stack.begin() + static_cast<std::ptrdiff_t>(base + 1),
                            vm.stack.end());
      vm.stack.resize(base);
      prepare_namespace(vm, def, {}, ns, 0);
      auto co = vm.heap.alloc(CoroutineData{id, std::move(ns), nullptr});
      if (!co) return CallOutcome::err(co.error().to_run_error());
      return CallOutcome::value(Value::ref(*co));
    }
  }
  if (callee.is(ValueKind::Builtin)) {
    // A builtin value is its kind and member code alone, so equal bits name the same builtin.
    static constexpr Value kType = Value::builtin(Builtins::of_function(BuiltinFunction::Type));
    static constexpr Value kRange = Value::builtin(Builtins::of_type(Type::of(TypeKind::Range)));
    if (n == 1 && same_value_bits(callee, kType)) {
      // type(x): the type of x, without an argument pack (as the builtin answers it).
      Value arg = vm.pop();
      vm.stack.pop_back();  // the builtin: an immediate value
      Value t = type_of_value(vm, arg);
      vm.heap.release(arg);
      return CallOutcome::value(t);
    }
    if (same_value_bits(callee, kRange)) {
      if (std::optional<CallOutcome> o = range_at_once(vm, n, 1)) return std::move(*o);
    }
    // len(x) through a name a function reads at run time: answered as the builtin call
    // instruction answers it.
    static constexpr Value kLen = Value::builtin(Builtins::of_function(BuiltinFunction::Len));
    if (n == 1 && same_value_bits(callee, kLen)) {
      if (std::optional<Value> r = vm_len_at_once(vm)) {
        vm.stack.pop_back();  // the builtin: an immediate value
        return CallOutcome::value(*r);
      }
    }
  }
  if (callee.is_ref()) {
    const HeapData& d = vm.heap.get(callee.as_ref());
    if (std::holds_alternative<ClassData>(d)) {
      if (auto o = construct_in_place(vm, callee.as_ref(), n)) return std::move(*o);
    } else if (const auto* c = std::get_if<ClosureData>(&d)) {
      if (auto o = call_closure_in_place(vm, *c, n)) return std::move(*o);
    }
  }
  ArgValues args = vm.pop_args(n);
  callee = vm.pop();
  CallOutcome o = vm.call_value(callee, std::move(args));
  vm.heap.release(callee);
  return o;
}

namespace {

ArgValues keyword_args(std::vector<Value> pos, std::vector<StringId> names,
                       std::vector<Value> vals) {
  std::vector<std::pair<StringId, Value>> pairs;
  pairs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) pairs.emplace_back(names[i], vals[i]);
  if (pairs.empty()) return args_from_positional(std::move(pos));
  KwargsValues kw = KwargsValues::from_names(std::move(pairs));
  if (pos.empty()) return ArgValues::kwargs(std::move(kw));
  return ArgValues::args_kwargs(std::move(pos), std::move(kw));
}

}  // namespace

CallOutcome op_call_function_kw(Vm& vm, uint8_t pos, std::vector<StringId> names) {
  std::vector<Value> vals = vm.drain_stack_top(names.size());
  std::vector<Value> positional = vm.drain_stack_top(pos);
  Value callee = vm.pop();
  CallOutcome o =
      vm.call_value(callee, keyword_args(std::move(positional), std::move(names), std::move(vals)));
  vm.heap.release(callee);
  return o;
}

CallOutcome op_call_attr(Vm& vm, StringId name, uint8_t n) {
  // A plain user function found on an instance's class, taking exactly the receiver and the n
  // arguments: the receiver's slot and the arguments above it already are the new frame's first
  // locals, in order, so the frame starts on them where they lie (what binding would build).
  Value receiver = vm.peek(n);
  const HeapData* d = receiver.is_ref() ? &vm.heap.get(receiver.as_ref()) : nullptr;
  if (d && std::holds_alternative<InstanceData>(*d)) {
    auto m = instance_member(vm.heap, vm.interns, receiver.as_ref(), name,
                             &attr_hint(vm.frame.bytecode + vm.instruction_start));
    if (m && m->from_class && m->value.is(ValueKind::DefFunction)) {
      FunctionId id = m->value.as_function_id();
      const FunctionDef& def = function_def(*vm.functions, id);
      if (fast_call_shape(def) == FastCallShape::SimplePlain &&
          def.fast_call_positional == std::size_t{n} + 1) {
        std::size_t base = vm.stack.size() - n - 1;
        vm.stack.resize(base + def.namespace_size);
        return enter_function_frame(vm, id, *def.code, base, def.namespace_size);
      }
    }
  } else if (std::optional<CallOutcome> o = call_attr_shortcut(vm, name, n)) {
    // Methods of lists, sets, strs and modules answered without the general call.
    return std::move(*o);
  }
  ArgValues args = vm.pop_args(n);
  receiver = vm.pop();
  return vm.call_attr(receiver, name, std::move(args));
}

CallOutcome op_call_attr_kw(Vm& vm, StringId name, uint8_t pos, std::vector<StringId> names) {
  std::vector<Value> vals = vm.drain_stack_top(names.size());
  std::vector<Value> positional = vm.drain_stack_top(pos);
  Value receiver = vm.pop();
  return vm.call_attr(receiver, name,
                      keyword_args(std::move(positional), std::move(names), std::move(vals)));
}

CallOutcome op_call_extended(Vm& vm, bool has_kwargs, std::optional<StringId> method) {
  std::string_view which = method ? "CallAttrExtended" : "CallFunctionExtended";
  std::optional<Value> kwargs;
  if (has_kwargs) kwargs = vm.pop();
  Value tuple = vm.pop();
  Value callee = vm.pop();
  auto unreachable = [&](std::string_view what) {
    return InternalFault(
        fmt::format("internal error: entered unreachable code: {}: {}", which, what));
  };
  if (!tuple.is_ref()) throw unreachable("args_tuple must be a Ref");
  const auto* t = std::get_if<TupleData>(&vm.heap.get(tuple.as_ref()));
  if (!t) throw unreachable("args_tuple must be a Tuple");
  std::vector<Value> pos;
  for (Value v : t->items.span()) pos.push_back(vm.heap.clone_value(v));
  ArgValues args;
  if (kwargs) {
    if (!kwargs->is_ref()) throw unreachable("kwargs must be a Ref");
    const auto* d = std::get_if<DictData>(&vm.heap.get(kwargs->as_ref()));
    if (!d) throw unreachable("kwargs must be a Dict");
    if (d->dict.live > 0) {
      std::vector<KwargsValues::DictEntry> entries;
      for (const DictEntry& e : d->dict.entries) {
        if (e.key.is_undefined()) continue;
        entries.push_back({vm.heap.clone_value(e.key), vm.heap.clone_value(e.value), e.hash});
      }
      KwargsValues kw = KwargsValues::from_dict(std::move(entries), {});
      args = pos.empty() ? ArgValues::kwargs(std::move(kw))
                         : ArgValues::args_kwargs(std::move(pos), std::move(kw));
    } else if (!pos.empty()) {
      args = ArgValues::args_kwargs(std::move(pos), KwargsValues());
    }
    vm.heap.release(*kwargs);
  } else {
    args = args_from_positional(std::move(pos));
  }
  CallOutcome o = CallOutcome::frame_pushed();
  if (method) {
    o = vm.call_attr(callee, *method, std::move(args));
  } else {
    o = vm.call_value(callee, std::move(args));
    vm.heap.release(callee);
  }
  vm.heap.release(tuple);
  return o;
}

CallOutcome op_call_builtin_function(Vm& vm, uint8_t id, uint8_t n) {
  if (id >= kBuiltinFunctionCount) throw InternalFault("CallBuiltinFunction: invalid builtin_id");
  if (id == static_cast<uint8_t>(BuiltinFunction::Len) && n == 1 && !vm.stack.empty()) {
    if (std::optional<Value> r = vm_len_at_once(vm)) return CallOutcome::value(*r);
  }
  return vm_call_builtin_function(vm, static_cast<BuiltinFunction>(id), vm.pop_args(n));
}

CallOutcome op_call_builtin_type(Vm& vm, uint8_t index, uint8_t n) {
  static constexpr TypeKind kTypes[] = {
      TypeKind::Bool,  TypeKind::Int,   TypeKind::Float,    TypeKind::Str,  TypeKind::Bytes,
      TypeKind::List,  TypeKind::Tuple, TypeKind::Dict,     TypeKind::Set,  TypeKind::FrozenSet,
      TypeKind::Range, TypeKind::Slice, TypeKind::Iterator, TypeKind::Path,
  };
  if (index >= 14) throw InternalFault("CallBuiltinType: invalid type_id");
  if (kTypes[index] == TypeKind::Range) return call_range_type(vm, n);
  return CallOutcome::from(vm_call_builtin_type(vm, Type::of(kTypes[index]), vm.pop_args(n)));
}

// ---- function objects ----

VmStatus op_make_function(Vm& vm, uint16_t id, uint8_t d) {
  if (d == 0) {
    vm.push(Value::def_function(FunctionId{id}));
    return {};
  }
  std::vector<Value> defaults = vm.drain_stack_top(d);
  auto f = vm.heap.alloc(FunctionDefaultsData{FunctionId{id}, std::move(defaults)});
  if (!f) return std::unexpected(f.error().to_run_error());
  vm.push(Value::ref(*f));
  return {};
}

VmStatus op_make_closure(Vm& vm, uint16_t id, uint8_t d, uint8_t c) {
  std::vector<Value> cell_values = vm.drain_stack_top(c);
  std::vector<Value> defaults = vm.drain_stack_top(d);
  std::vector<HeapId> cells;
  for (Value v : cell_values) cells.push_back(v.as_ref());
  auto f = vm.heap.alloc(ClosureData{FunctionId{id}, std::move(cells), std::move(defaults)});
  if (!f) return std::unexpected(f.error().to_run_error());
  vm.push(Value::ref(*f));
  return {};
}

VmStatus op_check_exc_match(Vm& vm) {
  Value c = vm.pop();
  Value e = vm.peek();
  std::optional<ExcType> raised;
  if (e.is_ref()) {
    if (auto* x = std::get_if<ExceptionObjData>(&vm.heap.get(e.as_ref()))) raised = x->exc.exc_type;
  }
  auto class_of = [](const Value& v) -> std::optional<ExcType> {
    if (v.is(ValueKind::Builtin) && v.as_builtin().kind == Builtins::Kind::ExcType) {
      return v.as_builtin().exc_type;
    }
    return std::nullopt;
  };
  std::vector<Value> classes;
  if (auto k = class_of(c)) {
    classes.push_back(c);
  } else if (c.is_ref() && std::holds_alternative<TupleData>(vm.heap.get(c.as_ref()))) {
    for (Value v : std::get<TupleData>(vm.heap.get(c.as_ref())).items.span()) classes.push_back(v);
  } else {
    vm.heap.release(c);
    return std::unexpected(
        type_error("catching classes that do not inherit from BaseException is not allowed"));
  }
  bool match = false;
  for (Value k : classes) {
    auto kind = class_of(k);
    if (!kind) {
      vm.heap.release(c);
      return std::unexpected(
          type_error("catching classes that do not inherit from BaseException is not allowed"));
    }
    if (raised && exc_is_subclass_of(*raised, *kind)) match = true;
  }
  vm.heap.release(c);
  vm.push(Value::from_bool(match));
  return {};
}

}  // namespace qor::interp
