/*
 * Turns a call of an os function into either a finished value or one request for the host.
 * os_module_call passes the arguments to dispatch, which gives them to the function for that
 * number. Apart from getenv, which counts its arguments by hand, the functions bind them to the
 * slots of a spec, convert the slots to plain C++ values and build an OsCallRequest from these.
 * The first check that fails ends the call, so the order of checks decides which error the script
 * sees. When the host answers a listdir request, cut_listdir_names checks and rewrites that answer
 * in place.
 */
#include "qor/interpreter/modules/os/os_functions.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/unicode/unicode.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Expected = std::expected<CallOutcome, RunError>;

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

// An empty function name drops the "name: " prefix. reject_dir_fd uses this, so its message reads
// "dir_fd unavailable on this platform", while stat gets "stat: follow_symlinks unavailable on
// this platform".
RunError unavailable(std::string_view function, std::string_view feature) {
  if (function.empty()) {
    return RunError::exc(ExcType::NotImplementedError,
                         fmt::format("{} unavailable on this platform", feature));
  }
  return RunError::exc(ExcType::NotImplementedError,
                       fmt::format("{}: {} unavailable on this platform", function, feature));
}

// The name has to be copied out of the request before the request is moved into the shared
// pointer. Only listdir passes a pending result; the other callers keep the default.
CallOutcome os_call(OsCallRequest request, PendingOsResult pending = {}) {
  HostRequest req;
  req.name = std::string(request.name());
  req.os_request = std::make_shared<OsCallRequest>(std::move(request));
  req.pending_result = pending;
  return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(req));
}

// Gives null for a value that is not a heap reference, so callers test the pointer before looking
// at the variant.
const HeapData* heap_data(Vm& vm, Value v) {
  return v.is_ref() ? &vm.heap.get(v.as_ref()) : nullptr;
}

// Bytes have two forms, interned and on the heap. Code that reads the contents must handle both,
// as makedirs_name does.
bool is_bytes(Vm& vm, Value v) {
  const HeapData* d = heap_data(vm, v);
  return v.is(ValueKind::InternBytes) || (d != nullptr && std::holds_alternative<BytesData>(*d));
}

// Covers the four forms an integer can take, bool included. Callers that treat a bool differently
// must test for it first, and as_int is used only after a further test for ValueKind::Int.
bool is_int(Vm& vm, Value v) {
  const HeapData* d = heap_data(vm, v);
  return v.is(ValueKind::Int) || v.is(ValueKind::Bool) || v.is(ValueKind::InternLongInt) ||
         (d != nullptr && std::holds_alternative<LongIntData>(*d));
}

// The text of a str or Path value.
std::optional<std::string> str_or_path(Vm& vm, Value v) {
  // The text is copied, so the result stays usable after the argument slots are released.
  if (auto t = vm_str_view(vm, v)) return std::string(*t);
  if (const HeapData* d = heap_data(vm, v)) {
    if (const auto* p = std::get_if<PathData>(d)) return p->text;
  }
  return std::nullopt;
}

// A path argument: str or Path; the error's accepted-kinds text depends on the level.
std::expected<std::string, RunError> os_path_arg(Vm& vm, Value v, std::string_view function,
                                                 std::string_view param, int level) {
  // Only str and Path pass. Everything below just chooses the wording of the TypeError.
  if (auto t = str_or_path(vm, v)) return *t;
  // Each table is indexed by level, which must be 0, 1 or 2: listdir passes 2, stat 1 and the
  // others 0. The table is picked by the kind of the bad value. For os.listdir(3) the level is 2
  // and the value an int, so the text is "listdir: path should be string, os.PathLike or None, not
  // int".
  static constexpr std::string_view kInt[] = {
      "string, bytes or os.PathLike", "string or os.PathLike", "string, os.PathLike or None"};
  static constexpr std::string_view kBytes[] = {"string or os.PathLike", "string or os.PathLike",
                                                "string, os.PathLike or None"};
  static constexpr std::string_view kOther[] = {"string, bytes or os.PathLike",
                                                "string, bytes, os.PathLike or integer",
                                                "string, bytes, os.PathLike, integer or None"};
  std::string_view accepted = is_int(vm, v)     ? kInt[level]
                              : is_bytes(vm, v) ? kBytes[level]
                                                : kOther[level];
  return std::unexpected(type_error(
      fmt::format("{}: {} should be {}, not {}", function, param, accepted, vm.type_name(v))));
}

// A sign test of a big int without converting it.
bool big_is_negative(Vm& vm, Value v) {
  // A comparison that fails counts as not negative, so the result only serves to choose between
  // two error messages.
  auto lt = vm_compare_order(vm, 2, v, Value::from_int(0));
  return lt && *lt;
}

// A dir_fd argument: true when a descriptor is given.
std::expected<bool, RunError> dir_fd_arg(Vm& vm, Value v) {
  // An omitted argument and an explicit None both mean that no descriptor was given.
  if (v.is_undefined() || v.is(ValueKind::None)) return false;
  // Must come before is_int, which accepts a bool too. A bool is not ValueKind::Int, so in the
  // branch below it would end as an overflow error.
  if (v.is(ValueKind::Bool)) return true;
  if (is_int(vm, v)) {
    // fits stays false for an integer held in one of the big forms, so such a value is reported as
    // out of range, and only its sign is still needed for the message.
    bool negative = false, fits = false;
    if (v.is(ValueKind::Int)) {
      int64_t n = v.as_int();
      // The range is that of a 32-bit int: 2147483647 fits, while 2147483648 gives "fd is greater
      // than maximum".
      fits = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
      negative = n < 0;
    } else {
      negative = big_is_negative(vm, v);
    }
    if (!fits) {
      return std::unexpected(
          RunError::exc(ExcType::OverflowError,
                        negative ? "fd is less than minimum" : "fd is greater than maximum"));
    }
    return true;
  }
  return std::unexpected(
      type_error(fmt::format("argument should be integer or None, not {}", vm.type_name(v))));
}

// A bad type or range is reported by dir_fd_arg first. Only a well-formed descriptor reaches the
// NotImplementedError.
std::expected<void, RunError> reject_dir_fd(Vm& vm, Value v) {
  if (QOR_TRY(dir_fd_arg(vm, v))) return std::unexpected(unavailable("", "dir_fd"));
  return {};
}

// The mode argument, checked as a C int and then dropped.
std::expected<void, RunError> c_int_arg(Vm& vm, Value v) {
  // An omitted mode is accepted, and a bool needs no range check. None is not let through here and
  // ends in the TypeError below.
  if (v.is_undefined() || v.is(ValueKind::Bool)) return {};
  if (is_int(vm, v)) {
    if (v.is(ValueKind::Int) && v.as_int() >= std::numeric_limits<int32_t>::min() &&
        v.as_int() <= std::numeric_limits<int32_t>::max()) {
      return {};
    }
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "Python int too large to convert to C int"));
  }
  return std::unexpected(
      type_error(fmt::format("'{}' object cannot be interpreted as an integer", vm.type_name(v))));
}

// absent is the result for an omitted argument: true for follow_symlinks, false for exist_ok. A
// given value goes through Python truth testing, so it need not be a bool, and that test can fail
// with its own error.
std::expected<bool, RunError> truth(Vm& vm, Value v, bool absent) {
  if (v.is_undefined()) return absent;
  return py_bool(v, vm.heap, vm.interns);
}

// Binds `args` against `spec`; the slots are released when the binding goes out of scope.
template <std::size_t N>
struct Bound {
  Vm& vm;
  BoundArgs<N> b;
  explicit Bound(Vm& v, const FromArgsSpec& spec) : vm(v), b(spec) {}
  // Returns the slot without giving up ownership. The value is good only while this binding lives,
  // so a function that returns it must clone it, as fspath does.
  Value operator[](std::size_t i) const { return b.slots[i]; }
};

// required lists the slots that must be set. They are checked before take_binding_error, so a
// missing parameter is reported ahead of an error kept in the binding.
template <std::size_t N>
std::expected<void, RunError> bind(Bound<N>& bound, ArgValues args,
                                   std::initializer_list<std::size_t> required) {
  QOR_TRY(bind_native_args(bound.b, std::move(args), bound.vm.heap, bound.vm.interns));
  for (std::size_t i : required) {
    if (!bound.b.is_set(i)) return std::unexpected(arg_binding_error_for_param(bound.b.spec(), i));
  }
  QOR_TRY(take_binding_error(bound.b));
  return {};
}

// The slots follow the order of the names, and "*" takes none. In kStat, path is slot 0, dir_fd
// slot 1 and follow_symlinks slot 2; the functions index their binding by these numbers, and N in
// Bound must equal the number of names. A change in a spec therefore has to be carried into the
// indexes of its function.
inline constexpr FromArgsSpec kListdir = make_spec("listdir", "[path]", ArgStyle::Positional);
inline constexpr FromArgsSpec kStat =
    make_spec("stat", "path, *, [dir_fd], [follow_symlinks]", ArgStyle::Positional);
inline constexpr FromArgsSpec kMkdir =
    make_spec("mkdir", "path, [mode], *, [dir_fd]", ArgStyle::Positional);
inline constexpr FromArgsSpec kMakedirs =
    make_spec("makedirs", "name, [mode], [exist_ok]", ArgStyle::Positional);
inline constexpr FromArgsSpec kRemove =
    make_spec("remove", "path, *, [dir_fd]", ArgStyle::Positional);
inline constexpr FromArgsSpec kUnlink =
    make_spec("unlink", "path, *, [dir_fd]", ArgStyle::Positional);
inline constexpr FromArgsSpec kRmdir =
    make_spec("rmdir", "path, *, [dir_fd]", ArgStyle::Positional);
inline constexpr FromArgsSpec kRename =
    make_spec("rename", "src, dst, *, [src_dir_fd], [dst_dir_fd]", ArgStyle::Positional);
inline constexpr FromArgsSpec kReplace =
    make_spec("replace", "src, dst, *, [src_dir_fd], [dst_dir_fd]", ArgStyle::Positional);
inline constexpr FromArgsSpec kFspath = make_spec("fspath", "path", ArgStyle::Positional);

Expected getenv(Vm& vm, ArgValues args) {
  std::size_t n = args.positional_count(), k = args.keyword_count();
  // A call with keywords only is treated like an empty call, as the key must come by position.
  // This test also ensures that positional(0) exists further down.
  if (n + k == 0 || (k != 0 && n == 0)) {
    args.release(vm.heap);
    return std::unexpected(type_error("os.getenv expected at least 1 argument, got 0"));
  }
  // Keywords are refused here as well, so what remains is one or two positional arguments.
  if (n > 2 || k != 0) {
    args.release(vm.heap);
    return std::unexpected(
        type_error(fmt::format("os.getenv expected at most 2 arguments, got {}", n)));
  }
  // Both values are cloned into owners before the arguments are released, so the later returns
  // need no release of their own. Without a second argument the fallback is None.
  OwnedValue key(vm.heap, vm.heap.clone_value(args.positional(0)));
  OwnedValue fallback(vm.heap, n == 2 ? vm.heap.clone_value(args.positional(1)) : Value::none());
  args.release(vm.heap);
  auto text = vm_str_view(vm, key.get());
  if (!text) {
    return std::unexpected(
        type_error(fmt::format("str expected, not {}", vm.type_name(key.get()))));
  }
  // The default goes to the host with the request, as a value the run hands over with it: the
  // host answers it when the variable is unset.
  CallOutcome o = os_call(OsCallRequest::getenv(std::string(*text), PlumoObject()));
  // take gives the fallback up to the request. Had the owner kept it, it would be released at the
  // return while the request still refers to it.
  o.request()->object = fallback.take();
  return o;
}

Expected listdir(Vm& vm, ArgValues args) {
  Bound<1> b(vm, kListdir);
  QOR_TRY(bind(b, std::move(args), {}));
  std::string path = ".";
  // os.listdir() and os.listdir(None) both keep the path ".".
  if (b.b.is_set(0) && !b[0].is(ValueKind::None)) {
    path = QOR_TRY(os_path_arg(vm, b[0], "listdir", "path", 2));
  }
  // This is the same Iterdir request that Path.iterdir makes. The pending marker is what sets it
  // apart, as os.listdir has to answer names and not paths.
  return os_call(OsCallRequest::path_only(OsFunction::Iterdir, std::move(path)),
                 PendingOsResult::listdir_names());
}

Expected stat(Vm& vm, ArgValues args) {
  Bound<3> b(vm, kStat);
  QOR_TRY(bind(b, std::move(args), {0}));
  // The flag is evaluated first but refused last. With follow_symlinks=False, a bad path or dir_fd
  // is therefore reported before the refusal.
  bool follow = QOR_TRY(truth(vm, b[2], true));
  std::string path = QOR_TRY(os_path_arg(vm, b[0], "stat", "path", 1));
  QOR_TRY(reject_dir_fd(vm, b[1]));
  if (!follow) return std::unexpected(unavailable("stat", "follow_symlinks"));
  return os_call(OsCallRequest::path_only(OsFunction::Stat, std::move(path)));
}

Expected mkdir(Vm& vm, ArgValues args) {
  Bound<3> b(vm, kMkdir);
  QOR_TRY(bind(b, std::move(args), {0}));
  std::string path = QOR_TRY(os_path_arg(vm, b[0], "mkdir", "path", 0));
  QOR_TRY(c_int_arg(vm, b[1]));
  QOR_TRY(reject_dir_fd(vm, b[2]));
  // The two flags are parents and exist_ok: a plain mkdir creates one directory and asks for no
  // tolerance of an existing one.
  return os_call(OsCallRequest::mkdir(std::move(path), false, false));
}

// makedirs also takes a bytes name that is UTF-8, as open() does.
std::expected<std::string, RunError> makedirs_name(Vm& vm, Value v) {
  if (auto t = str_or_path(vm, v)) return *t;
  if (is_bytes(vm, v)) {
    std::string text;
    // Interned bytes are read from the intern table and other bytes from the heap. Both are copied
    // into text before the check.
    if (v.is(ValueKind::InternBytes)) {
      auto s = vm.interns.get_bytes(v.as_bytes_id());
      text.assign(s.begin(), s.end());
    } else {
      const auto& s = std::get<BytesData>(vm.heap.get(v.as_ref())).bytes;
      text.assign(s.begin(), s.end());
    }
    // Bytes that are not valid UTF-8 are refused here, so the path put in the request is always
    // valid text.
    if (!unicode::decode_utf8(text)) {
      return std::unexpected(
          RunError::exc(ExcType::UnicodeDecodeError, "can't decode bytes path as UTF-8"));
    }
    return text;
  }
  return std::unexpected(type_error(
      fmt::format("expected str, bytes or os.PathLike object, not {}", vm.type_name(v))));
}

Expected makedirs(Vm& vm, ArgValues args) {
  Bound<3> b(vm, kMakedirs);
  QOR_TRY(bind(b, std::move(args), {0}));
  bool exist_ok = QOR_TRY(truth(vm, b[2], false));
  std::string path = QOR_TRY(makedirs_name(vm, b[0]));
  QOR_TRY(c_int_arg(vm, b[1]));
  // Unlike mkdir, parents is set, and exist_ok comes from the caller.
  return os_call(OsCallRequest::mkdir(std::move(path), true, exist_ok));
}

// Shared by remove, unlink and rmdir, which take the same parameters. spec and name only shape
// binding and messages; kind decides what the host is asked to do.
Expected remove_like(Vm& vm, ArgValues args, const FromArgsSpec& spec, std::string_view name,
                     OsFunction kind) {
  Bound<2> b(vm, spec);
  QOR_TRY(bind(b, std::move(args), {0}));
  std::string path = QOR_TRY(os_path_arg(vm, b[0], name, "path", 0));
  QOR_TRY(reject_dir_fd(vm, b[1]));
  return os_call(OsCallRequest::path_only(kind, std::move(path)));
}

Expected rename(Vm& vm, ArgValues args, const FromArgsSpec& spec, std::string_view name) {
  Bound<4> b(vm, spec);
  QOR_TRY(bind(b, std::move(args), {0, 1}));
  std::string src = QOR_TRY(os_path_arg(vm, b[0], name, "src", 0));
  std::string dst = QOR_TRY(os_path_arg(vm, b[1], name, "dst", 0));
  // Both descriptors are converted before either is refused, so a dst_dir_fd of a wrong type
  // raises its TypeError even when src_dir_fd holds a valid descriptor.
  bool src_fd = QOR_TRY(dir_fd_arg(vm, b[2]));
  bool dst_fd = QOR_TRY(dir_fd_arg(vm, b[3]));
  if (src_fd || dst_fd) return std::unexpected(unavailable(name, "src_dir_fd and dst_dir_fd"));
  return os_call(OsCallRequest::rename(std::move(src), std::move(dst)));
}

Expected fspath(Vm& vm, ArgValues args) {
  Bound<1> b(vm, kFspath);
  QOR_TRY(bind(b, std::move(args), {0}));
  Value v = b[0];
  // A str or bytes argument is answered as it is. It is cloned because the binding releases its
  // own slot on return.
  if (vm_str_view(vm, v) || is_bytes(vm, v)) return CallOutcome::value(vm.heap.clone_value(v));
  if (const HeapData* d = heap_data(vm, v)) {
    if (const auto* p = std::get_if<PathData>(d)) {
      std::string text = p->text;
      return CallOutcome::from(vm_text_value(vm, text));
    }
  }
  return std::unexpected(type_error(
      fmt::format("expected str, bytes or os.PathLike object, not {}", vm.type_name(v))));
}

// Each case moves the arguments into exactly one function, which then has to consume them.
Expected dispatch(Vm& vm, OsModuleFunction f, ArgValues args) {
  using F = OsModuleFunction;
  switch (f) {
    case F::Getenv:
      return getenv(vm, std::move(args));
    case F::Listdir:
      return listdir(vm, std::move(args));
    case F::Stat:
      return stat(vm, std::move(args));
    case F::Mkdir:
      return mkdir(vm, std::move(args));
    case F::Makedirs:
      return makedirs(vm, std::move(args));
    case F::Remove:
      // remove and unlink lead to the same host operation and differ only in the name shown in
      // errors. The same holds for rename and replace below.
      return remove_like(vm, std::move(args), kRemove, "remove", OsFunction::Unlink);
    case F::Unlink:
      return remove_like(vm, std::move(args), kUnlink, "unlink", OsFunction::Unlink);
    case F::Rmdir:
      return remove_like(vm, std::move(args), kRmdir, "rmdir", OsFunction::Rmdir);
    case F::Rename:
      return rename(vm, std::move(args), kRename, "rename");
    case F::Replace:
      return rename(vm, std::move(args), kReplace, "replace");
    case F::Fspath:
      return fspath(vm, std::move(args));
  }
  // Reached only by a number outside the enum. No case has moved the arguments then, so they are
  // still owned here and must be released before the throw.
  args.release(vm.heap);
  throw InternalFault("os_module_call: unknown function");
}

// Gives the Python type name for a host object, for use in messages. Int and BigInt both read
// "int", and a kind without a test here falls back to its variant name.
std::string_view answer_type_name(const PlumoObject& o) {
  if (o.is<plumo::None>()) return "NoneType";
  if (o.is<plumo::Bool>()) return "bool";
  if (o.is<plumo::Int>() || o.is<plumo::BigInt>()) return "int";
  if (o.is<plumo::Float>()) return "float";
  if (o.is<plumo::Str>()) return "str";
  if (o.is<plumo::Bytes>()) return "bytes";
  if (o.is<plumo::List>()) return "list";
  if (o.is<plumo::Tuple>()) return "tuple";
  if (o.is<plumo::Dict>()) return "dict";
  if (o.is<plumo::Set>()) return "set";
  if (o.is<plumo::FrozenSet>()) return "frozenset";
  if (o.is<plumo::Path>()) return "PosixPath";
  return plumo_variant_name(o.variant());
}

// Used for the whole answer and for a single bad item, so for a list holding an integer the
// message ends in "got int".
RunError listdir_answer_error(const PlumoObject& o) {
  return RunError::exc(
      ExcType::RuntimeError,
      fmt::format("invalid return type: os.listdir requires the host to return a list of paths, "
                  "got {}",
                  answer_type_name(o)));
}

}  // namespace

CallOutcome os_module_call(Vm& vm, OsModuleFunction function, ArgValues args) {
  auto r = dispatch(vm, function, std::move(args));
  if (!r) return CallOutcome::err(std::move(r.error()));
  return std::move(*r);
}

std::expected<void, RunError> cut_listdir_names(PlumoObject& answer) {
  if (!answer.is<plumo::List>()) return std::unexpected(listdir_answer_error(answer));
  auto& items = answer.as<plumo::List>().items;
  // All items are checked before the first one is changed, so a refused answer is left untouched.
  for (const PlumoObject& item : items) {
    if (!item.is<plumo::Str>() && !item.is<plumo::Path>()) {
      return std::unexpected(listdir_answer_error(item));
    }
  }
  for (PlumoObject& item : items) {
    // The text is moved out of the item, which is safe because the item is replaced at the end of
    // the same pass.
    std::string text = item.is<plumo::Str>() ? std::move(item.as<plumo::Str>().text)
                                             : std::move(item.as<plumo::Path>().text);
    // For "/a/b.txt" the last slash is at 2, so three characters go and "b.txt" stays. A text
    // without a slash is kept whole.
    std::size_t slash = text.rfind('/');
    if (slash != std::string::npos) text.erase(0, slash + 1);
    item = PlumoObject::str(std::move(text));
  }
  return {};
}

}  // namespace qor::interp
