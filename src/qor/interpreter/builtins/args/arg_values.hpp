#pragma once
// The argument pack of one call, as the virtual machine hands it to a native callable.
//
// Whoever receives a pack owns every value in it and must place or release each one. The one-
// and two-value forms keep their values inline, so the common calls carry no vector at all.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/ids.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;

// The keyword part of a call: none; (interned name, value) pairs; (key, value) pairs whose keys
// may be any value; or the entries of a dict in insertion order with the dict's index table.
struct KwargsValues {
  enum class Form : uint8_t { None, Names, Pairs, Dict };
  struct DictEntry {
    Value key;
    Value value;
    StoredHash hash = 0;
  };

  Form form = Form::None;
  std::vector<std::pair<StringId, Value>> names;
  std::vector<std::pair<Value, Value>> pairs;
  std::vector<DictEntry> entries;
  std::vector<uint32_t> index;

  static KwargsValues from_names(std::vector<std::pair<StringId, Value>> v);
  static KwargsValues from_pairs(std::vector<std::pair<Value, Value>> v);
  static KwargsValues from_dict(std::vector<DictEntry> e, std::vector<uint32_t> index);

  std::size_t size() const;
  // Releases every key and value and frees the storage; the part is then `None`.
  void release(Heap& heap);
};

class ArgValues {
 public:
  enum class Form : uint8_t { Empty, One, Two, Kwargs, ArgsKwargs };

  ArgValues() = default;
  static ArgValues one(Value a);
  static ArgValues two(Value a, Value b);
  static ArgValues kwargs(KwargsValues kw);
  static ArgValues args_kwargs(std::vector<Value> args, KwargsValues kw);

  ArgValues(ArgValues&&) noexcept = default;
  ArgValues& operator=(ArgValues&&) noexcept = default;
  ArgValues(const ArgValues&) = delete;
  ArgValues& operator=(const ArgValues&) = delete;

  Form form() const { return form_; }
  std::size_t positional_count() const;
  std::size_t keyword_count() const { return kwargs_.size(); }

  // Positional value i (i below positional_count()); borrowed.
  Value positional(std::size_t i) const;
  Value& first() { return a_; }
  Value& second() { return b_; }
  std::vector<Value>& vector() { return args_; }
  KwargsValues& keywords() { return kwargs_; }

  // One required and one optional positional argument and no keywords (methods such as dict.get);
  // consumes the pack. `name` is the callable's text in the errors ("get", "math.log").
  static std::expected<std::pair<Value, std::optional<Value>>, RunError> one_or_two(
      ArgValues&& args, std::string_view name, Heap& heap);

  // Releases every value; the pack is then Empty.
  void release(Heap& heap);

 private:
  Form form_ = Form::Empty;
  Value a_, b_;
  std::vector<Value> args_;
  KwargsValues kwargs_;
};

}  // namespace qor::interp
