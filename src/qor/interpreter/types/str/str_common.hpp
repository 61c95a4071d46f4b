#pragma once
// What the str method files share: character counting and positions over UTF-8, the
// White_Space set, argument conversions with their texts, and the method groups each file
// answers. Internal to types/str, but for the character counting, which the re module's
// offsets use too.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/heap_data.hpp"
#include "qor/interpreter/types/str/str_methods.hpp"
#include "qor/interpreter/types/str/text_building.hpp"
#include "qor/try.hpp"

namespace qor::interp::str_detail {

// ---- characters ----

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The continuation bytes of a word of eight text bytes: a continuation byte has its top bit set
// and the next one clear. Added up with a multiply, since the popcount instruction is not part
// of the baseline instruction set (its stand-in is a function call).
inline std::size_t continuation_count(uint64_t w) {
  uint64_t marks = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;  // one bit a byte
  return static_cast<std::size_t>((marks * 0x0101010101010101ull) >> 56);
}

// The number of code points of valid UTF-8 text: its bytes that are not continuation bytes,
// counted eight at a time.
inline std::size_t count_chars(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0, cont = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    cont += continuation_count(w);
  }
  for (; i < n; ++i) cont += is_continuation(static_cast<unsigned char>(p[i]));
  return n - cont;
}

// The byte offset of code point `chars` (the text's size when it has no more; `missing` then
// receives how many code points past the end `chars` is).
inline std::size_t char_offset(std::string_view s, std::size_t chars,
                               std::size_t* missing = nullptr) {
  if (missing) *missing = 0;
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  while (chars >= 8 && i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::size_t leads = 8 - continuation_count(w);
    if (leads > chars) break;
    chars -= leads;
    i += 8;
  }
  for (; i < n; ++i) {
    if (!is_continuation(static_cast<unsigned char>(p[i]))) {
      if (chars == 0) return i;
      --chars;
    }
  }
  if (missing) *missing = chars;
  return n;
}

inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// The byte offset of the code point `chars` code points before the one that starts at byte
// `end` (0 when the text has fewer).
inline std::size_t char_offset_back(std::string_view s, std::size_t end, std::size_t chars) {
  const char* p = s.data();
  std::size_t i = end;
  // Whole words only while more code points remain than the word starts: the last one is found
  // byte by byte, so the answer is a lead byte.
  while (chars > 8 && i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i - 8, 8);
    std::size_t leads = 8 - continuation_count(w);
    if (leads >= chars) break;
    chars -= leads;
    i -= 8;
  }
  while (chars > 0 && i > 0) {
    --i;
    if (!is_continuation(static_cast<unsigned char>(p[i]))) --chars;
  }
  return i;
}

// Conversions between the code point positions of one text and its byte offsets. For a heap str
// they go through what earlier searches on it learnt (`StrPositions`): an all-ASCII text needs
// no scanning at all, and any other text is scanned from the nearest of its start and the kept
// position pair, which then moves to the answer. So an index loop such as
// `while (i := s.find(x, i + 1)) != -1` scans from one hit to the next, not from the start.
class TextPositions {
 public:
  TextPositions(std::string_view text, StrPositions* kept)
      : text_(text), kept_(kept ? kept : &local_), keeps_(kept != nullptr) {}
  TextPositions(const TextPositions&) = delete;
  TextPositions& operator=(const TextPositions&) = delete;

  // The byte offset of code point `c` (the text's size when it has no more; `missing` then
  // receives how many code points past the end `c` is).
  std::size_t byte_of(std::size_t c, std::size_t* missing = nullptr) {
    if (missing) *missing = 0;
    if (ascii()) {
      if (c <= text_.size()) return c;
      if (missing) *missing = c - text_.size();
      return text_.size();
    }
    if (c == 0) return 0;
    StrPositions& k = *kept_;
    std::size_t at, rest = 0;
    if (c >= k.chars) {
      at = k.bytes + char_offset(text_.substr(k.bytes), c - k.chars, &rest);
    } else if (k.chars - c < c) {
      at = char_offset_back(text_, k.bytes, k.chars - c);
    } else {
      at = char_offset(text_, c);
    }
    if (rest > 0) {
      if (missing) *missing = rest;
      return at;
    }
    k.chars = c;
    k.bytes = at;
    return at;
  }
  // The code point position of the code point that starts at byte `b`.
  std::size_t char_of(std::size_t b) {
    if (ascii()) return b;
    if (b == 0) return 0;
    StrPositions& k = *kept_;
    std::size_t c;
    if (b >= k.bytes) {
      c = k.chars + count_chars(text_.substr(k.bytes, b - k.bytes));
    } else if (k.bytes - b < b) {
      c = k.chars - count_chars(text_.substr(b, k.bytes - b));
    } else {
      c = count_chars(text_.substr(0, b));
    }
    k.chars = c;
    k.bytes = b;
    return c;
  }
  // The number of code points of the text.
  std::size_t length() {
    if (ascii()) return text_.size();
    return kept_->chars + count_chars(text_.substr(kept_->bytes));
  }

 private:
  // Whether the text is all ASCII; tested once for a heap str, never for other texts (their
  // positions are scanned).
  bool ascii() {
    if (kept_->ascii == StrPositions::Ascii::Unknown && keeps_) {
      kept_->ascii = is_ascii(text_) ? StrPositions::Ascii::Yes : StrPositions::Ascii::No;
    }
    return kept_->ascii == StrPositions::Ascii::Yes;
  }
  std::string_view text_;
  StrPositions local_;
  StrPositions* kept_;
  bool keeps_;
};

// The byte length of the UTF-8 sequence that starts with lead byte `b`.
inline std::size_t utf8_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Decodes the code point at `i` of valid UTF-8 text and moves `i` past it.
inline char32_t decode_next(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = utf8_len(b);
  char32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

// Decodes the code point that ends at `end` (exclusive) and moves `end` to its start.
inline char32_t decode_prev(std::string_view s, std::size_t& end) {
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  std::size_t i = start;
  char32_t cp = decode_next(s, i);
  end = start;
  return cp;
}

// White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000 (U+001C..U+001F are not).
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- searching ----

// The leftmost occurrence of `needle` in the `n` bytes at `hay`; null when none. The needle's
// first byte is looked for and the rest compared, which is quickest where hits
// are near; after a few starts that were no match, the general search takes the rest, so
// the work stays linear whatever the text.
inline const char* find_block(const char* hay, std::size_t n, std::string_view needle) {
  std::size_t m = needle.size();
  if (n < m) return nullptr;
  if (m == 0) return hay;
  if (m == 1) return static_cast<const char*>(std::memchr(hay, needle[0], n));
  const char* end = hay + n;
  for (int misses = 0; misses < 4; ++misses) {
    const auto* at = static_cast<const char*>(
        std::memchr(hay, needle[0], static_cast<std::size_t>(end - hay) - m + 1));
    if (!at) return nullptr;
    if (std::memcmp(at + 1, needle.data() + 1, m - 1) == 0) return at;
    hay = at + 1;
    if (static_cast<std::size_t>(end - hay) < m) return nullptr;
  }
  return static_cast<const char*>(
      memmem(hay, static_cast<std::size_t>(end - hay), needle.data(), m));
}

// The leftmost occurrence of `needle` in `hay` at or after byte `from`; npos when none.
inline std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const char* at = find_block(hay.data() + from, hay.size() - from, needle);
  return at ? static_cast<std::size_t>(at - hay.data()) : std::string_view::npos;
}

// The rightmost occurrence of `needle` in `hay` ending at or before byte `end`; npos when none.
std::size_t rfind_bytes(std::string_view hay, std::string_view needle, std::size_t end);

// ---- values and arguments ----

inline Value int_result(std::size_t n) {
  return Value::from_int(n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX
                                                                 : static_cast<int64_t>(n));
}

inline RunError type_error(std::string msg) {
  return RunError::exc(ExcType::TypeError, std::move(msg));
}
// TypeError "expected str".
inline RunError expected_str_error() { return type_error("expected str"); }

// The text of a str value (interned or heap); nothing for any other value. Inline: joins and
// searches read it once or twice an item.
inline std::optional<std::string_view> str_view(const StrContext& cx, const Value& v) {
  if (v.is(ValueKind::InternString)) return cx.interns.get_str(v.as_string_id());
  if (v.is_ref()) {
    if (const auto* s = std::get_if<StrData>(&cx.heap.get(v.as_ref()))) return s->text;
  }
  return std::nullopt;
}
// The text of a str argument, copied; TypeError "expected str" otherwise. Borrows `v`.
std::expected<std::string, RunError> str_arg_text(const StrContext& cx, const Value& v);
// A signed 64-bit integer through `__index__` (borrowed): TypeError "'{}' object cannot be
// interpreted as an integer", OverflowError "Python int too large to convert to C ssize_t".
std::expected<int64_t, RunError> index_arg(StrContext& cx, const Value& v);
// A start or end of a search (borrowed): None gives nothing; ints saturate to 64 bits; TypeError
// "slice indices must be integers or None or have an __index__ method" for other values.
std::expected<std::optional<int64_t>, RunError> slice_index_arg(StrContext& cx, const Value& v);
// The same, with the common int read inline.
inline std::expected<std::optional<int64_t>, RunError> search_bound_arg(StrContext& cx,
                                                                        const Value& v) {
  if (v.is(ValueKind::Int)) return v.as_int();
  return slice_index_arg(cx, v);
}
// The Python type name of a value for messages.
std::string type_name(const StrContext& cx, const Value& v);
// Whether converting one of `args` may run program code (an instance's `__index__` or `__iter__`),
// which could outlive a borrowed view of the receiver's content.
bool may_run_code(const StrContext& cx, ArgValues& args);
void release_all(StrContext& cx, std::vector<Value>& values);

// The positional arguments of a search method (at most three, no keywords), held for the call
// and released on every exit. `take` answers a pack it cannot hold (keywords, more than three
// values) with the error that `into_positional` and the count check give it, naming the method
// "{type}.{method}" (built only then).
class HeldSearchArgs {
 public:
  explicit HeldSearchArgs(StrContext& cx) : cx_(cx) {}
  HeldSearchArgs(const HeldSearchArgs&) = delete;
  HeldSearchArgs& operator=(const HeldSearchArgs&) = delete;
  ~HeldSearchArgs();
  std::expected<void, RunError> take(ArgValues&& args, std::string_view type, StaticString method);
  std::span<const Value> values() const { return {values_.data(), count_}; }

 private:
  StrContext& cx_;
  std::array<Value, 3> values_{};
  std::size_t count_ = 0;
};

// A new list of the values (their counts pass to it).
std::expected<Value, RunError> make_list(StrContext& cx, std::vector<Value>&& items);
// The str values of byte ranges of `text`, as a list; the deadline is tested before the piece
// with index 63, 127, ... (every 64 pieces).
struct Piece {
  std::size_t start, len;
};
class Pieces;
std::expected<Value, RunError> pieces_to_list(StrContext& cx, std::string_view text,
                                              const Pieces& pieces);

// splitlines' keepends by truth: bools, ints of the C int range and whatever `__index__`
// gives; TypeError "'{}' object cannot be interpreted as an integer" for every other value,
// None included. Borrows `v`.
std::expected<bool, RunError> keepends_arg(StrContext& cx, const Value& v);

// ---- the method groups (each consumes the arguments) ----

using MethodResult = std::expected<Value, RunError>;
// find, rfind, index, rindex, count, startswith, endswith
MethodResult search_method(StrContext& cx, StaticString m, std::string_view text, ArgValues&& args);
// split, rsplit, splitlines, partition, rpartition, join
MethodResult split_method(StrContext& cx, StaticString m, std::string_view text, ArgValues&& args);
// strip, lstrip, rstrip, removeprefix, removesuffix, replace, center, ljust, rjust, zfill,
// expandtabs
MethodResult modify_method(StrContext& cx, StaticString m, std::string_view text, ArgValues&& args);
// lower, upper, capitalize, title, swapcase, casefold and the is... predicates (no arguments)
MethodResult case_method(StrContext& cx, StaticString m, std::string_view text);
// strip, lstrip or rstrip (`m`) of `chars`, of White_Space when none.
MethodResult strip_text(StrContext& cx, StaticString m, std::string_view text,
                        std::optional<std::string_view> chars);
// split() without arguments.
MethodResult split_on_white_space(StrContext& cx, std::string_view text);

}  // namespace qor::interp::str_detail
