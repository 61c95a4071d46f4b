// strip, lstrip, rstrip, removeprefix, removesuffix, replace, center, ljust, rjust, zfill and
// expandtabs.
//
// The methods whose result size the program controls know that size (or its bound) before they
// write: replace checks the largest result it can produce, the padding methods and zfill
// reserve their exact result, expandtabs measures its result in a first pass. So a huge
// request fails with MemoryError before anything is allocated, with or without a memory limit.

#include <fmt/format.h>

#include <algorithm>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp::str_detail {

namespace {

using S = StaticString;

// The enumerator's number is also the interned id of the method's word, so the cast is enough to
// look it up. The joined text is the name that argument errors show.
std::string display_name(S m, const StrContext& cx) {
  return fmt::format("str.{}", cx.interns.get_str(StringId{static_cast<uint32_t>(m)}));
}

// Makes the result from `text` even when a method changed nothing, and turns a refused allocation
// into the error a method returns.
MethodResult copy_value(StrContext& cx, std::string_view text) {
  auto v = cx.heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

RunError memory_error(const ResourceError& e) { return e.to_run_error(); }

// ---- strip ----

// The characters to strip, borrowed from the argument `held` keeps alive: none for White_Space
// (no argument or None).
std::expected<std::optional<std::string_view>, RunError> strip_chars_arg(StrContext& cx,
                                                                         ArgValues&& args, S m,
                                                                         OwnedValue& held) {
  // Read before the pack is released, because the error below still needs the number.
  std::size_t n = args.positional_count();
  if (n > 1 || args.keyword_count() > 0) {
    // The pack belongs to this function, so a refused call has to give its references back here.
    args.release(cx.heap);
    return std::unexpected(too_many_args_error(display_name(m, cx), 1, n));
  }
  if (n == 0) return std::optional<std::string_view>{};
  if (args.form() == ArgValues::Form::One) {
    // Taken in place: the pack then holds only an empty value.
    held = OwnedValue(cx.heap, std::exchange(args.first(), Value()));
  } else {
    // The reference moves by hand: `held` takes the value over and the pack is overwritten with an
    // empty one, which leaves a single owner to release it.
    held = OwnedValue(cx.heap, args.positional(0));
    args = ArgValues();
  }
  // None falls back to White_Space just like a missing argument. An empty str does not: it comes
  // back as a set without members.
  if (held.get().is(ValueKind::None)) return std::optional<std::string_view>{};
  if (auto t = str_view(cx, held.get())) return std::optional<std::string_view>{*t};
  return std::unexpected(expected_str_error());
}

bool in_chars(std::string_view chars, std::string_view text, std::size_t at, std::size_t len) {
  // A character of one byte is ASCII, and UTF-8 never uses such a byte inside a longer sequence,
  // so a plain byte search cannot hit the middle of another character.
  if (len == 1) return chars.find(text[at]) != std::string_view::npos;
  // A multi-byte character matches its whole UTF-8 sequence at a character start of chars.
  std::string_view c = text.substr(at, len);
  for (std::size_t i = chars.find(c); i != std::string_view::npos; i = chars.find(c, i + 1)) {
    if (!is_continuation(static_cast<unsigned char>(chars[i]))) return true;
  }
  return false;
}

// The byte range [begin, end) of `text` that strip keeps, character by character.
void strip_range(S m, std::string_view text, const std::optional<std::string_view>& chars,
                 std::size_t& begin, std::size_t& end) {
  // `cp` matters only without `chars`; with them the character is compared by its bytes, `len` of
  // them from `at`.
  auto strip_here = [&](std::size_t at, std::size_t len, char32_t cp) {
    return chars ? in_chars(*chars, text, at, len) : is_white_space(cp);
  };
  // Rstrip leaves out the front scan and Lstrip the back scan. The back scan stops at the `begin`
  // the front scan left, so a text that is stripped whole ends with begin == end and the two never
  // cross.
  if (m != S::Rstrip) {
    while (begin < end) {
      std::size_t j = begin;
      // `decode_next` moves `j` past the character, which makes `j - begin` its byte length.
      // `begin` follows only once the character is known to go, so it stays on a character start.
      char32_t cp = decode_next(text, j);
      if (!strip_here(begin, j - begin, cp)) break;
      begin = j;
    }
  }
  if (m != S::Lstrip) {
    while (end > begin) {
      std::size_t k = end;
      // The mirror step: `k` moves back to the start of the character that ends at `end`.
      char32_t cp = decode_prev(text, k);
      if (!strip_here(k, end - k, cp)) break;
      end = k;
    }
  }
}

// The same for ASCII chars (or White_Space): a byte of 128 or more starts a character that is
// none of them, so the scan is byte-wise and stops there.
void strip_range_ascii(S m, std::string_view text, const std::optional<std::string_view>& chars,
                       std::size_t& begin, std::size_t& end) {
  // With the text "xxaéx" and chars "x", `begin` stops at 2 and `end` goes from 6 to 5, which
  // keeps "aé". An empty `chars` finds nothing and so strips nothing.
  auto strip_here = [&](char c) {
    if (chars) return static_cast<unsigned char>(c) < 0x80 && chars->find(c) != chars->npos;
    return c == ' ' || (c >= '\t' && c <= '\r');
  };
  if (m != S::Rstrip) {
    while (begin < end && strip_here(text[begin])) ++begin;
  }
  if (m != S::Lstrip) {
    while (end > begin && strip_here(text[end - 1])) --end;
  }
}

}  // namespace

// Tries the cheap byte-wise scan first and decodes characters only where that scan cannot decide.
// `chars` without a value means White_Space, and it must stay readable until the result has been
// made.
MethodResult strip_text(StrContext& cx, S m, std::string_view text,
                        std::optional<std::string_view> chars) {
  std::size_t begin = 0, end = text.size();
  if (!chars || is_ascii(*chars)) {
    strip_range_ascii(m, text, chars, begin, end);
    // White_Space beyond ASCII where the byte-wise scan stopped: the rest by characters.
    auto non_ascii = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) >= 0x80; };
    // The last byte of a multi-byte character is also 128 or more, so looking at the two end bytes
    // is enough. For a space, U+3000, a space and "a", the first scan drops one space and stops;
    // the second goes on from there and drops the other two characters. The test begin < end must
    // come first, since an emptied range has no end bytes to read.
    if (!chars && begin < end && (non_ascii(begin) || non_ascii(end - 1))) {
      strip_range(m, text, chars, begin, end);
    }
  } else {
    strip_range(m, text, chars, begin, end);
  }
  return copy_value(cx, text.substr(begin, end - begin));
}

namespace {

// `held` lives here and not in `strip_chars_arg` because `chars` can point into its text: it may
// be released only after `strip_text` has finished.
MethodResult strip(StrContext& cx, S m, std::string_view text, ArgValues&& args) {
  OwnedValue held;
  auto chars = QOR_TRY(strip_chars_arg(cx, std::move(args), m, held));
  return strip_text(cx, m, text, chars);
}

// Takes the affix off once at most: removeprefix("a") turns "aab" into "ab". An empty affix
// matches and removes nothing.
MethodResult remove_affix(StrContext& cx, bool prefix, std::string_view text, ArgValues&& args) {
  OwnedValue arg(
      cx.heap, QOR_TRY(exactly_one_arg(std::move(args),
                                       prefix ? "str.removeprefix" : "str.removesuffix", cx.heap)));
  std::string affix = QOR_TRY(str_arg_text(cx, arg.get()));
  // Only the borrowed view gets shorter; the receiver's own bytes are not touched. The match
  // before it guarantees that the view is at least as long as the affix.
  if (prefix && text.starts_with(affix)) text.remove_prefix(affix.size());
  if (!prefix && text.ends_with(affix)) text.remove_suffix(affix.size());
  return copy_value(cx, text);
}

// ---- replace ----

MethodResult replace(StrContext& cx, std::string_view text, ArgValues&& args) {
  BoundArgs<3> b(sig::kStrReplace);
  if (auto ok = bind_native_args(b, std::move(args), cx.heap, cx.interns); !ok) {
    b.release(cx.heap);
    return std::unexpected(std::move(ok.error()));
  }
  // The first two parameters are required. A missing one is reported ahead of an error that
  // binding left in `b`, which is taken out only afterwards.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!b.is_set(i)) {
      b.release(cx.heap);
      return std::unexpected(arg_binding_error_for_param(b.spec(), i));
    }
  }
  if (auto ok = take_binding_error(b); !ok) {
    b.release(cx.heap);
    return std::unexpected(std::move(ok.error()));
  }
  // The values get owners before `b` is released, so each later return lets go of them without
  // further code.
  OwnedValue old_value(cx.heap, b.take(0)), new_value(cx.heap, b.take(1)),
      count_value(cx.heap, b.take(2));
  b.release(cx.heap);
  // Both texts are copied out, since converting the count may run program code and the values are
  // dropped before the result is built.
  std::string old_text = QOR_TRY(str_arg_text(cx, old_value.get()));
  std::string new_text = QOR_TRY(str_arg_text(cx, new_value.get()));
  // Stands for no limit. The tests below ask only for count < 0, so a negative count passed by the
  // program means the same.
  int64_t count = -1;
  if (!count_value.get().is_undefined()) count = QOR_TRY(index_arg(cx, count_value.get()));
  old_value.reset();
  new_value.reset();
  count_value.reset();
  QOR_TRY(
      replace_result_size(text.size(), old_text.size(), new_text.size(), count, cx.heap.tracker()));
  std::string out;
  // An empty `old` matches before each character and once at the end, which gives chars + 1
  // places. Replacing "" by "-" in "ab" has 3 places and gives "-a-b-"; with a count of 2 it gives
  // "-a-b".
  if (old_text.empty()) {
    std::size_t chars = count_chars(text);
    // `count` is not negative in the second branch, so its conversion to unsigned keeps the value.
    std::size_t k = count < 0 ? chars + 1 : std::min<uint64_t>(count, chars + 1);
    out.reserve(sat_add(text.size(), sat_mul(k, new_text.size())));
    std::size_t i = 0;
    for (std::size_t done = 0; done < k; ++done) {
      out.append(new_text);
      // The place at the end of the text has no character after it to copy.
      if (i < text.size()) {
        std::size_t len = utf8_len(static_cast<unsigned char>(text[i]));
        out.append(text.substr(i, len));
        i += len;
      }
    }
    // Copies what the count left over. `substr` throws for a start past the end, hence the cap at
    // the text's size.
    out.append(text.substr(std::min(i, text.size())));
    return string_to_str_value(std::move(out), cx.heap);
  }
  // One byte for one byte keeps the length, so a copy can be changed in place. A one-byte `old` is
  // ASCII and cannot match inside a longer character. `std::replace` knows no limit, so a call
  // with a count takes the loop below.
  if (old_text.size() == 1 && new_text.size() == 1 && count < 0) {
    out.assign(text);
    std::replace(out.begin(), out.end(), old_text[0], new_text[0]);
    return string_to_str_value(std::move(out), cx.heap);
  }
  // A first guess only; the string grows when the replacements are longer than what they replace.
  out.reserve(text.size());
  std::size_t at = 0;
  // Matches are taken from the left and do not overlap, as `at` jumps past each one: replacing
  // "aa" by "b" in "aaa" gives "ba". A count of 0 skips the loop, and the whole text is copied
  // after it.
  for (int64_t n = 0; count < 0 || n < count; ++n) {
    std::size_t hit = find_bytes(text, old_text, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(new_text);
    at = hit + old_text.size();
  }
  out.append(text.substr(at));
  return string_to_str_value(std::move(out), cx.heap);
}

// ---- padding ----

struct Padding {
  // The wanted length of the whole result in code points, not the number of fill characters to
  // add.
  std::size_t width = 0;
  char32_t fill = ' ';
};

// Reads the width and the optional fill of center, ljust and rjust. The width is converted before
// the fill is looked at, so when both are wrong the error is about the width.
std::expected<Padding, RunError> padding_args(StrContext& cx, std::string_view display,
                                              ArgValues&& args) {
  std::vector<Value> pos = QOR_TRY(into_positional(std::move(args), display, cx.heap));
  // Gives the argument references back on every return, those inside QOR_TRY included. It is
  // declared after `pos`, so it is destroyed first, while the vector still exists.
  struct Release {
    StrContext& cx;
    std::vector<Value>& v;
    ~Release() { release_all(cx, v); }
  } release{cx, pos};
  if (pos.empty()) return std::unexpected(too_few_args_error(display, 1, 0));
  if (pos.size() > 2) return std::unexpected(too_many_args_error(display, 2, pos.size()));
  Padding p;
  int64_t width = QOR_TRY(index_arg(cx, pos[0]));
  // A negative width becomes 0, which `pad` sees as a text that is already wide enough.
  p.width = width < 0 ? 0 : static_cast<std::size_t>(width);
  if (pos.size() == 2) {
    auto t = str_view(cx, pos[1]);
    if (!t) return std::unexpected(expected_str_error());
    // The length is counted in code points, so "é" with its two bytes is a valid fill.
    if (t->empty() || count_chars(*t) != 1) {
      return std::unexpected(type_error("The fill character must be exactly one character long"));
    }
    std::size_t i = 0;
    p.fill = decode_next(*t, i);
  }
  return p;
}

// The bytes one fill character takes in the result: 2 for U+00E9, 3 for U+20AC. `pad` multiplies
// by it to reserve the exact size.
std::size_t utf8_size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

MethodResult pad(StrContext& cx, S m, std::string_view text, ArgValues&& args) {
  Padding p = QOR_TRY(padding_args(cx, display_name(m, cx), std::move(args)));
  std::size_t n = count_chars(text);
  // This return also keeps the subtraction on the next line from wrapping below zero.
  if (n >= p.width) return copy_value(cx, text);
  std::size_t total = p.width - n;
  // The sizes saturate instead of wrapping, so a huge width with a wide fill asks for a huge
  // capacity and never for a small wrong one.
  auto w = LimitedStringWriter::with_capacity(
      sat_add(text.size(), sat_mul(total, utf8_size(p.fill))), cx.heap.tracker());
  if (!w) return std::unexpected(memory_error(w.error()));
  // center puts the odd fill character on the left when the width is odd.
  std::size_t left = m == S::Ljust ? 0 : m == S::Rjust ? total : total / 2 + (total & p.width & 1);
  // Each step runs only if the one before it succeeded, so the first failure is the one reported.
  auto ok = w->push_repeated(p.fill, left);
  if (ok) ok = w->append_str(text);
  if (ok) ok = w->push_repeated(p.fill, total - left);
  if (!ok) return std::unexpected(memory_error(ok.error()));
  return std::move(*w).into_str_value(cx.heap);
}

MethodResult zfill(StrContext& cx, std::string_view text, ArgValues&& args) {
  OwnedValue arg(cx.heap, QOR_TRY(exactly_one_arg(std::move(args), "str.zfill", cx.heap)));
  int64_t width = QOR_TRY(index_arg(cx, arg.get()));
  arg.reset();
  std::size_t n = count_chars(text);
  // The sign of `width` is tested first, since a negative number cast to unsigned would look like
  // an enormous width.
  if (width < 0 || n >= static_cast<uint64_t>(width)) return copy_value(cx, text);
  std::size_t total = static_cast<std::size_t>(width) - n;
  auto w = LimitedStringWriter::with_capacity(sat_add(text.size(), total), cx.heap.tracker());
  if (!w) return std::unexpected(memory_error(w.error()));
  std::string_view sign;
  // A leading sign stays in front of the zeros: "-42" in width 5 has total 2 and becomes "-0042".
  // Without one `sign` is empty, and the zeros come before the whole text.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) sign = text.substr(0, 1);
  auto ok = w->append_str(sign);
  if (ok) ok = w->push_repeated('0', total);
  if (ok) ok = w->append_str(text.substr(sign.size()));
  if (!ok) return std::unexpected(memory_error(ok.error()));
  return std::move(*w).into_str_value(cx.heap);
}

// ---- expandtabs ----

RunError c_int_overflow_error() {
  return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C int");
}

// Measures the result, then writes it. Both passes must move `column` by the same rules, or the
// reserved size would not fit what is written.
MethodResult expandtabs(StrContext& cx, std::string_view text, ArgValues&& args) {
  BoundArgs<1> b(sig::kStrExpandtabs);
  if (auto ok = bind_native_args(b, std::move(args), cx.heap, cx.interns); !ok) {
    b.release(cx.heap);
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = take_binding_error(b); !ok) {
    b.release(cx.heap);
    return std::unexpected(std::move(ok.error()));
  }
  OwnedValue tab_value(cx.heap, b.take(0));
  int64_t tabsize = 8;
  if (!tab_value.get().is_undefined()) {
    // An int is read directly; another value goes through the index conversion, which may run
    // program code.
    if (tab_value.get().is(ValueKind::Int)) {
      tabsize = tab_value.get().as_int();
    } else {
      tabsize = QOR_TRY(
          index_to_isize(tab_value.get(), cx.host.containers().convert(), c_int_overflow_error));
    }
    // The conversion yields 64 bits, so numbers that fit there but not in 32 bits are refused here
    // with the same error.
    if (tabsize > INT32_MAX || tabsize < INT32_MIN) {
      return std::unexpected(c_int_overflow_error());
    }
  }
  tab_value.reset();
  // A negative size acts as 0, and then tabs simply vanish from the result.
  std::size_t tab = tabsize < 0 ? 0 : static_cast<std::size_t>(tabsize);
  // First pass: the exact size of the result.
  std::size_t size = 0;
  uint64_t column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t') {
      if (tab > 0) {
        // Fills up to the next multiple of `tab`, always with at least one space: for tab 8,
        // column 3 gives 5 and column 8 gives 8. The test tab > 0 around it also prevents a
        // division by zero.
        std::size_t k = tab - column % tab;
        size = sat_add(size, k);
        column += k;
      }
    } else {
      // Every byte counts towards the size, but only the first byte of a character moves the
      // column.
      size = sat_add(size, 1);
      if (c == '\n' || c == '\r') {
        column = 0;
      } else if (!is_continuation(static_cast<unsigned char>(c))) {
        ++column;
      }
    }
  }
  auto w = LimitedStringWriter::with_capacity(size, cx.heap.tracker());
  if (!w) return std::unexpected(memory_error(w.error()));
  column = 0;
  std::size_t chars = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (is_continuation(c)) continue;
    // The time limit is tested on the 64th character and on every 64th after it.
    if (chars++ % 64 == 63) QOR_TRY(cx.host.deadline());
    if (c == '\t') {
      // Copies the bytes since the last tab in one piece. Line ends need no flush: they stay in
      // the run and only reset the column.
      if (auto ok = w->append_str(text.substr(run, i - run)); !ok) {
        return std::unexpected(memory_error(ok.error()));
      }
      // Steps over the tab itself, also when no spaces replace it.
      run = i + 1;
      if (tab > 0) {
        std::size_t k = tab - column % tab;
        if (auto ok = w->push_repeated(' ', k); !ok) {
          return std::unexpected(memory_error(ok.error()));
        }
        column += k;
      }
    } else if (c == '\n' || c == '\r') {
      column = 0;
    } else {
      ++column;
    }
  }
  // What follows the last tab, or the whole text when it has none.
  if (auto ok = w->append_str(text.substr(run)); !ok) {
    return std::unexpected(memory_error(ok.error()));
  }
  return std::move(*w).into_str_value(cx.heap);
}

}  // namespace

MethodResult modify_method(StrContext& cx, StaticString m, std::string_view text,
                           ArgValues&& args) {
  switch (m) {
    case S::Strip:
    case S::Lstrip:
    case S::Rstrip:
      return strip(cx, m, text, std::move(args));
    case S::Removeprefix:
      return remove_affix(cx, true, text, std::move(args));
    case S::Removesuffix:
      return remove_affix(cx, false, text, std::move(args));
    case S::Replace:
      return replace(cx, text, std::move(args));
    case S::Center:
    case S::Ljust:
    case S::Rjust:
      return pad(cx, m, text, std::move(args));
    case S::Zfill:
      return zfill(cx, text, std::move(args));
    case S::Expandtabs:
      return expandtabs(cx, text, std::move(args));
    default:
      // The methods above take the pack over and release it themselves; on this path nobody else
      // would.
      args.release(cx.heap);
      throw InternalFault("str method without a body");
  }
}

}  // namespace qor::interp::str_detail
