/*
 * Sends printed text to the destination held in a variant. Sinks are called directly, while the
 * other forms share one append path. There the collecting forms check their own limit, then the
 * run's memory bound, and only then store the text, so a refused write leaves the collected output
 * unchanged.
 */
#include "qor/interpreter/builtins/print_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/unicode/unicode.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Sticks at the maximum on overflow, so an enormous total still compares as over the limit instead
// of wrapping below it.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_add_overflow(a, b, &r) ? SIZE_MAX : r;
}

std::expected<void, PrintFailure> over_limit(std::size_t total, std::size_t limit) {
  return std::unexpected(
      PrintFailure{ExcType::MemoryError,
                   fmt::format("memory limit exceeded: {} bytes > {} bytes", total, limit)});
}

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    // An interrupted write has consumed nothing and is tried again with the same text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing standard output drops the text
    // A write may take only part of the text, so the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void PrintWriter::bound_collected(std::size_t bytes) {
  auto bound = [bytes](std::optional<std::size_t>& limit) {
    // The bound can lower a limit but not raise it: with 50 bytes, a limit of 100 becomes 50 and
    // one of 20 stays.
    if (!limit || *limit > bytes) limit = bytes;
  };
  if (auto* c = std::get_if<Collected>(&state_)) bound(c->limit);
  if (auto* ch = std::get_if<Chunks>(&state_)) bound(ch->limit);
}

// Growth is checked before it is counted, so a refused write adds nothing to the live total.
// Without a tracker nothing is counted.
std::expected<void, PrintFailure> PrintWriter::charge(std::size_t bytes) {
  if (!charged_) return {};
  if (auto ok = charged_->check_growth(bytes); !ok) {
    return over_limit(ok.error().requested, ok.error().limit);
  }
  charged_->add_live(bytes);
  return {};
}

std::expected<void, PrintFailure> PrintWriter::append(std::string_view text) {
  if (auto* c = std::get_if<Collected>(&state_)) {
    std::size_t total = saturating_add(c->text.size(), text.size());
    if (c->limit && total > *c->limit) return over_limit(total, *c->limit);
    QOR_TRY(charge(text.size()));
    c->text.append(text);
  } else if (auto* ch = std::get_if<Chunks>(&state_)) {
    std::size_t total = saturating_add(ch->total, text.size());
    if (ch->limit && total > *ch->limit) return over_limit(total, *ch->limit);
    QOR_TRY(charge(text.size()));
    // Consecutive writes with the same tag extend the last chunk instead of starting a new one.
    if (ch->chunks.empty() || ch->chunks.back().tag != kStdoutTag) {
      ch->chunks.push_back(Chunk{kStdoutTag, {}});
    }
    ch->chunks.back().text.append(text);
    ch->total = total;
  } else if (std::holds_alternative<Stdout>(state_)) {
    write_stdout(text);
  }
  return {};
}

std::expected<void, PrintFailure> PrintWriter::write_str(std::string_view text) {
  if (auto* sink = std::get_if<PrintSink>(&state_)) return sink->write_str(std::string(text));
  return append(text);
}

// A sink gets the code point itself. Elsewhere the character is encoded first, so limits count its
// UTF-8 bytes.
std::expected<void, PrintFailure> PrintWriter::write_char(char32_t c) {
  if (auto* sink = std::get_if<PrintSink>(&state_)) return sink->write_char(c);
  std::string utf8;
  unicode::append_utf8(utf8, c);
  return append(utf8);
}

const std::string* PrintWriter::collected_text() const {
  const auto* c = std::get_if<Collected>(&state_);
  return c ? &c->text : nullptr;
}

// The exchange leaves a definite empty string behind, so collecting can continue afterwards.
std::string PrintWriter::take_collected_text() {
  auto* c = std::get_if<Collected>(&state_);
  return c ? std::exchange(c->text, std::string()) : std::string();
}

const std::vector<PrintWriter::Chunk>* PrintWriter::collected_chunks() const {
  const auto* c = std::get_if<Chunks>(&state_);
  return c ? &c->chunks : nullptr;
}

}  // namespace qor::interp
