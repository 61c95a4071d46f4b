#pragma once
// Static signatures of native callables.
//
// A signature is written in the compact notation of its table row and parsed at compile time:
//   "name"      a required parameter          "[name]"   an optional one
//   "/"         ends the positional-only part  "*"        starts the keyword-only part
//   "*args"     collects surplus positionals   "**kwargs" collects unmatched keywords
//   "~name"     a parameter that no keyword can reach (it has no name id)
// Names become static string ids at compile time, so an unknown name fails the build.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/interpreter/core/ids.hpp"

namespace qor::interp {

enum class ParamKind : uint8_t { PositionalOnly, PositionalOrKeyword, KeywordOnly };

// How argument errors are worded (see bind_native.cpp).
enum class ArgStyle : uint8_t { Def, Keywords, Anonymous, Positional, Tuple };

struct FromArgsParam {
  std::optional<StringId> name_id;
  std::string_view name;
  bool required = false;
  ParamKind kind = ParamKind::PositionalOrKeyword;
};

inline constexpr std::size_t kMaxParams = 8;

struct FromArgsSpec {
  std::optional<std::string_view> display_name;
  std::string_view name;
  std::array<FromArgsParam, kMaxParams> params{};
  uint8_t param_count = 0;
  uint8_t max_positional = 0;
  uint8_t min_positional = 0;
  uint8_t required_positional_only = 0;
  ArgStyle style = ArgStyle::Def;
  bool has_keyword_only = false;
  bool var_positional = false;
  bool var_keyword = false;
  bool check_total = false;
  bool arity_text = false;
  bool keywords_unsupported = false;
  bool expected_at_most = false;

  // The name used by the "takes no keyword arguments" and immediate unexpected-keyword texts.
  constexpr std::string_view keyword_name() const { return display_name.value_or(name); }
};

// Flags of a signature row.
enum SpecFlag : uint8_t {
  kCheckTotal = 1,
  kArityText = 2,
  kKeywordsUnsupported = 4,
  // Too many arguments, counted by position or in total, read "{} expected at most {}
  // argument{}, got {}" (the str methods' binder).
  kExpectedAtMost = 8,
};

namespace spec_detail {
inline constexpr std::string_view kStaticTexts[] = {
#define QOR_STATIC_STRING(name, text) text,
#include "qor/interpreter/core/static_strings.def"
#undef QOR_STATIC_STRING
};

// The StringId of a parameter name; not being a known name is a compile-time error.
consteval StringId name_id(std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 128) {
    return StringId{static_cast<uint32_t>(static_cast<unsigned char>(text[0]))};
  }
  for (std::size_t i = 0; i < std::size(kStaticTexts); ++i) {
    if (kStaticTexts[i] == text) return StringId{static_cast<uint32_t>(1000 + i)};
  }
  throw "parameter name is not a static string";
}

consteval std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
}  // namespace spec_detail

// Builds a signature from its notation; the counts follow from the parameters.
consteval FromArgsSpec make_spec(std::string_view name, std::string_view params, ArgStyle style,
                                 uint8_t flags = 0,
                                 std::optional<std::string_view> display_name = std::nullopt) {
  using namespace spec_detail;
  FromArgsSpec s;
  s.name = name;
  s.display_name = display_name;
  s.style = style;
  s.check_total = flags & kCheckTotal;
  s.arity_text = flags & kArityText;
  s.keywords_unsupported = flags & kKeywordsUnsupported;
  s.expected_at_most = flags & kExpectedAtMost;

  // Items before a "/" are positional-only; find out whether one is present first.
  bool has_slash = params.find('/') != std::string_view::npos;
  ParamKind kind = has_slash ? ParamKind::PositionalOnly : ParamKind::PositionalOrKeyword;
  bool seen_optional = false;
  while (!params.empty()) {
    std::size_t comma = params.find(',');
    std::string_view item = trim(params.substr(0, comma));
    params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
    if (item.empty()) throw "empty parameter";
    if (item == "/") {
      kind = ParamKind::PositionalOrKeyword;
      continue;
    }
    if (item == "*") {
      kind = ParamKind::KeywordOnly;
      continue;
    }
    if (item == "**kwargs") {
      s.var_keyword = true;
      continue;
    }
    if (item == "*args") {
      s.var_positional = true;
      kind = ParamKind::KeywordOnly;
      continue;
    }
    FromArgsParam p;
    bool optional = item.front() == '[';
    if (optional) {
      if (item.back() != ']') throw "unbalanced brackets";
      item = item.substr(1, item.size() - 2);
    }
    bool no_name_id = item.front() == '~';
    if (no_name_id) item.remove_prefix(1);
    p.name = item;
    p.required = !optional;
    p.kind = kind;
    if (!no_name_id && kind != ParamKind::PositionalOnly) p.name_id = name_id(item);
    if (s.param_count == kMaxParams) throw "too many parameters";
    if (kind != ParamKind::KeywordOnly) {
      if (optional) seen_optional = true;
      if (!optional && seen_optional) throw "required parameter after an optional one";
      ++s.max_positional;
      if (!optional) ++s.min_positional;
      if (!optional && kind == ParamKind::PositionalOnly) ++s.required_positional_only;
    } else if (!optional) {
      throw "required keyword-only parameters are not used";
    }
    s.params[s.param_count++] = p;
  }
  s.has_keyword_only = (style == ArgStyle::Anonymous || style == ArgStyle::Positional) &&
                       s.param_count > s.max_positional;
  return s;
}

}  // namespace qor::interp
