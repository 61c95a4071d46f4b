#pragma once
// The text sinks the repr writers append to: a plain growable text that never fails, and the
// `BoundedWriter`, which holds a byte budget and cuts the text at a character boundary when the
// budget runs out.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::interp {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // Appends `text`; false when the sink refused (some or all of) it.
  virtual bool write_str(std::string_view text) = 0;
  // Appends one character as UTF-8.
  bool write_char(char32_t cp);
  template <class... Args>
  bool write_fmt(fmt::format_string<Args...> f, Args&&... args) {
    return write_str(fmt::format(f, std::forward<Args>(args)...));
  }
};

// An unbounded text.
class PlainSink final : public TextSink {
 public:
  explicit PlainSink(std::string& out) : out_(out) {}
  bool write_str(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

// A text with a byte budget. A write that does not fit appends the longest prefix of it that
// fits and ends on a character boundary, marks the writer truncated and fails; from then on
// every write fails.
class BoundedWriter final : public TextSink {
 public:
  explicit BoundedWriter(std::size_t budget) : remaining_(budget) {}
  bool write_str(std::string_view text) override;

  const std::string& buffer() const { return buffer_; }
  std::string take_buffer() { return std::move(buffer_); }
  std::size_t remaining() const { return remaining_; }
  bool truncated() const { return truncated_; }

 private:
  std::string buffer_;
  std::size_t remaining_;
  bool truncated_ = false;
};

// The length of the longest prefix of `text` of at most `limit` bytes that does not split a
// UTF-8 sequence.
std::size_t utf8_prefix_at_boundary(std::string_view text, std::size_t limit);

}  // namespace qor::interp
