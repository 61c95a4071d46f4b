// The base64 and binascii functions under the run's limits: a long run of skipped bytes in
// a85decode ends at the time limit, and every failing call leaves the heap as it found it.

#include <gtest/gtest.h>

#include <string>

#include "../vm/harness.hpp"

namespace qor::interp::testing {
namespace {

TEST(Base64Limits, A85decodeOfSkippedBytesStopsAtTheTimeLimit) {
  // 10^7 bytes that are no digit, each tested against a 1 MB ignorechars that holds them.
  ResourceLimits limits;
  limits.time_limit = Duration{1, 0};
  Outcome out = run_program(
      "import base64\n"
      "ignore = b'\\x00' * 1000000 + b'v'\n"
      "data = b'v' * 10000000\n"
      "base64.a85decode(data, ignorechars=ignore)\n"
      "print('finished')\n",
      limits);
  EXPECT_EQ(out.exit_kind, "Error");
  EXPECT_EQ(out.output.rfind("TimeoutError", 0), 0u) << out.output;
}

// Every row fails; the program catches each error, so the heap must be back at its count.
TEST(Base64Limits, ErrorRowsReleaseEverything) {
  const char* const kRows[] = {
      "base64.b64encode('x')",
      "base64.b64encode(b'ab', b'xyz')",
      "base64.b64encode(b'ab', 5)",
      "base64.b64decode(b'YQ=a', validate=True)",
      "base64.b64decode(b'Y' * 4 + b'Y', b'-_')",
      "base64.b64decode('YQ==', b'xyz')",
      "base64.b32decode(b'MFRA=A==')",
      "base64.b32decode(b'M1======', map01=b'LL')",
      "base64.b16decode(b'0G1')",
      "base64.b85decode(b'|NsC1')",
      "base64.z85decode(b'|NsC0')",
      "base64.a85encode(b'xyzw', wrapcol='4')",
      "base64.a85encode(b'xyzw', wrapcol=1.5)",
      "base64.a85decode(b'!z')",
      "base64.a85decode(b'G^4Tv', ignorechars='v')",
      "base64.a85decode(b'G^4T', adobe=True)",
      "base64.encodebytes('x')",
      "base64.b64encode(b'', nope=[1, 2])",
      "binascii.hexlify(b'ab', [1])",
      "binascii.hexlify(b'ab', '-', 2**40)",
      "binascii.unhexlify('0a 0b')",
      "binascii.unhexlify([1], [2])",
      "binascii.a2b_base64(b'YQ==Z', strict_mode=True)",
      "binascii.crc32(b'', 1.5)",
      "binascii.crc32([1], crc=[2])",
  };
  for (const char* row : kRows) {
    std::string source = std::string("import base64\nimport binascii\nx = [b'keep']\ntry:\n    ") +
                         row + "\nexcept Exception as e:\n    print('raised')\n";
    Outcome out = run_program(source);
    EXPECT_EQ(out.output, "raised\n") << row;
    EXPECT_EQ(out.live_after, out.live_before) << row << ": heap entries leaked";
  }
}

}  // namespace
}  // namespace qor::interp::testing
