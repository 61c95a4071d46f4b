/*
 * Walks a value recursively and appends its JSON text to one growing buffer, or stops at the first
 * error. Containers call back into the general write step for their items, after being put on a
 * stack of open containers that reveals cycles and after taking a nesting level. Appends are
 * preceded by a request for room, so memory limits are tested before the buffer grows. Dict keys
 * are validated, and sorted if asked, before their dict produces any output.
 */
#include "qor/interpreter/modules/json/dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "qor/interpreter/builtins/int_text.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/json/json_text.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/types/sort.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Status = std::expected<void, RunError>;

// The output text; `checked_` is the size up to which growth has been checked against the
// memory limits and reserved, so appends within it never reallocate unchecked.
class Output {
 public:
  explicit Output(const ResourceTracker& tracker) : tracker_(tracker) {}

  // Must be called before each append, with at least the bytes about to be added. That keeps
  // `text.size()` at or below `checked_`; otherwise the unsigned subtraction would wrap and
  // approve any size.
  Status room(std::size_t more) {
    if (more <= checked_ - text.size()) return {};
    return grow(more);
  }
  std::string text;

 private:
  Status grow(std::size_t more) {
    std::size_t need = 0;
    if (__builtin_add_overflow(text.size(), more, &need)) {
      return std::unexpected(
          ResourceError::memory(tracker_.total_limit(), SIZE_MAX).to_run_error());
    }
    // Doubling keeps the number of reallocations low. With 1024 checked, 1000 used and 100 more
    // wanted, `need` is 1100 and 2048 is tried first, then 1168, then exactly 1100. Only a refusal
    // of the exact need is an error, so a text that fits is not rejected for its spare capacity.
    std::size_t want = std::max({need, checked_ * 2, std::size_t{1024}});
    if (!tracker_.check_result_size(want)) want = need + need / 16;
    if (!tracker_.check_result_size(want)) want = need;
    if (auto ok = tracker_.check_result_size(want); !ok) {
      return std::unexpected(ok.error().to_run_error());
    }
    text.reserve(want);
    checked_ = want;
    return {};
  }
  const ResourceTracker& tracker_;
  std::size_t checked_ = 0;
};

// A dict key or any number as the ordering of sort_keys sees it.
struct KeyView {
  enum class Kind : uint8_t { None, Int, Float, Big, Str } kind = Kind::None;
  int64_t i = 0;
  double f = 0;
  const BigInt* big = nullptr;
  std::string_view text;
};

bool is_numeric(KeyView::Kind k) {
  return k == KeyView::Kind::Int || k == KeyView::Kind::Float || k == KeyView::Kind::Big;
}

// Mirrors an outcome for swapped operands. Equal, Unordered and NotComparable mean the same both
// ways and pass through.
CmpOutcome flip(CmpOutcome c) {
  if (c == CmpOutcome::Less) return CmpOutcome::Greater;
  if (c == CmpOutcome::Greater) return CmpOutcome::Less;
  return c;
}

// Strings compare only with strings and numbers only with numbers; other pairs are NotComparable.
// Mixed numeric pairs use helpers with a fixed operand order, so some are asked backwards and
// flipped: for 2.5 against 3, `int_cmp_float(3, 2.5)` is Greater, which becomes Less.
CmpOutcome cmp_keys(const KeyView& a, const KeyView& b) {
  using K = KeyView::Kind;
  auto sign = [](auto x, auto y) {
    return x < y ? CmpOutcome::Less : y < x ? CmpOutcome::Greater : CmpOutcome::Equal;
  };
  if (a.kind == K::Str && b.kind == K::Str) {
    // Byte order of UTF-8 equals code point order, so `memcmp` suffices. When one text is a prefix
    // of the other the length decides: "ab" comes before "abc".
    std::size_t n = std::min(a.text.size(), b.text.size());
    int c = std::memcmp(a.text.data(), b.text.data(), n);
    if (c != 0) return c < 0 ? CmpOutcome::Less : CmpOutcome::Greater;
    return sign(a.text.size(), b.text.size());
  }
  if (!is_numeric(a.kind) || !is_numeric(b.kind)) return CmpOutcome::NotComparable;
  switch (a.kind) {
    case K::Int:
      if (b.kind == K::Int) return sign(a.i, b.i);
      if (b.kind == K::Float) return int_cmp_float(a.i, b.f);
      return flip(long_int_cmp_i64(*b.big, a.i));
    case K::Float:
      if (b.kind == K::Float) {
        if (std::isnan(a.f) || std::isnan(b.f)) return CmpOutcome::Unordered;
        return sign(a.f, b.f);
      }
      if (b.kind == K::Int) return flip(int_cmp_float(b.i, a.f));
      return flip(long_int_cmp_float(*b.big, a.f));
    default:
      if (b.kind == K::Int) return long_int_cmp_i64(*a.big, b.i);
      if (b.kind == K::Float) return long_int_cmp_float(*a.big, b.f);
      return long_int_cmp(*a.big, *b.big);
  }
}

// Below this many keys the sort asks its questions in the order of a leading run followed by a
// binary insertion sort, so that with keys `<` cannot order the pair it names is the one the
// program's own sorted() would meet first.
inline constexpr std::size_t kSmallSort = 64;

template <class Less>
void small_sort(std::vector<std::size_t>& v, Less less) {
  std::size_t n = v.size();
  if (n < 2) return;
  // The leading run: strictly descending (then reversed) or non-descending.
  std::size_t run = 2;
  // The run must be strictly descending, since reversing equal keys would break stability.
  if (less(v[1], v[0])) {
    while (run < n && less(v[run], v[run - 1])) ++run;
    std::reverse(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(run));
  } else {
    while (run < n && !less(v[run], v[run - 1])) ++run;
  }
  for (std::size_t start = run; start < n; ++start) {
    std::size_t pivot = v[start], l = 0, r = start;
    do {
      std::size_t p = l + ((r - l) >> 1);
      // An equal key sends the search to the right, so the pivot lands after its equals and the
      // sort stays stable.
      if (less(pivot, v[p])) {
        r = p;
      } else {
        l = p + 1;
      }
    } while (l < r);
    for (std::size_t k = start; k > l; --k) v[k] = v[k - 1];
    v[l] = pivot;
  }
}

class Encoder {
 public:
  // The options, heap and interns are held by reference and must outlive the encoder.
  Encoder(const JsonEncoderOptions& o, Heap& heap, const Interns& interns)
      : opt_(o), heap_(heap), interns_(interns), out_(heap.tracker()) {}

  // `depth` counts the containers around the value and is used only for indentation; the recursion
  // limit is kept separately by `level()`. Lists and tuples both become arrays.
  Status write(Value v, std::size_t depth) {
    switch (v.kind()) {
      case ValueKind::None:
        return put("null");
      case ValueKind::Bool:
        return put(v.as_bool() ? "true" : "false");
      case ValueKind::Int:
        return write_int(v.as_int());
      case ValueKind::Float:
        return write_float(v.as_float(), false);
      case ValueKind::InternString:
        return write_str(interns_.get_str(v.as_string_id()));
      case ValueKind::InternLongInt:
        return write_big(interns_.get_long_int(v.as_long_int_id()), false);
      case ValueKind::Ref:
        break;
      default:
        return not_serializable(v);
    }
    HeapId id = v.as_ref();
    const HeapData& d = heap_.get(id);
    if (const auto* s = std::get_if<StrData>(&d)) return write_str(s->text);
    if (const auto* b = std::get_if<LongIntData>(&d)) return write_big(b->value, false);
    if (const auto* l = std::get_if<ListData>(&d)) return write_array(id, l->items, depth);
    if (const auto* t = std::get_if<TupleData>(&d)) return write_array(id, t->items.span(), depth);
    if (std::holds_alternative<DictData>(d)) return write_dict(id, depth);
    return not_serializable(v);
  }

  // Moves the buffer out, so it is meant as the last call on an encoder.
  std::string take() { return std::move(out_.text); }

 private:
  Status put(std::string_view s) {
    QOR_TRY(out_.room(s.size()));
    out_.text.append(s);
    return {};
  }

  Status not_serializable(Value v) {
    return std::unexpected(RunError::exc(
        ExcType::TypeError,
        fmt::format("Object of type {} is not JSON serializable", v.type_name(heap_, interns_))));
  }

  Status write_int(int64_t i) {
    auto f = fmt::format_int(i);
    return put(std::string_view(f.data(), f.size()));
  }

  // The digits are produced first because their count is needed to ask for room. The two extra
  // bytes cover the quotes of a key and are requested even when unused.
  Status write_big(const BigInt& b, bool quoted) {
    std::string digits;
    QOR_TRY(long_int_to_decimal(b, digits));
    QOR_TRY(out_.room(digits.size() + 2));
    if (quoted) out_.text.push_back('"');
    out_.text.append(digits);
    if (quoted) out_.text.push_back('"');
    return {};
  }

  // Serves values and, with `quoted`, dict keys, so a non-finite key is refused under `allow_nan`
  // false just as a value is. The room asked for once here also covers both quotes.
  Status write_float(double x, bool quoted) {
    QOR_TRY(out_.room(34));
    if (!std::isfinite(x)) {
      if (!opt_.allow_nan) return std::unexpected(json_nan_error(x));
      if (quoted) out_.text.push_back('"');
      out_.text.append(json_special_float(x));
      if (quoted) out_.text.push_back('"');
      return {};
    }
    if (quoted) out_.text.push_back('"');
    json_write_float(out_.text, x);
    if (quoted) out_.text.push_back('"');
    return {};
  }

  Status write_str(std::string_view text) {
    // The worst case is 12 bytes for a 4-byte character or 6 for a control; long texts are
    // measured exactly so that the room asked for is what the text needs.
    std::size_t size =
        text.size() > 4096 ? json_str_size(text, opt_.ensure_ascii) : text.size() * 6 + 2;
    QOR_TRY(out_.room(size));
    json_write_str(out_.text, text, opt_.ensure_ascii);
    return {};
  }

  // Writes a line feed and `depth` copies of the indent; a two-space indent at depth 3 needs 7
  // bytes. An empty indent still gives the line feed. A product of SIZE_MAX is refused too,
  // because adding 1 for the line feed would wrap to 0.
  Status newline(std::size_t depth) {
    const std::string& unit = *opt_.indent;
    std::size_t size = 0;
    if (__builtin_mul_overflow(unit.size(), depth, &size) || size == SIZE_MAX) {
      return std::unexpected(
          ResourceError::memory(heap_.tracker().total_limit(), SIZE_MAX).to_run_error());
    }
    QOR_TRY(out_.room(size + 1));
    out_.text.push_back('\n');
    for (std::size_t k = 0; k < depth; ++k) out_.text.append(unit);
    return {};
  }

  // Tests the time limit on every 64th step. The counter belongs to the whole encoding, so many
  // small containers add up to a test as surely as one large one.
  Status tick() {
    if ((++steps_ & 63) != 0) return {};
    if (auto t = heap_.tracker().check_time(); !t) return std::unexpected(t.error().to_run_error());
    return {};
  }

  // Only containers still open are on the stack, so a list that appears twice side by side is
  // written twice, while one that contains itself is an error. A failed call pushes nothing, and
  // each successful one needs a matching pop.
  Status enter(HeapId id) {
    if (std::find(stack_.begin(), stack_.end(), id) != stack_.end()) {
      return std::unexpected(RunError::exc(ExcType::ValueError, "Circular reference detected"));
    }
    stack_.push_back(id);
    return {};
  }

  std::expected<NestedLevel, RunError> level() {
    auto l = NestedLevel::enter(heap_.tracker());
    if (!l) return std::unexpected(l.error().to_run_error());
    return std::move(*l);
  }

  Status write_array(HeapId id, std::span<const Value> items, std::size_t depth) {
    // The read view keeps the container alive for the walk; nothing the walk does can change it.
    HeapReader pin = HeapReader::read_ptr(heap_, id);
    QOR_TRY(enter(id));
    auto lv = level();
    if (!lv) {
      // The id was already pushed by `enter`, so this early return has to remove it.
      stack_.pop_back();
      return std::unexpected(std::move(lv.error()));
    }
    Status r = array_items(items, depth);
    stack_.pop_back();
    return r;
  }

  Status array_items(std::span<const Value> items, std::size_t depth) {
    QOR_TRY(put("["));
    for (std::size_t i = 0; i < items.size(); ++i) {
      QOR_TRY(tick());
      if (i > 0) QOR_TRY(put(opt_.item_separator));
      if (opt_.indent) QOR_TRY(newline(depth + 1));
      QOR_TRY(write(items[i], depth + 1));
    }
    // The closing bracket goes on its own line at the outer depth; an empty array stays "[]" even
    // with an indent.
    if (!items.empty() && opt_.indent) QOR_TRY(newline(depth));
    return put("]");
  }

  // `key_view` and `write_key` rely on this test: they treat a heap key that is not a string as a
  // big integer without checking again.
  static bool key_is_valid(Value k, const Heap& heap) {
    switch (k.kind()) {
      case ValueKind::None:
      case ValueKind::Bool:
      case ValueKind::Int:
      case ValueKind::Float:
      case ValueKind::InternString:
      case ValueKind::InternLongInt:
        return true;
      case ValueKind::Ref: {
        const HeapData& d = heap.get(k.as_ref());
        return std::holds_alternative<StrData>(d) || std::holds_alternative<LongIntData>(d);
      }
      default:
        return false;
    }
  }

  KeyView key_view(Value k) const {
    KeyView v;
    using K = KeyView::Kind;
    switch (k.kind()) {
      // Booleans order as 1 and 0 among the numbers, though `write_key` spells them "true" and
      // "false".
      case ValueKind::Bool:
        v.kind = K::Int;
        v.i = k.as_bool() ? 1 : 0;
        break;
      case ValueKind::Int:
        v.kind = K::Int;
        v.i = k.as_int();
        break;
      case ValueKind::Float:
        v.kind = K::Float;
        v.f = k.as_float();
        break;
      case ValueKind::InternString:
        v.kind = K::Str;
        v.text = interns_.get_str(k.as_string_id());
        break;
      case ValueKind::InternLongInt:
        v.kind = K::Big;
        v.big = &interns_.get_long_int(k.as_long_int_id());
        break;
      case ValueKind::Ref: {
        const HeapData& d = heap_.get(k.as_ref());
        if (const auto* s = std::get_if<StrData>(&d)) {
          v.kind = K::Str;
          v.text = s->text;
        } else {
          v.kind = K::Big;
          v.big = &std::get<LongIntData>(d).value;
        }
        break;
      }
      // None stays `Kind::None`, which `cmp_keys` cannot order. A None key therefore fails a sort
      // with other keys, but a dict whose only key is None sorts without a comparison.
      default:
        break;
    }
    return v;
  }

  // Puts the positions into the ascending order of their keys (stable); the first pair of keys
  // that `<` cannot order is the call's TypeError.
  Status sort_positions(const DictRecord& rec, std::vector<std::size_t>& order) {
    // Indexed by entry position, so it spans all entries. Slots of removed or skipped entries keep
    // the default view and are never compared, because `order` does not name them.
    std::vector<KeyView> keys(rec.entries.size());
    for (std::size_t p : order) keys[p] = key_view(rec.entries[p].key);
    std::optional<RunError> err;
    uint64_t comparisons = 0;
    auto less = [&](std::size_t a, std::size_t b) {
      // A sort cannot be stopped from inside its comparison, so after the first error each further
      // question gets a plain false and the error is returned once the sort ends.
      if (err) return false;
      if ((++comparisons & 63) == 0) {
        if (auto t = heap_.tracker().check_time(); !t) {
          err.emplace(t.error().to_run_error());
          return false;
        }
      }
      CmpOutcome c = cmp_keys(keys[a], keys[b]);
      if (c == CmpOutcome::NotComparable) {
        err.emplace(unorderable_types_error("<", rec.entries[a].key.type_name(heap_, interns_),
                                            rec.entries[b].key.type_name(heap_, interns_)));
        return false;
      }
      // Unordered, the result for NaN, counts as not less and raises no error.
      return c == CmpOutcome::Less;
    };
    if (order.size() < kSmallSort) {
      small_sort(order, less);
    } else {
      std::vector<std::size_t> buffer;
      stable_sort_by(std::span<std::size_t>(order), buffer, less);
    }
    if (err) return std::unexpected(std::move(*err));
    return {};
  }

  Status write_key(Value k) {
    switch (k.kind()) {
      case ValueKind::None:
        return put("\"null\"");
      case ValueKind::Bool:
        return put(k.as_bool() ? "\"true\"" : "\"false\"");
      case ValueKind::Int: {
        auto f = fmt::format_int(k.as_int());
        QOR_TRY(out_.room(f.size() + 2));
        out_.text.push_back('"');
        out_.text.append(f.data(), f.size());
        out_.text.push_back('"');
        return {};
      }
      case ValueKind::Float:
        return write_float(k.as_float(), true);
      case ValueKind::InternLongInt:
        return write_big(interns_.get_long_int(k.as_long_int_id()), true);
      case ValueKind::InternString:
        return write_str(interns_.get_str(k.as_string_id()));
      default: {
        const HeapData& d = heap_.get(k.as_ref());
        if (const auto* s = std::get_if<StrData>(&d)) return write_str(s->text);
        return write_big(std::get<LongIntData>(d).value, true);
      }
    }
  }

  Status write_dict(HeapId id, std::size_t depth) {
    HeapReader pin = HeapReader::read_ptr(heap_, id);
    const DictRecord& rec = std::get<DictData>(pin.data()).dict;
    // The level is taken before `enter`, so a failure of either returns with nothing to pop.
    NestedLevel lv = QOR_TRY(level());
    QOR_TRY(enter(id));
    Status r = dict_members(rec, depth);
    stack_.pop_back();
    return r;
  }

  // All keys are checked before the first value is written, so an invalid last key is reported
  // ahead of an unserializable first value.
  Status dict_members(const DictRecord& rec, std::size_t depth) {
    std::vector<std::size_t> order;
    order.reserve(rec.live);
    for (std::size_t p = 0; p < rec.entries.size(); ++p) {
      Value k = rec.entries[p].key;
      // Removed entries leave an undefined key in the entry list and are passed over.
      if (k.is_undefined()) continue;
      if (!key_is_valid(k, heap_)) {
        if (opt_.skipkeys) continue;
        return std::unexpected(RunError::exc(
            ExcType::TypeError, fmt::format("keys must be str, int, float, bool or None, not {}",
                                            k.type_name(heap_, interns_))));
      }
      order.push_back(p);
    }
    if (opt_.sort_keys) QOR_TRY(sort_positions(rec, order));
    QOR_TRY(put("{"));
    for (std::size_t i = 0; i < order.size(); ++i) {
      QOR_TRY(tick());
      const DictEntry& e = rec.entries[order[i]];
      // `i` counts kept keys, so a skipped first key leaves no leading separator, and a dict whose
      // keys are all skipped gives "{}".
      if (i > 0) QOR_TRY(put(opt_.item_separator));
      if (opt_.indent) QOR_TRY(newline(depth + 1));
      QOR_TRY(write_key(e.key));
      QOR_TRY(put(opt_.key_separator));
      QOR_TRY(write(e.value, depth + 1));
    }
    if (!order.empty() && opt_.indent) QOR_TRY(newline(depth));
    return put("}");
  }

  const JsonEncoderOptions& opt_;
  Heap& heap_;
  const Interns& interns_;
  Output out_;
  std::vector<HeapId> stack_;
  uint64_t steps_ = 0;
};

}  // namespace

// Each call uses a fresh encoder, so on an error the partial text is dropped with it and the
// caller gets only the error.
std::expected<std::string, RunError> json_encode(const JsonEncoderOptions& options, Value v,
                                                 Heap& heap, const Interns& interns) {
  Encoder e(options, heap, interns);
  QOR_TRY(e.write(v, 0));
  return e.take();
}

}  // namespace qor::interp
