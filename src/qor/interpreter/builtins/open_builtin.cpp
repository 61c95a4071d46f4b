/*
 * Turns a call of open() into a request for the host; no file is touched here. The arguments are
 * bound to eight slots, checked in a fixed order, and reduced to a path text and a parsed mode,
 * which travel in the OS call. The remaining parameters are accepted only with values that mean
 * the default behaviour, so they are checked and then dropped. The first failing check ends the
 * call with its error.
 */
#include "qor/interpreter/builtins/open_builtin.hpp"

#include <fmt/format.h>

#include <string>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/open_mode.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/unicode/unicode.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The parameter order here fixes the slot numbers, so it must agree with the Slot enum below;
// brackets mark the optional ones.
inline constexpr FromArgsSpec kOpen = make_spec(
    "open", "file, [mode], [buffering], [encoding], [errors], [newline], [closefd], [opener]",
    ArgStyle::Positional);

enum Slot : std::size_t {
  kFile,
  kMode,
  kBuffering,
  kEncoding,
  kErrors,
  kNewline,
  kClosefd,
  kOpener
};

// Used for values of an acceptable type that ask for behaviour other than the default, and also
// for wrong types of buffering, closefd and opener.
RunError not_supported(std::string_view param) {
  return RunError::exc(ExcType::TypeError,
                       fmt::format("'{}' argument is not yet supported", param));
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The six parameters that only take their default (encoding also takes UTF-8), checked in
// parameter order; an unset slot is its default and passes.
std::expected<void, RunError> validate_open_keywords(Vm& vm, const BoundArgs<8>& b) {
  // Separates three cases: an unset slot or None gives an empty optional, a str gives its text,
  // and anything else is the TypeError. An empty str therefore still counts as a given value.
  auto str_or_none =
      [&](std::size_t slot,
          std::string_view param) -> std::expected<std::optional<std::string_view>, RunError> {
    Value v = b.slots[slot];
    if (v.is_undefined() || v.is(ValueKind::None)) return std::optional<std::string_view>();
    if (auto t = vm_str_view(vm, v)) return std::optional<std::string_view>(*t);
    return std::unexpected(RunError::exc(
        ExcType::TypeError,
        fmt::format("open() argument '{}' must be str or None, not {}", param, vm.type_name(v))));
  };
  if (Value v = b.slots[kBuffering]; !v.is_undefined()) {
    // The kind is compared as well as the number, so None and bools are refused along with other
    // ints.
    if (!(v.is(ValueKind::Int) && v.as_int() == -1))
      return std::unexpected(not_supported("buffering"));
  }
  auto enc = QOR_TRY(str_or_none(kEncoding, "encoding"));
  // Encoding names are compared without regard to case, so "UTF-8" and "utf8" both pass.
  if (enc && !ascii_iequal(*enc, "utf8") && !ascii_iequal(*enc, "utf-8")) {
    return std::unexpected(not_supported("encoding"));
  }
  // For these two any str is refused, even an empty one; only an unset slot or None passes.
  for (auto [slot, param] : {std::pair{kErrors, "errors"}, std::pair{kNewline, "newline"}}) {
    auto t = QOR_TRY(str_or_none(slot, param));
    if (t) return std::unexpected(not_supported(param));
  }
  if (Value v = b.slots[kClosefd]; !v.is_undefined()) {
    // Only the bool True passes; the int 1 is refused.
    if (!(v.is(ValueKind::Bool) && v.as_bool())) return std::unexpected(not_supported("closefd"));
  }
  if (Value v = b.slots[kOpener]; !v.is_undefined() && !v.is(ValueKind::None)) {
    return std::unexpected(not_supported("opener"));
  }
  return {};
}

// The path text of open()'s file argument: a str, bytes that are UTF-8, or a Path.
std::expected<std::string, RunError> open_file_arg_to_path(Vm& vm, Value file) {
  // The text is copied, because the request needs a path that does not depend on the argument's
  // storage.
  if (auto t = vm_str_view(vm, file)) return std::string(*t);
  std::optional<std::string_view> bytes;
  if (file.is(ValueKind::InternBytes)) {
    auto b = vm.interns.get_bytes(file.as_bytes_id());
    bytes = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (file.is_ref()) {
    const HeapData& d = vm.heap.get(file.as_ref());
    if (auto* b = std::get_if<BytesData>(&d)) {
      bytes = std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
    } else if (auto* p = std::get_if<PathData>(&d)) {
      return p->text;
    }
  }
  if (bytes) {
    // Decoding serves purely as a check and its result is discarded; the path keeps the original
    // bytes.
    if (!unicode::decode_utf8(*bytes)) {
      return std::unexpected(
          RunError::exc(ExcType::UnicodeDecodeError, "can't decode bytes path as UTF-8"));
    }
    return std::string(*bytes);
  }
  return std::unexpected(RunError::exc(
      ExcType::TypeError,
      fmt::format("expected str, bytes or os.PathLike object, not {}", vm.type_name(file))));
}

// The order of the checks decides which error is seen when several arguments are wrong: a missing
// file, other binding errors, the type of mode, the remaining parameters, the type of file, and
// last the content of mode.
std::expected<std::pair<std::string, FileMode>, RunError> open_request(Vm& vm, BoundArgs<8>& b) {
  // Tested before the stored binding error is taken, so a missing file wins over any other binding
  // problem.
  if (!b.is_set(kFile)) return std::unexpected(arg_binding_error_for_param(kOpen, kFile));
  QOR_TRY(take_binding_error(b));
  std::string_view mode_text = "r";
  if (b.is_set(kMode)) {
    Value m = b.slots[kMode];
    auto t = vm_str_view(vm, m);
    if (!t) {
      // None is reported as "None" rather than by its type name.
      std::string tn = m.is(ValueKind::None) ? std::string("None") : vm.type_name(m);
      return std::unexpected(arg_type_error_named("open", "mode", "str", tn));
    }
    // This is a view, so the bound mode value has to stay alive until parse_open_mode has read it.
    mode_text = *t;
  }
  QOR_TRY(validate_open_keywords(vm, b));
  auto path = QOR_TRY(open_file_arg_to_path(vm, b.slots[kFile]));
  // Mode text is parsed last, so a file argument of the wrong type is reported before a malformed
  // mode.
  auto mode = parse_open_mode(mode_text);
  if (!mode) return std::unexpected(RunError::exc(ExcType::ValueError, std::move(mode.error())));
  return std::pair{std::move(path), *mode};
}

}  // namespace

CallOutcome builtin_open(Vm& vm, ArgValues args) {
  BoundArgs<8> b(kOpen);
  // The pack is moved into the binder and must not be used afterwards; everything below reads the
  // bound slots.
  if (auto r = bind_native_args(b, std::move(args), vm.heap, vm.interns); !r) {
    return CallOutcome::err(std::move(r.error()));
  }
  auto req = open_request(vm, b);
  if (!req) return CallOutcome::err(std::move(req.error()));
  HostRequest r;
  r.name = "open";
  // The path is moved into a shared request, which the host outcome then carries out of the
  // builtin.
  r.os_request =
      std::make_shared<OsCallRequest>(OsCallRequest::open(std::move(req->first), req->second));
  return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(r));
}

}  // namespace qor::interp
