#pragma once
// 32-byte BLAKE3 digests: the identity of every content blob and every structured record.
//
// A plain digest is the standard unkeyed BLAKE3 hash of some bytes. A tagged digest hashes a
// payload under a versioned domain framing, so that two record kinds can never share an identity:
//
//   "qor\0" | u64le len(tag) | tag | u64le len(payload) | payload

#include <blake3.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor::vfs {

class Digest {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kHexSize = 64;

  constexpr Digest() = default;  // all zero bytes; an absent digest is std::optional<Digest>
  explicit Digest(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  static Digest from_span(std::span<const std::uint8_t, kSize> bytes);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  std::span<const std::uint8_t, kSize> span() const { return bytes_; }

  // 64 lowercase hexadecimal digits, byte 0 first, high nibble first.
  std::string to_hex() const;
  // Appends the 64 digits to `out`.
  void write_hex(std::string& out) const;
  // Parses exactly 64 hexadecimal digits (either case); anything else gives no value.
  static std::optional<Digest> from_hex(std::string_view text);

  friend auto operator<=>(const Digest&, const Digest&) = default;
  friend bool operator==(const Digest&, const Digest&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// Incremental BLAKE3 hasher, fed piece by piece.
class Hasher {
 public:
  Hasher();
  Hasher& update(std::span<const std::uint8_t> bytes);
  Hasher& update(std::string_view bytes);
  Hasher& update_u64le(std::uint64_t value);
  Digest finalize() const;

 private:
  blake3_hasher state_;
};

// Feeds the tagged framing into a hasher: prefix and tag on construction, then the payload
// length (which must be known up front) and any number of payload pieces whose sizes add up to it.
class TaggedHasher {
 public:
  TaggedHasher(std::string_view tag, std::uint64_t payload_length);
  TaggedHasher& update(std::span<const std::uint8_t> bytes);
  TaggedHasher& update(std::string_view bytes);
  // Throws InternalFault when the pieces fed do not add up to the announced payload length.
  Digest finalize() const;

 private:
  Hasher hasher_;
  std::uint64_t expected_;
  std::uint64_t fed_ = 0;
};

Digest blake3_digest(std::span<const std::uint8_t> bytes);
Digest blake3_digest(std::string_view bytes);
Digest tagged_digest(std::string_view tag, std::span<const std::uint8_t> payload);
Digest tagged_digest(std::string_view tag, std::string_view payload);

// The versioned tags of the identity records.
namespace tags {
inline constexpr std::string_view kSnapshot = "snapshot-v1";
inline constexpr std::string_view kDirectory = "directory-v1";
inline constexpr std::string_view kDiff = "diff-v1";
inline constexpr std::string_view kTransaction = "transaction-v1";
inline constexpr std::string_view kApproval = "approval-v1";
inline constexpr std::string_view kPolicy = "policy-v1";
inline constexpr std::string_view kPrincipal = "principal-v1";
inline constexpr std::string_view kProgram = "program-v1";
inline constexpr std::string_view kIntent = "intent-v1";
inline constexpr std::string_view kReadSet = "read-set-v1";
inline constexpr std::string_view kWriteSet = "write-set-v1";
inline constexpr std::string_view kRuntimeConfig = "runtime-config-v1";
inline constexpr std::string_view kHook = "hook-v1";
inline constexpr std::string_view kRequestEvent = "request-event-v1";
}  // namespace tags

using TransactionId = Digest;

// The seven digests a transaction is bound to, and the digest of its intent text when it has one.
struct TransactionBinding {
  Digest base_snapshot;
  Digest diff;
  Digest read_set;
  Digest write_set;
  Digest program;
  Digest policy;
  Digest runtime_config;
  std::optional<Digest> intent_digest;

  friend bool operator==(const TransactionBinding&, const TransactionBinding&) = default;
};

// The "transaction-v1" digest of a binding: a 225-byte payload, 257 with an intent digest.
TransactionId transaction_digest(const TransactionBinding& binding);

// The "approval-v1" digest of one approval grant (80-byte payload).
Digest approval_digest(const TransactionId& transaction, const Digest& principal,
                       std::uint64_t issued_at_unix_ms, std::uint64_t expires_at_unix_ms);

}  // namespace qor::vfs
