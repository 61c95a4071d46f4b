#pragma once
// The text codecs: every conversion between str and bytes (str.encode, bytes.decode and the str
// and bytes constructors with an encoding) goes through this one layer.
//
// A codec is a kind and a byte order. The error handler is resolved lazily: its name is parsed
// at the first bad unit (undecodable bytes, unencodable character), so a conversion that never
// fails accepts any errors text. Interpreter strs are valid UTF-8 without lone surrogates, so the
// UTF encoders never fail and never consult the handler; the handlers that would produce a lone
// surrogate when decoding are refused.
//
// Every output buffer is bounded: exact sizes are checked before they are allocated, and a
// buffer that grows checks each step, with the bytes in flight, against the max memory or the
// absolute cap, so a conversion fails with the run's MemoryError instead of exhausting memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class ResourceTracker;

enum class CodecKind : uint8_t { Utf8, Ascii, Utf16, Utf32, Latin1, Unknown };
// Matters for Utf16 and Utf32 only. `Bom`: decoding reads a leading byte-order mark to choose
// the order (little-endian without one) and drops it; encoding writes U+FEFF first and the text
// little-endian.
enum class ByteOrder : uint8_t { Little, Big, Bom };

struct Codec {
  CodecKind kind = CodecKind::Unknown;
  ByteOrder order = ByteOrder::Little;
  friend constexpr bool operator==(Codec, Codec) = default;
};

// The codec an encoding name stands for; kind Unknown for a name no codec answers to. Names are
// folded first: ASCII letters lowered, every run of characters other than ASCII letters, digits
// and '.' one '_', none at either end.
Codec codec_lookup(std::string_view name);
// LookupError "unknown encoding: {}" with the name as the program passed it.
RunError unknown_encoding_error(std::string_view name);

enum class ErrorHandler : uint8_t {
  Strict,
  Ignore,
  Replace,
  BackslashReplace,
  XmlCharRefReplace,
  NameReplace,
  SurrogateEscape,
  SurrogatePass,
};

// The errors text of one conversion (borrowed for the call) and the handler it names, parsed at
// the first `resolve` and cached for the rest of the call.
class LazyErrorHandler {
 public:
  explicit LazyErrorHandler(std::string_view errors) : text_(errors) {}
  // LookupError "unknown error handler name '{}'" for a text that names no handler; names are
  // compared exactly, case included.
  std::expected<ErrorHandler, RunError> resolve();

 private:
  std::string_view text_;
  std::optional<ErrorHandler> handler_;
};

// The bytes decoded to UTF-8 text. `codec` is not Unknown.
std::expected<std::string, RunError> bytes_decode(Codec codec, std::span<const uint8_t> bytes,
                                                  std::string_view errors,
                                                  const ResourceTracker& tracker);
// The UTF-8 text encoded with the codec. `codec` is not Unknown.
std::expected<std::vector<uint8_t>, RunError> str_encode(Codec codec, std::string_view text,
                                                         std::string_view errors,
                                                         const ResourceTracker& tracker);

// UnicodeDecodeError for the bad unit [start, end) of `input`, its payload attached (left out for
// inputs above 65,536 bytes).
RunError unicode_decode_error(std::string_view label, std::span<const uint8_t> input,
                              std::size_t start, std::size_t end, std::string_view reason);

// encoding, object, start, end and reason of a UnicodeDecodeError or UnicodeEncodeError that
// carries its payload (a new reference); nothing for any other name or exception.
std::optional<std::expected<Value, RunError>> unicode_error_attribute(Heap& heap,
                                                                      const SimpleException& exc,
                                                                      std::string_view name);

}  // namespace qor::interp
