// General category, combining class and the binary properties, all read from the generated
// tables, plus the character classes and the identifier rule built on them.

#include "qor/interpreter/unicode/ucd_reader.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp::unicode {

using namespace detail;

namespace {

// Two letters per category in enum order, so the code of value i starts at offset 2 * i: Ll is
// value 1 and is read at offset 2.
constexpr char kCategoryCodes[] = "LuLlLtLmLoMnMcMeNdNlNoPcPdPsPePiPfPoSmScSkSoZsZlZpCcCfCsCoCn";
// The extra 1 is the literal's terminating NUL. A category counted in the tables but not spelled
// here, or the reverse, stops the build.
static_assert(sizeof(kCategoryCodes) == 2 * data::kCategoryCount + 1);

bool has(char32_t cp, unsigned bit) { return (prop_record(cp).bits & bit) != 0; }

}  // namespace

Category category(char32_t cp) {
  // Larger values must leave here, because the table reads below index by the code point with no
  // bound of their own.
  if (cp > kMaxCodePoint) return Category::Cn;
  // A 16-bit first-stage entry per 256 code points gives the start of the block's run.
  std::uint32_t start = read_u16(data::kCategoryStage1, cp >> 8);
  // The low byte picks the entry inside the block: U+0141 reads first-stage entry 1 and adds 0x41
  // to the start found there.
  return static_cast<Category>(data::kCategoryStage2[start + (cp & 0xFF)]);
}

std::string_view category_code(Category c) {
  auto i = static_cast<unsigned>(c);
  // An enum value cast from a number out of range reads as Cn, which keeps the view inside the
  // literal.
  if (i >= data::kCategoryCount) i = static_cast<unsigned>(Category::Cn);
  return {kCategoryCodes + 2 * i, 2};
}

std::uint8_t combining_class(char32_t cp) { return prop_record(cp).ccc; }

bool is_xid_start(char32_t cp) { return has(cp, kXidStart); }
bool is_xid_continue(char32_t cp) { return has(cp, kXidContinue); }
bool is_white_space(char32_t cp) { return has(cp, kWhiteSpace); }
bool is_alphabetic(char32_t cp) { return has(cp, kAlphabetic); }
bool is_uppercase(char32_t cp) { return has(cp, kUppercase); }
bool is_lowercase(char32_t cp) { return has(cp, kLowercase); }
bool is_cased(char32_t cp) { return has(cp, kCased); }
bool is_case_ignorable(char32_t cp) { return has(cp, kCaseIgnorable); }
bool is_decimal(char32_t cp) { return has(cp, kDecimal); }
bool is_digit(char32_t cp) { return has(cp, kDigit); }

bool is_printable(char32_t cp) {
  // The space is itself of category Zs, so it has to be accepted before the switch refuses that
  // category.
  if (cp == U' ') return true;
  switch (category(cp)) {
    case Category::Cc:
    case Category::Cf:
    case Category::Cs:
    case Category::Co:
    case Category::Cn:
    case Category::Zl:
    case Category::Zp:
    case Category::Zs:
      return false;
    default:
      return true;
  }
}

bool is_numeric(char32_t cp) {
  Category c = category(cp);
  return c == Category::Nd || c == Category::Nl || c == Category::No;
}

namespace {

bool ascii_letter(char32_t cp) { return (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z'); }

bool identifier_start(char32_t cp) {
  // ASCII is settled without a table read; the underscore is named because XID_Start does not
  // contain it.
  if (cp < 0x80) return ascii_letter(cp) || cp == U'_';
  return is_xid_start(cp);
}

bool identifier_continue(char32_t cp) {
  if (cp < 0x80) return ascii_letter(cp) || cp == U'_' || (cp >= U'0' && cp <= U'9');
  return is_xid_continue(cp);
}

}  // namespace

bool is_identifier(std::u32string_view text) {
  // The empty test comes first because text[0] is read right after it.
  if (text.empty() || !identifier_start(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!identifier_continue(text[i])) return false;
  }
  return true;
}

bool is_identifier_utf8(std::string_view text) {
  // One invalid sequence anywhere rejects the whole text, even after a valid beginning.
  auto decoded = decode_utf8(text);
  return decoded && is_identifier(*decoded);
}

}  // namespace qor::interp::unicode
