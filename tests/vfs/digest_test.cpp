/*
 * Checks the digest functions by building the bytes each should hash and comparing the result with
 * the hex that b3sum_hex gives for them. The plain hash is tested first, then the tagged framing,
 * then the transaction and approval digests, whose payload layouts are spelled out here and passed
 * through framed. Tags are written as literals in the layout tests, so a changed tag or field
 * order shows up as a mismatch. The remaining tests cover the hex form and the ordering of
 * digests.
 */
#include "qor/vfs/digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qor/fault.hpp"
#include "support/b3sum.hpp"

namespace qor::vfs {
namespace {

using qor::testing::b3sum_hex;

std::string pattern_bytes(std::size_t n) {
  // The BLAKE3 test-vector input pattern: byte i is i mod 251.
  std::string s(n, '\0');
  // 251 does not divide 1024, so successive chunks differ: byte 0 is 0 but byte 1024 is 20.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Least significant byte first, always eight bytes: 6 becomes 06 followed by seven zero bytes.
std::string le64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// The tagged framing written out byte by byte, independently of the code under test.
std::string framed(const std::string& tag, const std::string& payload) {
  // The explicit 4 keeps the NUL after "qor"; without it the string would stop at three bytes.
  return std::string("qor\0", 4) + le64(tag.size()) + tag + le64(payload.size()) + payload;
}

Digest digest_of_byte(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(b);
  return Digest(bytes);
}

TEST(Blake3Digest, MatchesB3sumAcrossChunkBoundaries) {
  // BLAKE3 splits its input into 1024-byte chunks, so these lengths cover empty input, both sides
  // of the first boundary and a tree of 98 chunks.
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 100000u}) {
    std::string data = pattern_bytes(n);
    EXPECT_EQ(blake3_digest(data).to_hex(), b3sum_hex(data)) << "length " << n;
  }
}

TEST(Blake3Digest, IncrementalFeedingEqualsOneShot) {
  std::string data = pattern_bytes(5000);
  Hasher h;
  // Six full pieces and a last one of 338 bytes, which substr clamps; pieces straddle the chunk
  // boundaries.
  for (std::size_t at = 0; at < data.size(); at += 777) {
    h.update(std::string_view(data).substr(at, 777));
  }
  EXPECT_EQ(h.finalize(), blake3_digest(data));
}

TEST(TaggedDigest, MatchesB3sumOfIndependentFraming) {
  struct Case {
    std::string tag, payload;
  } cases[] = {
      {"diff-v1", ""},
      {"snapshot-v1", "x"},
      {"program-v1", "print('hello')\n"},
      {"policy-v1", pattern_bytes(3000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagged_digest(c.tag, c.payload).to_hex(), b3sum_hex(framed(c.tag, c.payload)))
        << c.tag;
  }
}

TEST(TaggedDigest, EmptyPayloadDiffersFromPlainHashAndTagsSeparate) {
  EXPECT_NE(tagged_digest(tags::kDiff, ""), blake3_digest(""));
  EXPECT_NE(tagged_digest(tags::kDiff, "abc"), tagged_digest(tags::kSnapshot, "abc"));
}

TEST(TaggedDigest, PiecewiseHasherChecksAnnouncedLength) {
  // The payload length comes before the payload in the frame, so it must be announced before any
  // bytes are fed.
  TaggedHasher h(tags::kProgram, 6);
  h.update("abc").update("def");
  EXPECT_EQ(h.finalize(), tagged_digest(tags::kProgram, "abcdef"));

  TaggedHasher short_fed(tags::kProgram, 6);
  short_fed.update("abc");
  // Only three of the six announced bytes arrived, so finalize throws instead of returning a
  // digest.
  EXPECT_THROW(short_fed.finalize(), InternalFault);
}

TEST(DigestText, HexFormKeepsLeadingZerosAndRoundTrips) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x05;
  bytes[31] = 0xab;
  Digest d(bytes);
  std::string hex = d.to_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex, "05" + std::string(60, '0') + "ab");
  EXPECT_EQ(Digest::from_hex(hex), d);
  // Uppercase digits parse too, though to_hex writes lowercase.
  EXPECT_EQ(Digest::from_hex("05" + std::string(60, '0') + "AB"), d);
  for (std::string bad : {std::string(63, '0'), std::string(65, '0'), std::string(63, '0') + "g"}) {
    EXPECT_FALSE(Digest::from_hex(bad).has_value()) << bad;
  }
}

TEST(DigestOrder, ComparesBytewise) {
  EXPECT_LT(digest_of_byte(1), digest_of_byte(2));
  std::array<std::uint8_t, 32> a{}, b{};
  a[0] = 1;
  b[31] = 0xff;
  // The first byte decides, 1 against 0, even though b has the larger last byte.
  EXPECT_GT(Digest(a), Digest(b));
}

// Each digest has its own fill byte, so swapping two fields would change the payload.
TransactionBinding sample_binding() {
  return TransactionBinding{digest_of_byte(1), digest_of_byte(2), digest_of_byte(3),
                            digest_of_byte(4), digest_of_byte(5), digest_of_byte(6),
                            digest_of_byte(7), std::nullopt};
}

TEST(TransactionDigest, PayloadLayoutWithAndWithoutIntent) {
  TransactionBinding binding = sample_binding();
  std::string payload;
  for (std::uint8_t b = 1; b <= 7; ++b) payload += std::string(32, static_cast<char>(b));
  // A zero byte marks the absent intent: 7 * 32 + 1 = 225.
  payload.push_back('\0');
  ASSERT_EQ(payload.size(), 225u);
  EXPECT_EQ(transaction_digest(binding).to_hex(), b3sum_hex(framed("transaction-v1", payload)));

  binding.intent_digest = digest_of_byte(9);
  std::string with_intent = payload;
  // The marker turns to 1 and the intent digest follows it, giving 225 + 32 = 257.
  with_intent.back() = '\1';
  with_intent += std::string(32, '\x09');
  ASSERT_EQ(with_intent.size(), 257u);
  EXPECT_EQ(transaction_digest(binding).to_hex(), b3sum_hex(framed("transaction-v1", with_intent)));
  EXPECT_NE(transaction_digest(binding), transaction_digest(sample_binding()));
}

TEST(ApprovalDigest, PayloadLayout) {
  // Two digests, then two little-endian integers, 80 bytes in all; the values differ, so a swapped
  // pair would be caught.
  std::string payload = std::string(32, '\x11') + std::string(32, '\x22') + le64(1700000000000ull) +
                        le64(1700000600000ull);
  EXPECT_EQ(approval_digest(digest_of_byte(0x11), digest_of_byte(0x22), 1700000000000ull,
                            1700000600000ull)
                .to_hex(),
            b3sum_hex(framed("approval-v1", payload)));
}

}  // namespace
}  // namespace qor::vfs
