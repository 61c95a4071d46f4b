#pragma once
// The host's requests to a worker (`WorkerRequest` bodies, without the frame's length prefix):
//   1 Configure {1 script_name, 2 RunLimits {1 max_duration_micros, 2 max_memory_bytes,
//                4 max_recursion_depth, 5 max_suspensions: optional uint64}, 5 version, 9 = 2}
//   3 Run {1 code, 2 repeated RunInput {1 name, 2 PlumoObject value}, 3 = true}
//   4 CallReply {1 call_id, 2 CallResult {1 PlumoObject value | 2 RaisedException}}
//   5 NameLookupReply {2 undefined {}}     9 Reset {}

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/budget.hpp"

namespace qor::host {

inline constexpr std::string_view kWorkerScriptName = "<qor>";
inline constexpr std::string_view kWorkerInterpreterVersion = "0.0.22";

// The budget's maximum duration in microseconds, saturating at the largest uint64.
std::uint64_t duration_micros(const Duration& d);

std::vector<std::uint8_t> encode_configure_request(const ExecutionLimits& limits);
// Input names pair with input values in order; the shorter list decides the count.
std::vector<std::uint8_t> encode_run_request(std::string_view code,
                                             std::span<const std::string> input_names,
                                             std::span<const interp::PlumoObject> input_values);
// The answer to one call: its returned value, or the exception it raised.
std::vector<std::uint8_t> encode_call_reply_value(std::uint32_t call_id,
                                                  const interp::PlumoObject& value);
std::vector<std::uint8_t> encode_call_reply_exception(std::uint32_t call_id,
                                                      const interp::RaisedException& exception);
// No name is known to the host: arm 2, `undefined`.
std::vector<std::uint8_t> encode_name_lookup_undefined();
std::vector<std::uint8_t> encode_reset_request();

}  // namespace qor::host
