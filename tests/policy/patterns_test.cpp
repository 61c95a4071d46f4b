/*
 * Pins down how protected paths are matched, from the whole built-in set down to a single path
 * component. Pattern texts are compiled with an access mask, gathered into a set ordered by text,
 * and asked which pattern, if any, guards a path for one kind of access. Later tests check the
 * component walk, the glob inside one component and the compiler on their own. Where several
 * patterns fit a path, the expected answer is the one that sorts first, so a new built-in pattern
 * can change the answer for a path that was already guarded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "policy/builtin_table.hpp"
#include "qor/policy/policy.hpp"

namespace qor::policy {
namespace {

using A = AccessKind;

// The kinds swept by the root and mask tests. A kind added to the enum is not picked up by itself:
// until it is listed here, those sweeps skip it.
constexpr AccessKind kAllKinds[] = {A::MetadataRead, A::ContentRead,      A::DirectoryRead,
                                    A::Create,       A::Modify,           A::Delete,
                                    A::RenameSource, A::RenameDestination};

// Rows are compared by position, so a built-in pattern in the wrong place fails just as a wrong
// mask does.
TEST(BuiltinPatterns, AreSortedBytewiseWithTheirMasks) {
  const auto& expected = testing::builtin_rows();
  ProtectedPatternSet set = builtin_protected_patterns();
  // Fatal, because the loop indexes the expected rows by the set's size and would run past their
  // end if the set were longer.
  ASSERT_EQ(set.size(), expected.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set.patterns()[i].text, expected[i].first) << "entry " << i;
    EXPECT_EQ(set.patterns()[i].access_mask, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(builtin_protected_patterns(), set);  // every build gives an equal set
}

TEST(ProtectedPatternSet, MatchesTypicalSecretsAndLeavesLookAlikes) {
  struct Case {
    const char* path;
    AccessKind access;
    const char* pattern;  // nullptr: nothing matches
  } cases[] = {
      // Environment files, at the root and nested; the "**/" forms sort first.
      {".env", A::ContentRead, "**/.env"},
      {"a/b/.env", A::ContentRead, "**/.env"},
      {".env.local", A::ContentRead, "**/.env.*"},
      {"app/.env.production", A::Create, "**/.env.*"},
      {".env.", A::ContentRead, "**/.env.*"},
      {".env.local/x", A::MetadataRead, "**/.env.*/**"},
      {"a/.env/b", A::ContentRead, "**/.env/**"},
      {".envrc", A::ContentRead, nullptr},
      {".environment", A::ContentRead, nullptr},
      {"env", A::ContentRead, nullptr},
      {".ENV", A::ContentRead, "**/.env"},  // ASCII case is ignored
      {"A/.Env.Local", A::Delete, "**/.env.*"},
      // Keys and certificates.
      {"id_rsa", A::ContentRead, "**/id_rsa"},
      {"home/me/id_rsa", A::Delete, "**/id_rsa"},
      {"keys/id_rsa.pub", A::MetadataRead, "**/id_rsa.pub"},
      {"id_rsa.bak", A::ContentRead, nullptr},
      {"my_id_rsa", A::ContentRead, nullptr},
      {"cert.pem", A::ContentRead, "**/*.pem"},
      {"certs/x.pem", A::Modify, "**/*.pem"},
      {"d/*a.pem", A::ContentRead, "**/*.pem"},  // the pattern's "*" absorbs the path's "*"
      {".pem", A::ContentRead, "**/*.pem"},
      {"keys/server.key", A::Delete, "**/*.key"},
      {"cert.pem.txt", A::ContentRead, nullptr},
      {"certs/x.PEM", A::ContentRead, "**/*.pem"},
      {"ID_RSA", A::Modify, "**/id_rsa"},
      {"x.pem/inside", A::ContentRead, nullptr},  // only the last component is tested
      {"keyring", A::ContentRead, nullptr},
      // Credentials, secrets directories and ".ssh".
      {"config/credentials.json", A::ContentRead, "**/credentials.json"},
      {"aws_credentials.json", A::ContentRead, "**/*_credentials.json"},
      {"mycredentials.json", A::ContentRead, nullptr},
      {"credentials.json.bak", A::ContentRead, nullptr},
      {"secrets", A::DirectoryRead, "**/secrets/**"},
      {"a/secrets/b", A::ContentRead, "**/secrets/**"},
      {"a/secrets", A::ContentRead, "**/secrets/**"},
      {"Secrets/x", A::MetadataRead, "**/secrets/**"},
      {"secretsx/a", A::ContentRead, nullptr},
      {"my-secrets/a", A::ContentRead, nullptr},
      {".ssh", A::DirectoryRead, "**/.ssh/**"},
      {"home/.ssh/id_rsa", A::ContentRead, "**/.ssh/**"},  // sorts before "**/id_rsa"
      {".sshx/a", A::ContentRead, nullptr},
      // The runtime directory and ownership markers, at any depth ("**/" sorts first).
      {".qor-runtime", A::MetadataRead, "**/.qor-runtime/**"},
      {".qor-runtime/transactions", A::DirectoryRead, "**/.qor-runtime/**"},
      {"a/.qor-runtime", A::ContentRead, "**/.qor-runtime/**"},
      {"a/.qor-runtime/x", A::ContentRead, "**/.qor-runtime/**"},
      {"a/b/.qor-runtime/data/transactions.qor", A::Modify, "**/.qor-runtime/**"},
      {".QOR-Runtime/x", A::MetadataRead, "**/.qor-runtime/**"},
      {"a/.qor-runtimes/x", A::ContentRead, nullptr},
      {".qor-runtime-owner", A::Delete, "**/.qor-runtime-owner"},
      {"sub/.qor-runtime-owner", A::RenameDestination, "**/.qor-runtime-owner"},
      // ".git" may be read but not changed.
      {".git/config", A::ContentRead, nullptr},
      {".git/config", A::MetadataRead, nullptr},
      {".git", A::DirectoryRead, nullptr},
      {".git/config", A::Modify, "**/.git/**"},  // sorts before ".git/**"
      {".git/objects/ab", A::RenameSource, "**/.git/**"},
      {".git", A::Delete, "**/.git/**"},
      {"sub/.git", A::Modify, "**/.git/**"},
      // A nested repository's ".git" is guarded as the root's: read, never changed.
      {"sub/.git/config", A::Modify, "**/.git/**"},
      {"a/b/c/.git/hooks/post-checkout", A::Create, "**/.git/**"},
      {"vendor/lib/.git/config", A::ContentRead, nullptr},
      {"vendor/lib/.git", A::DirectoryRead, nullptr},
      {".GIT/HEAD", A::Modify, "**/.git/**"},
      {".GIT/HEAD", A::ContentRead, nullptr},
      {".gitignore", A::Modify, nullptr},
      {"sub/.github/x", A::Modify, nullptr},
      // Ordinary files.
      {"src/main.py", A::Modify, nullptr},
      {"README.md", A::Create, nullptr},
      {"readme.md", A::Modify, nullptr},
  };
  ProtectedPatternSet set = builtin_protected_patterns();
  for (const auto& c : cases) {
    std::optional<ProtectedAccess> hit = set.matches(c.path, c.access);
    if (c.pattern == nullptr) {
      // Reading hit->pattern is fine although no hit is expected: the message operands are
      // evaluated only when the check fails, and then there is a hit.
      EXPECT_FALSE(hit.has_value()) << c.path << " matched " << hit->pattern;
      continue;
    }
    ASSERT_TRUE(hit.has_value()) << c.path;
    // The whole record is compared, so the hit must give back the path as it was passed in. ".ENV"
    // is reported as ".ENV", although it was matched without regard to case.
    EXPECT_EQ(*hit, (ProtectedAccess{c.path, c.pattern, c.access})) << c.path;
  }
}

// The root is written "." and must stay reachable for every kind. This holds because of the
// built-in list, not the matcher: a bare "**" does match ".", as the component walk cases below
// show, so adding such a pattern would break this test.
TEST(ProtectedPatternSet, RootNeverMatches) {
  ProtectedPatternSet set = builtin_protected_patterns();
  for (AccessKind kind : kAllKinds) {
    EXPECT_FALSE(set.matches(".", kind).has_value()) << static_cast<int>(kind);
  }
}

// The rows rely on parsing to drop empty and "." components, resolve ".." and turn backslashes
// into "/". Thus "x/../.git/HEAD" is matched as ".git/HEAD", and "./" becomes the root, which
// nothing guards.
TEST(ProtectedPatternSet, MatchesParsedVirtualPaths) {
  // Path texts from outside are normalised first; the match sees the normal form.
  ProtectedPatternSet set = builtin_protected_patterns();
  struct Case {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"a//b/./.env", "**/.env"},
      {"x/../.git/HEAD", "**/.git/**"},
      {"sub\\.ssh\\config", "**/.ssh/**"},
      {"./", nullptr},
  };
  for (const auto& c : cases) {
    auto path = vfs::VPath::parse(c.text);
    ASSERT_TRUE(path.has_value()) << c.text;
    // Modify is used because the ".git" row is guarded against changes only; with a read that row
    // would find no pattern.
    auto hit = set.matches(*path, AccessKind::Modify);
    if (c.pattern == nullptr) {
      EXPECT_FALSE(hit.has_value()) << c.text;
    } else {
      ASSERT_TRUE(hit.has_value()) << c.text;
      // The hit carries the normal form rather than the raw text: for "a//b/./.env" it reports
      // "a/b/.env".
      EXPECT_EQ(hit->path, path->str());
      EXPECT_EQ(hit->pattern, c.pattern) << c.text;
    }
  }
}

// Two patterns with the same text become one entry whose mask is the union of theirs, so three
// patterns go in and two come out.
TEST(ProtectedPatternSet, MaskSelectsKindsAndEqualTextsMerge) {
  auto create = compile_protected_pattern("out/**", access_bit(A::Create));
  auto remove = compile_protected_pattern("out/**", access_bit(A::Delete));
  auto other = compile_protected_pattern("b", access_bit(A::ContentRead));
  // Fatal, since the three results are dereferenced on the next line.
  ASSERT_TRUE(create && remove && other);
  ProtectedPatternSet set({*other, *create, *remove});
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.patterns()[0].text, "b");
  EXPECT_EQ(set.patterns()[1].text, "out/**");
  EXPECT_EQ(set.patterns()[1].access_mask, access_bit(A::Create) | access_bit(A::Delete));

  for (AccessKind kind : kAllKinds) {
    bool expected = kind == A::Create || kind == A::Delete;
    EXPECT_EQ(set.matches("out/x", kind).has_value(), expected) << static_cast<int>(kind);
  }
}

TEST(PatternMatching, ComponentWalkWithGlobstars) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/b/c", false},
      {"a/**/b", "x/a/b", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**", "ab", false},
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/c", false},
      {"a/b", "a/b/c", false},
      {"a/b", "a", false},
      {"**/a/**/b/c", "x/a/y/b/z/b/c", true},  // the later "**" takes over the backtracking
      {"**/a/**/b/c", "x/a/y/b/z/b/d", false},
      {"**/s/**", ".", false},
      {"**", ".", true},
      {"**", "a/b", true},
      {"**/**/name", "x/y/name", true},  // a final-component rule
      {"**/**/name", "name/x", false},
      {"x*/**/*.c", "xy/z/w.c", true},
      {"x*/**/*.c", "y/z/w.c", false},
  };
  for (const auto& c : cases) {
    // The mask has no effect on the outcome here, because pattern_matches is given no access kind;
    // only the set's lookup weighs it.
    auto pattern = compile_protected_pattern(c.pattern, kDenyAllAccess);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern_matches(*pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

// "*" takes any run of bytes, the empty one included, and must be able to grow after a false
// start: for "*x" against "yxx" it first takes "y", finds a byte left over, and then takes "yx".
// The refused pairs "@" and "`", "[" and "{", and the two-byte pair differ only in bit 0x20, just
// as "A" and "a" do, so folding case by ignoring that bit for every byte would wrongly match them.
TEST(PatternMatching, ComponentGlob) {
  struct Case {
    const char* pattern;
    const char* component;
    bool matches;
  } cases[] = {
      {"*", "", true},
      {"*", "abc", true},
      {"", "", true},
      {"", "a", false},
      {"ab", "a", false},
      {"a", "ab", false},
      {"a*c", "abbc", true},
      {"a*c", "ac", true},
      {"a*c", "abcd", false},
      {"*x", "xyz", false},
      {"*x", "yxx", true},
      {"*a*b", "xaxb", true},
      {"a*b*c", "abcbc", true},
      {"*.pem", "*a.pem", true},
      {"a**", "a", true},
      {"*_c.json", "a_b_c.json", true},
      // ASCII letters match either case; any other byte, and each byte of a multi-byte
      // sequence, matches only itself.
      {".env", ".ENV", true},
      {"*.pem", "X.PeM", true},
      {"AB", "ab", true},
      {"a*c", "AxC", true},
      {"@", "`", false},
      {"[", "{", false},
      {"a-b", "A_B", false},
      {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(component_glob(c.pattern, c.component), c.matches)
        << c.pattern << " vs " << c.component;
  }
}

// Texts with two faults fix the order of the checks. "..\x" is reported for its backslash and not
// its "..", and a NUL is reported even when a "?" stands before it. Texts made only of "." and
// empty components count as empty, since nothing is left once those are dropped.
TEST(CompileProtectedPattern, RefusesBadTextsInRuleOrder) {
  using E = PatternError;
  struct Case {
    // A std::string and not a const char*, because the NUL rows hold a zero byte; they are built
    // with an explicit length, as a plain literal would be cut at that byte.
    std::string text;
    PatternError error;
  } cases[] = {
      {"", E::Empty},
      {"./", E::Empty},
      {"././/", E::Empty},
      {"/a", E::Absolute},
      {"/a?", E::Absolute},  // the leading "/" is tested before metacharacters
      {"a\\b", E::Backslash},
      {"..\\x", E::Backslash},
      {std::string("a\0b", 3), E::NulByte},
      {std::string("?\0", 2), E::NulByte},
      {"a?", E::UnsupportedMetacharacter},
      {"[ab]", E::UnsupportedMetacharacter},
      {"a]", E::UnsupportedMetacharacter},
      {"a/../b", E::ParentComponent},
      {"..", E::ParentComponent},
      {"a/**b", E::InvalidGlobstar},
      {"***", E::InvalidGlobstar},
      {"a/b**/..", E::InvalidGlobstar},  // components are checked left to right
  };
  for (const auto& c : cases) {
    auto result = compile_protected_pattern(c.text, kDenyAllAccess);
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(CompileProtectedPattern, SplitsComponentsAndFindsFinalComponentRules) {
  struct Case {
    const char* text;
    std::vector<std::string> components;
    bool final_component_only;
  } cases[] = {
      {"a/./b//c", {"a", "b", "c"}, false}, {"x", {"x"}, true},
      {"*.pem", {"*.pem"}, true},           {"**/x", {"**", "x"}, true},
      {"**/**/x", {"**", "**", "x"}, true}, {"**", {"**"}, false},
      {"a/**", {"a", "**"}, false},         {"**/a/**", {"**", "a", "**"}, false},
      {"a/b", {"a", "b"}, false},           {"./x/", {"x"}, true},
      {"{a,b}", {"{a,b}"}, true},  // braces are literal
  };
  for (const auto& c : cases) {
    auto pattern = compile_protected_pattern(c.text, 0x30);
    ASSERT_TRUE(pattern.has_value()) << c.text;
    // The text is kept exactly as written, even where the components are normalised: "./x/" keeps
    // its text although its only component is "x".
    EXPECT_EQ(pattern->text, c.text);
    EXPECT_EQ(pattern->components, c.components) << c.text;
    EXPECT_EQ(pattern->final_component_only, c.final_component_only) << c.text;
    EXPECT_EQ(pattern->access_mask, 0x30);
  }
}

}  // namespace
}  // namespace qor::policy
