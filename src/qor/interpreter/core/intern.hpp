#pragma once
// Interned strings: every name and string constant of a program becomes a `StringId` while the
// program is prepared. One id space holds the 128 one-character ASCII texts (no table entry),
// the 498 static names the interpreter knows (ids 1000..1497) and the program's own run strings
// (ids from 10000). Bytes literals and big-integer literals get id spaces of their own in the
// same per-program table. Interning happens only during preparation; at run time texts are
// looked up, never added.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/ids.hpp"

namespace qor::interp {

// The static names; each enumerator's value is also the text's `StringId`.
enum class StaticString : uint16_t {
#define QOR_STATIC_STRING(name, text) name,
  kFirstMinusOne = 999,
#include "qor/interpreter/core/static_strings.def"
#undef QOR_STATIC_STRING
};
inline constexpr uint16_t kFirstStaticString = 1000;
inline constexpr uint16_t kStaticStringCount = 498;
inline constexpr uint16_t kNotStatic = 999;
inline constexpr uint32_t kFirstRunString = 10000;

constexpr StringId sid(StaticString s) { return StringId{static_cast<uint32_t>(s)}; }

// The text of a static name (codes 1000..1497; callers check the range).
std::string_view static_string_text(uint16_t code);
// The code of the static name with exactly this text, or 999.
uint16_t static_string_from_text(std::string_view text);
// The enumerator name ("Setdefault", "DunderName"), for diagnostic renderings.
std::string_view static_string_enumerator(uint16_t code);

class Interns {
 public:
  Interns();
  explicit Interns(std::size_t expected_strings);
  Interns(const Interns&) = delete;
  Interns& operator=(const Interns&) = delete;
  Interns(Interns&&) = default;
  Interns& operator=(Interns&&) = default;

  // The id of a text, adding a run string when needed (preparation only).
  StringId intern(std::string_view text);
  // The text of an id; internal failures for ids in no range or past the table. A run string's
  // text is read inline.
  std::string_view get_str(StringId id) const {
    std::size_t i = std::size_t{raw(id)} - kFirstRunString;
    if (raw(id) >= kFirstRunString && i < runs_.size()) [[likely]]
      return runs_[i].text;
    return get_str_other(id);
  }
  // The id a text already has, adding nothing.
  std::optional<StringId> lookup(std::string_view text) const;
  // The cached str hash of a run string.
  StoredHash run_string_hash(StringId id) const;
  std::size_t run_string_count() const { return strings_.size(); }

  // Literal tables: one entry per literal occurrence, no deduplication.
  BytesId add_bytes(std::vector<uint8_t> bytes);
  std::span<const uint8_t> get_bytes(BytesId id) const;
  StoredHash bytes_hash(BytesId id) const;
  LongIntId add_long_int(BigInt value, StoredHash hash);
  const BigInt& get_long_int(LongIntId id) const;
  StoredHash long_int_hash(LongIntId id) const;

 private:
  struct StrEntry {
    std::string text;
    StoredHash hash;
  };
  struct BytesEntry {
    std::vector<uint8_t> bytes;
    StoredHash hash;
  };
  struct LongEntry {
    BigInt value;
    StoredHash hash;
  };
  // Keys are randomly seeded so that program text cannot pick colliding names.
  struct SeededHash {
    uint64_t k0, k1;
    std::size_t operator()(std::string_view s) const;
  };
  std::string_view get_str_other(StringId id) const;
  // Deques keep entry addresses stable, so views handed out stay valid while the table grows.
  std::deque<StrEntry> strings_;
  // Each run string's text (a view of its entry) and hash, by index, for the inline readers.
  struct RunView {
    std::string_view text;
    StoredHash hash;
  };
  std::vector<RunView> runs_;
  std::deque<BytesEntry> bytes_;
  std::deque<LongEntry> longs_;
  std::unordered_map<std::string_view, uint32_t, SeededHash> index_;
};

// The text of a one-character string id (0..127).
std::string_view ascii_char_text(uint32_t code);

}  // namespace qor::interp
