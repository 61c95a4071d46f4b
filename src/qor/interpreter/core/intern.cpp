/*
 * Maps texts to small ids and back, and holds the bytes and big-integer literals of a program.
 * `intern` and `lookup` try the id ranges in the same order: single characters, static names, then
 * strings added at run time; only `intern` adds an entry. Run strings are stored once with their
 * hash, and a seeded index finds them by text. Literals go into plain tables where the position is
 * the id. Ids from outside these tables raise `InternalFault` when they are resolved.
 */
#include "qor/interpreter/core/intern.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "qor/fault.hpp"
#include "qor/interpreter/core/hash.hpp"

namespace qor::interp {

namespace {

struct StaticEntry {
  std::string_view enumerator;
  std::string_view text;
};

// The order of the .def file fixes the ids: entry i has id `kFirstStaticString` + i, so moving a
// line renumbers the names.
constexpr StaticEntry kStatic[] = {
#define QOR_STATIC_STRING(name, text) {#name, text},
#include "qor/interpreter/core/static_strings.def"
#undef QOR_STATIC_STRING
};
static_assert(std::size(kStatic) == kStaticStringCount);

// Must be no less than the longest static text; a longer one would be missed by
// `static_string_from_text` and interned as a run string under a second id.
constexpr std::size_t kLongestStatic = 20;

// Static names by length, then bytes, for exact lookups.
struct StaticIndex {
  std::array<std::pair<std::string_view, uint16_t>, kStaticStringCount> sorted{};
  StaticIndex() {
    for (uint16_t i = 0; i < kStaticStringCount; ++i) {
      sorted[i] = {kStatic[i].text, static_cast<uint16_t>(kFirstStaticString + i)};
    }
    // Pairs compare by text in byte order, then by id. The binary search relies on this text
    // order, and if two names shared a text the lower id would be found.
    std::sort(sorted.begin(), sorted.end());
  }
};

const StaticIndex& static_index() {
  // Built on the first call; C++ makes this initialization happen once even with several threads.
  static const StaticIndex index;
  return index;
}

// Gives one-character texts static storage, so views of them stay valid for the whole run.
constexpr auto kAsciiTable = [] {
  std::array<char, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = static_cast<char>(i);
  return t;
}();

uint64_t entropy_u64() {
  uint64_t v = 0;
  std::size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  while (got < sizeof v) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got` until all 8 are there.
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InternalFault("OS entropy source unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

}  // namespace

std::string_view static_string_text(uint16_t code) {
  if (code < kFirstStaticString || code >= kFirstStaticString + kStaticStringCount) {
    throw InternalFault("Invalid static string ID");
  }
  return kStatic[code - kFirstStaticString].text;
}

std::string_view static_string_enumerator(uint16_t code) {
  if (code < kFirstStaticString || code >= kFirstStaticString + kStaticStringCount) {
    throw InternalFault("Invalid static string ID");
  }
  return kStatic[code - kFirstStaticString].enumerator;
}

uint16_t static_string_from_text(std::string_view text) {
  if (text.size() > kLongestStatic) return kNotStatic;
  const auto& sorted = static_index().sorted;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), text,
                             [](const auto& e, std::string_view t) { return e.first < t; });
  if (it != sorted.end() && it->first == text) return it->second;
  return kNotStatic;
}

// `code` must be below 128; it is not checked here.
std::string_view ascii_char_text(uint32_t code) { return {&kAsciiTable[code], 1}; }

// The keys differ from table to table, so this value serves only the index. The language-level
// hash is `str_stored_hash`, which has fixed keys.
std::size_t Interns::SeededHash::operator()(std::string_view s) const {
  SipHasher13 h(k0, k1);
  h.write(s);
  return static_cast<std::size_t>(h.finish());
}

Interns::Interns() : Interns(0) {}

Interns::Interns(std::size_t expected_strings)
    : index_(expected_strings, SeededHash{entropy_u64(), entropy_u64()}) {}

StringId Interns::intern(std::string_view text) {
  // A single byte of valid UTF-8 is ASCII, so its value is the id: "a" gives 97.
  if (text.size() == 1) return StringId{static_cast<uint8_t>(text[0])};
  if (uint16_t code = static_string_from_text(text); code != kNotStatic) return StringId{code};
  if (auto it = index_.find(text); it != index_.end()) return StringId{it->second};
  std::size_t n = strings_.size();
  // The last id handed out is 0xFFFFFFFF; one more would wrap around.
  if (n >= std::size_t{0xFFFFFFFFu} - kFirstRunString + 1) throw InternalFault("StringId overflow");
  strings_.push_back(StrEntry{std::string(text), str_stored_hash(text)});
  // `runs_` grows in step with `strings_`, so one offset serves both.
  runs_.push_back(RunView{strings_.back().text, strings_.back().hash});
  uint32_t id = kFirstRunString + static_cast<uint32_t>(n);
  // The key views the stored copy, because the caller's text may be gone later. Entries of
  // `strings_` must therefore keep their addresses as it grows.
  index_.emplace(std::string_view(strings_.back().text), id);
  return StringId{id};
}

std::string_view Interns::get_str_other(StringId id) const {
  uint32_t v = raw(id);
  if (v < 128) return ascii_char_text(v);
  // Ids from 128 up to the first static one are rejected by the callee. A value too wide for
  // uint16_t is passed as 0, also rejected, where a plain cast would turn 66536 into 1000.
  if (v < kFirstRunString) return static_string_text(v < 0x10000 ? static_cast<uint16_t>(v) : 0);
  std::size_t i = v - kFirstRunString;
  if (i >= strings_.size()) {
    throw InternalFault(fmt::format("StringId({}) past the run string table", v));
  }
  return strings_[i].text;
}

std::optional<StringId> Interns::lookup(std::string_view text) const {
  if (text.size() == 1) return StringId{static_cast<uint8_t>(text[0])};
  if (uint16_t code = static_string_from_text(text); code != kNotStatic) return StringId{code};
  // Spares hashing the text when no run string exists.
  if (index_.empty()) return std::nullopt;
  if (auto it = index_.find(text); it != index_.end()) return StringId{it->second};
  return std::nullopt;
}

StoredHash Interns::run_string_hash(StringId id) const {
  // For a smaller id the subtraction wraps, so the range test below must come before `i` is used.
  std::size_t i = std::size_t{raw(id)} - kFirstRunString;
  if (raw(id) < kFirstRunString || i >= runs_.size()) {
    throw InternalFault(fmt::format("StringId({}) is not a run string", raw(id)));
  }
  return runs_[i].hash;
}

BytesId Interns::add_bytes(std::vector<uint8_t> bytes) {
  if (bytes_.size() >= std::size_t{1} << 32) throw InternalFault("BytesId overflow");
  // Hashed before the move empties the vector. Equal literals are not merged; each call gives a
  // new id.
  StoredHash h = bytes_stored_hash(bytes);
  bytes_.push_back(BytesEntry{std::move(bytes), h});
  return BytesId{static_cast<uint32_t>(bytes_.size() - 1)};
}

std::span<const uint8_t> Interns::get_bytes(BytesId id) const {
  if (raw(id) >= bytes_.size())
    throw InternalFault(fmt::format("BytesId({}) out of range", raw(id)));
  return bytes_[raw(id)].bytes;
}

StoredHash Interns::bytes_hash(BytesId id) const {
  if (raw(id) >= bytes_.size())
    throw InternalFault(fmt::format("BytesId({}) out of range", raw(id)));
  return bytes_[raw(id)].hash;
}

// The hash is stored as given, so it must be the one `long_int_stored_hash` yields for this value,
// or equal integers would hash apart.
LongIntId Interns::add_long_int(BigInt value, StoredHash hash) {
  if (longs_.size() >= std::size_t{1} << 32) throw InternalFault("LongIntId overflow");
  longs_.push_back(LongEntry{std::move(value), hash});
  return LongIntId{static_cast<uint32_t>(longs_.size() - 1)};
}

const BigInt& Interns::get_long_int(LongIntId id) const {
  if (raw(id) >= longs_.size())
    throw InternalFault(fmt::format("LongIntId({}) out of range", raw(id)));
  return longs_[raw(id)].value;
}

StoredHash Interns::long_int_hash(LongIntId id) const {
  if (raw(id) >= longs_.size())
    throw InternalFault(fmt::format("LongIntId({}) out of range", raw(id)));
  return longs_[raw(id)].hash;
}

}  // namespace qor::interp
