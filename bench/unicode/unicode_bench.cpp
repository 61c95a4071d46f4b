// Category lookup over the code space, normalization of a 1 MiB mixed text (form 0 is NFC,
// 1 NFD, 2 NFKC) and name lookup.

#include <benchmark/benchmark.h>

#include <string>

#include "qor/interpreter/unicode/unicode.hpp"

namespace u = qor::interp::unicode;

namespace {

// About 1 MiB of UTF-8: ASCII prose, Latin with precomposed and combining accents, Greek,
// Cyrillic, Hangul syllables and jamo, CJK, and emoji, repeated.
std::u32string mixed_text() {
  const std::u32string_view pieces[] = {
      U"The quick brown fox jumps over the lazy dog. ",
      U"Cr\u00e8me br\u00fbl\u00e9e, cafe\u0301, nai\u0308ve, \u00c5ngstr\u00f6m, ",
      U"\u1e9b\u0323 a\u0323\u0302 o\u031b\u0301 ",
      U"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u0417\u0434\u0440\u0430\u0432\u0441"
      U"\u0442\u0432\u0443\u0439\u0442\u0435 ",
      U"\ud55c\uad6d\uc5b4 \u1100\u1161\u11a8 ",
      U"\u65e5\u672c\u8a9e\u4e2d\u6587 ",
      U"\U0001f600\U0001f44d\U0001f3fd ",
  };
  std::u32string text;
  std::size_t bytes = 0;
  while (bytes < (1u << 20)) {
    for (auto p : pieces) {
      text += p;
      bytes += u::encode_utf8(p).size();
    }
  }
  return text;
}

void BM_CategoryLookup(benchmark::State& state) {
  for (auto _ : state) {
    unsigned sum = 0;
    for (char32_t cp = 0; cp <= u::kMaxCodePoint; ++cp) {
      sum += static_cast<unsigned>(u::category(cp));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (u::kMaxCodePoint + 1));
}
BENCHMARK(BM_CategoryLookup);

// state.range(0) is the NormalizationForm.
void BM_NormalizeMixedText(benchmark::State& state) {
  auto form = static_cast<u::NormalizationForm>(state.range(0));
  std::u32string text = mixed_text();
  std::size_t utf8 = u::encode_utf8(text).size();
  for (auto _ : state) {
    std::u32string out = u::normalize(form, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * utf8);
}
BENCHMARK(BM_NormalizeMixedText)
    ->ArgName("form")
    ->Arg(static_cast<int>(u::NormalizationForm::NFC))
    ->Arg(static_cast<int>(u::NormalizationForm::NFD))
    ->Arg(static_cast<int>(u::NormalizationForm::NFKC))
    ->Unit(benchmark::kMillisecond);

void BM_NameLookup(benchmark::State& state) {
  const char* names[] = {"LATIN SMALL LETTER A",       "grinning face", "HANGUL SYLLABLE GAG",
                         "CJK UNIFIED IDEOGRAPH-4E00", "NO SUCH NAME",  "BYTE ORDER MARK"};
  for (auto _ : state) {
    for (const char* n : names) benchmark::DoNotOptimize(u::lookup_name(n));
  }
  state.SetItemsProcessed(state.iterations() * std::size(names));
}
BENCHMARK(BM_NameLookup);

}  // namespace
