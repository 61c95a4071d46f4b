// Full case mappings: a per-code-point record of simple-mapping deltas and an optional full
// (SpecialCasing) mapping, and the Final_Sigma context of the text-level lowercase mapping.

#include "qor/interpreter/unicode/ucd_reader.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp::unicode {

using namespace detail;

namespace {

enum class CaseKind : unsigned { Lower = 0, Upper = 1, Title = 2 };

constexpr unsigned kCaseRecordSize = 10;  // three 3-byte deltas and a special number
constexpr unsigned kSpecialSeqSize = 10;  // a length and three 3-byte code points
constexpr char32_t kCapitalSigma = 0x03A3, kSmallSigma = 0x03C3, kFinalSigma = 0x03C2;

CaseMapping map_case(char32_t cp, CaseKind kind) {
  using namespace data;
  CaseMapping m;
  std::uint32_t n = map_lookup<kCaseShift, kCaseWidth>(kCaseStage1, kCaseStage2, cp);
  const unsigned char* rec = kCaseRecords + kCaseRecordSize * n;
  unsigned special = rec[9];
  auto k = static_cast<unsigned>(kind);
  if (special != 0) {
    const unsigned char* seq = kSpecialCase + (3 * (special - 1) + k) * kSpecialSeqSize;
    m.size = seq[0];
    for (unsigned i = 0; i < m.size; ++i) m.cp[i] = read_u24(seq + 1, i);
    return m;
  }
  m.cp[0] = static_cast<char32_t>(static_cast<std::int32_t>(cp) + read_s24(rec + 3 * k));
  m.size = 1;
  return m;
}

// Final_Sigma: the sigma at `index` follows a cased letter (skipping case-ignorable
// characters) and is not followed by one (again skipping case-ignorable characters).
bool final_sigma(std::u32string_view text, std::size_t index) {
  std::size_t i = index;
  bool before = false;
  while (i > 0) {
    char32_t c = text[--i];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  for (std::size_t j = index + 1; j < text.size(); ++j) {
    char32_t c = text[j];
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

}  // namespace

CaseMapping to_lower(char32_t cp) { return map_case(cp, CaseKind::Lower); }
CaseMapping to_upper(char32_t cp) { return map_case(cp, CaseKind::Upper); }
CaseMapping to_title(char32_t cp) { return map_case(cp, CaseKind::Title); }

CaseMapping to_lower_in_context(std::u32string_view text, std::size_t index) {
  char32_t cp = text[index];
  if (cp != kCapitalSigma) return to_lower(cp);
  CaseMapping m;
  m.cp[0] = final_sigma(text, index) ? kFinalSigma : kSmallSigma;
  m.size = 1;
  return m;
}

std::u32string lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out.append(to_lower_in_context(text, i).view());
  return out;
}

std::u32string upper(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t cp : text) out.append(to_upper(cp).view());
  return out;
}

}  // namespace qor::interp::unicode
