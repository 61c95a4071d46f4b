#pragma once
// The `RaisedException` message, which travels both ways: in a worker's `Error` event and in the
// host's `CallReply` or `NameLookupReply`.
//   RaisedException {1 exc_type, 2 opt message, 3 repeated StackFrame, 4 opt ExcData}
//   StackFrame {1 filename, 2 opt CodeLoc start, 3 opt CodeLoc end, 4 opt frame_name,
//               5 opt preview_line, 6 hide_caret, 7 hide_frame_name}   CodeLoc {1 line, 2 column}
//   ExcData {oneof 1 UnicodeErrorData {1 encoding, oneof 2 bytes | 3 string object, 4 start,
//            5 end, 6 reason} | 2 JsonErrorData {1 msg, 2 opt doc, 3 pos, 4 lineno, 5 colno}}
//
// The decoded message keeps what was sent (an unknown kind name, a frame without its positions)
// so that the reader of the event, not the decoder, decides what it accepts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/wire_format.hpp"

namespace qor::host {

struct WireCodeLoc {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const WireCodeLoc&, const WireCodeLoc&) = default;
};

struct WireStackFrame {
  std::string filename;
  std::optional<WireCodeLoc> start;
  std::optional<WireCodeLoc> end;
  std::optional<std::string> frame_name;
  std::optional<std::string> preview_line;
  bool hide_caret = false;
  bool hide_frame_name = false;
  friend bool operator==(const WireStackFrame&, const WireStackFrame&) = default;
};

struct WireUnicodeErrorData {
  std::string encoding;
  // Arm 2 (the bytes of a decode error), arm 3 (the text of an encode error), or neither.
  std::variant<std::monostate, std::vector<std::uint8_t>, std::string> object;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string reason;
  friend bool operator==(const WireUnicodeErrorData&, const WireUnicodeErrorData&) = default;
};

struct WireJsonErrorData {
  std::string msg;
  std::optional<std::string> doc;
  std::uint64_t pos = 0;
  std::uint64_t lineno = 0;
  std::uint64_t colno = 0;
  friend bool operator==(const WireJsonErrorData&, const WireJsonErrorData&) = default;
};

// An `ExcData` message: an arm, or none (accepted).
using WireExcData = std::variant<std::monostate, WireUnicodeErrorData, WireJsonErrorData>;

struct WireRaisedException {
  std::string exc_type;
  std::optional<std::string> message;
  std::vector<WireStackFrame> traceback;  // outermost frame first
  std::optional<WireExcData> data;
  friend bool operator==(const WireRaisedException&, const WireRaisedException&) = default;
};

// The message of an exception record: every frame with both positions, the data of a Unicode or
// JSON error (a KeyError's key text has no wire form: the message already carries it).
WireRaisedException wire_raised_exception(const interp::RaisedException& exception);

// The body of a `RaisedException` message.
void put_raised_body(WireCounter& s, const WireRaisedException& e);
void put_raised_body(WireWriter& s, const WireRaisedException& e);
WireResult<WireRaisedException> read_raised_exception(WireReader& body);

// The `ExcType` of an exception kind name (exact, case-sensitive).
std::optional<interp::ExcType> exc_type_from_name(std::string_view name);

// The extra data of an exception message when it is well formed, else nothing:
//   JSON: `msg` at most 65,536 bytes, `lineno` and `colno` non-zero, `doc` absent or at most
//         65,536 bytes and at least `pos` characters long;
//   Unicode: an object, object, encoding and reason each at most 65,536 bytes, `start` below
//            `end`, `end` at most the object's length (characters of a text, bytes of bytes).
std::optional<interp::ExceptionData> well_formed_exception_data(const WireExcData& data);

// The record of an exception message as the host takes it from a worker: the kind looked up
// ("unknown exception type {}"), each frame with both positions ("missing required field
// StackFrame.start" / "StackFrame.end") and, on one line with a preview line, an end column
// neither before the start column ("invalid value for StackFrame.end.column: {} is before start
// column {}") nor beyond the preview ("... {} is beyond the {}-character preview line"); the
// data kept only when well formed. The error is the failure's text.
std::expected<interp::RaisedException, std::string> raised_exception_record(
    const WireRaisedException& e);

}  // namespace qor::host
