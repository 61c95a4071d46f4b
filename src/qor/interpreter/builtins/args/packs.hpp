#pragma once
// Operations on whole argument packs: collecting positional values, copying the stored
// arguments of a partial object under the memory limit, and the name-to-position lookups that
// let a later keyword replace an earlier one of the same name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

// Every positional value of the pack in order; the keywords stay in the pack.
std::vector<Value> collect_positional(ArgValues& args);
// Appends every remaining positional value of the pack to `out`.
void next_positional(std::vector<Value>& out, ArgValues& args);

// The stored arguments of a partial object; keyword keys are strs.
struct PartialPack {
  Value func;
  std::vector<Value> args;
  std::vector<std::pair<Value, Value>> kwargs;
};
// A copy with its own counts, or the memory-limit error (before anything is copied) when
// 16 bytes per value and 32 per keyword pair exceed the run's memory limit.
std::expected<PartialPack, RunError> clone_within_limit(const PartialPack& pack, Heap& heap);

// Keyword text → position in a vector of keyword pairs, with a per-process random seed.
class KeywordNameIndex {
 public:
  KeywordNameIndex();
  void insert(std::string_view name, std::size_t position);
  std::optional<std::size_t> find(std::string_view name) const;

 private:
  struct SeededHash {
    uint64_t k0, k1;
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  std::unordered_map<std::string, std::size_t, SeededHash, Eq> map_;
};

// The callers search linearly below this many stored pairs and use the index from it on.
inline constexpr std::size_t kNameIndexThreshold = 9;

KeywordNameIndex name_map_new(const std::vector<std::pair<Value, Value>>& pairs, const Heap& heap,
                              const Interns& interns);
// (found, position); not found gives the number of pairs.
std::pair<bool, std::size_t> name_position(const std::vector<std::pair<Value, Value>>& pairs,
                                           Value name, const Heap& heap, const Interns& interns);
void name_map_insert(KeywordNameIndex& index, std::string_view name, std::size_t position);

// The shape of a Python-level function's parameters that picks its binding path.
struct SignatureShape {
  std::size_t positional_only = 0;
  std::size_t ordinary = 0;
  std::size_t keyword_only = 0;
  bool star_args = false;
  bool star_kwargs = false;
  std::size_t defaults = 0;
};
// The class byte: kUnclassified until the first call, then 0 (plain positional parameters without
// defaults), 1 (plain with defaults) or 2 (anything else).
inline constexpr uint8_t kUnclassified = 0xff;
inline constexpr uint8_t kClassifying = 0xfe;
uint8_t classify_signature_once(uint8_t& cell, const SignatureShape& shape);

}  // namespace qor::interp
