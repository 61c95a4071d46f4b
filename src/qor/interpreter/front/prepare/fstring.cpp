// F-string conversion: literal pieces and replacement fields into the parts of a joined string;
// constant format specifications are parsed once here and packed when they fit.

#include <string>

#include "qor/interpreter/front/prepare/convert.hpp"
#include "qor/interpreter/front/prepare/format_spec.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Code 0 stands for no conversion and is also the result for a character not listed here.
uint8_t conversion_code(char conv) {
  switch (conv) {
    case 's':
      return 1;
    case 'r':
      return 2;
    case 'a':
      return 3;
    default:
      return 0;
  }
}

Converted<FormatSpecPart> format_spec(PrepareContext& c, const ast::FStringField& f) {
  // The kind stays None without a specification, becomes Static when the text parses and packs,
  // and Dynamic when parts must be kept.
  FormatSpecPart out;
  if (!f.has_spec) return out;
  bool dynamic = false;
  // One nested field makes the whole specification dynamic, since its text is then not known here.
  for (const ast::FStringElement& el : f.spec) dynamic = dynamic || el.is_field;
  if (dynamic) {
    out.kind = FormatSpecPart::Kind::Dynamic;
    for (const ast::FStringElement& el : f.spec) {
      FStringPart part;
      if (!el.is_field) {
        part.literal = c.intern(el.text);
      } else {
        part.is_literal = false;
        auto value = QOR_TRY(convert_boxed(c, *el.field->value));
        part.expr = std::move(value);
        part.conversion = conversion_code(el.field->conversion);
      }
      out.parts.push_back(std::move(part));
    }
    return out;
  }
  std::string text;
  for (const ast::FStringElement& el : f.spec) text += el.text;
  // An empty specification keeps kind None, which field() tells apart from an absent one through
  // has_spec.
  if (text.empty()) return out;
  // Keeps the constant text as the single literal part of a Dynamic specification.
  auto keep_text = [&] {
    out.kind = FormatSpecPart::Kind::Dynamic;
    FStringPart part;
    part.literal = c.intern(text);
    out.parts.push_back(std::move(part));
    return out;
  };
  auto parsed = FormatSpec::parse(text);
  if (parsed) {
    if (auto packed = pack_format_spec(*parsed)) {
      out.kind = FormatSpecPart::Kind::Static;
      out.packed = *packed;
      return out;
    }
    return keep_text();
  }
  using Kind = FormatSpec::Error::Kind;
  // Only these two kinds become syntax errors here, and not when the text holds a '%': "%Y-%m"
  // does not parse, yet stays as text. An unknown type letter or a missing precision is kept as
  // text too.
  if (text.find('%') == std::string::npos &&
      (parsed.error().kind == Kind::Invalid || parsed.error().kind == Kind::Overflow))
    return syntax_fail(c.range(f.spec_range), format_spec_error(parsed.error()));
  return keep_text();
}

Converted<FStringPart> field(PrepareContext& c, const ast::FStringField& f) {
  FStringPart part;
  part.is_literal = false;
  auto value = QOR_TRY(convert_boxed(c, *f.value));
  part.expr = std::move(value);
  auto spec = QOR_TRY(format_spec(c, f));
  part.conversion = conversion_code(f.conversion);
  // A debug field with an empty specification, as in f"{x=:}", gets the code of 's'. This reads
  // spec.kind, so it must come before spec is moved into the part.
  if (f.conversion == 0 && f.debug && f.has_spec && spec.kind == FormatSpecPart::Kind::None)
    part.conversion = 1;
  part.spec = std::move(spec);
  if (f.debug) {
    ast::Range r = f.value->range;
    std::string text(f.debug_before);
    // Slices the source by the expression's range, so the debug text shows the expression with its
    // original spacing.
    text += c.source.substr(r.start, r.end - r.start);
    text += f.debug_after;
    part.debug_text = c.intern(text);
  }
  return part;
}

}  // namespace

Converted<ExprNode> convert_fstring(PrepareContext& c, const ast::JoinedStrExpr& f) {
  std::vector<FStringPart> parts;
  auto literal = [&](std::string_view text) {
    FStringPart p;
    p.literal = c.intern(text);
    parts.push_back(std::move(p));
  };
  for (const ast::StringPart& sp : f.parts) {
    if (!sp.is_fstring) {
      // Empty plain strings add no part, so "" f"a" still has one part and can become a constant
      // below.
      if (!sp.text.empty()) literal(sp.text);
      continue;
    }
    for (const ast::FStringElement& el : sp.elements) {
      if (!el.is_field) {
        literal(el.text);
        continue;
      }
      auto part = QOR_TRY(field(c, *el.field));
      parts.push_back(std::move(part));
    }
  }
  CodeRange pos = c.range(f.range);
  // A lone literal needs no joining and becomes a plain string constant. With no parts at all the
  // result is an empty JoinedStr.
  if (parts.size() == 1 && parts[0].is_literal)
    return ExprNode{ex::Constant{lit::Str{parts[0].literal}}, pos};
  return ExprNode{ex::JoinedStr{std::move(parts)}, pos};
}

}  // namespace qor::interp
