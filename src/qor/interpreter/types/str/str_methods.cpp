// The entry of str method calls: the name check, the jump to the method's group, and encode.
//
// Only the static names from "join" to "istitle" can name a method; among them "tabsize",
// "keepends", "obj", "object", "source" and "base" are parameter names, not methods.

#include "qor/interpreter/types/str/str_methods.hpp"

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp {

namespace {

using namespace str_detail;
using S = StaticString;

constexpr uint32_t kFirstMethod = static_cast<uint32_t>(S::Join);
constexpr uint32_t kLastMethod = static_cast<uint32_t>(S::Istitle);

bool is_method_id(uint32_t id) {
  if (id < kFirstMethod || id > kLastMethod) return false;
  return id < static_cast<uint32_t>(S::Tabsize) || id > static_cast<uint32_t>(S::Base);
}

// lower, upper, capitalize, title, swapcase, casefold and the is... predicates: no arguments.
bool is_case_method(S m) {
  switch (m) {
    case S::Lower:
    case S::Upper:
    case S::Capitalize:
    case S::Title:
    case S::Swapcase:
    case S::Casefold:
    case S::Isalpha:
    case S::Isdigit:
    case S::Isalnum:
    case S::Isnumeric:
    case S::Isspace:
    case S::Islower:
    case S::Isupper:
    case S::Isascii:
    case S::Isdecimal:
    case S::Isidentifier:
    case S::Istitle:
      return true;
    default:
      return false;
  }
}

// The type name in "{}() argument '{}' must be {}, not {}": None is named None there.
std::string argument_type_name(const StrContext& cx, const Value& v) {
  if (v.is(ValueKind::None)) return "None";
  return type_name(cx, v);
}

MethodResult str_encode_method(StrContext& cx, std::string_view text, ArgValues&& args) {
  BoundArgs<2> b(sig::kStrEncode);
  if (auto ok = bind_native_args(b, std::move(args), cx.heap, cx.interns); !ok) {
    b.release(cx.heap);
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = take_binding_error(b); !ok) {
    b.release(cx.heap);
    return std::unexpected(std::move(ok.error()));
  }
  std::string names[2] = {"utf-8", "strict"};
  static constexpr std::string_view kParams[2] = {"encoding", "errors"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!b.is_set(i)) continue;
    auto t = str_view(cx, b.slots[i]);
    if (!t) {
      std::string tn = argument_type_name(cx, b.slots[i]);
      b.release(cx.heap);
      return std::unexpected(
          type_error(fmt::format("encode() argument '{}' must be str, not {}", kParams[i], tn)));
    }
    names[i] = std::string(*t);
  }
  b.release(cx.heap);
  Codec codec = codec_lookup(names[0]);
  if (codec.kind == CodecKind::Unknown) return std::unexpected(unknown_encoding_error(names[0]));
  auto bytes = QOR_TRY(str_encode(codec, text, names[1], cx.heap.tracker()));
  auto id = cx.heap.alloc(BytesData{std::move(bytes), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace

std::expected<Value, RunError> str_call_attr(StrContext& cx, std::string_view text, StringId name,
                                             ArgValues&& args) {
  uint32_t id = raw(name);
  if (!is_method_id(id)) {
    args.release(cx.heap);
    return std::unexpected(no_attribute_error_owned("str", cx.interns.get_str(name)));
  }
  std::string held;
  if (may_run_code(cx, args)) {
    held.assign(text);
    text = held;
    cx.positions = nullptr;  // program code could release the receiver
  }
  auto m = static_cast<S>(id);
  if (is_case_method(m)) {
    // The method's display name is only needed for the error of a call given arguments.
    if (args.positional_count() != 0 || args.keyword_count() != 0) {
      std::string display = fmt::format("str.{}", cx.interns.get_str(name));
      QOR_TRY(check_no_args(std::move(args), display, cx.heap));
    }
    return case_method(cx, m, text);
  }
  switch (m) {
    case S::Find:
    case S::Rfind:
    case S::Index:
    case S::Rindex:
    case S::Count:
    case S::Startswith:
    case S::Endswith:
      return search_method(cx, m, text, std::move(args));
    case S::Join:
    case S::Split:
    case S::Rsplit:
    case S::Splitlines:
    case S::Partition:
    case S::Rpartition:
      return split_method(cx, m, text, std::move(args));
    case S::Encode:
      return str_encode_method(cx, text, std::move(args));
    default:
      return modify_method(cx, m, text, std::move(args));
  }
}

namespace {

DirectCall answered(MethodResult&& r) {
  if (r) return {DirectCall::State::Value, *r, nullptr};
  return {DirectCall::State::Error, Value(), std::make_unique<RunError>(std::move(r.error()))};
}

}  // namespace

DirectCall str_call_direct(StrContext& cx, std::string_view text, StringId name,
                           std::span<const Value> args) {
  auto m = static_cast<S>(raw(name));
  if (is_case_method(m)) {
    if (!args.empty()) return {};
    return answered(case_method(cx, m, text));
  }
  switch (m) {
    case S::Strip:
    case S::Lstrip:
    case S::Rstrip: {
      if (args.empty()) return answered(strip_text(cx, m, text, std::nullopt));
      if (args.size() != 1) return {};
      if (args[0].is(ValueKind::None)) return answered(strip_text(cx, m, text, std::nullopt));
      // The argument stays on the caller's stack for the call, keeping its text alive.
      std::optional<std::string_view> chars = str_view(cx, args[0]);
      if (!chars) return {};
      return answered(strip_text(cx, m, text, chars));
    }
    case S::Split:
      if (!args.empty()) return {};
      return answered(split_on_white_space(cx, text));
    default:
      return {};
  }
}

}  // namespace qor::interp
