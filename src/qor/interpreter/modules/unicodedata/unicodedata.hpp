#pragma once
// The unicodedata module over the interpreter's Unicode 16.0 tables: category, name, lookup,
// combining, normalize and is_normalized (unidata_version is a plain text of the module).

#include <cstdint>
#include <expected>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

class Heap;
class Interns;

enum class UnicodedataFunction : uint8_t {
  Category,
  Name,
  Lookup,
  Combining,
  Normalize,
  IsNormalized
};

// One call; the arguments are consumed on every path.
std::expected<Value, RunError> unicodedata_module_call(Heap& heap, const Interns& interns,
                                                       UnicodedataFunction function,
                                                       ArgValues&& args);

// The character of a one-character str (borrowed). Otherwise TypeError "{}(): {} must be a
// unicode character, not a string of length {}" or "{}() {} must be a unicode character, not
// {}", the reference reading "argument 1" when `numbered`, else "argument".
std::expected<char32_t, RunError> unicode_char_arg(Value v, std::string_view function,
                                                   bool numbered, const Heap& heap,
                                                   const Interns& interns);
// "NFC", "NFD", "NFKC" or "NFKD" exactly, else ValueError "invalid normalization form".
std::expected<unicode::NormalizationForm, RunError> normalization_form_arg(std::string_view text);

}  // namespace qor::interp
