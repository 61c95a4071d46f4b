#pragma once
// One fuzz target: `QOR_FUZZ_TARGET(name) { ... }` defines the body that takes one input. In a
// libFuzzer executable (QOR_FUZZ_ENGINE) the body is the engine's entry point; in the replay
// executable of the normal build it is registered under its name, so that one program replays
// the seeds and regression inputs of every target.
//
// A target's oracle is the process itself: a crash, a sanitizer report, an escaping C++
// exception (std::terminate) or a `fuzz_fail` ends it, and the engine keeps the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::fuzz {

using TargetBody = int (*)(const std::uint8_t* data, std::size_t size);

// Adds a target to the replay executable's table; gives true so that it can initialise a static.
bool register_target(const char* name, TargetBody body);

// Named seed inputs that a target makes with the code that writes its format, for the formats
// no script can write; `qor-fuzz-replay TARGET --write-seeds DIR` writes them out.
using Seeds = std::vector<std::pair<std::string, std::string>>;
bool register_seeds(const char* name, Seeds (*make)());

// Reports a broken oracle with its detail on standard error and aborts.
[[noreturn]] void fuzz_fail(std::string_view what, std::string_view detail = {});

// The input split at its first byte of `separator` (0xff never occurs in UTF-8): the part before
// it, and the rest after it (empty when there is none).
struct Split {
  std::string_view head;
  std::span<const std::uint8_t> rest;
};
Split split_at(std::span<const std::uint8_t> input, std::uint8_t separator = 0xff);

// The input read as pieces, each a length byte and that many bytes (the last one cut short at the
// end of the input).
std::vector<std::string_view> length_prefixed(std::string_view input);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qor::fuzz

#define QOR_FUZZ_BODY_NAME(name) qor_fuzz_body_##name
#ifdef QOR_FUZZ_ENGINE
#define QOR_FUZZ_TARGET(name)                                                         \
  static int QOR_FUZZ_BODY_NAME(name)(const std::uint8_t* data, std::size_t size);    \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return QOR_FUZZ_BODY_NAME(name)(data, size);                                      \
  }                                                                                   \
  static int QOR_FUZZ_BODY_NAME(name)(const std::uint8_t* data, std::size_t size)
#else
#define QOR_FUZZ_TARGET(name)                                                      \
  static int QOR_FUZZ_BODY_NAME(name)(const std::uint8_t* data, std::size_t size); \
  [[maybe_unused]] static const bool qor_fuzz_registered_##name =                  \
      ::qor::fuzz::register_target(#name, QOR_FUZZ_BODY_NAME(name));               \
  static int QOR_FUZZ_BODY_NAME(name)(const std::uint8_t* data, std::size_t size)
#endif

// `QOR_FUZZ_SEEDS(name) { return {{"seed", bytes}}; }` defines a target's seed maker.
#ifdef QOR_FUZZ_ENGINE
#define QOR_FUZZ_SEEDS(name) [[maybe_unused]] static ::qor::fuzz::Seeds qor_fuzz_seeds_##name()
#else
#define QOR_FUZZ_SEEDS(name)                                            \
  static ::qor::fuzz::Seeds qor_fuzz_seeds_##name();                    \
  [[maybe_unused]] static const bool qor_fuzz_seeds_registered_##name = \
      ::qor::fuzz::register_seeds(#name, qor_fuzz_seeds_##name);        \
  static ::qor::fuzz::Seeds qor_fuzz_seeds_##name()
#endif

namespace qor::fuzz {
// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);
}  // namespace qor::fuzz
