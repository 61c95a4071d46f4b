// Concatenation (+) and repetition (*) of str, bytes, list, tuple, named tuple and deque. Every
// potentially large result is sized first and checked against the memory limit before anything
// is allocated; no program code runs here.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/str/text_building.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

constexpr uint64_t kValueBytes = 16;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::size_t as_size(uint64_t n) {
  return static_cast<std::size_t>(std::min<uint64_t>(n, SIZE_MAX));
}

RunError memory_error(const Heap& heap, uint64_t requested) {
  return ResourceError::memory(heap.tracker().total_limit(), as_size(requested)).to_run_error();
}

// A copy of `n` values: compared with the memory limit at every size, and with the absolute cap.
std::expected<void, RunError> check_values_copy(const Heap& heap, uint64_t n) {
  uint64_t bytes = saturating_mul(n, kValueBytes);
  if (bytes > heap.tracker().total_limit()) return std::unexpected(memory_error(heap, bytes));
  return check_result_bytes(heap, as_size(bytes));
}

// A result of `bytes`: compared with the memory limit above 100,000 bytes, with the cap always.
std::expected<void, RunError> check_large(const Heap& heap, uint64_t bytes) {
  if (bytes > SIZE_MAX) return std::unexpected(memory_error(heap, bytes));
  return check_result_bytes(heap, as_size(bytes));
}

std::expected<void, RunError> deadline(const Heap& heap) {
  if (auto t = heap.tracker().check_time(); !t) return std::unexpected(t.error().to_run_error());
  return {};
}

enum class SeqKind : uint8_t { None, Str, Bytes, List, Tuple, NamedTuple, Deque };

struct Seq {
  SeqKind kind = SeqKind::None;
  std::string_view text;             // Str
  std::span<const uint8_t> bytes;    // Bytes
  std::span<const Value> items;      // List, Tuple, NamedTuple
  const DequeData* deque = nullptr;  // Deque
  std::size_t length() const {
    switch (kind) {
      case SeqKind::Str:
        return text.size();
      case SeqKind::Bytes:
        return bytes.size();
      case SeqKind::Deque:
        return deque->length;
      default:
        return items.size();
    }
  }
};

Seq seq_of(const Heap& heap, const Interns& interns, const Value& v) {
  Seq s;
  if (v.is(ValueKind::InternBytes)) {
    s.kind = SeqKind::Bytes;
    s.bytes = interns.get_bytes(v.as_bytes_id());
    return s;
  }
  if (auto t = str_text(v, heap, interns)) {
    s.kind = SeqKind::Str;
    s.text = *t;
    return s;
  }
  if (!v.is_ref()) return s;
  const HeapData& d = heap.get(v.as_ref());
  if (const auto* b = std::get_if<BytesData>(&d)) {
    s.kind = SeqKind::Bytes;
    s.bytes = b->bytes;
  } else if (const auto* l = std::get_if<ListData>(&d)) {
    s.kind = SeqKind::List;
    s.items = l->items;
  } else if (const auto* t = std::get_if<TupleData>(&d)) {
    s.kind = SeqKind::Tuple;
    s.items = t->items.span();
  } else if (const auto* n = std::get_if<NamedTupleData>(&d)) {
    s.kind = SeqKind::NamedTuple;
    s.items = n->rec->items.span();
  } else if (const auto* q = std::get_if<DequeData>(&d)) {
    s.kind = SeqKind::Deque;
    s.deque = q;
  }
  return s;
}

void drop_values(Heap& heap, std::vector<Value>& values) {
  for (Value v : values) heap.release(v);
  values.clear();
}

// Items copied between two deadline checks: a few milliseconds of counting references.
constexpr std::size_t kCopyChunk = std::size_t{1} << 14;

// Appends a counted copy of every item of `s` to `out`, testing the deadline between chunks;
// on the time error `out` is released whole.
std::expected<void, RunError> append_clones(Heap& heap, const Seq& s, std::vector<Value>& out) {
  std::size_t n = s.length();
  for (std::size_t i = 0; i < n;) {
    if (i != 0) {
      if (auto d = deadline(heap); !d) {
        drop_values(heap, out);
        return std::unexpected(std::move(d.error()));
      }
    }
    std::size_t end = std::min(n, i + kCopyChunk);
    if (s.kind == SeqKind::Deque) {
      for (; i < end; ++i) out.push_back(heap.clone_value(deque_item(*s.deque, i)));
    } else {
      for (; i < end; ++i) out.push_back(heap.clone_value(s.items[i]));
    }
  }
  return {};
}

OpResult new_list(Heap& heap, std::vector<Value> items) {
  bool refs = std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_ref(); });
  auto id = heap.alloc(ListData{std::move(items), refs});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

OpResult new_tuple(Heap& heap, std::vector<Value>& items) {
  auto t = heap.alloc_tuple(items);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

OpResult new_deque(Heap& heap, std::vector<Value> items, std::optional<std::size_t> maxlen) {
  auto [data, dropped] = deque_from_items(std::move(items), maxlen);
  drop_values(heap, dropped);
  auto id = heap.alloc(std::move(data));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

OpResult new_bytes(Heap& heap, std::vector<uint8_t> bytes) {
  auto id = heap.alloc(BytesData{std::move(bytes), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

OpResult new_str(Heap& heap, std::string_view text) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// ---- + ----

BodyResult concat(Heap& heap, const Seq& a, const Seq& b) {
  if (a.kind == SeqKind::Str || a.kind == SeqKind::Bytes) {
    uint64_t n = static_cast<uint64_t>(a.length()) + b.length();
    QOR_TRY(check_large(heap, n));
    if (a.kind == SeqKind::Str) {
      std::string s;
      s.reserve(as_size(n));
      s.append(a.text);
      s.append(b.text);
      return new_str(heap, s);
    }
    std::vector<uint8_t> out;
    out.reserve(as_size(n));
    out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    return new_bytes(heap, std::move(out));
  }
  QOR_TRY(check_values_copy(heap, a.length()));
  QOR_TRY(check_values_copy(heap, b.length()));
  QOR_TRY(check_values_copy(heap, static_cast<uint64_t>(a.length()) + b.length()));
  std::vector<Value> items;
  items.reserve(a.length() + b.length());
  QOR_TRY(append_clones(heap, a, items));
  QOR_TRY(append_clones(heap, b, items));
  switch (a.kind) {
    case SeqKind::List:
      return new_list(heap, std::move(items));
    case SeqKind::Deque:
      return new_deque(heap, std::move(items), a.deque->maxlen);
    default:
      return new_tuple(heap, items);
  }
}

BodyResult add_sequences(Heap& heap, const Seq& a, const Seq& b) {
  if (a.kind == SeqKind::None || b.kind == SeqKind::None) return std::nullopt;
  bool tuple_like_a = a.kind == SeqKind::Tuple || a.kind == SeqKind::NamedTuple;
  bool tuple_like_b = b.kind == SeqKind::Tuple || b.kind == SeqKind::NamedTuple;
  // A named tuple on either side joins any tuple into a plain tuple.
  if (tuple_like_a && tuple_like_b) return concat(heap, a, b);
  if (a.kind != b.kind) return std::nullopt;
  return concat(heap, a, b);
}

// ---- * ----

// The repetition count of the other operand: bools and ints (negative counts as 0), big ints of
// one 64-bit digit; nothing for any other kind.
std::expected<std::optional<uint64_t>, RunError> repeat_count(const Heap& heap,
                                                              const Interns& interns,
                                                              const Value& v) {
  auto n = as_number(heap, interns, v);
  if (!n || !n->is_int()) return std::optional<uint64_t>();
  if (n->kind == Number::Kind::Small)
    return std::optional<uint64_t>(n->small > 0 ? static_cast<uint64_t>(n->small) : 0);
  if (n->big->sign() <= 0) return std::optional<uint64_t>(0);
  auto m = magnitude_u64(*n->big);
  if (!m) {
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "cannot fit 'int' into an index-sized integer"));
  }
  return std::optional<uint64_t>(*m);
}

// Fills `out[0, total)` with copies of `unit` (not empty): the unit once, then the filled
// prefix doubling until the whole result is written.
void fill_repeated(uint8_t* out, std::span<const uint8_t> unit, std::size_t total) {
  std::memcpy(out, unit.data(), unit.size());
  std::size_t filled = unit.size();
  while (filled < total) {
    std::size_t n = std::min(filled, total - filled);
    std::memcpy(out + filled, out, n);
    filled += n;
  }
}

// The repetition is written once, straight into the buffer that the new object keeps.
BodyResult repeat_text(Heap& heap, const Seq& s, uint64_t count) {
  uint64_t n = saturating_mul(s.length(), count);
  QOR_TRY(check_large(heap, n));
  std::size_t total = as_size(n);
  if (s.kind == SeqKind::Str) {
    std::string out;
    if (total != 0) {
      std::span unit(reinterpret_cast<const uint8_t*>(s.text.data()), s.text.size());
      // The library may offer more room than asked for: only `total` bytes are written.
      out.resize_and_overwrite(total, [&](char* p, std::size_t) {
        fill_repeated(reinterpret_cast<uint8_t*>(p), unit, total);
        return total;
      });
    }
    return string_to_str_value(std::move(out), heap);
  }
  std::vector<uint8_t> out;
  if (total != 0) {
    // The buffer's first fill (zeros) costs one pass; the copies are written over it.
    out.resize(total);
    fill_repeated(out.data(), s.bytes, total);
  }
  return new_bytes(heap, std::move(out));
}

// `count` copies of the items in order, or the last `keep` of them when `keep` is given.
std::expected<std::vector<Value>, RunError> repeat_values(Heap& heap, const Seq& s, uint64_t count,
                                                          std::optional<uint64_t> keep) {
  std::vector<Value> out;
  std::size_t n = s.length();
  uint64_t total = keep ? *keep : saturating_mul(n, count);
  if (n == 0 || total == 0) return out;
  out.reserve(as_size(total));
  // The kept tail starts where the last `keep` items of the full repetition start.
  uint64_t first = keep ? (n - *keep % n) % n : 0;
  for (uint64_t k = 0; k < total; ++k) {
    if (k != 0 && k % 64 == 0) {
      if (auto d = deadline(heap); !d) {
        drop_values(heap, out);
        return std::unexpected(std::move(d.error()));
      }
    }
    std::size_t i = static_cast<std::size_t>((first + k) % n);
    const Value& item = s.kind == SeqKind::Deque ? deque_item(*s.deque, i) : s.items[i];
    out.push_back(heap.clone_value(item));
  }
  return out;
}

BodyResult repeat(Heap& heap, const Seq& s, uint64_t count) {
  if (s.kind == SeqKind::Str || s.kind == SeqKind::Bytes) return repeat_text(heap, s, count);
  std::optional<uint64_t> keep;
  std::optional<std::size_t> maxlen;
  if (s.kind == SeqKind::Deque && s.deque->maxlen) {
    maxlen = s.deque->maxlen;
    keep = std::min<uint64_t>(*maxlen, saturating_mul(s.length(), count));
    if (*keep >= 6'251) {
      QOR_TRY(check_large(heap, saturating_mul(*keep, kValueBytes)));
    }
  } else if (auto ok =
                 check_large(heap, saturating_mul(saturating_mul(s.length(), count), kValueBytes));
             !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto items = QOR_TRY(repeat_values(heap, s, count, keep));
  switch (s.kind) {
    case SeqKind::List:
      return new_list(heap, std::move(items));
    case SeqKind::Deque:
      return new_deque(heap, std::move(items), maxlen);
    default:
      return new_tuple(heap, items);
  }
}

BodyResult mul_sequence(Heap& heap, const Interns& interns, const Value& left, const Value& right) {
  // The sequence may stand on either side; the other operand is the count.
  for (int side = 0; side < 2; ++side) {
    const Value& seq = side == 0 ? left : right;
    const Value& other = side == 0 ? right : left;
    Seq s = seq_of(heap, interns, seq);
    if (s.kind == SeqKind::None) continue;
    auto count = QOR_TRY(repeat_count(heap, interns, other));
    if (!count) continue;
    return repeat(heap, s, *count);
  }
  return std::nullopt;
}

}  // namespace

BodyResult sequence_binary(Heap& heap, const Interns& interns, BinaryOp op, const Value& left,
                           const Value& right) {
  if (op == BinaryOp::Add)
    return add_sequences(heap, seq_of(heap, interns, left), seq_of(heap, interns, right));
  if (op == BinaryOp::Mul) return mul_sequence(heap, interns, left, right);
  return std::nullopt;
}

}  // namespace qor::interp
