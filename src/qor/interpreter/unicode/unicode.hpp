#pragma once
// The interpreter's Unicode character database (UCD 16.0.0): general category, combining class,
// the binary properties the str methods and the lexer need, full case mappings, the four
// normalization forms, and character names in both directions. Every lookup is a read of
// immutable tables, safe from any thread. Values above U+10FFFF are treated as unassigned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::interp::unicode {

inline constexpr std::string_view kUnicodeVersion = "16.0.0";
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// General_Category values, in the order of their two-letter codes below.
// clang-format off
enum class Category : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc, Sk, So,
  Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};
// clang-format on

Category category(char32_t cp);
// The two-letter abbreviation ("Lu", ..., "Cn").
std::string_view category_code(Category c);
// Canonical_Combining_Class, 0 to 254.
std::uint8_t combining_class(char32_t cp);

// Binary properties of the UCD.
bool is_xid_start(char32_t cp);
bool is_xid_continue(char32_t cp);
bool is_white_space(char32_t cp);
bool is_alphabetic(char32_t cp);
bool is_uppercase(char32_t cp);
bool is_lowercase(char32_t cp);
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);

// Character classes of the str methods and of repr.
// Printable: not of category Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs, except the space U+0020.
bool is_printable(char32_t cp);
// The interpreter's fixed decimal set (56 runs of ten digits) and digit set (the decimal set,
// superscripts and circled or parenthesised digits); neither follows the Unicode version.
bool is_decimal(char32_t cp);
bool is_digit(char32_t cp);
// Numeric: category Nd, Nl or No.
bool is_numeric(char32_t cp);
// Alphabetic property (ASCII letters included).
inline bool is_alpha(char32_t cp) { return is_alphabetic(cp); }
// White_Space property.
inline bool is_space(char32_t cp) { return is_white_space(cp); }
// The lexer's identifier rule: A-Z, a-z, "_" or a non-ASCII XID_Start character first, then
// A-Z, a-z, 0-9, "_" or non-ASCII XID_Continue characters. The empty text is no identifier.
bool is_identifier(std::u32string_view text);
// The same over UTF-8 text; invalid UTF-8 is no identifier.
bool is_identifier_utf8(std::string_view text);

// Full case mapping of one character: one to three code points.
struct CaseMapping {
  char32_t cp[3] = {0, 0, 0};
  std::uint8_t size = 0;
  std::u32string_view view() const { return {cp, size}; }
};
// Character-level full mappings: UnicodeData's simple mappings, overridden by the unconditional
// mappings of SpecialCasing (U+00DF uppercases to "SS", U+0130 lowercases to "i\u0307").
CaseMapping to_lower(char32_t cp);
CaseMapping to_upper(char32_t cp);
CaseMapping to_title(char32_t cp);
// Text-level lowercase mapping: to_lower of every character, except that U+03A3 becomes the
// final sigma U+03C2 where the Final_Sigma condition holds (after a cased letter and any case-
// ignorable characters, and not before another cased letter), U+03C3 elsewhere.
std::u32string lower(std::u32string_view text);
// to_lower for the character at `index` of `text`, with the Final_Sigma condition.
CaseMapping to_lower_in_context(std::u32string_view text, std::size_t index);
// Text-level uppercase mapping (to_upper of every character).
std::u32string upper(std::u32string_view text);

// Normalization forms.
enum class NormalizationForm : std::uint8_t { NFC = 0, NFD = 1, NFKC = 2, NFKD = 3 };

// Receives normalized output one code point at a time; returning false stops the normalization.
class CodePointSink {
 public:
  virtual bool put(char32_t cp) = 0;

 protected:
  ~CodePointSink() = default;
};

// Streams the normalization of `text` to `sink`. Returns false when the sink stopped it.
// Work memory stays proportional to the longest run of combining characters.
bool normalize(NormalizationForm form, std::u32string_view text, CodePointSink& sink);
std::u32string normalize(NormalizationForm form, std::u32string_view text);
std::u32string nfc(std::u32string_view text);
std::u32string nfd(std::u32string_view text);
std::u32string nfkc(std::u32string_view text);
std::u32string nfkd(std::u32string_view text);

enum class QuickCheck : std::uint8_t { Yes, No, Maybe };
// NFC_Quick_Check, NFD_Quick_Check, NFKC_Quick_Check or NFKD_Quick_Check of a code point.
QuickCheck quick_check(NormalizationForm form, char32_t cp);
// Whether `text` is in the form: the quick-check walk, then a full comparison when a character
// was Maybe.
bool is_normalized(NormalizationForm form, std::u32string_view text);

// The code point of a character name: names of the Name property, the derived names of Hangul
// syllables and CJK unified ideographs, and the formal name aliases (corrections, control
// names, abbreviations, alternates and figments). ASCII letters match without regard to case;
// everything else must match exactly.
std::optional<char32_t> lookup_name(std::string_view name);
// The Name property of a code point, derived names included; none for characters without a
// name (controls, unassigned, private use, surrogates, and Tangut ideographs).
std::optional<std::string> name_of(char32_t cp);

// UTF-8 helpers for callers that hold text as UTF-8. Decoding fails on invalid UTF-8
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences).
std::optional<std::u32string> decode_utf8(std::string_view text);
// Decodes the code point at byte `pos` and moves `pos` past it; none (and `pos` unchanged) at
// the end of the text or at an invalid sequence.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos);
// Appends `cp` (a code point up to U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view text);

}  // namespace qor::interp::unicode
