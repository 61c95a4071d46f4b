// The tokenizer: one pass over the text into a token vector. Indentation is tracked with the
// two column measures Python uses (tabs to multiples of 8, and tabs as one column) so that
// ambiguous mixes of tabs and spaces are refused. Brackets are kept on a stack so that closing
// brackets match and newlines inside brackets are ignored. F-strings push a mode entry: literal
// text is scanned until a replacement field opens, the field is tokenized like ordinary code
// until its closing brace, and a `:` at the field's own bracket level opens the format
// specification, itself literal text with nested fields.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "qor/interpreter/front/deadline.hpp"
#include "qor/interpreter/front/parse/token.hpp"
#include "qor/interpreter/front/parse/unicode_bridge.hpp"

namespace qor::interp::parse {
namespace {

struct KeywordEntry {
  std::string_view text;
  T kind;
};

// token_text() finds a keyword's text by its distance from KwFalse, so the entries must stay in
// the order of the keyword kinds in T. For example KwNone lies one after KwFalse and reads entry
// 1, "None".
constexpr std::array<KeywordEntry, 35> kKeywords{{
    {"False", T::KwFalse},
    {"None", T::KwNone},
    {"True", T::KwTrue},
    {"and", T::KwAnd},
    {"as", T::KwAs},
    {"assert", T::KwAssert},
    {"async", T::KwAsync},
    {"await", T::KwAwait},
    {"break", T::KwBreak},
    {"class", T::KwClass},
    {"continue", T::KwContinue},
    {"def", T::KwDef},
    {"del", T::KwDel},
    {"elif", T::KwElif},
    {"else", T::KwElse},
    {"except", T::KwExcept},
    {"finally", T::KwFinally},
    {"for", T::KwFor},
    {"from", T::KwFrom},
    {"global", T::KwGlobal},
    {"if", T::KwIf},
    {"import", T::KwImport},
    {"in", T::KwIn},
    {"is", T::KwIs},
    {"lambda", T::KwLambda},
    {"nonlocal", T::KwNonlocal},
    {"not", T::KwNot},
    {"or", T::KwOr},
    {"pass", T::KwPass},
    {"raise", T::KwRaise},
    {"return", T::KwReturn},
    {"try", T::KwTry},
    {"while", T::KwWhile},
    {"with", T::KwWith},
    {"yield", T::KwYield},
}};

// The length test spares most names the linear search: the shortest keywords ("as", "if") have two
// letters and the longest ("continue", "nonlocal") eight. Words such as `match` or `type` are not
// in the table and come out as Name, so telling their uses apart is left to whoever reads the
// tokens.
T keyword_kind(std::string_view name) {
  if (name.size() < 2 || name.size() > 8) return T::Name;
  for (const auto& k : kKeywords)
    if (k.text == name) return k.kind;
  return T::Name;
}

inline bool is_ascii_id_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_ascii_id_continue(unsigned char c) {
  return is_ascii_id_start(c) || (c >= '0' && c <= '9');
}
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 sequence at text[pos]; returns its length (0 when invalid).
int decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) {
  // The caller must pass a pos inside the text. The number of leading one bits in the first byte
  // gives the length; a stray continuation byte (10xxxxxx) fits no case and gives 0.
  auto c = static_cast<unsigned char>(text[pos]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + len > text.size()) return 0;
  if (len == 1) {
    cp = c;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For the bytes C3 A9, C3 leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  cp = c & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    auto d = static_cast<unsigned char>(text[pos + i]);
    if ((d >> 6) != 2) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // The smallest code point each length may encode, indexed by length. It refuses overlong forms:
  // C0 80 would decode to 0, which is below 0x80. Surrogates and values past 0x10FFFF are refused
  // as well.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// One entry of the mode stack, which is a string body (neither is_field nor in_spec), a
// replacement field or a format specification. Fields and specifications are copies of their
// string's body entry, so quote, triple, raw and is_t are at hand in each of them. Inside the
// inner field of `f"{x:{w}}"` the stack holds body, field, specification, field.
struct FStringMode {
  char quote;
  bool triple;
  bool raw;
  bool is_t;
  bool in_spec;           // this entry scans a format specification of the field below it
  uint32_t start;         // offset of the string's prefix
  uint32_t bracket_base;  // for a field: bracket depth just after its `{`
  bool is_field;
};

// Holds the state of one pass and serves for one run(), which moves the result out. The top of
// modes_ decides whether the next bytes are literal text or code, brackets_ decides whether line
// breaks count, and the two indentation stacks decide on Indent and Dedent. Errors are not thrown:
// fail() records them and the scanning functions return to run(), which stops.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, bool keep_trivia, std::size_t from)
      : s_(text), trivia_(keep_trivia), pos_(from) {
    // A rough guess of one token per four bytes, to save regrowth; 4000 bytes of text reserve 1016
    // tokens.
    out_.tokens.reserve(text.size() / 4 + 16);
    // The base level 0 stays at the bottom of both stacks, since the popping loops stop at size 1;
    // back() is therefore valid throughout.
    indents_.push_back(0);
    alt_indents_.push_back(0);
  }

  TokenStream run() {
    while (!failed_) {
      // Literal text has to be handled before anything else, because next_token() would read a
      // `#`, a quote or a line break in it as code. With a field on top, control falls through to
      // next_token().
      if (!modes_.empty() && !modes_.back().is_field) {
        scan_fstring_literal();
        continue;
      }
      // A field keeps its `{` on brackets_, so indentation is not measured on lines that begin
      // inside a field or any other bracket.
      if (at_line_start_ && brackets_.empty()) {
        if (!scan_indentation()) continue;
        if (failed_ || done_) break;
      }
      if (!next_token()) break;
    }
    // The stream ends with exactly one Error or End token. Error has no width and only marks the
    // place; the full range and the message are in out_.error.
    if (failed_) {
      out_.tokens.push_back({T::Error, 0, error_start_, error_start_});
    } else {
      out_.tokens.push_back(
          {T::End, 0, static_cast<uint32_t>(s_.size()), static_cast<uint32_t>(s_.size())});
    }
    return std::move(out_);
  }

 private:
  // Trivia leaves last_significant_ alone, so finish() takes the same decision about a closing
  // Newline with and without keep_trivia. Offsets are stored in 32 bits, which limits the text to
  // less than 4 GiB.
  void emit(T kind, std::size_t start, std::size_t end, uint8_t flags = 0) {
    if (deadline_) deadline_->tick();
    out_.tokens.push_back({kind, flags, static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
    if (kind != T::Comment && kind != T::NL) last_significant_ = kind;
  }

  void fail(std::size_t start, std::size_t end, std::string message) {
    // The first error is kept and later ones are dropped, so a caller may go on for a few steps
    // after a failure without hiding its cause.
    if (failed_) return;
    // Ranges end on a character boundary.
    end = std::min(end, s_.size());
    while (end < s_.size() && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
    failed_ = true;
    out_.has_error = true;
    out_.error = {static_cast<uint32_t>(start), static_cast<uint32_t>(end), std::move(message)};
    error_start_ = static_cast<uint32_t>(start);
  }

  // Past the end this gives '\0', so lookahead needs no bounds check of its own. A NUL byte in the
  // text looks the same, which is why loops test at_end() to find the end.
  char peek(std::size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }

  // Length of the line break at pos (0 if none).
  std::size_t newline_len(std::size_t p) const {
    if (p >= s_.size()) return 0;
    if (s_[p] == '\n') return 1;
    // "\r\n" counts as one break of two bytes and a lone '\r' as a break of one.
    if (s_[p] == '\r') return (p + 1 < s_.size() && s_[p + 1] == '\n') ? 2 : 1;
    return 0;
  }

  // At the start of a logical line outside brackets: measures the indentation, skips blank and
  // comment-only lines, and emits INDENT/DEDENT. Returns false when it consumed a blank line
  // (the caller loops).
  bool scan_indentation() {
    // col expands tabs and alt counts a tab as one column. One tab gives col 8 and alt 1, eight
    // spaces give 8 and 8: equal in one measure and different in the other, so a block mixing them
    // is refused.
    std::size_t col = 0, alt = 0;
    std::size_t line_start = pos_;
    while (!at_end()) {
      char c = s_[pos_];
      if (c == ' ') {
        ++col;
        ++alt;
      } else if (c == '\t') {
        // Moves to the next multiple of 8: column 3 goes to 8, and column 8 goes to 16.
        col = (col / 8 + 1) * 8;
        ++alt;
      } else if (c == '\f') {
        col = alt = 0;
      } else if (c == '\\' && newline_len(pos_ + 1) > 0) {
        // A continuation inside the indentation: counting goes on in the next line.
        pos_ += newline_len(pos_ + 1);
      } else {
        break;
      }
      // After a continuation this step stands for the backslash, as the branch above added only
      // the length of the line break.
      ++pos_;
    }
    // Blanks at the very end of the text make no Indent. finish() has set done_ or failed_, and
    // the result true makes run() look at both.
    if (at_end()) {
      finish();
      return true;
    }
    char c = s_[pos_];
    if (c == '#' || c == '\n' || c == '\r') {
      // Blank or comment-only line: no indentation effect.
      if (c == '#') {
        std::size_t start = pos_;
        while (!at_end() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
        if (trivia_) emit(T::Comment, start, pos_);
      }
      if (at_end()) {
        finish();
        return true;
      }
      std::size_t nl = newline_len(pos_);
      if (trivia_) emit(T::NL, pos_, pos_ + nl);
      pos_ += nl;
      // at_line_start_ is still set, so run() comes back here and measures the next line from
      // zero.
      return false;
    }
    at_line_start_ = false;
    if (col == indents_.back()) {
      // On an equal col the alt measure must be equal too, otherwise the depth would depend on the
      // tab size.
      if (alt != alt_indents_.back()) return tab_error(line_start);
    } else if (col > indents_.back()) {
      // A deeper line must be deeper in both measures. After a block indented by eight spaces (8,
      // 8), a line with two tabs measures (16, 2) and is refused.
      if (alt <= alt_indents_.back()) return tab_error(line_start);
      indents_.push_back(col);
      alt_indents_.push_back(alt);
      emit(T::Indent, line_start, pos_);
    } else {
      // One Dedent of zero width is emitted for each level closed. With levels 0, 4, 8 a line at
      // column 0 gives two. A line at column 2 also pops 8 and 4, but then does not match level 0
      // and fails below.
      while (indents_.size() > 1 && col < indents_.back()) {
        indents_.pop_back();
        alt_indents_.pop_back();
        emit(T::Dedent, pos_, pos_);
      }
      if (col != indents_.back()) {
        fail(line_start, pos_, "unindent does not match any outer indentation level");
        return true;
      }
      if (alt != alt_indents_.back()) return tab_error(line_start);
    }
    return true;
  }

  // Returns true so that scan_indentation() can pass it on as "not a blank line"; run() then stops
  // because failed_ is set.
  bool tab_error(std::size_t line_start) {
    fail(line_start, pos_, "inconsistent use of tabs and spaces in indentation");
    return true;
  }

  void finish() {
    // Open strings are checked before brackets, because an open field also leaves its `{` on
    // brackets_ and would otherwise be reported as a plain unexpected EOF.
    if (!modes_.empty()) {
      const FStringMode& m = innermost_string();
      fail(m.start, s_.size(),
           std::string(m.is_t ? "t-string: " : "f-string: ") +
               (m.triple ? "unterminated triple-quoted string" : "unterminated string"));
      return;
    }
    if (!brackets_.empty()) {
      fail(s_.size(), s_.size(), "unexpected EOF while parsing");
      return;
    }
    // Text without a final line break gets a Newline of zero width, so `x` gives Name, Newline,
    // End. T::End is the value before the first token, so empty text gets no Newline.
    if (last_significant_ != T::Newline && last_significant_ != T::Indent &&
        last_significant_ != T::Dedent && last_significant_ != T::End) {
      emit(T::Newline, s_.size(), s_.size());
    }
    // The Newline comes first and then one Dedent for each open level, the same order as when a
    // dedented line follows in the text.
    while (indents_.size() > 1) {
      indents_.pop_back();
      emit(T::Dedent, s_.size(), s_.size());
    }
    done_ = true;
  }

  // Looks from the top of the stack for the entry of a string body, passing over fields and
  // specifications. modes_ must not be empty. The result refers into modes_ and is no longer
  // usable once an entry is pushed or popped.
  const FStringMode& innermost_string() const {
    for (auto it = modes_.rbegin(); it != modes_.rend(); ++it)
      if (!it->is_field && !it->in_spec) return *it;
    return modes_.back();
  }

  // Scans one token (or skips whitespace, a comment or a line continuation). Returns false at
  // the end of the text.
  bool next_token() {
    // Skip blanks.
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\f')) ++pos_;
    if (at_end()) {
      finish();
      return false;
    }
    std::size_t start = pos_;
    auto c = static_cast<unsigned char>(s_[pos_]);
    // The comment stops before the line break, which the next call turns into Newline or NL.
    // Inside a field a `}` behind the `#` belongs to the comment and does not close the field.
    if (c == '#') {
      while (!at_end() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      if (trivia_) emit(T::Comment, start, pos_);
      return true;
    }
    if (c == '\n' || c == '\r') {
      std::size_t nl = newline_len(pos_);
      pos_ += nl;
      // Only a break outside brackets ends the logical line and makes run() measure indentation
      // again. Replacement fields count as brackets here, even in a string with single quotes.
      if (!brackets_.empty()) {
        if (trivia_) emit(T::NL, start, pos_);
      } else {
        emit(T::Newline, start, pos_);
        at_line_start_ = true;
      }
      return true;
    }
    if (c == '\\') {
      std::size_t nl = newline_len(pos_ + 1);
      if (nl == 0) {
        if (pos_ + 1 >= s_.size()) {
          fail(pos_, pos_ + 1, "unexpected EOF while parsing");
        } else {
          fail(pos_, pos_ + 1, "Expected a newline after line continuation character");
        }
        return false;
      }
      // at_line_start_ stays false, so the blanks that begin the continued line are skipped as
      // ordinary blanks and do not count as indentation.
      pos_ += 1 + nl;
      if (at_end()) {
        fail(s_.size(), s_.size(), "unexpected EOF while parsing");
        return false;
      }
      return true;
    }
    if (is_ascii_id_start(c) || c >= 0x80) return scan_name_or_string(start);
    // A dot begins a number only with a digit right behind it: `.5` is a number, while in `a.b`
    // and `...` the dot goes to scan_operator().
    if (is_digit(c) || (c == '.' && is_digit(static_cast<unsigned char>(peek(1))))) {
      scan_number(start);
      return true;
    }
    if (c == '\'' || c == '"') {
      scan_string(start, start);
      return true;
    }
    scan_operator(start);
    return true;
  }

  bool scan_name_or_string(std::size_t start) {
    bool non_ascii = false;
    while (!at_end()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (is_ascii_id_continue(c)) {
        ++pos_;
        continue;
      }
      if (c < 0x80) break;
      char32_t cp;
      int len = decode_utf8(s_, pos_, cp);
      if (len == 0) {
        fail(pos_, pos_ + 1, "invalid UTF-8 in source text");
        return false;
      }
      // The first character has to be able to start an identifier, the later ones only to continue
      // it. A later character that cannot ends the word and is met again by the next call, which
      // reports it at its own position.
      bool ok = pos_ == start ? is_identifier_start(cp) : is_identifier_continue(cp);
      if (!ok) {
        if (pos_ == start) {
          fail(start, start + len, "Got unexpected unicode");
          return false;
        }
        break;
      }
      non_ascii = true;
      pos_ += len;
    }
    // Whether the letters are a name or a string prefix is known only from the character after
    // them: `rb` before a quote starts a string, elsewhere it is a name. No valid prefix has more
    // than two letters.
    std::string_view word = s_.substr(start, pos_ - start);
    if (!at_end() && (s_[pos_] == '\'' || s_[pos_] == '"') && word.size() <= 2 &&
        is_string_prefix(word)) {
      scan_string(start, pos_);
      return true;
    }
    // Prefix letters that make no prefix (`ub'x'`, `rbf"x"`) glued to a quote.
    if (!at_end() && (s_[pos_] == '\'' || s_[pos_] == '"') && only_prefix_letters(word)) {
      fail(start, pos_ + 1, "Got unexpected string");
      return false;
    }
    // The keyword table is pure ASCII, so the lookup is skipped for these words and the flag tells
    // later stages about the non-ASCII characters.
    if (non_ascii) {
      emit(T::Name, start, pos_, kNonAscii);
    } else {
      emit(keyword_kind(word), start, pos_);
    }
    return true;
  }

  static bool only_prefix_letters(std::string_view w) {
    for (char ch : w) {
      const char c = static_cast<char>(ch | 0x20);
      if (c != 'r' && c != 'b' && c != 'u' && c != 'f' && c != 't') return false;
    }
    return true;
  }

  // Accepts the letters in either case and any order, each at most once. `u` must stand alone, and
  // `r` may join one of b, f and t: `Rb` and `fr` pass, `ub` and `bf` do not. Setting bit 0x20
  // turns an ASCII capital into its small letter.
  static bool is_string_prefix(std::string_view w) {
    bool r = false, b = false, u = false, f = false, t = false;
    for (char ch : w) {
      switch (ch | 0x20) {
        case 'r':
          if (r) return false;
          r = true;
          break;
        case 'b':
          if (b) return false;
          b = true;
          break;
        case 'u':
          if (u) return false;
          u = true;
          break;
        case 'f':
          if (f) return false;
          f = true;
          break;
        case 't':
          if (t) return false;
          t = true;
          break;
        default:
          return false;
      }
    }
    if (u) return w.size() == 1;
    return (int(b) + int(f) + int(t)) <= 1;
  }

  // A string literal whose prefix starts at `start` and whose quote is at `quote_pos`.
  void scan_string(std::size_t start, std::size_t quote_pos) {
    bool raw = false, fmt = false, tmpl = false, bytes = false;
    for (std::size_t i = start; i < quote_pos; ++i) {
      char ch = static_cast<char>(s_[i] | 0x20);
      raw |= ch == 'r';
      fmt |= ch == 'f';
      tmpl |= ch == 't';
      bytes |= ch == 'b';
    }
    char q = s_[quote_pos];
    // Two quotes without a third are an empty string: triple is false and the loop below closes it
    // at once.
    bool triple = quote_pos + 2 < s_.size() && s_[quote_pos + 1] == q && s_[quote_pos + 2] == q;
    pos_ = quote_pos + (triple ? 3 : 1);
    // Only the opening is consumed here. The new mode entry makes run() call
    // scan_fstring_literal() for the rest, so the text and fields of the string become tokens of
    // their own.
    if (fmt || tmpl) {
      emit(T::FStringStart, start, pos_, (tmpl ? kTString : 0) | (raw ? kRawString : 0));
      modes_.push_back({q, triple, raw, tmpl, false, static_cast<uint32_t>(start), 0, false});
      return;
    }
    while (true) {
      if (at_end()) {
        fail(start, s_.size(), "missing closing quote in string literal");
        return;
      }
      char c = s_[pos_];
      if (c == '\\') {
        // The character behind a backslash is skipped unseen, so `'\''` ends at its last quote and
        // an escaped line break does not end the string. This holds for raw strings too. At the
        // end of the text only the backslash is stepped over, which leads to the missing quote
        // error.
        pos_ += 1 + (pos_ + 1 < s_.size() ? std::max<std::size_t>(1, newline_len(pos_ + 1)) : 0);
        continue;
      }
      if (c == q) {
        if (!triple) {
          ++pos_;
          break;
        }
        // In a triple-quoted string one or two quotes are ordinary text; the scan then moves on by
        // a single byte.
        if (peek(1) == q && peek(2) == q) {
          pos_ += 3;
          break;
        }
      } else if ((c == '\n' || c == '\r') && !triple) {
        fail(start, pos_, "missing closing quote in string literal");
        return;
      } else if (bytes && static_cast<unsigned char>(c) >= 0x80) {
        char32_t cp;
        int len = decode_utf8(s_, pos_, cp);
        fail(pos_, pos_ + (len ? len : 1), "bytes can only contain ASCII literal characters");
        return;
      }
      ++pos_;
    }
    emit(T::String, start, pos_);
  }

  // Literal text of an f-string body or format specification (the top mode entry).
  void scan_fstring_literal() {
    // The reference is good only until modes_ changes. Each branch that pushes or pops an entry
    // therefore flushes before and returns right after.
    FStringMode& m = modes_.back();
    std::size_t start = pos_;
    auto flush = [&] {
      // Empty text gives no token: `f"{x}"` is FStringStart, LBrace, Name, RBrace, FStringEnd.
      if (pos_ > start) emit(T::FStringMiddle, start, pos_, m.raw ? kRawString : 0);
    };
    while (true) {
      if (at_end()) {
        const FStringMode& str = innermost_string();
        fail(str.start, s_.size(),
             std::string(str.is_t ? "t-string: " : "f-string: ") +
                 (str.triple ? "unterminated triple-quoted string" : "unterminated string"));
        return;
      }
      char c = s_[pos_];
      if (c == m.quote && (!m.triple || (peek(1) == m.quote && peek(2) == m.quote))) {
        if (m.in_spec) {
          // The string ends inside a replacement field.
          flush();
          fail(pos_, pos_ + 1, std::string(m.is_t ? "t-string: " : "f-string: ") + "expecting `}`");
          return;
        }
        flush();
        std::size_t len = m.triple ? 3 : 1;
        emit(T::FStringEnd, pos_, pos_ + len);
        pos_ += len;
        modes_.pop_back();
        return;
      }
      if (c == '\\') {
        if (!m.raw && peek(1) == 'N' && peek(2) == '{') {
          // \N{name}: the braces belong to the escape.
          pos_ += 3;
          while (!at_end() && s_[pos_] != '}' && s_[pos_] != m.quote && s_[pos_] != '\n') ++pos_;
          if (!at_end() && s_[pos_] == '}') ++pos_;
          continue;
        }
        // Only the backslash is consumed, so that the brace keeps its meaning: in `f"\{x}"` the
        // `{` still opens a field.
        if (peek(1) == '{' || peek(1) == '}') {
          ++pos_;
          continue;
        }
        std::size_t nl = newline_len(pos_ + 1);
        pos_ += 1 + (pos_ + 1 < s_.size() ? std::max<std::size_t>(1, nl) : 0);
        continue;
      }
      if ((c == '\n' || c == '\r') && !m.triple) {
        if (m.in_spec) {
          fail(pos_, pos_ + newline_len(pos_),
               std::string(m.is_t ? "t-string: " : "f-string: ") +
                   "newlines are not allowed in format specifiers when using single quotes");
        } else {
          const FStringMode& str = innermost_string();
          fail(str.start, pos_,
               std::string(str.is_t ? "t-string: " : "f-string: ") + "unterminated string");
        }
        return;
      }
      if (c == '{') {
        // `{{` is literal text in a string body only, and the token's range holds both braces. In
        // a specification each `{` opens a nested field.
        if (peek(1) == '{' && !m.in_spec) {
          pos_ += 2;
          continue;
        }
        flush();
        open_field();
        return;
      }
      if (c == '}') {
        // `}}` is no escape in a specification. In `f"{x:{w}}"` the first `}` closes the inner
        // field through scan_operator(), and the second arrives here and ends the specification
        // and the outer field.
        if (m.in_spec) {
          flush();
          // End of the field that owns this specification.
          modes_.pop_back();
          // The specification has to be popped first, because close_field() takes the top entry to
          // be the field.
          close_field(pos_);
          return;
        }
        if (peek(1) == '}') {
          pos_ += 2;
          continue;
        }
        fail(pos_, pos_ + 1,
             std::string(m.is_t ? "t-string: " : "f-string: ") + "single `}` is not allowed");
        return;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        char32_t cp;
        int len = decode_utf8(s_, pos_, cp);
        if (len == 0) {
          fail(pos_, pos_ + 1, "invalid UTF-8 in source text");
          return;
        }
        pos_ += len;
        continue;
      }
      ++pos_;
    }
  }

  void open_field() {
    const FStringMode& str = innermost_string();
    // The field starts as a copy of the body entry, with its own flags and depth set below; str
    // must not be used after the push.
    FStringMode field = str;
    emit(T::LBrace, pos_, pos_ + 1);
    brackets_.push_back({'{', static_cast<uint32_t>(pos_)});
    ++pos_;
    field.is_field = true;
    field.in_spec = false;
    // Taken after the `{` was pushed, so this is the depth of the field's own level. In
    // `f"{a[1:2]}"` the base is 1 and the inner `:` is seen at depth 2, so it stays part of the
    // slice.
    field.bracket_base = static_cast<uint32_t>(brackets_.size());
    modes_.push_back(field);
  }

  // Closes the replacement field at the top of the mode stack with the `}` at p.
  void close_field(std::size_t p) {
    emit(T::RBrace, p, p + 1);
    // Set from p because the callers differ: scan_operator() has already moved past the brace,
    // scan_fstring_literal() has not.
    pos_ = p + 1;
    brackets_.pop_back();
    modes_.pop_back();
  }

  // True only directly inside the field's braces. There `:` starts a specification and `!` a
  // conversion, while inside further brackets both are ordinary operators.
  bool in_field_top_level() const {
    return !modes_.empty() && modes_.back().is_field &&
           brackets_.size() == modes_.back().bracket_base;
  }

  void scan_number(std::size_t start) {
    auto digits = [&](auto pred) -> bool {
      // One or more digits with single underscores between them. Returns false on a bad `_`.
      if (!pred(peek())) return false;
      while (true) {
        while (pred(peek())) ++pos_;
        if (peek() == '_') {
          // A `_` needs a digit behind it, so `1__0` and `1_` fail. pos_ is moved past the
          // underscore so that the reported range takes it in.
          if (!pred(peek(1))) {
            ++pos_;
            return false;
          }
          ++pos_;
          continue;
        }
        return true;
      }
    };
    auto dec = [](char ch) { return ch >= '0' && ch <= '9'; };
    auto bad = [&](const char* what) {
      fail(start, pos_ + 1 > s_.size() ? s_.size() : pos_ + 1, what);
    };
    char c = peek();
    if (c == '0' && (peek(1) | 0x20) != 0 &&
        ((peek(1) | 0x20) == 'x' || (peek(1) | 0x20) == 'o' || (peek(1) | 0x20) == 'b')) {
      char kind = static_cast<char>(peek(1) | 0x20);
      pos_ += 2;
      // One underscore may follow the base prefix, as in `0x_ff`; digits() then demands a digit.
      if (peek() == '_') ++pos_;
      bool ok;
      const char* msg;
      if (kind == 'x') {
        ok = digits([](char ch) {
          return (ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f');
        });
        msg = "invalid hexadecimal literal";
      } else if (kind == 'o') {
        ok = digits([](char ch) { return ch >= '0' && ch <= '7'; });
        msg = "invalid octal literal";
        // Tested before ok, so that `0o8`, which has no octal digit at all, gets the message
        // naming the 8. `0b12` is reported in the same way below, after its 1 has been read.
        if (dec(peek())) {
          fail(pos_, pos_ + 1, fmt::format("invalid digit '{}' in octal literal", peek()));
          return;
        }
      } else {
        ok = digits([](char ch) { return ch == '0' || ch == '1'; });
        msg = "invalid binary literal";
        if (dec(peek())) {
          fail(pos_, pos_ + 1, fmt::format("invalid digit '{}' in binary literal", peek()));
          return;
        }
      }
      if (!ok) return bad(msg);
      if (!end_of_number(start, msg)) return;
      emit(T::Number, start, pos_);
      return;
    }
    bool is_float = false;
    if (c != '.') {
      bool leading_zero = c == '0';
      if (!digits(dec)) return bad("invalid decimal literal");
      bool nonzero = false;
      for (std::size_t i = start; i < pos_; ++i) nonzero |= (s_[i] != '0' && s_[i] != '_');
      // `007` is refused, but `00` and `0_0` are zero and pass. A `.`, `e` or `j` behind the
      // digits makes it no integer, so `007.5` and `007j` pass as well.
      if (leading_zero && nonzero && peek() != '.' && (peek() | 0x20) != 'e' &&
          (peek() | 0x20) != 'j') {
        fail(start, pos_,
             "leading zeros in decimal integer literals are not permitted; use an 0o prefix for "
             "octal integers");
        return;
      }
    }
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      // The fraction may be empty, as in `1.`. In `1._5` the underscore is left unread here and
      // refused by end_of_number().
      if (dec(peek()) && !digits(dec)) return bad("invalid decimal literal");
    }
    if ((peek() | 0x20) == 'e') {
      // Whether the `e` is an exponent shows only after the optional sign. `1else` goes back to
      // the `e` and passes as a number before a keyword; `1e+` goes back too and fails.
      std::size_t save = pos_;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!dec(peek())) {
        // `1else` style: the `e` starts a keyword, not an exponent.
        pos_ = save;
        if (!end_of_number(start, "invalid decimal literal")) return;
        emit(T::Number, start, pos_);
        return;
      }
      if (!digits(dec)) return bad("invalid decimal literal");
      is_float = true;
    }
    if ((peek() | 0x20) == 'j') {
      ++pos_;
      if (!end_of_number(start, "invalid imaginary literal")) return;
      emit(T::Number, start, pos_);
      return;
    }
    (void)is_float;
    if (!end_of_number(start, "invalid decimal literal")) return;
    emit(T::Number, start, pos_);
  }

  // A number may be followed directly by one of a few keywords (`1if x else 2`); any other
  // identifier character makes it invalid.
  bool end_of_number(std::size_t start, const char* msg) {
    auto c = static_cast<unsigned char>(peek());
    if (!(is_ascii_id_continue(c) || c >= 0x80)) return true;
    // Only the beginning of the rest is compared, and nothing is consumed: the letters become the
    // next token. Digits are taken greedily before this, so `0x1for x` reads as `0x1f` followed by
    // `or`.
    static constexpr std::string_view kAllowed[] = {"and", "else", "for", "if",
                                                    "in",  "is",   "not", "or"};
    std::string_view rest = s_.substr(pos_);
    for (std::string_view kw : kAllowed) {
      if (rest.substr(0, kw.size()) == kw) return true;
    }
    fail(start, pos_ + 1, msg);
    return false;
  }

  // Works in two steps: the first switch picks the longest operator that fits, the second updates
  // the bracket and mode stacks. Branches that emit through close_field() or start a specification
  // return early, the others reach the emit() at the end.
  void scan_operator(std::size_t start) {
    char c = s_[pos_];
    char c1 = peek(1), c2 = peek(2);
    T kind;
    int len = 1;
    switch (c) {
      case '(':
        kind = T::LPar;
        break;
      case ')':
        kind = T::RPar;
        break;
      case '[':
        kind = T::LSqb;
        break;
      case ']':
        kind = T::RSqb;
        break;
      case '{':
        kind = T::LBrace;
        break;
      case '}':
        kind = T::RBrace;
        break;
      case ',':
        kind = T::Comma;
        break;
      case ';':
        kind = T::Semi;
        break;
      case '~':
        kind = T::Tilde;
        break;
      case ':':
        // In `f"{x:=5}"` the colon starts the specification `=5`. In `f"{(x:=5)}"` the parenthesis
        // raises the depth above the field's base, so `:=` is one operator.
        if (c1 == '=' && !in_field_top_level()) {
          kind = T::ColonEqual;
          len = 2;
        } else
          kind = T::Colon;
        break;
      case '+':
        if (c1 == '=') {
          kind = T::PlusEqual;
          len = 2;
        } else
          kind = T::Plus;
        break;
      case '-':
        if (c1 == '=') {
          kind = T::MinEqual;
          len = 2;
        } else if (c1 == '>') {
          kind = T::RArrow;
          len = 2;
        } else
          kind = T::Minus;
        break;
      case '*':
        if (c1 == '*') {
          if (c2 == '=') {
            kind = T::DoubleStarEqual;
            len = 3;
          } else {
            kind = T::DoubleStar;
            len = 2;
          }
        } else if (c1 == '=') {
          kind = T::StarEqual;
          len = 2;
        } else
          kind = T::Star;
        break;
      case '/':
        if (c1 == '/') {
          if (c2 == '=') {
            kind = T::DoubleSlashEqual;
            len = 3;
          } else {
            kind = T::DoubleSlash;
            len = 2;
          }
        } else if (c1 == '=') {
          kind = T::SlashEqual;
          len = 2;
        } else
          kind = T::Slash;
        break;
      case '|':
        if (c1 == '=') {
          kind = T::VBarEqual;
          len = 2;
        } else
          kind = T::VBar;
        break;
      case '&':
        if (c1 == '=') {
          kind = T::AmperEqual;
          len = 2;
        } else
          kind = T::Amper;
        break;
      case '^':
        if (c1 == '=') {
          kind = T::CircumflexEqual;
          len = 2;
        } else
          kind = T::Circumflex;
        break;
      case '%':
        if (c1 == '=') {
          kind = T::PercentEqual;
          len = 2;
        } else
          kind = T::Percent;
        break;
      case '@':
        if (c1 == '=') {
          kind = T::AtEqual;
          len = 2;
        } else
          kind = T::At;
        break;
      case '=':
        if (c1 == '=') {
          kind = T::EqEqual;
          len = 2;
        } else
          kind = T::Equal;
        break;
      case '!':
        // `!=` is taken before `!`, so `f"{x!=y}"` holds a comparison and no conversion.
        if (c1 == '=') {
          kind = T::NotEqual;
          len = 2;
        } else
          kind = T::Exclamation;
        break;
      case '<':
        if (c1 == '<') {
          if (c2 == '=') {
            kind = T::LeftShiftEqual;
            len = 3;
          } else {
            kind = T::LeftShift;
            len = 2;
          }
        } else if (c1 == '=') {
          kind = T::LessEqual;
          len = 2;
        } else if (c1 == '>') {
          kind = T::NotEqual;
          len = 2;
        } else
          kind = T::Less;
        break;
      case '>':
        if (c1 == '>') {
          if (c2 == '=') {
            kind = T::RightShiftEqual;
            len = 3;
          } else {
            kind = T::RightShift;
            len = 2;
          }
        } else if (c1 == '=') {
          kind = T::GreaterEqual;
          len = 2;
        } else
          kind = T::Greater;
        break;
      case '.':
        // Two dots alone are no operator and come out as two Dot tokens.
        if (c1 == '.' && c2 == '.') {
          kind = T::Ellipsis;
          len = 3;
        } else
          kind = T::Dot;
        break;
      default: {
        fail(start, start + 1, fmt::format("Got unexpected token {}", c));
        return;
      }
    }
    if (kind == T::NotEqual && c == '<') {
      // `<>` is only valid under a future import this system does not have.
      fail(start, start + 2, "Got unexpected token <>");
      return;
    }
    pos_ += len;
    switch (kind) {
      case T::LPar:
      case T::LSqb:
      case T::LBrace:
        brackets_.push_back({c, static_cast<uint32_t>(start)});
        break;
      case T::RPar:
      case T::RSqb:
      case T::RBrace: {
        // This must come before the general matching below, which would pop the `{` but leave the
        // field's mode entry in place.
        if (!modes_.empty() && modes_.back().is_field &&
            brackets_.size() == modes_.back().bracket_base && kind == T::RBrace) {
          close_field(start);
          return;
        }
        // At its base depth a field has no bracket of its own left to close. In `f"{x)}"` the `)`
        // would otherwise be compared with the field's `{`, so the message asks for `}` instead.
        if (brackets_.empty() || (!modes_.empty() && modes_.back().is_field &&
                                  brackets_.size() <= modes_.back().bracket_base)) {
          if (!modes_.empty() && modes_.back().is_field) {
            const FStringMode& str = innermost_string();
            fail(start, start + 1,
                 std::string(str.is_t ? "t-string: " : "f-string: ") + "expecting `}`");
          } else {
            fail(start, start + 1, fmt::format("unmatched '{}'", c));
          }
          return;
        }
        char open = brackets_.back().ch;
        char want = open == '(' ? ')' : open == '[' ? ']' : '}';
        if (want != c) {
          fail(start, start + 1,
               fmt::format("closing parenthesis '{}' does not match opening parenthesis '{}'", c,
                           open));
          return;
        }
        brackets_.pop_back();
        break;
      }
      case T::Colon:
        if (in_field_top_level()) {
          emit(T::Colon, start, pos_);
          // The specification is copied from the string body, so it ends and reports errors by
          // that string's quote. The field's entry stays below it for the closing brace, and run()
          // goes on with literal text right after the colon.
          FStringMode spec = innermost_string();
          spec.is_field = false;
          spec.in_spec = true;
          modes_.push_back(spec);
          return;
        }
        break;
      case T::Exclamation:
        if (in_field_top_level() && (peek() == ' ' || peek() == '\t' || peek() == '\n')) {
          const FStringMode& str = innermost_string();
          fail(pos_, pos_ + 1,
               std::string(str.is_t ? "t-string: " : "f-string: ") +
                   "conversion type must come right after the exclamation mark");
          return;
        }
        break;
      default:
        break;
    }
    emit(kind, start, pos_);
  }

  struct Bracket {
    char ch;
    uint32_t pos;
  };

  std::string_view s_;
  bool trivia_;
  std::size_t pos_ = 0;
  bool at_line_start_ = true;
  bool failed_ = false;
  bool done_ = false;
  uint32_t error_start_ = 0;
  // Starts as End, meaning that no token other than trivia has been emitted yet.
  T last_significant_ = T::End;
  // Parallel to alt_indents_: one entry per open block, each greater than the one below it in both
  // stacks. They must be pushed and popped together while lines are measured.
  std::vector<std::size_t> indents_;
  std::vector<std::size_t> alt_indents_;
  // Brackets still open, the `{` of replacement fields included. The fields' bracket_base values
  // are depths of this stack.
  std::vector<Bracket> brackets_;
  std::vector<FStringMode> modes_;
  TokenStream out_;
  // Fetched once when the tokenizer is built and may be null; emit() ticks it for each token.
  PreparationDeadline* deadline_ = PreparationDeadline::current();
};

}  // namespace

TokenStream tokenize(std::string_view text, bool keep_trivia, std::size_t from) {
  return Tokenizer(text, keep_trivia, from).run();
}

std::string_view token_text(T kind) {
  // Indexed by the distance from LPar, so the texts must follow the order of the operator kinds in
  // T. Colon is six after LPar and finds ":". A kind added to the enum needs its text at the same
  // place here.
  static constexpr std::string_view kOps[] = {
      "(",  ")",   "[",   "]",   "{",  "}",   ":",  ",",  ";",  "+",   "-",  "*",
      "/",  "|",   "&",   "<",   ">",  "=",   ".",  "%",  "==", "!=",  "<=", ">=",
      "~",  "^",   "<<",  ">>",  "**", "+=",  "-=", "*=", "/=", "%=",  "&=", "|=",
      "^=", "<<=", ">>=", "**=", "//", "//=", "@",  "@=", "->", "...", ":=", "!"};
  if (is_operator(kind)) return kOps[static_cast<int>(kind) - static_cast<int>(T::LPar)];
  if (is_keyword(kind))
    return kKeywords[static_cast<int>(kind) - static_cast<int>(T::KwFalse)].text;
  return {};
}

}  // namespace qor::interp::parse
