/*
 * Computes plain and tagged BLAKE3 digests and converts digests to and from hexadecimal. All
 * hashing goes through Hasher; TaggedHasher feeds its framing into one before any payload byte,
 * and the one-shot functions wrap these two classes. Transaction and approval digests pack their
 * fields in a fixed order into a stack buffer and hand it to tagged_digest. Field order, integer
 * byte order and framing are all part of the hashed bytes, so changing any of them changes the
 * resulting identities.
 */
#include "qor/vfs/digest.hpp"

#include <cstring>

#include "qor/fault.hpp"

namespace qor::vfs {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// The zero byte counts as part of the prefix, so the length 4 is passed explicitly rather than
// taken from a string.
constexpr std::uint8_t kPrefix[4] = {'q', 'o', 'r', 0};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Shifts instead of copying memory, so the bytes are the same on every host: 0x0102 gives 02 01
// and then six zeros.
void put_u64le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Digest Digest::from_span(std::span<const std::uint8_t, kSize> bytes) {
  std::array<std::uint8_t, kSize> copy;
  std::memcpy(copy.data(), bytes.data(), kSize);
  return Digest(copy);
}

std::string Digest::to_hex() const {
  std::string out;
  out.reserve(kHexSize);
  write_hex(out);
  return out;
}

void Digest::write_hex(std::string& out) const {
  for (std::uint8_t b : bytes_) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
}

std::optional<Digest> Digest::from_hex(std::string_view text) {
  if (text.size() != kHexSize) return std::nullopt;
  std::array<std::uint8_t, kSize> bytes;
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // Checked before the shift, because -1 marks a bad digit. For a good pair such as "a7", 10 <<
    // 4 | 7 gives 167.
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Digest(bytes);
}

Hasher::Hasher() { blake3_hasher_init(&state_); }

Hasher& Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Hasher& Hasher::update(std::string_view bytes) { return update(as_bytes(bytes)); }

Hasher& Hasher::update_u64le(std::uint64_t value) {
  std::uint8_t buf[8];
  put_u64le(buf, value);
  return update(std::span<const std::uint8_t>(buf, 8));
}

// BLAKE3 finalization leaves the state unchanged, so more input may follow and a later call covers
// all of it.
Digest Hasher::finalize() const {
  std::array<std::uint8_t, Digest::kSize> out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return Digest(out);
}

// The tag's length is hashed before the tag, so bytes cannot move between tag and payload and
// still give the same input.
TaggedHasher::TaggedHasher(std::string_view tag, std::uint64_t payload_length)
    : expected_(payload_length) {
  hasher_.update(std::span<const std::uint8_t>(kPrefix, 4));
  hasher_.update_u64le(tag.size());
  hasher_.update(tag);
  hasher_.update_u64le(payload_length);
}

TaggedHasher& TaggedHasher::update(std::span<const std::uint8_t> bytes) {
  fed_ += bytes.size();
  hasher_.update(bytes);
  return *this;
}

TaggedHasher& TaggedHasher::update(std::string_view bytes) { return update(as_bytes(bytes)); }

Digest TaggedHasher::finalize() const {
  // The announced length was hashed at construction and cannot be amended, so a short or long
  // payload has to fail here.
  if (fed_ != expected_) {
    throw InternalFault("tagged digest payload length mismatch");
  }
  return hasher_.finalize();
}

Digest blake3_digest(std::span<const std::uint8_t> bytes) {
  return Hasher().update(bytes).finalize();
}

Digest blake3_digest(std::string_view bytes) { return blake3_digest(as_bytes(bytes)); }

Digest tagged_digest(std::string_view tag, std::span<const std::uint8_t> payload) {
  return TaggedHasher(tag, payload.size()).update(payload).finalize();
}

Digest tagged_digest(std::string_view tag, std::string_view payload) {
  return tagged_digest(tag, as_bytes(payload));
}

TransactionId transaction_digest(const TransactionBinding& binding) {
  // Room for the largest payload: 7 * 32 = 224 bytes of digests, one presence byte and 32 for the
  // intent digest.
  std::uint8_t payload[257];
  const Digest* fields[] = {&binding.base_snapshot, &binding.diff,    &binding.read_set,
                            &binding.write_set,     &binding.program, &binding.policy,
                            &binding.runtime_config};
  std::size_t at = 0;
  for (const Digest* d : fields) {
    std::memcpy(payload + at, d->bytes().data(), Digest::kSize);
    at += Digest::kSize;
  }
  // The presence byte is written in both cases, so a binding without an intent digest ends at 224
  // + 1 = 225 bytes.
  payload[at++] = binding.intent_digest ? 1 : 0;
  if (binding.intent_digest) {
    std::memcpy(payload + at, binding.intent_digest->bytes().data(), Digest::kSize);
    at += Digest::kSize;
  }
  // Only the first `at` bytes are passed on; the rest of the buffer is uninitialised when there is
  // no intent digest.
  return tagged_digest(tags::kTransaction, std::span<const std::uint8_t>(payload, at));
}

Digest approval_digest(const TransactionId& transaction, const Digest& principal,
                       std::uint64_t issued_at_unix_ms, std::uint64_t expires_at_unix_ms) {
  std::uint8_t payload[80];
  std::memcpy(payload, transaction.bytes().data(), 32);
  std::memcpy(payload + 32, principal.bytes().data(), 32);
  put_u64le(payload + 64, issued_at_unix_ms);
  put_u64le(payload + 72, expires_at_unix_ms);
  return tagged_digest(tags::kApproval, std::span<const std::uint8_t>(payload, 80));
}

}  // namespace qor::vfs
