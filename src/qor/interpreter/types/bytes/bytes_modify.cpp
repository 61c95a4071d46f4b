// strip, lstrip, rstrip, replace, center, ljust, rjust and zfill.
//
// Every result whose size the program controls is sized before it is built: replace checks
// the largest result it can produce, padding and zfill their exact width, so a huge request
// fails with MemoryError before anything is allocated, with or without a memory limit.

#include <fmt/format.h>

#include <algorithm>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/types/bytes/bytes_common.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp::bytes_detail {

namespace {

using S = StaticString;

// Builds the results of the trimming, replacing and padding methods. modify_method routes each
// name to one of four workers, which follow the same course: take the arguments, convert them to
// owned bytes or integers, check the result size where it can exceed the receiver's, then fill a
// buffer or cut a view. The receiver is never changed; even a call with nothing to do returns a
// new value through bytes_result.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::expected<void, RunError> check_size(StrContext& cx, std::size_t size) {
  if (auto ok = cx.heap.tracker().check_result_size(size); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  return {};
}

// ---- strip ----

MethodResult strip(StrContext& cx, S m, std::string_view content, ArgValues&& args) {
  std::string display = display_name(cx, m);
  std::size_t n = args.positional_count();
  if (n > 1 || args.keyword_count() > 0) {
    args.release(cx.heap);
    return std::unexpected(too_many_args_error(display, 1, n));
  }
  std::optional<std::string> chars;
  if (n == 1) {
    OwnedValue v(cx.heap, args.positional(0));
    // `v` now owns the argument; emptying `args` leaves it with a single owner.
    args = ArgValues();
    if (!v.get().is(ValueKind::None)) chars = QOR_TRY(bytes_like_data(cx, v.get()));
  }
  // One flag per byte value, so testing a byte costs the same however long the set is. An empty
  // set leaves the table clear and strips nothing, while None or no argument selects ASCII
  // whitespace.
  bool table[256] = {};
  if (chars) {
    for (char c : *chars) table[static_cast<unsigned char>(c)] = true;
  } else {
    for (int c = 0; c < 256; ++c) table[c] = is_ascii_space(static_cast<unsigned char>(c));
  }
  auto strip_here = [&](char c) { return table[static_cast<unsigned char>(c)]; };
  std::size_t begin = 0, end = content.size();
  // Strip passes both this test and the next. The left scan goes first and its `begin` bounds the
  // right one, so content made up of stripped bytes ends with begin == end and an empty result.
  if (m != S::Rstrip) {
    while (begin < end && strip_here(content[begin])) ++begin;
  }
  if (m != S::Lstrip) {
    while (end > begin && strip_here(content[end - 1])) --end;
  }
  return bytes_result(cx, content.substr(begin, end - begin));
}

// ---- replace ----

MethodResult replace(StrContext& cx, std::string_view content, ArgValues&& args) {
  BoundArgs<3> b(sig::kBytesReplace);
  QOR_TRY(bind_checked(b, std::move(args), cx.heap, cx.interns));
  OwnedValue old_value(cx.heap, b.take(0)), new_value(cx.heap, b.take(1)),
      count_value(cx.heap, b.take(2));
  std::string old_bytes = QOR_TRY(bytes_like_data(cx, old_value.get()));
  std::string new_bytes = QOR_TRY(bytes_like_data(cx, new_value.get()));
  // A negative count means no limit, so -1 also serves as the default.
  int64_t count = -1;
  if (!count_value.get().is_undefined()) {
    count = QOR_TRY(str_detail::index_arg(cx, count_value.get()));
  }
  // The bytes were copied above, so the arguments can go before the result buffer is allocated.
  old_value.reset();
  new_value.reset();
  count_value.reset();
  QOR_TRY(replace_result_size(content.size(), old_bytes.size(), new_bytes.size(), count,
                              cx.heap.tracker()));
  std::vector<uint8_t> out;
  if (count == 0) {
    QOR_TRY(cx.host.deadline());
    return bytes_result(cx, content);
  }
  if (old_bytes.empty()) {
    // An empty pattern matches before each byte and once at the end, hence size + 1 places, and a
    // larger count is capped there. For "ab" and "-", k is 3 and the result "-a-b-"; with count 2
    // it is "-a-b".
    std::size_t k = count < 0
                        ? content.size() + 1
                        : std::min<uint64_t>(static_cast<uint64_t>(count), content.size() + 1);
    out.reserve(sat_add(content.size(), sat_mul(k, new_bytes.size())));
    std::size_t i = 0;
    for (std::size_t done = 0; done < k; ++done) {
      if (done % 64 == 63) QOR_TRY(cx.host.deadline());
      append(out, new_bytes);
      // The insertion at the very end has no byte after it, hence the bound.
      if (i < content.size()) out.push_back(static_cast<uint8_t>(content[i++]));
    }
    append(out, content.substr(i));
    return bytes_result(cx, std::move(out));
  }
  out.reserve(content.size());
  std::size_t at = 0;
  // Matches are taken left to right without overlap: replacing "aa" by "b" in "aaa" hits at 0,
  // moves `at` to 2, finds nothing more and appends the rest, giving "ba".
  for (int64_t n = 0; count < 0 || n < count; ++n) {
    if (n % 64 == 63) QOR_TRY(cx.host.deadline());
    auto hit = QOR_TRY(bytes_find_checked(content.substr(at), old_bytes, cx.host));
    if (!hit) break;
    append(out, content.substr(at, *hit));
    append(out, new_bytes);
    // `*hit` counts from `at`, not from the start of the content.
    at += *hit + old_bytes.size();
  }
  append(out, content.substr(at));
  return bytes_result(cx, std::move(out));
}

// ---- padding ----

MethodResult pad(StrContext& cx, S m, std::string_view content, ArgValues&& args) {
  std::string display = display_name(cx, m);
  std::vector<Value> pos = QOR_TRY(into_positional(std::move(args), display, cx.heap));
  // Releases the positional values on every way out, including the early returns hidden in
  // QOR_TRY.
  struct Release {
    StrContext& cx;
    std::vector<Value>& v;
    ~Release() { str_detail::release_all(cx, v); }
  } release{cx, pos};
  if (pos.empty()) return std::unexpected(too_few_args_error(display, 1, 0));
  if (pos.size() > 2) return std::unexpected(too_many_args_error(display, 2, pos.size()));
  int64_t w = QOR_TRY(str_detail::index_arg(cx, pos[0]));
  // A negative width becomes 0, which the size comparison below turns into an unpadded copy.
  std::size_t width = w < 0 ? 0 : static_cast<std::size_t>(w);
  char fill = ' ';
  if (pos.size() == 2) {
    std::string f = QOR_TRY(bytes_like_data(cx, pos[1]));
    // Checked before the width is compared, so a bad fill is an error even when no padding is
    // needed.
    if (f.size() != 1) {
      return std::unexpected(type_error(
          fmt::format("{}() argument 2 must be a byte string of length 1, not bytes of length {}",
                      display, f.size())));
    }
    fill = f[0];
  }
  if (content.size() >= width) return bytes_result(cx, content);
  QOR_TRY(check_size(cx, width));
  std::size_t d = width - content.size();
  // For center, an odd padding puts its extra byte on the left when the width is odd too, else on
  // the right. "ab" in width 5 has d = 3 and left = 1 + 1 = 2; "a" in width 4 has d = 3 and left =
  // 1 + 0 = 1.
  std::size_t left = m == S::Ljust ? 0 : m == S::Rjust ? d : d / 2 + (d & width & 1);
  std::vector<uint8_t> out;
  out.reserve(width);
  out.insert(out.end(), left, static_cast<uint8_t>(fill));
  append(out, content);
  out.insert(out.end(), d - left, static_cast<uint8_t>(fill));
  return bytes_result(cx, std::move(out));
}

// Zeros go between a leading sign and the rest, and the sign counts towards the width: "-5" with
// width 5 gets 5 - 2 = 3 zeros and becomes "-0005".
MethodResult zfill(StrContext& cx, std::string_view content, ArgValues&& args) {
  OwnedValue arg(cx.heap, QOR_TRY(exactly_one_arg(std::move(args), "bytes.zfill", cx.heap)));
  int64_t w = QOR_TRY(str_detail::index_arg(cx, arg.get()));
  arg.reset();
  std::size_t target = w < 0 ? 0 : static_cast<std::size_t>(w);
  if (content.size() >= target) return bytes_result(cx, content);
  QOR_TRY(check_size(cx, target));
  std::vector<uint8_t> out;
  out.reserve(target);
  std::string_view rest = content;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    out.push_back(static_cast<uint8_t>(rest[0]));
    rest.remove_prefix(1);
  }
  out.insert(out.end(), target - content.size(), static_cast<uint8_t>('0'));
  append(out, rest);
  return bytes_result(cx, std::move(out));
}

}  // namespace

MethodResult modify_method(StrContext& cx, StaticString m, std::string_view content,
                           ArgValues&& args) {
  switch (m) {
    case S::Strip:
    case S::Lstrip:
    case S::Rstrip:
      return strip(cx, m, content, std::move(args));
    case S::Replace:
      return replace(cx, content, std::move(args));
    case S::Zfill:
      return zfill(cx, content, std::move(args));
    // Center, ljust and rjust arrive here; pad tells them apart by `m`.
    default:
      return pad(cx, m, content, std::move(args));
  }
}

}  // namespace qor::interp::bytes_detail
