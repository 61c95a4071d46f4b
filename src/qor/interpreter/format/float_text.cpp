#include "qor/interpreter/format/float_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/format/number_text.hpp"

namespace qor::interp {

namespace {

// Room for the 309 integral digits of the largest double, the point and the exponent.
constexpr std::size_t kDigitSlack = 340;

bool negative_float(double x) { return std::signbit(x) && !std::isnan(x); }

std::string special_text(double x, bool upper) {
  if (std::isnan(x)) return upper ? "NAN" : "nan";
  return upper ? "INF" : "inf";
}

uint64_t precision_or_six(const FormatSpec& spec) { return spec.precision.value_or(6); }

std::string finish_float(double x, std::string text, const FormatSpec& spec) {
  std::string_view sign = sign_text(negative_float(x), text, spec);
  return finish_number(sign, "", std::move(text), spec);
}

// Where the exponent ('e' or 'E') or percent sign of a number's text starts, or npos. It is
// always among the last few characters, and a text may be hundreds of megabytes of digits, so
// only its end is searched.
std::size_t suffix_start(std::string_view text, std::string_view marks) {
  constexpr std::size_t kLongestSuffix = 8;  // "e+308", and room for a point before it
  std::size_t from = text.size() > kLongestSuffix ? text.size() - kLongestSuffix : 0;
  std::size_t at = text.substr(from).find_first_of(marks);
  return at == std::string_view::npos ? at : from + at;
}

// The decimal exponent after the 'e' or 'E' of an exponent-form text.
int64_t exponent_of(std::string_view text) {
  std::size_t e = suffix_start(text, "eE");
  int64_t v = 0;
  if (e == std::string_view::npos) return 0;
  std::size_t i = e + 1;
  bool neg = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::from_chars(text.data() + i, text.data() + text.size(), v);
  return neg ? -v : v;
}

// Bytes of zeros written between two readings of the clock.
constexpr std::size_t kZeroSliceBytes = std::size_t{16} << 20;

}  // namespace

void ZeroFill::append(std::string& out, std::size_t count) {
  while (count > 0 && !expired_) {
    std::size_t slice = std::min(count, kZeroSliceBytes);
    if (tracker_ && count > slice) {
      if (auto t = tracker_->check_time(); !t) {
        expired_ = t.error();
        return;
      }
    }
    out.append(slice, '0');
    count -= slice;
  }
}

char* write_small_fixed(char* out, double x, unsigned n) {
  static constexpr uint64_t kPow10[16] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000};
  if (std::signbit(x)) *out++ = '-';
  // |x| = m * 2^e with m below 2^53; |x| * 10^n is then an integer below 2^103 over a power of
  // two, whose quotient is rounded by its remainder.
  auto bits = std::bit_cast<uint64_t>(x);
  auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = -1074;  // a subnormal's (and zero's) scale
  if (biased != 0) {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  unsigned __int128 p = static_cast<unsigned __int128>(m) * kPow10[n];
  unsigned __int128 q;
  if (e >= 0) {
    q = p << e;  // |x| < 1e15 leaves e below 50
  } else if (-e >= 127) {
    q = 0;  // below 2^103 / 2^127: under a half
  } else {
    unsigned k = static_cast<unsigned>(-e);
    q = p >> k;
    unsigned __int128 rest = p - (q << k), half = static_cast<unsigned __int128>(1) << (k - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  // The decimal digits of q, at least n + 1 of them, the point before the last n.
  char digits[40];
  std::size_t len = 0;
  auto low = static_cast<uint64_t>(q);
  if (q >> 64 != 0) {
    // Above 2^64 (at most 31 digits): the low 19 digits apart, then the rest.
    constexpr uint64_t kPow19 = 10000000000000000000ull;
    low = static_cast<uint64_t>(q % kPow19);
    for (int i = 0; i < 19; ++i, low /= 10) digits[len++] = static_cast<char>('0' + low % 10);
    low = static_cast<uint64_t>(q / kPow19);
  }
  do {
    digits[len++] = static_cast<char>('0' + low % 10);
    low /= 10;
  } while (low != 0);
  while (len < n + 1) digits[len++] = '0';
  for (std::size_t i = len; i-- > 0;) {
    *out++ = digits[i];
    if (i == n && n != 0) *out++ = '.';
  }
  return out;
}

std::string fixed_digits(double m, uint64_t n, ZeroFill& zeros) {
  uint64_t produced = std::min(n, kMaxFixedDigits);
  std::string out;
  // Room for the whole text and a sign, so that neither the zeros nor the sign copy it again.
  out.reserve(kDigitSlack + n);
  if (n <= 15 && std::isfinite(m) && std::fabs(m) < 1e15) {
    char text[33];
    out.assign(text, write_small_fixed(text, m, static_cast<unsigned>(n)));
    return out;
  }
  out.resize(kDigitSlack + produced);
  auto r = std::to_chars(out.data(), out.data() + out.size(), m, std::chars_format::fixed,
                         static_cast<int>(produced));
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  zeros.append(out, n - produced);
  return out;
}

std::string exp_digits(double m, uint64_t n, bool upper, ZeroFill& zeros) {
  uint64_t produced = std::min(n, kMaxExpDigits);
  std::string digits(kDigitSlack + produced, '\0');
  auto r = std::to_chars(digits.data(), digits.data() + digits.size(), m,
                         std::chars_format::scientific, static_cast<int>(produced));
  digits.resize(static_cast<std::size_t>(r.ptr - digits.data()));
  std::size_t e = digits.find('e');
  if (e == std::string::npos) return digits;
  if (upper) digits[e] = 'E';
  if (n == produced) return digits;
  // The missing mantissa digits are zeros before the exponent.
  std::string out;
  out.reserve(kDigitSlack + n);
  out.append(digits, 0, e);
  zeros.append(out, n - produced);
  out.append(digits, e, std::string::npos);
  return out;
}

std::string normalize_exponent(std::string text) {
  std::size_t e = suffix_start(text, "eE");
  if (e == std::string::npos) return text;
  // Rewritten in place: only the exponent's few characters move.
  std::size_t i = e + 1;
  char sign = '+';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++];
  std::string digits = text.substr(i);
  text.resize(e + 1);
  text.push_back(sign);
  if (digits.size() < 2) text.append(2 - digits.size(), '0');
  text += digits;
  return text;
}

std::string strip_trailing_zeros(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return std::string(text);
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '0') --end;
  if (end > 0 && text[end - 1] == '.') --end;
  return std::string(text.substr(0, end));
}

std::string apply_alternate_point(std::string text, bool alternate, double x) {
  if (!alternate || !std::isfinite(x)) return text;
  std::size_t end = suffix_start(text, "%eE");
  if (end == std::string::npos) end = text.size();
  if (text.find('.') >= end) text.insert(end, 1, '.');
  return text;
}

std::string format_float_exp(double x, const FormatSpec& spec, bool upper, ZeroFill& zeros) {
  if (!std::isfinite(x)) return finish_float(x, special_text(x, upper), spec);
  std::string text =
      normalize_exponent(exp_digits(std::fabs(x), precision_or_six(spec), upper, zeros));
  return finish_float(x, apply_alternate_point(std::move(text), spec.alternate, x), spec);
}

std::string format_float_fixed(double x, const FormatSpec& spec, ZeroFill& zeros) {
  if (!std::isfinite(x)) return finish_float(x, special_text(x, spec_type(spec) == 'F'), spec);
  std::string text = fixed_digits(std::fabs(x), precision_or_six(spec), zeros);
  return finish_float(x, apply_alternate_point(std::move(text), spec.alternate, x), spec);
}

std::string format_float_percent(double x, const FormatSpec& spec, ZeroFill& zeros) {
  double y = x * 100.0;
  std::string text;
  if (!std::isfinite(y)) {
    text = special_text(y, false) + "%";
  } else {
    text = fixed_digits(std::fabs(y), precision_or_six(spec), zeros);
    text.push_back('%');
    text = apply_alternate_point(std::move(text), spec.alternate, y);
  }
  return finish_float(y, std::move(text), spec);
}

std::string format_float_general(double x, const FormatSpec& spec, ZeroFill& zeros) {
  char type = spec_type(spec);
  bool upper = type == 'G';
  if (!std::isfinite(x)) return finish_float(x, special_text(x, upper), spec);
  uint64_t p = spec.precision ? std::max<uint64_t>(*spec.precision, 1) : 6;
  double m = std::fabs(x);
  int64_t e = m == 0 ? 0 : exponent_of(exp_digits(m, std::min(p - 1, kMaxExpDigits), false, zeros));
  int64_t limit = static_cast<int64_t>(std::min<uint64_t>(p, 0x7FFFFFFF)) - (type == '\0');
  std::string text;
  if (e >= -4 && e < limit) {
    // p - 1 - e, saturating: e is at least -4.
    unsigned __int128 wide = static_cast<unsigned __int128>(p) - 1 - e;
    uint64_t after = wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
    if (spec.alternate) {
      text = apply_alternate_point(fixed_digits(m, after, zeros), true, x);
    } else {
      text = strip_trailing_zeros(fixed_digits(m, std::min(after, kMaxFixedDigits), zeros));
    }
  } else if (spec.alternate) {
    text = apply_alternate_point(normalize_exponent(exp_digits(m, p - 1, upper, zeros)), true, x);
  } else {
    std::string t = exp_digits(m, std::min(p - 1, kMaxExpDigits), upper, zeros);
    std::size_t at = suffix_start(t, "eE");
    text = strip_trailing_zeros(std::string_view(t).substr(0, at));
    text += normalize_exponent(t.substr(at));
  }
  if (type == '\0' && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return finish_float(x, std::move(text), spec);
}

std::string format_float_plain(double x, const FormatSpec& spec) {
  std::string text = apply_alternate_point(float_repr(std::fabs(x)), spec.alternate, x);
  return finish_float(x, std::move(text), spec);
}

std::expected<std::string, RunError> present_float(double x, char type, const FormatSpec& spec,
                                                   const ResourceTracker& tracker) {
  ZeroFill zeros(&tracker);
  std::string text;
  switch (type) {
    case 'e':
    case 'E':
      text = format_float_exp(x, spec, type == 'E', zeros);
      break;
    case 'f':
    case 'F':
      text = format_float_fixed(x, spec, zeros);
      break;
    case '%':
      text = format_float_percent(x, spec, zeros);
      break;
    case '\0':
      text = spec.precision ? format_float_general(x, spec, zeros) : format_float_plain(x, spec);
      break;
    default:
      text = format_float_general(x, spec, zeros);
      break;
  }
  if (zeros.expired()) return std::unexpected(zeros.expired()->to_run_error());
  // A long text that met the deadline after its last slice is not handed on to be copied.
  if (text.size() > kZeroSliceBytes) {
    if (auto t = tracker.check_time(); !t) return std::unexpected(t.error().to_run_error());
  }
  return text;
}

}  // namespace qor::interp
