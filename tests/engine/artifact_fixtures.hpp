/*
 * Builds pending artifacts with fixed contents, so tests can encode, decode and compare them byte
 * by byte. Small helpers make the paths, digests and node states from which the full artifact is
 * put together, with a diff and a write set that name the same four paths. The bind step has to
 * come last, after any change to the diff, read set or write set, since it derives digests from
 * them. The remaining helpers turn an artifact into bytes and cut those down to the version-1
 * layout.
 */
#pragma once
// Pending artifacts for the codec tests: an empty one, and a full one whose every list holds
// entries of every kind (effects of all seven operations, all four change kinds, node states
// with a blob, no content, and stamps with and without a change time).

#include <array>
#include <string>
#include <vector>

#include "qor/engine/engine.hpp"

namespace qor::engine::testing {

namespace plumo = interp::plumo;

// The parse result is dereferenced without a check, so the text must be a valid path.
inline vfs::VPath path(std::string_view text) { return *vfs::VPath::parse(text); }

// All 32 bytes are equal, so a digest in a failed comparison can be traced to the call that made
// it.
inline vfs::Digest filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> b;
  b.fill(byte);
  return vfs::Digest(b);
}

// The digest comes from fill, not from any contents, so size and fill can be chosen independently.
inline vfs::NodeState blob_file(std::uint64_t size, std::uint8_t fill, std::uint32_t mode = 0644) {
  return vfs::NodeState{vfs::NodeKind::File, size, mode, vfs::NodeContent::blob(filled(fill))};
}

inline vfs::NodeState directory() {
  return vfs::NodeState{vfs::NodeKind::Directory, 0, 0755, vfs::NodeContent::none()};
}

inline vfs::FileStamp stamp(vfs::NodeKind kind, std::uint64_t size, std::uint32_t mode,
                            bool with_ctime) {
  vfs::FileStamp s;
  s.kind = kind;
  s.size = size;
  s.mode = mode;
  // Negative and far outside 64 bits, so a codec that narrows the time or drops its sign does not
  // give it back.
  s.mtime_ns = -(static_cast<__int128>(1) << 100) + 12345;
  // The cast comes before the multiplication, so the product is computed in 128 bits. Without a
  // change time the field stays as FileStamp leaves it.
  if (with_ctime) s.ctime_ns = static_cast<__int128>(1700000000) * 1000000000 + 7;
  // No two bytes are alike, so swapped halves or a wrong byte order show up.
  s.file_id = {0x0102030405060708ULL, 0x1112131415161718ULL};
  return s;
}

// Kind, size and mode go into the node and into its stamp, so the two agree.
inline vfs::NodeState stamped(vfs::NodeKind kind, std::uint64_t size, std::uint32_t mode,
                              bool with_ctime) {
  return vfs::NodeState{kind, size, mode,
                        vfs::NodeContent::stamp(stamp(kind, size, mode, with_ctime))};
}

// Recomputes the three digests the decoder checks against the file's contents.
inline void bind(PendingArtifact& a) {
  a.binding.diff = vfs::diff_digest(a.diff.changes);
  // The diff's digest is held twice, and copying it keeps both places equal.
  a.diff.digest = a.binding.diff;
  a.binding.read_set = read_set_digest(a.read_set);
  a.binding.write_set = write_set_digest(a.write_set);
}

inline PendingArtifact empty_artifact() {
  PendingArtifact a;
  // Empty lists have digests too, so even this artifact has to be bound.
  bind(a);
  return a;
}

inline interp::PlumoObject sample_result() {
  plumo::List items;
  items.items.push_back(interp::PlumoObject::str("h\xc3\xa9llo"));
  // The low part is 0 and the high part 5, so the value is -5 times 2 to the 64th. Dropping the
  // zero part would turn it into -5.
  items.items.push_back(interp::PlumoObject(plumo::BigInt{plumo::Sign::Minus, {0, 5}}));
  plumo::Dict d;
  d.pairs.push_back({interp::PlumoObject::integer(-7), interp::PlumoObject(plumo::Float{2.5})});
  items.items.push_back(interp::PlumoObject(std::move(d)));
  items.items.push_back(
      interp::PlumoObject(plumo::DateTime{2026, 12, 17, 11, 5, 9, 42, -3600, std::string("CET")}));
  return interp::PlumoObject(std::move(items));
}

inline vfs::Effect effect(std::uint64_t seq, vfs::EffectOrigin origin, vfs::EffectOperation op) {
  return vfs::Effect{seq, origin, std::move(op)};
}

inline PendingArtifact full_artifact() {
  using vfs::EffectOperation;
  using vfs::EffectOrigin;
  PendingArtifact a;
  a.binding.base_snapshot = filled(0x11);
  a.binding.program = filled(0x55);
  a.binding.policy = filled(0x66);
  a.binding.runtime_config = filled(0x77);
  a.intent = "tidy the notes";
  // Derived from the text just set, so changing the intent means computing this again.
  a.binding.intent_digest = intent_digest(*a.intent);
  a.change_metrics = {4, 1, 1, 1, 0, 900, 2500, 1, 0};
  // The sequence numbers rise with gaps (4 then 7, 9 then 12), so they have to be stored and
  // cannot be recreated by counting.
  a.effects.push_back(effect(1, EffectOrigin::VirtualFs,
                             EffectOperation::metadata_read(path("notes"), directory())));
  a.effects.push_back(effect(2, EffectOrigin::PlumoOsCall,
                             EffectOperation::metadata_read(path("gone"), std::nullopt)));
  a.effects.push_back(effect(3, EffectOrigin::PlumoToolCall,
                             EffectOperation::content_read(path("notes/a.txt"), filled(0xA1))));
  a.effects.push_back(effect(4, EffectOrigin::PlumoToolCall,
                             EffectOperation::directory_read(path("notes"), filled(0xA2))));
  a.effects.push_back(effect(7, EffectOrigin::PlumoOsCall,
                             EffectOperation::create(path("notes/new.txt"), blob_file(3, 0xB1))));
  a.effects.push_back(effect(
      8, EffectOrigin::PlumoOsCall,
      EffectOperation::modify_content(
          path("notes/a.txt"), stamped(vfs::NodeKind::File, 10, 0644, true), blob_file(12, 0xB2))));
  a.effects.push_back(effect(
      9, EffectOrigin::VirtualFs,
      EffectOperation::remove(path("old.txt"), stamped(vfs::NodeKind::File, 5, 0600, false))));
  a.effects.push_back(effect(
      12, EffectOrigin::PlumoToolCall,
      EffectOperation::rename(path("notes/b.txt"), path("notes/c.txt"), blob_file(8, 0xB3))));
  a.evidence_complete = true;
  a.decision.kind = policy::DecisionKind::PendingApproval;
  // These numbers differ from change_metrics above, so mixing up the two records is noticed.
  a.decision.metrics = {3, 1, 1, 1, 1, 800, 3333, 0, 1};
  a.decision.risk_flags = {policy::RiskFlag::Mutation, policy::RiskFlag::Deletion,
                           policy::RiskFlag::LargeByteChange};
  a.decision.policy_digest = filled(0x66);
  a.result = sample_result();
  a.stdout_text = "done\n\xe2\x9c\x93\n";
  a.counters = {5, 10, 15, 2, 9, 0, 120};
  a.timings = {100, 2000, 300, 40, 50, 0, 2600};
  // A creation has no state before and a deletion none after. For run.sh size and blob are the
  // same on both sides, and only the mode goes from 0644 to 0755.
  a.diff.changes = {
      {path("notes/a.txt"), vfs::ChangeKind::Modify, stamped(vfs::NodeKind::File, 10, 0644, true),
       blob_file(12, 0xB2)},
      {path("notes/new.txt"), vfs::ChangeKind::Create, std::nullopt, blob_file(3, 0xB1)},
      {path("old.txt"), vfs::ChangeKind::Delete, stamped(vfs::NodeKind::File, 5, 0600, false),
       std::nullopt},
      {path("run.sh"), vfs::ChangeKind::MetadataChange, blob_file(20, 0xC1, 0644),
       blob_file(20, 0xC1, 0755)},
  };
  a.receipt_changes = a.diff.changes;
  // True with no state records that the path was looked up and found absent. The entry for
  // notes/a.txt has false instead, because only its content was read.
  a.read_set[path("gone")] = vfs::ReadDependency{true, std::nullopt, std::nullopt, std::nullopt};
  a.read_set[path("notes")] = vfs::ReadDependency{true, directory(), std::nullopt, filled(0xA2)};
  a.read_set[path("notes/a.txt")] =
      vfs::ReadDependency{false, std::nullopt, filled(0xA1), std::nullopt};
  // Each entry is the state before the change, equal to the one in the diff, and so empty for the
  // file being created.
  a.write_set[path("notes/a.txt")] = stamped(vfs::NodeKind::File, 10, 0644, true);
  a.write_set[path("notes/new.txt")] = std::nullopt;
  a.write_set[path("old.txt")] = stamped(vfs::NodeKind::File, 5, 0600, false);
  a.write_set[path("run.sh")] = blob_file(20, 0xC1, 0644);
  a.state = store::TransactionState::PendingApproval;
  bind(a);
  return a;
}

// Throws on an encoding error, so a test cannot go on with missing bytes.
inline std::vector<std::uint8_t> encoded(const PendingArtifact& a,
                                         const ArtifactLimits& limits = {}) {
  auto bytes = encode_pending_artifact(a, limits);
  if (!bytes) throw std::runtime_error(bytes.error().display());
  return std::move(*bytes);
}

// The version-1 form of a version-2 file of an artifact without intent text, effects, or
// evidence flags: no intent byte, metrics, effect count or flags after the intent digest.
inline std::vector<std::uint8_t> as_version_1(std::vector<std::uint8_t> v2, bool intent_digest) {
  // The cut starts after the head, the byte that tells whether an intent digest follows, and the
  // 32 digest bytes if present. The flag must match the file, or the cut is 32 bytes off. It
  // removes 1 + 66 + 8 + 2 = 77 bytes.
  std::size_t at = kArtifactHeadSize + 1 + (intent_digest ? 32 : 0);
  v2.erase(v2.begin() + static_cast<std::ptrdiff_t>(at),
           v2.begin() + static_cast<std::ptrdiff_t>(at + 1 + 66 + 8 + 2));
  // The eighth byte holds the version digit. It lies before the cut, so its position is unchanged.
  v2[7] = '1';
  return v2;
}

}  // namespace qor::engine::testing
