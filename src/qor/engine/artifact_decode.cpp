// The pending-artifact decoder: reads "QORPND02" and "QORPND01" bytes in file order, refuses the
// first thing that is not exactly such a file, and re-derives the diff, read-set and write-set
// digests, which must equal the binding at the head of the file.
//
// Offsets of a corrupt file: a field that does not fit is reported where it starts; a byte whose
// value is not allowed (a tag, a flag) just after that byte; the other checks say where.

#include <algorithm>
#include <cstring>

#include "qor/engine/artifact.hpp"
#include "qor/engine/artifact_format.hpp"
#include "qor/engine/value_codec.hpp"
#include "qor/try.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

namespace {

using Result = std::expected<void, ArtifactError>;
template <class T>
using Expected = std::expected<T, ArtifactError>;

std::unexpected<ArtifactError> corrupt(std::uint64_t offset, std::string_view reason) {
  return std::unexpected(ArtifactError::corrupt(offset, std::string(reason)));
}

std::unexpected<ArtifactError> limit(std::string_view field, std::uint64_t actual,
                                     std::uint64_t maximum) {
  return std::unexpected(ArtifactError::limit_exceeded(std::string(field), actual, maximum));
}

// The smallest encoded record of each counted list: what a count can be checked against before
// anything is reserved for it.
constexpr std::uint64_t kMinDiffEntryBytes = 8 + 1 + 1 + 1;

// A forward-only cursor over bytes it does not own, so the buffer must outlive it and the spans it
// hands out. Only take() moves pos_, and only after its checks, so pos_ stays within the buffer
// and remaining() cannot wrap below zero.
class ArtifactReader {
 public:
  explicit ArtifactReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t size() const { return bytes_.size(); }
  std::uint64_t remaining() const { return bytes_.size() - pos_; }

  // A failed take leaves the position unchanged, which is why a field that does not fit is
  // reported at its own start.
  Expected<std::span<const std::uint8_t>> take(std::uint64_t n) {
    std::uint64_t end;
    // The length may come straight from the file. At position 8, a length of 2^64 - 1 would wrap
    // the end to 7 and pass the size test below, so overflow is tested first.
    if (__builtin_add_overflow(pos_, n, &end)) return corrupt(pos_, "artifact offset overflow");
    if (end > bytes_.size()) return corrupt(pos_, "truncated pending artifact");
    auto out = bytes_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ = end;
    return out;
  }

  Expected<std::uint8_t> u8() { return QOR_TRY(take(1))[0]; }
  // Byte i is shifted left by 8 * i, so the bytes 34 12 read as 0x1234. The width must not exceed
  // 8, the size of the accumulator.
  Expected<std::uint64_t> le(std::size_t width) {
    auto b = QOR_TRY(take(width));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
  }
  Expected<std::uint64_t> u64() { return le(8); }
  Expected<std::uint32_t> u32() { return static_cast<std::uint32_t>(QOR_TRY(le(4))); }
  Expected<std::uint16_t> u16() { return static_cast<std::uint16_t>(QOR_TRY(le(2))); }
  // Shifts in the highest byte first, in unsigned arithmetic, and converts to signed at the end;
  // sixteen ff bytes therefore give -1.
  Expected<__int128> i128() {
    auto b = QOR_TRY(take(16));
    unsigned __int128 v = 0;
    for (int i = 15; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
    return static_cast<__int128>(v);
  }
  Expected<vfs::Digest> digest() {
    auto b = QOR_TRY(take(vfs::Digest::kSize));
    return vfs::Digest::from_span(b.first<vfs::Digest::kSize>());
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// Decodes one file. The helpers share the cursor in_ and each reads from where the last one
// stopped, so the order of calls is the file layout: swapping two reads changes the format. A
// decoder has used up its input after one run().
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, const ArtifactLimits& limits)
      : in_(bytes), limits_(limits) {}

  Expected<PendingArtifact> run() {
    PendingArtifact a;
    if (in_.size() < 8) return corrupt(0, "truncated pending artifact");
    auto magic = QOR_TRY(in_.take(8));
    std::string_view text(reinterpret_cast<const char*>(magic.data()), magic.size());
    // Both headers go through the same code below; v2 switches on the fields that only the newer
    // layout has.
    bool v2 = text == format::kMagicV2;
    if (!v2 && text != format::kMagicV1) return corrupt(8, "invalid pending-artifact header");

    vfs::TransactionBinding& b = a.binding;
    // The pointers are listed in file order, which is what assigns each 32-byte digest to its
    // field.
    for (vfs::Digest* d : {&b.base_snapshot, &b.diff, &b.read_set, &b.write_set, &b.program,
                           &b.policy, &b.runtime_config}) {
      *d = QOR_TRY(in_.digest());
    }
    b.intent_digest = QOR_TRY(optional_digest());

    // For the older layout this block is skipped, which leaves the intent absent, the effect log
    // empty and both evidence flags false.
    if (v2) {
      std::uint8_t tag = QOR_TRY(in_.u8());
      if (tag == 1) {
        a.intent = QOR_TRY(string("intent", limits_.intent_bytes));
      } else if (tag != 0) {
        return corrupt(in_.position(), "unknown optional-intent tag");
      }
      a.change_metrics = QOR_TRY(metrics());
      QOR_TRY(effects(a.effects));
      a.evidence_complete = QOR_TRY(flag("evidence-complete"));
      a.evidence_truncated = QOR_TRY(flag("evidence-truncated"));
    }

    // The detail byte comes well before the diff, so it is only checked and kept here; it takes
    // effect once the diff has been decoded.
    std::uint8_t detail = QOR_TRY(in_.u8());
    if (detail > 1) return corrupt(in_.position(), "invalid receipt-detail tag");
    a.decision = QOR_TRY(decision());
    // The older layout holds change metrics only inside a pending decision, so they are copied
    // from there. An auto-approved file of that layout keeps default metrics.
    if (!v2 && a.decision.kind == policy::DecisionKind::PendingApproval) {
      a.change_metrics = a.decision.metrics;
    }

    std::uint64_t result_length = QOR_TRY(in_.u64());
    // Checked before the bytes are taken, so an oversized length is reported as a limit failure
    // even when the file is also too short.
    if (result_length > limits_.result_bytes) {
      return limit("result value", result_length, limits_.result_bytes);
    }
    auto result_bytes = QOR_TRY(in_.take(result_length));
    auto value = decode_result_value(result_bytes);
    if (!value)
      return std::unexpected(ArtifactError::result_value("decode", value.error().message));
    a.result = std::move(*value);

    a.stdout_text = QOR_TRY(string("stdout", limits_.stdout_bytes, true));
    host::EffectCounters& c = a.counters;
    for (std::uint64_t* v : {&c.os_calls, &c.read_bytes, &c.write_bytes, &c.directory_entries,
                             &c.output_bytes, &c.denied_accesses, &c.result_bytes}) {
      *v = QOR_TRY(in_.u64());
    }
    StageTimings& t = a.timings;
    for (std::uint64_t* v :
         {&t.snapshot, &t.execute, &t.diff, &t.policy, &t.bind_and_store, &t.commit, &t.total}) {
      *v = QOR_TRY(in_.u64());
    }

    a.diff = QOR_TRY(diff());
    QOR_TRY(read_set(a.read_set));
    QOR_TRY(write_set(a.write_set));
    // The write set is the last field, so the cursor must now stand exactly at the end; even one
    // extra byte is refused.
    if (in_.position() != in_.size()) {
      return corrupt(in_.position(), "trailing pending-artifact bytes");
    }

    // The comparison has to wait until here because the diff and both dependency sets are the last
    // things in the file, while the digests they must match were read from its head.
    if (a.diff.digest != b.diff || read_set_digest(a.read_set) != b.read_set ||
        write_set_digest(a.write_set) != b.write_set) {
      return std::unexpected(ArtifactError::binding_mismatch());
    }
    // The change list is not stored a second time: the file holds only the detail byte, and a full
    // receipt gets a copy of the decoded diff.
    if (detail == 1) a.receipt_changes = a.diff.changes;
    // The state is not in the file either, so it is derived from the decision; a state the
    // transaction reached later has to come from elsewhere.
    a.state = a.decision.kind == policy::DecisionKind::PendingApproval
                  ? store::TransactionState::PendingApproval
                  : store::TransactionState::AutoApproved;
    return a;
  }

 private:
  // Accepts only 0 and 1: a byte of 2 is an error, not true. The reason becomes the text of that
  // error.
  Expected<bool> flag(std::string_view reason) {
    std::uint8_t v = QOR_TRY(in_.u8());
    if (v > 1) return corrupt(in_.position(), reason);
    return v == 1;
  }

  Expected<std::optional<vfs::Digest>> optional_digest() {
    std::uint8_t tag = QOR_TRY(in_.u8());
    if (tag == 0) return std::optional<vfs::Digest>();
    if (tag != 1) return corrupt(in_.position(), "unknown optional-digest tag");
    return std::optional<vfs::Digest>(QOR_TRY(in_.digest()));
  }

  // The length is checked against its limit before the bytes are looked at, so a forged length
  // is reported as too long even when the file is shorter.
  // `surrogates`: the field is the program's own text (its output), which may hold lone
  // surrogates as a Python str may.
  Expected<std::string> string(std::string_view field, std::uint64_t maximum,
                               bool surrogates = false) {
    std::uint64_t length = QOR_TRY(in_.u64());
    if (length > maximum) return limit(field, length, maximum);
    auto bytes = QOR_TRY(in_.take(length));
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!vfs::is_valid_utf8(text, surrogates)) {
      // The string has already been taken, so the offset reported is the one just past its last
      // byte.
      return corrupt(in_.position(), "artifact string is not UTF-8");
    }
    return text;
  }

  // Two separate refusals: a path over the length limit is a limit failure, while one that fits
  // but does not parse is corruption, reported just past the text.
  Expected<vfs::VPath> path() {
    std::string text = QOR_TRY(string("path", limits_.path_bytes));
    auto parsed = vfs::VPath::parse(text);
    if (!parsed) return corrupt(in_.position(), "artifact path is invalid");
    return std::move(*parsed);
  }

  // Reads 66 bytes: six u64 values (48), a u16 ratio (2) and two more u64 values (16). The
  // effect-level metrics and those of a pending decision share this layout.
  Expected<policy::ChangeMetrics> metrics() {
    policy::ChangeMetrics m;
    for (std::uint64_t* v : {&m.touched_paths, &m.created_paths, &m.modified_paths,
                             &m.deleted_paths, &m.renamed_paths, &m.changed_bytes}) {
      *v = QOR_TRY(in_.u64());
    }
    m.delete_ratio_bps = QOR_TRY(in_.u16());
    m.executable_changes = QOR_TRY(in_.u64());
    m.symlink_changes = QOR_TRY(in_.u64());
    return m;
  }

  Expected<vfs::FileStamp> file_stamp() {
    vfs::FileStamp s;
    std::uint8_t kind = QOR_TRY(in_.u8());
    // Tags are the enumerator's value plus one, so 1 to 3 become 0 to 2. The range must be checked
    // before the cast, which would accept any number.
    if (kind < 1 || kind > 3) return corrupt(in_.position(), "unknown stamp node-kind tag");
    s.kind = static_cast<vfs::NodeKind>(kind - 1);
    s.size = QOR_TRY(in_.u64());
    s.mode = QOR_TRY(in_.u32());
    s.mtime_ns = QOR_TRY(in_.i128());
    // The change time is optional: tag 0 leaves it unset and the next field follows at once,
    // without 16 filler bytes.
    std::uint8_t ctime = QOR_TRY(in_.u8());
    if (ctime == 1) {
      s.ctime_ns = QOR_TRY(in_.i128());
    } else if (ctime != 0) {
      return corrupt(in_.position(), "unknown optional ctime tag");
    }
    s.file_id.high = QOR_TRY(in_.u64());
    s.file_id.low = QOR_TRY(in_.u64());
    return s;
  }

  Expected<vfs::NodeState> node_state() {
    vfs::NodeState n;
    std::uint8_t kind = QOR_TRY(in_.u8());
    if (kind < 1 || kind > 3) return corrupt(in_.position(), "unknown node-kind tag");
    n.kind = static_cast<vfs::NodeKind>(kind - 1);
    n.size = QOR_TRY(in_.u64());
    n.mode = QOR_TRY(in_.u32());
    std::uint8_t tag = QOR_TRY(in_.u8());
    bool directory = n.kind == vfs::NodeKind::Directory;
    // Which content tag is allowed depends on the kind. Tag 0, no content, needs a directory of
    // size 0; tag 1, a blob digest, needs a file or link; tag 2, a stamp, fits each kind. A
    // directory with tag 0 and size 5 therefore falls through to the error at the end.
    if (tag == 0 && directory && n.size == 0) {
      n.content = vfs::NodeContent::none();
    } else if (tag == 1 && !directory) {
      n.content = vfs::NodeContent::blob(QOR_TRY(in_.digest()));
    } else if (tag == 2) {
      vfs::FileStamp s = QOR_TRY(file_stamp());
      // The stamp repeats the kind, size and mode read above. Both copies must agree, or the node
      // would describe itself in two ways.
      if (s.kind != n.kind || s.size != n.size || s.mode != n.mode) {
        return corrupt(in_.position(), "node state and metadata stamp disagree");
      }
      n.content = vfs::NodeContent::stamp(s);
    } else {
      return corrupt(in_.position(), "invalid node content encoding");
    }
    return n;
  }

  Expected<std::optional<vfs::NodeState>> optional_state() {
    std::uint8_t tag = QOR_TRY(in_.u8());
    if (tag == 0) return std::optional<vfs::NodeState>();
    if (tag != 1) return corrupt(in_.position(), "unknown optional-state tag");
    return std::optional<vfs::NodeState>(QOR_TRY(node_state()));
  }

  // Reserves for a counted list only what its limit allows and the remaining bytes can hold.
  template <class T>
  void reserve(std::vector<T>& v, std::uint64_t count, std::uint64_t min_record) const {
    // The count comes from the file and is not yet backed by data. With 1100 bytes left and
    // records of at least 11 bytes, a count of a million reserves room for 100. It is only a hint:
    // reading the records still finds a truncated list.
    v.reserve(static_cast<std::size_t>(std::min(count, in_.remaining() / min_record)));
  }

  Result effects(vfs::EffectLog& out) {
    std::uint64_t count = QOR_TRY(in_.u64());
    if (count > limits_.effects) return limit("review effects", count, limits_.effects);
    using K = vfs::EffectOperation::Kind;
    // Nothing is reserved for this list; it grows as records are read, so a count larger than the
    // data ends in a truncation error.
    for (std::uint64_t i = 0; i < count; ++i) {
      vfs::Effect e;
      e.sequence = QOR_TRY(in_.u64());
      std::uint8_t origin = QOR_TRY(in_.u8());
      if (origin < 1 || origin > 3) return corrupt(in_.position(), "unknown effect-origin tag");
      e.origin = static_cast<vfs::EffectOrigin>(origin - 1);
      std::uint8_t tag = QOR_TRY(in_.u8());
      if (tag < 1 || tag > 7) return corrupt(in_.position(), "unknown effect tag");
      vfs::EffectOperation& op = e.operation;
      // The cast ties each tag to the position of its enumerator, so reordering the enumerators
      // would change what existing files mean.
      op.kind = static_cast<K>(tag - 1);
      op.path = QOR_TRY(path());
      // The path is common to all seven operations; what follows it depends on the kind, and each
      // case must read its whole payload or the next record starts at the wrong byte.
      switch (op.kind) {
        case K::MetadataRead:
          op.observed = QOR_TRY(optional_state());
          break;
        case K::ContentRead:
        case K::DirectoryRead:
          op.digest = QOR_TRY(in_.digest());
          break;
        case K::Create:
          op.after = QOR_TRY(node_state());
          break;
        case K::ModifyContent:
          op.before = QOR_TRY(node_state());
          op.after = QOR_TRY(node_state());
          break;
        case K::Delete:
          op.before = QOR_TRY(node_state());
          break;
        case K::Rename:
          op.to = QOR_TRY(path());
          op.before = QOR_TRY(node_state());
          op.after = QOR_TRY(node_state());
          break;
      }
      out.push_back(e);
    }
    // Checked once the list is complete, so the offset is the end of the effects, not the
    // offending record. Equal neighbours fail as well: 4 followed by 4 is refused.
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out.sequence(i - 1) >= out.sequence(i)) {
        return corrupt(in_.position(), "effect sequences are not strictly increasing");
      }
    }
    return {};
  }

  Expected<ArtifactDecision> decision() {
    ArtifactDecision d;
    std::uint8_t tag = QOR_TRY(in_.u8());
    // An auto-approved decision is this one byte. Its metrics, flags and policy digest are not in
    // the file and keep their defaults.
    if (tag == format::kDecisionAutoApproved) {
      d.kind = policy::DecisionKind::AutoApproved;
      return d;
    }
    if (tag != format::kDecisionPendingApproval) {
      return corrupt(in_.position(), "unknown runtime-decision tag");
    }
    d.kind = policy::DecisionKind::PendingApproval;
    d.metrics = QOR_TRY(metrics());
    std::uint64_t count = QOR_TRY(in_.u64());
    if (count > format::kMaxRiskFlags) return limit("risk flags", count, format::kMaxRiskFlags);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Subtracting first lets one comparison catch both ends: tag 0 wraps to 255 in eight bits
      // and is refused like a tag that is too high.
      std::uint8_t flag = static_cast<std::uint8_t>(QOR_TRY(in_.u8()) - 1);
      if (flag >= format::kRiskFlagCount) return corrupt(in_.position(), "unknown risk-flag tag");
      d.risk_flags.push_back(static_cast<policy::RiskFlag>(flag));
    }
    // The strict order also rules out a repeated flag, so a set of flags has a single accepted
    // encoding.
    for (std::size_t i = 1; i < d.risk_flags.size(); ++i) {
      if (!(d.risk_flags[i - 1] < d.risk_flags[i])) {
        return corrupt(in_.position(), "risk flags are not strictly ordered");
      }
    }
    d.policy_digest = QOR_TRY(in_.digest());
    return d;
  }

  Expected<vfs::CanonicalDiff> diff() {
    std::uint64_t count = QOR_TRY(in_.u64());
    if (count > limits_.diff_entries) return limit("diff entries", count, limits_.diff_entries);
    std::vector<vfs::CanonicalChange> changes;
    // The minimum of 11 bytes is a path's 8-byte length, two absent-state tags and the kind byte.
    reserve(changes, count, kMinDiffEntryBytes);
    for (std::uint64_t i = 0; i < count; ++i) {
      vfs::CanonicalChange c;
      c.path = QOR_TRY(path());
      c.before = QOR_TRY(optional_state());
      c.after = QOR_TRY(optional_state());
      std::uint8_t kind = QOR_TRY(in_.u8());
      if (kind < 1 || kind > 4) return corrupt(in_.position(), "unknown diff-kind tag");
      c.kind = static_cast<vfs::ChangeKind>(kind - 1);
      changes.push_back(std::move(c));
    }
    // The rules of a canonical diff: no root entry, strictly increasing paths, no entry whose
    // states are equal, and each kind the one its states imply.
    auto canonical = vfs::CanonicalDiff::from_changes(std::move(changes));
    // The rules concern the list as a whole, so a failure is reported at the end of the diff and
    // not at an entry.
    if (!canonical) return corrupt(in_.position(), "decoded diff is not canonical");
    return std::move(*canonical);
  }

  Result read_set(ReadSet& out) {
    std::uint64_t count = QOR_TRY(in_.u64());
    if (count > limits_.dependencies) {
      return limit("read dependencies", count, limits_.dependencies);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      vfs::VPath p = QOR_TRY(path());
      vfs::ReadDependency dep;
      std::uint8_t observation = QOR_TRY(in_.u8());
      // Three cases are kept apart: 0 means no metadata was recorded, 1 that it was recorded
      // without a node state, and 2 that a node state follows. Merging 0 and 1 would lose a
      // dependency.
      if (observation == 2) {
        dep.metadata_recorded = true;
        dep.metadata = QOR_TRY(node_state());
      } else if (observation == 1) {
        dep.metadata_recorded = true;
      } else if (observation != 0) {
        return corrupt(in_.position(), "unknown metadata-observation tag");
      }
      dep.content = QOR_TRY(optional_digest());
      dep.listing = QOR_TRY(optional_digest());
      // A repeated path is refused, not merged or overwritten, so each path has one set of
      // observations.
      if (!out.emplace(std::move(p), std::move(dep)).second) {
        return corrupt(in_.position(), "duplicate read dependency");
      }
    }
    return {};
  }

  Result write_set(WriteSet& out) {
    std::uint64_t count = QOR_TRY(in_.u64());
    if (count > limits_.dependencies) {
      return limit("write dependencies", count, limits_.dependencies);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      vfs::VPath p = QOR_TRY(path());
      // An absent state is still an entry: the path stays in the set with an empty precondition.
      std::optional<vfs::NodeState> precondition = QOR_TRY(optional_state());
      if (!out.emplace(std::move(p), std::move(precondition)).second) {
        return corrupt(in_.position(), "duplicate write dependency");
      }
    }
    return {};
  }

  ArtifactReader in_;
  // Held by reference, so the limits must outlive the decoder.
  const ArtifactLimits& limits_;
};

}  // namespace

std::expected<PendingArtifact, ArtifactError> decode_pending_artifact(
    std::span<const std::uint8_t> bytes, const ArtifactLimits& limits) {
  // The whole-file limit comes before even the header is looked at, so an oversized file of
  // another format is reported as too large. A file of exactly the maximum size is accepted.
  if (bytes.size() > limits.total_bytes) {
    return limit("pending artifact", bytes.size(), limits.total_bytes);
  }
  return Decoder(bytes, limits).run();
}

}  // namespace qor::engine
