#pragma once
// What the bytes method files share: the bytes-like argument rule, result building, the
// windowed searches and the method groups each file answers. Internal to types/bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/types/bytes/bytes_methods.hpp"
#include "qor/interpreter/types/str/str_common.hpp"
#include "qor/try.hpp"

namespace qor::interp::bytes_detail {

using str_detail::MethodResult;
using str_detail::type_error;

// The content of a bytes value (interned literal or heap bytes); nothing for any other value.
// Inline: joins and searches read it once or twice an item.
inline std::optional<std::string_view> bytes_view(const StrContext& cx, const Value& v) {
  auto as_view = [](std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  if (v.is(ValueKind::InternBytes)) return as_view(cx.interns.get_bytes(v.as_bytes_id()));
  if (v.is_ref()) {
    if (const auto* b = std::get_if<BytesData>(&cx.heap.get(v.as_ref()))) return as_view(b->bytes);
  }
  return std::nullopt;
}
// The content of a bytes-like argument, copied: TypeError "a bytes-like object is required,
// not 'str'" for a str, "a bytes-like object is required" for any other value. Borrows `v`.
std::expected<std::string, RunError> bytes_like_data(const StrContext& cx, const Value& v);

// A new heap bytes holding `content`.
MethodResult bytes_result(StrContext& cx, std::string_view content);
MethodResult bytes_result(StrContext& cx, std::vector<uint8_t>&& content);

// Appends as bytes: a short piece that fits byte by byte (cheaper than the general insert),
// anything else as one block move of the same element type.
inline void append(std::vector<uint8_t>& out, std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (s.size() <= 16 && out.capacity() - out.size() >= s.size()) {
    for (std::size_t i = 0; i < s.size(); ++i) out.push_back(p[i]);
    return;
  }
  out.insert(out.end(), p, p + s.size());
}

// "bytes.{name}".
std::string display_name(const StrContext& cx, StaticString m);

// The last occurrence of a non-empty `needle` in `hay`, deadline tested before every window.
std::expected<std::optional<std::size_t>, RunError> bytes_rfind_checked(std::string_view hay,
                                                                        std::string_view needle,
                                                                        StrHost& host);

// ---- the method groups (each consumes the arguments) ----

// find, rfind, index, rindex, count, startswith, endswith
MethodResult search_method(StrContext& cx, StaticString m, std::string_view content,
                           ArgValues&& args);
// strip, lstrip, rstrip, removeprefix, removesuffix, replace, center, ljust, rjust, zfill
MethodResult modify_method(StrContext& cx, StaticString m, std::string_view content,
                           ArgValues&& args);
// lower, upper, capitalize, title, swapcase and the is... predicates (no arguments)
MethodResult case_method(StrContext& cx, StaticString m, std::string_view content);
// join
MethodResult join_method(StrContext& cx, std::string_view content, ArgValues&& args);
// hex, fromhex
MethodResult hex_method(StrContext& cx, std::string_view content, ArgValues&& args);
MethodResult fromhex_method(StrContext& cx, ArgValues&& args);
// split, rsplit, splitlines, partition, rpartition
MethodResult split_method(StrContext& cx, StaticString m, std::string_view content,
                          ArgValues&& args);

}  // namespace qor::interp::bytes_detail
