// Formatting and slice opcodes: FormatValue (conversion and format spec of one f-string field),
// BuildFString (joining the pieces) and BuildSlice.

#include <fmt/format.h>

#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/vm/handlers.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/prepare/format_spec.hpp"
#include "qor/interpreter/text_repr.hpp"

namespace qor::interp {

namespace {

RunError value_error(std::string msg) { return RunError::exc(ExcType::ValueError, std::move(msg)); }

// Unpacks a spec stored in one integer, from the low bits up: fill in 8 bits, align 3, sign 2,
// zero 1, width 20, precision 21, type 5, grouping 2, alternate 1. The packing side must use the
// same layout. Out-of-range align, type and grouping codes fall back to none.
FormatSpec unpack_spec(uint64_t v) {
  FormatSpec s;
  s.fill = static_cast<char32_t>(v & 0xff);
  uint64_t align = (v >> 8) & 7;
  s.align = align <= 4 ? static_cast<FormatAlign>(align) : FormatAlign::None;
  s.sign = static_cast<FormatSign>((v >> 11) & 3);
  s.zero = ((v >> 13) & 1) != 0;
  s.width = (v >> 14) & ((uint64_t{1} << 20) - 1);
  uint64_t prec = (v >> 34) & ((uint64_t{1} << 21) - 1);
  // Precision is stored plus one so that 0 can mean absent: a stored 3 is precision 2, and a
  // stored 1 is an explicit precision of 0.
  if (prec) s.precision = prec - 1;
  uint64_t type = (v >> 55) & 31;
  s.type = type <= 15 ? static_cast<uint8_t>(type) : 0;
  uint64_t grouping = (v >> 60) & 3;
  s.grouping = grouping <= 2 ? static_cast<FormatGrouping>(grouping) : FormatGrouping::None;
  s.alternate = ((v >> 62) & 1) != 0;
  return s;
}

// Type codes count from 1 in the order of this string, so 6 is 'f' and 15 is '%'; 0 means that no
// type was given. The limit of 15 in unpack_spec matches the string's length.
char type_letter(const FormatSpec& s) {
  static constexpr char kTypes[] = "bcdeEfFgGnosxX%";
  return s.type == 0 ? '\0' : kTypes[s.type - 1];
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points: the
// two bytes C3 A9 count as one. Widths are measured this way, not in bytes.
std::size_t char_count(std::string_view t) {
  std::size_t n = 0;
  for (char c : t) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// Picks the encoded length from the size of the code point. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void fill(std::string& out, std::size_t n, char32_t c) {
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, c);
}

// Pads `sign` + `body` to the width; `=` and zero padding put the fill between them.
std::string pad(const FormatSpec& s, std::string_view sign, std::string_view body,
                FormatAlign dflt) {
  FormatAlign a = s.align == FormatAlign::None ? dflt : s.align;
  char32_t f = s.fill;
  // The zero flag counts only when no alignment was given, so an explicit alignment wins. Sign
  // "-", body "42" and width 6 then need three fill characters and give "-00042".
  if (s.zero && s.align == FormatAlign::None) {
    a = FormatAlign::AfterSign;
    f = U'0';
  }
  std::size_t len = char_count(sign) + char_count(body);
  // Guards the unsigned subtraction: text already wider than the field gets no fill and is not
  // cut.
  std::size_t n = s.width > len ? s.width - len : 0;
  std::string out;
  switch (a) {
    case FormatAlign::Left:
      out += sign;
      out += body;
      fill(out, n, f);
      break;
    case FormatAlign::Center:
      fill(out, n / 2, f);
      out += sign;
      out += body;
      // With an odd amount of fill the extra character goes to the right: 3 splits into 1 and 2.
      fill(out, n - n / 2, f);
      break;
    case FormatAlign::AfterSign:
      out += sign;
      fill(out, n, f);
      out += body;
      break;
    default:
      fill(out, n, f);
      out += sign;
      out += body;
      break;
  }
  return out;
}

// Puts a separator wherever the number of digits still to come is a multiple of the group size.
// For "1234567" in threes that is before index 1, with 6 left, and before index 4, with 3 left,
// giving "1,234,567". The test on i prevents a leading separator.
std::string group(std::string_view digits, char sep, std::size_t every) {
  std::string out;
  std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i && (n - i) % every == 0) out += sep;
    out += digits[i];
  }
  return out;
}

// The minus sign does not depend on the spec; the plus and space options affect only values that
// are not negative.
std::string sign_text(const FormatSpec& s, bool negative) {
  if (negative) return "-";
  if (s.sign == FormatSign::Plus) return "+";
  if (s.sign == FormatSign::Space) return " ";
  return "";
}

// Formats an Int, Bool or Float. Ints with an integer type, or with no type, take the first branch
// and stay exact; ints with a type such as 'f' or '%' are converted to double and follow the float
// path.
std::expected<std::string, RunError> format_number(Vm& vm, const Value& v, const FormatSpec& s) {
  char t = type_letter(s);
  bool is_float = v.is(ValueKind::Float);
  if (!is_float && (t == '\0' || t == 'd' || t == 'x' || t == 'X' || t == 'o' || t == 'b' ||
                    t == 'n' || t == 'c')) {
    if (s.precision)
      return std::unexpected(value_error("Precision not allowed in integer format specifier"));
    int64_t i = v.is(ValueKind::Bool) ? v.as_bool() : v.as_int();
    bool neg = i < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63
    // does not fit in the signed type.
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    std::string digits;
    std::string prefix;
    switch (t) {
      case 'x':
        digits = fmt::format("{:x}", mag);
        prefix = s.alternate ? "0x" : "";
        break;
      case 'X':
        digits = fmt::format("{:X}", mag);
        prefix = s.alternate ? "0X" : "";
        break;
      case 'o':
        digits = fmt::format("{:o}", mag);
        prefix = s.alternate ? "0o" : "";
        break;
      case 'b':
        digits = fmt::format("{:b}", mag);
        prefix = s.alternate ? "0b" : "";
        break;
      case 'c': {
        std::string c;
        append_utf8(c, static_cast<char32_t>(mag));
        return pad(s, "", c, FormatAlign::Left);
      }
      default:
        digits = std::to_string(mag);
        break;
    }
    if (s.grouping != FormatGrouping::None) {
      char sep = s.grouping == FormatGrouping::Comma ? ',' : '_';
      // Decimal digits are grouped in threes, the other bases in fours, so hex "fffff" becomes
      // "f_ffff".
      digits = group(digits, sep, (t == 'd' || t == '\0' || t == 'n') ? 3 : 4);
    }
    // The prefix travels with the sign, so zero padding lands after it: 255 as hex with the
    // alternate form, zero flag and width 6 gives "0x00ff".
    return pad(s, sign_text(s, neg) + prefix, digits, FormatAlign::Right);
  }
  double x = is_float ? v.as_float()
                      : static_cast<double>(v.is(ValueKind::Bool) ? v.as_bool() : v.as_int());
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss. NaN never
  // gets a minus sign.
  bool neg = std::signbit(x) && !std::isnan(x);
  double m = std::fabs(x);
  std::string body;
  // These values skip precision and grouping, since there are no digits to work on. The uppercase
  // types still change the spelling, and '%' still adds its sign.
  if (std::isinf(m) || std::isnan(m)) {
    body = std::isnan(m) ? "nan" : "inf";
    if (t == 'E' || t == 'F' || t == 'G') body = std::isnan(m) ? "NAN" : "INF";
    if (t == '%') body += '%';
  } else {
    uint64_t p = s.precision.value_or(6);
    switch (t) {
      case 'f':
      case 'F':
        body = fmt::format("{:.{}f}", m, p);
        break;
      case 'e':
        body = fmt::format("{:.{}e}", m, p);
        break;
      case 'E':
        body = fmt::format("{:.{}E}", m, p);
        break;
      case '%':
        body = fmt::format("{:.{}f}%", m * 100, p);
        break;
      case 'g':
      case 'G':
      case '\0': {
        // With neither type nor precision the float's repr form is used instead of the default of
        // 6 digits.
        if (t == '\0' && !s.precision) {
          std::string r;
          append_float_repr(r, m);
          body = r;
          break;
        }
        // In this notation the precision counts significant digits, and at least one is needed.
        uint64_t pg = p == 0 ? 1 : p;
        int exp = m == 0 ? 0 : static_cast<int>(std::floor(std::log10(m)));
        std::string e = fmt::format("{:.{}e}", m, pg - 1);
        // The exponent is read back from the rounded text because rounding can carry into a new
        // digit. With 2 significant digits, 9.99 prints as 1.0e+01, so the exponent is 1, although
        // the value itself lies below 10.
        exp = std::stoi(e.substr(e.find('e') + 1));
        // Small exponents use fixed notation with just enough decimals for the significant digits.
        // At 6 digits, 0.0001 has exponent -4 and gets 9 decimals, while 1234567 has exponent 6
        // and stays in exponent form.
        if (exp >= -4 && exp < static_cast<int>(pg)) {
          body = fmt::format("{:.{}f}", m, pg - 1 - exp);
        } else {
          body = e;
        }
        if (!s.alternate) {
          auto epos = body.find('e');
          // The exponent is set aside so that only zeros of the mantissa are trimmed:
          // "1.50000e+10" becomes "1.5" plus "e+10".
          std::string mant = body.substr(0, epos);
          std::string rest = epos == std::string::npos ? "" : body.substr(epos);
          // Without a decimal point the trailing zeros are significant; trimming them would turn
          // "100" into "1".
          if (mant.find('.') != std::string::npos) {
            while (!mant.empty() && mant.back() == '0') mant.pop_back();
            if (!mant.empty() && mant.back() == '.') mant.pop_back();
          }
          // Keeps an untyped float recognisable as a float after trimming: 3.0 at precision 3 goes
          // from "3.00" to "3" and then to "3.0".
          if (t == '\0' && mant.find('.') == std::string::npos && rest.empty()) mant += ".0";
          body = mant + rest;
        }
        // Uppercasing comes last because the steps above search for a lowercase 'e'.
        if (t == 'G') {
          for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        break;
      }
      default:
        return std::unexpected(value_error(
            fmt::format("Unknown format code '{}' for object of type '{}'", t, vm.type_name(v))));
    }
    if (s.grouping != FormatGrouping::None) {
      // Separators go only into the leading run of digits, so the fraction and exponent are left
      // alone: "1234567.891" becomes "1,234,567.891".
      auto end = body.find_first_not_of("0123456789");
      std::string ip = body.substr(0, end);
      body = group(ip, s.grouping == FormatGrouping::Comma ? ',' : '_', 3) +
             (end == std::string::npos ? "" : body.substr(end));
    }
  }
  return pad(s, sign_text(s, neg), body, FormatAlign::Right);
}

// Options that make sense only for numbers are rejected one by one with their own message, before
// any text is cut or padded.
std::expected<std::string, RunError> format_text(std::string_view text, const FormatSpec& s) {
  char t = type_letter(s);
  if (t != '\0' && t != 's') {
    return std::unexpected(
        value_error(fmt::format("Unknown format code '{}' for object of type 'str'", t)));
  }
  if (s.sign == FormatSign::Space)
    return std::unexpected(value_error("Space not allowed in string format specifier"));
  if (s.sign != FormatSign::None)
    return std::unexpected(value_error("Sign not allowed in string format specifier"));
  if (s.alternate)
    return std::unexpected(
        value_error("Alternate form (#) not allowed in string format specifier"));
  if (s.align == FormatAlign::AfterSign) {
    return std::unexpected(value_error("'=' alignment not allowed in string format specifier"));
  }
  std::string_view cut = text;
  // Precision is a maximum number of characters. The loop stops at the start byte of the first
  // character beyond it, so a multi-byte character is never split, and precision 0 leaves nothing.
  if (s.precision) {
    std::size_t n = 0, i = 0;
    for (; i < text.size(); ++i) {
      if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
        if (n == *s.precision) break;
        ++n;
      }
    }
    cut = text.substr(0, i);
  }
  FormatSpec plain = s;
  plain.zero = s.zero && s.align == FormatAlign::None ? false : s.zero;
  // Text has no sign to pad after, so the zero flag is rewritten as a '0' fill with left
  // alignment: "ab" at width 5 becomes "ab000".
  if (s.zero && s.align == FormatAlign::None) {
    plain.fill = U'0';
    plain.align = FormatAlign::Left;
  }
  return pad(plain, "", cut, FormatAlign::Left);
}

// Conversion 2 gives the repr and 3 the repr with non-ASCII characters escaped; any other code
// gives the str form.
std::expected<std::string, RunError> convert(Vm& vm, const Value& v, int conversion) {
  if (conversion == 2) return vm_repr_text(vm, v);
  if (conversion == 3) {
    auto r = vm_repr_text(vm, v);
    if (!r) return r;
    std::string out;
    for (std::size_t i = 0; i < r->size();) {
      auto c = static_cast<uint8_t>((*r)[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      // The lead byte tells the length of the sequence and how many of its bits belong to the code
      // point. C3 A9 has length 2 and starts at 3; adding the six bits 29 gives E9, written as
      // \xe9. Larger code points use four or eight hex digits.
      int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (int k = 1; k < len && i + k < r->size(); ++k) cp = cp << 6 | ((*r)[i + k] & 0x3F);
      i += len;
      if (cp <= 0xff) {
        out += fmt::format("\\x{:02x}", static_cast<uint32_t>(cp));
      } else if (cp <= 0xffff) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
      }
    }
    return out;
  }
  return vm_str_text(vm, v);
}

}  // namespace

// The low two bits of flags select the conversion, 4 says that a spec lies on the stack above the
// value, and 8 says that this spec is a packed integer instead of text.
VmStatus op_format_value(Vm& vm, uint8_t flags) {
  std::optional<Value> spec;
  if (flags & 4) spec = vm.pop();
  Value v = vm.pop();
  int conversion = flags & 3;
  // Common exit: it turns the text into a value, releases both operands, and pushes only on
  // success. The operands stay alive until then, because the text views taken below can point into
  // them.
  auto done = [&](std::expected<std::string, RunError> text) -> VmStatus {
    VmResult r =
        text ? vm_text_value(vm, *text) : VmResult(std::unexpected(std::move(text.error())));
    if (spec) vm.heap.release(*spec);
    vm.heap.release(v);
    if (!r) return std::unexpected(std::move(r.error()));
    vm.push(*r);
    return {};
  };
  if (!spec) return done(convert(vm, v, conversion));
  FormatSpec s;
  if (flags & 8) {
    // Thrown as an internal fault, not raised as a language error, because only malformed bytecode
    // can put another kind of value here.
    if (!spec->is(ValueKind::Int)) throw InternalFault("FormatValue: static spec must be an Int");
    s = unpack_spec(static_cast<uint64_t>(spec->as_int()));
  } else {
    auto text = vm_str_text(vm, *spec);
    if (!text) return done(std::unexpected(std::move(text.error())));
    auto parsed = FormatSpec::parse(*text);
    if (!parsed) {
      std::string msg = format_spec_error(parsed.error());
      using K = FormatSpec::Error::Kind;
      if (parsed.error().kind == K::Invalid || parsed.error().kind == K::Overflow ||
          parsed.error().kind == K::UnknownType) {
        msg += fmt::format(" for object of type '{}'", vm.type_name(v));
      }
      return done(std::unexpected(value_error(msg)));
    }
    s = *parsed;
  }
  // A huge width fails before any text is built.
  std::size_t fill_len = s.fill < 0x80 ? 1 : s.fill < 0x800 ? 2 : s.fill < 0x10000 ? 3 : 4;
  // Estimates the padding in bytes, not characters: width 200000 with a three-byte fill asks for
  // 600000. The 128-bit product cannot overflow for any 64-bit width.
  __int128 requested = static_cast<__int128>(s.width) * fill_len;
  auto limit = vm.heap.tracker().limits().max_memory;
  // The configured memory limit is consulted only from 100001 bytes up, and only if one is set.
  if (requested >= 100001 && limit && static_cast<__int128>(*limit) < requested) {
    return done(std::unexpected(
        ResourceError::memory(*limit,
                              static_cast<std::size_t>(std::min<__int128>(requested, SIZE_MAX)))
            .to_run_error()));
  }
  // This ceiling applies to every size, and also when no memory limit was configured.
  if (requested > static_cast<__int128>(vm.heap.tracker().total_limit())) {
    return done(std::unexpected(
        ResourceError::memory(vm.heap.tracker().total_limit(),
                              static_cast<std::size_t>(std::min<__int128>(requested, SIZE_MAX)))
            .to_run_error()));
  }
  // A converted value is text from here on, so it follows the text rules even if it began as a
  // number: 5 with repr conversion and width 4 is padded on the right.
  if (conversion != 0) {
    auto text = convert(vm, v, conversion);
    if (!text) return done(std::move(text));
    return done(format_text(*text, s));
  }
  if (auto t = vm_str_view(vm, v)) return done(format_text(*t, s));
  if (v.is(ValueKind::Int) || v.is(ValueKind::Bool) || v.is(ValueKind::Float)) {
    // A bare spec prints a bool by name, but a width or type makes it a number: True with width 5
    // becomes four spaces and a 1.
    if (v.is(ValueKind::Bool) && s.type == 0 && s.width == 0 && !s.precision &&
        s.sign == FormatSign::None && s.grouping == FormatGrouping::None) {
      return done(std::string(v.as_bool() ? "True" : "False"));
    }
    return done(format_number(vm, v, s));
  }
  if (s.type == 0 && !s.precision && s.width == 0) return done(vm_str_text(vm, v));
  if (s.type == 0) {
    auto text = vm_str_text(vm, v);
    if (!text) return done(std::move(text));
    return done(format_text(*text, s));
  }
  return done(std::unexpected(value_error(fmt::format(
      "Unknown format code '{}' for object of type '{}'", type_letter(s), vm.type_name(v)))));
}

// Takes n pieces off the stack and owns them until the joined text is built. Strings are appended
// directly, other values through their str form.
VmStatus op_build_fstring(Vm& vm, uint16_t n) {
  std::vector<Value> pieces = vm.drain_stack_top(n);
  std::string out;
  std::optional<RunError> err;
  for (Value p : pieces) {
    if (err) break;
    if (auto t = vm_str_view(vm, p)) {
      out += *t;
      continue;
    }
    auto t = vm_str_text(vm, p);
    if (!t) {
      err.emplace(std::move(t.error()));
      break;
    }
    out += *t;
  }
  // Runs after an error too, so pieces that the loop did not reach are also released.
  for (Value p : pieces) vm.heap.release(p);
  if (err) return std::unexpected(std::move(*err));
  auto r = vm_text_value(vm, out);
  if (!r) return std::unexpected(std::move(r.error()));
  vm.push(*r);
  return {};
}

// The operands were pushed as start, stop, step and therefore come off in reverse.
VmStatus op_build_slice(Vm& vm) {
  Value step = vm.pop();
  Value stop = vm.pop();
  Value start = vm.pop();
  auto part = [&](const Value& v) -> std::expected<std::optional<int64_t>, RunError> {
    if (v.is(ValueKind::None)) return std::optional<int64_t>();
    if (v.is(ValueKind::Int)) return std::optional<int64_t>(v.as_int());
    if (v.is(ValueKind::Bool)) return std::optional<int64_t>(v.as_bool() ? 1 : 0);
    if (v.is_ref()) {
      if (auto* l = std::get_if<LongIntData>(&vm.heap.get(v.as_ref()))) {
        // A bound too large for 64 bits is clamped by its sign: a start of 10**30 becomes
        // INT64_MAX, and -10**30 becomes INT64_MIN.
        return std::optional<int64_t>(l->value.sign() < 0 ? INT64_MIN : INT64_MAX);
      }
    }
    return std::unexpected(RunError::exc(
        ExcType::TypeError, "slice indices must be integers or None or have an __index__ method"));
  };
  // The pairs in the loop below hold plain copies of the operands without references of their own,
  // so this must run exactly once on each path.
  auto release = [&]() {
    vm.heap.release(start);
    vm.heap.release(stop);
    vm.heap.release(step);
  };
  SliceData s;
  for (auto [v, slot] :
       {std::pair{start, &s.start}, std::pair{stop, &s.stop}, std::pair{step, &s.step}}) {
    auto r = part(v);
    if (!r) {
      release();
      return std::unexpected(std::move(r.error()));
    }
    *slot = *r;
  }
  // The slice stores only plain integers, so the operands can go before the allocation, and a
  // failed allocation leaves nothing to clean up.
  release();
  auto id = vm.heap.alloc(s);
  if (!id) return std::unexpected(id.error().to_run_error());
  vm.push(Value::ref(*id));
  return {};
}

}  // namespace qor::interp
