// The class-level parsers: date.fromisoformat, datetime.fromisoformat, time.fromisoformat and
// datetime.strptime. Each copies its argument texts, releases the arguments, parses, and only
// then allocates the result.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/ctor_dates.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/datetime/datetime_methods.hpp"
#include "qor/interpreter/modules/datetime/parse.hpp"
#include "qor/interpreter/modules/datetime/temporal_values.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using dt::Result;

// Exactly `count` positional str arguments and no keyword, copied: `count_error` names a wrong
// count by the positional count; a non-str gives "{}: argument must be str".
std::expected<std::vector<std::string>, RunError> text_args(Vm& vm, ArgValues& args,
                                                            std::size_t count,
                                                            RunError (*count_error)(std::size_t),
                                                            std::string_view short_name) {
  // args is released on each way out, with texts or with an error, so callers must neither read
  // nor release it afterwards.
  std::size_t n = args.positional_count();
  if (n != count || args.keyword_count() != 0) {
    args.release(vm.heap);
    return std::unexpected(count_error(n));
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = vm_str_view(vm, args.positional(i));
    if (!t) {
      args.release(vm.heap);
      return std::unexpected(arg_type_error(fmt::format("{}: argument must be str", short_name)));
    }
    // The view has to be copied before the release below, since args may hold the last reference
    // to the string.
    texts.emplace_back(*t);
  }
  args.release(vm.heap);
  return texts;
}

RunError invalid_isoformat(std::string_view text) {
  return dt::value_error(fmt::format("Invalid isoformat string: '{}'", text));
}

// A date of ISO fields; nothing when a field is out of range.
std::optional<CivilDate> iso_date(std::string_view text) {
  auto f = dt::iso_date_fields(text);
  if (!f) return std::nullopt;
  // date_new refuses impossible days such as 2024-02-30. Its own error is dropped here, so callers
  // report the whole text as an invalid isoformat string instead.
  auto d = date_new(f->year, f->month, f->day);
  if (!d) return std::nullopt;
  return *d;
}

// Runs `build` with a temporary zone object for `offset`, or with no zone when the text gave none.
// The zone is only lent to `build`: datetime_value and time_value add their own count to it.
Result with_zone(Vm& vm, std::optional<int32_t> offset,
                 const std::function<Result(std::optional<HeapId>)>& build) {
  if (!offset) return build(std::nullopt);
  Value zone = QOR_TRY(dt::timezone_value(vm, *offset, std::nullopt));
  Result r = build(zone.as_ref());
  // Released whether or not `build` succeeded, and only after it ran. An earlier release could
  // free the zone before the new object has taken its count.
  vm.heap.release(zone);
  return r;
}

Result date_fromisoformat(Vm& vm, ArgValues& args) {
  auto texts = QOR_TRY(text_args(
      vm, args, 1, [](std::size_t n) { return arg_count_error("date.fromisoformat", 1, n); },
      "fromisoformat"));
  // Only the ten-character date form passes, so a text with a time part, such as
  // "2024-01-02T03:04", is an error here although datetime.fromisoformat accepts it.
  auto d = iso_date(texts[0]);
  if (!d) return std::unexpected(invalid_isoformat(texts[0]));
  return dt::date_value(vm, *d);
}

Result datetime_fromisoformat(Vm& vm, ArgValues& args) {
  auto texts = QOR_TRY(text_args(
      vm, args, 1, [](std::size_t n) { return arg_count_error("datetime.fromisoformat", 1, n); },
      "fromisoformat"));
  std::string_view text = texts[0];
  // Ten characters or fewer can only be a date. This test also guarantees that text[10] below
  // exists.
  if (text.size() <= 10) {
    auto d = iso_date(text);
    if (!d) return std::unexpected(invalid_isoformat(text));
    return dt::datetime_value(vm, *d, dt::Clock{}, std::nullopt);
  }
  char sep = text[10];
  auto d = iso_date(text.substr(0, 10));
  // One separator character is required: a space, "T", "t" or "_". The error quotes the full text,
  // not just the half that failed.
  if (!d || (sep != ' ' && sep != 'T' && sep != 't' && sep != '_'))
    return std::unexpected(invalid_isoformat(text));
  auto t = dt::iso_time_fields(text.substr(11));
  if (!t) return std::unexpected(invalid_isoformat(text));
  dt::Clock clock{t->hour, t->minute, t->second, t->microsecond};
  // The lambda captures locals by reference, which holds because with_zone calls it before
  // returning and does not keep it.
  return with_zone(vm, t->offset_seconds, [&](std::optional<HeapId> zone) {
    return dt::datetime_value(vm, *d, clock, zone);
  });
}

Result time_fromisoformat(Vm& vm, ArgValues& args) {
  auto texts = QOR_TRY(text_args(
      vm, args, 1, [](std::size_t n) { return arg_count_error("time.fromisoformat", 1, n); },
      "fromisoformat"));
  auto t = dt::iso_time_fields(texts[0]);
  if (!t) return std::unexpected(invalid_isoformat(texts[0]));
  dt::Clock clock{t->hour, t->minute, t->second, t->microsecond};
  // The 0 is the fold: ISO time text has no way to express one.
  return with_zone(vm, t->offset_seconds,
                   [&](std::optional<HeapId> zone) { return dt::time_value(vm, clock, 0, zone); });
}

Result datetime_strptime(Vm& vm, ArgValues& args) {
  auto texts = QOR_TRY(text_args(
      vm, args, 2, [](std::size_t n) { return exact_args_error("datetime.strptime", 2, n); },
      "strptime"));
  auto p = QOR_TRY(dt::strptime_fields(texts[0], texts[1]));
  // The parser checks the date but not the clock. %S reads up to 61, for instance, so the fields
  // must pass this check before they are narrowed in datetime_value.
  QOR_TRY(validate_time_fields(p.hour, p.minute, p.second, p.microsecond, 0));
  dt::Clock clock{p.hour, p.minute, p.second, p.microsecond};
  // A zone name without an offset is dropped: "12:00 UTC" under "%H:%M %Z" gives a value with no
  // zone.
  if (!p.offset_seconds) return dt::datetime_value(vm, p.date, clock, std::nullopt);
  // A parsed offset makes the value aware, named when a zone name was parsed too.
  QOR_TRY(dt::validate_utc_offset(*p.offset_seconds));
  // The check above bounds the offset to less than a day either way, so the cast to int32_t keeps
  // its value. It must stay ahead of the cast.
  Value zone = QOR_TRY(
      dt::timezone_value(vm, static_cast<int32_t>(*p.offset_seconds), std::move(p.zone_name)));
  Result r = dt::datetime_value(vm, p.date, clock, zone.as_ref());
  // The datetime holds its own count by now, or was never made. Either way the temporary reference
  // ends here.
  vm.heap.release(zone);
  return r;
}

// Wraps a request as an outcome for the host. Nothing is computed here: the clock is read outside
// the interpreter, and the name says which call is waiting.
CallOutcome os_call(std::string name, OsCallRequest request) {
  HostRequest req;
  req.name = std::move(name);
  req.os_request = std::make_shared<OsCallRequest>(std::move(request));
  return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(req));
}

// datetime.now(tz=None): one optional argument, positional or by keyword, None or a timezone.
CallOutcome datetime_now(Vm& vm, ArgValues args) {
  BoundArgs<1> bound(sig::kDatetimeNow);
  if (auto ok = bind_native_args(bound, std::move(args), vm.heap, vm.interns); !ok) {
    return CallOutcome::err(std::move(ok.error()));
  }
  // Stays empty when the argument is missing or None. A zone travels as plain offset and name, so
  // the request holds no heap reference.
  std::optional<plumo::TimeZone> zone_fields;
  if (bound.is_set(0)) {
    auto tz = tzinfo_arg(bound.slots[0], vm.heap, vm.interns);
    if (!tz) {
      return CallOutcome::err(std::move(tz.error()));
    }
    if (*tz) zone_fields = plumo::TimeZone{(*tz)->offset_seconds, std::move((*tz)->name)};
  }
  return os_call("datetime.now", OsCallRequest::datetime_now(std::move(zone_fields)));
}

}  // namespace

// Picks the class-level method by type and name. Each branch uses up args exactly once, by moving
// it on, through text_args, or by the release at the end, and a new branch must do the same.
CallOutcome datetime_type_call(Vm& vm, Type type, StringId name, ArgValues args) {
  std::string_view text = vm.str_text(name);
  if (type.kind == TypeKind::Date && text == "today") {
    if (auto ok = check_no_args(std::move(args), "date.today", vm.heap); !ok) {
      return CallOutcome::err(std::move(ok.error()));
    }
    return os_call("date.today", OsCallRequest::date_today());
  }
  if (type.kind == TypeKind::DateTime && text == "now") return datetime_now(vm, std::move(args));
  auto method = dt::static_name(name);
  if (method == StaticString::Fromisoformat) {
    switch (type.kind) {
      case TypeKind::Date:
        return CallOutcome::from(date_fromisoformat(vm, args));
      case TypeKind::DateTime:
        return CallOutcome::from(datetime_fromisoformat(vm, args));
      case TypeKind::Time:
        return CallOutcome::from(time_fromisoformat(vm, args));
      // Other types have no fromisoformat and leave the switch for the shared attribute error
      // below.
      default:
        break;
    }
  }
  if (method == StaticString::Strptime && type.kind == TypeKind::DateTime) {
    return CallOutcome::from(datetime_strptime(vm, args));
  }
  args.release(vm.heap);
  return CallOutcome::err(
      attribute_error_for_type(type.write_name(vm.heap, vm.interns), vm.str_text(name)));
}

}  // namespace qor::interp
