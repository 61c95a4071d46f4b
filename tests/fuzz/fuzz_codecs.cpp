// Fuzz target: the text codecs. Byte 0 picks the encoding name, byte 1 the errors text, the rest
// is decoded; the text that comes out is encoded again with the same name and errors, and with
// ASCII and Latin-1. A decoded text must be strict UTF-8; a strict decode of a codec without a
// byte-order mark must encode back to the very bytes; a failure is one of the codecs' own
// exceptions, never an internal failure.

#include <array>
#include <string>

#include "fuzz_target.hpp"
#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace {

using namespace qor::interp;

constexpr std::array<const char*, 12> kEncodings = {
    "utf-8",  "UTF8",      "ascii",     "utf-16",  "utf-16-le", "UTF_16BE",
    "utf-32", "utf_32_le", "utf-32-be", "latin-1", "iso8859_1", "no-such-codec"};
constexpr std::array<const char*, 10> kErrors = {
    "strict",      "ignore",          "replace",       "backslashreplace", "xmlcharrefreplace",
    "namereplace", "surrogateescape", "surrogatepass", "Strict",           ""};

void check_error(const RunError& e, const char* step) {
  if (e.kind() == RunError::Kind::Internal) qor::fuzz::fuzz_fail(step, e.message());
  switch (e.exc_type()) {
    case ExcType::UnicodeDecodeError:
    case ExcType::UnicodeEncodeError:
    case ExcType::LookupError:
    case ExcType::TypeError:            // a handler that cannot serve a decode (xmlcharrefreplace)
    case ExcType::NotImplementedError:  // a handler that would produce a lone surrogate
    case ExcType::MemoryError:
      return;
    default:
      qor::fuzz::fuzz_fail(step, e.message());
  }
}

}  // namespace

QOR_FUZZ_TARGET(codecs) {
  if (size < 2) return 0;
  const char* name = kEncodings[data[0] % kEncodings.size()];
  const char* errors = kErrors[data[1] % kErrors.size()];
  std::span<const std::uint8_t> bytes(data + 2, size - 2);
  ResourceLimits limits;
  limits.max_memory = std::size_t{64} << 20;
  ResourceTracker tracker(limits);

  Codec codec = codec_lookup(name);
  if (codec.kind == CodecKind::Unknown) {
    check_error(unknown_encoding_error(name), "unknown encoding");
    return 0;
  }
  auto text = bytes_decode(codec, bytes, errors, tracker);
  if (!text) {
    check_error(text.error(), "decode");
    return 0;
  }
  if (!qor::fuzz::valid_utf8(*text)) qor::fuzz::fuzz_fail("decode gave invalid UTF-8", name);

  auto again = str_encode(codec, *text, errors, tracker);
  if (!again) {
    check_error(again.error(), "encode");
  } else if (std::string_view(errors) == "strict" && codec.order != ByteOrder::Bom &&
             std::vector<std::uint8_t>(bytes.begin(), bytes.end()) != *again) {
    qor::fuzz::fuzz_fail("a strict decode did not encode back to its bytes", name);
  }
  for (const char* narrow : {"ascii", "latin-1"}) {
    auto out = str_encode(codec_lookup(narrow), *text, errors, tracker);
    if (!out) {
      check_error(out.error(), "narrow encode");
      continue;
    }
    if (narrow[0] == 'a') {
      for (std::uint8_t b : *out) {
        if (b >= 0x80) qor::fuzz::fuzz_fail("ascii encode gave a byte above 0x7f", errors);
      }
    }
  }
  return 0;
}
