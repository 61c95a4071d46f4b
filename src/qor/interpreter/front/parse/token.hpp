#pragma once
// Tokens of Python source. F-strings and t-strings are split into a start token (prefix and
// opening quote), literal pieces, the tokens of each replacement field and an end token, so that
// fields may hold any expression, quotes of the enclosing string included.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::interp::parse {

enum class T : uint8_t {
  End,
  Error,
  Name,
  Number,
  String,
  FStringStart,
  FStringMiddle,
  FStringEnd,
  Newline,
  Indent,
  Dedent,
  Comment,
  NL,
  // operators
  LPar,
  RPar,
  LSqb,
  RSqb,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Semi,
  Plus,
  Minus,
  Star,
  Slash,
  VBar,
  Amper,
  Less,
  Greater,
  Equal,
  Dot,
  Percent,
  EqEqual,
  NotEqual,
  LessEqual,
  GreaterEqual,
  Tilde,
  Circumflex,
  LeftShift,
  RightShift,
  DoubleStar,
  PlusEqual,
  MinEqual,
  StarEqual,
  SlashEqual,
  PercentEqual,
  AmperEqual,
  VBarEqual,
  CircumflexEqual,
  LeftShiftEqual,
  RightShiftEqual,
  DoubleStarEqual,
  DoubleSlash,
  DoubleSlashEqual,
  At,
  AtEqual,
  RArrow,
  Ellipsis,
  ColonEqual,
  Exclamation,
  // keywords
  KwFalse,
  KwNone,
  KwTrue,
  KwAnd,
  KwAs,
  KwAssert,
  KwAsync,
  KwAwait,
  KwBreak,
  KwClass,
  KwContinue,
  KwDef,
  KwDel,
  KwElif,
  KwElse,
  KwExcept,
  KwFinally,
  KwFor,
  KwFrom,
  KwGlobal,
  KwIf,
  KwImport,
  KwIn,
  KwIs,
  KwLambda,
  KwNonlocal,
  KwNot,
  KwOr,
  KwPass,
  KwRaise,
  KwReturn,
  KwTry,
  KwWhile,
  KwWith,
  KwYield
};

constexpr bool is_keyword(T t) { return t >= T::KwFalse; }
constexpr bool is_operator(T t) { return t >= T::LPar && t < T::KwFalse; }

// Token flags.
inline constexpr uint8_t kNonAscii = 1;   // a Name holding non-ASCII characters
inline constexpr uint8_t kTString = 2;    // an FStringStart of a t-string
inline constexpr uint8_t kRawString = 4;  // an FStringStart/FStringMiddle of a raw f-string

struct Token {
  T kind;
  uint8_t flags;
  uint32_t start;
  uint32_t end;
};

struct LexError {
  uint32_t start;
  uint32_t end;
  std::string message;
};

struct TokenStream {
  std::vector<Token> tokens;  // ends with End, or with Error when error is set
  bool has_error = false;
  LexError error;
};

// Tokenizes the text from byte `from` on (past a byte-order mark); offsets stay those of the
// whole text. With keep_trivia the stream also holds Comment and NL tokens.
TokenStream tokenize(std::string_view text, bool keep_trivia = false, std::size_t from = 0);

// The operator's or keyword's text; empty for the other kinds.
std::string_view token_text(T kind);

}  // namespace qor::interp::parse
