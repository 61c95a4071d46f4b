/*
 * Shared helpers that container methods use to identify a method name, unpack an argument pack and
 * convert an index argument. The argument checks consume the pack on both outcomes: on success the
 * values move to the caller, on failure they are released before the error is returned. Values are
 * plain handles whose counts are managed by hand, so a pack whose values were taken out is reset
 * to an empty one, leaving a single owner. The last two functions serve scans that compare with
 * `==`, which can run program code and recurse.
 */
#include "qor/interpreter/types/method_args.hpp"

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// The enumerators of StaticString are themselves interned ids, so the range test is what makes the
// cast valid. The upper end is exclusive.
std::optional<StaticString> static_method_name(const Value& name) {
  if (!name.is(ValueKind::InternString)) return std::nullopt;
  uint32_t id = raw(name.as_string_id());
  if (id < kFirstStaticString || id >= kFirstStaticString + kStaticStringCount) {
    return std::nullopt;
  }
  return static_cast<StaticString>(id);
}

// Gives an empty string when the value is no str, so an error text can be built in any case.
std::string method_name_text(const Heap& heap, const Interns& interns, const Value& name) {
  if (auto t = str_text(name, heap, interns)) return std::string(*t);
  return {};
}

RunError no_method_error(ContainerContext& cx, std::string_view type_name, const Value& name,
                         ArgValues&& args) {
  args.release(cx.heap);
  return no_attribute_error_owned(std::string(type_name),
                                  method_name_text(cx.heap, cx.interns, name));
}

// Takes over `first` and the pack. With `first` = s, an empty pack becomes (s), (a) becomes (s,
// a), and (a, b) goes through the general case to become the vector [s, a, b].
ArgValues prepend_arg(Value first, ArgValues&& args) {
  // The short forms stay inline, without the vectors of the general case.
  if (args.form() == ArgValues::Form::Empty) return ArgValues::one(first);
  if (args.form() == ArgValues::Form::One) {
    Value a = args.first();
    // `a` now carries the count, so the pack must forget it before the new pack takes it.
    args = ArgValues();
    return ArgValues::two(first, a);
  }
  auto [pos, kw] = split_args(std::move(args));
  // A keyword part can be present and still hold no pair; dropping it lets the short forms be used
  // here too.
  if (kw.size() == 0) {
    kw = KwargsValues();
    if (pos.empty()) return ArgValues::one(first);
    if (pos.size() == 1) return ArgValues::two(first, pos[0]);
  }
  pos.insert(pos.begin(), first);
  return ArgValues::args_kwargs(std::move(pos), std::move(kw));
}

std::expected<std::string, RunError> str_arg_to_owned(const Value& v, std::string_view name,
                                                      const Heap& heap, const Interns& interns) {
  if (auto t = str_text(v, heap, interns)) return std::string(*t);
  return std::unexpected(arg_type_error(fmt::format("{}: argument must be str", name)));
}

// Moves the counts out without changing them: afterwards the caller owns the positional values and
// the keyword part, and must release or pass on both.
std::pair<std::vector<Value>, KwargsValues> split_args(ArgValues&& args) {
  std::vector<Value> pos;
  KwargsValues kw;
  switch (args.form()) {
    case ArgValues::Form::Empty:
      break;
    case ArgValues::Form::One:
      pos.push_back(args.first());
      break;
    case ArgValues::Form::Two:
      pos.push_back(args.first());
      pos.push_back(args.second());
      break;
    case ArgValues::Form::Kwargs:
      kw = std::move(args.keywords());
      break;
    case ArgValues::Form::ArgsKwargs:
      pos = std::move(args.vector());
      kw = std::move(args.keywords());
      break;
  }
  // Resets the pack for the forms that were copied out by value as well, so it no longer refers to
  // what the result owns.
  args = ArgValues();
  return {std::move(pos), std::move(kw)};
}

void release_all(Heap& heap, std::vector<Value>& values) {
  for (Value& v : values) heap.release(v);
  values.clear();
}

std::expected<void, RunError> expect_no_args(ContainerContext& cx, ArgValues&& args,
                                             std::string_view name) {
  // The counts are read first because the release below consumes the pack. A keyword is reported
  // in preference to surplus positional values.
  std::size_t n = args.positional_count(), k = args.keyword_count();
  if (n == 0 && k == 0) {
    args.release(cx.heap);
    return {};
  }
  args.release(cx.heap);
  if (k > 0) return std::unexpected(no_keyword_args_error(name));
  return std::unexpected(
      arg_type_error(fmt::format("{}() takes no arguments ({} given)", name, n)));
}

std::expected<Value, RunError> expect_one_arg(ContainerContext& cx, ArgValues&& args,
                                              std::string_view name) {
  if (args.form() == ArgValues::Form::One) {
    Value v = args.first();
    args = ArgValues();
    return v;
  }
  // Keywords are left out of the count, so a call with one value and one keyword is reported as "1
  // given".
  std::size_t n = args.positional_count();
  args.release(cx.heap);
  return std::unexpected(arg_count_error(name, 1, n));
}

std::expected<std::vector<Value>, RunError> positional_only(ContainerContext& cx, ArgValues&& args,
                                                            std::string_view name) {
  if (args.keyword_count() > 0) {
    args.release(cx.heap);
    return std::unexpected(no_keyword_args_error(name));
  }
  auto [pos, kw] = split_args(std::move(args));
  // No pair is left at this point, but the part itself may still need its release.
  kw.release(cx.heap);
  return std::move(pos);
}

// index_protocol hands back a value of its own or nothing when `v` cannot serve as an index. Big
// ints saturate: 2**70 gives INT64_MAX and -2**70 gives INT64_MIN, which normalize_slice_bound
// then clamps to the length or to 0.
std::expected<int64_t, RunError> slice_index_arg(ContainerContext& cx, const Value& v) {
  auto r = QOR_TRY(index_protocol(v, cx.convert()));
  if (!r) {
    return std::unexpected(
        arg_type_error("slice indices must be integers or have an __index__ method"));
  }
  Value n = *r;
  switch (n.kind()) {
    case ValueKind::Bool:
      return n.as_bool() ? 1 : 0;
    case ValueKind::Int:
      return n.as_int();
    case ValueKind::InternLongInt: {
      const BigInt& b = cx.interns.get_long_int(n.as_long_int_id());
      if (auto x = b.to_int64()) return *x;
      return b.sign() < 0 ? INT64_MIN : INT64_MAX;
    }
    default: {
      // What remains is a big int on the heap. `b` points into that heap entry, so the result is
      // computed before `n` is released.
      const BigInt& b = std::get<LongIntData>(cx.heap.get(n.as_ref())).value;
      int64_t x = b.to_int64().value_or(b.sign() < 0 ? INT64_MIN : INT64_MAX);
      cx.heap.release(n);
      return x;
    }
  }
}

// With len 5, -2 gives 3, -9 gives 0 and 8 gives 5. Adding a non-negative length to a negative
// bound cannot overflow, even for INT64_MIN.
int64_t normalize_slice_bound(int64_t b, int64_t len) {
  if (b < 0) {
    b += len;
    return b < 0 ? 0 : b;
  }
  return b < len ? b : len;
}

// The level lasts as long as the returned guard, so the caller must keep it in a variable for the
// whole scan.
std::expected<RecursionGuard, RunError> enter_scan(ContainerContext& cx) {
  auto g = RecursionGuard::enter(cx.heap.tracker());
  if (!g) return std::unexpected(g.error().to_run_error());
  return std::move(*g);
}

// The identity test comes first, so a value that is not equal to itself still matches itself, and
// no `__eq__` runs for it. `x` is the left operand of the comparison.
std::expected<bool, RunError> items_match(ContainerContext& cx, const Value& x, const Value& item) {
  if (x.bits_equal(item)) return true;
  return cx.eq(x, item);
}

}  // namespace qor::interp
