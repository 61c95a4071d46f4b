/*
 * Parses a JSON document into interpreter values by recursive descent over its bytes. The first
 * byte of a value selects the routine that reads it, and arrays and objects call back into the
 * same dispatch one level deeper. Each routine that succeeds leaves the shared position just after
 * what it read, and its caller goes on from there. Failures travel up as error results, while
 * guard objects release the items or members collected so far. Strings without escapes are viewed
 * in the document itself; the others are decoded into one buffer that is reused.
 */
#include "qor/interpreter/modules/json/load.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/number_parse.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/json/decode_error.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at s[i..i+3]; -1 when one is not.
int32_t hex4(const char* s) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hex_value(s[k]);
    if (d < 0) return -1;
    // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9. The caller has
    // checked that four bytes are there.
    v = v << 4 | d;
  }
  return v;
}

// Appends cp as UTF-8. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give
// E2 82 AC. Surrogates must not come here; string_text refuses or combines them first.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The double of a float token that std::from_chars found out of range: an infinity when its
// decimal magnitude is above the double range, else a zero, with the token's sign.
double out_of_range_double(std::string_view token) {
  bool negative = !token.empty() && token[0] == '-';
  std::size_t i = negative ? 1 : 0;
  int64_t magnitude = 0;  // position of the first nonzero digit relative to the point
  bool seen_nonzero = false, after_point = false;
  int64_t int_digits = 0, leading_frac_zeros = 0;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    char c = token[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      // Leading zeros of the integer part do not count towards the magnitude.
      if (seen_nonzero || c != '0') ++int_digits;
    } else if (!seen_nonzero && c == '0') {
      ++leading_frac_zeros;
    }
    if (c != '0') seen_nonzero = true;
  }
  int64_t exponent = 0;
  if (i < token.size()) {
    ++i;
    bool exp_negative = false;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) exp_negative = token[i++] == '-';
    // The cap keeps a very long exponent from overflowing int64_t; 1e9 is already far outside the
    // range of a double.
    for (; i < token.size(); ++i)
      exponent = std::min<int64_t>(exponent * 10 + (token[i] - '0'), 1e9);
    if (exp_negative) exponent = -exponent;
  }
  // For 1e400 this is 1 + 400 = 401, an infinity; for 0.001e-400 it is -2 - 400 = -402, a zero.
  // The sign alone is enough to decide, because the token is already known to be out of range.
  magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
  double r = seen_nonzero && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -r : r;
}

// Values built so far for a container, released unless handed on.
struct PendingItems {
  explicit PendingItems(Heap& h) : heap(h) {}
  ~PendingItems() {
    for (Value v : items) heap.release(v);
  }
  Heap& heap;
  std::vector<Value> items;
};

// The members of an unfinished object. Its keys and values are released when parsing fails, so an
// entry placed in `rec` must be owned by it.
struct PendingDict {
  explicit PendingDict(Heap& h) : heap(h) {}
  ~PendingDict() {
    for (const DictEntry& e : rec.entries) {
      heap.release(e.key);
      heap.release(e.value);
    }
  }
  Heap& heap;
  DictRecord rec;
};

// Reads one document. It keeps views and references only, so the document's bytes, the cache and
// the heap must outlive it. `pos_` is meaningful after a routine succeeds, and callers read it
// before they start on the next value.
class Reader {
 public:
  Reader(std::string_view doc, JsonSource source, std::unique_ptr<JsonStringCache>& cache,
         Heap& heap, const Interns& interns)
      : doc_(doc),
        s_(doc.data()),
        n_(doc.size()),
        validate_utf8_(source == JsonSource::Bytes),
        refuse_bom_(source == JsonSource::Str),
        cache_(cache),
        heap_(heap),
        interns_(interns) {}

  std::expected<Value, RunError> document() {
    if (refuse_bom_ && n_ >= 3 && std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) {
      return fail(JsonErrorKind::Bom, 0);
    }
    Value v = QOR_TRY(value(skip_ws(0), 0));
    std::size_t j = skip_ws(pos_);
    if (j != n_) {
      // The finished value has no guard here, so it is released by hand when text follows it.
      heap_.release(v);
      return fail(JsonErrorKind::ExtraData, j);
    }
    return v;
  }

 private:
  std::unexpected<RunError> fail(JsonErrorKind kind, std::size_t index) const {
    return std::unexpected(json_decode_error(kind, index, doc_));
  }

  std::size_t skip_ws(std::size_t j) const {
    while (j < n_ && is_ws(s_[j])) ++j;
    return j;
  }

  // Compares the bytes after the first, which the switch has already matched. The last byte
  // compared is at i + len, so for "null" at 0 in a document of 4 bytes the test is 3 < 4.
  bool word_at(std::size_t i, const char* rest, std::size_t len) const {
    return i + len < n_ && std::memcmp(s_ + i + 1, rest, len) == 0;
  }

  // The value that starts at byte i; `pos_` is left just after it.
  std::expected<Value, RunError> value(std::size_t i, std::size_t depth) {
    if (i >= n_) return fail(JsonErrorKind::ExpectingValue, i);
    switch (s_[i]) {
      case '"':
        return string_value(i);
      case '[':
        return array(i, depth);
      case '{':
        return object(i, depth);
      case 'n':
        if (word_at(i, "ull", 3)) return literal(i + 4, Value::none());
        break;
      case 't':
        if (word_at(i, "rue", 3)) return literal(i + 4, Value::from_bool(true));
        break;
      case 'f':
        if (word_at(i, "alse", 4)) return literal(i + 5, Value::from_bool(false));
        break;
      case 'N':
        if (word_at(i, "aN", 2)) {
          return literal(i + 3, Value::from_float(std::numeric_limits<double>::quiet_NaN()));
        }
        break;
      case 'I':
        if (word_at(i, "nfinity", 7)) {
          return literal(i + 8, Value::from_float(std::numeric_limits<double>::infinity()));
        }
        break;
      case '-':
        if (word_at(i, "Infinity", 8)) {
          return literal(i + 9, Value::from_float(-std::numeric_limits<double>::infinity()));
        }
        break;
      default:
        break;
    }
    // A misspelt word such as "nul" also ends here and fails with ExpectingValue at i, since its
    // first letter cannot start a number. A "-" that does not begin "-Infinity" is read as a sign.
    return number(i);
  }

  std::expected<Value, RunError> literal(std::size_t end, Value v) {
    pos_ = end;
    return v;
  }

  // The number grammar, taking the longest valid prefix: an optional "-", then "0" or a
  // nonzero digit with more digits, then "." with at least one digit, then "e" or "E" with an
  // optional sign and at least one digit (a fraction or exponent without digits is not part of
  // the number).
  std::expected<Value, RunError> number(std::size_t start) {
    std::size_t i = start;
    bool negative = s_[i] == '-';
    if (negative && ++i >= n_) return fail(JsonErrorKind::ExpectingValue, start);
    if (s_[i] >= '1' && s_[i] <= '9') {
      ++i;
      while (i < n_ && is_digit(s_[i])) ++i;
    } else if (s_[i] == '0') {
      // Nothing more is taken after a leading 0: "01" reads as 0, and the left-over 1 is then
      // refused by the caller.
      ++i;
    } else {
      return fail(JsonErrorKind::ExpectingValue, start);
    }
    std::size_t int_end = i;
    bool is_float = false;
    // The digit after the point is required before anything is consumed, so "1." yields the int 1
    // and leaves the point unread.
    if (i + 1 < n_ && s_[i] == '.' && is_digit(s_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < n_ && is_digit(s_[i])) ++i;
    }
    if (i + 1 < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t e_start = i++;
      if (i + 1 < n_ && (s_[i] == '-' || s_[i] == '+')) ++i;
      while (i < n_ && is_digit(s_[i])) ++i;
      // The last byte taken is a digit only if the exponent has one. For "1e+" it is not, so the
      // position goes back to the "e" and the number is the int 1.
      if (is_digit(s_[i - 1])) {
        is_float = true;
      } else {
        i = e_start;
      }
    }
    pos_ = i;
    std::string_view token(s_ + start, i - start);
    if (is_float) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
      // from_chars reports overflow and underflow with the same code, so the token itself is
      // examined to choose between infinity and zero.
      if (ec == std::errc::result_out_of_range) {
        d = out_of_range_double(token);
      } else if (ec != std::errc() || ptr != token.data() + token.size()) {
        // The token has already passed the grammar above, so a failed conversion is an internal
        // fault and not an error of the document.
        throw InternalFault("json number token did not convert");
      }
      return Value::from_float(d);
    }
    std::size_t digits = int_end - start - (negative ? 1 : 0);
    // The sign is not counted. The limit is tested before the conversion to a big integer, so an
    // overlong token costs no more than the scan.
    if (digits > 4300) return std::unexpected(int_str_digits_limit_error(digits));
    // Eighteen digits are at most 10^18 - 1, below the int64_t maximum of about 9.22 * 10^18, so
    // this loop cannot overflow.
    if (digits <= 18) {
      int64_t v = 0;
      for (std::size_t k = start + (negative ? 1 : 0); k < int_end; ++k) v = v * 10 + (s_[k] - '0');
      return Value::from_int(negative ? -v : v);
    }
    auto big = BigInt::from_decimal(token);
    if (!big) return std::unexpected(bigint_error(big.error()));
    // Nineteen digits may still fit: 9223372036854775807 becomes a plain int, while
    // 9223372036854775808 needs a heap integer.
    if (auto small = big->to_int64()) return Value::from_int(*small);
    auto id = heap_.alloc(LongIntData{std::move(*big)});
    if (!id) return std::unexpected(id.error().to_run_error());
    return Value::ref(*id);
  }

  // The decoded text of the string whose opening quote is at `begin`, viewing the document
  // when the string has no escape and `scratch_` otherwise; `pos_` is left after the closing
  // quote.
  std::expected<std::string_view, RunError> string_text(std::size_t begin) {
    // `chunk` is the start of the plain bytes not yet copied to `scratch_`, and j is the byte
    // being looked at.
    std::size_t j = begin + 1, chunk = j;
    bool escaped = false;
    while (true) {
      while (j < n_) {
        auto c = static_cast<unsigned char>(s_[j]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        // Non-ASCII sequences are checked when the source was bytes; for a str source they are
        // passed over byte by byte.
        if (c >= 0x80 && validate_utf8_) {
          std::size_t len = json_utf8_sequence(doc_, j);
          if (len == 0) return fail(JsonErrorKind::InvalidCodePoint, j);
          j += len;
          continue;
        }
        ++j;
      }
      if (j >= n_) return fail(JsonErrorKind::UnterminatedString, begin);
      char c = s_[j];
      if (static_cast<unsigned char>(c) < 0x20) return fail(JsonErrorKind::InvalidControl, j);
      if (c == '"') {
        pos_ = j + 1;
        // This view, like the one into `scratch_` below, is used at once by string_value, before
        // another string can overwrite the buffer.
        if (!escaped) return std::string_view(s_ + chunk, j - chunk);
        scratch_.append(s_ + chunk, j - chunk);
        return std::string_view(scratch_);
      }
      // The buffer may still hold an earlier string, so it is cleared at the first escape of this
      // one and not at later ones.
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(s_ + chunk, j - chunk);
      if (++j == n_) return fail(JsonErrorKind::UnterminatedString, begin);
      c = s_[j];
      if (c != 'u') {
        char out;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            out = c;
            break;
          case 'b':
            out = '\b';
            break;
          case 'f':
            out = '\f';
            break;
          case 'n':
            out = '\n';
            break;
          case 'r':
            out = '\r';
            break;
          case 't':
            out = '\t';
            break;
          default:
            return fail(JsonErrorKind::InvalidEscape, j - 1);
        }
        scratch_.push_back(out);
        chunk = ++j;
        continue;
      }
      // j is at the 'u'; the four digits must be followed by at least one more byte.
      std::size_t u = j, end = u + 5;
      // `end` is the first byte after the four digits. A valid string needs at least its closing
      // quote there, and the test also keeps hex4 inside the document.
      if (end >= n_) return fail(JsonErrorKind::InvalidUnicodeEscape, u);
      int32_t cp = hex4(s_ + u + 1);
      if (cp < 0) return fail(JsonErrorKind::InvalidUnicodeEscape, u);
      // A low surrogate is valid only as the second half of a pair, and that half is consumed
      // below together with the first.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(JsonErrorKind::InvalidCodePoint, u);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // The second escape fills end to end + 5, and one more byte must follow it.
        if (!(end + 6 < n_ && s_[end] == '\\' && s_[end + 1] == 'u')) {
          return fail(JsonErrorKind::LoneSurrogate, u);
        }
        int32_t low = hex4(s_ + end + 2);
        if (low < 0) return fail(JsonErrorKind::InvalidUnicodeEscape, end + 1);
        if (low < 0xDC00 || low > 0xDFFF) return fail(JsonErrorKind::LoneSurrogate, u);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        end += 6;
      }
      append_code_point(scratch_, static_cast<uint32_t>(cp));
      j = chunk = end;
    }
  }

  std::expected<Value, RunError> string_value(std::size_t begin) {
    std::string_view text = QOR_TRY(string_text(begin));
    return json_str_value(text, cache_, heap_);
  }

  std::expected<Value, RunError> array(std::size_t open, std::size_t depth) {
    // The outermost container has depth 0. Testing before the recursion bounds the native stack
    // that nested input can use.
    if (depth >= kJsonMaxDepth) return fail(JsonErrorKind::RecursionLimit, open);
    PendingItems pending(heap_);
    std::size_t j = skip_ws(open + 1);
    // A document that ends after the bracket enters the loop too, and value() reports the missing
    // item.
    if (j >= n_ || s_[j] != ']') {
      while (true) {
        pending.items.push_back(QOR_TRY(value(j, depth + 1)));
        j = skip_ws(pos_);
        if (j < n_ && s_[j] == ']') break;
        if (j >= n_ || s_[j] != ',') return fail(JsonErrorKind::ExpectingComma, j);
        std::size_t comma = j;
        j = skip_ws(j + 1);
        // The error points at the comma and not at the bracket: in "[1,]" that is index 2.
        if (j < n_ && s_[j] == ']') return fail(JsonErrorKind::TrailingCommaArray, comma);
      }
    }
    pos_ = j + 1;
    bool refs = false;
    // The flag records whether the list holds heap references, and it has to be worked out before
    // the items are moved away.
    for (Value v : pending.items) refs |= v.is_ref();
    auto id = heap_.alloc(ListData{std::move(pending.items), refs});
    // The items have been handed on, so the guard is emptied, before the result is tested, to keep
    // it from releasing them again.
    pending.items.clear();
    if (!id) return std::unexpected(id.error().to_run_error());
    return Value::ref(*id);
  }

  // Stores key -> v (both owned by the call): a key already present keeps its position and
  // takes the new key object and value.
  void insert(PendingDict& d, Value key, Value v) {
    std::string_view text;
    StoredHash hash;
    char one;
    if (key.is_ref()) {
      auto& s = std::get<StrData>(heap_.get_mut(key.as_ref()));
      // A stored hash of 0 means not computed yet; keeping the result in the str saves hashing a
      // repeated key object again.
      if (s.hash == 0) s.hash = str_stored_hash(s.text);
      text = s.text;
      hash = s.hash;
    } else {
      uint32_t id = raw(key.as_string_id());
      // Ids below 128 stand for the one-character str of that code. `one` is declared outside this
      // block because `text` views it until the lookup is done.
      if (id < 128) {
        one = static_cast<char>(id);
        text = std::string_view(&one, 1);
      }
      hash = str_stored_hash(text);
    }
    if (auto at = dict_find_str(d.rec, text, hash, heap_, interns_)) {
      DictEntry& e = d.rec.entries[*at];
      // For {"a": 1, "a": 2} the single entry ends up with 2. The new key and value are stored
      // before the old ones are released, so the entry does not refer to a released object.
      heap_.release(std::exchange(e.key, key));
      heap_.release(std::exchange(e.value, v));
    } else {
      dict_append(d.rec, key, v, hash);
    }
    // Set here but not taken back when a replacement removes the last reference.
    if (key.is_ref() || v.is_ref()) d.rec.holds_refs = true;
  }

  std::expected<Value, RunError> object(std::size_t open, std::size_t depth) {
    if (depth >= kJsonMaxDepth) return fail(JsonErrorKind::RecursionLimit, open);
    PendingDict pending(heap_);
    std::size_t j = skip_ws(open + 1);
    if (j >= n_ || s_[j] != '}') {
      while (true) {
        if (j >= n_ || s_[j] != '"') return fail(JsonErrorKind::ExpectingPropertyName, j);
        // Until insert takes it, the key belongs to no guard, so the two failures below release it
        // by hand.
        Value key = QOR_TRY(string_value(j));
        j = skip_ws(pos_);
        if (j >= n_ || s_[j] != ':') {
          heap_.release(key);
          return fail(JsonErrorKind::ExpectingColon, j);
        }
        // The result is tested by hand instead of with QOR_TRY, which would return without
        // releasing the key.
        auto v = value(skip_ws(j + 1), depth + 1);
        if (!v) {
          heap_.release(key);
          return std::unexpected(std::move(v.error()));
        }
        insert(pending, key, *v);
        j = skip_ws(pos_);
        if (j < n_ && s_[j] == '}') break;
        if (j >= n_ || s_[j] != ',') return fail(JsonErrorKind::ExpectingComma, j);
        std::size_t comma = j;
        j = skip_ws(j + 1);
        if (j < n_ && s_[j] == '}') return fail(JsonErrorKind::TrailingCommaObject, comma);
      }
    }
    pos_ = j + 1;
    auto id = heap_.alloc(DictData{std::move(pending.rec)});
    // An empty record leaves the guard nothing to release, since the entries were moved into the
    // dict.
    pending.rec = DictRecord{};
    if (!id) return std::unexpected(id.error().to_run_error());
    return Value::ref(*id);
  }

  std::string_view doc_;
  const char* s_;
  std::size_t n_;
  bool validate_utf8_;
  bool refuse_bom_;
  std::unique_ptr<JsonStringCache>& cache_;
  Heap& heap_;
  const Interns& interns_;
  // Byte index just after the last value or string read.
  std::size_t pos_ = 0;
  std::string scratch_;
};

}  // namespace

std::expected<Value, RunError> json_parse_document(std::string_view doc, JsonSource source,
                                                   std::unique_ptr<JsonStringCache>& cache,
                                                   Heap& heap, const Interns& interns) {
  // A Reader serves one document; what lasts beyond it is the cache, which the caller owns and may
  // pass to the next parse.
  Reader reader(doc, source, cache, heap, interns);
  return reader.document();
}

}  // namespace qor::interp
