// Base contents captured ahead of their reads on helper threads: each file stored once with the
// digest of its bytes, nothing recorded, and the reads that follow answer and record exactly what
// they would have; a file changed on the host is left for its read to refuse.

#include "qor/vfs/prefetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qor/vfs/overlay.hpp"
#include "support/b3sum.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "vfs/support/temp_workspace.hpp"

namespace qor::vfs {
namespace {

using namespace qor::vfs::testing;
using qor::testing::b3sum_hex;

VPath p(std::string_view s) { return *VPath::parse(s); }

std::string text_of(int i) { return "file " + std::to_string(i) + "\n" + std::string(i * 37, 'x'); }

TEST(ContentPrefetch, StoresEachFileOnceAndTheReadsRecordWhatTheyRead) {
  TempWorkspace ws;
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i)
    ws.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i), text_of(i));
  ws.write("changed", "before");
  // Two captures of the same tree: one read with a prefetch, the other without.
  auto store = std::make_shared<MemoryBlobStore>();
  auto snapshot = ws.capture(store);
  Overlay ahead(snapshot), serial(ws.capture(std::make_shared<MemoryBlobStore>()));
  // The host file changes after the capture: its prefetch fails and stores nothing.
  std::ofstream(ws.root() / "changed", std::ios::trunc) << "after!";

  std::vector<VPath> paths{p("changed"), p("d0")};
  for (int i = 0; i < kFiles; ++i)
    paths.push_back(p("d" + std::to_string(i % 7) + "/f" + std::to_string(i)));
  // Both overlays read every path, one while its prefetch runs (as a tool reads): the same
  // answers and the same effects, each content stored once whoever captured it.
  {
    ContentPrefetch prefetch(ahead.blob_store(), 4);
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      prefetch.add(*it, ahead.visible_node(*it)->node);
    }
    EXPECT_EQ(ahead.effects().size(), 0u);
    for (const VPath& path : paths) {
      SCOPED_TRACE(path.str());
      auto a = ahead.read_file(path);
      auto s = serial.read_file(path);
      ASSERT_EQ(a.has_value(), s.has_value());
      if (a) {
        EXPECT_EQ(*a, *s);
      } else {
        EXPECT_EQ(a.error().message(), s.error().message());
      }
    }
    prefetch.finish();
  }
  for (int i = 0; i < kFiles; ++i) {
    const VPath path = paths[static_cast<std::size_t>(i) + 2];
    auto captured = snapshot->get(path)->lazy()->captured();
    ASSERT_TRUE(captured) << path.str();
    EXPECT_EQ(captured->to_hex(), b3sum_hex(text_of(i)));
  }
  EXPECT_FALSE(snapshot->get(p("changed"))->lazy()->captured());
  EXPECT_EQ(store->writes(), static_cast<std::uint64_t>(kFiles));
  ASSERT_EQ(ahead.effects().size(), serial.effects().size());
  for (std::size_t i = 0; i < ahead.effects().size(); ++i) {
    EXPECT_EQ(ahead.effects()[i].operation, serial.effects()[i].operation) << i;
  }
  EXPECT_EQ(ahead.reads(), serial.reads());
}

// A prefetch that ends before its helpers reached everything (the tool stopped early) drops what
// they had not started; what was dropped is captured by its own read later.
TEST(ContentPrefetch, FinishingEarlyDropsWhatWasNotStarted) {
  TempWorkspace ws;
  for (int i = 0; i < 200; ++i) ws.write("f" + std::to_string(i), text_of(i % 9));
  auto store = std::make_shared<MemoryBlobStore>();
  auto snapshot = ws.capture(store);
  Overlay overlay(snapshot);
  {
    ContentPrefetch prefetch(overlay.blob_store(), 1);
    for (int i = 0; i < 200; ++i) {
      VPath path = p("f" + std::to_string(i));
      prefetch.add(path, overlay.visible_node(path)->node);
    }
  }  // finished by its destructor
  const std::uint64_t stored = store->writes();
  EXPECT_LE(stored, 200u);
  for (int i = 0; i < 200; ++i) {
    auto got = overlay.read_file(p("f" + std::to_string(i)));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), text_of(i % 9));
  }
}

}  // namespace
}  // namespace qor::vfs
