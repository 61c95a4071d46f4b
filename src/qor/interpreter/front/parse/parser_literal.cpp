// Literal rules: numbers, string and bytes literals with their escapes, implicit concatenation,
// and f-strings and t-strings from their split tokens.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "qor/interpreter/front/parse/parser.hpp"
#include "qor/interpreter/front/parse/unicode_bridge.hpp"

namespace qor::interp::parse {

using namespace ast;

// Turns number, string, bytes, f-string and t-string tokens into constant and joined-string nodes.
// A run of adjacent literals is gathered part by part: plain ones have prefix and quotes stripped
// before their escapes are decoded, while f-string and t-string bodies alternate between decoded
// text and parsed fields, which recurse for format specifications. All of this moves one shared
// token cursor, so each step must leave it just past what it consumed. Decoded text is copied into
// the arena because it is built in local buffers.
bool parser_starts_expression(T k);

namespace {

// Encodes one code point as one to four bytes; U+00E9 becomes C3 A9. There is no upper check here,
// so numeric escapes are bounded before the call.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Digits are tested before the case fold because OR-ing 0x20 would turn control bytes 0x10 to 0x19
// into digits. Returns -1 for anything that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Decodes the source range between the quotes, or one text piece of an f-string. The offsets are
// absolute, which lets errors point into the source.
std::string_view Parser::decode_literal(uint32_t start, uint32_t end, bool raw, bool bytes,
                                        bool fstring) {
  std::string_view body = src_.substr(start, end - start);
  bool plain = true;
  for (char c : body) {
    if (c == '\\' || c == '\r' || (fstring && (c == '{' || c == '}'))) {
      plain = false;
      break;
    }
  }
  // Text with nothing to rewrite skips the byte-by-byte loop.
  if (plain) return arena_.copy(body);
  std::string out;
  out.reserve(body.size());
  const char* kind = bytes ? "bytes" : "unicodeescape";
  // Positions in the message are relative to the body and `to` is exclusive: a body of \x4 reports
  // 0-2. Callers go on to use the value they just rejected, so this must not return.
  auto bad = [&](std::size_t from, std::size_t to, std::string_view what) {
    fail(start + static_cast<uint32_t>(from), start + static_cast<uint32_t>(to),
         fmt::format("(unicode error) '{}' codec can't decode bytes in position {}-{}: {}", kind,
                     from, to - 1, what));
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      // Line ends inside literals read as "\n".
      out += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      continue;
    }
    // Doubled braces collapse to one, in raw f-strings too, since this comes before the raw test.
    if (fstring && (c == '{' || c == '}')) {
      out += c;
      if (i + 1 < body.size() && body[i + 1] == c) ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash that ends the range is plain text; this also keeps the read of body[i + 1] in
    // bounds.
    if (i + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[i + 1];
    // Raw text keeps the backslash and the character after it as a pair, so the second of two
    // backslashes does not start a new pair. Only line ends are still normalized.
    if (raw) {
      out += c;
      out += e;
      if (e == '\r' && i + 2 < body.size() && body[i + 2] == '\n') {
        out.back() = '\n';
        ++i;
      } else if (e == '\r') {
        out.back() = '\n';
      }
      ++i;
      continue;
    }
    // esc remembers the backslash for error ranges while i moves to the escape letter. Each case
    // must leave i on the last character it consumed, because the loop steps past it.
    std::size_t esc = i;
    i += 1;
    switch (e) {
      // A backslash before a line end joins the lines and adds nothing.
      case '\n':
        break;
      case '\r':
        if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        unsigned v = static_cast<unsigned>(e - '0');
        // Takes at most three octal digits in total: \1012 gives 65, the letter A, and then a
        // plain 2.
        for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
             ++k) {
          ++i;
          v = v * 8 + static_cast<unsigned>(body[i] - '0');
        }
        // Three digits can reach 511 (\777). Bytes keep the low eight bits, 0xFF, while strings
        // get U+01FF.
        if (bytes)
          out += static_cast<char>(v & 0xFF);
        else
          append_utf8(out, v);
        break;
      }
      case 'x': {
        if (!(i + 2 < body.size() && hex_value(body[i + 1]) >= 0 && hex_value(body[i + 2]) >= 0)) {
          // Finds where the valid digits stop, so the error covers just the broken escape.
          std::size_t to = i + 1;
          while (to < body.size() && to < i + 3 && hex_value(body[to]) >= 0) ++to;
          if (bytes)
            fail(start + static_cast<uint32_t>(esc), start + static_cast<uint32_t>(to),
                 fmt::format("(value error) invalid \\x escape at position {}", esc));
          bad(esc, to, "truncated \\xXX escape");
        }
        unsigned v = static_cast<unsigned>(hex_value(body[i + 1]) * 16 + hex_value(body[i + 2]));
        i += 2;
        // In bytes \xe9 is the single byte E9; in a string it is a code point, stored as two UTF-8
        // bytes.
        if (bytes)
          out += static_cast<char>(v);
        else
          append_utf8(out, v);
        break;
      }
      case 'u':
      case 'U': {
        if (bytes) {
          out += '\\';
          out += e;
          break;
        }
        int n = e == 'u' ? 4 : 8;
        char32_t v = 0;
        for (int k = 0; k < n; ++k) {
          if (i + 1 >= body.size() || hex_value(body[i + 1]) < 0)
            bad(esc, i + 1, e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
          ++i;
          v = v * 16 + static_cast<char32_t>(hex_value(body[i]));
        }
        // Eight digits just fit in 32 bits but can exceed the last code point, which append_utf8
        // would not notice.
        if (v > 0x10FFFF) bad(esc, i + 1, "illegal Unicode character");
        append_utf8(out, v);
        break;
      }
      case 'N': {
        if (bytes) {
          out += "\\N";
          break;
        }
        if (i + 1 >= body.size() || body[i + 1] != '{')
          fail(start + static_cast<uint32_t>(esc), start + static_cast<uint32_t>(i + 1),
               "Missing `{` in Unicode escape sequence");
        std::size_t close = body.find('}', i + 2);
        if (close == std::string_view::npos)
          fail(start + static_cast<uint32_t>(esc), end, "Missing `}` in Unicode escape sequence");
        std::optional<char32_t> cp = character_by_name(body.substr(i + 2, close - i - 2));
        if (!cp) bad(esc, close + 1, "unknown Unicode character name");
        append_utf8(out, *cp);
        // Skipping to the closing brace keeps the name's braces away from the doubled-brace
        // handling above.
        i = close;
        break;
      }
      default:
        // Unknown escapes stay as written.
        out += '\\';
        out += e;
        break;
    }
  }
  return arena_.copy(out);
}

std::string_view Parser::decode_string(const Token& t, bool& is_bytes, bool& u_prefix) {
  std::string_view s = text(t);
  std::size_t p = 0;
  bool raw = false;
  is_bytes = u_prefix = false;
  // There is no bounds check, so the token must contain an opening quote. Prefix letters count in
  // either case and order.
  while (s[p] != '\'' && s[p] != '"') {
    char c = static_cast<char>(s[p] | 0x20);
    raw |= c == 'r';
    is_bytes |= c == 'b';
    u_prefix |= c == 'u';
    ++p;
  }
  char q = s[p];
  // A triple-quoted literal has at least six quote characters, so the empty literal '' is read as
  // single-quoted.
  std::size_t qlen = (s.size() - p >= 6 && s[p + 1] == q && s[p + 2] == q) ? 3 : 1;
  return decode_literal(t.start + static_cast<uint32_t>(p + qlen),
                        t.end - static_cast<uint32_t>(qlen), raw, is_bytes, false);
}

// Reads the whole run of adjacent literals before checking which kinds were mixed, so a mixing
// error spans all of them.
Expr* Parser::strings() {
  uint32_t start = tok().start;
  std::vector<StringPart> parts;
  bool any_f = false, any_t = false, any_bytes = false, any_str = false, first_u = false;
  while (kind() == T::String || kind() == T::FStringStart) {
    // t is still read after advance(), so tokens must stay in place while the cursor moves.
    const Token& t = tok();
    StringPart part{};
    if (t.kind == T::String) {
      advance();
      bool is_bytes, u;
      part.text = decode_string(t, is_bytes, u);
      // Only the first literal of the run decides the u prefix.
      if (parts.empty()) first_u = u;
      (is_bytes ? any_bytes : any_str) = true;
      part.range = {t.start, t.end};
    } else {
      bool is_t = (t.flags & kTString) != 0;
      bool raw = (t.flags & kRawString) != 0;
      (is_t ? any_t : any_f) = true;
      advance();
      std::vector<FStringElement> elements;
      fstring_elements(elements, raw, is_t);
      if (kind() != T::FStringEnd) fail_expected("end of f-string");
      advance();
      part.is_fstring = true;
      part.elements = list(elements);
      part.range = from(t.start);
    }
    parts.push_back(part);
  }
  if (any_bytes && (any_str || any_f || any_t))
    fail(start, prev_end_, "cannot mix bytes and nonbytes literals");
  if (any_t && (any_f || any_str))
    fail(start, prev_end_, "cannot mix t-string literals with string or bytes literals");
  if (!any_f && !any_t) {
    auto* c = node<ConstantExpr>(ExprKind::Constant, start);
    c->ckind = any_bytes ? ConstantKind::Bytes : ConstantKind::Str;
    c->u_prefix = first_u;
    if (parts.size() == 1) {
      c->text = parts[0].text;
    } else {
      std::string joined;
      for (const StringPart& p : parts) joined += p.text;
      // joined is local, so the node needs its own arena copy; a single part already has one.
      c->text = arena_.copy(joined);
    }
    return c;
  }
  auto* j = node<JoinedStrExpr>(any_t ? ExprKind::TemplateStr : ExprKind::JoinedStr, start);
  j->parts = list(parts);
  return j;
}

// Elements of an f-string body or format specification, up to FStringEnd (body) or the `}`
// that closes the field (specification).
void Parser::fstring_elements(std::vector<FStringElement>& out, bool raw, bool is_t) {
  // Stops at the first token that is neither text nor an opening brace and leaves it unconsumed;
  // the caller checks that it is the expected closer.
  while (true) {
    if (kind() == T::FStringMiddle) {
      const Token& t = advance();
      FStringElement e{};
      e.range = {t.start, t.end};
      e.text = decode_literal(t.start, t.end, raw, false, true);
      out.push_back(e);
    } else if (kind() == T::LBrace) {
      out.push_back(field(raw, is_t));
    } else {
      return;
    }
  }
}

// Parses one replacement field in fixed order: expression, optional =, optional conversion,
// optional specification, closing brace.
FStringElement Parser::field(bool raw, bool is_t) {
  const Token& open = advance();  // {
  Nest nest(*this);
  const char* prefix = is_t ? "t-string: " : "f-string: ";
  // The colon of a bare lambda would be taken for the start of a format specification.
  if (kind() == T::KwLambda)
    fail_at(tok(), std::string(prefix) + "lambda expressions are not allowed without parentheses");
  if (kind() == T::RBrace || kind() == T::Exclamation || kind() == T::Colon || kind() == T::Equal)
    fail_at(tok(), std::string(prefix) + "valid expression required before `}`");
  auto* f = arena_.make<FStringField>();
  uint32_t expr_start = tok().start;
  f->value = kind() == T::KwYield ? yield_expression() : star_expressions();
  uint32_t expr_end = prev_end_;
  // A second expression after the field's one (`{a b}`).
  if (parser_starts_expression(kind()))
    fail_at(tok(), "Unexpected token at the end of an expression");
  if (kind() == T::Equal) {
    advance();
    f->debug = true;
    // Keeps the source around the expression, spacing included: { x = } stores one space before,
    // and the text " = " after.
    f->debug_before = arena_.copy(src_.substr(open.end, expr_start - open.end));
    f->debug_after = arena_.copy(src_.substr(expr_end, tok().start - expr_end));
  }
  if (kind() == T::Exclamation) {
    advance();
    std::string_view conv = kind() == T::Name ? text(tok()) : std::string_view{};
    // A token that is not a name gives an empty view and fails here, so conv[0] below always
    // exists.
    if (conv != "s" && conv != "r" && conv != "a")
      fail_at(tok(), std::string(prefix) + "invalid conversion character");
    f->conversion = conv[0];
    advance();
  }
  if (kind() == T::Colon) {
    uint32_t spec_start = tok().end;
    advance();
    std::vector<FStringElement> spec;
    // A raw f-string's specification is raw text too: rf"{x:\x41>5}" keeps the backslash.
    fstring_elements(spec, raw, is_t);
    // Set apart from the list, so {x:} with an empty specification differs from {x}.
    f->has_spec = true;
    f->spec = list(spec);
    f->spec_range = {spec_start, tok().start};
  }
  if (kind() != T::RBrace) fail_at(tok(), std::string(prefix) + "expecting `}`");
  advance();
  FStringElement e{};
  e.is_field = true;
  e.field = f;
  e.range = from(open.start);
  return e;
}

Expr* Parser::number(const Token& t) {
  std::string_view s = text(t);
  auto* c = node<ConstantExpr>(ExprKind::Constant, t.start);
  std::string clean;
  clean.reserve(s.size());
  for (char ch : s)
    if (ch != '_') clean += ch;
  char last = static_cast<char>(clean.back() | 0x20);
  // Prefixed numbers are recognized first because hex digits include e: 0x1E must not be read as a
  // float.
  bool prefixed =
      clean.size() > 1 && clean[0] == '0' &&
      ((clean[1] | 0x20) == 'x' || (clean[1] | 0x20) == 'o' || (clean[1] | 0x20) == 'b');
  auto parse_float = [&](std::string_view digits) {
    double v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars leaves v unchanged when out of range, so the result is chosen by the exponent's
    // sign: 1e400 gives infinity, 1e-400 gives zero.
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: infinity or zero, as Python's float().
      std::size_t e = digits.find_first_of("eE");
      bool negative_exponent =
          e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
      v = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return v;
  };
  // Tested before the float case, since 1.5j also contains a point. The suffix is dropped before
  // parsing.
  if (!prefixed && last == 'j') {
    c->ckind = ConstantKind::Imaginary;
    c->float_value = parse_float(std::string_view(clean).substr(0, clean.size() - 1));
    return c;
  }
  if (!prefixed && clean.find_first_of(".eE") != std::string::npos) {
    c->ckind = ConstantKind::Float;
    c->float_value = parse_float(clean);
    return c;
  }
  int base = 10;
  std::string_view digits = clean;
  if (prefixed) {
    char p = static_cast<char>(clean[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
    digits = digits.substr(2);
  }
  uint64_t v = 0;
  bool big = false;
  for (char ch : digits) {
    uint64_t d = static_cast<uint64_t>(hex_value(ch));
    // Tests for overflow before multiplying. At v = 922337203685477580 in base 10, a next digit of
    // 7 still fits and gives INT64_MAX, while 8 makes the number big.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / static_cast<uint64_t>(base)) {
      big = true;
      break;
    }
    v = v * static_cast<uint64_t>(base) + d;
  }
  if (big) {
    c->ckind = ConstantKind::BigInt;
    // Big integers keep their source spelling, with prefix and underscores, instead of a value.
    c->text = arena_.copy(s);
  } else {
    c->ckind = ConstantKind::Int;
    c->int_value = static_cast<int64_t>(v);
  }
  return c;
}

}  // namespace qor::interp::parse
