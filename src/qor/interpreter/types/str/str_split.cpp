// split, rsplit, splitlines, partition, rpartition and join.
//
// Splitting first finds every piece as a byte range of the receiver (the range list grows
// under the memory check), then makes the piece values with a deadline test every 64 pieces.
// join sizes a list or tuple of strs before copying anything; any other iterable grows the
// result through the bounded writer.

#include <fmt/format.h>

#include <algorithm>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/copy_pacer.hpp"
#include "qor/interpreter/types/str/split_pieces.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp::str_detail {

namespace {

using S = StaticString;

// `sep` must not be empty, or `at` would stand still; `split` refuses that case. For "a,b,c" with
// maxsplit 1 the ranges are "a" and "b,c".
std::expected<void, RunError> split_on_sep(Pieces& out, std::string_view text, std::string_view sep,
                                           int64_t maxsplit) {
  std::size_t at = 0;
  for (int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
    std::size_t hit = find_bytes(text, sep, at);
    if (hit == std::string_view::npos) break;
    QOR_TRY(out.push(at, hit - at));
    at = hit + sep.size();
  }
  // The rest is pushed even when it is empty, so "a," gives "a" and "", and an empty text gives
  // one empty piece.
  return out.push(at, text.size() - at);
}

// Works from the back, so a limit leaves the undivided rest on the left: "a,b,c" with maxsplit 1
// finds "c" at 4, then keeps "a,b".
std::expected<void, RunError> rsplit_on_sep(Pieces& out, std::string_view text,
                                            std::string_view sep, int64_t maxsplit) {
  std::size_t end = text.size();
  for (int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
    std::size_t hit = rfind_bytes(text, sep, end);
    if (hit == std::string_view::npos) break;
    // The length is right only if the match lies wholly before `end`, which is why the search is
    // given `end` as its bound.
    QOR_TRY(out.push(hit + sep.size(), end - hit - sep.size()));
    end = hit;
  }
  QOR_TRY(out.push(0, end));
  // The pieces were found last to first; this puts them back into text order.
  out.reverse();
  return {};
}

bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The byte offset of the first White_Space character at or after `i` (the size when none).
// ASCII bytes are tested as they are; a character beyond ASCII is decoded.
std::size_t next_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (is_ascii_space(b)) return i;
      ++i;
      continue;
    }
    // `i` is at a character start here, and `j` moves past that character. Returning `i` and not
    // `j` leaves the space itself outside the piece.
    std::size_t j = i;
    if (is_white_space(decode_next(s, j))) return i;
    i = j;
  }
  return s.size();
}
// The counterpart of `next_space`: the offset of the first character that is not White_Space, or
// the size when only White_Space is left. Calling the two in turn walks from piece to piece.
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) return i;
      ++i;
      continue;
    }
    std::size_t j = i;
    if (!is_white_space(decode_next(s, j))) return i;
    i = j;
  }
  return s.size();
}

// A run of White_Space counts as one separator and the ends give no empty pieces: "  a  b " yields
// the one-byte ranges at 2 and 5.
std::expected<void, RunError> split_whitespace(Pieces& out, std::string_view text,
                                               int64_t maxsplit) {
  std::size_t i = 0;
  for (int64_t n = 0;; ++n) {
    i = skip_space(text, i);
    // Comes before the limit test, so trailing White_Space never becomes a piece and a blank text
    // gives none at all.
    if (i == text.size()) break;
    // Once the limit is reached the rest is one piece, its trailing White_Space included: " a b c
    // " with maxsplit 1 gives "a" and "b c ".
    if (maxsplit >= 0 && n == maxsplit) return out.push(i, text.size() - i);
    std::size_t j = next_space(text, i);
    QOR_TRY(out.push(i, j - i));
    i = j;
  }
  return {};
}

// The same from the back: trailing White_Space is dropped before each piece, while the rest at the
// limit keeps its leading White_Space. " a b c" with maxsplit 1 gives " a b" and "c".
std::expected<void, RunError> rsplit_whitespace(Pieces& out, std::string_view text,
                                                int64_t maxsplit) {
  std::size_t end = text.size();
  for (int64_t n = 0;; ++n) {
    // Drop the trailing White_Space of what is left.
    while (end > 0) {
      std::size_t k = end;
      if (!is_white_space(decode_prev(text, k))) break;
      end = k;
    }
    if (end == 0) break;
    if (maxsplit >= 0 && n == maxsplit) {
      QOR_TRY(out.push(0, end));
      // Leaves the loop instead of returning, because the pieces still have to be reversed.
      break;
    }
    std::size_t start = end;
    while (start > 0) {
      std::size_t k = start;
      if (is_white_space(decode_prev(text, k))) break;
      start = k;
    }
    QOR_TRY(out.push(start, end - start));
    end = start;
  }
  out.reverse();
  return {};
}

}  // namespace

MethodResult split_on_white_space(StrContext& cx, std::string_view text) {
  Pieces pieces(cx.heap.tracker());
  QOR_TRY(split_whitespace(pieces, text, -1));
  return pieces_to_list(cx, text, pieces);
}

namespace {

MethodResult split(StrContext& cx, bool reverse, std::string_view text, ArgValues&& args) {
  // No arguments (the common `line.split()`): nothing to bind or convert.
  if (args.form() == ArgValues::Form::Empty) return split_on_white_space(cx, text);
  BoundArgs<2> b(reverse ? sig::kStrRsplit : sig::kStrSplit);
  QOR_TRY(bind_split_args(cx, b, std::move(args)));
  OwnedValue sep_value(cx.heap, b.take(0));
  OwnedValue max_value(cx.heap, b.take(1));
  // No value means splitting on White_Space, both for a missing separator and for None. A given
  // separator is copied, since converting maxsplit may run program code.
  std::optional<std::string> sep;
  if (!sep_value.get().is_undefined() && !sep_value.get().is(ValueKind::None)) {
    sep = QOR_TRY(str_arg_text(cx, sep_value.get()));
  }
  int64_t maxsplit = -1;
  if (!max_value.get().is_undefined()) maxsplit = QOR_TRY(index_arg(cx, max_value.get()));
  sep_value.reset();
  max_value.reset();
  // Tested after maxsplit is converted, so an error from that conversion comes first.
  if (sep && sep->empty()) return std::unexpected(empty_separator_error());
  Pieces pieces(cx.heap.tracker());
  if (sep) {
    QOR_TRY(reverse ? rsplit_on_sep(pieces, text, *sep, maxsplit)
                    : split_on_sep(pieces, text, *sep, maxsplit));
  } else {
    // Without a limit both directions find the same pieces, so rsplit uses the forward scan too
    // and needs no reversal.
    QOR_TRY(reverse && maxsplit >= 0 ? rsplit_whitespace(pieces, text, maxsplit)
                                     : split_whitespace(pieces, text, maxsplit));
  }
  return pieces_to_list(cx, text, pieces);
}

}  // namespace

// Reads the flag as a C int: a bool as it is, anything else by its index value, where each number
// but 0 means true.
std::expected<bool, RunError> keepends_arg(StrContext& cx, const Value& v) {
  if (v.is(ValueKind::Bool)) return v.as_bool();
  auto overflow = [] {
    return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C int");
  };
  int64_t n = 0;
  if (v.is(ValueKind::Int)) {
    n = v.as_int();
  } else {
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer.
    n = QOR_TRY(index_to_isize(v, cx.host.containers().convert(), +overflow));
  }
  // Refused rather than cut down to 32 bits: 4294967296 would otherwise turn into 0 and read as
  // false.
  if (n < INT32_MIN || n > INT32_MAX) return std::unexpected(overflow());
  return n != 0;
}

namespace {

// `pos` is the start of the current line. The loop ends when it reaches the size, so a final line
// end opens no further empty line: "a\r\nb\n" gives "a" and "b", or "a\r\n" and "b\n" with
// keepends.
MethodResult splitlines(StrContext& cx, std::string_view text, ArgValues&& args) {
  BoundArgs<1> b(sig::kStrSplitlines);
  QOR_TRY(bind_split_args(cx, b, std::move(args)));
  OwnedValue keep_value(cx.heap, b.take(0));
  bool keepends = false;
  if (!keep_value.get().is_undefined()) keepends = QOR_TRY(keepends_arg(cx, keep_value.get()));
  keep_value.reset();
  Pieces pieces(cx.heap.tracker());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t i = pos;
    while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    if (i == text.size()) {
      QOR_TRY(pieces.push(pos, i - pos));
      break;
    }
    // "\r\n" is one line end of two bytes. The bound is tested before the next byte is read, as
    // "\r" may be the last one.
    std::size_t eol = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    QOR_TRY(pieces.push(pos, i - pos + (keepends ? eol : 0)));
    pos = i + eol;
  }
  return pieces_to_list(cx, text, pieces);
}

MethodResult partition(StrContext& cx, bool reverse, std::string_view text, ArgValues&& args) {
  OwnedValue arg(cx.heap,
                 QOR_TRY(exactly_one_arg(std::move(args),
                                         reverse ? "str.rpartition" : "str.partition", cx.heap)));
  // A copy, because `parts[1]` still points at it after the argument has been released.
  std::string sep = QOR_TRY(str_arg_text(cx, arg.get()));
  arg.reset();
  if (sep.empty()) return std::unexpected(empty_separator_error());
  std::size_t at = reverse ? rfind_bytes(text, sep, text.size()) : find_bytes(text, sep);
  std::string_view parts[3];
  if (at == std::string_view::npos) {
    // The other two parts stay empty views. If the separator is not in "abc", partition gives
    // ("abc", "", "") and rpartition gives ("", "", "abc").
    parts[reverse ? 2 : 0] = text;
  } else {
    parts[0] = text.substr(0, at);
    parts[1] = sep;
    parts[2] = text.substr(at + sep.size());
  }
  Value items[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = cx.heap.str_value_from_text(parts[i]);
    if (!v) {
      // No tuple owns the values yet, so those already made are released one by one.
      for (std::size_t k = 0; k < i; ++k) cx.heap.release(items[k]);
      return std::unexpected(v.error().to_run_error());
    }
    items[i] = *v;
  }
  auto tuple = cx.heap.alloc_tuple(items);
  if (!tuple) return std::unexpected(tuple.error().to_run_error());
  return *tuple;
}

RunError join_item_error(const StrContext& cx, std::size_t index, const Value& item) {
  return type_error(
      fmt::format("sequence item {}: expected str instance, {} found", index, type_name(cx, item)));
}

// A list or tuple of strs: every item is checked and the result size is known before any
// copying; no program code runs while the items are read.
MethodResult join_sequence(StrContext& cx, std::string_view sep, std::span<const Value> items) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % 64 == 63) QOR_TRY(cx.host.deadline());
    auto t = str_view(cx, items[i]);
    if (!t) return std::unexpected(join_item_error(cx, i, items[i]));
    // The sum sticks at the largest size instead of wrapping, so an enormous join cannot pass the
    // check below with a small total.
    total = sat_add(total, t->size());
  }
  // One separator fewer than items: three items of 2 bytes with ", " make 6 + 4 = 10. The size
  // test keeps the subtraction from wrapping for an empty sequence.
  if (items.size() > 1) total = sat_add(total, sat_mul(sep.size(), items.size() - 1));
  if (auto ok = cx.heap.tracker().check_result_size(total); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  // Sized once, then copied piece by piece to its place.
  std::string out(total, '\0');
  // The copies below have no bounds check of their own. They fit because this loop reads the same
  // unchanged items that were measured above.
  char* at = out.data();
  CopyPacer pacer;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (pacer.due(static_cast<std::size_t>(at - out.data()))) QOR_TRY(cx.host.deadline());
    if (i > 0 && !sep.empty()) {
      std::memcpy(at, sep.data(), sep.size());
      at += sep.size();
    }
    // Can be read without a test, as the first loop has already refused any item that is not a
    // str.
    std::string_view piece = *str_view(cx, items[i]);
    if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return string_to_str_value(std::move(out), cx.heap);
}

// Joins what an iterator yields. The total is unknown beforehand, so each append can fail on the
// limit. `sep` and `arg` are taken by value because program code may run between items.
MethodResult join_iterable(StrContext& cx, std::string sep, OwnedValue arg) {
  ContainerContext& cc = cx.host.containers();
  OwnedValue it(cx.heap, QOR_TRY(py_iter(cc, arg.get())));
  arg.reset();
  LimitedStringWriter out(cx.heap.tracker());
  IterCursor cursor(cx.heap, it.get());
  for (std::size_t i = 0;; ++i) {
    auto next = QOR_TRY(cursor.next(cc));
    if (!next) break;
    // Owns the item for one round, so it is released after its text is copied and also when an
    // error returns early.
    OwnedValue item(cx.heap, *next);
    auto t = str_view(cx, item.get());
    if (!t) return std::unexpected(join_item_error(cx, i, item.get()));
    // The separator goes before each item but the first, so no items give an empty text and one
    // item gives none.
    if (i > 0) {
      if (auto ok = out.append_str(sep); !ok) return std::unexpected(ok.error().to_run_error());
    }
    if (auto ok = out.append_str(*t); !ok) return std::unexpected(ok.error().to_run_error());
  }
  return std::move(out).into_str_value(cx.heap);
}

// Lists and tuples are read in place, while other values go through an iterator.
MethodResult join(StrContext& cx, std::string_view text, ArgValues&& args) {
  OwnedValue arg(cx.heap, QOR_TRY(exactly_one_arg(std::move(args), "str.join", cx.heap)));
  const Value& v = arg.get();
  if (v.is_ref()) {
    const HeapData& d = cx.heap.get(v.as_ref());
    if (const auto* list = std::get_if<ListData>(&d)) return join_sequence(cx, text, list->items);
    if (const auto* tuple = std::get_if<TupleData>(&d)) {
      return join_sequence(cx, text, tuple->items.span());
    }
  }
  // Tested first so that the error has join's own wording.
  if (!is_iterable(cx.heap, cx.interns, v)) {
    return std::unexpected(type_error("can only join an iterable"));
  }
  return join_iterable(cx, std::string(text), std::move(arg));
}

}  // namespace

// The default is join and is not checked, so the caller must pass only methods of this group.
MethodResult split_method(StrContext& cx, StaticString m, std::string_view text, ArgValues&& args) {
  switch (m) {
    case S::Split:
      return split(cx, false, text, std::move(args));
    case S::Rsplit:
      return split(cx, true, text, std::move(args));
    case S::Splitlines:
      return splitlines(cx, text, std::move(args));
    case S::Partition:
      return partition(cx, false, text, std::move(args));
    case S::Rpartition:
      return partition(cx, true, text, std::move(args));
    default:
      return join(cx, text, std::move(args));
  }
}

}  // namespace qor::interp::str_detail
