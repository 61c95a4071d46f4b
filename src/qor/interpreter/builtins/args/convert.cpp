/*
 * Turns argument values into what native bodies work with: 64-bit integers, str arguments, time
 * zone data and the split of a pack into one or two values. Ownership differs between them. The
 * integer and time zone conversions only borrow their input, while the str conversions take it
 * over and release it on a mismatch, and the split consumes the whole pack.
 */
#include "qor/interpreter/builtins/args/convert.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {
// Bool counts as an integer here, which is how True ends up as 1 in index_to_isize.
bool is_int_like(Value v, const Heap& heap) {
  switch (v.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::InternLongInt:
      return true;
    case ValueKind::Ref:
      return std::holds_alternative<LongIntData>(heap.get(v.as_ref()));
    default:
      return false;
  }
}
}  // namespace

// Borrows v and returns a value the caller must release: an integer is cloned, an instance yields
// the result of its __index__. An empty optional means that v offers no integer, and the caller
// words that error.
std::expected<std::optional<Value>, RunError> index_protocol(Value v, const ArgConvertContext& cx) {
  if (is_int_like(v, cx.heap)) return cx.heap.clone_value(v);
  if (!v.is_ref() || !std::holds_alternative<InstanceData>(cx.heap.get(v.as_ref()))) {
    return std::nullopt;
  }
  auto r =
      instance_get_attr_slot(cx.heap, v.as_ref(), "__index__", std::nullopt, cx.interns, cx.call);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::nullopt;
  Value result = **r;
  if (is_int_like(result, cx.heap)) return result;
  // The type name is taken while result is still held, since reading it may need the heap object.
  std::string type = result.type_name(cx.heap, cx.interns);
  cx.heap.release(result);
  return std::unexpected(arg_type_error(fmt::format("__index__ returned non-int (type {})", type)));
}

std::expected<int64_t, RunError> index_to_isize(Value v, const ArgConvertContext& cx,
                                                OverflowErrorBuilder overflow) {
  if (v.is(ValueKind::Int)) return v.as_int();
  auto r = QOR_TRY(index_protocol(v, cx));
  if (!r) {
    return std::unexpected(arg_type_error(fmt::format(
        "'{}' object cannot be interpreted as an integer", v.type_name(cx.heap, cx.interns))));
  }
  Value n = *r;
  switch (n.kind()) {
    case ValueKind::Bool:
      return n.as_bool() ? 1 : 0;
    case ValueKind::Int:
      return n.as_int();
    case ValueKind::InternLongInt: {
      if (auto x = cx.interns.get_long_int(n.as_long_int_id()).to_int64()) return *x;
      return std::unexpected(overflow());
    }
    case ValueKind::Ref: {
      // The number is copied out before the release, which may free the big integer. A value such
      // as 2**63, one above the int64_t maximum, gives nothing and ends in the caller's overflow
      // error.
      std::optional<int64_t> x = std::get<LongIntData>(cx.heap.get(n.as_ref())).value.to_int64();
      cx.heap.release(n);
      if (x) return *x;
      return std::unexpected(overflow());
    }
    default:
      break;
  }
  // index_protocol returns only values that pass is_int_like, and its four kinds are all handled
  // above.
  throw InternalFault("py_index_impl validated the result is an int");
}

std::string_view StrArg::text(const Heap& heap, const Interns& interns) const {
  if (value.is(ValueKind::InternString)) return interns.get_str(value.as_string_id());
  // Relies on the value being a str, which both functions that build a StrArg here check first.
  // The view is tied to the heap object behind the value.
  return std::get<StrData>(heap.get(value.as_ref())).text;
}

// Takes over v: on a mismatch it is released, so the caller must not use it again.
std::optional<StrArg> value_as_str_arg(Value v, Heap& heap) {
  if (v.is(ValueKind::InternString)) return StrArg{v};
  if (v.is_ref() && std::holds_alternative<StrData>(heap.get(v.as_ref()))) return StrArg{v};
  heap.release(v);
  return std::nullopt;
}

std::expected<StrArg, RunError> StrArg::from_arg(Value v, Heap& heap, const Interns& interns,
                                                 const ArgLocator& where) {
  // The type name is read before the value can be released.
  bool is_str = v.is(ValueKind::InternString) ||
                (v.is_ref() && std::holds_alternative<StrData>(heap.get(v.as_ref())));
  if (is_str) return StrArg{v};
  // None is reported by the word itself, other values by their type name, read before the release.
  std::string type =
      v.is(ValueKind::None) ? std::string("None") : v.arg_type(heap).write_name(heap, interns);
  heap.release(v);
  switch (where.kind) {
    case ArgLocator::Kind::Unnamed:
      return std::unexpected(expected_type_error(type));
    case ArgLocator::Kind::ByPosition:
      return std::unexpected(arg_type_error_pos(where.callable, where.position, "str", type));
    case ArgLocator::Kind::ByName:
      return std::unexpected(arg_type_error_named(where.callable, where.param, "str", type));
  }
  throw InternalFault("str_arg_from_arg: unknown locator");
}

std::expected<std::optional<TzinfoArg>, RunError> tzinfo_arg(Value v, const Heap& heap,
                                                             const Interns& interns) {
  if (v.is(ValueKind::None)) return std::nullopt;
  if (v.is_ref()) {
    if (const auto* tz = std::get_if<TimeZoneData>(&heap.get(v.as_ref()))) {
      // The name is copied, but the reference is handed on without a clone, so the caller must
      // keep v alive while using it.
      return TzinfoArg{tz->offset_seconds,
                       tz->name ? std::optional<std::string>(*tz->name) : std::nullopt, v.as_ref()};
    }
  }
  return std::unexpected(arg_type_error(
      fmt::format("tzinfo argument must be None or of a tzinfo subclass, not type '{}'",
                  v.arg_type(heap).write_name(heap, interns))));
}

std::expected<std::pair<Value, std::optional<Value>>, RunError> ArgValues::one_or_two(
    ArgValues&& args, std::string_view name, Heap& heap) {
  switch (args.form()) {
    case ArgValues::Form::One: {
      Value a = args.first();
      // Clearing the pack releases nothing: the values copied out now belong to the result.
      args = ArgValues();
      return std::pair<Value, std::optional<Value>>{a, std::nullopt};
    }
    case ArgValues::Form::Two: {
      Value a = args.first(), b = args.second();
      args = ArgValues();
      return std::pair<Value, std::optional<Value>>{a, b};
    }
    case ArgValues::Form::ArgsKwargs:
      // A vector of one or two values without keywords is the same call as the inline forms.
      if (args.keyword_count() == 0 && (args.vector().size() == 1 || args.vector().size() == 2)) {
        Value a = args.vector()[0];
        std::optional<Value> b;
        if (args.vector().size() == 2) b = args.vector()[1];
        args = ArgValues();
        return std::pair<Value, std::optional<Value>>{a, b};
      }
      break;
    default:
      break;
  }
  // Both counts are read first because release leaves the pack empty.
  std::size_t n = args.positional_count();
  std::size_t k = args.keyword_count();
  args.release(heap);
  // No positional value with one keyword reports too few arguments; one value with one keyword
  // reports the keyword; three values report too many, with or without keywords.
  if (n == 0) return std::unexpected(too_few_args_error(name, 1, 0));
  if (k > 0 && n <= 2) return std::unexpected(no_keyword_args_error(name));
  return std::unexpected(too_many_args_error(name, 2, n));
}

}  // namespace qor::interp
