#include "qor/interpreter/builtins/ctor_dates.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/ctor_numbers.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/repr/render.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Result = std::expected<Value, RunError>;

inline constexpr FromArgsSpec kTimeSpec =
    make_spec("function", "[hour], [minute], [second], [microsecond], [tzinfo], *, [fold]",
              ArgStyle::Anonymous);

// datetime's nine parameters: more than the generic binder holds, so it binds them itself.
struct DatetimeParam {
  std::string_view name;
  bool required;
  bool keyword_only;
};
constexpr std::array<DatetimeParam, 9> kDatetimeParams{{
    {"year", true, false},
    {"month", true, false},
    {"day", true, false},
    {"hour", false, false},
    {"minute", false, false},
    {"second", false, false},
    {"microsecond", false, false},
    {"tzinfo", false, false},
    {"fold", false, true},
}};
constexpr std::size_t kDatetimePositional = 8;

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400'000'000;
constexpr int64_t kMaxDeltaDays = 999'999'999;

RunError value_error(std::string text) {
  return RunError::exc(ExcType::ValueError, std::move(text));
}

std::string type_name_of(const Value& v, const ArgConvertContext& cx) {
  if (v.is(ValueKind::None)) return "None";
  return v.type_name(cx.heap, cx.interns);
}

// The 32-bit integer fields of slots [0, n): unset fields are 0.
template <std::size_t N>
std::expected<std::array<int32_t, N>, RunError> read_fields(std::span<const Value> slots,
                                                            const std::array<bool, N>& wanted,
                                                            const ArgConvertContext& cx) {
  std::array<int32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!wanted[i] || slots[i].is_undefined()) continue;
    auto v = QOR_TRY(int_arg_as_i32(slots[i], ArgLocator{}, cx));
    out[i] = v;
  }
  return out;
}

void release_span(std::span<Value> slots, Heap& heap) {
  for (Value& v : slots) heap.release(std::exchange(v, Value()));
}

// The timezone of a tzinfo slot: nothing for unset or None.
std::expected<std::optional<HeapId>, RunError> read_tzinfo(const Value& v,
                                                           const ArgConvertContext& cx) {
  if (v.is_undefined()) return std::nullopt;
  auto tz = QOR_TRY(tzinfo_arg(v, cx.heap, cx.interns));
  if (!tz) return std::nullopt;
  return std::optional<HeapId>(tz->zone);
}

// datetime's binding: the positional count first, then each parameter in order (a positional
// parameter also given by keyword, a required one missing), then keywords that name nothing.
std::expected<void, RunError> bind_datetime(std::array<Value, 9>& slots, ArgValues&& args,
                                            const ArgConvertContext& cx) {
  Heap& heap = cx.heap;
  std::vector<Value> positional;
  for (std::size_t i = 0, n = args.positional_count(); i < n; ++i)
    positional.push_back(args.positional(i));
  std::vector<std::pair<Value, Value>> keywords;  // (key or Undefined, value)
  std::vector<std::string_view> names;            // texts of the keys (empty for a non-str key)
  std::vector<bool> named;                        // the key is a str
  KwargsValues& kw = args.keywords();
  switch (kw.form) {
    case KwargsValues::Form::Names:
      for (auto& [id, v] : kw.names) {
        keywords.emplace_back(Value(), v);
        names.push_back(cx.interns.get_str(id));
        named.push_back(true);
      }
      break;
    case KwargsValues::Form::Pairs:
      for (auto& [k, v] : kw.pairs) keywords.emplace_back(k, v);
      break;
    case KwargsValues::Form::Dict:
      for (auto& e : kw.entries) keywords.emplace_back(e.key, e.value);
      break;
    case KwargsValues::Form::None:
      break;
  }
  if (kw.form == KwargsValues::Form::Pairs || kw.form == KwargsValues::Form::Dict) {
    for (auto& [k, v] : keywords) {
      auto text = str_text(k, heap, cx.interns);
      names.push_back(text.value_or(std::string_view()));
      named.push_back(text.has_value());
    }
  }
  kw = KwargsValues();
  args = ArgValues();
  auto release_everything = [&]() {
    for (Value v : positional) heap.release(v);
    for (auto& [k, v] : keywords) {
      heap.release(k);
      heap.release(v);
    }
  };
  if (positional.size() > kDatetimePositional) {
    std::size_t n = positional.size();
    release_everything();
    return std::unexpected(function_at_most_positional_error(kDatetimePositional, n));
  }
  std::vector<bool> used(keywords.size(), false);
  std::optional<RunError> err;
  for (std::size_t p = 0; p < kDatetimeParams.size() && !err; ++p) {
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
      if (named[k] && names[k] == kDatetimeParams[p].name) {
        found = k;
        break;
      }
    }
    if (p < positional.size()) {
      if (found) err = given_by_name_and_position_error("function", kDatetimeParams[p].name, p + 1);
      continue;
    }
    if (!found && kDatetimeParams[p].required) {
      err = function_missing_argument_error(kDatetimeParams[p].name, p + 1);
    }
    if (found) used[*found] = true;
  }
  for (std::size_t k = 0; k < keywords.size() && !err; ++k) {
    if (!named[k]) {
      err = keywords_must_be_strings_error();
    } else if (!used[k]) {
      bool known = false;
      for (const auto& param : kDatetimeParams) known |= param.name == names[k];
      if (!known) {
        err = arg_type_error(
            fmt::format("this function got an unexpected keyword argument '{}'", names[k]));
      }
    }
  }
  if (err) {
    release_everything();
    return std::unexpected(std::move(*err));
  }
  for (std::size_t i = 0; i < positional.size(); ++i) slots[i] = positional[i];
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    heap.release(keywords[k].first);
    std::size_t p = 0;
    while (kDatetimeParams[p].name != names[k]) ++p;
    slots[p] = keywords[k].second;
  }
  return {};
}

template <std::size_t N>
std::expected<void, RunError> bind_checked(BoundArgs<N>& bound, ArgValues&& args,
                                           const ArgConvertContext& cx) {
  return bind_checked(bound, std::move(args), cx.heap, cx.interns);
}

Result alloc_value(Heap& heap, HeapData d) {
  auto id = heap.alloc(std::move(d));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// The timedelta of a microsecond total: days within 999,999,999 either way.
Result timedelta_from_micros(Heap& heap, __int128 micros) {
  __int128 days = micros / kMicrosPerDay;
  if (micros % kMicrosPerDay < 0) --days;
  if (days > kMaxDeltaDays || days < -kMaxDeltaDays) {
    return std::unexpected(RunError::exc(
        ExcType::OverflowError,
        fmt::format("days={}; must have magnitude <= 999999999", static_cast<int64_t>(days))));
  }
  __int128 secs = micros / kMicrosPerSecond;
  __int128 rest = micros % kMicrosPerSecond;
  if (rest < 0) {
    --secs;
    rest += kMicrosPerSecond;
  }
  return alloc_value(heap,
                     TimeDeltaData{static_cast<int64_t>(secs), static_cast<int32_t>(rest * 1000)});
}

__int128 timedelta_total_micros(const TimeDeltaData& t) {
  return (static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanoseconds) / 1000;
}

}  // namespace

bool is_leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int32_t y, int32_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::expected<CivilDate, RunError> date_new(int32_t year, int32_t month, int32_t day) {
  if (year < 1 || year > 9999)
    return std::unexpected(value_error(fmt::format("year must be in 1..9999, not {}", year)));
  if (month < 1 || month > 12)
    return std::unexpected(value_error(fmt::format("month must be in 1..12, not {}", month)));
  int last = days_in_month(year, month);
  if (day < 1 || day > last) {
    return std::unexpected(value_error(fmt::format(
        "day {} must be in range 1..{} for month {} in year {}", day, last, month, year)));
  }
  return CivilDate{year, static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
}

std::expected<void, RunError> validate_time_fields(int32_t hour, int32_t minute, int32_t second,
                                                   int32_t microsecond, int32_t fold) {
  if (hour < 0 || hour > 23)
    return std::unexpected(value_error(fmt::format("hour must be in 0..23, not {}", hour)));
  if (minute < 0 || minute > 59)
    return std::unexpected(value_error(fmt::format("minute must be in 0..59, not {}", minute)));
  if (second < 0 || second > 59)
    return std::unexpected(value_error(fmt::format("second must be in 0..59, not {}", second)));
  if (microsecond < 0 || microsecond > 999'999)
    return std::unexpected(
        value_error(fmt::format("microsecond must be in 0..999999, not {}", microsecond)));
  if (fold != 0 && fold != 1)
    return std::unexpected(value_error(fmt::format("fold must be either 0 or 1, not {}", fold)));
  return {};
}

Result construct_date(const ArgConvertContext& cx, ArgValues&& args) {
  BoundArgs<3> bound(sig::kDate);
  QOR_TRY(bind_checked(bound, std::move(args), cx));
  auto f = read_fields<3>(bound.slots, {true, true, true}, cx);
  if (!f) return std::unexpected(std::move(f.error()));
  auto d = QOR_TRY(date_new((*f)[0], (*f)[1], (*f)[2]));
  return alloc_value(cx.heap, DateData{d});
}

Result construct_datetime(const ArgConvertContext& cx, ArgValues&& args) {
  std::array<Value, 9> slots{};
  QOR_TRY(bind_datetime(slots, std::move(args), cx));
  auto body = [&]() -> Result {
    const auto x =
        QOR_TRY(read_fields<9>(slots, {true, true, true, true, true, true, true, false, true}, cx));
    if (x[8] != 0 && x[8] != 1)
      return std::unexpected(value_error(fmt::format("fold must be either 0 or 1, not {}", x[8])));
    auto tz = QOR_TRY(read_tzinfo(slots[7], cx));
    auto d = QOR_TRY(date_new(x[0], x[1], x[2]));
    QOR_TRY(validate_time_fields(x[3], x[4], x[5], x[6], x[8]));
    DateTimeData dt;
    dt.date = d;
    dt.hour = static_cast<uint8_t>(x[3]);
    dt.minute = static_cast<uint8_t>(x[4]);
    dt.second = static_cast<uint8_t>(x[5]);
    dt.microsecond = static_cast<uint32_t>(x[6]);
    if (tz) {
      cx.heap.inc_ref(*tz);
      dt.tz = *tz;
    }
    return alloc_value(cx.heap, std::move(dt));  // a failed allocation releases the zone
  };
  Result r = body();
  release_span(slots, cx.heap);
  return r;
}

Result construct_time(const ArgConvertContext& cx, ArgValues&& args) {
  BoundArgs<6> bound(kTimeSpec);
  QOR_TRY(bind_checked(bound, std::move(args), cx));
  auto body = [&]() -> Result {
    const auto x = QOR_TRY(read_fields<6>(bound.slots, {true, true, true, true, false, true}, cx));
    QOR_TRY(validate_time_fields(x[0], x[1], x[2], x[3], x[5]));
    auto tz = QOR_TRY(read_tzinfo(bound.slots[4], cx));
    TimeData t;
    t.hour = static_cast<uint8_t>(x[0]);
    t.minute = static_cast<uint8_t>(x[1]);
    t.second = static_cast<uint8_t>(x[2]);
    t.microsecond = static_cast<uint32_t>(x[3]);
    t.fold = static_cast<uint8_t>(x[5]);
    if (tz) {
      cx.heap.inc_ref(*tz);
      t.tz = *tz;
    }
    return alloc_value(cx.heap, std::move(t));  // a failed allocation releases the zone
  };
  Result r = body();
  return r;
}

Result construct_timedelta(const ArgConvertContext& cx, ArgValues&& args) {
  BoundArgs<7> bound(sig::kTimedelta);
  QOR_TRY(bind_checked(bound, std::move(args), cx));
  // days, seconds, microseconds, milliseconds, minutes, hours, weeks
  static constexpr int64_t kFactor[7] = {86'400'000'000, 1'000'000,      1, 1'000, 60'000'000,
                                         3'600'000'000,  604'800'000'000};
  __int128 total = 0;
  std::optional<RunError> err;
  for (std::size_t i = 0; i < 7 && !err; ++i) {
    if (!bound.is_set(i)) continue;
    auto c = int_arg_as_i128(bound.slots[i], ArgLocator{}, cx.heap, cx.interns);
    if (!c) {
      err = std::move(c.error());
      break;
    }
    __int128 part;
    if (__builtin_mul_overflow(*c, static_cast<__int128>(kFactor[i]), &part) ||
        __builtin_add_overflow(total, part, &total)) {
      err = timedelta_overflow_error();
    }
  }
  if (err) return std::unexpected(std::move(*err));
  return timedelta_from_micros(cx.heap, total);
}

Result construct_timezone(const ArgConvertContext& cx, ArgValues&& args,
                          const std::function<std::expected<Value, RunError>()>& utc) {
  BoundArgs<2> bound(sig::kTimezone);
  QOR_TRY(bind_checked(bound, std::move(args), cx));
  auto body = [&]() -> Result {
    const Value& offset = bound.slots[0];
    const TimeDeltaData* delta = nullptr;
    if (offset.is_ref()) delta = std::get_if<TimeDeltaData>(&cx.heap.get(offset.as_ref()));
    if (!delta) {
      return std::unexpected(arg_type_error(fmt::format(
          "timezone() argument 1 must be datetime.timedelta, not {}", type_name_of(offset, cx))));
    }
    __int128 micros = timedelta_total_micros(*delta);
    if (micros % kMicrosPerSecond != 0) {
      return std::unexpected(
          value_error("offset must be a timedelta representing a whole number of seconds"));
    }
    __int128 secs = micros / kMicrosPerSecond;
    if (secs <= -86'400 || secs >= 86'400) {
      return std::unexpected(value_error(
          fmt::format("offset must be a timedelta strictly between -timedelta(hours=24) and "
                      "timedelta(hours=24), not {}",
                      timedelta_repr_micros(micros))));
    }
    std::unique_ptr<std::string> name;
    if (bound.is_set(1)) {
      auto text = str_text(bound.slots[1], cx.heap, cx.interns);
      if (!text) {
        return std::unexpected(arg_type_error(fmt::format(
            "timezone() argument 2 must be str, not {}", type_name_of(bound.slots[1], cx))));
      }
      name = std::make_unique<std::string>(*text);
    }
    if (secs == 0 && !name) return utc();
    return alloc_value(cx.heap, TimeZoneData{static_cast<int32_t>(secs), std::move(name)});
  };
  Result r = body();
  return r;
}

}  // namespace qor::interp
