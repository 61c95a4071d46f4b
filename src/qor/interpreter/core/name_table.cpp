/*
 * Resolves a bare name to the builtin function, type or exception class it denotes, and builds two
 * kinds of error for callers. The names sit in one table that is written in readable groups,
 * sorted during compilation and then searched by bisection, so a lookup allocates nothing and
 * needs no start-up step. The sort and the search each spell out the same ordering, length first
 * and then text, and the two must stay in step.
 */
#include "qor/interpreter/core/name_table.hpp"

#include <fmt/format.h>

#include <array>

namespace qor::interp {

namespace {

struct NameEntry {
  std::string_view name;
  Builtins builtin;
};

// These three shorten the table rows by wrapping a function, a type kind or an exception kind into
// the one `Builtins` form that a lookup returns.
constexpr Builtins fn(BuiltinFunction f) { return Builtins::of_function(f); }
constexpr Builtins ty(TypeKind k) { return Builtins::of_type(Type::of(k)); }
constexpr Builtins ex(ExcType e) { return Builtins::of_exc_type(e); }

using BF = BuiltinFunction;
using TK = TypeKind;
using ET = ExcType;

// Sorted by (length, text) so a lookup narrows by length first and then compares content.
constexpr auto kTable = [] {
  // The size is written by hand and must equal the number of rows, so adding a name means raising
  // it too. Row order is free because of the sort below. Dotted entries match only as whole texts:
  // "json.JSONDecodeError" is found, "JSONDecodeError" alone is not.
  std::array<NameEntry, 86> t = {{
      {"abs", fn(BF::Abs)},
      {"all", fn(BF::All)},
      {"any", fn(BF::Any)},
      {"bin", fn(BF::Bin)},
      {"chr", fn(BF::Chr)},
      {"divmod", fn(BF::Divmod)},
      {"enumerate", fn(BF::Enumerate)},
      {"filter", fn(BF::Filter)},
      {"getattr", fn(BF::Getattr)},
      {"hasattr", fn(BF::Hasattr)},
      {"hash", fn(BF::Hash)},
      {"hex", fn(BF::Hex)},
      {"id", fn(BF::Id)},
      {"isinstance", fn(BF::Isinstance)},
      {"len", fn(BF::Len)},
      {"map", fn(BF::Map)},
      {"max", fn(BF::Max)},
      {"min", fn(BF::Min)},
      {"next", fn(BF::Next)},
      {"oct", fn(BF::Oct)},
      {"open", fn(BF::Open)},
      {"ord", fn(BF::Ord)},
      {"pow", fn(BF::Pow)},
      {"print", fn(BF::Print)},
      {"repr", fn(BF::Repr)},
      {"reversed", fn(BF::Reversed)},
      {"round", fn(BF::Round)},
      {"setattr", fn(BF::Setattr)},
      {"sorted", fn(BF::Sorted)},
      {"sum", fn(BF::Sum)},
      {"type", fn(BF::Type)},
      {"zip", fn(BF::Zip)},
      {"object.__setattr__", fn(BF::ObjectSetattr)},
      {"bool", ty(TK::Bool)},
      {"int", ty(TK::Int)},
      {"float", ty(TK::Float)},
      {"str", ty(TK::Str)},
      {"bytes", ty(TK::Bytes)},
      {"list", ty(TK::List)},
      {"tuple", ty(TK::Tuple)},
      {"dict", ty(TK::Dict)},
      {"set", ty(TK::Set)},
      {"frozenset", ty(TK::FrozenSet)},
      {"range", ty(TK::Range)},
      {"slice", ty(TK::Slice)},
      {"object", ty(TK::Object)},
      {"property", ty(TK::Property)},
      {"iter", ty(TK::Iterator)},
      {"BaseException", ex(ET::BaseException)},
      {"Exception", ex(ET::Exception)},
      {"SystemExit", ex(ET::SystemExit)},
      {"KeyboardInterrupt", ex(ET::KeyboardInterrupt)},
      {"ArithmeticError", ex(ET::ArithmeticError)},
      {"OverflowError", ex(ET::OverflowError)},
      {"ZeroDivisionError", ex(ET::ZeroDivisionError)},
      {"LookupError", ex(ET::LookupError)},
      {"IndexError", ex(ET::IndexError)},
      {"KeyError", ex(ET::KeyError)},
      {"RuntimeError", ex(ET::RuntimeError)},
      {"NotImplementedError", ex(ET::NotImplementedError)},
      {"RecursionError", ex(ET::RecursionError)},
      {"AttributeError", ex(ET::AttributeError)},
      {"FrozenInstanceError", ex(ET::FrozenInstanceError)},
      {"NameError", ex(ET::NameError)},
      {"UnboundLocalError", ex(ET::UnboundLocalError)},
      {"ValueError", ex(ET::ValueError)},
      {"UnicodeDecodeError", ex(ET::UnicodeDecodeError)},
      {"UnicodeEncodeError", ex(ET::UnicodeEncodeError)},
      {"json.JSONDecodeError", ex(ET::JsonDecodeError)},
      {"ImportError", ex(ET::ImportError)},
      {"ModuleNotFoundError", ex(ET::ModuleNotFoundError)},
      {"OSError", ex(ET::OSError)},
      {"FileNotFoundError", ex(ET::FileNotFoundError)},
      {"FileExistsError", ex(ET::FileExistsError)},
      {"IsADirectoryError", ex(ET::IsADirectoryError)},
      {"NotADirectoryError", ex(ET::NotADirectoryError)},
      {"PermissionError", ex(ET::PermissionError)},
      {"io.UnsupportedOperation", ex(ET::UnsupportedOperation)},
      {"TimeoutError", ex(ET::TimeoutError)},
      {"AssertionError", ex(ET::AssertionError)},
      {"MemoryError", ex(ET::MemoryError)},
      {"StopIteration", ex(ET::StopIteration)},
      {"SyntaxError", ex(ET::SyntaxError)},
      {"TypeError", ex(ET::TypeError)},
      {"re.PatternError", ex(ET::RePatternError)},
      {"binascii.Error", ex(ET::BinasciiError)},
  }};
  // Insertion sort: the table is small and this runs at compile time.
  for (std::size_t i = 1; i < t.size(); ++i) {
    // Rows before `i` are already in order; row `i` sinks left until its neighbour is no greater.
    // "id", the only two-letter name, ends up at index 0, ahead of "abs".
    for (std::size_t j = i; j > 0; --j) {
      const auto& a = t[j - 1].name;
      const auto& b = t[j].name;
      if (a.size() < b.size() || (a.size() == b.size() && a <= b)) break;
      std::swap(t[j - 1], t[j]);
    }
  }
  return t;
}();

// Must order names exactly as the sort's break condition does, or the bisection would miss entries
// that are present.
constexpr bool less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

// A lower-bound search: `lo` ends at the first entry not less than `name`, and one equality test
// then decides.
std::optional<Builtins> builtins::builtin_from_name(std::string_view name) {
  std::size_t lo = 0, hi = kTable.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (less(kTable[mid].name, name)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The bounds test matters for a name that sorts after the whole table, such as one of 24
  // characters, where `lo` ends at 86. A one-letter name ends at 0, on "id", and fails the
  // comparison.
  if (lo < kTable.size() && kTable[lo].name == name) return kTable[lo].builtin;
  return std::nullopt;
}

RunError namedtuple_defaults_error() {
  return RunError::exc(ExcType::TypeError, "Got more default values than field names");
}

// Returns the error as a value and throws nothing. A count of 1 gives "not enough values to unpack
// (expected 2, got 1)", a count of 3 the "too many" text.
std::expected<void, RunError> unpack_two_error(std::size_t count) {
  if (count == 2) return {};
  if (count < 2) {
    return std::unexpected(
        RunError::exc(ExcType::ValueError,
                      fmt::format("not enough values to unpack (expected 2, got {})", count)));
  }
  return std::unexpected(RunError::exc(
      ExcType::ValueError, fmt::format("too many values to unpack (expected 2, got {})", count)));
}

}  // namespace qor::interp
