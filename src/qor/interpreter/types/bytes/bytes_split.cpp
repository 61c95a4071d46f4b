// split, rsplit, splitlines, partition and rpartition of bytes.
//
// Splitting first finds every piece as a byte range of the receiver (the range list grows
// under the memory check; separator searches are the windowed, deadline-tested ones), then
// makes the piece values, testing the deadline before every 64th piece.

#include <algorithm>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/types/bytes/bytes_common.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/split_pieces.hpp"

namespace qor::interp::bytes_detail {

namespace {

using S = StaticString;
using str_detail::Piece;

// Cuts a bytes receiver into a list of pieces or a three-part tuple. split and splitlines read
// their arguments, let a scanner record start and length pairs in a Pieces list, and pass that to
// bytes_pieces_to_list, which creates the values. Until then nothing is copied, so the receiver's
// view has to stay valid from the scan to the last piece. The scanners that work from the right
// record pieces last to first and reverse the list at the end. partition needs one search and
// builds its tuple directly.
bool is_space(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c == ' ' || (c >= 9 && c <= 13);
}

using str_detail::Pieces;

// Makes at most maxsplit cuts, or as many as it finds when maxsplit is negative. "a,b,c" with
// limit 1 records (0, 1), moves `at` to 2 and records the tail (2, 3), giving "a" and "b,c".
std::expected<void, RunError> split_on_sep(StrContext& cx, Pieces& out, std::string_view s,
                                           std::string_view sep, int64_t maxsplit) {
  std::size_t at = 0;
  for (int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
    auto hit = QOR_TRY(bytes_find_checked(s.substr(at), sep, cx.host));
    if (!hit) break;
    QOR_TRY(out.push(at, *hit));
    at += *hit + sep.size();
  }
  // The tail is recorded even when empty, so "a," gives "a" and "", and an empty receiver gives
  // one empty piece.
  return out.push(at, s.size() - at);
}

// Cuts from the right, so a limit leaves the uncut part in front. "a,b,c" with limit 1 hits at 3,
// records (4, 1) and then (0, 3), which after the reversal reads "a,b" and "c".
std::expected<void, RunError> rsplit_on_sep(StrContext& cx, Pieces& out, std::string_view s,
                                            std::string_view sep, int64_t maxsplit) {
  std::size_t end = s.size();
  for (int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
    auto hit = QOR_TRY(bytes_rfind_checked(s.substr(0, end), sep, cx.host));
    if (!hit) break;
    QOR_TRY(out.push(*hit + sep.size(), end - *hit - sep.size()));
    // The searched prefix starts at 0, so the hit is already a position in `s`, unlike in
    // split_on_sep.
    end = *hit;
  }
  QOR_TRY(out.push(0, end));
  out.reverse();
  return {};
}

// A run of whitespace acts as one separator and no empty pieces arise, so an empty or all-blank
// receiver gives an empty list.
std::expected<void, RunError> split_whitespace(Pieces& out, std::string_view s, int64_t maxsplit) {
  std::size_t i = 0;
  for (int64_t n = 0;; ++n) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    // Once the limit is reached the rest is kept as it stands, trailing whitespace included: " a b
    // " with limit 1 gives "a" and "b  ".
    if (maxsplit >= 0 && n == maxsplit) return out.push(i, s.size() - i);
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    QOR_TRY(out.push(i, j - i));
    i = j;
  }
  return {};
}

// Mirror of split_whitespace: here the uncut rest keeps its leading whitespace, so " a b " with
// limit 1 gives " a" and "b".
std::expected<void, RunError> rsplit_whitespace(Pieces& out, std::string_view s, int64_t maxsplit) {
  std::size_t end = s.size();
  for (int64_t n = 0;; ++n) {
    while (end > 0 && is_space(s[end - 1])) --end;
    if (end == 0) break;
    if (maxsplit >= 0 && n == maxsplit) {
      QOR_TRY(out.push(0, end));
      break;
    }
    std::size_t start = end;
    while (start > 0 && !is_space(s[start - 1])) --start;
    QOR_TRY(out.push(start, end - start));
    end = start;
  }
  out.reverse();
  return {};
}

std::expected<Value, RunError> bytes_pieces_to_list(StrContext& cx, std::string_view s,
                                                    const Pieces& pieces) {
  // Covers the list's own storage, one Value per piece; the bytes of each piece are checked in the
  // loop.
  if (auto ok = cx.heap.tracker().check_result_size(sat_mul(pieces.size(), sizeof(Value))); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  std::vector<Value> items;
  items.reserve(pieces.size());
  // The vector holds plain Values that do not release themselves, so a failure midway has to give
  // back the pieces already made.
  auto fail = [&](RunError e) -> std::expected<Value, RunError> {
    str_detail::release_all(cx, items);
    return std::unexpected(std::move(e));
  };
  // Each piece is made straight in its heap slot (the result-size check of `bytes_result`,
  // without its result wrapper): this loop runs once a piece.
  const auto* base = reinterpret_cast<const uint8_t*>(s.data());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 64 == 63) {
      if (auto ok = cx.host.deadline(); !ok) return fail(std::move(ok.error()));
    }
    const Piece& p = pieces[i];
    if (auto ok = cx.heap.tracker().check_result_size(p.len); !ok) {
      return fail(ok.error().to_run_error());
    }
    auto id = cx.heap.alloc_bytes({base + p.start, p.len});
    if (!id) return fail(id.error().to_run_error());
    items.push_back(Value::ref(*id));
  }
  return str_detail::make_list(cx, std::move(items));
}

MethodResult split(StrContext& cx, bool reverse, std::string_view s, ArgValues&& args) {
  BoundArgs<2> b(reverse ? sig::kBytesRsplit : sig::kBytesSplit);
  QOR_TRY(bind_checked(b, std::move(args), cx.heap, cx.interns));
  OwnedValue sep_value(cx.heap, b.take(0));
  OwnedValue max_value(cx.heap, b.take(1));
  int64_t maxsplit = -1;
  if (!max_value.get().is_undefined()) {
    // Converted before the separator is looked at, so when both arguments are bad the error is
    // about maxsplit.
    maxsplit = QOR_TRY(str_detail::index_arg(cx, max_value.get()));
  }
  std::optional<std::string> sep;
  if (!sep_value.get().is_undefined() && !sep_value.get().is(ValueKind::None)) {
    sep = QOR_TRY(bytes_like_data(cx, sep_value.get()));
  }
  sep_value.reset();
  max_value.reset();
  // An empty separator would match without moving the scan forward, and the searches require a
  // non-empty needle.
  if (sep && sep->empty()) return std::unexpected(empty_separator_error());
  Pieces pieces(cx.heap.tracker());
  if (sep) {
    QOR_TRY(reverse ? rsplit_on_sep(cx, pieces, s, *sep, maxsplit)
                    : split_on_sep(cx, pieces, s, *sep, maxsplit));
  } else {
    // Without a limit both directions find the same pieces, so rsplit then uses the forward scan
    // and saves the reversal.
    QOR_TRY(reverse && maxsplit >= 0 ? rsplit_whitespace(pieces, s, maxsplit)
                                     : split_whitespace(pieces, s, maxsplit));
  }
  return bytes_pieces_to_list(cx, s, pieces);
}

MethodResult splitlines(StrContext& cx, std::string_view s, ArgValues&& args) {
  BoundArgs<1> b(sig::kBytesSplitlines);
  QOR_TRY(bind_checked(b, std::move(args), cx.heap, cx.interns));
  OwnedValue keep_value(cx.heap, b.take(0));
  bool keepends = false;
  if (!keep_value.get().is_undefined()) {
    keepends = QOR_TRY(str_detail::keepends_arg(cx, keep_value.get()));
  }
  keep_value.reset();
  Pieces pieces(cx.heap.tracker());
  std::size_t pos = 0;
  // A line break at the very end opens no further piece: "a\n" gives "a" alone, and an empty
  // receiver gives an empty list.
  while (pos < s.size()) {
    std::size_t i = pos;
    while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    if (i == s.size()) {
      QOR_TRY(pieces.push(pos, i - pos));
      break;
    }
    // "\r\n" is one break of two bytes; the bound is tested before the byte after '\r' is read.
    std::size_t eol = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    // With keepends the break stays with its line: "a\r\nb" records (0, 3), then (3, 1).
    QOR_TRY(pieces.push(pos, i - pos + (keepends ? eol : 0)));
    pos = i + eol;
  }
  return bytes_pieces_to_list(cx, s, pieces);
}

MethodResult partition(StrContext& cx, bool reverse, std::string_view s, ArgValues&& args) {
  OwnedValue arg(
      cx.heap, QOR_TRY(exactly_one_arg(std::move(args),
                                       reverse ? "bytes.rpartition" : "bytes.partition", cx.heap)));
  std::string sep = QOR_TRY(bytes_like_data(cx, arg.get()));
  arg.reset();
  if (sep.empty()) return std::unexpected(empty_separator_error());
  auto at = reverse ? QOR_TRY(bytes_rfind_checked(s, sep, cx.host))
                    : QOR_TRY(bytes_find_checked(s, sep, cx.host));
  std::string_view parts[3];
  if (!at) {
    // Without a match the whole content goes first for partition and last for rpartition; the
    // other two parts stay empty views.
    parts[reverse ? 2 : 0] = s;
  } else {
    parts[0] = s.substr(0, *at);
    parts[1] = sep;
    parts[2] = s.substr(*at + sep.size());
  }
  Value items[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = bytes_result(cx, parts[i]);
    if (!v) {
      // The values made before the failing one have no other owner yet, so they are released here.
      for (std::size_t k = 0; k < i; ++k) cx.heap.release(items[k]);
      return std::unexpected(std::move(v.error()));
    }
    items[i] = *v;
  }
  auto tuple = cx.heap.alloc_tuple(items);
  if (!tuple) return std::unexpected(tuple.error().to_run_error());
  return *tuple;
}

}  // namespace

MethodResult split_method(StrContext& cx, StaticString m, std::string_view content,
                          ArgValues&& args) {
  switch (m) {
    case S::Split:
      return split(cx, false, content, std::move(args));
    case S::Rsplit:
      return split(cx, true, content, std::move(args));
    case S::Splitlines:
      return splitlines(cx, content, std::move(args));
    case S::Partition:
      return partition(cx, false, content, std::move(args));
    default:
      return partition(cx, true, content, std::move(args));
  }
}

}  // namespace qor::interp::bytes_detail
