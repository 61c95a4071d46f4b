// Exception kinds: names and the subclass relation, against CPython 3.11's issubclass over the
// real classes.

#include "qor/interpreter/core/exceptions.hpp"

#include <gtest/gtest.h>

#include "interpreter/value/python_oracle.hpp"

namespace qor::interp {
namespace {

// Compares the interpreter's exception hierarchy with that of a real Python process, then checks
// the two names of each kind and the copying of long traceback chains. Kind names go out one per
// line in enum order and the script answers with one row of digits per kind, so character b of
// line a tells whether kind a derives from kind b. Both sides therefore depend on the same order.
TEST(ExcType, SubclassMatrixMatchesCPython) {
  // re.PatternError is the 3.13 name of re.error; FrozenInstanceError lives in dataclasses.
  auto lines = testing::python_lines(
      "import json, io, re, binascii, dataclasses, builtins\n"
      "names = [l for l in __import__('sys').stdin.read().split()]\n"
      "special = {'json.JSONDecodeError': json.JSONDecodeError,\n"
      "           'io.UnsupportedOperation': io.UnsupportedOperation,\n"
      "           're.PatternError': re.error, 'binascii.Error': binascii.Error,\n"
      "           'FrozenInstanceError': dataclasses.FrozenInstanceError}\n"
      "classes = [special.get(n) or getattr(builtins, n) for n in names]\n"
      "for a in classes:\n"
      "    print(''.join('1' if issubclass(a, b) else '0' for b in classes))\n",
      [] {
        std::string in;
        for (int i = 0; i < kExcTypeCount; ++i) {
          in += std::string(exception_kind_name(static_cast<ExcType>(i))) + "\n";
        }
        return in;
      }());
  // The loops below index the lines by kind, so a short answer must stop the test first.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kExcTypeCount));
  for (int a = 0; a < kExcTypeCount; ++a) {
    for (int b = 0; b < kExcTypeCount; ++b) {
      bool ours = exc_is_subclass_of(static_cast<ExcType>(a), static_cast<ExcType>(b));
      EXPECT_EQ(ours, lines[a][b] == '1') << exception_kind_name(static_cast<ExcType>(a)) << " < "
                                          << exception_kind_name(static_cast<ExcType>(b));
    }
  }
}

TEST(ExcType, VariantNamesDifferOnlyForFourKinds) {
  int differing = 0;
  for (int i = 0; i < kExcTypeCount; ++i) {
    auto k = static_cast<ExcType>(i);
    // The comparison is a bool and adds 1 for each kind whose two names differ.
    differing += exception_kind_name(k) != exc_type_variant_name(k);
  }
  EXPECT_EQ(differing, 4);
  EXPECT_EQ(exc_type_variant_name(ExcType::RePatternError), "RePatternError");
  EXPECT_EQ(exception_kind_name(ExcType::BinasciiError), "binascii.Error");
}

// A clone or destructor that recursed into the parent would need one stack level per frame, about
// 200,000 here, and could exhaust the stack. Both chains are also destroyed at the end of this
// scope, so release is tested too.
TEST(RunError, TracebackChainsCopyDeeplyAndReleaseIteratively) {
  RawStackFrame head;
  head.frame_name = StringId{1001};
  RawStackFrame* tail = &head;
  for (int i = 0; i < 200'000; ++i) {
    tail->parent = std::make_unique<RawStackFrame>();
    tail = tail->parent.get();
    tail->position.start_byte = static_cast<uint32_t>(i);
  }
  RawStackFrame copy = head.clone();
  int n = 0;
  // The head counts as well, hence one more than the frames appended.
  for (const RawStackFrame* f = &copy; f; f = f->parent.get()) ++n;
  EXPECT_EQ(n, 200'001);
  EXPECT_EQ(copy.frame_name, StringId{1001});
}

}  // namespace
}  // namespace qor::interp
