// The "QORPND02" encoder: the fields in file order into one writer capped at the total-bytes
// limit, stopping at the first failing field.

#include <limits>
#include <new>

#include "qor/engine/artifact.hpp"
#include "qor/engine/artifact_format.hpp"
#include "qor/engine/value_codec.hpp"
#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::engine {

// Both checks come before the buffer is touched, so a refused append leaves the earlier bytes as
// they were. A sum smaller than the current size means the 64-bit addition wrapped, and the error
// then reports the largest u64 as the size. With a maximum of 10 and 8 bytes held, 2 more are
// accepted, while 3 more are refused with 11 as the reported size.
std::expected<void, ArtifactError> ArtifactWriter::append(std::span<const std::uint8_t> bytes) {
  std::uint64_t needed = bytes_.size() + bytes.size();
  if (needed < bytes_.size() || needed > maximum_) {
    return std::unexpected(ArtifactError::limit_exceeded(
        "pending artifact",
        needed < bytes_.size() ? std::numeric_limits<std::uint64_t>::max() : needed, maximum_));
  }
  // Growth jumps to 4096 bytes for small buffers and doubles larger ones, but never passes the
  // maximum. A capacity of 4096 that needs 5000 becomes 8192, or 6000 if that is the maximum. The
  // clamp cannot fall below what is needed, because that was checked against the maximum above.
  if (bytes_.capacity() < needed) {
    std::uint64_t grown = bytes_.capacity() <= 2048 ? 4096 : 2 * std::uint64_t{bytes_.capacity()};
    std::uint64_t capacity = std::min(std::max(needed, grown), maximum_);
    // A reserve beyond max_size throws std::length_error, which the handler below does not catch,
    // so that case is turned into an error value first. The check also ensures that the cast to
    // size_t loses nothing.
    if (capacity > bytes_.max_size()) {
      return std::unexpected(ArtifactError::out_of_memory(capacity, "pending artifact", false));
    }
    try {
      bytes_.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc&) {
      return std::unexpected(ArtifactError::out_of_memory(capacity, "pending artifact", true));
    }
  }
  // The capacity already covers the new bytes, so this insert does not reallocate and needs no
  // handler of its own.
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

// Views the characters as bytes without copying them, so text goes through the same limit and
// growth rules as binary data.
std::expected<void, ArtifactError> ArtifactWriter::append(std::string_view bytes) {
  return append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

namespace {

using format::append_digest;
using format::append_metrics;
using format::append_optional_state;

// The maximum is inclusive: a value equal to it passes.
std::expected<void, ArtifactError> check_limit(std::string_view field, std::uint64_t actual,
                                               std::uint64_t maximum) {
  if (actual > maximum) {
    return std::unexpected(ArtifactError::limit_exceeded(std::string(field), actual, maximum));
  }
  return {};
}

// Field by field into one writer; `piece` is the scratch buffer of the field being written.
class Encoder {
 public:
  // The artifact and the limits are held by reference, so both must outlive the encoder.
  Encoder(const PendingArtifact& a, const ArtifactLimits& limits)
      : a_(a), limits_(limits), out_(limits.total_bytes) {}

  // The order of these calls is the file layout, so moving one changes the format. The buffer is
  // handed out only after the last step succeeds; on an error the partial bytes are dropped with
  // the encoder.
  std::expected<std::vector<std::uint8_t>, ArtifactError> run() {
    QOR_TRY(head());
    QOR_TRY(intent());
    start();
    append_metrics(piece_, a_.change_metrics);
    QOR_TRY(flush());
    QOR_TRY(effects());
    start();
    // The third byte records only whether there are receipt changes, not the changes themselves.
    piece_.push_back(a_.evidence_complete ? 1 : 0);
    piece_.push_back(a_.evidence_truncated ? 1 : 0);
    piece_.push_back(a_.receipt_changes.empty() ? 0 : 1);
    QOR_TRY(flush());
    QOR_TRY(decision());
    QOR_TRY(result());
    QOR_TRY(stdout_text());
    start();
    const host::EffectCounters& c = a_.counters;
    // The order in these braces is the order on disk. Seven counters and seven timings of 8 bytes
    // each make one 112-byte piece.
    for (std::uint64_t v : {c.os_calls, c.read_bytes, c.write_bytes, c.directory_entries,
                            c.output_bytes, c.denied_accesses, c.result_bytes}) {
      vfs::append_u64le(piece_, v);
    }
    const StageTimings& t = a_.timings;
    for (std::uint64_t v :
         {t.snapshot, t.execute, t.diff, t.policy, t.bind_and_store, t.commit, t.total}) {
      vfs::append_u64le(piece_, v);
    }
    QOR_TRY(flush());
    QOR_TRY(diff());
    QOR_TRY(read_dependencies());
    QOR_TRY(write_dependencies());
    return out_.take();
  }

 private:
  // Needed before each new piece, because flush leaves the scratch buffer filled and its bytes
  // would otherwise be written a second time.
  void start() { piece_.clear(); }
  std::expected<void, ArtifactError> flush() { return out_.append(piece_); }

  // Adds to the current piece only, so the caller does the start and the flush around it. The
  // length is checked before any byte of the path is added.
  std::expected<void, ArtifactError> path(const vfs::VPath& p) {
    QOR_TRY(check_limit("path", p.size(), limits_.path_bytes));
    vfs::append_u64le(piece_, p.size());
    piece_.append(p.str());
    return {};
  }

  std::expected<void, ArtifactError> head() {
    const vfs::TransactionBinding& b = a_.binding;
    start();
    piece_.append(format::kMagicV2);
    // The digests have a fixed size and carry no length, so their position alone identifies them.
    // With the 8-byte magic and the flag, the head takes 233 bytes without an intent digest and
    // 265 with one.
    for (const vfs::Digest* d : {&b.base_snapshot, &b.diff, &b.read_set, &b.write_set, &b.program,
                                 &b.policy, &b.runtime_config}) {
      append_digest(piece_, *d);
    }
    piece_.push_back(b.intent_digest ? 1 : 0);
    if (b.intent_digest) append_digest(piece_, *b.intent_digest);
    return flush();
  }

  std::expected<void, ArtifactError> intent() {
    start();
    // An absent intent is a single 0 byte, while an empty one is a 1 followed by a zero length, so
    // the two stay distinct.
    if (!a_.intent) {
      piece_.push_back(0);
      return flush();
    }
    QOR_TRY(check_limit("intent", a_.intent->size(), limits_.intent_bytes));
    piece_.push_back(1);
    vfs::append_u64le(piece_, a_.intent->size());
    // The flag and length must go out first, because the text is passed straight to the writer
    // without a copy in the scratch buffer.
    QOR_TRY(flush());
    return out_.append(*a_.intent);
  }

  // Writes the count, then flushes one record per effect, so the scratch buffer holds a single
  // record at a time and the total limit is tested after each.
  std::expected<void, ArtifactError> effects() {
    QOR_TRY(check_limit("review effects", a_.effects.size(), limits_.effects));
    start();
    vfs::append_u64le(piece_, a_.effects.size());
    QOR_TRY(flush());
    for (const vfs::Effect& e : a_.effects) {
      const vfs::EffectOperation& op = e.operation;
      start();
      vfs::append_u64le(piece_, e.sequence);
      // Origin and kind are stored as their enumerator value plus one, so an enumerator of 0 is
      // written as 1. Reordering either enum would therefore change the file bytes.
      piece_.push_back(static_cast<char>(static_cast<std::uint8_t>(e.origin) + 1));
      piece_.push_back(static_cast<char>(static_cast<std::uint8_t>(op.kind) + 1));
      QOR_TRY(path(op.path));
      using K = vfs::EffectOperation::Kind;
      // The fields after the path have no length of their own; the kind byte tells a reader which
      // ones follow. Only a metadata read may lack its state, which is then written as a 0 flag;
      // the other kinds insist on their fields.
      switch (op.kind) {
        case K::MetadataRead:
          append_optional_state(piece_, op.observed);
          break;
        case K::ContentRead:
        case K::DirectoryRead:
          append_digest(piece_, required(op.digest));
          break;
        case K::Create:
          required(op.after).encode(piece_);
          break;
        case K::ModifyContent:
          required(op.before).encode(piece_);
          required(op.after).encode(piece_);
          break;
        case K::Delete:
          required(op.before).encode(piece_);
          break;
        case K::Rename:
          // The target path passes the same length check as the source and stands before the two
          // node states.
          QOR_TRY(path(required(op.to)));
          required(op.before).encode(piece_);
          required(op.after).encode(piece_);
          break;
      }
      QOR_TRY(flush());
    }
    return {};
  }

  std::expected<void, ArtifactError> decision() {
    const ArtifactDecision& d = a_.decision;
    start();
    switch (d.kind) {
      case policy::DecisionKind::Denied:
        return std::unexpected(ArtifactError::unsupported("denied transactions cannot be pending"));
      case policy::DecisionKind::AutoApproved:
        piece_.push_back(format::kDecisionAutoApproved);
        break;
      case policy::DecisionKind::PendingApproval:
        // Only a pending approval carries details. With two risk flags the piece is 1 + 66 + 8 + 2
        // + 32 = 109 bytes; an automatic approval is just its one kind byte.
        piece_.push_back(format::kDecisionPendingApproval);
        append_metrics(piece_, d.metrics);
        vfs::append_u64le(piece_, d.risk_flags.size());
        for (policy::RiskFlag f : d.risk_flags) {
          piece_.push_back(static_cast<char>(static_cast<std::uint8_t>(f) + 1));
        }
        append_digest(piece_, d.policy_digest);
        break;
    }
    return flush();
  }

  // Sized first, so that an oversized value is refused before anything is allocated, then
  // encoded into a buffer of exactly that size.
  std::expected<void, ArtifactError> result() {
    auto size = result_value_size(a_.result);
    if (!size) return std::unexpected(ArtifactError::result_value("size", size.error().message));
    QOR_TRY(check_limit("result value", *size, limits_.result_bytes));
    std::vector<std::uint8_t> buffer;
    if (*size > buffer.max_size()) {
      return std::unexpected(ArtifactError::out_of_memory(*size, "result value", false));
    }
    try {
      buffer.resize(static_cast<std::size_t>(*size));
    } catch (const std::bad_alloc&) {
      return std::unexpected(ArtifactError::out_of_memory(*size, "result value", true));
    }
    auto written = encode_result_value(a_.result, buffer);
    if (!written) {
      return std::unexpected(ArtifactError::result_value("encode", written.error().message));
    }
    start();
    vfs::append_u64le(piece_, buffer.size());
    QOR_TRY(flush());
    return out_.append(buffer);
  }

  // There is no presence flag here, so empty output is written as a zero length alone.
  std::expected<void, ArtifactError> stdout_text() {
    QOR_TRY(check_limit("stdout", a_.stdout_text.size(), limits_.stdout_bytes));
    start();
    vfs::append_u64le(piece_, a_.stdout_text.size());
    QOR_TRY(flush());
    return out_.append(a_.stdout_text);
  }

  std::expected<void, ArtifactError> diff() {
    const auto& changes = a_.diff.changes;
    QOR_TRY(check_limit("diff entries", changes.size(), limits_.diff_entries));
    start();
    vfs::append_u64le(piece_, changes.size());
    QOR_TRY(flush());
    for (const vfs::CanonicalChange& c : changes) {
      start();
      QOR_TRY(path(c.path));
      append_optional_state(piece_, c.before);
      append_optional_state(piece_, c.after);
      // The kind follows the two states here, whereas an effect record has its kind ahead of the
      // path.
      piece_.push_back(static_cast<char>(static_cast<std::uint8_t>(c.kind) + 1));
      QOR_TRY(flush());
    }
    return {};
  }

  // The count and entries written here are the same bytes that read_set_digest hashes, because
  // both use append_read_entry. A change to the entry layout thus alters the file and the digest
  // together.
  std::expected<void, ArtifactError> read_dependencies() {
    QOR_TRY(check_limit("read dependencies", a_.read_set.size(), limits_.dependencies));
    start();
    vfs::append_u64le(piece_, a_.read_set.size());
    QOR_TRY(flush());
    for (const auto& [p, dep] : a_.read_set) {
      // append_read_entry does not check lengths, so the path limit has to be applied before
      // calling it.
      QOR_TRY(check_limit("path", p.size(), limits_.path_bytes));
      start();
      append_read_entry(piece_, p, dep);
      QOR_TRY(flush());
    }
    return {};
  }

  // The dependency limit applies to each set separately: with a limit of 100, an artifact may hold
  // 100 reads and 100 writes.
  std::expected<void, ArtifactError> write_dependencies() {
    QOR_TRY(check_limit("write dependencies", a_.write_set.size(), limits_.dependencies));
    start();
    vfs::append_u64le(piece_, a_.write_set.size());
    QOR_TRY(flush());
    for (const auto& [p, precondition] : a_.write_set) {
      QOR_TRY(check_limit("path", p.size(), limits_.path_bytes));
      start();
      append_write_entry(piece_, p, precondition);
      QOR_TRY(flush());
    }
    return {};
  }

  // A missing field means the effect record itself is inconsistent, so it leaves the encoder as an
  // exception and not as an ArtifactError. The returned reference points into the artifact.
  template <class T>
  static const T& required(const std::optional<T>& v) {
    if (!v) throw InternalFault("effect record lacks a field its operation carries");
    return *v;
  }

  const PendingArtifact& a_;
  const ArtifactLimits& limits_;
  ArtifactWriter out_;
  std::string piece_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, ArtifactError> encode_pending_artifact(
    const PendingArtifact& artifact, const ArtifactLimits& limits) {
  return Encoder(artifact, limits).run();
}

}  // namespace qor::engine
