// The ISO 8601 subset of fromisoformat: extended dates, and times of hours and minutes with
// optional seconds, fraction and offset.

#include "qor/interpreter/modules/datetime/parse.hpp"

namespace qor::interp::dt {

namespace {

// The Unicode minus sign, U+2212, in UTF-8.
constexpr std::string_view kMinusSign = "\xE2\x88\x92";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text that reads fixed-width digit fields.
struct Cursor {
  // The index stays at or below s.size(): each method advances it only over characters it has
  // matched. The subtraction in digits() and the substr() in eat() depend on that.
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool eat(std::string_view t) {
    if (s.substr(i).starts_with(t)) {
      i += t.size();
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  std::optional<int32_t> digits(std::size_t n) {
    // The size is checked before the loop, so s[i + k] stays inside the text.
    if (s.size() - i < n) return std::nullopt;
    int32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    // The cursor moves only after all n characters have passed, so a failed read leaves it where
    // it was.
    i += n;
    return v;
  }
};

}  // namespace

std::optional<IsoDate> iso_date_fields(std::string_view text) {
  // Ten characters are exactly four, two and two digits with two dashes, so no check for trailing
  // text is needed at the end. Only the shape is tested here: "2024-13-40" comes back as 2024, 13,
  // 40.
  if (text.size() != 10) return std::nullopt;
  Cursor c{text};
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto m = c.digits(2);
  if (!m || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  return IsoDate{*y, *m, *d};
}

std::optional<IsoTime> iso_time_fields(std::string_view text) {
  Cursor c{text};
  IsoTime t;
  auto h = c.digits(2);
  if (!h || *h > 23 || !c.eat(':')) return std::nullopt;
  auto m = c.digits(2);
  if (!m || *m > 59) return std::nullopt;
  t.hour = *h;
  t.minute = *m;
  if (c.eat(':')) {
    auto s = c.digits(2);
    if (!s || *s > 59) return std::nullopt;
    t.second = *s;
  }
  if (c.eat('.') || c.eat(',')) {
    int32_t frac = 0;
    std::size_t n = 0;
    while (!c.done() && is_digit(c.s[c.i])) {
      // A seventh digit is refused, not rounded away, which also keeps frac at 999999 or less.
      if (++n > 6) return std::nullopt;
      frac = frac * 10 + (c.s[c.i++] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales the digits to microseconds: ".5" has n = 1 and is multiplied by ten five times,
    // giving 500000.
    for (; n < 6; ++n) frac *= 10;
    t.microsecond = frac;
  }
  if (c.eat('Z') || c.eat('z')) {
    t.offset_seconds = 0;
  } else {
    int sign = 0;
    if (c.eat('+')) {
      sign = 1;
    } else if (c.eat('-') || c.eat(kMinusSign)) {
      sign = -1;
    }
    if (sign != 0) {
      auto oh = c.digits(2);
      if (!oh || *oh > 23) return std::nullopt;
      // The colon is optional, so "+05:30" and "+0530" both give 19800, and "-05:30" gives -19800.
      c.eat(':');
      auto om = c.digits(2);
      if (!om || *om > 59) return std::nullopt;
      t.offset_seconds = sign * (*oh * 3600 + *om * 60);
    }
  }
  if (!c.done()) return std::nullopt;
  return t;
}

}  // namespace qor::interp::dt
