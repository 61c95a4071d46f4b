// Fuzz target: the pending-artifact decoder on any file bytes, under the default limits and under
// small ones (the first byte picks; the rest is the file). A refusal is one of the artifact
// errors with its text; an artifact that decodes encodes to a file that decodes and encodes to
// the same bytes again. (The first encoding may differ from the input: paths are normalised as
// they are read, and the bytes after the result value inside its field are not examined.)

#include <string>
#include <vector>

#include "engine/artifact_fixtures.hpp"
#include "fuzz_target.hpp"
#include "qor/engine/engine.hpp"

QOR_FUZZ_TARGET(artifact) {
  using namespace qor::engine;
  if (size == 0) return 0;
  ArtifactLimits limits;
  if (data[0] & 1) {
    limits = {4096, 512, 512, 8, 8, 64, 64, 8};
  }
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto artifact = decode_pending_artifact(bytes, limits);
  if (!artifact) {
    if (artifact.error().display().empty()) qor::fuzz::fuzz_fail("an artifact refusal untold");
    return 0;
  }
  auto again = encode_pending_artifact(*artifact, limits);
  if (!again) qor::fuzz::fuzz_fail("a decoded artifact does not encode", again.error().display());
  auto back = decode_pending_artifact(*again, limits);
  if (!back) qor::fuzz::fuzz_fail("a re-encoded artifact does not decode", back.error().display());
  if (encode_pending_artifact(*back, limits) != again) {
    qor::fuzz::fuzz_fail("a re-encoded artifact does not encode back");
  }
  return 0;
}

QOR_FUZZ_SEEDS(artifact) {
  using namespace qor::engine::testing;
  auto seed = [](std::uint8_t selector, const std::vector<std::uint8_t>& file) {
    return std::string(1, static_cast<char>(selector)) + std::string(file.begin(), file.end());
  };
  std::vector<std::uint8_t> empty = encoded(empty_artifact());
  std::vector<std::uint8_t> full = encoded(full_artifact());
  return {{"empty", seed(0, empty)},
          {"full", seed(0, full)},
          {"full_small_limits", seed(1, full)},
          {"version_1", seed(0, as_version_1(empty, false))}};
}
