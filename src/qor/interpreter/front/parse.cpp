/*
 * Turns program text into a syntax tree in fixed stages: size check, UTF-8 check, tokenizing, then
 * parsing into an arena that the result owns. The parser reports a failure by storing the problem
 * and throwing an empty marker, which the entry function catches and turns into a returned error.
 * A lexical error does not stop the parser from running; the two errors are compared afterwards by
 * position. The parser's error helpers and identifier handling are here as well.
 */
#include "qor/interpreter/front/parse.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>

#include "qor/interpreter/front/parse/parser.hpp"
#include "qor/interpreter/front/parse/unicode_bridge.hpp"

namespace qor::interp {

namespace parse {

// The details stay in the parser, since the exception carries nothing; whoever catches it reads
// problem() while the parser is still alive.
void Parser::fail(uint32_t start, uint32_t end, std::string message) {
  problem_ = {start, end, std::move(message)};
  throw ParseFailure{};
}

// How tokens are named in "Expected {}, found {}": operators and keywords as their text in
// backticks, every other kind by a word.
std::string Parser::describe(const Token& t) const {
  switch (t.kind) {
    case T::End:
      return "end of file";
    case T::Error:
      return "invalid token";
    case T::Name:
      return "name";
    case T::Number:
      return "number";
    case T::String:
      return "string";
    case T::FStringStart:
      return (t.flags & kTString) ? "t-string" : "f-string";
    case T::FStringMiddle:
      return "f-string text";
    case T::FStringEnd:
      return "end of f-string";
    case T::Newline:
      return "newline";
    case T::Indent:
      return "indent";
    case T::Dedent:
      return "dedent";
    case T::Comment:
      return "comment";
    case T::NL:
      return "newline";
    default:
      return fmt::format("`{}`", token_text(t.kind));
  }
}

void Parser::fail_expected(std::string_view expected) {
  fail_at(tok(), fmt::format("Expected {}, found {}", expected, describe(tok())));
}

void Parser::fail_expression() { fail_at(tok(), "Expected an expression"); }

const Token& Parser::expect(T k) {
  if (kind() != k) fail_expected(fmt::format("`{}`", token_text(k)));
  return advance();
}

// Identifiers with non-ASCII characters are normalized first, so later comparisons by bytes see
// one spelling. Both branches copy into the arena, so the name does not depend on the source text
// staying alive.
ast::Ident Parser::ident(const Token& t) {
  std::string_view raw = text(t);
  ast::Ident id;
  id.range = {t.start, t.end};
  id.name = (t.flags & kNonAscii) ? arena_.copy(normalize_identifier(raw)) : arena_.copy(raw);
  return id;
}

}  // namespace parse

namespace {

// The first byte at which `text` stops being UTF-8, with the reason, or none.
std::optional<SyntaxError> check_utf8(std::string_view text) {
  std::size_t i = 0, n = text.size();
  while (i < n) {
    // Takes eight bytes at a time while none has its top bit set, which means all are ASCII;
    // memcpy avoids an unaligned read.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A continuation
    // byte such as 0x80 matches no pattern and gives 0.
    int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    const char* why = "invalid start byte";
    bool ok = len != 0 && c != 0xC0 && c != 0xC1 && c <= 0xF4;
    if (ok) {
      for (int k = 1; k < len; ++k) {
        if (i + k >= n || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          ok = false;
          why = i + k >= n ? "unexpected end of data" : "invalid continuation byte";
          break;
        }
      }
    }
    // The second byte has a narrower range after some lead bytes. This refuses overlong forms,
    // surrogates (ED A0 80 would be U+D800) and values above U+10FFFF.
    if (ok && len >= 3) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
          (c == 0xF4 && d >= 0x90)) {
        ok = false;
        why = "invalid continuation byte";
      }
    }
    if (!ok) {
      auto at = static_cast<uint32_t>(i);
      return SyntaxError{at, at + 1,
                         fmt::format("(unicode error) 'utf-8' codec can't decode byte 0x{:02x} in "
                                     "position {}: {}",
                                     c, i, why)};
    }
    i += static_cast<std::size_t>(len);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParsedModule, SyntaxError> parse_module_source(std::string_view text) {
  // Token and node offsets are 32-bit, so a longer text could not be addressed.
  if (text.size() >= std::numeric_limits<uint32_t>::max())
    return std::unexpected(SyntaxError{0, 0, "source text is too large (4 GiB or more)"});
  if (std::optional<SyntaxError> bad = check_utf8(text)) return std::unexpected(std::move(*bad));
  // The mark is skipped by offset, not cut from the view, so positions still count from the first
  // byte of the text.
  std::size_t skip = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  parse::TokenStream ts = parse::tokenize(text, false, skip);
  ParsedModule out;
  out.arena = std::make_unique<ast::Arena>();
  for (const parse::Token& t : ts.tokens)
    if (t.kind == parse::T::KwClass) out.class_keyword_offsets.push_back(t.start);
  parse::Parser parser(text, ts.tokens, *out.arena);
  try {
    out.module = parser.parse_module();
  } catch (const parse::ParseFailure&) {
    const parse::SyntaxProblem& p = parser.problem();
    // At an equal start the lexical message replaces the parser's, which could say no more than
    // that it found an invalid token.
    if (ts.has_error && ts.error.start <= p.start)
      return std::unexpected(SyntaxError{ts.error.start, ts.error.end, ts.error.message});
    return std::unexpected(SyntaxError{p.start, p.end, p.message});
  }
  // A finished tree does not clear a lexical error; the program is still refused.
  if (ts.has_error)
    return std::unexpected(SyntaxError{ts.error.start, ts.error.end, ts.error.message});
  return out;
}

}  // namespace qor::interp
