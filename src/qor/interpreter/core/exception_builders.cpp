/*
 * Builds the errors for failed name, attribute and local variable lookups, and the records and
 * message text for codec failures. The lookup builders format their text at once and return a
 * finished error by value. The two record builders copy their input, so the result outlives the
 * caller's buffers. The decode text is formatted separately from its record, so a caller can have
 * the message even when the record is refused.
 */
#include "qor/interpreter/core/exception_builders.hpp"

#include <fmt/format.h>

#include "qor/interpreter/core/intern.hpp"

namespace qor::interp {

namespace {

constexpr std::size_t kMaxErrorObject = 65'536;

}  // namespace

SimpleException name_error(std::string_view name) {
  std::string text = fmt::format("name '{}' is not defined", name);
  // Only an exact match adds the hint: `re` gives "name 're' is not defined. Did you forget to
  // import 're'?".
  for (std::string_view module : {"re", "sys", "json", "types", "typing", "asyncio"}) {
    if (name == module) {
      text += fmt::format(". Did you forget to import '{}'?", name);
      break;
    }
  }
  return SimpleException(ExcType::NameError, std::move(text));
}

RunError attribute_error_for_type(std::string_view type_name, std::string_view attr) {
  return RunError::exc(ExcType::AttributeError,
                       fmt::format("type object '{}' has no attribute '{}'", type_name, attr),
                       true);
}

RunError unbound_local_error(const Interns& interns, uint16_t slot,
                             std::optional<StringId> slot_name) {
  // Without a name, slot 3 reads "<local 3>".
  std::string name =
      slot_name ? std::string(interns.get_str(*slot_name)) : fmt::format("<local {}>", slot);
  return RunError::exc(
      ExcType::UnboundLocalError,
      fmt::format("cannot access local variable '{}' where it is not associated with a value",
                  name),
      false);
}

std::optional<ExceptionData> make_unicode_decode_error(std::string_view encoding,
                                                       std::span<const uint8_t> object,
                                                       std::size_t start, std::size_t end,
                                                       std::string_view reason) {
  // Tested before the copy, so an oversized input costs no allocation; exactly 65,536 bytes still
  // pass. The caller must handle the empty result.
  if (object.size() > kMaxErrorObject) return std::nullopt;
  auto d = std::make_unique<UnicodeErrorData>();
  d->encoding = encoding;
  d->object = std::vector<uint8_t>(object.begin(), object.end());
  d->start = start;
  d->end = end;
  d->reason = reason;
  return ExceptionData(std::move(d));
}

std::optional<ExceptionData> make_unicode_encode_error(std::string_view encoding,
                                                       std::string_view object, std::size_t start,
                                                       std::size_t end, std::string_view reason) {
  if (object.size() > kMaxErrorObject) return std::nullopt;
  auto d = std::make_unique<UnicodeErrorData>();
  d->encoding = encoding;
  // The string alternative marks the object as str, the vector one as bytes. The limit above
  // counts bytes of the text, not characters.
  d->object = std::string(object);
  d->start = start;
  d->end = end;
  d->reason = reason;
  return ExceptionData(std::move(d));
}

std::string format_unicode_decode_error(std::string_view encoding, uint8_t byte, std::size_t start,
                                        std::size_t end, std::string_view reason) {
  // `end` is exclusive and must exceed `start`: 3 and 5 print as "position 3-4". Only the one-byte
  // form shows `byte`.
  if (end - start == 1) {
    return fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}: {}", encoding, byte,
                       start, reason);
  }
  return fmt::format("'{}' codec can't decode bytes in position {}-{}: {}", encoding, start,
                     end - 1, reason);
}

}  // namespace qor::interp
