// Encoding names, error handler names, the lookup errors, and the payload attributes of the
// Unicode errors.

#include <fmt/format.h>

#include "qor/interpreter/builtins/codecs/bounded_output.hpp"
#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

// One row of the lookup table. `name` must be written as `fold_name` would produce it, in lower
// case with single underscores, because `codec_lookup` compares it with folded text; a row spelled
// "utf-8" would never match.
struct Alias {
  std::string_view name;
  Codec codec;
};

constexpr Codec kUtf8{CodecKind::Utf8, ByteOrder::Little};
constexpr Codec kAscii{CodecKind::Ascii, ByteOrder::Little};
constexpr Codec kLatin1{CodecKind::Latin1, ByteOrder::Little};
// The plain utf-16 and utf-32 names leave the byte order to a byte order mark, while the names
// ending in le or be fix it.
constexpr Codec kUtf16{CodecKind::Utf16, ByteOrder::Bom};
constexpr Codec kUtf16Le{CodecKind::Utf16, ByteOrder::Little};
constexpr Codec kUtf16Be{CodecKind::Utf16, ByteOrder::Big};
constexpr Codec kUtf32{CodecKind::Utf32, ByteOrder::Bom};
constexpr Codec kUtf32Le{CodecKind::Utf32, ByteOrder::Little};
constexpr Codec kUtf32Be{CodecKind::Utf32, ByteOrder::Big};

// Folded names; the comparison of two string_views checks the length first, so a scan costs a
// length test for most rows.
constexpr Alias kAliases[] = {
    {"utf8", kUtf8},
    {"utf_8", kUtf8},
    {"u8", kUtf8},
    {"utf", kUtf8},
    {"utf8_ucs2", kUtf8},
    {"utf8_ucs4", kUtf8},
    {"cp65001", kUtf8},
    {"ascii", kAscii},
    {"646", kAscii},
    {"us", kAscii},
    {"us_ascii", kAscii},
    {"cp367", kAscii},
    {"csascii", kAscii},
    {"ibm367", kAscii},
    {"iso646_us", kAscii},
    {"iso_ir_6", kAscii},
    {"ansi_x3.4_1968", kAscii},
    {"ansi_x3_4_1968", kAscii},
    {"ansi_x3.4_1986", kAscii},
    {"iso_646.irv_1991", kAscii},
    {"utf16", kUtf16},
    {"utf_16", kUtf16},
    {"u16", kUtf16},
    {"utf_16le", kUtf16Le},
    {"utf_16_le", kUtf16Le},
    {"unicodelittleunmarked", kUtf16Le},
    {"utf_16be", kUtf16Be},
    {"utf_16_be", kUtf16Be},
    {"unicodebigunmarked", kUtf16Be},
    {"utf32", kUtf32},
    {"utf_32", kUtf32},
    {"u32", kUtf32},
    {"utf_32le", kUtf32Le},
    {"utf_32_le", kUtf32Le},
    {"utf_32be", kUtf32Be},
    {"utf_32_be", kUtf32Be},
    {"latin_1", kLatin1},
    {"latin1", kLatin1},
    {"latin", kLatin1},
    {"l1", kLatin1},
    {"iso_8859_1", kLatin1},
    {"iso8859_1", kLatin1},
    {"8859", kLatin1},
    {"cp819", kLatin1},
    {"ibm819", kLatin1},
    {"iso_ir_100", kLatin1},
    {"iso_8859_1_1987", kLatin1},
    {"csisolatin1", kLatin1},
};

// The position in this list is the handler's numeric value: `LazyErrorHandler::resolve` casts the
// index to `ErrorHandler`. The order must therefore follow the enumerators, and a new name needs
// its enumerator at the same position.
constexpr std::string_view kHandlerNames[] = {
    "strict",      "ignore",          "replace",       "backslashreplace", "xmlcharrefreplace",
    "namereplace", "surrogateescape", "surrogatepass",
};

// Keeps ASCII letters (lowered), digits and '.'; every run of anything else between two kept
// characters becomes one '_'. A non-ASCII character is "anything else": the name is compared as
// its UTF-8 bytes.
void fold_name(std::string_view name, std::string& out) {
  bool pending = false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool keep =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
    if (!keep) {
      pending = true;
      continue;
    }
    // The underscore is written when the next kept character arrives, so separators at either end
    // vanish: " UTF--8 " becomes "utf_8".
    if (pending && !out.empty()) out += '_';
    pending = false;
    // ASCII capitals lie 32 below their small letters: 'U' is 85 and becomes 117, 'u'.
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
}

}  // namespace

// Tries a few common spellings as they stand, which saves building a folded copy, then folds the
// name and scans the table: "Latin-1" becomes "latin_1" and finds its row. A name without a row
// gives `Unknown` and no error, so callers must test the kind before using the codec.
Codec codec_lookup(std::string_view name) {
  if (name == "utf-8" || name == "utf8") return kUtf8;
  if (name == "ascii") return kAscii;
  if (name == "utf-16") return kUtf16;
  if (name == "utf-32") return kUtf32;
  std::string folded;
  folded.reserve(name.size());
  fold_name(name, folded);
  for (const Alias& a : kAliases) {
    if (a.name == folded) return a.codec;
  }
  return Codec{CodecKind::Unknown, ByteOrder::Little};
}

RunError unknown_encoding_error(std::string_view name) {
  return RunError::exc(ExcType::LookupError, fmt::format("unknown encoding: {}", name));
}

// Looks the handler name up when it is first needed and keeps the answer. The match is exact,
// without folding, so "Strict" is refused. A failure is not kept, and a further call searches
// again and returns the same error.
std::expected<ErrorHandler, RunError> LazyErrorHandler::resolve() {
  if (handler_) return *handler_;
  for (std::size_t i = 0; i < std::size(kHandlerNames); ++i) {
    if (kHandlerNames[i] == text_) {
      handler_ = static_cast<ErrorHandler>(i);
      return *handler_;
    }
  }
  return std::unexpected(
      RunError::exc(ExcType::LookupError, fmt::format("unknown error handler name '{}'", text_)));
}

// Has three outcomes: nullopt when the exception carries no Unicode payload or `name` is not one
// of its attributes, an error when the value cannot be allocated, and otherwise the value.
std::optional<std::expected<Value, RunError>> unicode_error_attribute(Heap& heap,
                                                                      const SimpleException& exc,
                                                                      std::string_view name) {
  if (!exc.data) return std::nullopt;
  // The payload can be of another type, or the pointer can be null; both count as having no such
  // attribute.
  const auto* held = std::get_if<std::unique_ptr<UnicodeErrorData>>(&*exc.data);
  if (!held || !*held) return std::nullopt;
  const UnicodeErrorData& d = **held;
  auto text = [&](std::string_view t) -> std::expected<Value, RunError> {
    auto v = heap.str_value_from_text(t);
    if (!v) return std::unexpected(v.error().to_run_error());
    return *v;
  };
  auto count = [](std::size_t n) { return Value::from_int(static_cast<int64_t>(n)); };
  if (name == "encoding") return text(d.encoding);
  if (name == "reason") return text(d.reason);
  if (name == "start") return count(d.start);
  if (name == "end") return count(d.end);
  if (name != "object") return std::nullopt;
  // The object is held as text or as raw bytes, and the script gets the matching type. The bytes
  // are copied into a new heap value on each read, so the payload stays intact for the next one.
  if (const auto* s = std::get_if<std::string>(&d.object)) return text(*s);
  auto id = heap.alloc(BytesData{ByteString(std::get<std::vector<uint8_t>>(d.object)), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

namespace codec_detail {

std::expected<void, RunError> check_output(const ResourceTracker& tracker, std::size_t capacity,
                                           std::size_t in_flight) {
  // Judges the new buffer on its own first, then the bytes in flight. With a maximum of 100,
  // growing from 40 to 80 passes this test, but the old and new buffers together are 120, which
  // `check_growth` has to judge.
  if (const auto& max = tracker.limits().max_memory; max && capacity > *max) {
    return std::unexpected(ResourceError::memory(*max, capacity).to_run_error());
  }
  if (auto ok = tracker.check_growth(in_flight); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  return {};
}

}  // namespace codec_detail

}  // namespace qor::interp
