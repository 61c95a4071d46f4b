#pragma once
// The parser's syntax tree: the node kinds of Python's grammar (module mode), each with the byte
// range of its source text. Every node lives in the tree's arena; names and string values are
// UTF-8 text in the arena, so the tree stands apart from the interpreter's object model. String
// values may hold lone surrogates (from "\ud800" escapes), encoded as three-byte sequences.

#include <cstdint>
#include <string_view>
#include <vector>

#include "qor/interpreter/front/parse/arena.hpp"

namespace qor::interp::ast {

struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
};

// A read-only array in the arena.
template <class T>
struct List {
  T* items = nullptr;
  uint32_t count = 0;
  T* begin() const { return items; }
  T* end() const { return items + count; }
  uint32_t size() const { return count; }
  bool empty() const { return count == 0; }
  T& operator[](uint32_t i) const { return items[i]; }
  T& back() const { return items[count - 1]; }
};

template <class T>
List<T> to_list(Arena& arena, const std::vector<T>& v) {
  List<T> out;
  out.count = static_cast<uint32_t>(v.size());
  out.items = arena.array<T>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out.items[i] = v[i];
  return out;
}

struct Ident {
  std::string_view name;
  Range range;
};

enum class Ctx : uint8_t { Load, Store, Del };
enum class BoolOperator : uint8_t { And, Or };
// Binary operators in the order of Python's ast module.
enum class BinOperator : uint8_t {
  Add,
  Sub,
  Mult,
  MatMult,
  Div,
  Mod,
  Pow,
  LShift,
  RShift,
  BitOr,
  BitXor,
  BitAnd,
  FloorDiv
};
enum class UnaryOperator : uint8_t { Invert, Not, UAdd, USub };
enum class CmpOperator : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

enum class ExprKind : uint8_t {
  BoolOp,
  NamedExpr,
  BinOp,
  UnaryOp,
  Lambda,
  IfExp,
  Dict,
  Set,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Await,
  Yield,
  YieldFrom,
  Compare,
  Call,
  JoinedStr,
  TemplateStr,
  Constant,
  Attribute,
  Subscript,
  Starred,
  Name,
  List,
  Tuple,
  Slice
};

struct Expr {
  ExprKind kind;
  Ctx ctx = Ctx::Load;
  bool parenthesized = false;  // written inside its own parentheses
  Range range;
};

struct BoolOpExpr : Expr {
  BoolOperator op;
  List<Expr*> values;
};
struct NamedExpr : Expr {
  Expr* target;  // a Name
  Expr* value;
};
struct BinOpExpr : Expr {
  Expr* left;
  BinOperator op;
  Expr* right;
};
struct UnaryOpExpr : Expr {
  UnaryOperator op;
  Expr* operand;
};

struct Arg {
  Ident name;
  Expr* annotation;  // may be null
  Range range;
};
struct Arguments {
  List<Arg*> posonly;
  List<Arg*> args;
  Arg* vararg;  // may be null
  List<Arg*> kwonly;
  List<Expr*> kw_defaults;  // one per kwonly; null where there is no default
  Arg* kwarg;               // may be null
  List<Expr*> defaults;     // for the last of posonly + args
};

struct LambdaExpr : Expr {
  Arguments* args;
  Expr* body;
};
struct IfExpExpr : Expr {
  Expr* test;
  Expr* body;
  Expr* orelse;
};
struct DictExpr : Expr {
  List<Expr*> keys;  // null key: a **mapping entry
  List<Expr*> values;
};
struct SeqExpr : Expr {  // Set, List, Tuple
  List<Expr*> elts;
};
struct Comprehension {
  Expr* target;
  Expr* iter;
  List<Expr*> ifs;
  bool is_async;
  Range range;  // from `for` (or `async`) to the end of the clause
};
struct CompExpr : Expr {  // ListComp, SetComp, GeneratorExp, DictComp
  Expr* elt;              // the key of a DictComp
  Expr* value;            // DictComp only
  List<Comprehension*> generators;
};
struct UnaryValueExpr : Expr {  // Await, Yield, YieldFrom, Starred
  Expr* value;                  // null for a bare yield
};
struct CompareExpr : Expr {
  Expr* left;
  List<CmpOperator> ops;
  List<Expr*> comparators;
};
struct Keyword {
  Ident* arg;  // null for **mapping
  Expr* value;
  Range range;
};
struct CallExpr : Expr {
  Expr* func;
  List<Expr*> args;  // positional and *starred, in source order
  List<Keyword*> keywords;
};

// F-strings and t-strings. An implicitly concatenated string holding at least one f-string (or
// t-string) is a JoinedStr (TemplateStr) whose parts are the pieces as written.
struct FStringField;
struct FStringElement {
  bool is_field;
  Range range;
  std::string_view text;  // literal text, escapes decoded
  FStringField* field;
};
struct FStringField {
  Expr* value;
  char conversion;                // 0, 's', 'r' or 'a'
  bool debug;                     // `=` given
  std::string_view debug_before;  // source text between `{` and the expression
  std::string_view debug_after;   // source text from the expression's end up to and with `=` and
                                  // the blanks after it
  bool has_spec;
  List<FStringElement> spec;
  Range spec_range;
};
struct StringPart {
  bool is_fstring;  // else a plain string literal
  Range range;
  std::string_view text;  // plain part: the decoded value
  List<FStringElement> elements;
};
struct JoinedStrExpr : Expr {  // JoinedStr, TemplateStr
  List<StringPart> parts;
};

enum class ConstantKind : uint8_t {
  None,
  True,
  False,
  Ellipsis,
  Int,
  BigInt,
  Float,
  Imaginary,
  Str,
  Bytes
};
struct ConstantExpr : Expr {
  ConstantKind ckind;
  bool u_prefix = false;  // a string literal written u"..."
  int64_t int_value = 0;
  double float_value = 0;  // Float, and the imaginary part of Imaginary
  std::string_view text;   // Str/Bytes value; BigInt: the literal as written
};
struct AttributeExpr : Expr {
  Expr* value;
  Ident attr;
};
struct SubscriptExpr : Expr {
  Expr* value;
  Expr* slice;
};
struct NameExpr : Expr {
  std::string_view id;
};
struct SliceExpr : Expr {
  Expr* lower;
  Expr* upper;
  Expr* step;
};

// ---- patterns (match statements)

enum class PatternKind : uint8_t {
  MatchValue,
  MatchSingleton,
  MatchSequence,
  MatchMapping,
  MatchClass,
  MatchStar,
  MatchAs,
  MatchOr
};
struct Pattern {
  PatternKind kind;
  Range range;
};
struct MatchValuePattern : Pattern {
  Expr* value;
};
struct MatchSingletonPattern : Pattern {
  ConstantKind value;  // None, True or False
};
struct MatchSequencePattern : Pattern {  // also MatchOr
  List<Pattern*> patterns;
};
struct MatchMappingPattern : Pattern {
  List<Expr*> keys;
  List<Pattern*> patterns;
  Ident* rest;
};
struct MatchClassPattern : Pattern {
  Expr* cls;
  List<Pattern*> patterns;
  List<Ident> kwd_attrs;
  List<Pattern*> kwd_patterns;
};
struct MatchStarPattern : Pattern {
  Ident* name;  // null for *_
};
struct MatchAsPattern : Pattern {
  Pattern* pattern;  // may be null
  Ident* name;       // null for _
};

// ---- type parameters

enum class TypeParamKind : uint8_t { TypeVar, ParamSpec, TypeVarTuple };
struct TypeParam {
  TypeParamKind kind;
  Ident name;
  Expr* bound;  // TypeVar only; may be null
  Expr* default_value;
  Range range;
};

// ---- statements

enum class StmtKind : uint8_t {
  FunctionDef,
  ClassDef,
  Return,
  Delete,
  Assign,
  TypeAlias,
  AugAssign,
  AnnAssign,
  For,
  While,
  If,
  With,
  Match,
  Raise,
  Try,
  Assert,
  Import,
  ImportFrom,
  Global,
  Nonlocal,
  Expr,
  Pass,
  Break,
  Continue
};

struct Stmt {
  StmtKind kind;
  Range range;  // a decorated definition starts at its first `@`
};
using Body = List<Stmt*>;

struct FunctionDefStmt : Stmt {
  bool is_async;
  Ident name;
  List<TypeParam*> type_params;
  Arguments* args;
  Body body;
  List<Expr*> decorators;
  Expr* returns;  // may be null
};
struct ClassDefStmt : Stmt {
  Ident name;
  uint32_t class_keyword;  // offset of the `class` keyword
  List<TypeParam*> type_params;
  List<Expr*> bases;
  List<Keyword*> keywords;
  Body body;
  List<Expr*> decorators;
};
struct ValueStmt : Stmt {  // Return, Expr
  Expr* value;             // null for a bare return
};
struct DeleteStmt : Stmt {
  List<Expr*> targets;
};
struct AssignStmt : Stmt {
  List<Expr*> targets;
  Expr* value;
};
struct TypeAliasStmt : Stmt {
  Expr* name;
  List<TypeParam*> type_params;
  Expr* value;
};
struct AugAssignStmt : Stmt {
  Expr* target;
  BinOperator op;
  Expr* value;
};
struct AnnAssignStmt : Stmt {
  Expr* target;
  Expr* annotation;
  Expr* value;  // may be null
  bool simple;  // a plain name not in parentheses
};
struct ForStmt : Stmt {
  bool is_async;
  Expr* target;
  Expr* iter;
  Body body;
  Body orelse;
};
struct WhileStmt : Stmt {
  Expr* test;
  Body body;
  Body orelse;
};
struct IfStmt : Stmt {  // an elif is an IfStmt alone in orelse
  Expr* test;
  Body body;
  Body orelse;
};
struct WithItem {
  Expr* context_expr;
  Expr* optional_vars;  // may be null
};
struct WithStmt : Stmt {
  bool is_async;
  List<WithItem> items;
  Body body;
};
struct MatchCase {
  Pattern* pattern;
  Expr* guard;  // may be null
  Body body;
};
struct MatchStmt : Stmt {
  Expr* subject;
  List<MatchCase*> cases;
};
struct RaiseStmt : Stmt {
  Expr* exc;    // may be null
  Expr* cause;  // may be null
};
struct ExceptHandler {
  Expr* type;   // may be null
  Ident* name;  // may be null
  Body body;
  Range range;
};
struct TryStmt : Stmt {
  bool is_star;  // except*
  Body body;
  List<ExceptHandler*> handlers;
  Body orelse;
  Body finalbody;
};
struct AssertStmt : Stmt {
  Expr* test;
  Expr* msg;  // may be null
};
struct Alias {
  std::string_view name;  // dotted module name, imported name or "*"
  Ident* asname;          // may be null
  Range range;
};
struct ImportStmt : Stmt {
  List<Alias*> names;
};
struct ImportFromStmt : Stmt {
  std::string_view module;  // empty for `from . import x`
  uint32_t level;           // number of leading dots
  List<Alias*> names;
};
struct NamesStmt : Stmt {  // Global, Nonlocal
  List<Ident> names;
};

struct Module {
  Body body;
};

}  // namespace qor::interp::ast
