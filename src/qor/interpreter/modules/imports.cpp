// The import opcodes: every `import` of a built-in module makes a new module object holding the
// module's attributes; an import of any other name raises ModuleNotFoundError.

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/op.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/module_names.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Collects the attributes of one module; the first failure (an allocation) is kept and the
// remaining binds are skipped.
class ModuleBuilder {
 public:
  // The record is owned here until `finish` moves it to the heap. An early return or a throw
  // before that leaves `rec_` set, and the destructor then releases the keys and values bound so
  // far.
  explicit ModuleBuilder(Vm& vm) : vm_(vm), rec_(std::make_unique<ModuleRecord>()) {}
  ModuleBuilder(const ModuleBuilder&) = delete;
  ModuleBuilder& operator=(const ModuleBuilder&) = delete;
  ~ModuleBuilder() {
    if (rec_) release_entries();
  }

  // Takes over the count of `v` on each path: it is stored in the namespace, or released when an
  // error is already kept or the key can't be made. Callers therefore never release a value they
  // have passed in.
  void bind(std::string_view name, Value v) {
    if (error_) {
      vm_.heap.release(v);
      return;
    }
    auto key = name_value(name);
    if (!key) {
      error_.emplace(std::move(key.error()));
      vm_.heap.release(v);
      return;
    }
    dict_append(rec_->ns, *key, v, str_stored_hash(name));
  }
  void bind_text(std::string_view name, std::string_view text) {
    // The value is made even when an earlier error is kept; `bind` then releases it. A failure
    // here is recorded only if it is the first, so `finish` reports the original cause.
    auto v = name_value(text);
    if (!v) {
      if (!error_) error_.emplace(std::move(v.error()));
      return;
    }
    bind(name, *v);
  }
  // The module's functions that `import` binds, under their names, in code order.
  void bind_functions(BuiltinModule m) {
    // The loop index is the function's code within its module, the same number a call later
    // dispatches on. Functions that are not bound on import are skipped without shifting the codes
    // of those after them.
    for (int i = 0; i < ModuleFunction::function_count(m); ++i) {
      ModuleFunction f{m, static_cast<uint8_t>(i), {}};
      if (module_function_bound_on_import(f)) {
        bind(module_function_display_name(f), Value::module_function(f));
      }
    }
  }
  void bind_type(std::string_view name, TypeKind k) {
    bind(name, Value::builtin(Builtins::of_type(Type::of(k))));
  }
  void bind_exception(std::string_view name, ExcType e) {
    bind(name, Value::builtin(Builtins::of_exc_type(e)));
  }

  // Must be the last call on a builder, since it gives the record away. A kept error is returned
  // before anything is pushed, so the stack grows by one value only on success.
  VmStatus finish(std::string_view module_name) {
    if (error_) return std::unexpected(std::move(*error_));
    // The module's name is stored as an interned id, so it has to be known to the intern table
    // already; a miss means a wrong literal in the switch below, not a script error.
    auto name = vm_.interns.lookup(module_name);
    if (!name) throw InternalFault("built-in module name is not a static string");
    rec_->name = *name;
    auto id = vm_.heap.alloc(ModuleData{std::move(rec_)});
    if (!id) return std::unexpected(id.error().to_run_error());
    vm_.push(Value::ref(*id));
    return {};
  }

 private:
  // An interned str for a static or prepared text, else a new heap str.
  VmResult name_value(std::string_view text) {
    // The id of a one-character ASCII string is its character code: "/" is id 47, and "e" is id
    // 101. This path needs neither a table lookup nor an allocation.
    if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 128) {
      return Value::intern_string(StringId{static_cast<uint32_t>(text[0])});
    }
    if (auto id = vm_.interns.lookup(text)) return Value::intern_string(*id);
    return vm_text_value(vm_, text);
  }
  void release_entries() {
    for (auto& e : rec_->ns.entries) {
      vm_.heap.release(e.key);
      vm_.heap.release(e.value);
    }
  }

  Vm& vm_;
  std::unique_ptr<ModuleRecord> rec_;
  std::optional<RunError> error_;
};

VmStatus build_sys(Vm& vm, ModuleBuilder& b) {
  b.bind_text("platform", "plumo");
  b.bind("stdout", Value::marker(kStdoutMarker));
  b.bind("stderr", Value::marker(kStderrMarker));
  b.bind_text("version", "3.14.0 (Plumo)");
  // Values and field names are matched by position: major 3, minor 14, micro 0, releaselevel
  // "final", serial 0. Both lists must keep the same order and length. The numbers also have to
  // agree with the version text above.
  const Value items[] = {Value::from_int(3), Value::from_int(14), Value::from_int(0),
                         Value::intern_string(sid(StaticString::Final)), Value::from_int(0)};
  std::vector<HeapName> fields{sid(StaticString::Major), sid(StaticString::Minor),
                               sid(StaticString::Micro), sid(StaticString::Releaselevel),
                               sid(StaticString::Serial)};
  auto info = vm.heap.alloc(version_info_new(std::move(fields), items));
  // Returning directly skips `finish`; the builder's destructor in the caller then releases the
  // attributes bound above.
  if (!info) return std::unexpected(info.error().to_run_error());
  b.bind("version_info", Value::ref(*info));
  return {};
}

void build_typing(ModuleBuilder& b) {
  // False at run time, so a script's `if TYPE_CHECKING:` block is not executed.
  b.bind("TYPE_CHECKING", Value::from_bool(false));
  for (std::string_view n :
       {"Any",       "Optional", "Union", "List",     "Dict",    "Tuple",    "Set",
        "FrozenSet", "Callable", "Type",  "Sequence", "Mapping", "Iterable", "Iterator",
        "Generator", "ClassVar", "Final", "Literal",  "TypeVar", "Generic",  "Protocol",
        "Annotated", "Self",     "Never", "NoReturn"}) {
    uint16_t code = static_string_from_text(n);
    // 999 is the answer for a text with no static id. A name added to the list above needs a
    // static string as well, or importing typing throws here.
    if (code == 999) throw InternalFault("typing name is not a static string");
    b.bind(n, Value::marker(StringId{code}));
  }
}

}  // namespace

VmStatus op_load_module(Vm& vm, uint8_t id) {
  // Checked before the cast to the enum, as an out-of-range id would match no case and reach
  // `finish` with an empty name.
  if (id >= kModuleIdCount) throw InternalFault("unknown module id");
  ModuleBuilder b(vm);
  using B = BuiltinModule;
  std::string_view name;
  switch (static_cast<ModuleId>(id)) {
    case ModuleId::Sys:
      name = "sys";
      // Only this builder step returns a status of its own, because it allocates outside `bind`.
      // The other cases leave their failures in the builder for `finish` to report.
      QOR_TRY(build_sys(vm, b));
      break;
    case ModuleId::Typing:
      name = "typing";
      build_typing(b);
      break;
    case ModuleId::Asyncio:
      name = "asyncio";
      b.bind_functions(B::Asyncio);
      break;
    case ModuleId::Pathlib:
      name = "pathlib";
      b.bind_type("Path", TypeKind::Path);
      break;
    case ModuleId::Os:
      name = "os";
      b.bind_functions(B::Os);
      // Bound as a property value, not as a dict built at import time.
      b.bind("environ", Value::property(PropertyKind::OsGetEnviron));
      b.bind_text("sep", "/");
      b.bind("altsep", Value::none());
      b.bind_text("extsep", ".");
      b.bind_text("curdir", ".");
      b.bind_text("pardir", "..");
      b.bind_text("linesep", "\n");
      b.bind_text("name", "posix");
      b.bind_text("devnull", "/dev/null");
      break;
    case ModuleId::Math:
      name = "math";
      b.bind_functions(B::Math);
      b.bind("pi", Value::from_float(3.141592653589793));
      // Literals with enough digits to give the nearest double; tau is written out as 2 * pi,
      // 6.283185307179586.
      b.bind("e", Value::from_float(2.718281828459045));
      b.bind("tau", Value::from_float(6.283185307179586));
      b.bind("inf", Value::from_float(std::numeric_limits<double>::infinity()));
      b.bind("nan", Value::from_float(std::numeric_limits<double>::quiet_NaN()));
      break;
    case ModuleId::Json:
      name = "json";
      b.bind_functions(B::Json);
      b.bind_exception("JSONDecodeError", ExcType::JsonDecodeError);
      break;
    case ModuleId::Re:
      name = "re";
      b.bind_functions(B::Re);
      // Flags are separate bits, so they combine with `|`: IGNORECASE | MULTILINE is 2 + 8 = 10. A
      // long name and its short form must keep the same value.
      b.bind("NOFLAG", Value::from_int(0));
      b.bind("IGNORECASE", Value::from_int(2));
      b.bind("I", Value::from_int(2));
      b.bind("MULTILINE", Value::from_int(8));
      b.bind("M", Value::from_int(8));
      b.bind("DOTALL", Value::from_int(16));
      b.bind("S", Value::from_int(16));
      b.bind("ASCII", Value::from_int(256));
      b.bind("A", Value::from_int(256));
      b.bind_exception("PatternError", ExcType::RePatternError);
      // The older name for the same exception type, so `except re.error` and `except
      // re.PatternError` catch the same errors.
      b.bind_exception("error", ExcType::RePatternError);
      b.bind_type("Pattern", TypeKind::RePattern);
      b.bind_type("Match", TypeKind::ReMatch);
      break;
    case ModuleId::Datetime:
      name = "datetime";
      b.bind_type("date", TypeKind::Date);
      b.bind_type("datetime", TypeKind::DateTime);
      b.bind_type("time", TypeKind::Time);
      b.bind_type("timedelta", TypeKind::TimeDelta);
      b.bind_type("timezone", TypeKind::TimeZone);
      break;
    case ModuleId::Unicodedata:
      name = "unicodedata";
      b.bind_functions(B::Unicodedata);
      b.bind_text("unidata_version", "16.0.0");
      break;
    case ModuleId::Itertools:
      name = "itertools";
      b.bind_functions(B::Itertools);
      break;
    case ModuleId::Dataclasses:
      name = "dataclasses";
      b.bind_functions(B::Dataclasses);
      b.bind_exception("FrozenInstanceError", ExcType::FrozenInstanceError);
      break;
    case ModuleId::Collections:
      name = "collections";
      b.bind_type("deque", TypeKind::Deque);
      b.bind_type("defaultdict", TypeKind::DefaultDict);
      b.bind_type("Counter", TypeKind::Counter);
      b.bind_functions(B::Collections);
      break;
    case ModuleId::Functools:
      name = "functools";
      b.bind_functions(B::Functools);
      // partial is a type value, so it is not among the module functions bound above and needs its
      // own line.
      b.bind_type("partial", TypeKind::Partial);
      break;
    case ModuleId::Base64:
      name = "base64";
      b.bind_functions(B::Base64);
      // The two limits belong together: 57 bytes are 19 groups of 3, each encoded as 4 characters,
      // which gives 19 * 4 = 76 for a full line.
      b.bind("MAXBINSIZE", Value::from_int(57));
      b.bind("MAXLINESIZE", Value::from_int(76));
      break;
    case ModuleId::Binascii:
      name = "binascii";
      b.bind_exception("Error", ExcType::BinasciiError);
      b.bind_functions(B::Binascii);
      break;
  }
  return b.finish(name);
}

RunError import_error_for_constant(Vm& vm, uint16_t index) {
  const auto& consts = vm.frame.code->constants;
  // The index comes from the bytecode, so one past the table is an internal fault and not an
  // exception a script could catch.
  if (index >= consts.size()) throw InternalFault("index out of range: constant");
  Value c = consts[index];
  // A constant that is not an interned string still gives an ImportError-family exception, with
  // "<unknown>" in place of the name.
  std::string name = c.is(ValueKind::InternString) ? std::string(vm.str_text(c.as_string_id()))
                                                   : std::string("<unknown>");
  return RunError::exc(ExcType::ModuleNotFoundError, fmt::format("No module named '{}'", name),
                       true);
}

}  // namespace qor::interp
