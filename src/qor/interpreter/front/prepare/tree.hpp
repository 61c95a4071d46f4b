#pragma once
// The interpreter's own syntax tree: what conversion makes of the parser's tree and what name
// preparation completes for the compiler. Names are interned ids, positions byte ranges. Every
// node has exactly one owner; `Box` copies deeply, so copying any node copies its subtree and
// shares nothing with the source. Walks over the tree recurse; conversion's nesting budget bounds
// their depth.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

// An owning pointer that copies its pointee: the tree's single-child links.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

using NamespaceId = uint16_t;

enum class NameScope : uint8_t { Local, Global, Cell, CompVar };

struct Identifier {
  StringId name{0};
  CodeRange position;
  NameScope scope = NameScope::Local;
  std::optional<NamespaceId> namespace_id;
};

// Conversion always interns attribute names; the text form exists for the compiler's check.
using AttrName = std::variant<StringId, std::string>;

// Binary operators in the order of Python's ast module, then the short-circuit pair.
enum class Operator : uint8_t {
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
  FloorDiv,
  And,
  Or
};
enum class CmpOperator : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

namespace lit {
struct Ellipsis {};
struct None {};
struct Bool {
  bool value;
};
struct Int {
  int64_t value;
};
struct Float {
  double value;
};
struct Str {
  StringId id;
};
struct Bytes {
  BytesId id;
};
struct LongInt {
  LongIntId id;
};
struct Marker {
  uint16_t id;
};
}  // namespace lit
using Literal = std::variant<lit::Ellipsis, lit::None, lit::Bool, lit::Int, lit::Float, lit::Str,
                             lit::Bytes, lit::LongInt, lit::Marker>;

struct ExprNode;
struct Stmt;
struct PreparedFunction;
struct CallArgs;
using Block = std::vector<Stmt>;

struct Keyword {
  Identifier key;
  Box<ExprNode> value;
};
struct SeqItem {
  bool starred = false;  // *x
  Box<ExprNode> value;
};
struct KwargItem {
  std::variant<Keyword, Box<ExprNode>> v;  // name=value, or the mapping of **mapping
};
struct DictItem {
  std::optional<Box<ExprNode>> key;  // absent for **mapping, the mapping then in `value`
  Box<ExprNode> value;
};

// Targets of unpacking stores. `Subscript` and `Attr` occur only as elements of tuple targets of
// assignments and for loops; their object and index are evaluated when the element is stored.
struct UnpackTarget;
namespace target {
struct Name {
  Identifier ident;
};
struct Tuple {
  std::vector<UnpackTarget> items;
  CodeRange position;
};
struct Starred {
  Identifier ident;
};
struct Subscript {
  Box<ExprNode> object;
  Box<ExprNode> index;
  CodeRange position;
};
struct Attr {
  Box<ExprNode> object;
  AttrName attr;
  CodeRange position;
};
}  // namespace target
struct UnpackTarget {
  std::variant<target::Name, target::Tuple, target::Starred, target::Subscript, target::Attr> v;
};

struct Comprehension {
  UnpackTarget target;
  Box<ExprNode> iter;
  std::vector<ExprNode> ifs;
};

struct FStringPart;
struct FormatSpecPart {
  enum class Kind : uint8_t { None, Static, Dynamic };
  Kind kind = Kind::None;
  uint64_t packed = 0;             // Static
  std::vector<FStringPart> parts;  // Dynamic
};
struct FStringPart {
  bool is_literal = true;
  StringId literal{0};                // literal text
  std::optional<Box<ExprNode>> expr;  // present for an interpolation
  uint8_t conversion = 0;             // 0 none, 1 !s, 2 !r, 3 !a
  FormatSpecPart spec;
  std::optional<StringId> debug_text;
};

struct RawParam {
  StringId name{0};
  std::optional<Box<ExprNode>> default_value;
};
struct RawSignature {
  std::vector<RawParam> posonly;
  std::vector<RawParam> args;
  std::optional<StringId> var_args;
  std::vector<RawParam> kwonly;
  std::optional<StringId> var_kwargs;
};

// The parameter description the compiler copies into function objects.
struct Signature {
  std::optional<std::vector<StringId>> posonly;
  std::optional<std::vector<StringId>> args;
  std::optional<std::vector<StringId>> kwonly;
  // Per keyword-only parameter: the index of its default among the keyword-only defaults.
  std::optional<std::vector<std::optional<uint32_t>>> kwonly_default_index;
  std::optional<StringId> var_args;
  std::optional<StringId> var_kwargs;
  uint64_t posonly_defaults = 0;  // positional-only parameters with a default
  uint64_t arg_defaults = 0;      // positional parameters with a default
  // The binding shape, computed by the virtual machine on the first call.
  mutable uint8_t flags = 0;
};

struct Callee {
  bool is_builtin = false;
  Identifier name;  // !is_builtin
  Value builtin;    // is_builtin
};

namespace ex {
struct Constant {
  Literal value;
};
struct Builtin {
  Value value;
};
struct Name {
  Identifier ident;
};
struct Call {
  Callee callee;
  Box<CallArgs> args;
};
struct CallAttr {
  Box<ExprNode> object;
  AttrName attr;
  Box<CallArgs> args;
};
struct CallIndirect {
  Box<ExprNode> callee;
  Box<CallArgs> args;
};
struct Attribute {
  Box<ExprNode> object;
  AttrName attr;
};
struct BinOp {
  Box<ExprNode> left;
  Operator op;
  Box<ExprNode> right;
};
struct Compare {
  Box<ExprNode> left;
  CmpOperator op;
  Box<ExprNode> right;
};
struct CompareChain {
  Box<ExprNode> left;
  std::vector<std::pair<CmpOperator, ExprNode>> comparisons;
};
struct List {
  std::vector<SeqItem> items;
};
struct Tuple {
  std::vector<SeqItem> items;
};
struct Subscript {
  Box<ExprNode> object;
  Box<ExprNode> index;
};
struct Slice {
  std::optional<Box<ExprNode>> lower, upper, step;
};
struct Dict {
  std::vector<DictItem> items;
};
struct Set {
  std::vector<SeqItem> items;
};
struct Not {
  Box<ExprNode> operand;
};
struct USub {
  Box<ExprNode> operand;
};
struct UAdd {
  Box<ExprNode> operand;
};
struct Invert {
  Box<ExprNode> operand;
};
struct Await {
  Box<ExprNode> operand;
};
struct JoinedStr {
  std::vector<FStringPart> parts;
};
struct IfExp {
  Box<ExprNode> test, body, orelse;
};
struct ListComp {
  Box<ExprNode> element;
  std::vector<Comprehension> generators;
  std::vector<NamespaceId> captured_slots;
};
struct SetComp {
  Box<ExprNode> element;
  std::vector<Comprehension> generators;
  std::vector<NamespaceId> captured_slots;
};
struct DictComp {
  Box<ExprNode> key, value;
  std::vector<Comprehension> generators;
  std::vector<NamespaceId> captured_slots;
};
struct LambdaRaw {
  RawSignature signature;
  Box<ExprNode> body;
  StringId name{0};
};
struct Lambda {
  Box<PreparedFunction> function;
};
struct NamedExpr {
  Identifier target;
  Box<ExprNode> value;
};
}  // namespace ex

// The variant's index is the node kind number the compiler dispatches on.
using Expr =
    std::variant<ex::Constant, ex::Builtin, ex::Name, ex::Call, ex::CallAttr, ex::CallIndirect,
                 ex::Attribute, ex::BinOp, ex::Compare, ex::CompareChain, ex::List, ex::Tuple,
                 ex::Subscript, ex::Slice, ex::Dict, ex::Set, ex::Not, ex::USub, ex::UAdd,
                 ex::Invert, ex::Await, ex::JoinedStr, ex::IfExp, ex::ListComp, ex::SetComp,
                 ex::DictComp, ex::LambdaRaw, ex::Lambda, ex::NamedExpr>;

struct ExprNode {
  Expr expr;
  CodeRange position;
};

// Argument lists of calls, in their seven shapes (the variant index is the shape number).
namespace args {
struct Empty {};
struct One {
  Box<ExprNode> arg;
};
struct Two {
  Box<ExprNode> first, second;
};
struct Args {
  std::vector<ExprNode> args;  // three or more
};
struct Kwargs {
  std::vector<Keyword> kwargs;
};
struct ArgsKwargs {
  std::optional<std::vector<ExprNode>> args;
  std::optional<std::vector<Keyword>> kwargs;
  std::optional<Box<ExprNode>> var_args;
  std::optional<Box<ExprNode>> var_kwargs;
};
struct Generalized {
  std::vector<SeqItem> args;
  std::vector<KwargItem> kwargs;
};
}  // namespace args
struct CallArgs {
  std::variant<args::Empty, args::One, args::Two, args::Args, args::Kwargs, args::ArgsKwargs,
               args::Generalized>
      v;
};

// One target of a chained assignment.
namespace assign {
struct Name {
  Identifier ident;
};
struct Subscript {
  Box<ExprNode> object;
  Box<ExprNode> index;
  CodeRange position;
};
struct Attr {
  Box<ExprNode> object;
  AttrName attr;
  CodeRange position;
};
struct Unpack {
  std::vector<UnpackTarget> items;
  CodeRange position;
};
}  // namespace assign
struct AssignTarget {
  std::variant<assign::Name, assign::Subscript, assign::Attr, assign::Unpack> v;
};

struct ExceptHandler {
  Block body;
  std::optional<Box<ExprNode>> type;
  std::optional<Identifier> name;
};
struct ImportName {
  Identifier binding;
  StringId module{0};
};
struct ImportFromName {
  StringId name{0};
  Identifier binding;
};

struct RawFunction {
  RawSignature signature;
  Block body;
  Identifier name;
  bool is_async = false;
};

// One captured variable of a function: where the enclosing scope holds its cell.
struct ClosureSource {
  bool from_comprehension = false;
  NamespaceId slot = 0;
  friend bool operator==(const ClosureSource&, const ClosureSource&) = default;
};

struct PreparedFunction {
  Block body;
  std::vector<ClosureSource> closure_sources;
  std::vector<NamespaceId> free_slots;
  std::vector<NamespaceId> cell_slots;
  std::vector<std::optional<uint32_t>> cell_param_indexes;
  std::vector<ExprNode> defaults;
  Signature signature;
  Identifier name;
  uint32_t namespace_size = 0;
  bool is_async = false;
};

// A function or class body: raw before preparation, prepared after.
using FunctionPayload = std::variant<RawFunction, Box<PreparedFunction>>;

namespace st {
struct Pass {};
struct Expr {
  ExprNode value;
};
struct Return {
  std::optional<Box<ExprNode>> value;
};
struct Raise {
  std::optional<Box<ExprNode>> exc;
};
struct Assert {
  ExprNode test;
  std::optional<Box<ExprNode>> msg;
};
struct Assign {
  Identifier target;
  ExprNode value;
};
struct AssignUnpack {
  CodeRange position;
  std::vector<UnpackTarget> targets;
  ExprNode value;
};
struct AugAssign {
  Identifier target;
  Operator op;
  ExprNode value;
};
struct AugAssignSubscript {
  CodeRange position;
  ExprNode object, index;
  Operator op;
  ExprNode value;
};
struct AssignSubscript {
  CodeRange position;
  ExprNode object, index, value;
};
struct AugAssignAttr {
  CodeRange position;
  ExprNode object;
  AttrName attr;
  Operator op;
  ExprNode value;
};
struct AssignAttr {
  CodeRange position;
  ExprNode object;
  AttrName attr;
  ExprNode value;
};
struct AssignChain {
  std::vector<AssignTarget> targets;
  ExprNode value;
};
struct For {
  UnpackTarget target;
  ExprNode iter;
  Block body, orelse;
};
struct While {
  ExprNode test;
  Block body, orelse;
};
struct Break {
  CodeRange position;
};
struct Continue {
  CodeRange position;
};
struct If {
  ExprNode test;
  Block body, orelse;
};
struct FunctionDef {
  FunctionPayload function;
  std::vector<ExprNode> decorators;
};
struct ClassDef {
  CodeRange position;
  Identifier name;
  FunctionPayload body;
  std::vector<Identifier> members;
  std::vector<ExprNode> decorators;
};
struct Global {
  CodeRange position;
  std::vector<StringId> names;
};
struct Nonlocal {
  CodeRange position;
  std::vector<StringId> names;
};
struct Try {
  Block body;
  std::vector<ExceptHandler> handlers;
  Block orelse, finalbody;
};
struct With {
  CodeRange position;
  ExprNode context;
  std::optional<UnpackTarget> target;
  Block body;
};
struct Import {
  std::vector<ImportName> names;
};
struct ImportFrom {
  CodeRange position;
  StringId module{0};
  std::vector<ImportFromName> names;
};
}  // namespace st

struct Stmt {
  std::variant<st::Pass, st::Expr, st::Return, st::Raise, st::Assert, st::Assign, st::AssignUnpack,
               st::AugAssign, st::AugAssignSubscript, st::AssignSubscript, st::AugAssignAttr,
               st::AssignAttr, st::AssignChain, st::For, st::While, st::Break, st::Continue, st::If,
               st::FunctionDef, st::ClassDef, st::Global, st::Nonlocal, st::Try, st::With,
               st::Import, st::ImportFrom>
      v;
};

// A deep copy of an expression (the copy shares nothing with the source).
inline ExprNode clone_expr(const ExprNode& e) { return e; }

}  // namespace qor::interp
