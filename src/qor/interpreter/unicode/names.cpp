// Character names. Names are stored word-compressed in code point order: each name is a list
// of word numbers (one byte for the most frequent words, two for the rest) into a lexicon, and
// a per-block bitmap turns a code point into its name's number. The reverse direction is an
// open-addressing hash over the upper-cased names and the name aliases. Hangul syllable and
// CJK unified ideograph names are computed.

#include <bit>
#include <cstring>

#include "qor/interpreter/unicode/ucd_reader.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp::unicode {

using namespace detail;

namespace {

constexpr std::string_view kHangulPrefix = "HANGUL SYLLABLE ";
constexpr std::string_view kCjkPrefix = "CJK UNIFIED IDEOGRAPH-";
constexpr std::size_t kMaxNameLength = 256;
constexpr unsigned kBlockRecordSize = 34;  // 2-byte base and a 256-bit bitmap
constexpr std::uint32_t kEmptySlot = 0xFFFF;

constexpr std::string_view kJamoL[kHangulLCount] = {"G", "GG", "N", "D",  "DD", "R", "M",
                                                    "B", "BB", "S", "SS", "",   "J", "JJ",
                                                    "C", "K",  "T", "P",  "H"};
constexpr std::string_view kJamoV[kHangulVCount] = {"A",   "AE", "YA", "YAE", "EO", "E",  "YEO",
                                                    "YE",  "O",  "WA", "WAE", "OE", "YO", "U",
                                                    "WEO", "WE", "WI", "YU",  "EU", "YI", "I"};
constexpr std::string_view kJamoT[kHangulTCount] = {
    "",   "G",  "GG", "GS", "N",  "NJ", "NH", "D",  "L", "LG", "LM", "LB", "LS", "LT",
    "LP", "LH", "M",  "B",  "BS", "S",  "SS", "NG", "J", "C",  "K",  "T",  "P",  "H"};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Compares `query` with an upper-case name, ASCII letters of the query without regard to case.
bool same_name(std::string_view query, std::string_view name) {
  if (query.size() != name.size()) return false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (ascii_upper(query[i]) != name[i]) return false;
  }
  return true;
}

bool starts_with_name(std::string_view query, std::string_view prefix) {
  return query.size() >= prefix.size() && same_name(query.substr(0, prefix.size()), prefix);
}

// The record at `index` of an indexed blob: records with a length byte, and the offset of
// every kNameGroup-th record.
std::string_view blob_record(const unsigned char* blob, const unsigned char* groups,
                             std::uint32_t index) {
  const unsigned char* p = blob + read_u24(groups, index / data::kNameGroup);
  for (std::uint32_t i = index % data::kNameGroup; i > 0; --i) p += 1 + p[0];
  return {reinterpret_cast<const char*>(p + 1), p[0]};
}

std::optional<std::uint32_t> cjk_range_contains(char32_t cp) {
  for (unsigned i = 0; i < data::kCjkRangeCount; ++i) {
    if (cp >= read_u24(data::kCjkRanges, 2 * i) && cp <= read_u24(data::kCjkRanges, 2 * i + 1))
      return i;
  }
  return std::nullopt;
}

void append_hex(std::string& out, char32_t cp) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = "0123456789ABCDEF"[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  for (int i = n; i < 4; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The number of the table name of `cp` (code point order), if it has one.
std::optional<std::uint32_t> name_number(char32_t cp) {
  if (cp > kMaxCodePoint) return std::nullopt;
  const unsigned char* rec =
      data::kNameBlocks + kBlockRecordSize * read_u16(data::kNameBlockIndex, cp >> 8);
  unsigned bit = cp & 0xFF;
  const unsigned char* bits = rec + 2;
  if ((bits[bit >> 3] & (1u << (bit & 7))) == 0) return std::nullopt;
  std::uint32_t n = read_le(rec, 2);
  for (unsigned word = 0; word < bit / 64; ++word) {
    std::uint64_t w;
    std::memcpy(&w, bits + 8 * word, 8);
    n += std::popcount(w);
  }
  std::uint64_t w;
  std::memcpy(&w, bits + 8 * (bit / 64), 8);
  n += std::popcount(w & ((std::uint64_t{1} << (bit % 64)) - 1));
  return n;
}

const unsigned char* block_bits(std::uint32_t block) {
  return data::kNameBlocks + kBlockRecordSize * read_u16(data::kNameBlockIndex, block) + 2;
}

// The code point of name number `number`: the first code point of its group, then the named
// code points after it, found in the block bitmaps.
char32_t name_code_point(std::uint32_t number) {
  auto cp = static_cast<char32_t>(read_u24(data::kNameGroupFirst, number / data::kNameGroup));
  for (std::uint32_t skip = number % data::kNameGroup; skip > 0; --skip) {
    do {
      ++cp;
    } while ((block_bits(cp >> 8)[(cp & 0xFF) >> 3] & (1u << (cp & 7))) == 0);
  }
  return cp;
}

std::string table_name(std::uint32_t number, char32_t cp) {
  std::string_view rec = blob_record(data::kNames, data::kNameGroups, number);
  std::string out;
  for (std::size_t i = 0; i < rec.size(); ++i) {
    auto b = static_cast<unsigned char>(rec[i]);
    if (b == data::kNameSelfHex) {
      out.push_back('-');
      append_hex(out, cp);
      continue;
    }
    std::uint32_t word = b;
    if (b >= data::kNameOneByteWords) {
      word = data::kNameOneByteWords + ((b - data::kNameOneByteWords) << 8) +
             static_cast<unsigned char>(rec[++i]);
    }
    if (!out.empty()) out.push_back(' ');
    out.append(blob_record(data::kLexicon, data::kLexiconGroups, word));
  }
  return out;
}

std::uint32_t name_hash(std::string_view name) {
  std::uint32_t h = 0x811C9DC5u;
  for (char c : name) {
    h = (h ^ static_cast<unsigned char>(ascii_upper(c))) * 0x01000193u;
  }
  return h;
}

std::optional<char32_t> lookup_hangul(std::string_view rest) {
  for (unsigned l = 0; l < kHangulLCount; ++l) {
    if (!starts_with_name(rest, kJamoL[l])) continue;
    std::string_view after_l = rest.substr(kJamoL[l].size());
    for (unsigned v = 0; v < kHangulVCount; ++v) {
      if (!starts_with_name(after_l, kJamoV[v])) continue;
      std::string_view after_v = after_l.substr(kJamoV[v].size());
      for (unsigned t = 0; t < kHangulTCount; ++t) {
        if (same_name(after_v, kJamoT[t])) {
          return kHangulS + (l * kHangulVCount + v) * kHangulTCount + t;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<char32_t> lookup_cjk(std::string_view digits) {
  if (digits.size() != 4 && digits.size() != 5) return std::nullopt;
  char32_t cp = 0;
  for (char c : digits) {
    char u = ascii_upper(c);
    unsigned d;
    if (u >= '0' && u <= '9') {
      d = static_cast<unsigned>(u - '0');
    } else if (u >= 'A' && u <= 'F') {
      d = static_cast<unsigned>(u - 'A' + 10);
    } else {
      return std::nullopt;
    }
    cp = cp * 16 + d;
  }
  if (!cjk_range_contains(cp)) return std::nullopt;
  return cp;
}

}  // namespace

std::optional<std::string> name_of(char32_t cp) {
  if (is_hangul_syllable(cp)) {
    unsigned s = cp - kHangulS;
    std::string out(kHangulPrefix);
    out.append(kJamoL[s / kHangulNCount]);
    out.append(kJamoV[(s % kHangulNCount) / kHangulTCount]);
    out.append(kJamoT[s % kHangulTCount]);
    return out;
  }
  if (cjk_range_contains(cp)) {
    std::string out(kCjkPrefix);
    append_hex(out, cp);
    return out;
  }
  auto number = name_number(cp);
  if (!number) return std::nullopt;
  return table_name(*number, cp);
}

std::optional<char32_t> lookup_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return std::nullopt;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  if (starts_with_name(name, kHangulPrefix)) {
    if (auto cp = lookup_hangul(name.substr(kHangulPrefix.size()))) return cp;
  }
  if (starts_with_name(name, kCjkPrefix)) {
    if (auto cp = lookup_cjk(name.substr(kCjkPrefix.size()))) return cp;
  }
  for (std::uint32_t slot = name_hash(name) % data::kNameHashSize;;
       slot = (slot + 1) % data::kNameHashSize) {
    std::uint32_t v = read_u16(data::kNameHash, slot);
    if (v == kEmptySlot) return std::nullopt;
    if (v < data::kNamedCount) {
      char32_t cp = name_code_point(v);
      if (same_name(name, table_name(v, cp))) return cp;
      continue;
    }
    std::string_view alias = blob_record(data::kAliases, data::kAliasGroups, v - data::kNamedCount);
    if (same_name(name, alias.substr(3))) {
      return static_cast<char32_t>(
          read_le(reinterpret_cast<const unsigned char*>(alias.data()), 3));
    }
  }
}

}  // namespace qor::interp::unicode
