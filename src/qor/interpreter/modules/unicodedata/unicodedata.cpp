// unicodedata: argument handling and results around the Unicode tables. Every function
// releases its arguments before it returns; a default handed back by name() moves to the
// result.

#include "qor/interpreter/modules/unicodedata/unicodedata.hpp"

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

// The heap reports failure in its own error type; converting it here lets every caller return the
// result directly as a RunError.
std::expected<Value, RunError> text_value(Heap& heap, std::string_view text) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// The normalized text as UTF-8. The reservation doubles as the text grows; each growth is
// checked against the memory limit (as one result and as growth of the live total), and the
// first refusal stops the normalization.
class LimitedUtf8Sink final : public unicode::CodePointSink {
 public:
  // The sink keeps only a reference to the heap, so it must not outlive it. In normalize() both
  // live for the whole call.
  explicit LimitedUtf8Sink(const Heap& heap) : heap_(heap) {}

  // Returning false tells the normalizer to stop, and error_ then holds the reason. Text gathered
  // before the refusal stays in the sink but is not turned into a result.
  bool put(char32_t cp) override {
    // Four bytes is the longest UTF-8 sequence, so with this headroom the append below cannot
    // reallocate, and no growth bypasses the limit check. With a capacity of 64, the check runs
    // again once 61 bytes are stored.
    if (text_.size() + 4 > text_.capacity()) {
      // Starting from at least 64 and then doubling keeps the number of checks and copies small:
      // 64, 128, 256 and so on, if reserve() grants exactly what was asked.
      std::size_t want = std::max<std::size_t>(64, text_.capacity() * 2);
      auto ok = heap_.tracker().check_result_size(want);
      if (ok) ok = heap_.tracker().check_growth(want);
      if (!ok) {
        error_ = ok.error().to_run_error();
        return false;
      }
      // Reserve only after both checks have passed, so a refused size is never allocated.
      text_.reserve(want);
    }
    unicode::append_utf8(text_, cp);
    return true;
  }

  // A mutable reference, so that normalize() can move the error out instead of copying it.
  std::optional<RunError>& error() { return error_; }
  std::string_view text() const { return text_; }

 private:
  const Heap& heap_;
  std::string text_;
  std::optional<RunError> error_;
};

// Exactly one positional value and no keyword.
std::expected<OwnedValue, RunError> single_arg(Heap& heap, ArgValues&& args,
                                               std::string_view function) {
  // The value arrives owned; wrapping it at once means every later return in the caller, including
  // the early ones inside QOR_TRY, releases it.
  Value v = QOR_TRY(exactly_one_arg(std::move(args), function, heap));
  return OwnedValue(heap, v);
}

template <std::size_t N>
std::expected<void, RunError> bind(BoundArgs<N>& bound, Heap& heap, const Interns& interns,
                                   ArgValues&& args) {
  return bind_checked(bound, std::move(args), heap, interns);
}

std::expected<Value, RunError> category(Heap& heap, const Interns& interns, ArgValues&& args) {
  OwnedValue chr = QOR_TRY(single_arg(heap, std::move(args), "category"));
  char32_t cp = QOR_TRY(unicode_char_arg(chr.get(), "category", false, heap, interns));
  return text_value(heap, unicode::category_code(unicode::category(cp)));
}

std::expected<Value, RunError> combining(Heap& heap, const Interns& interns, ArgValues&& args) {
  OwnedValue chr = QOR_TRY(single_arg(heap, std::move(args), "combining"));
  char32_t cp = QOR_TRY(unicode_char_arg(chr.get(), "combining", false, heap, interns));
  return Value::from_int(unicode::combining_class(cp));
}

std::expected<Value, RunError> lookup(Heap& heap, const Interns& interns, ArgValues&& args) {
  OwnedValue name = QOR_TRY(single_arg(heap, std::move(args), "lookup"));
  // `text` is a view into the str held by `name`, which therefore has to stay alive until the
  // error message below has been formatted.
  std::string_view text = QOR_TRY(expect_str(name.get(), heap, interns));
  auto cp = unicode::lookup_name(text);
  if (!cp) {
    // str() of the exception is the repr of its text, as for a missing str key.
    std::string message = fmt::format("undefined character name '{}'", text);
    RunError e = RunError::exc(ExcType::KeyError, message);
    e.raise().exc.data =
        ExceptionData(std::make_unique<KeyErrorData>(KeyErrorData{str_repr(message)}));
    return std::unexpected(std::move(e));
  }
  std::string utf8;
  unicode::append_utf8(utf8, *cp);
  return text_value(heap, utf8);
}

std::expected<Value, RunError> name(Heap& heap, const Interns& interns, ArgValues&& args) {
  BoundArgs<2> bound(sig::kUnicodeName);
  QOR_TRY(bind(bound, heap, interns, std::move(args)));
  // Both values are put into owners before anything else can fail, so a bad character also
  // releases the default.
  OwnedValue chr(heap, bound.take(0));
  OwnedValue fallback(heap, bound.take(1));
  // The character is checked before the default is considered: a first argument of the wrong type
  // or length raises TypeError even when a default was given.
  char32_t cp = QOR_TRY(unicode_char_arg(chr.get(), "name", true, heap, interns));
  if (auto n = unicode::name_of(cp)) return text_value(heap, *n);
  // Undefined marks a default that was not passed. take() gives up ownership, since otherwise
  // `fallback` would release the value being returned.
  if (!fallback.get().is_undefined()) return fallback.take();
  return std::unexpected(RunError::exc(ExcType::ValueError, "no such name"));
}

// The form and the text of normalize() and is_normalized(), both checked before the form is
// parsed.
struct FormAndText {
  OwnedValue form, text;
};
// Converts the arguments in order, so when both are wrong the error names argument 1. Each one is
// either inside an owner or handed over to from_arg.
std::expected<FormAndText, RunError> form_and_text(Heap& heap, const Interns& interns,
                                                   const FromArgsSpec& spec, ArgValues&& args) {
  BoundArgs<2> bound(spec);
  QOR_TRY(bind(bound, heap, interns, std::move(args)));
  Value form = bound.take(0), text = bound.take(1);
  // The text gets its owner before the form is converted; a failure on the form would otherwise
  // leave it unreleased.
  OwnedValue held_text(heap, text);
  ArgLocator first{ArgLocator::Kind::ByPosition, spec.name, 1, {}};
  StrArg f = QOR_TRY(StrArg::from_arg(form, heap, interns, first));
  OwnedValue held_form(heap, f.value);
  ArgLocator second{ArgLocator::Kind::ByPosition, spec.name, 2, {}};
  // The converted form is already held here, so a failure on the text releases it as well.
  StrArg t = QOR_TRY(StrArg::from_arg(held_text.take(), heap, interns, second));
  return FormAndText{std::move(held_form), OwnedValue(heap, t.value)};
}

// Borrows `v` and decodes into a separate buffer. Invalid UTF-8 is reported as an internal error
// because a str value is expected to hold valid text, so the caller's argument is not to blame.
std::expected<std::u32string, RunError> text_code_points(Value v, const Heap& heap,
                                                         const Interns& interns) {
  std::string_view text = QOR_TRY(expect_str(v, heap, interns));
  auto cps = unicode::decode_utf8(text);
  if (!cps) return std::unexpected(RunError::internal("a str value holds invalid UTF-8"));
  return std::move(*cps);
}

std::expected<Value, RunError> normalize(Heap& heap, const Interns& interns, ArgValues&& args) {
  FormAndText a = QOR_TRY(form_and_text(heap, interns, sig::kNormalize, std::move(args)));
  // Both types have been checked by now, so normalize("X", 5) raises TypeError for the second
  // argument, not ValueError for the form. An unknown form is refused before the text is decoded.
  auto form = QOR_TRY(normalization_form_arg(QOR_TRY(expect_str(a.form.get(), heap, interns))));
  std::u32string text = QOR_TRY(text_code_points(a.text.get(), heap, interns));
  LimitedUtf8Sink sink(heap);
  if (!unicode::normalize(form, text, sink)) {
    // A limit refusal recorded by put() becomes the result of the call.
    if (sink.error()) return std::unexpected(std::move(*sink.error()));
  }
  // The view points into `sink`, so the str value has to be built before the sink goes out of
  // scope.
  return text_value(heap, sink.text());
}

std::expected<Value, RunError> is_normalized(Heap& heap, const Interns& interns, ArgValues&& args) {
  FormAndText a = QOR_TRY(form_and_text(heap, interns, sig::kIsNormalized, std::move(args)));
  auto form = QOR_TRY(normalization_form_arg(QOR_TRY(expect_str(a.form.get(), heap, interns))));
  std::u32string text = QOR_TRY(text_code_points(a.text.get(), heap, interns));
  // The answer is a bool and no normalized text is collected here, so no limited sink is needed.
  return Value::from_bool(unicode::is_normalized(form, text));
}

}  // namespace

std::expected<char32_t, RunError> unicode_char_arg(Value v, std::string_view function,
                                                   bool numbered, const Heap& heap,
                                                   const Interns& interns) {
  std::string_view ref = numbered ? "argument 1" : "argument";
  auto text = expect_str(v, heap, interns);
  if (!text) {
    // The error from expect_str is replaced by this text, which names the function and the type
    // received.
    return std::unexpected(type_error(fmt::format("{}() {} must be a unicode character, not {}",
                                                  function, ref, v.type_name(heap, interns))));
  }
  std::size_t pos = 0;
  auto cp = unicode::next_utf8(*text, pos);
  // Decoding one code point must use up the whole text; bytes left over mean that the str is
  // longer than one character.
  if (cp && pos == text->size()) return *cp;
  std::size_t length = 0;
  // Counts code points by skipping continuation bytes, those of the form 10xxxxxx. For "é1", bytes
  // C3 A9 31, C3 and 31 count and A9 does not, giving 2. A letter followed by a combining accent
  // also counts as 2, though it displays as one character.
  for (unsigned char c : *text) length += (c & 0xC0) != 0x80;
  return std::unexpected(type_error(fmt::format(
      "{}(): {} must be a unicode character, not a string of length {}", function, ref, length)));
}

// The comparison is case-sensitive and trims nothing, so "nfc" is refused.
std::expected<unicode::NormalizationForm, RunError> normalization_form_arg(std::string_view text) {
  using F = unicode::NormalizationForm;
  if (text == "NFC") return F::NFC;
  if (text == "NFD") return F::NFD;
  if (text == "NFKC") return F::NFKC;
  if (text == "NFKD") return F::NFKD;
  return std::unexpected(RunError::exc(ExcType::ValueError, "invalid normalization form"));
}

std::expected<Value, RunError> unicodedata_module_call(Heap& heap, const Interns& interns,
                                                       UnicodedataFunction function,
                                                       ArgValues&& args) {
  using F = UnicodedataFunction;
  // Each case returns and passes the arguments on to its handler. A new enumerator needs its own
  // case here, or its calls end in the internal error below.
  switch (function) {
    case F::Category:
      return category(heap, interns, std::move(args));
    case F::Name:
      return name(heap, interns, std::move(args));
    case F::Lookup:
      return lookup(heap, interns, std::move(args));
    case F::Combining:
      return combining(heap, interns, std::move(args));
    case F::Normalize:
      return normalize(heap, interns, std::move(args));
    case F::IsNormalized:
      return is_normalized(heap, interns, std::move(args));
  }
  // Reached only when no case matched, so no handler has taken the arguments and they have to be
  // released here.
  args.release(heap);
  return std::unexpected(RunError::internal("unicodedata has no such function"));
}

}  // namespace qor::interp
