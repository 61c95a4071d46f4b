#pragma once
// The state one render shares between the writers: the context, the sink, the in-progress set
// and the nesting count, with the helpers every writer uses (appending, the nesting-depth rule,
// the deadline rule, rendering a contained value). Internal to the repr writers.

#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"

namespace qor::interp {

class Render;

// One level of nesting held for a writer's duration.
using NestingLevel = NestedLevel;

using Written = std::expected<void, RunError>;

class Render {
 public:
  Render(const ValueContext& cx, TextSink& sink, ReprVisited& visited)
      : cx(cx), heap(cx.heap), interns(cx.interns), sink_(sink), visited_(visited) {}

  // Appends text; a refusing sink becomes the internal formatting failure.
  Written put(std::string_view text) {
    if (!sink_.write_str(text))
      return std::unexpected(RunError::internal(std::string(kSinkFailureText)));
    return {};
  }
  template <class... Args>
  Written putf(fmt::format_string<Args...> f, Args&&... args) {
    return put(fmt::format(f, std::forward<Args>(args)...));
  }
  // The repr of a contained value (borrowed; writers pass their own clone).
  Written value(const Value& v);
  // A clone of `v` rendered and released.
  Written cloned(Value v) {
    Value own = heap.clone_value(v);
    auto r = value(own);
    heap.release(own);
    return r;
  }
  // The nesting-depth rule: nothing when the depth limit is reached (the writer then writes its
  // depth text), else one level held until the returned object goes.
  std::optional<NestingLevel> enter();
  // The deadline rule before item `p`: true when the time limit has passed (the overrun is
  // recorded in the tracker; the writer appends ", ...[timeout]" and stops).
  bool deadline_passed(std::size_t p);
  Written timeout_marker() { return put(", ...[timeout]"); }

  // repr pieces shared by several writers.
  Written str_repr(std::string_view utf8);
  Written bytes_repr(std::span<const uint8_t> bytes);
  Written identity_hex(const Value& v);
  std::string name_text(const HeapName& name) const;
  std::expected<std::string, RunError> function_name(FunctionId id) const;

  // The writer of one heap object (the entry is kept alive by the caller).
  Written dispatch(HeapId id);

  const ValueContext& cx;
  Heap& heap;
  const Interns& interns;
  ReprVisited& visited() { return visited_; }

 private:
  TextSink& sink_;
  ReprVisited& visited_;
};

// Writers by kind family (repr_containers.cpp, repr_objects.cpp, repr_temporal.cpp).
Written repr_container(Render& r, HeapId id, const HeapData& d);
Written repr_object(Render& r, HeapId id, const HeapData& d);
Written repr_temporal(Render& r, const HeapData& d);
bool is_container_kind(HeapKind k);
bool is_temporal_kind(HeapKind k);

// "datetime.timedelta(...)" of a signed microsecond count.
std::string timedelta_repr_micros(__int128 micros);
// The program's "__repr__" or "__str__" of an instance: nothing when the class does not define
// it; TypeError "{} returned non-string (type {})" for a result that is not a str.
std::expected<std::optional<std::string>, RunError> call_user_repr_method(const ValueContext& cx,
                                                                          HeapId instance,
                                                                          std::string_view method);
// "+HH:MM" of a UTC offset in seconds ("-" for a negative one), with ":SS" when it has seconds.
std::string utc_offset_text(int32_t offset);
// str() texts of the date and time kinds.
std::string temporal_str(const Heap& heap, const HeapData& d);
// Decimal text of a big integer under the 4300-digit limit.
std::expected<std::string, RunError> bigint_decimal(const BigInt& v);

}  // namespace qor::interp
