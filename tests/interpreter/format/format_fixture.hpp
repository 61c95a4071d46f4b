#pragma once
// A heap and intern table to build values from, and format(value, spec text) over them with the
// result as text or "ExcType: message".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/format/apply.hpp"
#include "qor/interpreter/front/prepare/format_spec.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp::testing {

class FormatFixture {
 public:
  explicit FormatFixture(ResourceLimits limits = {}) : heap_(limits) {}
  ~FormatFixture() {
    for (Value v : owned_) heap_.release(v);
  }

  Heap& heap() { return heap_; }

  Value str(std::string_view text) { return keep(*heap_.str_value_from_text(text)); }
  Value big(std::string_view decimal) {
    BigInt b = *BigInt::from_decimal(decimal);
    return keep(Value::ref(*heap_.alloc(LongIntData{std::move(b)})));
  }
  Value big(BigInt b) { return keep(Value::ref(*heap_.alloc(LongIntData{std::move(b)}))); }
  Value list() { return keep(Value::ref(*heap_.alloc(ListData{}))); }

  // The formatted text, or "ExcType: message" for a failure (parse failures are ValueErrors).
  std::string format(Value v, std::string_view spec_text) {
    auto spec = FormatSpec::parse(spec_text);
    if (!spec) return "ValueError: " + format_spec_error(spec.error());
    return outcome(format_with_spec(v, *spec, context()));
  }
  // The same through the packed form; nothing when the specification has none.
  std::optional<std::string> format_packed(Value v, std::string_view spec_text) {
    auto spec = FormatSpec::parse(spec_text);
    if (!spec) return std::nullopt;
    auto packed = pack_format_spec(*spec);
    if (!packed) return std::nullopt;
    return outcome(format_with_packed_spec(v, *packed, context()));
  }

  // str() of other values is "[]": the fixture's only other value is the empty list.
  FormatContext context() {
    return FormatContext{heap_, interns_, [](Value) -> std::expected<std::string, RunError> {
                           return std::string("[]");
                         }};
  }

  static std::string outcome(const std::expected<std::string, RunError>& r) {
    return r ? *r : failure_text(r.error());
  }

  static std::string failure_text(const RunError& e) {
    return std::string(exception_kind_name(e.exc_type())) + ": " + std::string(e.message());
  }

 private:
  Value keep(Value v) {
    owned_.push_back(v);
    return v;
  }
  Heap heap_;
  Interns interns_;
  std::vector<Value> owned_;
};

}  // namespace qor::interp::testing
