/*
 * Turns source text into a syntax tree, or into a single syntax error with its position. The text
 * is first split into tokens, then the parser builds nodes in an arena that the result owns. A
 * failing parser step records its problem and throws, and parse_module_source catches that and
 * decides whether the tokenizer's error or the parser's is reported.
 */
#include "qor/interpreter/parse.hpp"

#include <fmt/format.h>

#include <limits>

#include "qor/interpreter/parse/parser.hpp"
#include "qor/interpreter/parse/unicode_bridge.hpp"

namespace qor::interp {

namespace parse {

// The exception carries no data, so the problem must be stored before the throw; the catch in
// parse_module_source reads it from the parser.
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
      // Both string forms share the same token kinds, and only the flag on the opening token tells
      // them apart.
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

ast::Ident Parser::ident(const Token& t) {
  std::string_view raw = text(t);
  ast::Ident id;
  id.range = {t.start, t.end};
  // The name is copied into the arena because the normalized string is a temporary that ends with
  // this statement.
  id.name = (t.flags & kNonAscii) ? arena_.copy(normalize_identifier(raw)) : arena_.copy(raw);
  return id;
}

}  // namespace parse

std::expected<ParsedModule, SyntaxError> parse_module_source(std::string_view text) {
  // Positions are held in 32 bits, so a longer text could not be addressed.
  if (text.size() >= std::numeric_limits<uint32_t>::max())
    return std::unexpected(SyntaxError{0, 0, "source text is too large (4 GiB or more)"});
  // A UTF-8 byte order mark is stepped over, not cut off: the tokenizer and the parser both get
  // the whole text, so offsets mean the same to both.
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
    // The error that starts first wins, and on a tie the tokenizer's, since the parser may only
    // have stumbled over the same bad token.
    if (ts.has_error && ts.error.start <= p.start)
      return std::unexpected(SyntaxError{ts.error.start, ts.error.end, ts.error.message});
    return std::unexpected(SyntaxError{p.start, p.end, p.message});
  }
  // A parse can succeed although the tokenizer reported an error; the source is still refused.
  if (ts.has_error)
    return std::unexpected(SyntaxError{ts.error.start, ts.error.end, ts.error.message});
  return out;
}

}  // namespace qor::interp
