// The host's requests to a worker, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"

namespace qor::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The frame as the writer sends it: a 4-byte little-endian length, then the body.
Bytes framed(const Bytes& body) {
  Bytes out;
  auto n = static_cast<std::uint32_t>(body.size());
  // The lowest byte goes first whatever the machine's own byte order: a body of 37 bytes gives
  // 0x25, 0x00, 0x00, 0x00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(WireRequests, FirstRequestUnderTheDefaultBudget) {
  // Changing a default in `ExecutionLimits` changes these bytes and the lengths around them.
  // Varints hold their lowest seven bits first, so 0xc0 0x84 0x3d reads as 1000000.
  Bytes expected = {0x25, 0x00, 0x00, 0x00, 0x0a, 0x23, 0x0a, 0x05, 0x3c, 0x71, 0x6f,
                    0x72, 0x3e, 0x12, 0x10, 0x08, 0xc0, 0x84, 0x3d, 0x10, 0x80, 0x80,
                    0x80, 0x80, 0x01, 0x20, 0x80, 0x04, 0x28, 0x90, 0x4e, 0x2a, 0x06,
                    0x30, 0x2e, 0x30, 0x2e, 0x32, 0x32, 0x48, 0x02};
  EXPECT_EQ(framed(encode_configure_request(ExecutionLimits{})), expected);
}

TEST(WireRequests, RunLimitsKeepZeroValuesAndSaturateTheDuration) {
  ExecutionLimits zero;
  zero.duration = {0, 0};
  zero.max_memory_bytes = 0;
  zero.max_recursion_depth = 0;
  zero.max_os_calls = 0;
  Bytes body = encode_configure_request(zero);
  // Length 8 covers four fields of two bytes each. A zero limit has to be sent, since leaving it
  // out would not tell the worker that it is zero.
  Bytes limits = {0x12, 0x08, 0x08, 0x00, 0x10, 0x00, 0x20, 0x00, 0x28, 0x00};
  EXPECT_NE(std::search(body.begin(), body.end(), limits.begin(), limits.end()), body.end());
  EXPECT_EQ(duration_micros({~0ull, 999999999}), ~0ull);
  // 1500 nanoseconds are cut down to 1 microsecond, not rounded up to 2.
  EXPECT_EQ(duration_micros({2, 1500}), 2000001u);
}

TEST(WireRequests, AnswersAndReset) {
  EXPECT_EQ(
      framed(encode_call_reply_value(5, interp::plumo::None{})),
      (Bytes{0x0a, 0x00, 0x00, 0x00, 0x22, 0x08, 0x08, 0x05, 0x12, 0x04, 0x0a, 0x02, 0x12, 0x00}));
  EXPECT_EQ(encode_name_lookup_undefined(), (Bytes{0x2a, 0x02, 0x12, 0x00}));
  EXPECT_EQ(encode_reset_request(), (Bytes{0x4a, 0x00}));
  interp::RaisedException e(interp::ExcType::ValueError, "bad");
  // Inside the reply an exception is field 2 (0x12), whereas the value above is field 1 (0x0a).
  EXPECT_EQ(encode_call_reply_exception(1, e),
            (Bytes{0x22, 0x17, 0x08, 0x01, 0x12, 0x13, 0x12, 0x11, 0x0a, 0x0a, 'V', 'a', 'l',
                   'u',  'e',  'E',  'r',  'r',  'o',  'r',  0x12, 0x03, 'b',  'a', 'd'}));
}

TEST(WireRequests, RunPairsNamesWithValuesUpToTheShorterList) {
  std::vector<std::string> names = {"a", "b"};
  std::vector<interp::PlumoObject> values;
  // Only "a" has a value, so "b" is left out of the body. The int 1 is sent as 2 because signed
  // numbers are zigzag encoded.
  values.push_back(interp::plumo::Int{1});
  Bytes body = encode_run_request("x", names, values);
  EXPECT_EQ(body, (Bytes{0x1a, 0x0e, 0x0a, 0x01, 'x', 0x12, 0x07, 0x0a, 0x01, 'a', 0x12, 0x02, 0x28,
                         0x02, 0x18, 0x01}));
}

}  // namespace
}  // namespace qor::host
