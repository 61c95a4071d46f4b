// The compact effect log gives back every effect exactly as it was put in, in order, whatever
// the log shares between records: repeated paths, a state equal to the one before, a state or
// digest seen again after another one, and effects that carry parts their kind does not use.

#include "qor/vfs/effect_log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vfs/support/bytes.hpp"

namespace qor::vfs {
namespace {

using namespace qor::vfs::testing;
using Op = EffectOperation;

Digest filled(std::uint8_t b) {
  std::array<std::uint8_t, Digest::kSize> bytes{};
  bytes.fill(b);
  return Digest(bytes);
}

NodeState blob(std::uint64_t size, std::uint8_t digest, std::uint32_t mode = 0644) {
  return NodeState{NodeKind::File, size, mode, NodeContent::blob(filled(digest))};
}

NodeState stamped(std::optional<__int128> ctime, std::uint32_t mode = 0644) {
  FileStamp s{NodeKind::File, 3, mode, -(__int128(1) << 70), ctime, PlatformFileId{7, 9}};
  return NodeState{NodeKind::File, 3, mode, NodeContent::stamp(s)};
}

NodeState directory(std::uint32_t mode = 0755) {
  return NodeState{NodeKind::Directory, 0, mode, NodeContent::none()};
}

Effect at(std::uint64_t sequence, Op op, EffectOrigin origin = EffectOrigin::PlumoOsCall) {
  return Effect{sequence, origin, std::move(op)};
}

// A log in the shape the overlay records, and everything around it that the tables share.
std::vector<Effect> table() {
  const VPath f = p("big.csv");
  const VPath deep = p("a/rather/long/directory/name/well/past/the/short/string/size.txt");
  Effect odd = at(40, Op::content_read(p("odd"), filled(5)));
  odd.operation.before = blob(1, 1);  // parts a content read does not carry are kept as well
  odd.operation.to = f;
  return {
      Effect{},  // everything absent, sequence 0
      at(1, Op::metadata_read(f, std::nullopt), EffectOrigin::VirtualFs),
      at(2, Op::create(f, blob(0, 0))),
      // Three appends: the stat and the read see the last write's state and digest.
      at(3, Op::metadata_read(f, blob(0, 0))),
      at(4, Op::content_read(f, filled(0))),
      at(5, Op::modify_content(f, blob(0, 0), blob(100, 1))),
      at(6, Op::metadata_read(f, blob(100, 1))),
      at(7, Op::content_read(f, filled(1))),
      at(8, Op::modify_content(f, blob(100, 1), blob(200, 2))),
      // A state and a digest seen again after others, and states differing in one field only.
      at(9, Op::metadata_read(deep, blob(0, 0))),
      at(10, Op::content_read(deep, filled(1))),
      at(11, Op::metadata_read(deep, blob(0, 0, 0600))),
      at(12, Op::metadata_read(deep, blob(0, 3))),
      at(13, Op::metadata_read(f, blob(0, 0))),
      // Stamps with and without a change time, next to blob states with the same fields.
      at(14, Op::remove(deep, stamped(std::nullopt))),
      at(15, Op::remove(deep, stamped(__int128(-5)))),
      at(16, Op::remove(deep, stamped(std::nullopt))),
      at(17, Op::metadata_read(deep, blob(3, 0))),
      at(18, Op::create(p("d"), directory()), EffectOrigin::PlumoToolCall),
      at(19, Op::metadata_read(p("d"), directory(0700))),
      at(20, Op::directory_read(VPath::root(), filled(9))),
      at(21, Op::rename(p("d"), p("e"), directory())),
      at(22, Op::rename(f, f, blob(200, 2))),
      // Sequences need not follow the position.
      at(30, Op::modify_content(p("e"), directory(), blob(1, 1))),
      odd,
  };
}

TEST(EffectLogTest, GivesBackEveryEffectInOrder) {
  const std::vector<Effect> effects = table();
  EffectLog log;
  for (const Effect& e : effects) log.push_back(e);
  ASSERT_EQ(log.size(), effects.size());
  for (std::size_t i = 0; i < effects.size(); ++i) {
    EXPECT_EQ(log[i], effects[i]) << "effect " << i;
    EXPECT_EQ(log.sequence(i), effects[i].sequence) << i;
    EXPECT_EQ(log.kind(i), effects[i].operation.kind) << i;
    EXPECT_EQ(log.path(i), effects[i].operation.path) << i;
  }
  EXPECT_EQ(log.to_vector(), effects);
  std::size_t i = 0;
  for (const Effect& e : log) EXPECT_EQ(e, effects[i++]);
  EXPECT_EQ(i, effects.size());
  EXPECT_EQ(log.back(), effects.back());
}

TEST(EffectLogTest, CopiesAndOtherBuildsCompareEqual) {
  const std::vector<Effect> effects = table();
  EffectLog pushed;
  for (const Effect& e : effects) pushed.push_back(e);
  EffectLog built(effects);
  EXPECT_EQ(built, pushed);
  EffectLog copy = pushed;
  // The copy interns its own paths: adding to it leaves the original alone and still shares.
  copy.push_back(at(50, Op::metadata_read(p("big.csv"), std::nullopt)));
  copy.push_back(at(51, Op::metadata_read(p("new"), std::nullopt)));
  EXPECT_EQ(pushed.size(), effects.size());
  EXPECT_EQ(copy[effects.size()].operation.path, p("big.csv"));
  EXPECT_EQ(copy[effects.size() + 1].operation.path, p("new"));
  EXPECT_EQ(pushed.to_vector(), effects);
  EXPECT_NE(copy, pushed);

  EffectLog listed{effects[1], effects[2]};
  EXPECT_EQ(listed.to_vector(), (std::vector<Effect>{effects[1], effects[2]}));
  listed.clear();
  EXPECT_TRUE(listed.empty());
  listed.push_back(effects[3]);
  EXPECT_EQ(listed[0], effects[3]);
}

TEST(EffectLogTest, OneDifferingPartMakesLogsDiffer) {
  const std::vector<Effect> effects = table();
  const EffectLog reference(effects);
  struct Row {
    const char* name;
    std::size_t index;
    void (*change)(Effect&);
  };
  const Row rows[] = {
      {"sequence", 5, [](Effect& e) { e.sequence += 1; }},
      {"origin", 5, [](Effect& e) { e.origin = EffectOrigin::VirtualFs; }},
      {"after mode", 5, [](Effect& e) { e.operation.after->mode = 0600; }},
      {"observed absent", 3, [](Effect& e) { e.operation.observed.reset(); }},
      {"digest", 7, [](Effect& e) { e.operation.digest = filled(2); }},
      {"rename target", 21, [](Effect& e) { e.operation.to = p("f"); }},
      {"stamp change time", 15, [](Effect& e) { e.operation.before = stamped(__int128(-6)); }},
  };
  for (const Row& row : rows) {
    std::vector<Effect> changed = effects;
    row.change(changed[row.index]);
    EffectLog other(changed);
    EXPECT_NE(other, reference) << row.name;
    EXPECT_EQ(other[row.index], changed[row.index]) << row.name;
  }
}

}  // namespace
}  // namespace qor::vfs
