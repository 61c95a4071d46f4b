// Cross-checks the tables against the unicodedata module and str methods of the system's
// CPython 3.11 (/usr/bin/python3, Unicode 14.0) for every code point assigned in 14.0. The few
// properties that later Unicode versions changed are listed with their 16.0 values.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qor/interpreter/unicode/unicode.hpp"

namespace u = qor::interp::unicode;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// One line per assigned code point (private use and surrogates left out):
// cp;category;printable;upper;lower;title;identifier flags;name;NFC;NFD;NFKC;NFKD
// where a mapping equal to the character itself is written "=".
constexpr const char* kScript = R"PY(
import sys, unicodedata as u
out = []
for cp in range(0x110000):
    c = chr(cp)
    cat = u.category(c)
    if cat in ('Cn', 'Co', 'Cs'):
        continue
    def h(s):
        return '=' if s == c else ' '.join('%X' % ord(x) for x in s)
    out.append('%X;%s;%d;%s;%s;%s;%d%d;%s;%s;%s;%s;%s' % (
        cp, cat, c.isprintable(), h(c.upper()), h(c.lower()), h(c.title()),
        c.isidentifier(), ('a' + c).isidentifier(), u.name(c, ''),
        h(u.normalize('NFC', c)), h(u.normalize('NFD', c)),
        h(u.normalize('NFKC', c)), h(u.normalize('NFKD', c))))
sys.stdout.write(u.unidata_version + '\n' + '\n'.join(out) + '\n')
)PY";

// Runs the script from a temporary file and returns its output, empty on any failure.
std::string run_python() {
  char path[] = "/tmp/qor-unicode-oracle-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string script = kScript;
  bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string out;
  if (written) {
    std::string cmd = std::string(kPython) + " -I " + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[65536];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      if (pclose(p) != 0) out.clear();
    }
  }
  unlink(path);
  return out;
}

std::string hex_seq(std::u32string_view s, char32_t self) {
  if (s.size() == 1 && s[0] == self) return "=";
  std::string out;
  char buf[16];
  for (char32_t c : s) {
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(c));
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  while (true) {
    std::size_t end = line.find(';', start);
    f.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return f;
    start = end + 1;
  }
}

// Our values in the layout of the script's lines.
std::vector<std::string> ours(char32_t cp) {
  std::u32string one(1, cp), with_a = U"a";
  with_a.push_back(cp);
  char id[3] = {u::is_identifier(one) ? '1' : '0', u::is_identifier(with_a) ? '1' : '0', 0};
  char code[16];
  std::snprintf(code, sizeof code, "%X", static_cast<unsigned>(cp));
  return {code,
          std::string(u::category_code(u::category(cp))),
          u::is_printable(cp) ? "1" : "0",
          hex_seq(u::to_upper(cp).view(), cp),
          hex_seq(u::lower(one), cp),
          hex_seq(u::to_title(cp).view(), cp),
          id,
          u::name_of(cp).value_or(""),
          hex_seq(u::nfc(one), cp),
          hex_seq(u::nfd(one), cp),
          hex_seq(u::nfkc(one), cp),
          hex_seq(u::nfkd(one), cp)};
}

const char* const kFields[] = {"cp",         "category", "printable", "upper", "lower", "title",
                               "identifier", "name",     "NFC",       "NFD",   "NFKC",  "NFKD"};

// Properties of characters assigned in 14.0 that Unicode 15.0 to 16.0 changed: field, code
// point, and the value that 16.0 gives.
struct Change {
  const char* field;
  char32_t cp;
  const char* value;
};
const Change kChanges[] = {
#include "cpython_oracle_changes.inc"
};

TEST(UnicodeCPythonOracle, AssignedCharactersAgree) {
  std::string out = run_python();
  ASSERT_FALSE(out.empty()) << kPython << " could not be run";
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  ASSERT_EQ(line, "14.0.0") << "the oracle is expected to be CPython 3.11";
  std::map<std::pair<std::string, char32_t>, std::string> changed;
  for (const auto& c : kChanges) changed[{c.field, c.cp}] = c.value;
  std::size_t lines = 0, mismatches = 0, used_changes = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::vector<std::string> theirs = split(line);
    ASSERT_EQ(theirs.size(), std::size(kFields)) << line;
    auto cp = static_cast<char32_t>(std::stoul(theirs[0], nullptr, 16));
    std::vector<std::string> mine = ours(cp);
    for (std::size_t f = 1; f < mine.size(); ++f) {
      auto it = changed.find({kFields[f], cp});
      if (it != changed.end()) {
        ++used_changes;
        EXPECT_EQ(mine[f], it->second) << kFields[f] << " of " << theirs[0] << " (16.0 value)";
        continue;
      }
      if (mine[f] != theirs[f]) {
        ++mismatches;
        ADD_FAILURE() << kFields[f] << " of " << theirs[0] << ": ours " << mine[f] << ", CPython "
                      << theirs[f];
        if (mismatches > 50) return;
      }
    }
  }
  EXPECT_GT(lines, 140000u);
  EXPECT_EQ(used_changes, std::size(kChanges)) << "a listed change names no checked character";
}

}  // namespace
