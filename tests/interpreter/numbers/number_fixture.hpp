#pragma once
// A small world for number tests: a heap with a memory limit, builders of argument values, the
// Python spelling of a value (so that one table row drives both this interpreter and python3),
// and the rendering of a result or error in the form python3 prints it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/builtins/int_text.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp::testing {

inline ResourceLimits number_limits() {
  ResourceLimits limits;
  limits.max_memory = 50'000'000;
  return limits;
}

struct NumberWorld {
  Heap heap{number_limits()};
  GmpAccountScope gmp = heap.bind_gmp();
  Interns interns;
  std::vector<Value> owned;  // released at the end

  ~NumberWorld() {
    for (Value v : owned) heap.release(v);
  }

  Value keep(Value v) {
    if (v.is_ref()) owned.push_back(v);
    return v;
  }
  Value i(int64_t n) { return Value::from_int(n); }
  Value f(double d) { return Value::from_float(d); }
  Value b(bool x) { return Value::from_bool(x); }
  Value none() { return Value::none(); }
  Value str(std::string_view text) {
    return keep(Value::ref(*heap.alloc(HeapData{StrData{std::string(text), 0}})));
  }
  Value interned(std::string_view text) { return Value::intern_string(interns.intern(text)); }
  Value bytes(std::string_view content) {
    std::vector<uint8_t> v(content.begin(), content.end());
    return keep(Value::ref(*heap.alloc(HeapData{BytesData{std::move(v), 0}})));
  }
  Value big(std::string_view decimal) {
    return keep(Value::ref(*heap.alloc(HeapData{LongIntData{*BigInt::from_decimal(decimal)}})));
  }
  Value interned_big(std::string_view decimal) {
    return Value::intern_long_int(interns.add_long_int(*BigInt::from_decimal(decimal), 0));
  }
  Value list() { return keep(Value::ref(*heap.alloc(HeapData{ListData{}}))); }

  // The value as a Python expression.
  std::string python(const Value& v) {
    switch (v.kind()) {
      case ValueKind::Undefined:
        return "";
      case ValueKind::None:
        return "None";
      case ValueKind::Bool:
        return v.as_bool() ? "True" : "False";
      case ValueKind::Int:
        return std::to_string(v.as_int());
      case ValueKind::Float: {
        double d = v.as_float();
        if (std::isnan(d)) return std::signbit(d) ? "-float('nan')" : "float('nan')";
        if (std::isinf(d)) return d < 0 ? "-float('inf')" : "float('inf')";
        return float_repr(d);
      }
      case ValueKind::InternString:
        return str_repr(interns.get_str(v.as_string_id()));
      case ValueKind::InternLongInt:
        return interns.get_long_int(v.as_long_int_id()).to_decimal();
      case ValueKind::Ref: {
        const HeapData& d = heap.get(v.as_ref());
        if (auto* s = std::get_if<StrData>(&d)) return str_repr(s->text);
        if (auto* s = std::get_if<BytesData>(&d)) {
          std::string out;
          append_bytes_repr(out, s->bytes);
          return out;
        }
        if (auto* s = std::get_if<LongIntData>(&d)) return "(" + s->value.to_decimal() + ")";
        if (std::holds_alternative<ListData>(d)) return "[]";
        break;
      }
      default:
        break;
    }
    return v.fmt_debug();
  }

  std::string call_text(std::string_view fn, std::initializer_list<Value> args) {
    std::string out = std::string(fn) + "(";
    bool first = true;
    for (const Value& a : args) {
      if (a.is_undefined()) continue;
      if (!first) out += ", ";
      out += python(a);
      first = false;
    }
    return out + ")";
  }

  // A result as python3's repr prints it, or "Kind: message".
  std::string render(const std::expected<Value, RunError>& r) {
    if (!r)
      return fmt::format("{}: {}", exception_kind_name(r.error().exc_type()), r.error().message());
    const Value& v = *r;
    if (v.is(ValueKind::Float)) return float_repr(v.as_float());
    if (v.is_ref()) {
      if (auto* t = std::get_if<TupleData>(&heap.get(v.as_ref()))) {
        std::string out = "(";
        for (std::size_t k = 0; k < t->items.size(); ++k) {
          if (k) out += ", ";
          out += render(t->items[k]);
        }
        return out + (t->items.size() == 1 ? ",)" : ")");
      }
      if (std::holds_alternative<LongIntData>(heap.get(v.as_ref()))) {
        auto text = int_decimal_text(heap, interns, v);
        return text ? *text : render(std::unexpected(std::move(text.error())));
      }
    }
    return python(v);
  }
};

// python3 evaluates each expression (one a line) and prints its repr or "Kind: message";
// ZeroDivisionError texts are those of this interpreter ("division by zero" and, for powers,
// "zero to a negative power"), the newer texts that replace 3.11's.
inline std::vector<std::string> python_results(const std::vector<std::string>& exprs) {
  std::string input;
  for (auto& e : exprs) input += e + "\n";
  auto out = python_lines(R"PY(
import sys, datetime
for line in sys.stdin:
    expr = line.rstrip("\n")
    try:
        r = repr(eval(expr))
    except ZeroDivisionError as e:
        r = "ZeroDivisionError: " + ("zero to a negative power" if expr.startswith("pow(") else "division by zero")
    except Exception as e:
        r = "%s: %s" % (type(e).__name__, e)
    print(r)
)PY",
                          input, "PYTHONIOENCODING=utf-8");
  EXPECT_EQ(out.size(), exprs.size());
  return out;
}

// One table row: its Python call and this interpreter's result.
struct Case {
  std::string python;
  std::string ours;
};

// Compares every row with python3 (one subprocess for the table).
inline void expect_cpython(const std::vector<Case>& cases) {
  std::vector<std::string> exprs;
  for (auto& c : cases) exprs.push_back(c.python);
  auto theirs = python_results(exprs);
  ASSERT_EQ(theirs.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(cases[k].ours, theirs[k]) << cases[k].python;
}

}  // namespace qor::interp::testing
