// Interned strings: the three id ranges, the static names, run strings and lookups.

#include "qor/interpreter/core/intern.hpp"

#include <gtest/gtest.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "support/b3sum.hpp"

namespace qor::interp {
namespace {

// Pins how interned strings are numbered and found. Ids 0 to 127 are single ASCII characters, 1000
// to 1497 a fixed table, and 10000 upward the texts added at run time, in order of first use. The
// first tests check the fixed table and its reverse lookup; the later ones use an Interns object,
// where intern adds an unknown text and lookup does not. Literal bytes and long integers have
// tables of their own, which keep duplicates.
TEST(StaticStrings, TableMatchesTheReferenceDigest) {
  // The 498 texts in id order joined by newlines; the digest was taken from the reference list.
  std::string joined;
  for (uint16_t code = 1000; code <= 1497; ++code) {
    if (code != 1000) joined += '\n';
    joined += static_string_text(code);
  }
  EXPECT_EQ(qor::testing::b3sum_hex(joined),
            "231e6388235ca5638ac53c323c93f8342a20a4efc17b2722e868a8da87ac7ea0");
}

// This also proves that the texts are distinct, since two ids with the same text could not both
// map back to themselves.
TEST(StaticStrings, EveryTextMapsToItsIdAndBack) {
  for (uint16_t code = 1000; code <= 1497; ++code) {
    EXPECT_EQ(static_string_from_text(static_string_text(code)), code) << code;
  }
}

TEST(StaticStrings, SpotChecksOfTextsAndEnumerators) {
  struct Case {
    StaticString s;
    uint16_t id;
    std::string_view text;
    std::string_view enumerator;
  } cases[] = {
      {StaticString::EmptyString, 1000, "", "EmptyString"},
      {StaticString::Module, 1001, "<module>", "Module"},
      {StaticString::Append, 1002, "append", "Append"},
      {StaticString::SymmetricDifference, 1024, "symmetric_difference", "SymmetricDifference"},
      {StaticString::SysVersionInfo, 1080, "sys.version_info", "SysVersionInfo"},
      {StaticString::Stdout, 1084, "stdout", "Stdout"},
      {StaticString::PlumoVersionString, 1092, "3.14.0 (Plumo)", "PlumoVersionString"},
      {StaticString::StMtime, 1103, "st_mtime", "StMtime"},
      {StaticString::UnionType, 1109, "Union", "UnionType"},
      {StaticString::NoReturn, 1131, "NoReturn", "NoReturn"},
      {StaticString::DunderName, 1140, "__name__", "DunderName"},
      {StaticString::MathE, 1256, "e", "MathE"},
      {StaticString::UnderFieldDefaults, 1407, "_field_defaults", "UnderFieldDefaults"},
      {StaticString::DunderMissing, 1414, "__missing__", "DunderMissing"},
      {StaticString::Counter, 1399, "Counter", "Counter"},
      {StaticString::A85Decode, 1493, "a85decode", "A85Decode"},
      {StaticString::Ignorechars, 1497, "ignorechars", "Ignorechars"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint16_t>(c.s), c.id) << c.text;
    EXPECT_EQ(static_string_text(c.id), c.text);
    EXPECT_EQ(static_string_enumerator(c.id), c.enumerator);
  }
}

TEST(StaticStrings, LookupIsExact) {
  // Each text is close to a real entry or built from one, so trimming, case folding or a prefix
  // match would let some of them through.
  for (std::string_view text : {"Append", "append ", " append", "APPEND", "appen",
                                "symmetric_differencex", "ignorecharsignorechars"}) {
    EXPECT_EQ(static_string_from_text(text), kNotStatic) << text;
  }
}

TEST(Interns, InternGivesTheIdOfEachRange) {
  Interns in;
  struct Case {
    std::string_view text;
    uint32_t id;
  } cases[] = {
      {"", 1000},         {std::string_view("\0", 1), 0},
      {"a", 97},          {"append", 1002},
      {"<module>", 1001}, {"e", 101},
      {"I", 73},          {"M", 77},
      {"S", 83},          {"A", 65},
      {"\x7f", 127},
  };
  // A single ASCII character takes its character code even when the static table has the same
  // text: "e" gives 101, not 1256. Both ids still read back as "e".
  for (const Case& c : cases) EXPECT_EQ(raw(in.intern(c.text)), c.id) << c.text;
  EXPECT_EQ(in.run_string_count(), 0u) << "one-character and static texts are never stored";
  EXPECT_EQ(static_string_from_text("e"), 1256);
  EXPECT_EQ(in.get_str(StringId{101}), "e");
  EXPECT_EQ(in.get_str(StringId{1256}), "e");
}

TEST(Interns, RunStringsStartAt10000InFirstInternedOrder) {
  Interns in;
  EXPECT_EQ(raw(in.intern("alpha")), 10000u);
  EXPECT_EQ(raw(in.intern("beta")), 10001u);
  // A repeated text returns its first id, and a static text uses up no run id, so the count stays
  // at 2.
  EXPECT_EQ(raw(in.intern("alpha")), 10000u);
  EXPECT_EQ(raw(in.intern("append")), 1002u);
  EXPECT_EQ(in.run_string_count(), 2u);
  EXPECT_EQ(in.get_str(StringId{10001}), "beta");
  EXPECT_EQ(in.run_string_hash(StringId{10000}), str_stored_hash("alpha"));
}

TEST(Interns, TextsStayValidWhileTheTableGrows) {
  Interns in;
  StringId first = in.intern("a-short-name");
  // The view points into the table's own storage. Adding 10,000 names makes the table grow, and
  // the pointer must stay the same or views held by callers would dangle.
  std::string_view view = in.get_str(first);
  for (int i = 0; i < 10'000; ++i) in.intern("name" + std::to_string(i));
  EXPECT_EQ(view, "a-short-name");
  EXPECT_EQ(in.get_str(first).data(), view.data());
}

TEST(Interns, LookupAddsNothing) {
  Interns in;
  // An unknown text gives no id and takes none, so "known" still becomes 10000 below. Single
  // characters and static texts are found even in a new table.
  EXPECT_EQ(in.lookup("never-interned"), std::nullopt);
  EXPECT_EQ(in.lookup("x"), StringId{'x'});
  EXPECT_EQ(in.lookup("keys"), StringId{1008});
  in.intern("known");
  EXPECT_EQ(in.lookup("known"), StringId{10000});
  EXPECT_EQ(in.lookup("unknown"), std::nullopt);
  EXPECT_EQ(in.run_string_count(), 1u);
}

TEST(Interns, IdsInNoRangeAreInternalFaults) {
  Interns in;
  in.intern("only");
  // These lie in the gaps between the ranges, including the first id after each of the two fixed
  // ranges and the last before the run strings.
  for (uint32_t id : {128u, 500u, 999u, 1498u, 9999u}) {
    try {
      in.get_str(StringId{id});
      // Reached only when get_str returns instead of throwing.
      ADD_FAILURE() << id;
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "Invalid static string ID") << id;
    }
  }
  // This id is in the run range, but only 10000 has been handed out.
  EXPECT_THROW(in.get_str(StringId{10001}), InternalFault);
  EXPECT_EQ(in.get_str(StringId{1497}), "ignorechars");
  EXPECT_EQ(in.get_str(StringId{127}), "\x7f");
}

TEST(Interns, LiteralTablesKeepEveryOccurrence) {
  Interns in;
  BytesId a = in.add_bytes({1, 2, 3});
  BytesId b = in.add_bytes({1, 2, 3});
  // Equal bytes get separate ids, one per occurrence, yet their hashes must agree.
  EXPECT_NE(a, b);
  EXPECT_EQ(in.bytes_hash(a), in.bytes_hash(b));
  EXPECT_EQ(std::vector<uint8_t>(in.get_bytes(b).begin(), in.get_bytes(b).end()),
            (std::vector<uint8_t>{1, 2, 3}));
  LongIntId l = in.add_long_int(*BigInt::from_decimal("123456789012345678901234567890"), 5);
  EXPECT_EQ(in.get_long_int(l).to_decimal(), "123456789012345678901234567890");
  // The hash is the one passed to add_long_int, returned as given and not computed from the
  // digits.
  EXPECT_EQ(in.long_int_hash(l), 5u);
}

}  // namespace
}  // namespace qor::interp
