#pragma once
// One run of a sandboxed program in the calling process: the ten tools as its input functions,
// OS calls and tool calls answered from the transaction's overlay, print() collected into one
// text. The run ends in exactly one `RunOutcome` or one `InterpreterHostError`.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/config.hpp"
#include "qor/interpreter_host/host_error.hpp"
#include "qor/policy/policy.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::host {

// The seven run counters, in their fixed order.
struct EffectCounters {
  std::uint64_t os_calls = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t directory_entries = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t denied_accesses = 0;
  std::uint64_t result_bytes = 0;
  friend bool operator==(const EffectCounters&, const EffectCounters&) = default;
};

struct RunOutcome {
  std::string stdout_text;
  std::vector<policy::ProtectedAccess> denied_accesses;  // in the order they were refused
  interp::PlumoObject result;
  EffectCounters counters;
};

// The overlay is the transaction's; the run changes it through its OS and tool calls.
std::expected<RunOutcome, InterpreterHostError> run_in_process(std::string program_text,
                                                               vfs::Overlay& overlay,
                                                               const OsBridgeConfig& config);

struct ToolFunctions;
namespace detail {
// The same loop with the program's input functions given, so that tests can offer a function
// that is not a tool.
std::expected<RunOutcome, InterpreterHostError> run_with_inputs(std::string program_text,
                                                                ToolFunctions inputs,
                                                                vfs::Overlay& overlay,
                                                                const OsBridgeConfig& config);
}  // namespace detail

}  // namespace qor::host
