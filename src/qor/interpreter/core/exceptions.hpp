#pragma once
// Exception kinds of the interpreter and the records through which an operation fails.
//
// Every user-visible failure is one of the 38 `ExcType`s. An operation that can fail returns its
// result or a `RunError`: an ordinary exception (`Exc`), one that no handler may catch
// (`UncatchableExc`: time and memory limits), or a broken invariant (`Internal`). Tracebacks live
// only in the `RunError`; a heap exception object holds just its `SimpleException`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/interpreter/core/ids.hpp"

namespace qor::interp {

enum class ExcType : uint8_t {
  Exception,
  BaseException,
  SystemExit,
  KeyboardInterrupt,
  ArithmeticError,
  OverflowError,
  ZeroDivisionError,
  LookupError,
  IndexError,
  KeyError,
  RuntimeError,
  NotImplementedError,
  RecursionError,
  AttributeError,
  FrozenInstanceError,
  NameError,
  UnboundLocalError,
  ValueError,
  UnicodeDecodeError,
  UnicodeEncodeError,
  JsonDecodeError,
  ImportError,
  ModuleNotFoundError,
  OSError,
  FileNotFoundError,
  FileExistsError,
  IsADirectoryError,
  NotADirectoryError,
  PermissionError,
  UnsupportedOperation,
  TimeoutError,
  AssertionError,
  MemoryError,
  StopIteration,
  SyntaxError,
  TypeError,
  RePatternError,
  BinasciiError,
};
inline constexpr int kExcTypeCount = 38;

// The Python name ("json.JSONDecodeError", "ValueError", ...).
std::string_view exception_kind_name(ExcType kind);
// The enumerator name used by diagnostic renderings ("JsonDecodeError").
std::string_view exc_type_variant_name(ExcType kind);
// Whether an except clause for `handler` catches a raised `raised`.
bool exc_is_subclass_of(ExcType raised, ExcType handler);

// Attributes of UnicodeDecodeError and UnicodeEncodeError.
struct UnicodeErrorData {
  std::string encoding;
  std::variant<std::string, std::vector<uint8_t>> object;  // str (encode) or bytes (decode)
  std::size_t start = 0;
  std::size_t end = 0;
  std::string reason;
};

// Attributes of json.JSONDecodeError.
struct JsonErrorData {
  std::string msg;
  std::optional<std::string> doc;
  std::size_t pos = 0;
  std::size_t lineno = 0;
  std::size_t colno = 0;
};

// A KeyError whose argument is a key other than a str: str() of the exception is the repr of
// that key (`key_repr`), shown unchanged, where a str argument is shown by its repr.
struct KeyErrorData {
  std::string key_repr;
};
using ExceptionData = std::variant<std::unique_ptr<UnicodeErrorData>,
                                   std::unique_ptr<JsonErrorData>, std::unique_ptr<KeyErrorData>>;

// An exception value: its kind, optional message and optional extra data.
struct SimpleException {
  ExcType exc_type = ExcType::Exception;
  std::optional<std::string> arg;
  std::optional<ExceptionData> data;

  SimpleException() = default;
  SimpleException(ExcType kind, std::optional<std::string> message)
      : exc_type(kind), arg(std::move(message)) {}
  SimpleException(SimpleException&&) noexcept = default;
  SimpleException& operator=(SimpleException&&) noexcept = default;
  SimpleException clone() const;
};

// A source position: the script name and a byte range of the program text.
struct CodeRange {
  StringId filename{0};
  uint32_t start_byte = 0;
  uint32_t end_byte = 0;
};

// One traceback entry; `parent` leads outward to the caller. The chain is released iteratively,
// so a traceback of any length never deepens the native stack.
struct RawStackFrame {
  CodeRange position;
  std::optional<StringId> frame_name;
  std::unique_ptr<RawStackFrame> parent;
  bool hide_caret = false;

  RawStackFrame() = default;
  RawStackFrame(RawStackFrame&&) noexcept = default;
  RawStackFrame& operator=(RawStackFrame&&) noexcept;
  ~RawStackFrame();
  RawStackFrame clone() const;
};

// A raised exception with its innermost traceback entry.
struct ExceptionRaise {
  SimpleException exc;
  std::unique_ptr<RawStackFrame> frame;
  bool hide_caret = false;
  // Names the exception object that waits in the heap for the handler of this error (see
  // `Heap::park_exception`); 0 when the handler makes the object from `exc`.
  uint64_t object_token = 0;
};

// Why an interpreter operation failed.
class RunError {
 public:
  enum class Kind : uint8_t { Exc, UncatchableExc, Internal };

  static RunError exc(ExcType kind, std::optional<std::string> message, bool hide_caret = false);
  static RunError uncatchable(ExcType kind, std::string message);
  static RunError internal(std::string text);
  // A deep copy (message, extra data and traceback), for an error that several receivers get.
  RunError clone() const;

  Kind kind() const { return kind_; }
  bool is_catchable() const { return kind_ == Kind::Exc; }
  // The raised exception; only for `Exc` and `UncatchableExc`.
  ExceptionRaise& raise() { return raise_; }
  const ExceptionRaise& raise() const { return raise_; }
  ExcType exc_type() const { return raise_.exc.exc_type; }
  // The message of the exception, or the text of an internal failure.
  std::string_view message() const;

 private:
  Kind kind_ = Kind::Internal;
  ExceptionRaise raise_;
  std::string internal_;
};

}  // namespace qor::interp
