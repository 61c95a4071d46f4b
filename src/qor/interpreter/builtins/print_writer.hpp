#pragma once
// Where a run's print() output goes, chosen by the embedder: dropped, written to the process's
// standard output, collected as one text or as tagged chunks (each with an optional byte
// limit), or handed to a host sink.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

class ResourceTracker;

// A failed write: print() raises it as an ordinary exception of this kind and message.
struct PrintFailure {
  ExcType kind = ExcType::MemoryError;
  std::string message;
};

// The host sink of the callback form; each operation may fail with the host's exception.
struct PrintSink {
  std::function<std::expected<void, PrintFailure>(std::string)> write_str;
  std::function<std::expected<void, PrintFailure>(char32_t)> write_char;
};

class PrintWriter {
 public:
  static constexpr uint8_t kStdoutTag = 0;
  struct Chunk {
    uint8_t tag;
    std::string text;
  };

  static PrintWriter discard() { return PrintWriter(Discard{}); }
  static PrintWriter standard_output() { return PrintWriter(Stdout{}); }
  static PrintWriter collect_text(std::optional<std::size_t> limit = std::nullopt) {
    return PrintWriter(Collected{{}, limit});
  }
  static PrintWriter collect_chunks(std::optional<std::size_t> limit = std::nullopt) {
    return PrintWriter(Chunks{{}, limit});
  }
  static PrintWriter callback(PrintSink sink) { return PrintWriter(std::move(sink)); }

  // Writes a text; beyond the limit nothing is appended and the MemoryError
  // "memory limit exceeded: {total} bytes > {limit} bytes" is returned.
  std::expected<void, PrintFailure> write_str(std::string_view text);
  // Writes one character (print() passes its separator and terminator this way).
  std::expected<void, PrintFailure> write_char(char32_t c);

  // Bounds what the two collecting forms keep by `bytes` (the run's memory bound), below any
  // limit the embedder gave: collected text is memory the run holds, so it can never grow past
  // what the run may allocate.
  void bound_collected(std::size_t bytes);
  // While set, what the two collecting forms keep is also counted in the live total of the run
  // that `tracker` belongs to, and a write that would take that total past the run's memory
  // bound fails with the limit failure (that total, then the bound). The run steps set it for
  // the length of a step and clear it (nullptr) after.
  void charge_to(ResourceTracker* tracker) { charged_ = tracker; }

  // The collected output of the two collecting forms.
  const std::string* collected_text() const;
  const std::vector<Chunk>* collected_chunks() const;
  // Moves the collected text out (empty for the other forms); the writer keeps an empty text.
  std::string take_collected_text();

 private:
  struct Discard {};
  struct Stdout {};
  struct Collected {
    std::string text;
    std::optional<std::size_t> limit;
  };
  struct Chunks {
    std::vector<Chunk> chunks;
    std::optional<std::size_t> limit;
    std::size_t total = 0;
  };
  using State = std::variant<Discard, Stdout, Collected, Chunks, PrintSink>;
  explicit PrintWriter(State s) : state_(std::move(s)) {}
  std::expected<void, PrintFailure> append(std::string_view text);
  // Counts `bytes` more kept text in the charged run, or the limit failure.
  std::expected<void, PrintFailure> charge(std::size_t bytes);

  State state_;
  ResourceTracker* charged_ = nullptr;
};

}  // namespace qor::interp
