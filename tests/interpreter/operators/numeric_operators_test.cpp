// Numeric operators against CPython: every operator over a table of boundary operands is
// evaluated here and by python3, and the two transcripts must match line for line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/operators.hpp"

namespace qor::interp {
namespace {

// The text and the value must denote the same number, since each transcript is built from one of
// them. The text is pasted between double quotes in the Python script, so it may hold single
// quotes, as float('nan') does, but no double quotes.
struct Operand {
  std::string python;  // the operand as a Python expression
  Value value;
};

// Both the parse and the allocation are dereferenced without a check, so the text must be a valid
// decimal integer and the heap must have room. The caller owns the returned reference and releases
// it.
Value big(Heap& heap, const char* decimal) {
  auto b = BigInt::from_decimal(decimal);
  auto id = heap.alloc(HeapData{LongIntData{std::move(*b)}});
  return Value::ref(*id);
}

// The order here fixes the order of lines in both transcripts. With 19 operands, 12 binary
// operators give 12 * 19 * 19 = 4332 lines and 3 unary ones add 57. 2**53+1 is the first integer a
// double cannot hold, and 2**64 and the 10**30 pair lie outside int64_t, so they live on the heap.
std::vector<Operand> boundary_operands(Heap& heap) {
  return {
      {"0", Value::from_int(0)},
      {"1", Value::from_int(1)},
      {"-1", Value::from_int(-1)},
      {"2**31", Value::from_int(int64_t{1} << 31)},
      {"-2**31", Value::from_int(-(int64_t{1} << 31))},
      {"2**53+1", Value::from_int((int64_t{1} << 53) + 1)},
      {"-(2**53+1)", Value::from_int(-((int64_t{1} << 53) + 1))},
      {"2**63-1", Value::from_int(INT64_MAX)},
      {"-(2**63-1)", Value::from_int(-INT64_MAX)},
      {"-2**63", Value::from_int(INT64_MIN)},
      {"2**64", big(heap, "18446744073709551616")},
      {"10**30", big(heap, "1000000000000000000000000000000")},
      {"-10**30", big(heap, "-1000000000000000000000000000000")},
      {"True", Value::from_bool(true)},
      {"False", Value::from_bool(false)},
      {"0.5", Value::from_float(0.5)},
      {"-0.0", Value::from_float(-0.0)},
      {"float('nan')", Value::from_float(NAN)},
      {"float('inf')", Value::from_float(INFINITY)},
  };
}

std::string render(const Heap& heap, const OpResult& r) {
  // Errors take the same "Type: message" shape that text() prints in the script, so failures are
  // compared by wording as well as by type.
  if (!r)
    return fmt::format("{}: {}", exception_kind_name(r.error().exc_type()), r.error().message());
  const Value& v = *r;
  switch (v.kind()) {
    case ValueKind::Bool:
      return v.as_bool() ? "True" : "False";
    case ValueKind::Int:
      return std::to_string(v.as_int());
    case ValueKind::Float:
      return float_repr(v.as_float());
    case ValueKind::Ref:
      // std::get throws if the reference is to anything but a LongIntData, so a heap result here
      // has to be a big integer. It reads the heap, so the result must still be live.
      return std::get<LongIntData>(heap.get(v.as_ref())).value.to_decimal();
    default:
      return v.fmt_debug();
  }
}

std::string run_python(const std::string& script) {
  std::string path = ::testing::TempDir() + "numeric_operators_reference.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 opens it.
  std::ofstream(path) << script;
  std::string out;
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and yields its exit status, which is non-zero if the script dies on
  // an uncaught exception. The check does not stop the test, so the partial output is still
  // returned.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Has to equal LIMIT in the script, which prints the number in its MemoryError lines and uses it
// to predict which results are refused.
constexpr std::size_t kLimit = 10'000'000;

// The reference: CPython's results, with the behaviours where this interpreter deliberately
// differs rewritten to what it gives (each rewrite is one branch of `expected`).
constexpr const char* kReference = R"PY(
import math
LIMIT = 10_000_000
def small(x): return isinstance(x, int) and -2**63 <= x < 2**63
def isbig(x): return isinstance(x, int) and not isinstance(x, bool) and not small(x)
def mem(n): return "MemoryError: memory limit exceeded: %d bytes > %d bytes" % (min(n, 2**64 - 1), LIMIT)
def text(f):
    try:
        r = f()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
    if isinstance(r, complex):
        return "nan"  # a negative base with a fractional exponent has no real result here
    return repr(r)
def expected(sym, a, b):
    ints = isinstance(a, int) and isinstance(b, int)
    # Big integers and floats do not combine in // and %; a float base takes no big exponent.
    if sym in ("//", "%") and ((isbig(a) and isinstance(b, float)) or (isinstance(a, float) and isbig(b))):
        return "TypeError: unsupported operand type(s) for %s: '%s' and '%s'" % (sym, type(a).__name__, type(b).__name__)
    if sym == "**" and isinstance(a, float) and isbig(b):
        return "TypeError: unsupported operand type(s) for ** or pow(): 'float' and 'int'"
    if sym == "**" and ints and b > 0 and abs(a) >= 2:
        if b >= 2**64:
            return "OverflowError: exponent too large"
        est = (abs(a).bit_length() * b + 7) // 8 * 4
        if est > 100_000 and est > LIMIT:
            return mem(est)
    if sym == "<<" and ints and b >= 0 and a != 0:
        if b >= 2**64:
            return "OverflowError: Python int too large to convert to C ssize_t"
        est = (abs(a).bit_length() + b + 7) // 8
        if est > 100_000 and est > LIMIT:
            return mem(est)
    if sym == ">>" and ints and b >= 2**64:
        return "-1" if a < 0 else "0"
    r = text(lambda: eval("a %s b" % sym, {"a": a, "b": b}))
    if r.startswith("ZeroDivisionError"):
        return "ZeroDivisionError: " + ("zero to a negative power" if sym == "**" else "division by zero")
    return r
ops = ["+", "-", "*", "/", "//", "%", "**", "<<", ">>", "&", "|", "^"]
operands = [OPERANDS]
for sym in ops:
    for a in operands:
        for b in operands:
            print(expected(sym, eval(a), eval(b)))
for sym in ["-", "+", "~"]:
    for a in operands:
        print(text(lambda: eval(sym + "(" + a + ")")))
)PY";

TEST(NumericOperators, BoundaryTableMatchesCPython) {
  ResourceLimits limits;
  limits.max_memory = kLimit;
  Heap heap(limits);
  auto gmp = heap.bind_gmp();
  Interns interns;
  auto operands = boundary_operands(heap);
  std::string list;
  for (auto& o : operands) list += "\"" + o.python + "\", ";
  std::string script = kReference;
  // The search is case-sensitive, so the lowercase "operands" in the script is passed over and the
  // 8 characters of the placeholder are replaced. Python accepts the trailing comma that the list
  // ends with.
  script.replace(script.find("OPERANDS"), 8, list);

  // Same order as `ops` in the script; results are paired by position alone, so a new operator
  // goes in the same place in both.
  const BinaryOp ops[] = {BinaryOp::Add,      BinaryOp::Sub, BinaryOp::Mul, BinaryOp::TrueDiv,
                          BinaryOp::FloorDiv, BinaryOp::Mod, BinaryOp::Pow, BinaryOp::LShift,
                          BinaryOp::RShift,   BinaryOp::And, BinaryOp::Or,  BinaryOp::Xor};
  std::vector<std::string> labels, ours;
  for (BinaryOp op : ops)
    for (auto& a : operands)
      for (auto& b : operands) {
        // For 1 << 2**31 the script expects (1 + 2147483648 + 7) // 8 = 268435457 bytes, above the
        // limit, so this call must return a MemoryError with that number.
        auto r = binary_op(heap, interns, op, a.value, b.value);
        labels.push_back(fmt::format("{} {} {}", a.python, binary_op_text(op), b.python));
        ours.push_back(render(heap, r));
        // Released only after render has read it. Letting results pile up would count against the
        // heap's limit and could make later operations fail.
        if (r) heap.release(*r);
      }
  const UnaryOp unary[] = {UnaryOp::Neg, UnaryOp::Pos, UnaryOp::Invert};
  for (UnaryOp op : unary)
    for (auto& a : operands) {
      auto r = unary_op(heap, interns, op, a.value);
      labels.push_back(fmt::format("unary {} {}", static_cast<int>(op), a.python));
      ours.push_back(render(heap, r));
      if (r) heap.release(*r);
    }

  std::string reference = run_python(script);
  std::vector<std::string> theirs;
  // Keeps only text that ends in a newline; print ends each result with one, so no result is
  // dropped.
  for (std::size_t start = 0, end; (end = reference.find('\n', start)) != std::string::npos;
       start = end + 1)
    theirs.push_back(reference.substr(start, end - start));
  // Stops here on a mismatch, because the loop below indexes both vectors with one counter.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << labels[i];
  for (auto& o : operands) heap.release(o.value);
}

}  // namespace
}  // namespace qor::interp
