#include "qor/interpreter/builtins/ctor_text.hpp"

#include <fmt/format.h>

#include "qor/interpreter/core/exception_builders.hpp"

namespace qor::interp {

namespace {

// An encoding name folded the way codec names are compared: ASCII letters lowercased, every run
// of characters other than letters, digits and '.' turned into one '_', no '_' at either end.
std::string fold_name(std::string_view name) {
  std::string out;
  bool pending = false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool keep =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
    if (!keep) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += '_';
    pending = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

struct Alias {
  std::string_view name;
  Codec codec;
};
constexpr Alias kAliases[] = {
    {"utf_8", Codec::Utf8},
    {"utf8", Codec::Utf8},
    {"u8", Codec::Utf8},
    {"utf", Codec::Utf8},
    {"utf8_ucs2", Codec::Utf8},
    {"utf8_ucs4", Codec::Utf8},
    {"cp65001", Codec::Utf8},
    {"ascii", Codec::Ascii},
    {"us_ascii", Codec::Ascii},
    {"646", Codec::Ascii},
    {"us", Codec::Ascii},
    {"ansi_x3.4_1968", Codec::Ascii},
    {"ansi_x3_4_1968", Codec::Ascii},
    {"ansi_x3.4_1986", Codec::Ascii},
    {"cp367", Codec::Ascii},
    {"csascii", Codec::Ascii},
    {"ibm367", Codec::Ascii},
    {"iso646_us", Codec::Ascii},
    {"iso_646.irv_1991", Codec::Ascii},
    {"iso_ir_6", Codec::Ascii},
    {"latin_1", Codec::Latin1},
    {"latin1", Codec::Latin1},
    {"latin", Codec::Latin1},
    {"l1", Codec::Latin1},
    {"iso_8859_1", Codec::Latin1},
    {"iso8859_1", Codec::Latin1},
    {"8859", Codec::Latin1},
    {"cp819", Codec::Latin1},
    {"ibm819", Codec::Latin1},
    {"iso_ir_100", Codec::Latin1},
    {"iso_8859_1_1987", Codec::Latin1},
    {"csisolatin1", Codec::Latin1},
};

enum class Handler : uint8_t { Strict, Ignore, Replace, BackslashReplace, Unknown };

Handler handler_of(std::string_view errors) {
  if (errors == "strict") return Handler::Strict;
  if (errors == "ignore") return Handler::Ignore;
  if (errors == "replace") return Handler::Replace;
  if (errors == "backslashreplace") return Handler::BackslashReplace;
  return Handler::Unknown;
}

RunError unknown_handler_error(std::string_view errors) {
  return RunError::exc(ExcType::LookupError,
                       fmt::format("unknown error handler name '{}'", errors));
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// One step of UTF-8 decoding at `i`: the code point and its length, or the length of the
// undecodable range and the reason.
struct Step {
  uint32_t cp = 0;
  std::size_t len = 1;
  const char* reason = nullptr;
};

Step utf8_step(std::span<const uint8_t> b, std::size_t i) {
  uint8_t c = b[i];
  if (c < 0x80) return {c, 1, nullptr};
  std::size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, "invalid start byte"};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= b.size()) return {0, k, "unexpected end of data"};
    uint8_t x = b[i + k];
    bool ok = k == 1 ? (x >= lo && x <= hi) : is_cont(x);
    if (!ok) return {0, k, "invalid continuation byte"};
    cp = (cp << 6) | (x & 0x3F);
  }
  return {cp, need + 1, nullptr};
}

RunError decode_error(Codec c, std::span<const uint8_t> bytes, std::size_t start, std::size_t end,
                      std::string_view reason) {
  std::string_view enc = codec_name(c);
  RunError e = RunError::exc(ExcType::UnicodeDecodeError,
                             format_unicode_decode_error(enc, bytes[start], start, end, reason));
  e.raise().exc.data = make_unicode_decode_error(enc, bytes, start, end, reason);
  return e;
}

std::string char_escape(uint32_t cp) {
  if (cp < 0x100) return fmt::format("\\x{:02x}", cp);
  if (cp < 0x10000) return fmt::format("\\u{:04x}", cp);
  return fmt::format("\\U{:08x}", cp);
}

// The code points of valid UTF-8 text with their byte offsets.
struct CodePoint {
  uint32_t cp;
  std::size_t offset;
  std::size_t len;
};

CodePoint next_code_point(std::string_view s, std::size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return {cp, i, len};
}

}  // namespace

std::optional<Codec> codec_lookup(std::string_view name) {
  std::string folded = fold_name(name);
  for (const Alias& a : kAliases) {
    if (a.name == folded) return a.codec;
  }
  return std::nullopt;
}

std::string_view codec_name(Codec c) {
  switch (c) {
    case Codec::Utf8:
      return "utf-8";
    case Codec::Ascii:
      return "ascii";
    case Codec::Latin1:
      break;
  }
  return "latin-1";
}

RunError unknown_encoding_error(std::string_view name) {
  return RunError::exc(ExcType::LookupError, fmt::format("unknown encoding: {}", name));
}

std::expected<std::string, RunError> bytes_decode(Codec c, std::span<const uint8_t> bytes,
                                                  std::string_view errors) {
  Handler h = handler_of(errors);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step s;
    switch (c) {
      case Codec::Utf8:
        s = utf8_step(bytes, i);
        break;
      case Codec::Ascii:
        s = bytes[i] < 0x80 ? Step{bytes[i], 1, nullptr} : Step{0, 1, "ordinal not in range(128)"};
        break;
      case Codec::Latin1:
        s = Step{bytes[i], 1, nullptr};
        break;
    }
    if (!s.reason) {
      append_utf8(out, s.cp);
      i += s.len;
      continue;
    }
    switch (h) {
      case Handler::Strict:
        return std::unexpected(decode_error(c, bytes, i, i + s.len, s.reason));
      case Handler::Unknown:
        return std::unexpected(unknown_handler_error(errors));
      case Handler::Ignore:
        break;
      case Handler::Replace:
        append_utf8(out, 0xFFFD);
        break;
      case Handler::BackslashReplace:
        for (std::size_t k = i; k < i + s.len; ++k) out += fmt::format("\\x{:02x}", bytes[k]);
        break;
    }
    i += s.len;
  }
  return out;
}

std::expected<std::vector<uint8_t>, RunError> str_encode(Codec c, std::string_view text,
                                                         std::string_view errors) {
  std::vector<uint8_t> out;
  if (c == Codec::Utf8) {
    out.assign(text.begin(), text.end());
    return out;
  }
  uint32_t limit = c == Codec::Ascii ? 0x80 : 0x100;
  Handler h = handler_of(errors);
  out.reserve(text.size());
  std::size_t index = 0;  // code points before `i`
  for (std::size_t i = 0; i < text.size();) {
    CodePoint p = next_code_point(text, i);
    if (p.cp < limit) {
      out.push_back(static_cast<uint8_t>(p.cp));
      i += p.len;
      ++index;
      continue;
    }
    if (h == Handler::Strict) {
      // The error covers the whole run of characters the codec cannot encode.
      std::size_t end = index + 1;
      uint32_t first = p.cp;
      for (std::size_t j = i + p.len; j < text.size(); ++end) {
        CodePoint q = next_code_point(text, j);
        if (q.cp < limit) break;
        j += q.len;
      }
      std::string_view enc = codec_name(c);
      std::string reason = fmt::format("ordinal not in range({})", limit);
      std::string msg =
          end - index == 1
              ? fmt::format("'{}' codec can't encode character '{}' in position {}: {}", enc,
                            char_escape(first), index, reason)
              : fmt::format("'{}' codec can't encode characters in position {}-{}: {}", enc, index,
                            end - 1, reason);
      RunError e = RunError::exc(ExcType::UnicodeEncodeError, std::move(msg));
      e.raise().exc.data = make_unicode_encode_error(enc, text, index, end, reason);
      return std::unexpected(std::move(e));
    }
    switch (h) {
      case Handler::Unknown:
        return std::unexpected(unknown_handler_error(errors));
      case Handler::Ignore:
      case Handler::Strict:
        break;
      case Handler::Replace:
        out.push_back('?');
        break;
      case Handler::BackslashReplace:
        for (char ch : char_escape(p.cp)) out.push_back(static_cast<uint8_t>(ch));
        break;
    }
    i += p.len;
    ++index;
  }
  return out;
}

}  // namespace qor::interp
