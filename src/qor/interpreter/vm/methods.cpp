// Method calls on objects: the per-kind operations that `Vm::call_attr` routes to. Containers
// answer through their own method tables; modules, user classes, instances, host objects and
// host classes call what they hold; the builtin type objects offer their alternate
// constructors; every other kind has no methods. The str methods here are the machine's own
// (join, split, upper, lower, strip, replace, startswith, endswith) until the text module
// answers them.

#include <fmt/format.h>

#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/embed/os_call.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/collections/namedtuple.hpp"
#include "qor/interpreter/modules/io/open_file.hpp"
#include "qor/interpreter/modules/pathlib/path_methods.hpp"
#include "qor/interpreter/protocol/attribute.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/interpreter/types/set.hpp"
#include "qor/interpreter/types/tuple.hpp"
#include "qor/interpreter/vm/handlers.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string msg) { return RunError::exc(ExcType::TypeError, std::move(msg)); }

std::vector<Value> positional(ArgValues& args) {
  std::vector<Value> v;
  for (std::size_t i = 0; i < args.positional_count(); ++i) v.push_back(args.positional(i));
  return v;
}

struct Call {
  Vm& vm;
  std::string qual;  // "list.append"
  std::vector<Value> pos;
  std::optional<CallOutcome> refused;

  Call(Vm& m, std::string q, ArgValues& args) : vm(m), qual(std::move(q)) {
    if (args.keyword_count() > 0) {
      args.release(vm.heap);
      refused = CallOutcome::err(type_error(fmt::format("{}() takes no keyword arguments", qual)));
      return;
    }
    pos = positional(args);
    args = ArgValues();
  }
  ~Call() {
    for (Value v : pos) vm.heap.release(v);
  }
  // The count check of methods taking between lo and hi arguments.
  std::optional<CallOutcome> count(std::size_t lo, std::size_t hi) {
    if (pos.size() >= lo && pos.size() <= hi) return std::nullopt;
    if (lo == hi && lo == 1) {
      return CallOutcome::err(
          type_error(fmt::format("{}() takes exactly one argument ({} given)", qual, pos.size())));
    }
    if (lo == hi && lo == 0) {
      return CallOutcome::err(
          type_error(fmt::format("{}() takes no arguments ({} given)", qual, pos.size())));
    }
    if (pos.size() > hi) {
      return CallOutcome::err(type_error(fmt::format("{} expected at most {} argument{}, got {}",
                                                     qual, hi, hi == 1 ? "" : "s", pos.size())));
    }
    return CallOutcome::err(type_error(fmt::format("{} expected at least {} argument{}, got {}",
                                                   qual, lo, lo == 1 ? "" : "s", pos.size())));
  }
  Value take(std::size_t i) {
    Value v = pos[i];
    pos[i] = Value();
    return v;
  }
};

CallOutcome str_method(Vm& vm, std::string text, std::string_view name, ArgValues& args) {
  Call c(vm, fmt::format("str.{}", name), args);
  if (c.refused) return std::move(*c.refused);
  auto arg_text = [&](std::size_t i) -> std::optional<std::string> {
    if (auto t = vm_str_view(vm, c.pos[i])) return std::string(*t);
    return std::nullopt;
  };
  auto must_str = [&](std::size_t i) {
    return CallOutcome::err(type_error(fmt::format("must be str, not {}", vm.type_name(c.pos[i]))));
  };
  if (name == "join") {
    if (auto e = c.count(1, 1)) return std::move(*e);
    auto items = vm_collect(vm, c.pos[0]);
    if (!items) return CallOutcome::err(std::move(items.error()));
    std::string out;
    std::optional<CallOutcome> bad;
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto t = vm_str_view(vm, (*items)[i]);
      if (!t && !bad) {
        bad = CallOutcome::err(type_error(fmt::format(
            "sequence item {}: expected str instance, {} found", i, vm.type_name((*items)[i]))));
      }
      if (t && !bad) {
        if (i) out += text;
        out += *t;
      }
    }
    for (Value v : *items) vm.heap.release(v);
    if (bad) return std::move(*bad);
    return CallOutcome::from(vm_text_value(vm, out));
  }
  if (name == "upper" || name == "lower") {
    if (auto e = c.count(0, 0)) return std::move(*e);
    for (char& ch : text) {
      ch = static_cast<char>(name == "upper" ? std::toupper(static_cast<unsigned char>(ch))
                                             : std::tolower(static_cast<unsigned char>(ch)));
    }
    return CallOutcome::from(vm_text_value(vm, text));
  }
  if (name == "strip") {
    if (auto e = c.count(0, 0)) return std::move(*e);
    std::size_t b = text.find_first_not_of(" \t\n\r\v\f");
    std::size_t e = text.find_last_not_of(" \t\n\r\v\f");
    return CallOutcome::from(
        vm_text_value(vm, b == std::string::npos ? "" : text.substr(b, e - b + 1)));
  }
  if (name == "startswith" || name == "endswith") {
    if (auto e = c.count(1, 1)) return std::move(*e);
    auto t = arg_text(0);
    if (!t) return must_str(0);
    bool r = name == "startswith" ? text.starts_with(*t) : text.ends_with(*t);
    return CallOutcome::value(Value::from_bool(r));
  }
  if (name == "replace") {
    if (auto e = c.count(2, 2)) return std::move(*e);
    auto a = arg_text(0);
    auto b = arg_text(1);
    if (!a) return must_str(0);
    if (!b) return must_str(1);
    std::string out;
    if (a->empty()) {
      out = *b;
      for (char ch : text) {
        out += ch;
        out += *b;
      }
    } else {
      std::size_t at = 0;
      while (true) {
        std::size_t hit = text.find(*a, at);
        if (hit == std::string::npos) break;
        out.append(text, at, hit - at);
        out += *b;
        at = hit + a->size();
      }
      out.append(text, at);
    }
    return CallOutcome::from(vm_text_value(vm, out));
  }
  if (name == "split") {
    if (auto e = c.count(0, 1)) return std::move(*e);
    std::vector<std::string> parts;
    if (c.pos.empty() || c.pos[0].is(ValueKind::None)) {
      std::size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) parts.push_back(text.substr(i, j - i));
        i = j;
      }
    } else {
      auto sep = arg_text(0);
      if (!sep) return must_str(0);
      if (sep->empty())
        return CallOutcome::err(RunError::exc(ExcType::ValueError, "empty separator"));
      std::size_t at = 0;
      while (true) {
        std::size_t hit = text.find(*sep, at);
        if (hit == std::string::npos) break;
        parts.push_back(text.substr(at, hit - at));
        at = hit + sep->size();
      }
      parts.push_back(text.substr(at));
    }
    std::vector<Value> out;
    for (const std::string& p : parts) {
      auto v = vm_text_value(vm, p);
      if (!v) {
        for (Value x : out) vm.heap.release(x);
        return CallOutcome::err(std::move(v.error()));
      }
      out.push_back(*v);
    }
    return CallOutcome::from(vm_new_list(vm, std::move(out)));
  }
  return CallOutcome::err(no_attribute_error_owned("str", name));
}

// ---- calling what an object holds ----

// Calls a value found in a namespace (borrowed) with the arguments as they are.
CallOutcome call_found(Vm& vm, Value found, ArgValues args) {
  Value f = vm.heap.clone_value(found);
  CallOutcome o = vm.call_value(f, std::move(args));
  vm.heap.release(f);
  return o;
}

// The value a namespace binds to the name's text, borrowed.
std::optional<Value> ns_find(Vm& vm, const DictRecord& ns, StringId name) {
  auto pos = dict_find_str(ns, vm.str_text(name), intern_str_stored_hash(name, vm.interns), vm.heap,
                           vm.interns);
  if (!pos) return std::nullopt;
  return ns.entries[*pos].value;
}

CallOutcome attr_error(Vm& vm, RunError e, ArgValues& args) {
  args.release(vm.heap);
  return CallOutcome::err(std::move(e));
}

CallOutcome module_call(Vm& vm, HeapId module, StringId name, ArgValues args) {
  const ModuleRecord& rec = *std::get<ModuleData>(vm.heap.get(module)).rec;
  if (auto v = ns_find(vm, rec.ns, name)) return call_found(vm, *v, std::move(args));
  // Like every missing-method error, it hides the caret of the calling line.
  return attr_error(vm,
                    RunError::exc(ExcType::AttributeError,
                                  fmt::format("module '{}' has no attribute '{}'",
                                              vm.str_text(rec.name), vm.str_text(name)),
                                  true),
                    args);
}

CallOutcome class_call(Vm& vm, HeapId cls, StringId name, ArgValues args) {
  std::string_view text = vm.str_text(name);
  if (text == "__name__") {
    // The class name is a str, and calling it fails as calling any str fails.
    auto s = vm_text_value(vm, class_name(vm.heap, cls, vm.interns));
    if (!s) return attr_error(vm, std::move(s.error()), args);
    CallOutcome o = vm.call_value(*s, std::move(args));
    vm.heap.release(*s);
    return o;
  }
  if (auto v = ns_find(vm, std::get<ClassData>(vm.heap.get(cls)).rec->ns, name)) {
    return call_found(vm, *v, std::move(args));
  }
  return attr_error(vm, attribute_error_for_type(class_name(vm.heap, cls, vm.interns), text), args);
}

CallOutcome instance_call(Vm& vm, HeapId instance, StringId name, ArgValues args) {
  if (auto v = ns_find(vm, std::get<InstanceData>(vm.heap.get(instance)).rec->attrs, name)) {
    return call_found(vm, *v, std::move(args));
  }
  HeapId cls = instance_class(vm.heap, instance);
  if (auto v = class_lookup_str(vm.heap, cls, vm.str_text(name), vm.interns)) {
    Value f = vm.heap.clone_value(*v);
    CallOutcome o = vm_call_with_self(vm, f, instance, std::move(args));
    vm.heap.release(f);
    return o;
  }
  if (vm.str_text(name) == "__class__") {
    vm.heap.inc_ref(cls);
    CallOutcome o = vm.call_value(Value::ref(cls), std::move(args));
    vm.heap.release(Value::ref(cls));
    return o;
  }
  return attr_error(
      vm, no_attribute_error_owned(class_name(vm.heap, cls, vm.interns), vm.str_text(name)), args);
}

// A host object or host class: a value it holds is called here; any other public name is the
// host's to answer, with the name and arguments passed on exactly as the program gave them.
CallOutcome host_call(Vm& vm, HeapId id, StringId name, ArgValues args) {
  const HeapData& d = vm.heap.get(id);
  bool of_class = std::holds_alternative<HostClassTypeData>(d);
  const DictRecord& attrs =
      of_class ? std::get<HostClassTypeData>(d).rec->ns : std::get<HostClassData>(d).rec->attrs;
  if (auto v = ns_find(vm, attrs, name)) return call_found(vm, *v, std::move(args));
  std::string_view text = vm.str_text(name);
  if (!text.empty() && text[0] == '_') {
    HeapId type = of_class ? id : std::get<HostClassData>(d).rec->class_type;
    std::string cname(heap_name_text(host_class_type(vm.heap, type).name, vm.interns));
    return attr_error(
        vm,
        of_class ? attribute_error_for_type(cname, text) : no_attribute_error_named(cname, text),
        args);
  }
  HostRequest req;
  req.name = std::string(text);
  req.name_id = name;
  req.args = std::move(args);
  vm.heap.inc_ref(id);
  req.object = Value::ref(id);
  return CallOutcome::host(CallOutcome::Kind::MethodCall, std::move(req));
}

CallOutcome no_methods(Vm& vm, const Value& receiver, StringId name, ArgValues args) {
  return attr_error(vm, no_attribute_error_owned(vm.type_name(receiver), vm.str_text(name)), args);
}

}  // namespace

CallOutcome vm_call_with_self(Vm& vm, Value found, HeapId instance, ArgValues args) {
  if (!is_def_function(found, vm.heap)) return vm.call_value(found, std::move(args));
  vm.heap.inc_ref(instance);
  return vm.call_value(found, prepend_arg(Value::ref(instance), std::move(args)));
}

CallOutcome vm_call_enter(Vm& vm, HeapId id) {
  // Of the builtin kinds only open files are context managers: they enter as themselves.
  if (auto* f = std::get_if<OpenFileData>(&vm.heap.get(id))) {
    if (f->rec->closed) {
      return CallOutcome::err(RunError::exc(ExcType::ValueError, "I/O operation on closed file."));
    }
    vm.heap.inc_ref(id);
    return CallOutcome::value(Value::ref(id));
  }
  return CallOutcome::err(no_attribute_error_owned(vm.type_name(Value::ref(id)), "__enter__"));
}

CallOutcome vm_call_exit(Vm& vm, HeapId id, std::optional<HeapId> exception) {
  // An open file closes on exit and never swallows the exception.
  (void)exception;
  if (auto* f = std::get_if<OpenFileData>(&vm.heap.get_mut(id))) {
    f->rec->closed = true;
    return CallOutcome::value(Value::none());
  }
  return CallOutcome::err(no_attribute_error_owned(vm.type_name(Value::ref(id)), "__exit__"));
}

CallOutcome vm_call_context_method(Vm& vm, HeapId id, StringId name, ArgValues args) {
  if (vm.str_text(name) == "__enter__") {
    if (auto ok = check_no_args(std::move(args), "__enter__", vm.heap); !ok) {
      return CallOutcome::err(std::move(ok.error()));
    }
    return vm_call_enter(vm, id);
  }
  auto pos = into_positional(std::move(args), "__exit__", vm.heap);
  if (!pos) return CallOutcome::err(std::move(pos.error()));
  if (pos->size() != 3) {
    std::size_t n = pos->size();
    release_values(vm.heap, *pos);
    return CallOutcome::err(arg_count_error("__exit__", 3, n));
  }
  // Only the exception value matters: a heap exception means the block raised.
  std::optional<HeapId> exception;
  if ((*pos)[1].is_ref()) exception = (*pos)[1].as_ref();
  CallOutcome o = vm_call_exit(vm, id, exception);
  release_values(vm.heap, *pos);
  return o;
}

CallOutcome vm_call_text_method(Vm& vm, const Value& receiver, StringId name, ArgValues args) {
  if (auto t = vm_str_view(vm, receiver)) {
    return str_method(vm, std::string(*t), vm.str_text(name), args);
  }
  // The bytes methods arrive with the text module.
  return no_methods(vm, receiver, name, std::move(args));
}

CallOutcome vm_call_heap_method(Vm& vm, HeapId id, StringId name, ArgValues args) {
  HeapReader pin = HeapReader::read_ptr(vm.heap, id);
  Value receiver = Value::ref(id);
  Value name_value = Value::intern_string(name);
  auto table = [&](auto&& call) -> CallOutcome {
    VmContainers c(vm);
    return CallOutcome::from(vm_machine_result(call(c)));
  };
  switch (pin.kind()) {
    case HeapKind::Str:
    case HeapKind::Bytes:
      return vm_call_text_method(vm, receiver, name, std::move(args));
    case HeapKind::List:
      return table(
          [&](VmContainers& c) { return list_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::Tuple:
      return table(
          [&](VmContainers& c) { return tuple_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::Dict:
      return table(
          [&](VmContainers& c) { return dict_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::DictKeys:
    case HeapKind::DictItems:
    case HeapKind::DictValues:
      return table([&](VmContainers& c) {
        return dict_view_call_attr(c.cx, id, name_value, std::move(args));
      });
    case HeapKind::Set:
    case HeapKind::FrozenSet:
      return table(
          [&](VmContainers& c) { return set_call_attr(c.cx, id, name_value, std::move(args)); });
    case HeapKind::Deque:
      return table(
          [&](VmContainers& c) { return deque_call_attr(c.lib, id, name, std::move(args)); });
    case HeapKind::NamedTuple:
      return table(
          [&](VmContainers& c) { return namedtuple_call_attr(c.lib, id, name, std::move(args)); });
    case HeapKind::NamedTupleClass:
      return table([&](VmContainers& c) {
        return namedtuple_class_call_attr(c.lib, id, name, std::move(args));
      });
    case HeapKind::Module:
      return module_call(vm, id, name, std::move(args));
    case HeapKind::Class:
      return class_call(vm, id, name, std::move(args));
    case HeapKind::Instance:
      return instance_call(vm, id, name, std::move(args));
    case HeapKind::HostClass:
    case HeapKind::HostClassType:
      return host_call(vm, id, name, std::move(args));
    case HeapKind::Path:
      return path_call_attr(vm, id, name, std::move(args));
    case HeapKind::OpenFile:
      return open_file_call_attr(vm, id, name, std::move(args));
    default:
      // Ranges, slices, iterators, functions, exceptions, big ints, partials and the rest have
      // no methods: the error names the kind.
      return no_methods(vm, receiver, name, std::move(args));
  }
}

namespace {

CallOutcome os_call(std::string name, OsCallRequest request) {
  HostRequest req;
  req.name = std::move(name);
  req.os_request = std::make_shared<OsCallRequest>(std::move(request));
  return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(req));
}

// datetime.now(tz=None): one optional argument, positional or by keyword, None or a timezone.
CallOutcome datetime_now(Vm& vm, ArgValues args) {
  auto fail = [&](std::string text) {
    args.release(vm.heap);
    return CallOutcome::err(type_error(std::move(text)));
  };
  std::size_t n = args.positional_count(), k = args.keyword_count();
  if (n + k > 1) {
    if (k > 1) return fail(fmt::format("now() takes at most 1 keyword argument ({} given)", k));
    return fail(fmt::format("now() takes at most 1 argument ({} given)", n + k));
  }
  Value tz = Value::none();
  if (n == 1) tz = args.positional(0);
  if (k == 1) {
    std::vector<std::pair<Value, Value>> pairs = keyword_pairs(std::move(args.keywords()));
    args = ArgValues();
    auto key = str_text(pairs[0].first, vm.heap, vm.interns);
    if (!key || *key != "tz") {
      std::string text = key ? fmt::format("'{}' is an invalid keyword argument for now()", *key)
                             : std::string("keywords must be strings");
      vm.heap.release(pairs[0].first);
      vm.heap.release(pairs[0].second);
      return CallOutcome::err(type_error(std::move(text)));
    }
    vm.heap.release(pairs[0].first);
    tz = pairs[0].second;
  } else {
    args = ArgValues();
  }
  bool zone = tz.is(ValueKind::None) ||
              (tz.is_ref() && std::holds_alternative<TimeZoneData>(vm.heap.get(tz.as_ref())));
  if (!zone) {
    std::string tn = vm.type_name(tz);
    vm.heap.release(tz);
    return CallOutcome::err(type_error(
        fmt::format("tzinfo argument must be None or of a tzinfo subclass, not type '{}'", tn)));
  }
  std::optional<plumo::TimeZone> zone_fields;
  if (!tz.is(ValueKind::None)) {
    auto& z = std::get<TimeZoneData>(vm.heap.get(tz.as_ref()));
    zone_fields = plumo::TimeZone{z.offset_seconds,
                                  z.name ? std::optional<std::string>(*z.name) : std::nullopt};
  }
  vm.heap.release(tz);
  return os_call("datetime.now", OsCallRequest::datetime_now(std::move(zone_fields)));
}

}  // namespace

CallOutcome vm_call_type_method(Vm& vm, Type type, StringId name, ArgValues args) {
  if (type.kind == TypeKind::Instance)
    return class_call(vm, type.class_id(), name, std::move(args));
  std::string_view text = vm.str_text(name);
  auto with_containers = [&](auto&& call) -> CallOutcome {
    VmContainers c(vm);
    return CallOutcome::from(vm_machine_result(call(c)));
  };
  switch (type.kind) {
    case TypeKind::Dict:
      if (text == "fromkeys") {
        return with_containers(
            [&](VmContainers& c) { return dict_fromkeys(c.cx, std::move(args), std::nullopt); });
      }
      break;
    case TypeKind::DefaultDict:
      if (text == "fromkeys") {
        // A defaultdict without a default factory.
        return with_containers(
            [&](VmContainers& c) { return dict_fromkeys(c.cx, std::move(args), Value()); });
      }
      break;
    case TypeKind::Counter:
      if (text == "fromkeys") return attr_error(vm, counter_fromkeys(), args);
      break;
    case TypeKind::Object:
      if (text == "__setattr__") {
        LibContext cx = vm_lib_context(vm);
        return CallOutcome::from(object_setattr(cx, std::move(args)));
      }
      break;
    case TypeKind::Date:
      if (text == "today") {
        if (auto ok = check_no_args(std::move(args), "date.today", vm.heap); !ok) {
          return CallOutcome::err(std::move(ok.error()));
        }
        return os_call("date.today", OsCallRequest::date_today());
      }
      break;
    case TypeKind::DateTime:
      if (text == "now") return datetime_now(vm, std::move(args));
      break;
    default:
      break;
  }
  return attr_error(vm, attribute_error_for_type(type.write_name(vm.heap, vm.interns), text), args);
}

}  // namespace qor::interp
