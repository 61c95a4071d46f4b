// find, rfind, index, rindex, count, startswith and endswith.
//
// A search range is read as Python reads slice bounds: a negative bound counts from the end and
// is clamped at 0; the end is capped at the length, the start is not, so a start past the end
// of the text, or past the range's end, leaves no range at all: nothing is found there, not
// even the empty string (otherwise `s.find('', i + 1)` loops would never end). Positions are
// code points, converted to and from byte offsets through `TextPositions`.

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp::str_detail {

namespace {

using S = StaticString;

// The byte window of a normalised range; none when the range is empty because its start lies
// beyond its end or beyond the text.
struct Window {
  std::size_t begin = 0, end = 0;
};

std::optional<Window> window_of(TextPositions& tp, std::size_t size, std::optional<int64_t> start,
                                std::optional<int64_t> end) {
  Window w;
  if (!start && !end) {
    w.end = size;
    return w;
  }
  int64_t s = start.value_or(0);
  bool need_length = s < 0 || (end && *end < 0);
  std::size_t n = need_length ? tp.length() : 0;
  auto from_end = [n](int64_t v) -> std::size_t {
    uint64_t back = v == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-v);
    return back >= n ? 0 : n - back;
  };
  std::size_t sc = s < 0 ? from_end(s) : static_cast<std::size_t>(s);
  std::size_t missing = 0;
  w.begin = tp.byte_of(sc, &missing);
  if (missing > 0) return std::nullopt;
  if (!end) {
    w.end = size;
    return w;
  }
  std::size_t ec = *end < 0 ? from_end(*end) : static_cast<std::size_t>(*end);
  if (ec < sc) return std::nullopt;
  w.end = tp.byte_of(ec);
  return w;
}

// The display name's method word: "str.find" -> "find".
std::string display_name(S m, const StrContext& cx) {
  return fmt::format("str.{}", cx.interns.get_str(StringId{static_cast<uint32_t>(m)}));
}

std::expected<std::optional<Window>, RunError> range_args(StrContext& cx, TextPositions& tp,
                                                          std::size_t size,
                                                          std::span<const Value> pos) {
  std::optional<int64_t> start, end;
  if (pos.size() > 1) start = QOR_TRY(search_bound_arg(cx, pos[1]));
  if (pos.size() > 2) end = QOR_TRY(search_bound_arg(cx, pos[2]));
  return window_of(tp, size, start, end);
}

MethodResult affix_method(StrContext& cx, bool prefix, std::string_view text, TextPositions& tp,
                          std::span<const Value> pos) {
  auto w = QOR_TRY(range_args(cx, tp, text.size(), pos));
  std::string_view word = prefix ? "startswith" : "endswith";
  std::string_view win = w ? text.substr(w->begin, w->end - w->begin) : std::string_view{};
  auto matches = [&](std::string_view a) {
    if (!w) return false;
    return prefix ? win.starts_with(a) : win.ends_with(a);
  };
  const Value& arg = pos[0];
  if (auto t = str_view(cx, arg)) return Value::from_bool(matches(*t));
  if (arg.is_ref()) {
    if (const auto* tuple = std::get_if<TupleData>(&cx.heap.get(arg.as_ref()))) {
      for (const Value& item : tuple->items.span()) {
        auto t = str_view(cx, item);
        if (!t) {
          return std::unexpected(type_error(fmt::format("tuple for {} must only contain {}, not {}",
                                                        word, "str", type_name(cx, item))));
        }
        if (matches(*t)) return Value::from_bool(true);
      }
      return Value::from_bool(false);
    }
  }
  return std::unexpected(type_error(fmt::format("{} first arg must be {} or a tuple of {}, not {}",
                                                word, "str", "str", type_name(cx, arg))));
}

}  // namespace

MethodResult search_method(StrContext& cx, StaticString m, std::string_view text,
                           ArgValues&& args) {
  HeldSearchArgs held(cx);
  QOR_TRY(held.take(std::move(args), "str", m));
  std::span<const Value> pos = held.values();
  if (pos.empty()) return std::unexpected(too_few_args_error(display_name(m, cx), 1, 0));
  TextPositions tp(text, cx.positions);
  if (m == S::Startswith || m == S::Endswith) {
    return affix_method(cx, m == S::Startswith, text, tp, pos);
  }
  auto w = QOR_TRY(range_args(cx, tp, text.size(), pos));
  // The needle is held for the call and no program code runs past this point: its text stays.
  auto needle_view = str_view(cx, pos[0]);
  if (!needle_view) return std::unexpected(expected_str_error());
  std::string_view needle = *needle_view;
  bool raises = m == S::Index || m == S::Rindex;
  if (!w) {
    if (m == S::Count) return Value::from_int(0);
    if (raises) return std::unexpected(RunError::exc(ExcType::ValueError, "substring not found"));
    return Value::from_int(-1);
  }
  std::string_view win = text.substr(w->begin, w->end - w->begin);
  if (m == S::Count) {
    if (needle.empty()) return int_result(count_chars(win) + 1);
    std::size_t count = 0;
    for (std::size_t at = find_bytes(win, needle); at != std::string_view::npos;
         at = find_bytes(win, needle, at + needle.size())) {
      ++count;
    }
    return int_result(count);
  }
  bool forward = m == S::Find || m == S::Index;
  std::size_t at = forward ? find_bytes(win, needle) : rfind_bytes(win, needle, win.size());
  if (at == std::string_view::npos) {
    if (raises) return std::unexpected(RunError::exc(ExcType::ValueError, "substring not found"));
    return Value::from_int(-1);
  }
  return int_result(tp.char_of(w->begin + at));
}

}  // namespace qor::interp::str_detail
