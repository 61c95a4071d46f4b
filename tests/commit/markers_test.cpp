#include "qor/commit/markers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commit/plan_test_bytes.hpp"

namespace qor::commit {
namespace {

using namespace qor::commit::testing;

// The 72 marker bytes: magic, id, and b3sum over the framing and the first 40 bytes, no length.
std::string marker_b3(const vfs::Digest& id) {
  std::string head = "QORDONE1" + raw(id);
  return head + unhex(qor::testing::b3sum_hex(std::string("qor\0commit-marker-v1\0", 21) + head));
}

TEST(CommitMarker, BytesAreMagicIdAndDigest) {
  vfs::Digest id = filled(0x3c);
  std::string expected = marker_b3(id);
  ASSERT_EQ(expected.size(), 72u);
  EXPECT_EQ(commit_marker_bytes(id), expected);
  EXPECT_TRUE(commit_marker_valid(expected, id));
}

TEST(CommitMarker, AnythingElseIsInvalid) {
  vfs::Digest id = filled(0x3c);
  std::string good = marker_b3(id);
  EXPECT_FALSE(commit_marker_valid(good.substr(0, 71), id));
  EXPECT_FALSE(commit_marker_valid(good + '\0', id));
  EXPECT_FALSE(commit_marker_valid("", id));
  // A valid marker of another transaction.
  EXPECT_FALSE(commit_marker_valid(marker_b3(filled(0x3d)), id));
  // Every single changed byte: magic, id and digest.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(commit_marker_valid(bad, id)) << "offset " << at;
  }
}

TEST(OwnershipMarker, BytesAreMagicIdAndIndex) {
  EXPECT_EQ(ownership_marker_bytes(filled(0x77), 0x01020304),
            "QOROWN01" + raw(filled(0x77)) + u32(0x01020304));
  EXPECT_EQ(ownership_marker_bytes(filled(0x77), 0).size(), 44u);
}

}  // namespace
}  // namespace qor::commit
