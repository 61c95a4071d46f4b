// Argument conversions, result building and the reverse search shared by the str methods.

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/str/split_pieces.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp::str_detail {

// The match must lie wholly inside the first `end` bytes, not just start there. Looking for "ab"
// in "abab" with `end` 3 searches "aba" and gives 0, since the later match would finish at byte 4.
std::size_t rfind_bytes(std::string_view hay, std::string_view needle, std::size_t end) {
  if (end > hay.size()) end = hay.size();
  if (needle.size() > end) return std::string_view::npos;
  // An empty needle matches at the clamped end, so `end` 9 on a text of four bytes gives 4.
  if (needle.empty()) return end;
  if (needle.size() == 1) {
    const void* at = memrchr(hay.data(), needle[0], end);
    return at ? static_cast<const char*>(at) - hay.data() : std::string_view::npos;
  }
  return hay.substr(0, end).rfind(needle);
}

// The text is copied because a view would dangle once the caller releases `v`.
std::expected<std::string, RunError> str_arg_text(const StrContext& cx, const Value& v) {
  if (auto t = str_view(cx, v)) return std::string(*t);
  return std::unexpected(expected_str_error());
}

// Ints and bools are answered without the conversion context. An integer beyond 64 bits is an
// error here, where slice_index_arg clamps it.
std::expected<int64_t, RunError> index_arg(StrContext& cx, const Value& v) {
  if (v.is(ValueKind::Int)) return v.as_int();
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  return index_to_isize(v, cx.host.containers().convert(), ssize_overflow_error);
}

std::expected<std::optional<int64_t>, RunError> slice_index_arg(StrContext& cx, const Value& v) {
  if (v.is(ValueKind::None)) return std::optional<int64_t>{};
  if (v.is(ValueKind::Int)) return v.as_int();
  auto r = index_protocol(v, cx.host.containers().convert());
  if (!r) return std::unexpected(std::move(r.error()));
  // Two failures are kept apart: the outer result carries an error raised during the conversion,
  // while an empty inner one means the value offers no index at all.
  if (!*r) {
    return std::unexpected(
        type_error("slice indices must be integers or None or have an __index__ method"));
  }
  Value n = **r;
  // The converted value can be a bool too, as bools are not picked out before the conversion.
  if (n.is(ValueKind::Bool)) return n.as_bool() ? 1 : 0;
  if (n.is(ValueKind::Int)) return n.as_int();
  const BigInt& big = n.is(ValueKind::InternLongInt)
                          ? cx.interns.get_long_int(n.as_long_int_id())
                          : std::get<LongIntData>(cx.heap.get(n.as_ref())).value;
  std::optional<int64_t> small = big.to_int64();
  // Only the sign matters once the value does not fit: 2**70 becomes INT64_MAX and -2**70 becomes
  // INT64_MIN.
  int64_t out = small ? *small : big.sign() < 0 ? INT64_MIN : INT64_MAX;
  // `big` may refer into the heap object that `n` holds, so the release has to wait until the
  // number has been read.
  cx.heap.release(n);
  return out;
}

std::string type_name(const StrContext& cx, const Value& v) {
  return v.type_name(cx.heap, cx.interns);
}

// Whether converting an argument may run program code (an instance's `__index__` or
// `__iter__`), which could outlive a borrowed view of the receiver's text or bytes.
bool may_run_code(const StrContext& cx, ArgValues& args) {
  auto code = [&](const Value& v) {
    return v.is_ref() && std::holds_alternative<InstanceData>(cx.heap.get(v.as_ref()));
  };
  switch (args.form()) {
    case ArgValues::Form::Empty:
      return false;
    case ArgValues::Form::One:
      return code(args.first());
    case ArgValues::Form::Two:
      return code(args.first()) || code(args.second());
    default:
      break;
  }
  // Larger packs are searched in full: the positional values, then each of the three stores that
  // keyword values can sit in.
  for (std::size_t i = 0; i < args.positional_count(); ++i) {
    if (code(args.positional(i))) return true;
  }
  const KwargsValues& kw = args.keywords();
  for (const auto& [name, v] : kw.names) {
    if (code(v)) return true;
  }
  for (const auto& [k, v] : kw.pairs) {
    if (code(v)) return true;
  }
  for (const auto& e : kw.entries) {
    if (code(e.value)) return true;
  }
  return false;
}

void release_all(StrContext& cx, std::vector<Value>& values) {
  // Each slot is emptied as its value is handed over, so no handle is left behind that could be
  // released twice.
  for (Value& v : values) cx.heap.release(std::exchange(v, Value()));
  values.clear();
}

std::expected<Value, RunError> make_list(StrContext& cx, std::vector<Value>&& items) {
  auto list = new_list(cx.heap, std::move(items));
  // On success the list owns the counts; on failure whatever is still in `items` is released here,
  // so callers have nothing to clean up.
  if (!list) release_all(cx, items);
  return list;
}

HeldSearchArgs::~HeldSearchArgs() {
  // Only the first `count_` slots are held, so `take` must set the count whenever it fills slots.
  for (std::size_t i = 0; i < count_; ++i) cx_.heap.release(values_[i]);
}

std::expected<void, RunError> HeldSearchArgs::take(ArgValues&& args, std::string_view type,
                                                   StaticString method) {
  // The one- and two-value packs (nearly every search) are read in place; the pack then keeps
  // only empty values, so it holds nothing to release.
  if (args.form() == ArgValues::Form::One || args.form() == ArgValues::Form::Two) {
    values_[0] = std::exchange(args.first(), Value());
    count_ = 1;
    if (args.form() == ArgValues::Form::Two) {
      values_[1] = std::exchange(args.second(), Value());
      count_ = 2;
    }
    return {};
  }
  std::size_t n = args.positional_count();
  if (args.keyword_count() == 0 && n <= values_.size()) {
    for (std::size_t i = 0; i < n; ++i) values_[i] = args.positional(i);
    count_ = n;
    args = ArgValues();  // the values are held here now
    return {};
  }
  std::string name =
      fmt::format("{}.{}", type, cx_.interns.get_str(StringId{static_cast<uint32_t>(method)}));
  std::vector<Value> all = QOR_TRY(into_positional(std::move(args), name, cx_.heap));
  // Getting here means the values were unpacked without error but cannot be held. They are
  // released before the count error, which uses the `n` read before the pack was moved away.
  release_all(cx_, all);
  return std::unexpected(too_many_args_error(name, values_.size(), n));
}

// Pieces are byte ranges that must start within `text`, as substr throws otherwise.
std::expected<Value, RunError> pieces_to_list(StrContext& cx, std::string_view text,
                                              const Pieces& pieces) {
  // The list's slots are checked before any piece is made.
  if (auto ok = cx.heap.tracker().check_result_size(sat_mul(pieces.size(), sizeof(Value))); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  std::vector<Value> items;
  items.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 64 == 63) {
      if (auto ok = cx.host.deadline(); !ok) {
        // The vector does not release heap counts by itself, so each early exit gives back the
        // pieces made so far.
        release_all(cx, items);
        return std::unexpected(std::move(ok.error()));
      }
    }
    auto v = cx.heap.str_value_from_text(text.substr(pieces[i].start, pieces[i].len));
    if (!v) {
      release_all(cx, items);
      return std::unexpected(v.error().to_run_error());
    }
    items.push_back(*v);
  }
  return make_list(cx, std::move(items));
}

}  // namespace qor::interp::str_detail
