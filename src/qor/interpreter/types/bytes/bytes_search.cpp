// The windowed byte searches and find, rfind, index, rindex, count, startswith and endswith.
//
// A search runs in windows of step = max(65,536, needle length) bytes; a window reaches
// needle length - 1 bytes past its step, so a match across a window border is found in the
// window where it starts. The deadline is tested before every window, the first included.
//
// A search range is read as slice bounds: a negative bound counts from the end and is clamped
// at 0; the end is capped at the length, the start is not, so a start past the end of the
// content, or past the range's end, leaves no range at all: nothing is found there, not even
// the empty needle (otherwise `b.find(b'', i + 1)` loops would never end).

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/bytes/bytes_common.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

namespace {

constexpr std::size_t kWindowStep = 65536;

std::size_t rfind_in(std::string_view w, std::string_view needle) {
  if (needle.size() == 1) {
    const void* at = memrchr(w.data(), needle[0], w.size());
    return at ? static_cast<const char*>(at) - w.data() : std::string_view::npos;
  }
  return w.rfind(needle);
}

}  // namespace

std::expected<std::optional<std::size_t>, RunError> bytes_find_checked(std::string_view hay,
                                                                       std::string_view needle,
                                                                       StrHost& host) {
  const std::size_t size = hay.size(), n = needle.size();
  const std::size_t step = std::max(kWindowStep, n);
  const std::size_t reach = sat_add(step, n - 1);
  for (std::size_t s = 0; s < size; s += step) {
    QOR_TRY(host.deadline());
    std::size_t len = std::min(size - s, reach);
    if (len >= n) {
      if (const char* at = str_detail::find_block(hay.data() + s, len, needle)) {
        return static_cast<std::size_t>(at - hay.data());
      }
    }
    if (size - s <= step) break;
  }
  return std::optional<std::size_t>{};
}

namespace bytes_detail {

std::expected<std::optional<std::size_t>, RunError> bytes_rfind_checked(std::string_view hay,
                                                                        std::string_view needle,
                                                                        StrHost& host) {
  std::size_t n = needle.size();
  std::size_t step = std::max(kWindowStep, n);
  std::size_t span = sat_add(step, n - 1);
  for (std::size_t w = hay.size(); w > 0; w -= step) {
    QOR_TRY(host.deadline());
    std::size_t begin = w > span ? w - span : 0;
    std::string_view win = hay.substr(begin, w - begin);
    if (win.size() >= n) {
      if (std::size_t at = rfind_in(win, needle); at != std::string_view::npos) {
        return begin + at;
      }
    }
    if (step >= w) break;
  }
  return std::optional<std::size_t>{};
}

namespace {

using S = StaticString;

struct Range {
  std::size_t begin = 0, end = 0;
};

std::optional<Range> range_of(std::size_t len, std::optional<int64_t> start,
                              std::optional<int64_t> end) {
  auto bound = [len](int64_t v) -> std::size_t {
    if (v >= 0) return static_cast<uint64_t>(v);
    uint64_t back = v == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-v);
    return back >= len ? 0 : len - back;
  };
  Range r{start ? bound(*start) : 0, end ? std::min(bound(*end), len) : len};
  if (r.begin > len || r.begin > r.end) return std::nullopt;
  return r;
}

std::expected<std::optional<Range>, RunError> range_args(StrContext& cx, std::size_t len,
                                                         std::span<const Value> pos) {
  std::optional<int64_t> start, end;
  if (pos.size() > 1) start = QOR_TRY(str_detail::search_bound_arg(cx, pos[1]));
  if (pos.size() > 2) end = QOR_TRY(str_detail::search_bound_arg(cx, pos[2]));
  return range_of(len, start, end);
}

// One affix or a tuple of them, read before the range; TypeErrors name the bare method.
std::expected<std::vector<std::string>, RunError> affix_arg(StrContext& cx, std::string_view word,
                                                            const Value& arg) {
  if (auto b = bytes_view(cx, arg)) return std::vector<std::string>{std::string(*b)};
  if (arg.is_ref()) {
    if (const auto* tuple = std::get_if<TupleData>(&cx.heap.get(arg.as_ref()))) {
      std::vector<std::string> out;
      std::size_t i = 0;
      for (const Value& item : tuple->items.span()) {
        auto b = bytes_view(cx, item);
        if (!b) {
          return std::unexpected(type_error(fmt::format(
              "{} first arg must be bytes or a tuple of bytes, not tuple containing {} at index {}",
              word, str_detail::type_name(cx, item), i)));
        }
        out.emplace_back(*b);
        ++i;
      }
      return out;
    }
  }
  return std::unexpected(
      type_error(fmt::format("{} first arg must be bytes or a tuple of bytes, not {}", word,
                             str_detail::type_name(cx, arg))));
}

MethodResult affix_method(StrContext& cx, bool prefix, std::string_view content,
                          std::span<const Value> pos) {
  std::vector<std::string> affixes =
      QOR_TRY(affix_arg(cx, prefix ? "startswith" : "endswith", pos[0]));
  auto r = QOR_TRY(range_args(cx, content.size(), pos));
  if (!r) return Value::from_bool(false);
  std::string_view win = content.substr(r->begin, r->end - r->begin);
  for (const std::string& a : affixes) {
    if (prefix ? win.starts_with(a) : win.ends_with(a)) return Value::from_bool(true);
  }
  return Value::from_bool(false);
}

RunError subsection_not_found_error() {
  return RunError::exc(ExcType::ValueError, "subsection not found");
}

std::expected<std::size_t, RunError> count_checked(std::string_view hay, std::string_view needle,
                                                   StrHost& host) {
  std::size_t count = 0, u = 0;
  while (u < hay.size()) {
    auto at = QOR_TRY(bytes_find_checked(hay.substr(u), needle, host));
    if (!at) break;
    ++count;
    u += *at + needle.size();
  }
  return count;
}

}  // namespace

MethodResult search_method(StrContext& cx, StaticString m, std::string_view content,
                           ArgValues&& args) {
  str_detail::HeldSearchArgs held(cx);
  QOR_TRY(held.take(std::move(args), "bytes", m));
  std::span<const Value> pos = held.values();
  if (pos.empty()) return std::unexpected(too_few_args_error(display_name(cx, m), 1, 0));
  if (m == S::Startswith || m == S::Endswith) {
    return affix_method(cx, m == S::Startswith, content, pos);
  }
  auto r = QOR_TRY(range_args(cx, content.size(), pos));
  // The needle is held for the call and no program code runs past this point: its content
  // stays.
  auto needle_view = bytes_view(cx, pos[0]);
  if (!needle_view) return std::unexpected(bytes_like_data(cx, pos[0]).error());
  std::string_view needle = *needle_view;
  bool raises = m == S::Index || m == S::Rindex;
  auto absent = [&]() -> MethodResult {
    if (m == S::Count) return Value::from_int(0);
    if (raises) return std::unexpected(subsection_not_found_error());
    return Value::from_int(-1);
  };
  if (!r) return absent();
  std::string_view win = content.substr(r->begin, r->end - r->begin);
  bool forward = m == S::Find || m == S::Index;
  if (needle.empty()) {
    if (m == S::Count) return str_detail::int_result(win.size() + 1);
    return str_detail::int_result(forward ? r->begin : r->end);
  }
  if (m == S::Count) return str_detail::int_result(QOR_TRY(count_checked(win, needle, cx.host)));
  auto at = forward ? QOR_TRY(bytes_find_checked(win, needle, cx.host))
                    : QOR_TRY(bytes_rfind_checked(win, needle, cx.host));
  if (!at) return absent();
  return str_detail::int_result(r->begin + *at);
}

}  // namespace bytes_detail

}  // namespace qor::interp
