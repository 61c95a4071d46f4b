/*
 * Runs a method call on a Path value, with path_call_attr as the entry. It copies the receiver's
 * text, then looks for the method name in two tables, in a chain of name tests and last among the
 * properties. File-system methods check their arguments and return an OS request. Text methods get
 * their result from the path functions and wrap it in a new value. The arguments are owned by the
 * call, so each branch either moves them on or releases them, and must do so once.
 */
#include "qor/interpreter/modules/pathlib/path_methods.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/open_builtin.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/pathlib/path_ops.hpp"
#include "qor/interpreter/modules/pathlib/path_value.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm_util.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

// Sets no pending result, so an iterdir request from here carries no order to cut its paths to
// names.
CallOutcome os_call(OsCallRequest request) {
  HostRequest req;
  req.name = std::string(request.name());
  req.os_request = std::make_shared<OsCallRequest>(std::move(request));
  return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(req));
}

// The methods without arguments that become an OS call on the receiver's path.
struct PathOnlyMethod {
  std::string_view name;
  OsFunction function;
};
// The size must match the number of entries. A larger size would still compile and add entries
// with an empty name. A method listed here needs no other code, as path_call_attr builds the
// request from the entry.
constexpr std::array<PathOnlyMethod, 12> kPathOnlyMethods{{
    {"exists", OsFunction::Exists},
    {"is_file", OsFunction::IsFile},
    {"is_dir", OsFunction::IsDir},
    {"is_symlink", OsFunction::IsSymlink},
    {"stat", OsFunction::Stat},
    {"read_text", OsFunction::ReadText},
    {"read_bytes", OsFunction::ReadBytes},
    {"iterdir", OsFunction::Iterdir},
    {"resolve", OsFunction::Resolve},
    {"absolute", OsFunction::Absolute},
    {"unlink", OsFunction::Unlink},
    {"rmdir", OsFunction::Rmdir},
}};

// The methods taking the one data argument.
struct DataMethod {
  std::string_view name;
  OsFunction function;
  // Chooses both the type check on the argument, str or bytes, and the kind of payload in the
  // request.
  bool text;
};
constexpr std::array<DataMethod, 4> kDataMethods{{
    {"write_text", OsFunction::WriteText, true},
    {"append_text", OsFunction::AppendText, true},
    {"write_bytes", OsFunction::WriteBytes, false},
    {"append_bytes", OsFunction::AppendBytes, false},
}};

// All three parameters are optional. mkdir_method takes them by position: mode is slot 0, parents
// slot 1 and exist_ok slot 2.
inline constexpr FromArgsSpec kMkdir =
    make_spec("Path.mkdir", "[mode], [parents], [exist_ok]", ArgStyle::Def);

// The span points into the intern table or the heap object, so the value must be kept alive while
// it is read. data_method copies the bytes into a vector before its owner lets go.
std::optional<std::span<const uint8_t>> bytes_of(Vm& vm, const Value& v) {
  if (v.is(ValueKind::InternBytes)) {
    auto b = vm.interns.get_bytes(v.as_bytes_id());
    return std::span<const uint8_t>(b.data(), b.size());
  }
  if (v.is_ref()) {
    if (auto* b = std::get_if<BytesData>(&vm.heap.get(v.as_ref()))) {
      return std::span<const uint8_t>(b->bytes);
    }
  }
  return std::nullopt;
}

CallOutcome data_method(Vm& vm, std::string path, const DataMethod& m, ArgValues args) {
  std::size_t n = args.positional_count();
  std::size_t k = args.keyword_count();
  // Nothing has to be released on this return, as the call has no arguments at all.
  if (n == 0 && k == 0) {
    return CallOutcome::err(type_error(
        fmt::format("Path.{}() missing 1 required positional argument: 'data'", m.name)));
  }
  // data is accepted by position only; a keyword is refused even when it is the sole argument.
  if (n != 1 || k != 0) {
    args.release(vm.heap);
    return CallOutcome::err(
        type_error(fmt::format("{}() takes exactly one argument ({} given)", m.name, n)));
  }
  // The argument is taken over without a clone, and args is then emptied so that the same value
  // does not have two owners. The checks above make sure no other argument is dropped by this.
  OwnedValue data(vm.heap, args.positional(0));
  args = ArgValues();
  if (m.text) {
    auto text = vm_str_view(vm, data.get());
    if (!text) {
      return CallOutcome::err(
          type_error(fmt::format("data must be str, not {}", vm.type_name(data.get()))));
    }
    // The view belongs to data, which is released on return, so the request gets its own copy.
    return os_call(OsCallRequest::path_text(m.function, std::move(path), std::string(*text)));
  }
  auto bytes = bytes_of(vm, data.get());
  if (!bytes) {
    return CallOutcome::err(type_error(fmt::format(
        "memoryview: a bytes-like object is required, not '{}'", vm.type_name(data.get()))));
  }
  return os_call(OsCallRequest::path_bytes(m.function, std::move(path),
                                           std::vector<uint8_t>(bytes->begin(), bytes->end())));
}

// Handed to index_to_isize as a function, which supplies the error for a mode that is too large.
RunError mode_overflow() {
  return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C long");
}

CallOutcome mkdir_method(Vm& vm, std::string path, ArgValues args) {
  BoundArgs<3> b(kMkdir);
  if (auto r = bind_native_args(b, std::move(args), vm.heap, vm.interns); !r) {
    return CallOutcome::err(std::move(r.error()));
  }
  if (auto e = take_binding_error(b); !e) {
    return CallOutcome::err(std::move(e.error()));
  }
  // take moves each slot out of the binding, so the value is released once, by its new owner. An
  // omitted argument arrives as undefined, which the code below tests for.
  OwnedValue mode(vm.heap, b.take(0));
  OwnedValue parents(vm.heap, b.take(1));
  OwnedValue exist_ok(vm.heap, b.take(2));
  // The mode is checked as an integer and then dropped: the host creates directories 0o755.
  if (!mode.get().is_undefined() && !mode.get().is(ValueKind::Bool)) {
    CallFromNative call = vm_util::native_call(vm);
    ArgConvertContext cx{vm.heap, vm.interns, call};
    if (auto m = index_to_isize(mode.get(), cx, mode_overflow); !m) {
      return CallOutcome::err(std::move(m.error()));
    }
  }
  // An omitted flag is false. Other values go through Python truth testing, so parents=1 counts as
  // true.
  auto flag = [&](const OwnedValue& v) -> std::expected<bool, RunError> {
    if (v.get().is_undefined()) return false;
    return py_bool(v.get(), vm.heap, vm.interns);
  };
  // parents is evaluated before exist_ok, and a failure in the first one means the second is not
  // evaluated.
  auto p = flag(parents);
  if (!p) return CallOutcome::err(std::move(p.error()));
  auto e = flag(exist_ok);
  if (!e) return CallOutcome::err(std::move(e.error()));
  return os_call(OsCallRequest::mkdir(std::move(path), *p, *e));
}

CallOutcome rename_method(Vm& vm, std::string path, ArgValues args) {
  std::size_t n = args.positional_count();
  if (n != 1 || args.keyword_count() != 0) {
    args.release(vm.heap);
    return CallOutcome::err(
        type_error(fmt::format("rename() takes exactly one argument ({} given)", n)));
  }
  // Ownership moves as in data_method: taken without a clone, then args is emptied.
  OwnedValue target(vm.heap, args.positional(0));
  args = ArgValues();
  auto text = path_text_of(vm.heap, vm.interns, target.get());
  if (!text)
    return CallOutcome::err(type_error("Path.rename() argument 'target' must be str or Path"));
  // The target goes to the host as written. It is not joined to the receiver's parent, so for a
  // receiver "a/b" the target "c" is sent as "c" and not as "a/c".
  return os_call(OsCallRequest::rename(std::move(path), std::string(*text)));
}

// with_name, with_stem, with_suffix: exactly one positional str or Path.
CallOutcome with_method(Vm& vm, const std::string& path, std::string_view name, ArgValues args) {
  std::size_t n = args.positional_count();
  if (n != 1 || args.keyword_count() != 0) {
    args.release(vm.heap);
    return CallOutcome::err(
        type_error(fmt::format("{}() takes exactly one argument ({} given)", name, n)));
  }
  OwnedValue arg(vm.heap, args.positional(0));
  args = ArgValues();
  auto text = path_text_of(vm.heap, vm.interns, arg.get());
  if (!text) return CallOutcome::err(path_argument_error(vm.heap, vm.interns, arg.get()));
  // Any name other than the first two is handled as with_suffix, so the caller must pass only the
  // three names.
  auto r = name == "with_name"   ? path_with_name(path, *text)
           : name == "with_stem" ? path_with_stem(path, *text)
                                 : path_with_suffix(path, *text);
  // The path functions know nothing of Python exceptions; their error text becomes a ValueError
  // here.
  if (!r) return CallOutcome::err(RunError::exc(ExcType::ValueError, std::move(r.error().text)));
  return CallOutcome::from(new_path_value(vm.heap, std::move(*r)));
}

}  // namespace

CallOutcome path_call_attr(Vm& vm, HeapId id, StringId name_id, ArgValues args) {
  // A copy, so it can be moved into a request and does not depend on the heap object during the
  // calls below.
  std::string path = std::get<PathData>(vm.heap.get(id)).text;
  std::string name(vm.str_text(name_id));
  // Consumes the arguments. An empty result means that there were none and the method may go on;
  // otherwise it holds the error to return. args must not be used after this call.
  auto no_args = [&](std::string_view method) -> std::optional<CallOutcome> {
    if (auto ok = check_no_args(std::move(args), method, vm.heap); !ok) {
      return CallOutcome::err(std::move(ok.error()));
    }
    return std::nullopt;
  };
  for (const PathOnlyMethod& m : kPathOnlyMethods) {
    if (m.name != name) continue;
    if (auto refused = no_args(m.name)) return std::move(*refused);
    return os_call(OsCallRequest::path_only(m.function, std::move(path)));
  }
  for (const DataMethod& m : kDataMethods) {
    if (m.name == name) return data_method(vm, std::move(path), m, std::move(args));
  }
  if (name == "mkdir") return mkdir_method(vm, std::move(path), std::move(args));
  if (name == "rename") return rename_method(vm, std::move(path), std::move(args));
  if (name == "open") {
    // The receiver becomes the first argument, so p.open("r") runs as open(p, "r"). It is cloned
    // because the argument list owns its values.
    return builtin_open(vm, prepend_arg(vm.heap.clone_value(Value::ref(id)), std::move(args)));
  }
  if (name == "is_absolute") {
    if (auto refused = no_args(name)) return std::move(*refused);
    // Judged by the text alone, without asking the host.
    return CallOutcome::value(Value::from_bool(path.starts_with('/')));
  }
  if (name == "as_posix" || name == "__fspath__") {
    if (auto refused = no_args(name)) return std::move(*refused);
    return CallOutcome::from(vm_text_value(vm, path));
  }
  if (name == "joinpath") {
    auto values = into_positional(std::move(args), "joinpath", vm.heap);
    if (!values) return CallOutcome::err(std::move(values.error()));
    auto joined = path_join_all(vm.heap, vm.interns, path, *values);
    // The values are released before the result is tested, so a failed join does not leak them.
    for (Value v : *values) vm.heap.release(v);
    if (!joined) return CallOutcome::err(std::move(joined.error()));
    return CallOutcome::from(new_path_value(vm.heap, std::move(*joined)));
  }
  if (name == "with_name" || name == "with_stem" || name == "with_suffix") {
    return with_method(vm, path, name, std::move(args));
  }
  // A property called like a method: its value is not callable.
  auto prop = path_property(vm.heap, id, name);
  // Three outcomes are told apart: an error from the lookup, a value, or no such property.
  if (!prop) {
    args.release(vm.heap);
    return CallOutcome::err(std::move(prop.error()));
  }
  args.release(vm.heap);
  if (*prop) {
    // The type name is copied before the value is released, as it is needed for the message.
    // Calling a str property this way gives "'str' object is not callable".
    std::string type = vm.type_name(**prop);
    vm.heap.release(**prop);
    return CallOutcome::err(type_error(fmt::format("'{}' object is not callable", type)));
  }
  return CallOutcome::err(no_attribute_error_owned("PosixPath", name));
}

}  // namespace qor::interp
