#include "qor/interpreter/builtins/ctor_numbers.hpp"

#include <fmt/format.h>

#include <limits>
#include <new>
#include <vector>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError overflow(std::string_view text) {
  return RunError::exc(ExcType::OverflowError, std::string(text));
}

std::string arg_type_name(const Value& v, const Heap& heap, const Interns& interns) {
  if (v.is(ValueKind::None)) return "None";
  return v.arg_type(heap).write_name(heap, interns);
}

RunError not_an_int_error(const Value& v, const ArgLocator& where, const Heap& heap,
                          const Interns& interns) {
  std::string type = arg_type_name(v, heap, interns);
  switch (where.kind) {
    case ArgLocator::Kind::ByPosition:
      return arg_type_error_pos(where.callable, where.position, "int", type);
    case ArgLocator::Kind::ByName:
      return arg_type_error_named(where.callable, where.param, "int", type);
    case ArgLocator::Kind::Unnamed:
      break;
  }
  return arg_type_error(fmt::format("'{}' object cannot be interpreted as an integer", type));
}

}  // namespace

std::expected<int32_t, RunError> int_arg_as_i32(const Value& v, const ArgLocator& where,
                                                const ArgConvertContext& cx) {
  auto r = QOR_TRY(index_protocol(v, cx));
  if (!r) return std::unexpected(not_an_int_error(v, where, cx.heap, cx.interns));
  Value n = *r;
  auto num = as_number(cx.heap, cx.interns, n);
  std::optional<int64_t> small;
  if (num && num->kind == Number::Kind::Small) small = num->small;
  cx.heap.release(n);
  if (!small) return std::unexpected(overflow("Python int too large to convert to C long"));
  if (*small > std::numeric_limits<int32_t>::max())
    return std::unexpected(overflow("signed integer is greater than maximum"));
  if (*small < std::numeric_limits<int32_t>::min())
    return std::unexpected(overflow("signed integer is less than minimum"));
  return static_cast<int32_t>(*small);
}

std::expected<__int128, RunError> int_arg_as_i128(const Value& v, const ArgLocator& where,
                                                  const Heap& heap, const Interns& interns) {
  auto num = as_number(heap, interns, v);
  if (!num || !num->is_int()) return std::unexpected(not_an_int_error(v, where, heap, interns));
  if (num->kind == Number::Kind::Big)
    return std::unexpected(overflow("Python int too large to convert to C int"));
  return static_cast<__int128>(num->small);
}

RunError timedelta_overflow_error() {
  return overflow("timedelta argument overflow while normalizing");
}

RunError negative_count_error() { return RunError::exc(ExcType::ValueError, "negative count"); }

std::expected<Value, RunError> zeroed_bytes(Heap& heap, int64_t n) {
  if (n < 0) return std::unexpected(negative_count_error());
  auto size = static_cast<std::size_t>(n);
  QOR_TRY(check_result_bytes(heap, size));
  std::vector<uint8_t> zeros;
  try {
    zeros.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RunError::uncatchable(ExcType::MemoryError, "out of memory"));
  }
  auto id = heap.alloc(HeapData{BytesData{std::move(zeros), 0}});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace qor::interp
