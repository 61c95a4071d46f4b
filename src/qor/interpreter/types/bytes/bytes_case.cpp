// lower, upper, capitalize, title, swapcase and the is... predicates of bytes. Only ASCII
// letters, digits and whitespace have a class; bytes 128 to 255 have none and are copied as
// they are.

#include "qor/interpreter/types/bytes/bytes_common.hpp"

namespace qor::interp::bytes_detail {

namespace {

using S = StaticString;

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
// The two cases of an ASCII letter lie 32 apart: 'A' is 65 and 'a' is 97.
unsigned char to_lower(unsigned char c) { return is_upper(c) ? c + 32 : c; }
unsigned char to_upper(unsigned char c) { return is_lower(c) ? c - 32 : c; }

template <typename Pred>
bool all_of(std::string_view s, Pred p) {
  // Empty content has none of these properties, so isalpha, isdigit, isalnum and isspace answer
  // false for it.
  if (s.empty()) return false;
  for (char c : s) {
    if (!p(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// No letter of the other case and at least one of this one.
bool cased_only(std::string_view s, bool upper) {
  bool seen = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // One letter of the other case settles the answer, while digits and other bytes count for
    // neither. "ab1" is lower; "12" is neither lower nor upper, because `seen` stays false.
    if (upper ? is_lower(c) : is_upper(c)) return false;
    seen = seen || (upper ? is_upper(c) : is_lower(c));
  }
  return seen;
}

// An upper-case letter may only begin a run of letters and a lower-case one may only continue it.
// "Ab Cd" passes, "AB" fails at the B, and "A1b" fails at the b because the digit ended the run.
// Without any letter the answer is false.
bool is_title(std::string_view s) {
  bool after_letter = false, cased = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_upper(c)) {
      if (after_letter) return false;
      after_letter = cased = true;
    } else if (is_lower(c)) {
      if (!after_letter) return false;
      after_letter = cased = true;
    } else {
      after_letter = false;
    }
  }
  return cased;
}

std::vector<uint8_t> convert(std::string_view s, S m) {
  // Works on a copy and changes bytes in place, so the length stays the same.
  std::vector<uint8_t> out(s.begin(), s.end());
  bool after_letter = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = out[i];
    switch (m) {
      case S::Lower:
        out[i] = to_lower(c);
        break;
      case S::Upper:
        out[i] = to_upper(c);
        break;
      case S::Swapcase:
        out[i] = is_upper(c) ? c + 32 : is_lower(c) ? c - 32 : c;
        break;
      case S::Capitalize:
        out[i] = i == 0 ? to_upper(c) : to_lower(c);
        break;
      default:  // title
        // Any byte that is not a letter ends a word, so "it's" becomes "It'S".
        out[i] = after_letter ? to_lower(c) : to_upper(c);
        after_letter = is_alpha(c);
        break;
    }
  }
  return out;
}

}  // namespace

MethodResult case_method(StrContext& cx, StaticString m, std::string_view content) {
  switch (m) {
    case S::Isalpha:
      return Value::from_bool(all_of(content, is_alpha));
    case S::Isdigit:
      return Value::from_bool(all_of(content, is_digit));
    case S::Isalnum:
      return Value::from_bool(
          all_of(content, [](unsigned char c) { return is_alpha(c) || is_digit(c); }));
    case S::Isspace:
      return Value::from_bool(all_of(content, is_space));
    case S::Islower:
      return Value::from_bool(cased_only(content, false));
    case S::Isupper:
      return Value::from_bool(cased_only(content, true));
    case S::Isascii:
      return Value::from_bool(str_detail::is_ascii(content));
    case S::Istitle:
      return Value::from_bool(is_title(content));
    // Names that are not predicates end up here, and convert treats each one it does not list as
    // title, so a new method needs its own case in one of the two switches.
    default:
      return bytes_result(cx, convert(content, m));
  }
}

}  // namespace qor::interp::bytes_detail
