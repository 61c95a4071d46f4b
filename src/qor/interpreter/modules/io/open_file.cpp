/*
 * Routes a method call on an open file by name to its handler, and answers attribute lookups from
 * the file's record. The arguments are wrapped once at the entry and borrowed by the handlers, so
 * their release does not depend on which return is taken. Reads of any kind, and seeks of a
 * readable file, meet in one function that serves the loaded buffer or hands a request to the
 * host. The shared state is the heap-held record, which is looked up by id after any integer
 * conversion of an argument.
 */
#include "qor/interpreter/modules/io/open_file.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/open_mode.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/io/file_buffer.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm_util.hpp"

namespace qor::interp {

namespace {

// Positions are unsigned in the record but become signed ints in results, so a larger value is
// reported as an overflow instead of being cast.
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The call's arguments, released on every exit path.
struct HeldArgs {
  Heap& heap;
  ArgValues args;
  ~HeldArgs() { args.release(heap); }
  std::size_t positional() const { return args.positional_count(); }
  std::size_t keywords() const { return args.keyword_count(); }
  // The value is borrowed: `args` still owns it, so a handler must not release it and must copy
  // whatever has to outlive the call.
  Value at(std::size_t i) const { return args.positional(i); }
};

CallOutcome fail(RunError e) { return CallOutcome::err(std::move(e)); }

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

RunError closed_error() {
  return RunError::exc(ExcType::ValueError, "I/O operation on closed file.");
}

RunError unsupported(std::string_view text) {
  return RunError::exc(ExcType::UnsupportedOperation, std::string(text));
}

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// For example, `at_most("seek", 2, 3)` gives "seek expected at most 2 arguments, got 3".
RunError at_most(std::string_view name, std::size_t limit, std::size_t given) {
  return type_error(
      fmt::format("{} expected at most {} argument{}, got {}", name, limit, plural(limit), given));
}

RunError at_least(std::string_view name, std::size_t limit, std::size_t given) {
  return type_error(
      fmt::format("{} expected at least {} argument{}, got {}", name, limit, plural(limit), given));
}

// Keywords are judged first, so a call with both kinds of argument is told about the keywords. An
// empty result means the call may go on.
std::optional<RunError> no_args_error(const HeldArgs& a, std::string_view name) {
  if (a.keywords() != 0) return type_error(fmt::format("{}() takes no keyword arguments", name));
  if (a.positional() != 0) {
    return type_error(fmt::format("{}() takes no arguments ({} given)", name, a.positional()));
  }
  return std::nullopt;
}

// The id must name an open file; for any other heap entry `std::get` throws.
OpenFileRecord& record(Vm& vm, HeapId id) {
  return *std::get<OpenFileData>(vm.heap.get_mut(id)).rec;
}

bool readable(FileMode m) {
  return m.kind == FileModeKind::R || m.kind == FileModeKind::RPlus ||
         m.kind == FileModeKind::WPlus || m.kind == FileModeKind::APlus;
}
bool writable(FileMode m) { return m.kind != FileModeKind::R; }

// The conversion gets a call context and may run program code, so callers look the file's record
// up after it, not before.
std::expected<int64_t, RunError> int_arg(Vm& vm, Value v) {
  CallFromNative call = vm_util::native_call(vm);
  ArgConvertContext cx{vm.heap, vm.interns, call};
  return index_to_isize(v, cx, ssize_overflow_error);
}

// The file's position as an int result.
std::expected<Value, RunError> position_value(uint64_t position) {
  if (position > kMaxSigned) return std::unexpected(ssize_overflow_error());
  return Value::from_int(static_cast<int64_t>(position));
}

// The extra reference keeps the file alive while the request is with the host; `pending` says what
// the answer is for.
CallOutcome os_call(Vm& vm, HeapId id, OsCallRequest request, PendingOsResult pending) {
  vm.heap.inc_ref(id);
  HostRequest req;
  req.name = std::string(request.name());
  req.os_request = std::make_shared<OsCallRequest>(std::move(request));
  req.pending_result = pending;
  return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(req));
}

// A read, line read or seek of a readable file: served from the buffer when loaded, otherwise
// parked while the host fetches the content.
CallOutcome dispatch_read(Vm& vm, HeapId id, ReadRequest request) {
  OpenFileRecord& f = record(vm, id);
  if (f.closed) return fail(closed_error());
  if (!readable(f.mode)) return fail(unsupported("not readable"));
  if (f.buffer) {
    // The metadata must exist before `compute_slice` runs; it is computed only when absent, so
    // later reads skip that work.
    if (auto m = populate_buffer_meta(vm.heap, f); !m) return fail(std::move(m.error()));
    return CallOutcome::from(compute_slice(vm.heap, f, request));
  }
  // Parked before the run is left, so that the request is still known when the content arrives.
  f.pending_read = request;
  OsFunction kind = f.mode.binary ? OsFunction::ReadBytes : OsFunction::ReadText;
  return os_call(vm, id, OsCallRequest::path_only(kind, f.path), PendingOsResult::buffer_store(id));
}

CallOutcome read(Vm& vm, HeapId id, HeldArgs& a) {
  if (a.positional() > 1 || a.keywords() != 0) return fail(at_most("read", 1, a.positional()));
  // `read()`, `read(None)` and any negative size all stay with this default; only a size of 0 or
  // more replaces it.
  ReadRequest r{ReadRequest::Kind::ReadAll, 0, 0};
  if (a.positional() == 1 && !a.at(0).is(ValueKind::None)) {
    auto n = int_arg(vm, a.at(0));
    if (!n) return fail(std::move(n.error()));
    if (*n >= 0) r = ReadRequest{ReadRequest::Kind::ReadSize, *n, 0};
  }
  // A size of 0 needs no content, so it is answered without a host call even when nothing is
  // loaded. As this bypasses `dispatch_read`, the closed and mode checks are repeated here in the
  // same order.
  if (r.kind == ReadRequest::Kind::ReadSize && r.count == 0) {
    OpenFileRecord& f = record(vm, id);
    if (f.closed) return fail(closed_error());
    if (!readable(f.mode)) return fail(unsupported("not readable"));
    if (!f.mode.binary) return CallOutcome::from(vm_text_value(vm, ""));
    auto b = vm.heap.alloc(BytesData{});
    if (!b) return fail(b.error().to_run_error());
    return CallOutcome::value(Value::ref(*b));
  }
  return dispatch_read(vm, id, r);
}

CallOutcome seek(Vm& vm, HeapId id, HeldArgs& a) {
  std::size_t n = a.positional();
  if (n == 0) return fail(at_least("seek", 1, 0));
  if (n > 2 || a.keywords() != 0) return fail(at_most("seek", 2, n));
  auto offset = int_arg(vm, a.at(0));
  if (!offset) return fail(std::move(offset.error()));
  int64_t whence = 0;
  if (n == 2) {
    auto w = int_arg(vm, a.at(1));
    if (!w) return fail(std::move(w.error()));
    whence = *w;
  }
  // Taken only now, because converting the two arguments may have changed the file, for instance
  // by closing it.
  OpenFileRecord& f = record(vm, id);
  // A readable file needs its content even for a seek, since whence 2 counts from the buffer's
  // length; `dispatch_read` also does the closed check for this branch.
  if (readable(f.mode)) return dispatch_read(vm, id, {ReadRequest::Kind::Seek, *offset, whence});
  if (f.closed) return fail(closed_error());
  if (f.position > kMaxSigned || f.size > kMaxSigned) return fail(ssize_overflow_error());
  // With position 10 and size 25, `seek(-5, 2)` counts from the size and moves to 20, while
  // `seek(-5, 1)` moves to 5.
  auto target = compute_seek_target(*offset, whence, f.position, f.size);
  if (!target) return fail(std::move(target.error()));
  f.position = static_cast<uint64_t>(*target);
  return CallOutcome::value(Value::from_int(*target));
}

CallOutcome write(Vm& vm, HeapId id, HeldArgs& a) {
  if (a.positional() != 1 || a.keywords() != 0) {
    return fail(
        type_error(fmt::format("write() takes exactly one argument ({} given)", a.positional())));
  }
  Value data = a.at(0);
  OpenFileRecord& f = record(vm, id);
  std::string text;
  std::vector<uint8_t> bytes;
  if (!f.mode.binary) {
    auto t = vm_str_view(vm, data);
    if (!t) {
      return fail(
          type_error(fmt::format("write() argument must be str, not {}", vm.type_name(data))));
    }
    // Copied, because the request leaves the run while the argument is released as soon as the
    // call returns.
    text = std::string(*t);
  } else {
    // Bytes come in two forms, interned ones and heap objects; both are copied into `bytes` for
    // the request.
    if (data.is(ValueKind::InternBytes)) {
      auto b = vm.interns.get_bytes(data.as_bytes_id());
      bytes.assign(b.begin(), b.end());
    } else if (const BytesData* b =
                   data.is_ref() ? std::get_if<BytesData>(&vm.heap.get(data.as_ref())) : nullptr) {
      bytes = b->bytes.to_vector();
    } else {
      return fail(
          type_error(fmt::format("a bytes-like object is required, not '{}'", vm.type_name(data))));
    }
  }
  if (f.closed) return fail(closed_error());
  if (!writable(f.mode)) return fail(unsupported(f.mode.binary ? "write" : "not writable"));
  // Once `written` is set, further data is appended; another plain write call would replace what
  // the earlier one stored.
  bool append = f.mode.kind == FileModeKind::A || f.mode.kind == FileModeKind::APlus || f.written;
  // Carries the position and size from before the write, the base from which the host's count
  // moves them.
  PendingOsResult pending = PendingOsResult::write_position(id, f.position, f.size);
  if (!f.mode.binary) {
    OsFunction kind = append ? OsFunction::AppendText : OsFunction::WriteText;
    return os_call(vm, id, OsCallRequest::path_text(kind, f.path, std::move(text)), pending);
  }
  OsFunction kind = append ? OsFunction::AppendBytes : OsFunction::WriteBytes;
  return os_call(vm, id, OsCallRequest::path_bytes(kind, f.path, std::move(bytes)), pending);
}

// The methods without arguments.
CallOutcome no_arg_method(Vm& vm, HeapId id, std::string_view name) {
  // The order of the tests matters: close comes before the closed check, so closing twice
  // succeeds, and the two line reads leave that check to `dispatch_read`. The remaining names fail
  // on a closed file.
  OpenFileRecord& f = record(vm, id);
  if (name == "close") {
    f.closed = true;
    f.buffer_meta.reset();
    // The field is emptied before the release, so a second close finds no buffer and cannot
    // release it again.
    if (auto b = std::exchange(f.buffer, std::nullopt)) vm.heap.release(Value::ref(*b));
    return CallOutcome::value(Value::none());
  }
  if (name == "readline") return dispatch_read(vm, id, {ReadRequest::Kind::ReadLine, 0, 0});
  if (name == "readlines") return dispatch_read(vm, id, {ReadRequest::Kind::ReadLines, 0, 0});
  if (f.closed) return fail(closed_error());
  if (name == "tell") return CallOutcome::from(position_value(f.position));
  // Writes are not held back here, they go out as OS calls at once, so there is nothing to flush.
  if (name == "flush") return CallOutcome::value(Value::none());
  if (name == "readable") return CallOutcome::value(Value::from_bool(readable(f.mode)));
  if (name == "writable") return CallOutcome::value(Value::from_bool(writable(f.mode)));
  return CallOutcome::value(Value::from_bool(true));  // seekable
}

}  // namespace

CallOutcome open_file_call_attr(Vm& vm, HeapId id, StringId name_id, ArgValues args) {
  HeldArgs a{vm.heap, std::move(args)};
  std::string_view name = vm.str_text(name_id);
  if (name == "read") return read(vm, id, a);
  if (name == "write") return write(vm, id, a);
  if (name == "seek") return seek(vm, id, a);
  // This list guards `no_arg_method`, whose last return answers for any name it did not match. A
  // name added here needs its own branch there, or it would act like `seekable`.
  for (std::string_view m :
       {"readline", "readlines", "tell", "close", "flush", "readable", "writable", "seekable"}) {
    if (name != m) continue;
    if (auto e = no_args_error(a, name)) return fail(std::move(*e));
    return no_arg_method(vm, id, name);
  }
  return fail(RunError::exc(
      ExcType::AttributeError,
      fmt::format("'{}' object has no attribute '{}'", vm.type_name(Value::ref(id)), name)));
}

std::expected<std::optional<Value>, RunError> open_file_getattr(Heap& heap, HeapId id,
                                                                std::string_view name) {
  const auto* d = std::get_if<OpenFileData>(&heap.get(id));
  if (d == nullptr) return std::nullopt;
  const OpenFileRecord& f = *d->rec;
  std::string_view text;
  if (name == "name") {
    text = f.path;
  } else if (name == "mode") {
    text = file_mode_text(f.mode);
  } else if (name == "encoding" && !f.mode.binary) {
    // For a binary file the condition fails and the name falls through to the empty result, as an
    // unknown attribute does.
    text = "utf-8";
  } else if (name == "closed") {
    return Value::from_bool(f.closed);
  } else {
    return std::nullopt;
  }
  // A copy: allocating may move the heap's entries.
  std::string owned(text);
  auto v = heap.str_value_from_text(owned);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

}  // namespace qor::interp
