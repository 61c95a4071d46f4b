// The entry of bytes method calls: the name check, the jump to the method's group,
// removeprefix, removesuffix and decode, and the argument and result rules the groups share.
//
// Of the static names from "join" to "fromhex" only the 39 bytes methods name a method;
// casefold, isnumeric, isdecimal, expandtabs, encode, isidentifier and the parameter names
// of the block are no methods of bytes.

#include "qor/interpreter/types/bytes/bytes_methods.hpp"

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/types/bytes/bytes_common.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

namespace bytes_detail {

// Dispatches a method call on a bytes receiver and supplies the helpers that the method groups
// share. bytes_call_attr turns the interned name into a StaticString, protects the borrowed
// content where argument handling could run program code, and passes the arguments on to one group
// function. Groups read bytes arguments through bytes_like_data, which returns an owned copy, so
// an argument can be released before the result is built. Results go back through the two
// bytes_result overloads, one taking over a finished buffer and one copying a view.
std::expected<std::string, RunError> bytes_like_data(const StrContext& cx, const Value& v) {
  if (auto b = bytes_view(cx, v)) return std::string(*b);
  if (str_detail::str_view(cx, v)) {
    return std::unexpected(type_error("a bytes-like object is required, not 'str'"));
  }
  return std::unexpected(type_error("a bytes-like object is required"));
}

// Takes over the buffer without a result-size check of its own, so callers check or reserve the
// size while they build it.
MethodResult bytes_result(StrContext& cx, std::vector<uint8_t>&& content) {
  auto id = cx.heap.alloc(BytesData{std::move(content), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// For content that is still borrowed: the size is checked before the heap makes its copy.
MethodResult bytes_result(StrContext& cx, std::string_view content) {
  if (auto ok = cx.heap.tracker().check_result_size(content.size()); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  const auto* p = reinterpret_cast<const uint8_t*>(content.data());
  auto id = cx.heap.alloc_bytes({p, content.size()});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// A StaticString's number is also its id in the intern table, so the cast alone finds the name;
// S::Split gives "bytes.split".
std::string display_name(const StrContext& cx, StaticString m) {
  return fmt::format("bytes.{}", cx.interns.get_str(StringId{static_cast<uint32_t>(m)}));
}

}  // namespace bytes_detail

namespace {

using namespace bytes_detail;
using S = StaticString;

// Narrows the view instead of building a buffer, and removes the affix at most once: "aaab"
// without the prefix "a" is "aab". Content that does not match comes back whole, as a new value.
MethodResult remove_affix(StrContext& cx, bool prefix, std::string_view content, ArgValues&& args) {
  OwnedValue arg(cx.heap, QOR_TRY(exactly_one_arg(
                              std::move(args), prefix ? "bytes.removeprefix" : "bytes.removesuffix",
                              cx.heap)));
  std::string affix = QOR_TRY(bytes_like_data(cx, arg.get()));
  if (!affix.empty()) {
    if (prefix && content.starts_with(affix)) content.remove_prefix(affix.size());
    if (!prefix && content.ends_with(affix)) content.remove_suffix(affix.size());
  }
  return bytes_result(cx, content);
}

// The type name in "{}() argument '{}' must be {}, not {}": None is named None there.
std::string argument_type_name(const StrContext& cx, const Value& v) {
  if (v.is(ValueKind::None)) return "None";
  return str_detail::type_name(cx, v);
}

// Reads both names into owned strings, releases the arguments, looks up the codec and then
// decodes. The order matters: the strings must be copied while the slots still hold their values.
MethodResult decode(StrContext& cx, std::string_view content, ArgValues&& args) {
  BoundArgs<2> b(sig::kBytesDecode);
  QOR_TRY(bind_checked(b, std::move(args), cx.heap, cx.interns));
  std::string names[2] = {"utf-8", "strict"};
  static constexpr std::string_view kParams[2] = {"encoding", "errors"};
  for (std::size_t i = 0; i < 2; ++i) {
    // An unset slot keeps the default placed in `names` above.
    if (!b.is_set(i)) continue;
    auto t = str_detail::str_view(cx, b.slots[i]);
    if (!t) {
      return std::unexpected(
          type_error(fmt::format("decode() argument '{}' must be str, not {}", kParams[i],
                                 argument_type_name(cx, b.slots[i]))));
    }
    names[i] = std::string(*t);
  }
  // Released before the decoded text is stored, which may then reuse what they held.
  b.release(cx.heap);
  Codec codec = codec_lookup(names[0]);
  // An unknown encoding is reported before the content is decoded, so it takes precedence over
  // errors in the data.
  if (codec.kind == CodecKind::Unknown) return std::unexpected(unknown_encoding_error(names[0]));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  std::string text = QOR_TRY(bytes_decode(codec, bytes, names[1], cx.heap.tracker()));
  return string_to_str_value(std::move(text), cx.heap);
}

}  // namespace

std::expected<Value, RunError> bytes_call_attr(StrContext& cx, std::string_view content,
                                               StringId name, ArgValues&& args) {
  // A name whose id matches none of the cases below ends in the default branch.
  auto m = static_cast<S>(raw(name));
  std::string held;
  // Copies the receiver and points `content` at the copy when the arguments may run program code,
  // which could otherwise free or change the borrowed bytes in mid-call. It has to run before
  // `args` is moved from, and `held` is declared outside so that the copy lives until the method
  // returns.
  auto hold = [&] {
    if (str_detail::may_run_code(cx, args)) {
      held.assign(content);
      content = held;
    }
  };
  switch (m) {
    case S::Lower:
    case S::Upper:
    case S::Capitalize:
    case S::Title:
    case S::Swapcase:
    case S::Isalpha:
    case S::Isdigit:
    case S::Isalnum:
    case S::Isspace:
    case S::Islower:
    case S::Isupper:
    case S::Isascii:
    case S::Istitle:
      // The arguments are consumed and refused here, which is why case_method takes none.
      QOR_TRY(check_no_args(std::move(args), display_name(cx, m), cx.heap));
      return case_method(cx, m, content);
    case S::Find:
    case S::Rfind:
    case S::Index:
    case S::Rindex:
    case S::Count:
    case S::Startswith:
    case S::Endswith:
      hold();
      return search_method(cx, m, content, std::move(args));
    case S::Strip:
    case S::Lstrip:
    case S::Rstrip:
    case S::Replace:
    case S::Center:
    case S::Ljust:
    case S::Rjust:
    case S::Zfill:
      hold();
      return modify_method(cx, m, content, std::move(args));
    case S::Removeprefix:
      return remove_affix(cx, true, content, std::move(args));
    case S::Removesuffix:
      return remove_affix(cx, false, content, std::move(args));
    case S::Split:
    case S::Rsplit:
    case S::Splitlines:
    case S::Partition:
    case S::Rpartition:
      hold();
      return split_method(cx, m, content, std::move(args));
    case S::Join:
      // Needs no hold(): join_method copies the content itself on the path that iterates.
      return join_method(cx, content, std::move(args));
    case S::Decode:
      return decode(cx, content, std::move(args));
    case S::Hex:
      hold();
      return hex_method(cx, content, std::move(args));
    case S::Fromhex:
      // The receiver's content plays no part, so this gives the same result as the call on the
      // type.
      return fromhex_method(cx, std::move(args));
    default:
      // No group function takes the arguments on this path, so they are released here.
      args.release(cx.heap);
      return std::unexpected(no_attribute_error_owned("bytes", cx.interns.get_str(name)));
  }
}

std::expected<Value, RunError> bytes_fromhex_call(StrContext& cx, ArgValues&& args) {
  return fromhex_method(cx, std::move(args));
}

}  // namespace qor::interp
