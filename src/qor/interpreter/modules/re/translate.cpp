// The Python-syntax reader of patterns and templates (see translate.hpp).
//
// The reader mirrors Python's own: a sequence is read item by item, a quantifier applies to the
// last item of its sequence, alternatives are sequences joined by "|". Every item is written to
// the engine text as one engine atom, so that a quantifier written after it applies to exactly
// that item. Widths (shortest, longest in characters) are tracked for the fixed-width rule of
// look-behind. Group nesting is bounded (`kMaxNesting`), so the recursion is bounded too.

#include "qor/interpreter/modules/re/translate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp::re {

namespace {

// Doubles as the value of "unbounded" in widths and in a quantifier's upper bound. A written
// number that reaches it is refused, so an explicit bound can't be mistaken for "no bound".
constexpr uint64_t kMaxRepeat = 4294967295u;  // Python's MAXREPEAT
constexpr uint64_t kEngineMaxRepeat = 65535;  // the engine's largest counted repeat
constexpr int kMaxNesting = 300;

// Shortest and longest match length in characters; `kMaxRepeat` stands for unbounded.
struct Width {
  uint64_t lo = 0, hi = 0;
};
// Both operands are at most `kMaxRepeat`, which fits in 32 bits, so the 64-bit sum can't wrap
// before it is cut back to the limit.
uint64_t sat_add(uint64_t a, uint64_t b) { return std::min(kMaxRepeat, a + b); }
// Zero is tested first because zero times unbounded must be zero: an empty item repeated without
// limit still has width 0. The division test comes before the product, so the multiplication is
// reached only when it fits: 70000 times 70000 exceeds the limit and gives `kMaxRepeat`, 4 times 3
// gives 12.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a >= kMaxRepeat || b >= kMaxRepeat || a > kMaxRepeat / b) return kMaxRepeat;
  return std::min(kMaxRepeat, a * b);
}

// Plain range tests take the negative `char` values that UTF-8 bytes have on many platforms, for
// which the `<cctype>` functions are undefined. They also keep digits to ASCII, so a digit of
// another script is not read as part of a number.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_digit(c); }

// The code point at `i` and its length in bytes (the texts of strs are UTF-8, lone surrogates
// in their three-byte form).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // The lead byte decides the length, and the mask `0x7f >> n` keeps its payload bits. The bytes
  // C3 A9 give n = 2 and mask 0x1f, so cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  // A sequence cut short by the end of the text counts as one byte, so a caller stepping by the
  // returned length still advances and doesn't read past the end.
  if (i + n > s.size()) return {b, 1};
  char32_t cp = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, n};
}

// Surrogates are not filtered here: they come out in the three-byte form that `decode_at` reads
// back. A caller that needs strict UTF-8 must divert them first, as `put_literal` does.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// One character as an engine literal that means only itself, in or out of a class.
void put_literal(std::string& out, char32_t cp) {
  // ASCII letters and digits must go out bare, since a backslash before one would turn it into an
  // escape such as \d or \1. Other printable ASCII gets the backslash, so "]", "^" and "-" lose
  // their special meaning inside a class too.
  if (cp < 0x80 && is_ascii_alnum(static_cast<char>(cp))) {
    out += static_cast<char>(cp);
  } else if (cp > 0x20 && cp < 0x7f) {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (cp >= 0x80 && !(cp >= 0xd800 && cp <= 0xdfff)) {
    put_utf8(out, cp);
  } else {
    // Control characters, the space, DEL and lone surrogates are written by number: a space
    // becomes \x{20}, U+D800 becomes \x{d800}. A surrogate copied as bytes would make the engine
    // text invalid UTF-8.
    out += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(cp));
  }
}

// The character categories, as class members. `complement` marks a member that stands for
// everything outside its text, which an engine class cannot hold beside other members.
enum class Category : uint8_t { Digit, NotDigit, Space, NotSpace, Word, NotWord };
// `text` is what goes between the brackets, without the brackets. With `complement` set it lists
// the characters the member excludes, and `class_text` has to give it a negated class of its own.
struct ClassMember {
  std::string text;
  bool complement = false;
};

// Python's \s of str patterns has the separators \x1c-\x1f and \x85 besides the engine's set.
constexpr std::string_view kUnicodeSpace = "\\s\\x{1c}-\\x{1f}\\x{85}";
constexpr std::string_view kAsciiWord = "A-Za-z0-9_";
constexpr std::string_view kAsciiSpace = "\\t\\n\\x{b}\\f\\r\\x{20}";
constexpr std::string_view kAsciiDigit = "0-9";

// `ascii`: the category in effect; `engine_ascii`: what the engine's own escapes mean (the
// pattern's global mode), so that they serve whenever the two agree.
ClassMember category_member(Category c, bool ascii, bool engine_ascii) {
  // The engine text carries one global mode, so the engine's escapes are right exactly where the
  // scope agrees with that mode. The two branches further down spell the set out for scopes such
  // as "(?a:...)" that differ from it.
  if (ascii == engine_ascii) {
    switch (c) {
      case Category::Digit:
        return {"\\d"};
      case Category::NotDigit:
        return {"\\D"};
      case Category::Word:
        return {"\\w"};
      case Category::NotWord:
        return {"\\W"};
      case Category::Space:
        return {ascii ? std::string("\\s") : std::string(kUnicodeSpace)};
      case Category::NotSpace:
        if (ascii) return {"\\S"};
        // A bare \S would still accept \x1c-\x1f and \x85, which the Unicode space set here counts
        // as spaces. The complement of that set excludes them.
        return {std::string(kUnicodeSpace), true};
    }
  }
  // Here the engine's \d, \w and \s have their Unicode meaning, so the ASCII sets are listed: \d
  // in "(?a:\d)" becomes 0-9. The negated forms use the same text with `complement` set, which
  // keeps each pair exact opposites.
  if (ascii) {  // an ASCII scope inside a Unicode pattern
    switch (c) {
      case Category::Digit:
        return {std::string(kAsciiDigit)};
      case Category::NotDigit:
        return {std::string(kAsciiDigit), true};
      case Category::Word:
        return {std::string(kAsciiWord)};
      case Category::NotWord:
        return {std::string(kAsciiWord), true};
      case Category::Space:
        return {std::string(kAsciiSpace)};
      case Category::NotSpace:
        return {std::string(kAsciiSpace), true};
    }
  }
  // \d and \D have a single property escape each, so \D needs no complement here. Word and space
  // are unions of several members, and their negations can be expressed only as complements.
  switch (c) {  // a Unicode scope inside an ASCII pattern
    case Category::Digit:
      return {"\\p{Nd}"};
    case Category::NotDigit:
      return {"\\P{Nd}"};
    case Category::Word:
      return {"\\p{L}\\p{N}_"};
    case Category::NotWord:
      return {"\\p{L}\\p{N}_", true};
    case Category::Space:
      return {"\\p{Z}\\t\\n\\x{b}\\f\\r\\x{1c}-\\x{1f}\\x{85}"};
    case Category::NotSpace:
      return {"\\p{Z}\\t\\n\\x{b}\\f\\r\\x{1c}-\\x{1f}\\x{85}", true};
  }
  return {};
}

// A class of plain members and complemented members as one engine atom.
std::string class_text(const std::string& plain, const std::vector<std::string>& complements,
                       bool negate) {
  // Without complements an ordinary class is enough. Otherwise the members become alternatives:
  // `plain` "a" with the complement "0-9" gives "(?:[a]|[^0-9])". The surrounding group keeps this
  // a single atom, so a quantifier written after it covers the whole class.
  if (complements.empty()) return "[" + std::string(negate ? "^" : "") + plain + "]";
  std::string alts;
  if (!plain.empty()) alts = "[" + plain + "]";
  for (const auto& c : complements) {
    if (!alts.empty()) alts += '|';
    alts += "[^" + c + "]";
  }
  // A negated union can't be formed by negating its parts one by one, so the lookahead rejects a
  // character that fits one of the alternatives and the dot then consumes it. The dot has its own
  // s flag because a negated class must accept a newline even when the pattern's dot does not.
  if (negate) return "(?:(?!" + alts + ")(?s:.))";
  return "(?:" + alts + ")";
}

struct Flags {
  bool ignorecase = false, multiline = false, dotall = false, verbose = false, ascii = false;
  bool unicode = false;  // "u" was written: the Unicode categories, even in an ASCII pattern
};

// The kind decides what a quantifier may follow. `At` marks zero-width position tests such as ^
// and \b, which give "nothing to repeat"; `Repeat` marks an item already quantified, which gives
// "multiple repeat". `Atom` and `Group` may both be repeated.
enum class ItemKind : uint8_t { Atom, Repeat, At, Group };

// The last item of a sequence: where its text starts, what it is, and its width.
struct Item {
  std::size_t start = 0;
  ItemKind kind = ItemKind::Atom;
  Width width;
};

// Recursive-descent reader that checks the syntax and writes the engine text in one pass. `run`
// starts `read_alternation`, which joins the results of `read_sequence`; that dispatches on the
// next character to the group, class, escape and quantifier readers, and groups recurse into it.
// They share `pos_`, a byte offset into `src_`, the flags in effect and the table of groups seen
// so far. Output is appended as it is read, so a failure leaves partial text behind and `run` must
// return the fault instead. One object serves one run.
class Reader {
 public:
  Reader(std::string_view src, uint32_t flags) : src_(src) {
    flags_.ignorecase = flags & kFlagIgnoreCase;
    flags_.multiline = flags & kFlagMultiline;
    flags_.dotall = flags & kFlagDotAll;
    flags_.ascii = flags & kFlagAscii;
    // Both sets start equal. Scoped groups later change `flags_` alone, while global inline flags
    // change both, and `category_member` compares their ASCII settings to choose its spelling.
    global_ = flags_;
  }

  std::expected<Translation, SyntaxFault> run() {
    std::string out;
    auto w = read_alternation(out, 0);
    if (!w) return std::unexpected(w.error());
    if (pos_ < src_.size()) {
      // Only an unbalanced ")" stops the top level early.
      return fail("unbalanced parenthesis", pos_);
    }
    // A conditional may name a group that opens later in the pattern, so its number can be checked
    // only once the final group count is known. "(?(2)a)(b)" passes the parse and fails here, with
    // the position saved at the time.
    for (auto [g, where] : cond_refs_) {
      if (g > group_count_) return fail(fmt::format("invalid group reference {}", g), where);
    }
    Translation t;
    t.body = std::move(out);
    // Verbose is left out because the reader has already dropped the whitespace and comments. The
    // engine must not apply such a mode a second time.
    t.global_flags = (global_.ignorecase ? kFlagIgnoreCase : 0) |
                     (global_.multiline ? kFlagMultiline : 0) | (global_.dotall ? kFlagDotAll : 0) |
                     (global_.ascii ? kFlagAscii : 0);
    t.group_count = group_count_;
    auto names = std::make_shared<GroupNames>();
    for (const auto& [name, index] : names_) names->emplace_back(name, index);
    // The map iterates in name order, while the result lists the names by group number:
    // "(?P<b>x)(?P<a>y)" gives b, then a. Group numbers are unique, so the order is fully
    // determined.
    std::sort(names->begin(), names->end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    t.names = std::move(names);
    return t;
  }

 private:
  // `at` is a byte offset into the pattern. `overflow` is passed as true only for repetition
  // numbers that are too large, which lets the caller tell those from ordinary syntax errors.
  std::unexpected<SyntaxFault> fail(std::string msg, std::size_t at, bool overflow = false) {
    return std::unexpected(SyntaxFault{std::move(msg), at, overflow});
  }

  bool at_end() const { return pos_ >= src_.size(); }
  // Past the end this gives NUL, which equals none of the syntax characters it is compared with,
  // so most tests need no bounds check. NUL can also occur in a pattern, and loops that run until
  // some other character appears must test `has` as well or they would not stop at the end.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  bool has(std::size_t ahead = 0) const { return pos_ + ahead < src_.size(); }
  bool match(char c) {
    if (has() && src_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // The text of the character at `i` (for messages).
  std::string char_text(std::size_t i) const {
    // The whole character is returned and not just its first byte, so that a message about a
    // non-ASCII character stays valid UTF-8.
    if (i >= src_.size()) return "";
    return std::string(src_.substr(i, decode_at(src_, i).second));
  }

  void skip_verbose() {
    // `read_sequence` calls this between items, so spaces inside a class or an escape stay
    // significant. In "a +" the quantifier still finds "a" as the last item, but in "a+ ?" the "?"
    // is no lazy mark, since `read_quantifier` doesn't skip, and it fails as a multiple repeat. A
    // "#" comment stops before its newline, which the next turn of the loop consumes as
    // whitespace.
    while (flags_.verbose && has()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else if (c == '#') {
        while (has() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // alternatives: seq ("|" seq)*
  std::expected<Width, SyntaxFault> read_alternation(std::string& out, int depth) {
    if (depth > kMaxNesting) return fail("Pattern too deeply nested", pos_);
    // These start values are neutral for min and max, so the first alternative replaces both.
    // "a|bcd" ends as shortest 1 and longest 3, which look-behind then rejects as not fixed.
    Width total{kMaxRepeat, 0};
    bool first = true;
    while (true) {
      // Global flags are allowed only in the first top-level alternative. By the second one, text
      // has already been written under the earlier settings.
      auto w = read_sequence(out, depth, depth == 0 && first);
      if (!w) return std::unexpected(w.error());
      total.lo = std::min(total.lo, w->lo);
      total.hi = std::max(total.hi, w->hi);
      first = false;
      if (!match('|')) break;
      out += '|';
    }
    return total;
  }

  std::expected<Width, SyntaxFault> read_sequence(std::string& out, int depth, bool first) {
    Width total;
    // `last` is what a following quantifier will apply to. It is empty at the start of each
    // sequence, so "*" directly after "(" or "|" has nothing to repeat.
    std::optional<Item> last;
    bool empty_so_far = true;  // nothing but global flags and comments yet
    while (true) {
      skip_verbose();
      if (at_end()) break;
      char c = peek();
      // Neither character is consumed. The caller decides whether "|" starts another alternative
      // and whether ")" closes a group or is unbalanced.
      if (c == '|' || c == ')') break;
      std::size_t here = pos_;
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        auto r = read_quantifier(out, last, total);
        if (!r) return std::unexpected(r.error());
        if (*r) {
          empty_so_far = false;
          continue;
        }
        // "{" that starts no repeat is a literal.
        pos_ = here + 1;
        Item it{out.size(), ItemKind::Atom, {1, 1}};
        out += "\\{";
        push(total, last, it);
        empty_so_far = false;
        continue;
      }
      // One character wide is the default, which suits literals, classes and the dot. The group
      // and escape readers overwrite the kind and width where theirs differ.
      Item it{out.size(), ItemKind::Atom, {1, 1}};
      std::expected<bool, SyntaxFault> r = true;
      if (c == '(') {
        r = read_group(out, it, depth, first && empty_so_far);
      } else if (c == '[') {
        r = read_class(out);
      } else if (c == '\\') {
        r = read_escape(out, it);
      } else if (c == '.') {
        ++pos_;
        out += '.';
      } else if (c == '^') {
        ++pos_;
        out += '^';
        it.kind = ItemKind::At;
        it.width = {0, 0};
      } else if (c == '$') {
        ++pos_;
        out += '$';
        it.kind = ItemKind::At;
        it.width = {0, 0};
      } else {
        auto [cp, n] = decode_at(src_, pos_);
        pos_ += n;
        put_literal(out, cp);
      }
      if (!r) return std::unexpected(r.error());
      // `last` is deliberately left alone here, so in "a(?#note)*" the star still repeats "a".
      // `empty_so_far` also stays true, which lets a comment stand before global flags.
      if (!*r) continue;  // a comment or global flags: no item
      push(total, last, it);
      empty_so_far = false;
    }
    return total;
  }

  static void push(Width& total, std::optional<Item>& last, const Item& it) {
    total.lo = sat_add(total.lo, it.width.lo);
    total.hi = sat_add(total.hi, it.width.hi);
    last = it;
  }

  // A quantifier after the last item. False: a "{" that is no repeat (nothing consumed).
  std::expected<bool, SyntaxFault> read_quantifier(std::string& out, std::optional<Item>& last,
                                                   Width& total) {
    // Numbers are validated before the check that there is something to repeat, so "{3,2}" at the
    // start of a pattern reports its bounds and not the missing item.
    std::size_t here = pos_;
    char c = src_[pos_++];
    uint64_t lo = 0, hi = kMaxRepeat;
    if (c == '?') {
      hi = 1;
    } else if (c == '+') {
      lo = 1;
    } else if (c == '{') {
      // "{}" is plain text, but "{,}" passes this test and means zero or more. An omitted lower
      // bound is 0 and an omitted upper one is unbounded, so "x{,5}" is written out as "x{0,5}".
      if (peek() == '}') return false;
      std::string a, b;
      while (is_digit(peek())) a += src_[pos_++];
      if (match(',')) {
        while (is_digit(peek())) b += src_[pos_++];
      } else {
        b = a;
      }
      if (!match('}')) return false;
      // Stopping at the limit keeps a long run of digits from overflowing: v is below `kMaxRepeat`
      // before each multiplication by ten, so the product fits easily in 64 bits.
      auto number = [](const std::string& s) -> uint64_t {
        uint64_t v = 0;
        for (char d : s) {
          v = v * 10 + static_cast<uint64_t>(d - '0');
          if (v >= kMaxRepeat) return kMaxRepeat;
        }
        return v;
      };
      if (!a.empty()) {
        lo = number(a);
        if (lo >= kMaxRepeat) return fail("the repetition number is too large", here, true);
      }
      if (!b.empty()) {
        hi = number(b);
        if (hi >= kMaxRepeat) return fail("the repetition number is too large", here, true);
        if (hi < lo) return fail("min repeat greater than max repeat", here + 1);
      }
      // Bounds that the Python syntax allows but the engine can't count are refused here, such as
      // "a{70000}". An omitted upper bound is exempt, because it is written as an open "{n,}".
      if (lo > kEngineMaxRepeat || (hi != kMaxRepeat && hi > kEngineMaxRepeat)) {
        return fail("the repetition number is too large", here, true);
      }
    }
    if (!last || last->kind == ItemKind::At) return fail("nothing to repeat", here);
    if (last->kind == ItemKind::Repeat) return fail("multiple repeat", here);
    // Take the item out of the total and put it back repeated.
    total.lo -= std::min(total.lo, last->width.lo);
    // A saturated total no longer holds an exact sum, so there is nothing meaningful to subtract
    // from and it stays unbounded.
    if (total.hi != kMaxRepeat) total.hi -= std::min(total.hi, last->width.hi);
    // An item of width 4 under "{2,3}" gives 8 to 12. With no upper bound the longest width is
    // unbounded, unless the item can match only the empty string, in which case it remains 0.
    Width w{sat_mul(last->width.lo, lo), hi == kMaxRepeat ? (last->width.hi == 0 ? 0 : kMaxRepeat)
                                                          : sat_mul(last->width.hi, hi)};
    if (c == '?') {
      out += '?';
    } else if (c == '*') {
      out += '*';
    } else if (c == '+') {
      out += '+';
    } else if (hi == kMaxRepeat) {
      out += fmt::format("{{{},}}", lo);
    } else if (lo == hi) {
      out += fmt::format("{{{}}}", lo);
    } else {
      out += fmt::format("{{{},{}}}", lo, hi);
    }
    // The suffix makes the repeat lazy with "?" or possessive with "+". It has to be consumed
    // here, because the item is stored as `Repeat` and `read_sequence` would report a leftover
    // suffix as a multiple repeat.
    if (match('?')) {
      out += '?';
    } else if (match('+')) {
      out += '+';
    }
    Item it{last->start, ItemKind::Repeat, w};
    // The item's own width was removed from the total above, so adding the repeated width counts
    // it once. For "ab{3}" the total goes from 2 to 1 and then to 4.
    push(total, last, it);
    return true;
  }

  // A backslash outside a class.
  std::expected<bool, SyntaxFault> read_escape(std::string& out, Item& it) {
    std::size_t here = pos_;
    ++pos_;
    if (at_end()) return fail("bad escape (end of pattern)", here);
    char c = src_[pos_];
    auto category = [&](Category k) {
      ++pos_;
      ClassMember m = category_member(k, flags_.ascii, global_.ascii);
      if (m.complement) {
        // A category outside brackets still has to be a single atom. Text of two characters is one
        // of the engine's own escapes and can stand alone, while a listed set such as 0-9 needs
        // brackets, or it would be read as three literals.
        out += class_text("", {m.text}, false);
      } else if (m.text.size() == 2) {
        out += m.text;  // the engine's own \d \D \w \W \s \S
      } else {
        out += class_text(m.text, {}, false);
      }
      return true;
    };
    auto boundary = [&](bool inside) {
      ++pos_;
      it.kind = ItemKind::At;
      it.width = {0, 0};
      if (flags_.ascii == global_.ascii) {
        out += inside ? "\\b" : "\\B";
        return true;
      }
      // The engine's \b follows the global mode, so a scope that differs gets the boundary spelled
      // out: a word character on exactly one side. \B is the opposite case, with word characters
      // on both sides or on neither. Negative lookarounds are used for the missing side because
      // they also hold at the ends of the text.
      std::string w = "[" + category_member(Category::Word, flags_.ascii, global_.ascii).text + "]";
      if (inside) {
        out += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
      } else {
        out += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
      }
      return true;
    };
    switch (c) {
      case 'A':
        ++pos_;
        out += "\\A";
        it.kind = ItemKind::At;
        it.width = {0, 0};
        return true;
      case 'Z':
        ++pos_;
        // Python's \Z matches only at the very end, which is \z in Perl-style syntax. There \Z
        // would also match before a final newline.
        out += "\\z";
        it.kind = ItemKind::At;
        it.width = {0, 0};
        return true;
      case 'b':
        return boundary(true);
      case 'B':
        return boundary(false);
      case 'd':
        return category(Category::Digit);
      case 'D':
        return category(Category::NotDigit);
      case 's':
        return category(Category::Space);
      case 'S':
        return category(Category::NotSpace);
      case 'w':
        return category(Category::Word);
      case 'W':
        return category(Category::NotWord);
      default:
        break;
    }
    if (is_digit(c) && c != '0') {
      // An octal escape of three digits, else a group reference of one or two digits.
      std::size_t start = pos_;
      ++pos_;
      // "\123" has three octal digits and is the character 64 + 16 + 3 = 83, "S". "\199" is not
      // octal, so it is group 19 followed by the literal "9". An octal value above 255, as in
      // "\400", is an error and does not fall back to a group.
      if (is_digit(peek())) {
        ++pos_;
        if (is_octal(src_[start]) && is_octal(src_[start + 1]) && is_octal(peek())) {
          ++pos_;
          uint32_t v = static_cast<uint32_t>((src_[start] - '0') * 64 +
                                             (src_[start + 1] - '0') * 8 + (src_[start + 2] - '0'));
          if (v > 0377) {
            return fail(fmt::format("octal escape value \\{} outside of range 0-0o377",
                                    src_.substr(start, 3)),
                        here);
          }
          put_literal(out, v);
          return true;
        }
      }
      uint32_t g = 0;
      for (std::size_t i = start; i < pos_; ++i) g = g * 10 + static_cast<uint32_t>(src_[i] - '0');
      return group_reference(out, it, g, here + 1, here);
    }
    // By this point categories, position tests and the digits 1 to 9 have been handled. What is
    // left means the same inside a class.
    auto cp = common_escape(c, here, false);
    if (!cp) return std::unexpected(cp.error());
    put_literal(out, *cp);
    return true;
  }

  // The escapes with the same meaning in and out of a class: \a \f \n \r \t \v \\ \x \u \U \N
  // \0 and escaped non-letters. `pos_` is at the character after the backslash.
  std::expected<char32_t, SyntaxFault> common_escape(char c, std::size_t here, bool in_class) {
    auto hex = [&](std::size_t digits) -> std::expected<char32_t, SyntaxFault> {
      ++pos_;
      std::size_t start = pos_;
      while (pos_ - start < digits && is_hex(peek())) ++pos_;
      // `pos_` stops at the first character that is no hex digit, so the message shows just what
      // was read: "\x4g" reports "\x4". Exactly `digits` hex digits are required, which is why the
      // conversion below can neither throw nor overflow with at most eight.
      std::string esc = "\\" + std::string(1, c) + std::string(src_.substr(start, pos_ - start));
      if (pos_ - start != digits) return fail(fmt::format("incomplete escape {}", esc), here);
      uint64_t v = std::stoull(std::string(src_.substr(start, digits)), nullptr, 16);
      if (v > 0x10ffff) return fail(fmt::format("bad escape {}", esc), here);
      return static_cast<char32_t>(v);
    };
    switch (c) {
      case 'a':
        ++pos_;
        return U'\a';
      case 'f':
        ++pos_;
        return U'\f';
      case 'n':
        ++pos_;
        return U'\n';
      case 'r':
        ++pos_;
        return U'\r';
      case 't':
        ++pos_;
        return U'\t';
      case 'v':
        ++pos_;
        return U'\v';
      case 'x':
        return hex(2);
      case 'u':
        return hex(4);
      case 'U':
        return hex(8);
      case 'N': {
        ++pos_;
        // `match` consumes the brace, so `start` is the first byte of the name, and the name runs
        // to the next "}". The position moves past that brace before the lookup, and an unknown
        // name is reported at the backslash.
        if (!match('{')) return fail("missing {", pos_);
        std::size_t start = pos_;
        auto close = src_.find('}', pos_);
        if (close == std::string_view::npos) return fail("missing }, unterminated name", start);
        std::string name(src_.substr(start, close - start));
        if (name.empty()) return fail("missing character name", start);
        pos_ = close + 1;
        auto found = unicode::lookup_name(name);
        if (!found) return fail(fmt::format("undefined character name '{}'", name), here);
        return *found;
      }
      case '0': {
        ++pos_;
        uint32_t v = 0;
        // At most two more octal digits belong to \0, so "\0123" is the character 10 followed by
        // the literal "3". The largest value is 077, so no range check is needed.
        for (int k = 0; k < 2 && is_octal(peek()); ++k)
          v = v * 8 + static_cast<uint32_t>(src_[pos_++] - '0');
        return v;
      }
      default:
        break;
    }
    // A class has no group references, so digits there are octal: "[\12]" is the character 10.
    // Outside a class the digits 1 to 9 are taken by `read_escape` before it calls this function.
    // The limit of 255 applies in both places.
    if (in_class && is_octal(c)) {
      std::size_t start = pos_;
      uint32_t v = 0;
      for (int k = 0; k < 3 && is_octal(peek()); ++k)
        v = v * 8 + static_cast<uint32_t>(src_[pos_++] - '0');
      if (v > 0377) {
        return fail(fmt::format("octal escape value \\{} outside of range 0-0o377",
                                src_.substr(start, pos_ - start)),
                    here);
      }
      return v;
    }
    // An unknown letter is refused and not taken as itself. Any other character, non-ASCII
    // included, stands for itself and is decoded whole.
    if (is_ascii_alnum(c)) {
      return fail(fmt::format("bad escape \\{}", c), here);
    }
    auto [cp, n] = decode_at(src_, pos_);
    pos_ += n;
    return cp;
  }

  std::expected<bool, SyntaxFault> group_reference(std::string& out, Item& it, uint32_t g,
                                                   std::size_t err_at, std::size_t open_at) {
    // Numbers count the groups opened so far, so a reference to a later group is invalid. The
    // range test must come first, since `closed_` and `widths_` are indexed by g right after it.
    // Being known is not enough: in "(a\1)" group 1 exists but is still open, and its width is not
    // yet recorded.
    if (g > group_count_ || g == 0)
      return fail(fmt::format("invalid group reference {}", g), err_at);
    if (!closed_[g]) return fail("cannot refer to an open group", open_at);
    // `lookbehind_groups_` holds the group count at the start of the outermost look-behind.
    // "(a)(?<=\1)" passes because 1 is not above 1, while in "(?<=(a)\1)" the count was 0 and the
    // reference is refused.
    if (lookbehind_groups_ && g > *lookbehind_groups_) {
      return fail("cannot refer to group defined in the same lookbehind subpattern", open_at);
    }
    // The braces end the number, so a literal digit after the reference can't join it: group 19
    // followed by "9" is written "\g{19}9". The width is that of the group, which keeps a
    // reference to a fixed-width group usable in look-behind.
    out += fmt::format("\\g{{{}}}", g);
    it.width = widths_[g];
    return true;
  }

  // On success `pos_` is just past the terminator, and `start` is set even on failure so the
  // caller can report the name's position. The content is not checked beyond being non-empty;
  // group names go through `check_group_name`, and conditionals apply their own rule.
  std::expected<std::string, SyntaxFault> read_name(char terminator, std::size_t& start) {
    start = pos_;
    auto close = src_.find(terminator, pos_);
    if (close == std::string_view::npos) {
      return fail(fmt::format("missing {}, unterminated name", terminator), start);
    }
    std::string name(src_.substr(start, close - start));
    pos_ = close + 1;
    if (name.empty()) return fail("missing group name", start);
    return name;
  }

  bool is_identifier(std::string_view name) const {
    // The check works on code points, so the UTF-8 bytes are decoded first. This is what allows
    // non-ASCII identifiers as group names.
    std::u32string cps;
    for (std::size_t i = 0; i < name.size();) {
      auto [cp, n] = decode_at(name, i);
      cps += cp;
      i += n;
    }
    return unicode::is_identifier(cps);
  }

  std::expected<void, SyntaxFault> check_group_name(const std::string& name, std::size_t at) {
    if (!is_identifier(name)) {
      return std::unexpected(
          SyntaxFault{fmt::format("bad character in group name '{}'", name), at});
    }
    return {};
  }

  // "(": returns false for items that leave nothing (comments, global flags).
  std::expected<bool, SyntaxFault> read_group(std::string& out, Item& it, int depth,
                                              bool may_set_global) {
    std::size_t start = pos_;
    ++pos_;
    bool capture = true;
    std::string opener = "(";
    std::optional<std::string> name;
    // `read_flags` changes `flags_` for the body of a scoped group, so the outer settings are
    // saved before it runs and restored once the group is closed.
    Flags saved = flags_;
    if (match('?')) {
      if (at_end()) return fail("unexpected end of pattern", pos_);
      char c = src_[pos_++];
      if (c == 'P') {
        if (match('<')) {
          std::size_t at = 0;
          auto n = read_name('>', at);
          if (!n) return std::unexpected(n.error());
          if (auto ok = check_group_name(*n, at); !ok) return std::unexpected(ok.error());
          // The name is not written to the engine text, where the group opens with a plain "(".
          // Names are resolved to numbers here and returned separately in the translation.
          name = *n;
        } else if (match('=')) {
          std::size_t at = 0;
          auto n = read_name(')', at);
          if (!n) return std::unexpected(n.error());
          if (auto ok = check_group_name(*n, at); !ok) return std::unexpected(ok.error());
          auto found = names_.find(*n);
          if (found == names_.end()) return fail(fmt::format("unknown group name '{}'", *n), at);
          return group_reference(out, it, found->second, at, at);
        } else {
          if (at_end()) return fail("unexpected end of pattern", pos_);
          return fail("unknown extension ?P" + char_text(pos_), start + 1);
        }
      } else if (c == ':') {
        capture = false;
        opener = "(?:";
      } else if (c == '#') {
        // The first ")" ends the comment; there is neither nesting nor an escape for it.
        while (true) {
          if (at_end()) return fail("missing ), unterminated comment", start);
          if (src_[pos_++] == ')') break;
        }
        return false;
      } else if (c == '=' || c == '!' || c == '<') {
        bool behind = false;
        if (c == '<') {
          if (at_end()) return fail("unexpected end of pattern", pos_);
          c = src_[pos_];
          if (c != '=' && c != '!')
            return fail("unknown extension ?<" + char_text(pos_), start + 1);
          ++pos_;
          behind = true;
        }
        std::optional<uint32_t> outer = lookbehind_groups_;
        // Only the outermost look-behind sets the mark, so one nested inside it keeps the lower
        // count and still refuses groups defined in the outer one. The earlier value is put back
        // after the body, which clears the mark when this was the outermost.
        if (behind && !lookbehind_groups_) lookbehind_groups_ = group_count_;
        std::string inner;
        auto w = read_alternation(inner, depth + 1);
        if (!w) return std::unexpected(w.error());
        if (behind) lookbehind_groups_ = outer;
        if (!match(')')) return fail("missing ), unterminated subpattern", start);
        // Every alternative has to have the same length, since the widths are merged over them:
        // "(?<=ab|cd)" is 2 to 2 and passes, "(?<=a|bc)" is 1 to 2 and fails.
        if (behind && w->lo != w->hi)
          return fail("look-behind requires fixed-width pattern", start);
        out += std::string(behind ? "(?<" : "(?") + c + inner + ")";
        it.kind = ItemKind::Group;
        // Whatever its body matches, a lookaround consumes nothing. It adds no width, but as a
        // `Group` it may still be followed by a quantifier.
        it.width = {0, 0};
        flags_ = saved;
        return true;
      } else if (c == '(') {
        return read_conditional(out, it, depth, start);
      } else if (c == '>') {
        capture = false;
        opener = "(?>";
      } else if (c == 'i' || c == 'm' || c == 's' || c == 'x' || c == 'a' || c == 'u' || c == 'L' ||
                 c == '-') {
        auto scoped = read_flags(c, start, may_set_global);
        if (!scoped) return std::unexpected(scoped.error());
        // This returns before `flags_ = saved` is reached. Restoring there would undo the global
        // flags just merged, and a leading "(?x)" would have no effect.
        if (!*scoped) return false;  // global flags, already in force
        capture = false;
        opener = "(?" + **scoped + ":";
        if (**scoped == "") opener = "(?:";
      } else {
        return fail("unknown extension ?" + char_text(pos_ - 1), start + 1);
      }
    }
    uint32_t index = 0;
    if (capture) {
      // The number is given at the opening parenthesis, before the body is read, so groups are
      // counted from left to right by where they open: in "((a)b)" the outer one is 1. The tables
      // grow at the same moment, so a reference inside the body finds an entry marked as open.
      index = ++group_count_;
      closed_.resize(group_count_ + 1, false);
      widths_.resize(group_count_ + 1);
      if (name) {
        // The name is registered before the body too, so "(?P<a>(?P=a))" is reported as a
        // reference to an open group and not as an unknown name. The error offset of 4 skips
        // "(?P<" and points at the name.
        auto [where, fresh] = names_.emplace(*name, index);
        if (!fresh) {
          return fail(fmt::format("redefinition of group name '{}' as group {}; was group {}",
                                  *name, index, where->second),
                      start + 4);
        }
      }
    }
    std::string inner;
    auto w = read_alternation(inner, depth + 1);
    if (!w) return std::unexpected(w.error());
    if (!match(')')) return fail("missing ), unterminated subpattern", start);
    flags_ = saved;
    if (capture) {
      // Closing and recording the width go together: `group_reference` reads the width only of
      // groups marked closed.
      closed_[index] = true;
      widths_[index] = *w;
    }
    out += opener + inner + ")";
    it.kind = ItemKind::Group;
    it.width = *w;
    return true;
  }

  // "(?(group)yes|no)".
  std::expected<bool, SyntaxFault> read_conditional(std::string& out, Item& it, int depth,
                                                    std::size_t start) {
    std::size_t at = 0;
    auto n = read_name(')', at);
    if (!n) return std::unexpected(n.error());
    uint32_t g = 0;
    // A name must belong to a group already opened, because it is looked up at once. A number may
    // refer forward and is left in `cond_refs_` for `run` to check.
    if (is_identifier(*n)) {
      auto found = names_.find(*n);
      if (found == names_.end()) return fail(fmt::format("unknown group name '{}'", *n), at);
      g = found->second;
    } else {
      if (!std::all_of(n->begin(), n->end(), is_digit)) {
        return fail(fmt::format("bad character in group name '{}'", *n), at);
      }
      uint64_t v = 0;
      // The cap applied at each digit keeps a long number from overflowing, and the test below
      // refuses the capped value. What passes is below `kMaxRepeat` and fits in 32 bits.
      for (char d : *n) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(d - '0'), kMaxRepeat);
      if (v == 0) return fail("bad group number", at);
      if (v >= kMaxRepeat) return fail(fmt::format("invalid group reference {}", v), at);
      g = static_cast<uint32_t>(v);
      cond_refs_.emplace_back(g, at);
    }
    Flags saved = flags_;
    std::string yes, no;
    // The branches are read as sequences and not as an alternation, because "|" here separates yes
    // from no and may occur once. Alternatives within a branch need a group of their own.
    auto wy = read_sequence(yes, depth + 1, false);
    if (!wy) return std::unexpected(wy.error());
    Width wn{0, 0};
    bool has_no = false;
    if (match('|')) {
      has_no = true;
      auto r = read_sequence(no, depth + 1, false);
      if (!r) return std::unexpected(r.error());
      wn = *r;
      if (peek() == '|') return fail("conditional backref with more than two branches", pos_);
    }
    if (!match(')')) return fail("missing ), unterminated subpattern", start);
    flags_ = saved;
    // The number is written even if the pattern used a name, since the engine text has no names.
    // `has_no` keeps an empty second branch, as in "(?(1)a|)", in the output as it was written.
    out += fmt::format("(?({})", g) + yes + (has_no ? "|" + no : std::string()) + ")";
    it.kind = ItemKind::Group;
    // A missing second branch counts as width 0, since the conditional then matches empty when the
    // group took no part. "(?(1)ab)" is therefore 0 to 2 wide and not allowed in look-behind.
    it.width = {std::min(wy->lo, wn.lo), std::max(wy->hi, wn.hi)};
    return true;
  }

  // Inline flags after "(?", `c` their first letter. Nothing: global flags (in force from the
  // start); otherwise the engine's scoped-flag letters ("i-s" and the like).
  std::expected<std::optional<std::string>, SyntaxFault> read_flags(char c, std::size_t start,
                                                                    bool may_set_global) {
    // Letters before "-" are collected in `add` and those after it in `del`, and the settings in
    // force change only after the whole group of flags has been checked. For "(?i-s:" `add` has
    // ignorecase, `del` has dotall, and the result is "i-s".
    Flags add, del;
    bool type_flag = false;
    auto set = [](Flags& f, char l) {
      if (l == 'i') f.ignorecase = true;
      if (l == 'm') f.multiline = true;
      if (l == 's') f.dotall = true;
      if (l == 'x') f.verbose = true;
      if (l == 'a') f.ascii = true;
      if (l == 'u') f.unicode = true;
    };
    auto is_flag = [](char l) {
      return l == 'i' || l == 'm' || l == 's' || l == 'x' || l == 'a' || l == 'u' || l == 'L';
    };
    if (c != '-') {
      while (true) {
        if (c == 'L') return fail("bad inline flags: cannot use 'L' flag with a str pattern", pos_);
        // At most one of "a" and "u" may be given, and repeating the same one is refused too. They
        // choose between two category sets, so "turning off" either has no meaning, and the loop
        // after "-" rejects them.
        if (c == 'a' || c == 'u') {
          if (type_flag)
            return fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible", pos_);
          type_flag = true;
        }
        set(add, c);
        if (at_end()) return fail("missing -, : or )", pos_);
        c = src_[pos_++];
        if (c == ')' || c == '-' || c == ':') break;
        if (!is_flag(c)) {
          return fail(is_ascii_letter(c) ? "unknown flag" : "missing -, : or )", pos_ - 1);
        }
      }
    }
    if (c == ')') {
      if (!may_set_global) return fail("global flags not at the start of the expression", start);
      // Nothing precedes them but comments, so they are in force for the whole pattern.
      auto merge = [&](Flags& f) {
        f.ignorecase |= add.ignorecase;
        f.multiline |= add.multiline;
        f.dotall |= add.dotall;
        f.verbose |= add.verbose;
        f.ascii |= add.ascii;
      };
      // Both sets are updated, so that the scope and the engine's mode still agree and the
      // engine's own escapes can be used. Verbose takes effect when `read_sequence` next calls
      // `skip_verbose`.
      merge(global_);
      merge(flags_);
      return std::optional<std::string>();
    }
    if (c == '-') {
      if (at_end()) return fail("missing flag", pos_);
      c = src_[pos_++];
      if (!is_flag(c)) return fail(is_ascii_letter(c) ? "unknown flag" : "missing flag", pos_ - 1);
      while (true) {
        if (c == 'a' || c == 'u' || c == 'L') {
          return fail("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", pos_);
        }
        set(del, c);
        if (at_end()) return fail("missing :", pos_);
        c = src_[pos_++];
        if (c == ':') break;
        if (!is_flag(c)) return fail(is_ascii_letter(c) ? "unknown flag" : "missing :", pos_ - 1);
      }
    }
    if ((add.ignorecase && del.ignorecase) || (add.multiline && del.multiline) ||
        (add.dotall && del.dotall) || (add.verbose && del.verbose)) {
      return fail("bad inline flags: flag turned on and off", pos_ - 1);
    }
    // Just i, m and s are passed on to the engine. Verbose and the choice of categories are
    // resolved by the reader through `flags_`, so "(?x:" and "(?a:" give an empty string and the
    // caller opens an ordinary non-capturing group.
    std::string on, off;
    if (add.ignorecase) on += 'i';
    if (add.multiline) on += 'm';
    if (add.dotall) on += 's';
    if (del.ignorecase) off += 'i';
    if (del.multiline) off += 'm';
    if (del.dotall) off += 's';
    if (add.verbose) flags_.verbose = true;
    if (del.verbose) flags_.verbose = false;
    if (add.ascii) flags_.ascii = true;
    if (add.unicode) flags_.ascii = false;
    if (add.ignorecase) flags_.ignorecase = true;
    if (del.ignorecase) flags_.ignorecase = false;
    return std::optional<std::string>(on + (off.empty() ? "" : "-" + off));
  }

  // "[...]".
  std::expected<bool, SyntaxFault> read_class(std::string& out) {
    std::size_t here = pos_;
    ++pos_;
    bool negate = match('^');
    std::string plain;
    std::vector<std::string> complements;
    // Until one member has been read, "]" is an ordinary character: "[]a]" holds "]" and "a". This
    // also holds after the negating "^", which is consumed separately and does not count as a
    // member.
    bool any = false;
    // One member: a literal code point, or a category.
    struct Member {
      std::optional<char32_t> cp;
      std::optional<ClassMember> category;
      std::size_t start = 0, end = 0;
    };
    // The callers have checked that a character is present, so the first one is read without a
    // test. `start` and `end` keep the source span for the bad-range message, which quotes the
    // range as written.
    auto member = [&]() -> std::expected<Member, SyntaxFault> {
      Member m;
      m.start = pos_;
      if (src_[pos_] == '\\') {
        std::size_t at = pos_;
        ++pos_;
        if (at_end()) return fail("bad escape (end of pattern)", at);
        char c = src_[pos_];
        Category k{};
        bool is_cat = true;
        switch (c) {
          case 'd':
            k = Category::Digit;
            break;
          case 'D':
            k = Category::NotDigit;
            break;
          case 's':
            k = Category::Space;
            break;
          case 'S':
            k = Category::NotSpace;
            break;
          case 'w':
            k = Category::Word;
            break;
          case 'W':
            k = Category::NotWord;
            break;
          default:
            is_cat = false;
        }
        if (is_cat) {
          ++pos_;
          m.category = category_member(k, flags_.ascii, global_.ascii);
        } else if (c == 'b') {
          ++pos_;
          // Inside a class \b is the backspace character, not the word boundary it is elsewhere.
          m.cp = U'\b';
        } else if (is_digit(c) && !is_octal(c)) {
          // 8 and 9 can't begin an octal escape, and a class has no group references for them to
          // mean instead.
          return fail(fmt::format("bad escape \\{}", c), at);
        } else {
          auto cp = common_escape(c, at, true);
          if (!cp) return std::unexpected(cp.error());
          m.cp = *cp;
        }
      } else {
        auto [cp, n] = decode_at(src_, pos_);
        pos_ += n;
        m.cp = cp;
      }
      m.end = pos_;
      return m;
    };
    auto add = [&](const Member& m) {
      if (m.category) {
        if (m.category->complement) {
          complements.push_back(m.category->text);
        } else {
          plain += m.category->text;
        }
      } else {
        put_literal(plain, *m.cp);
      }
    };
    while (true) {
      if (at_end()) return fail("unterminated character set", here);
      if (src_[pos_] == ']' && any) {
        ++pos_;
        break;
      }
      auto a = member();
      if (!a) return std::unexpected(a.error());
      any = true;
      // A dash after a member starts a range, unless "]" follows, where it is literal: "[a-]"
      // holds "a" and "-". A dash that comes first, or right after a finished range, is read by
      // `member` as an ordinary character, so "[a-c-e]" is the range a to c plus "-" and "e".
      if (peek() == '-') {
        ++pos_;
        if (at_end()) return fail("unterminated character set", here);
        if (src_[pos_] == ']') {
          ++pos_;
          add(*a);
          put_literal(plain, U'-');
          break;
        }
        auto b = member();
        if (!b) return std::unexpected(b.error());
        // Categories are tested first, because `cp` is empty for them and must not be
        // dereferenced. Ends compare by code point and may be equal: "[a-a]" is accepted, "[b-a]"
        // is not.
        if (a->category || b->category || *b->cp < *a->cp) {
          return fail(
              fmt::format("bad character range {}-{}", src_.substr(a->start, a->end - a->start),
                          src_.substr(b->start, b->end - b->start)),
              a->start);
        }
        put_literal(plain, *a->cp);
        // This dash is the one written without a backslash, since it has to act as the range
        // operator. The ends go through `put_literal`, so a range such as "+--" can't be misread.
        plain += '-';
        put_literal(plain, *b->cp);
        continue;
      }
      add(*a);
    }
    out += class_text(plain, complements, negate);
    return true;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  Flags flags_;
  // The settings of the whole pattern, which become the translation's global flags; `flags_` holds
  // those of the scope being read.
  Flags global_;
  uint32_t group_count_ = 0;
  // Group numbers index this table and `widths_` directly, so slot 0 is filled from the start and
  // the size stays one more than `group_count_`.
  std::vector<bool> closed_{true};
  std::vector<Width> widths_{Width{}};
  std::map<std::string, uint32_t> names_;
  std::optional<uint32_t> lookbehind_groups_;
  // Group number and pattern position of each numeric conditional, kept until `run` knows the
  // final count.
  std::vector<std::pair<uint32_t, std::size_t>> cond_refs_;
};

}  // namespace

std::expected<Translation, SyntaxFault> translate_pattern(std::string_view pattern,
                                                          uint32_t flags) {
  return Reader(pattern, flags).run();
}

// Splits a replacement template into pieces in order: literal text carries group -1, and a group
// reference carries its number with empty text. Text gathers in `literal` until a reference or the
// end flushes it, so "a\1b" gives "a", group 1, "b". An empty template has no pieces. Escapes
// follow their own rules here and differ from those of patterns.
std::expected<ParsedTemplate, RunError> parse_template(std::string_view repl, uint32_t group_count,
                                                       const GroupNames& names) {
  ParsedTemplate t;
  std::string literal;
  auto error = [&](std::string msg, std::size_t at) {
    return std::unexpected(
        RunError::exc(ExcType::RePatternError, fmt::format("{} at position {}", msg, at)));
  };
  // Positions are counted in characters, as Python counts them.
  auto chars_before = [&](std::size_t byte) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < byte && i < repl.size(); ++i) {
      // Continuation bytes have the form 10xxxxxx and are not counted. In "é\q" the backslash is
      // at byte 2, but the error reports position 1.
      if ((static_cast<unsigned char>(repl[i]) & 0xc0) != 0x80) ++n;
    }
    return n;
  };
  auto add_group = [&](uint32_t g) {
    if (!literal.empty()) t.pieces.push_back({std::move(literal), -1});
    // A moved-from string has an unspecified value, so it is cleared before new text is gathered
    // in it.
    literal.clear();
    t.pieces.push_back({std::string(), static_cast<int64_t>(g)});
    t.literal_only = false;
  };
  std::size_t i = 0;
  while (i < repl.size()) {
    char c = repl[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 >= repl.size()) return error("bad escape (end of pattern)", chars_before(i));
    char e = repl[i + 1];
    if (e == 'g') {
      std::size_t p = i + 2;
      if (p >= repl.size() || repl[p] != '<') return error("missing <", chars_before(p));
      std::size_t name_start = p + 1;
      auto close = repl.find('>', name_start);
      if (close == std::string_view::npos) {
        return error("missing >, unterminated name", chars_before(name_start));
      }
      std::string name(repl.substr(name_start, close - name_start));
      if (name.empty()) return error("missing group name", chars_before(name_start));
      std::u32string cps;
      for (std::size_t k = 0; k < name.size();) {
        auto [cp, n] = decode_at(name, k);
        cps += cp;
        k += n;
      }
      uint32_t g = 0;
      // An unknown name is an IndexError, while malformed syntax is a pattern error. A number goes
      // through the digit branch, where 0 is accepted and means the whole match. The value is
      // capped as it is built, so a very long number can't wrap around to a valid group.
      if (unicode::is_identifier(cps)) {
        auto found = std::find_if(names.begin(), names.end(),
                                  [&](const auto& p) { return p.first == name; });
        if (found == names.end()) {
          return std::unexpected(
              RunError::exc(ExcType::IndexError, fmt::format("unknown group name '{}'", name)));
        }
        g = found->second;
      } else {
        if (!std::all_of(name.begin(), name.end(), is_digit)) {
          return error(fmt::format("bad character in group name '{}'", name),
                       chars_before(name_start));
        }
        uint64_t v = 0;
        for (char d : name)
          v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(d - '0'), kMaxRepeat);
        if (v > group_count) {
          return error(fmt::format("invalid group reference {}", v), chars_before(name_start));
        }
        g = static_cast<uint32_t>(v);
      }
      add_group(g);
      i = close + 1;
      continue;
    }
    if (e == '0') {
      std::size_t p = i + 2;
      uint32_t v = 0;
      for (int k = 0; k < 2 && p < repl.size() && is_octal(repl[p]); ++k) {
        v = v * 8 + static_cast<uint32_t>(repl[p++] - '0');
      }
      put_utf8(literal, v & 0xff);
      i = p;
      continue;
    }
    if (is_digit(e)) {
      std::size_t p = i + 2;
      // Three octal digits make a character: "\101" is 64 + 1 = 65, "A". Otherwise up to two
      // digits form a group number, with no fallback to one digit: with three groups, "\12" is an
      // error and not group 1 followed by "2".
      if (p < repl.size() && is_digit(repl[p])) {
        if (is_octal(e) && is_octal(repl[p]) && p + 1 < repl.size() && is_octal(repl[p + 1])) {
          uint32_t v =
              static_cast<uint32_t>((e - '0') * 64 + (repl[p] - '0') * 8 + (repl[p + 1] - '0'));
          if (v > 0377) {
            return error(fmt::format("octal escape value \\{} outside of range 0-0o377",
                                     repl.substr(i + 1, 3)),
                         chars_before(i));
          }
          // The value is a code point and not a raw byte, so "\377" is stored as U+00FF in two
          // UTF-8 bytes, C3 BF.
          put_utf8(literal, v);
          i = p + 2;
          continue;
        }
        ++p;
      }
      uint32_t g = 0;
      for (std::size_t k = i + 1; k < p; ++k) g = g * 10 + static_cast<uint32_t>(repl[k] - '0');
      if (g > group_count) {
        return error(fmt::format("invalid group reference {}", g), chars_before(i + 1));
      }
      add_group(g);
      i = p;
      continue;
    }
    char32_t value = 0;
    bool known = true;
    switch (e) {
      case 'a':
        value = '\a';
        break;
      case 'b':
        value = '\b';
        break;
      case 'f':
        value = '\f';
        break;
      case 'n':
        value = '\n';
        break;
      case 'r':
        value = '\r';
        break;
      case 't':
        value = '\t';
        break;
      case 'v':
        value = '\v';
        break;
      case '\\':
        value = '\\';
        break;
      default:
        known = false;
    }
    if (known) {
      // Each value from the switch is ASCII, so a single byte is its complete UTF-8 form.
      literal += static_cast<char>(value);
      i += 2;
      continue;
    }
    if (is_ascii_letter(e)) return error(fmt::format("bad escape \\{}", e), chars_before(i));
    // Any other escape stays as written, backslash included.
    auto [cp, n] = decode_at(repl, i + 1);
    (void)cp;
    // The length from `decode_at` makes the copy cover the whole character after the backslash.
    // "\." stays as two characters, and a multibyte character is not split.
    literal.append(repl.substr(i, 1 + n));
    i += 1 + n;
  }
  if (!literal.empty()) t.pieces.push_back({std::move(literal), -1});
  return t;
}

}  // namespace qor::interp::re
