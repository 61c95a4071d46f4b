// The case mappings (lower, upper, capitalize, title, swapcase, casefold) and the character
// class predicates of str.
//
// Every lowercasing step is the text-level one: a capital sigma becomes the final sigma where
// it ends a word, in lower, casefold, capitalize, title and swapcase alike. casefold is lower.
// title starts a word after any character that is not Alphabetic and maps its first letter by
// the uppercase mapping. ASCII texts take byte-wise paths with the same results.

#include "qor/interpreter/types/str/str_common.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp::str_detail {

namespace {

using S = StaticString;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

std::string map_ascii(S m, std::string_view text) {
  std::string out(text);
  switch (m) {
    case S::Lower:
    case S::Casefold:
      for (char& c : out) c = ascii_lower(c);
      break;
    case S::Upper:
      for (char& c : out) c = ascii_upper(c);
      break;
    case S::Capitalize:
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = i == 0 ? ascii_upper(out[i]) : ascii_lower(out[i]);
      }
      break;
    case S::Title: {
      bool after_alpha = false;
      for (char& c : out) {
        bool alpha = ascii_alpha(c);
        c = after_alpha ? ascii_lower(c) : ascii_upper(c);
        after_alpha = alpha;
      }
      break;
    }
    default:  // swapcase
      for (char& c : out) c = ascii_alpha(c) ? static_cast<char>(c ^ 0x20) : c;
      break;
  }
  return out;
}

void push(std::string& out, const unicode::CaseMapping& m) {
  for (std::size_t i = 0; i < m.size; ++i) unicode::append_utf8(out, m.cp[i]);
}

std::string map_unicode(S m, std::string_view text) {
  std::u32string cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) cps.push_back(decode_next(text, i));
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  if (m == S::Lower || m == S::Casefold) {
    for (char32_t c : unicode::lower(cps)) unicode::append_utf8(out, c);
    return out;
  }
  bool after_alpha = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    switch (m) {
      case S::Upper:
        push(out, unicode::to_upper(c));
        break;
      case S::Capitalize:
        push(out, i == 0 ? unicode::to_upper(c) : unicode::to_lower_in_context(cps, i));
        break;
      case S::Title:
        push(out, after_alpha ? unicode::to_lower_in_context(cps, i) : unicode::to_upper(c));
        after_alpha = unicode::is_alphabetic(c);
        break;
      default:  // swapcase
        if (unicode::is_uppercase(c)) {
          push(out, unicode::to_lower_in_context(cps, i));
        } else if (unicode::is_lowercase(c)) {
          push(out, unicode::to_upper(c));
        } else {
          unicode::append_utf8(out, c);
        }
        break;
    }
  }
  return out;
}

// Every character has the property; the empty text has none.
template <typename Pred>
bool all_chars(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    if (!pred(decode_next(text, i))) return false;
  }
  return true;
}

// islower (`lower` true) and isupper: false at the first character of the other case, true
// when at least one character is of this case.
bool is_one_case(std::string_view text, bool lower) {
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_next(text, i);
    if (lower ? unicode::is_uppercase(c) : unicode::is_lowercase(c)) return false;
    if (lower ? unicode::is_lowercase(c) : unicode::is_uppercase(c)) seen = true;
  }
  return seen;
}

bool is_title(std::string_view text) {
  bool previous_cased = false, seen_cased = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_next(text, i);
    if (unicode::is_uppercase(c)) {
      if (previous_cased) return false;
      previous_cased = seen_cased = true;
    } else if (unicode::is_lowercase(c)) {
      if (!previous_cased) return false;
      previous_cased = seen_cased = true;
    } else {
      previous_cased = false;
    }
  }
  return seen_cased;
}

bool predicate(S m, std::string_view text) {
  switch (m) {
    case S::Isalpha:
      if (is_ascii(text)) {
        // The ASCII letters are the only Alphabetic characters below 128.
        for (char c : text) {
          if (!ascii_alpha(c)) return false;
        }
        return !text.empty();
      }
      return all_chars(text, [](char32_t c) { return unicode::is_alphabetic(c); });
    case S::Isdigit:
      return all_chars(text, [](char32_t c) { return unicode::is_digit(c); });
    case S::Isalnum:
      return all_chars(
          text, [](char32_t c) { return unicode::is_alphabetic(c) || unicode::is_numeric(c); });
    case S::Isnumeric:
      return all_chars(text, [](char32_t c) { return unicode::is_numeric(c); });
    case S::Isspace:
      return all_chars(text, is_white_space);
    case S::Islower:
      return is_one_case(text, true);
    case S::Isupper:
      return is_one_case(text, false);
    case S::Isascii:
      return is_ascii(text);
    case S::Isdecimal:
      return all_chars(text, [](char32_t c) { return unicode::is_decimal(c); });
    case S::Isidentifier:
      return unicode::is_identifier_utf8(text);
    default:  // istitle
      return is_title(text);
  }
}

}  // namespace

MethodResult case_method(StrContext& cx, StaticString m, std::string_view text) {
  switch (m) {
    case S::Lower:
    case S::Casefold: {
      // One pass: lowered while copied; a byte beyond ASCII sends the text to the full mapping.
      std::string out(text.size(), '\0');
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
          return string_to_str_value(map_unicode(m, text), cx.heap);
        }
        out[i] = ascii_lower(text[i]);
      }
      return string_to_str_value(std::move(out), cx.heap);
    }
    case S::Upper:
    case S::Capitalize:
    case S::Title:
    case S::Swapcase:
      return string_to_str_value(is_ascii(text) ? map_ascii(m, text) : map_unicode(m, text),
                                 cx.heap);
    default:
      return Value::from_bool(predicate(m, text));
  }
}

}  // namespace qor::interp::str_detail

namespace qor::interp {

bool str_lower_ascii_in_place(StrData& s) {
  std::string& t = s.text;
  if (!str_detail::is_ascii(t)) return false;
  bool changed = false;
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
      changed = true;
    }
  }
  if (changed) s.hash = 0;
  return true;
}

}  // namespace qor::interp
