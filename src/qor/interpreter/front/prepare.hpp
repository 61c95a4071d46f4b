#pragma once
// The front end after parsing: conversion of the parser's tree into the interpreter's own tree
// (`parse_module`), name preparation (`prepare_module`), the namespace name maps, and the one
// exception record a front-end error becomes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/source_map.hpp"
#include "qor/interpreter/front/prepare/convert.hpp"
#include "qor/interpreter/front/prepare/tree.hpp"

namespace qor::interp {

// Parses the program and converts it; the script name is interned before anything else.
Converted<Block> parse_module(std::string_view text, std::string_view script_name,
                              Interns& interns);

// A front-end failure as the embedder sees it: kind, message and its single traceback entry.
struct FrontEndFrame {
  std::string filename;
  CodeLoc start;
  CodeLoc end;
  std::optional<std::string> frame_name;
  SharedText preview_line;
  bool hide_caret = false;
  bool hide_frame_name = false;
};
struct FrontEndException {
  ExcType kind = ExcType::SyntaxError;
  std::string message;
  FrontEndFrame frame;
};
FrontEndException convert_parse_errors(const ParseConvertError& e, std::string_view script_name,
                                       std::string_view text);

inline constexpr uint32_t kMaxNamesPerScope = 65536;

// The names of one namespace; a name's slot is its position, in order of first entry.
class NameMap {
 public:
  NameMap() = default;
  static NameMap with_capacity(std::size_t n);

  std::optional<NamespaceId> find(StringId name) const;
  std::size_t size() const { return names_.size(); }
  const std::vector<StringId>& names() const { return names_; }
  // Appends without looking the name up (cells and free variables of a new function).
  NamespaceId append(StringId name);

 private:
  friend Converted<NamespaceId> name_slot_lookup(NameMap&, StringId, const CodeRange&);
  std::vector<StringId> names_;
  std::unordered_map<uint32_t, NamespaceId> index_;
};

// The slot of a name, entering it when absent; the 65537th name fails.
Converted<NamespaceId> name_slot_lookup(NameMap& map, StringId name, const CodeRange& at);
std::string too_many_names_message();

}  // namespace qor::interp
