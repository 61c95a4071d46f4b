/*
 * Implements the exception kinds, their matching against handlers, and the copying and release of
 * errors. A table indexed by `ExcType` supplies the names, and a switch encodes the class
 * hierarchy. `RunError` factories set the kind and fill either the raised exception or the
 * internal text, and the accessors choose between them by that kind. Exceptions and traceback
 * frames own their parts through unique pointers, so a duplicate is made by `clone`, which
 * descends from the error to its exception and frames.
 */
#include "qor/interpreter/core/exceptions.hpp"

#include <array>

namespace qor::interp {

namespace {

// The two names differ in four rows, such as "re.PatternError" and "RePatternError".
struct KindNames {
  std::string_view python;
  std::string_view variant;
};

// Rows must follow the order of the `ExcType` enumerators, since the enumerator's value is the
// index. A surplus row fails to compile, but a missing one would leave an empty name at the end,
// and a swapped pair would go unnoticed.
constexpr std::array<KindNames, kExcTypeCount> kKindNames = {{
    {"Exception", "Exception"},
    {"BaseException", "BaseException"},
    {"SystemExit", "SystemExit"},
    {"KeyboardInterrupt", "KeyboardInterrupt"},
    {"ArithmeticError", "ArithmeticError"},
    {"OverflowError", "OverflowError"},
    {"ZeroDivisionError", "ZeroDivisionError"},
    {"LookupError", "LookupError"},
    {"IndexError", "IndexError"},
    {"KeyError", "KeyError"},
    {"RuntimeError", "RuntimeError"},
    {"NotImplementedError", "NotImplementedError"},
    {"RecursionError", "RecursionError"},
    {"AttributeError", "AttributeError"},
    {"FrozenInstanceError", "FrozenInstanceError"},
    {"NameError", "NameError"},
    {"UnboundLocalError", "UnboundLocalError"},
    {"ValueError", "ValueError"},
    {"UnicodeDecodeError", "UnicodeDecodeError"},
    {"UnicodeEncodeError", "UnicodeEncodeError"},
    {"json.JSONDecodeError", "JsonDecodeError"},
    {"ImportError", "ImportError"},
    {"ModuleNotFoundError", "ModuleNotFoundError"},
    {"OSError", "OSError"},
    {"FileNotFoundError", "FileNotFoundError"},
    {"FileExistsError", "FileExistsError"},
    {"IsADirectoryError", "IsADirectoryError"},
    {"NotADirectoryError", "NotADirectoryError"},
    {"PermissionError", "PermissionError"},
    {"io.UnsupportedOperation", "UnsupportedOperation"},
    {"TimeoutError", "TimeoutError"},
    {"AssertionError", "AssertionError"},
    {"MemoryError", "MemoryError"},
    {"StopIteration", "StopIteration"},
    {"SyntaxError", "SyntaxError"},
    {"TypeError", "TypeError"},
    {"re.PatternError", "RePatternError"},
    {"binascii.Error", "BinasciiError"},
}};

}  // namespace

std::string_view exception_kind_name(ExcType kind) {
  return kKindNames[static_cast<std::size_t>(kind)].python;
}

std::string_view exc_type_variant_name(ExcType kind) {
  return kKindNames[static_cast<std::size_t>(kind)].variant;
}

// Each base lists its descendants directly, so a new kind must be added under every base it has
// apart from `BaseException` and `Exception`, which take it without a change. Only kinds are
// compared here: a `MemoryError` made by `RunError::uncatchable` still matches `Exception`, so
// `is_catchable` has to be asked separately.
bool exc_is_subclass_of(ExcType raised, ExcType handler) {
  using E = ExcType;
  if (raised == handler) return true;
  switch (handler) {
    case E::BaseException:
      return true;
    case E::Exception:
      // These three stand outside `Exception`; a new kind that derives directly from
      // `BaseException` must be excluded here too.
      return raised != E::BaseException && raised != E::SystemExit &&
             raised != E::KeyboardInterrupt;
    case E::ArithmeticError:
      return raised == E::OverflowError || raised == E::ZeroDivisionError;
    case E::LookupError:
      return raised == E::IndexError || raised == E::KeyError;
    case E::RuntimeError:
      return raised == E::NotImplementedError || raised == E::RecursionError;
    case E::AttributeError:
      return raised == E::FrozenInstanceError;
    case E::NameError:
      return raised == E::UnboundLocalError;
    case E::ValueError:
      // `UnsupportedOperation` has two bases and appears again under `OSError`, so a handler for
      // either one catches it.
      return raised == E::UnicodeDecodeError || raised == E::UnicodeEncodeError ||
             raised == E::JsonDecodeError || raised == E::UnsupportedOperation ||
             raised == E::BinasciiError;
    case E::ImportError:
      return raised == E::ModuleNotFoundError;
    case E::OSError:
      return raised == E::FileNotFoundError || raised == E::FileExistsError ||
             raised == E::IsADirectoryError || raised == E::NotADirectoryError ||
             raised == E::PermissionError || raised == E::UnsupportedOperation ||
             raised == E::TimeoutError;
    // The remaining kinds have no subclasses and match only themselves, which the equality test
    // has already covered.
    default:
      return false;
  }
}

SimpleException SimpleException::clone() const {
  SimpleException copy(exc_type, arg);
  // The extra data sits behind a unique pointer, so the record itself is copied and the two
  // exceptions share nothing. The held pointer must not be null.
  if (data) {
    if (auto* u = std::get_if<std::unique_ptr<UnicodeErrorData>>(&*data)) {
      copy.data = std::make_unique<UnicodeErrorData>(**u);
    } else if (auto* j = std::get_if<std::unique_ptr<JsonErrorData>>(&*data)) {
      copy.data = std::make_unique<JsonErrorData>(**j);
    } else {
      // The last alternative is taken without a test; a fourth one added to `ExceptionData` needs
      // its own branch, or `std::get` throws here.
      copy.data = std::make_unique<KeyErrorData>(*std::get<std::unique_ptr<KeyErrorData>>(*data));
    }
  }
  return copy;
}

// The old chain stays alive until the function returns, so `other` may itself be a frame of that
// chain, as when a frame is replaced by its own parent. Releasing it earlier would destroy `other`
// while its fields are still being read.
RawStackFrame& RawStackFrame::operator=(RawStackFrame&& other) noexcept {
  if (this != &other) {
    RawStackFrame old_chain;  // releases the previous chain iteratively
    old_chain.parent = std::move(parent);
    position = other.position;
    frame_name = other.frame_name;
    parent = std::move(other.parent);
    hide_caret = other.hide_caret;
  }
  return *this;
}

// For a chain a, b, c, destroying a moves b into `next`; the assignment then empties b's `parent`
// before b is deleted, so b's own destructor finds nothing left to release.
RawStackFrame::~RawStackFrame() {
  // Detach each parent before it dies, so that no destructor recurses into the next one.
  std::unique_ptr<RawStackFrame> next = std::move(parent);
  while (next) next = std::move(next->parent);
}

RawStackFrame RawStackFrame::clone() const {
  RawStackFrame head;
  head.position = position;
  head.frame_name = frame_name;
  head.hide_caret = hide_caret;
  // `tail` is the last frame copied so far; appending there keeps the order from innermost to
  // outermost without recursion.
  RawStackFrame* tail = &head;
  for (const RawStackFrame* src = parent.get(); src; src = src->parent.get()) {
    tail->parent = std::make_unique<RawStackFrame>();
    tail = tail->parent.get();
    tail->position = src->position;
    tail->frame_name = src->frame_name;
    tail->hide_caret = src->hide_caret;
  }
  return head;
}

RunError RunError::exc(ExcType kind, std::optional<std::string> message, bool hide_caret) {
  RunError e;
  e.kind_ = Kind::Exc;
  e.raise_.exc = SimpleException(kind, std::move(message));
  e.raise_.hide_caret = hide_caret;
  return e;
}

RunError RunError::uncatchable(ExcType kind, std::string message) {
  RunError e;
  e.kind_ = Kind::UncatchableExc;
  e.raise_.exc = SimpleException(kind, std::move(message));
  return e;
}

// `raise_` keeps its defaults, so `exc_type()` would report `Exception` here; check `kind()`
// first.
RunError RunError::internal(std::string text) {
  RunError e;
  e.kind_ = Kind::Internal;
  e.internal_ = std::move(text);
  return e;
}

RunError RunError::clone() const {
  RunError e;
  e.kind_ = kind_;
  e.internal_ = internal_;
  e.raise_.exc = raise_.exc.clone();
  e.raise_.hide_caret = raise_.hide_caret;
  // The token is copied, not the object it names, so both errors refer to the same one.
  e.raise_.object_token = raise_.object_token;
  if (raise_.frame) e.raise_.frame = std::make_unique<RawStackFrame>(raise_.frame->clone());
  return e;
}

// The view points into this error and must not outlive it. An exception without a message gives an
// empty view, just like one with an empty message.
std::string_view RunError::message() const {
  if (kind_ == Kind::Internal) return internal_;
  return raise_.exc.arg ? std::string_view(*raise_.exc.arg) : std::string_view();
}

}  // namespace qor::interp
