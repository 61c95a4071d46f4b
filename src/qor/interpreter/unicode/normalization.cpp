// The four normalization forms as one streaming pass: each input character is replaced by its
// full decomposition (precomputed in the tables, Hangul syllables by arithmetic), decomposed
// characters collect in a pending run, and a run is put in canonical order, composed for NFC
// and NFKC, and emitted as soon as a character arrives that nothing before it can interact
// with: any starter for NFD and NFKD, a starter whose quick check is Yes for NFC and NFKC
// (such a character never composes with what precedes it and blocks what follows).

#include <algorithm>

#include "qor/interpreter/unicode/ucd_reader.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp::unicode {

using namespace detail;

namespace {

bool compatibility(NormalizationForm form) {
  return form == NormalizationForm::NFKC || form == NormalizationForm::NFKD;
}

bool composing(NormalizationForm form) {
  return form == NormalizationForm::NFC || form == NormalizationForm::NFKC;
}

QuickCheck quick_check_bits(NormalizationForm form, std::uint16_t bits) {
  switch (form) {
    case NormalizationForm::NFD:
      return (bits & kNfdNo) ? QuickCheck::No : QuickCheck::Yes;
    case NormalizationForm::NFKD:
      return (bits & kNfkdNo) ? QuickCheck::No : QuickCheck::Yes;
    case NormalizationForm::NFC:
      return static_cast<QuickCheck>((bits >> kNfcQcShift) & 3);
    case NormalizationForm::NFKC:
      return static_cast<QuickCheck>((bits >> kNfkcQcShift) & 3);
  }
  return QuickCheck::Yes;
}

// Appends the full decomposition of `cp` to `out`.
void decompose(char32_t cp, bool compat, std::u32string& out) {
  if (is_hangul_syllable(cp)) {
    unsigned s = cp - kHangulS;
    out.push_back(kHangulL + s / kHangulNCount);
    out.push_back(kHangulV + (s % kHangulNCount) / kHangulTCount);
    if (s % kHangulTCount != 0) out.push_back(kHangulT + s % kHangulTCount);
    return;
  }
  using namespace data;
  std::uint32_t offset = map_lookup<kDecompShift, kDecompWidth>(kDecompStage1, kDecompStage2, cp);
  if (offset == 0) {
    out.push_back(cp);
    return;
  }
  const unsigned char* rec = kDecompositions + offset;
  unsigned canon_len = rec[0], compat_len = rec[1];
  const unsigned char* seq = rec + 2;
  unsigned len = canon_len;
  if (compat && compat_len != 0) {
    seq += 3 * canon_len;
    len = compat_len;
  }
  if (len == 0) {
    out.push_back(cp);
    return;
  }
  for (unsigned i = 0; i < len; ++i) out.push_back(read_u24(seq, i));
}

// The primary composite of `a` followed by `b`, or 0.
char32_t compose_pair(char32_t a, char32_t b) {
  if (a >= kHangulL && a < kHangulL + kHangulLCount && b >= kHangulV &&
      b < kHangulV + kHangulVCount) {
    return kHangulS + ((a - kHangulL) * kHangulVCount + (b - kHangulV)) * kHangulTCount;
  }
  if (is_hangul_syllable(a) && (a - kHangulS) % kHangulTCount == 0 && b > kHangulT &&
      b < kHangulT + kHangulTCount) {
    return a + (b - kHangulT);
  }
  using namespace data;
  std::uint32_t first = map_lookup<kCompShift, kCompWidth>(kCompStage1, kCompStage2, a) & 0xFFF;
  if (first == 0) return 0;
  std::uint32_t second = map_lookup<kCompShift, kCompWidth>(kCompStage1, kCompStage2, b) >> 12;
  if (second == 0) return 0;
  --second;
  std::uint32_t begin = read_u16(kCompFirst, first - 1), end = read_u16(kCompFirst, first);
  for (std::uint32_t i = begin; i < end; ++i) {
    const unsigned char* pair = kCompPairs + 5 * i;
    std::uint32_t s = read_le(pair, 2);
    if (s == second) return read_le(pair + 2, 3);
    if (s > second) break;
  }
  return 0;
}

// Stable sort of each run of non-starters by combining class.
void canonical_order(std::u32string& run) {
  std::size_t i = 0;
  while (i < run.size()) {
    if (combining_class(run[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < run.size() && combining_class(run[j]) != 0) ++j;
    if (j - i > 1) {
      std::stable_sort(run.begin() + i, run.begin() + j, [](char32_t x, char32_t y) {
        return combining_class(x) < combining_class(y);
      });
    }
    i = j;
  }
}

// Canonical composition of a run in canonical order, in place.
void compose(std::u32string& run) {
  if (run.empty()) return;
  std::size_t starter = 0, w = 0;
  bool have_starter = false;
  unsigned last_class = 256;
  for (std::size_t i = 0; i < run.size(); ++i) {
    char32_t c = run[i];
    unsigned cls = combining_class(c);
    if (have_starter && (last_class < cls || last_class == 0)) {
      // last_class == 0 means the starter is the previous character.
      if (char32_t composite = compose_pair(run[starter], c); composite != 0) {
        run[starter] = composite;
        continue;
      }
    }
    if (cls == 0) {
      starter = w;
      have_starter = true;
    }
    last_class = cls;
    run[w++] = c;
  }
  run.resize(w);
}

class Pass {
 public:
  Pass(NormalizationForm form, CodePointSink& sink)
      : form_(form), compat_(compatibility(form)), compose_(composing(form)), sink_(sink) {}

  bool feed(char32_t cp) {
    if (cp < 0x80) return boundary(cp);
    piece_.clear();
    decompose(cp, compat_, piece_);
    for (char32_t d : piece_) {
      PropRecord r = prop_record(d);
      bool starter = r.ccc == 0;
      if (starter && (!compose_ || quick_check_bits(form_, r.bits) == QuickCheck::Yes)) {
        if (!boundary(d)) return false;
      } else {
        run_.push_back(d);
      }
    }
    return true;
  }

  bool finish() { return flush(); }

 private:
  // `cp` interacts with nothing before it: emit the pending run and start a new one.
  bool boundary(char32_t cp) {
    if (!flush()) return false;
    run_.push_back(cp);
    return true;
  }

  bool flush() {
    if (run_.empty()) return true;
    if (run_.size() > 1) {
      canonical_order(run_);
      if (compose_) compose(run_);
    }
    for (char32_t c : run_) {
      if (!sink_.put(c)) return false;
    }
    run_.clear();
    return true;
  }

  NormalizationForm form_;
  bool compat_, compose_;
  CodePointSink& sink_;
  std::u32string run_, piece_;
};

class StringSink final : public CodePointSink {
 public:
  explicit StringSink(std::u32string& out) : out_(out) {}
  bool put(char32_t cp) override {
    out_.push_back(cp);
    return true;
  }

 private:
  std::u32string& out_;
};

}  // namespace

bool normalize(NormalizationForm form, std::u32string_view text, CodePointSink& sink) {
  Pass pass(form, sink);
  for (char32_t cp : text) {
    if (!pass.feed(cp)) return false;
  }
  return pass.finish();
}

std::u32string normalize(NormalizationForm form, std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  StringSink sink(out);
  normalize(form, text, sink);
  return out;
}

std::u32string nfc(std::u32string_view text) { return normalize(NormalizationForm::NFC, text); }
std::u32string nfd(std::u32string_view text) { return normalize(NormalizationForm::NFD, text); }
std::u32string nfkc(std::u32string_view text) { return normalize(NormalizationForm::NFKC, text); }
std::u32string nfkd(std::u32string_view text) { return normalize(NormalizationForm::NFKD, text); }

QuickCheck quick_check(NormalizationForm form, char32_t cp) {
  return quick_check_bits(form, prop_record(cp).bits);
}

bool is_normalized(NormalizationForm form, std::u32string_view text) {
  unsigned prev_class = 0;
  bool maybe = false;
  for (char32_t cp : text) {
    PropRecord r = prop_record(cp);
    if (r.ccc != 0 && r.ccc < prev_class) return false;
    QuickCheck qc = quick_check_bits(form, r.bits);
    if (qc == QuickCheck::No) return false;
    if (qc == QuickCheck::Maybe) maybe = true;
    prev_class = r.ccc;
  }
  if (!maybe) return true;
  return normalize(form, text) == text;
}

}  // namespace qor::interp::unicode
