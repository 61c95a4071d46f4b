// join of bytes. A list or tuple is sized before any copying (no program code runs while its
// items are read); any other iterable grows the result one checked doubling step at a time,
// so neither form can drive the allocator to failure.

#include <fmt/format.h>

#include <cstring>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/types/bytes/bytes_common.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/str/copy_pacer.hpp"

namespace qor::interp::bytes_detail {

namespace {

// Concatenates the items of one argument with the receiver's content between neighbours.
// join_method takes ownership of the argument and picks the path: a list or tuple is read twice,
// first to check the items and add up their lengths, then to copy them, while another iterable is
// pulled item by item into a growing buffer. Both paths stop at the first item that bytes_view
// cannot read and report its index through one error builder. Both hand the finished buffer to
// bytes_result.
RunError join_item_error(const StrContext& cx, std::size_t index, const Value& item) {
  return type_error(fmt::format("sequence item {}: expected a bytes-like object, {} found", index,
                                str_detail::type_name(cx, item)));
}

MethodResult join_sequence(StrContext& cx, std::string_view sep, std::span<const Value> items) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % 64 == 63) QOR_TRY(cx.host.deadline());
    auto b = bytes_view(cx, items[i]);
    if (!b) return std::unexpected(join_item_error(cx, i, items[i]));
    total = sat_add(total, b->size());
  }
  // The guard keeps size() - 1 from wrapping for an empty sequence. Three items of 4 bytes with a
  // 2-byte separator give 12 + 2 * 2 = 16.
  if (items.size() > 1) total = sat_add(total, sat_mul(sep.size(), items.size() - 1));
  if (auto ok = cx.heap.tracker().check_result_size(total); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  // Sized once, then copied piece by piece to its place.
  std::vector<uint8_t> out(total);
  uint8_t* at = out.data();
  CopyPacer pacer;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (pacer.due(static_cast<std::size_t>(at - out.data()))) QOR_TRY(cx.host.deadline());
    if (i > 0 && !sep.empty()) {
      std::memcpy(at, sep.data(), sep.size());
      at += sep.size();
    }
    // Dereferenced without a test because the sizing pass has already returned an error for an
    // item with no bytes view.
    std::string_view piece = *bytes_view(cx, items[i]);
    if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return bytes_result(cx, std::move(out));
}

MethodResult join_iterable(StrContext& cx, std::string sep, OwnedValue arg) {
  ContainerContext& cc = cx.host.containers();
  OwnedValue it(cx.heap, QOR_TRY(py_iter(cc, arg.get())));
  arg.reset();
  GrowthReservation room(cx.heap.tracker());
  std::vector<uint8_t> out;
  auto put = [&](std::string_view s) -> std::expected<void, RunError> {
    if (auto ok = room.reserve(out.size(), s.size()); !ok) {
      return std::unexpected(ok.error().to_run_error());
    }
    // Raising the capacity to the reserved figure first makes the buffer grow by the tracked
    // amount instead of the vector's own policy.
    if (out.capacity() < room.reserved()) out.reserve(room.reserved());
    append(out, s);
    return {};
  };
  IterCursor cursor(cx.heap, it.get());
  for (std::size_t i = 0;; ++i) {
    auto next = QOR_TRY(cursor.next(cc));
    if (!next) break;
    // Owns the item for this round; `b` borrows its bytes, so the item has to outlive the second
    // put.
    OwnedValue item(cx.heap, *next);
    auto b = bytes_view(cx, item.get());
    if (!b) return std::unexpected(join_item_error(cx, i, item.get()));
    // Written before each item but the first, and after the item was checked, so no separator
    // trails the last one.
    if (i > 0) QOR_TRY(put(sep));
    QOR_TRY(put(*b));
  }
  return bytes_result(cx, std::move(out));
}

}  // namespace

MethodResult join_method(StrContext& cx, std::string_view content, ArgValues&& args) {
  OwnedValue arg(cx.heap, QOR_TRY(exactly_one_arg(std::move(args), "bytes.join", cx.heap)));
  const Value& v = arg.get();
  if (v.is_ref()) {
    const HeapData& d = cx.heap.get(v.as_ref());
    if (const auto* list = std::get_if<ListData>(&d)) {
      return join_sequence(cx, content, list->items);
    }
    if (const auto* tuple = std::get_if<TupleData>(&d)) {
      return join_sequence(cx, content, tuple->items.span());
    }
  }
  if (!is_iterable(cx.heap, cx.interns, v)) {
    return std::unexpected(type_error("can only join an iterable"));
  }
  // The separator is copied because `content` is borrowed and iterating may run program code.
  return join_iterable(cx, std::string(content), std::move(arg));
}

}  // namespace qor::interp::bytes_detail
