/*
 * Moves and copies the arguments of a call and finds keywords by name. next_positional drains a
 * pack into a vector and leaves only its keywords, while clone_within_limit duplicates stored
 * arguments after a size check. key_text turns a keyword key into text, and both the linear
 * name_position and the hashed KeywordNameIndex filled by name_map_new rest on it.
 * classify_signature_once stands apart: it caches a function's binding class in a byte owned by
 * the caller.
 */
#include "qor/interpreter/builtins/args/packs.hpp"

#include <sys/random.h>

#include <cstring>
#include <optional>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

std::vector<Value> collect_positional(ArgValues& args) {
  std::vector<Value> out;
  next_positional(out, args);
  return out;
}

void next_positional(std::vector<Value>& out, ArgValues& args) {
  // Taken out first, because the pack is overwritten at the end and the keywords would be lost
  // with it.
  KwargsValues kw = std::move(args.keywords());
  switch (args.form()) {
    case ArgValues::Form::Empty:
    case ArgValues::Form::Kwargs:
      break;
    case ArgValues::Form::One:
      out.push_back(args.first());
      break;
    case ArgValues::Form::Two:
      out.push_back(args.first());
      out.push_back(args.second());
      break;
    case ArgValues::Form::ArgsKwargs:
      // An empty `out` takes over the vector's buffer instead of copying its elements; a filled
      // one keeps its earlier values in front.
      if (out.empty()) {
        out = std::move(args.vector());
      } else {
        out.insert(out.end(), args.vector().begin(), args.vector().end());
      }
      break;
  }
  args = kw.size() == 0 ? ArgValues() : ArgValues::kwargs(std::move(kw));
}

std::expected<PartialPack, RunError> clone_within_limit(const PartialPack& pack, Heap& heap) {
  if (auto limit = heap.tracker().limits().max_memory) {
    // Sizes are bounded by the vectors that hold them, so these products cannot overflow.
    std::size_t need = 16 * pack.args.size() + 32 * pack.kwargs.size();
    // `func` is not counted: 3 values and 2 pairs need 48 + 64 = 112, which a limit of 112 still
    // admits. Failing here leaves no cloned counts to release.
    if (need > *limit) {
      return std::unexpected(ResourceError::memory(*limit, need).to_run_error());
    }
  }
  PartialPack out;
  out.func = heap.clone_value(pack.func);
  out.args.reserve(pack.args.size());
  for (Value v : pack.args) out.args.push_back(heap.clone_value(v));
  out.kwargs.reserve(pack.kwargs.size());
  for (auto [k, v] : pack.kwargs) out.kwargs.emplace_back(heap.clone_value(k), heap.clone_value(v));
  return out;
}

namespace {

uint64_t process_seed(int which) {
  // Drawn once per process and shared by every index. If the lambda throws, the static stays
  // uninitialised and the next call tries again.
  static const std::pair<uint64_t, uint64_t> seed = [] {
    uint64_t v[2] = {0, 0};
    auto* p = reinterpret_cast<unsigned char*>(v);
    std::size_t got = 0;
    while (got < sizeof v) {
      // getrandom may deliver fewer bytes than asked for, so the loop continues behind those
      // already received.
      ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
      if (n <= 0) throw InternalFault("getrandom failed for the keyword name index");
      got += static_cast<std::size_t>(n);
    }
    return std::pair{v[0], v[1]};
  }();
  return which == 0 ? seed.first : seed.second;
}

// The text of a str key, or nothing for any other value.
std::optional<std::string_view> key_text(Value key, const Heap& heap, const Interns& interns) {
  if (key.is(ValueKind::InternString)) return interns.get_str(key.as_string_id());
  if (key.is_ref()) {
    if (const auto* s = std::get_if<StrData>(&heap.get(key.as_ref()))) return s->text;
  }
  return std::nullopt;
}

}  // namespace

std::size_t KeywordNameIndex::SeededHash::operator()(std::string_view s) const {
  // A keyed multiply-xorshift over 8-byte words: enough to keep chosen names from colliding
  // predictably, since the keys are secret and per process.
  uint64_t h = k0 ^ (s.size() * 0x9e3779b97f4a7c15ull);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  // The last 0 to 7 bytes are padded with zeros. The length mixed into the starting value keeps
  // "a" and "a\0" apart.
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail ^ k1) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

KeywordNameIndex::KeywordNameIndex() : map_(16, SeededHash{process_seed(0), process_seed(1)}) {}

void KeywordNameIndex::insert(std::string_view name, std::size_t position) {
  // Looking up by view first avoids building a std::string for a known name; a repeated name takes
  // the newer position.
  if (auto it = map_.find(name); it != map_.end()) {
    it->second = position;
  } else {
    map_.emplace(std::string(name), position);
  }
}

std::optional<std::size_t> KeywordNameIndex::find(std::string_view name) const {
  if (auto it = map_.find(name); it != map_.end()) return it->second;
  return std::nullopt;
}

KeywordNameIndex name_map_new(const std::vector<std::pair<Value, Value>>& pairs, const Heap& heap,
                              const Interns& interns) {
  KeywordNameIndex index;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Keys that are not strs are skipped but still counted, so the stored positions stay valid
    // indexes into `pairs`.
    if (auto t = key_text(pairs[i].first, heap, interns)) index.insert(*t, i);
  }
  return index;
}

std::pair<bool, std::size_t> name_position(const std::vector<std::pair<Value, Value>>& pairs,
                                           Value name, const Heap& heap, const Interns& interns) {
  auto text = key_text(name, heap, interns);
  if (text) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // `text` holds a value here, so a key without text never matches. The first match wins.
      if (key_text(pairs[i].first, heap, interns) == text) return {true, i};
    }
  }
  return {false, pairs.size()};
}

void name_map_insert(KeywordNameIndex& index, std::string_view name, std::size_t position) {
  index.insert(name, position);
}

uint8_t classify_signature_once(uint8_t& cell, const SignatureShape& shape) {
  // Must precede the next test, which would return the in-progress marker as if it were a class.
  if (cell == kClassifying) throw InternalFault("reentrant init");
  if (cell != kUnclassified) return cell;
  cell = kClassifying;
  uint8_t c = 2;
  // `ordinary` plays no part: f(a, b=1) gives 1, and adding *args gives 2 whatever the defaults.
  if (shape.positional_only == 0 && shape.keyword_only == 0 && !shape.star_args &&
      !shape.star_kwargs) {
    c = shape.defaults == 0 ? 0 : 1;
  }
  cell = c;
  return c;
}

}  // namespace qor::interp
