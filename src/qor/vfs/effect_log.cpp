/*
 * Stores effects as fixed-size records of table indexes and rebuilds whole Effect values on
 * access. Appending passes each part through intern_path, keep_state or keep_digest, which return
 * the index of an existing entry or add a new one; operator[] follows those indexes back. Entries
 * are never changed or removed singly, so an index stays valid until the whole log is cleared or
 * replaced.
 */
#include "qor/vfs/effect_log.hpp"

#include "qor/fault.hpp"

namespace qor::vfs {

namespace {

// Table sizes stay below the absent marker.
std::uint32_t next_index(std::size_t size) {
  // The largest index handed out is UINT32_MAX - 1, so no real entry can be mistaken for kAbsent.
  if (size >= UINT32_MAX) throw InternalFault("effect log table full");
  return static_cast<std::uint32_t>(size);
}

}  // namespace

EffectLog::EffectLog(std::initializer_list<Effect> effects) {
  for (const Effect& e : effects) push_back(e);
}

EffectLog::EffectLog(const std::vector<Effect>& effects) {
  for (const Effect& e : effects) push_back(e);
}

std::uint32_t EffectLog::intern_path(const VPath& path) {
  // Repeated effects on one path are answered here without hashing its text.
  if (last_path_ != kAbsent && paths_[last_path_] == path) return last_path_;
  // The index is taken before the path is added, so with three paths kept a new one gets 3, the
  // slot push_back then fills. For a known path the offered index is dropped and the stored one
  // used.
  auto [it, added] = path_index_.try_emplace(path.str(), next_index(paths_.size()));
  if (added) paths_.push_back(path);
  last_path_ = it->second;
  return last_path_;
}

// Needs a non-empty states_, which keep_state checks first. The tag is tested before the content
// index is used, since the tag decides which table the index belongs to.
bool EffectLog::is_last_state(const NodeState& state) const {
  const KeptState& k = states_.back();
  if (k.kind != state.kind || k.size != state.size || k.mode != state.mode) return false;
  if (const Digest* digest = state.content.blob())
    return k.tag == kBlobContent && digests_[k.content] == *digest;
  if (const FileStamp* stamp = state.content.stamp())
    return k.tag == kStampContent && stamps_[k.content] == *stamp;
  return k.tag == kNoContent;
}

std::uint32_t EffectLog::keep_state(const NodeState* state) {
  if (state == nullptr) return kAbsent;
  if (!states_.empty() && is_last_state(*state)) return next_index(states_.size() - 1);
  KeptState k{state->size, state->mode, kAbsent, state->kind, kNoContent};
  if (const Digest* digest = state->content.blob()) {
    k.tag = kBlobContent;
    k.content = keep_digest(digest);
  } else if (const FileStamp* stamp = state->content.stamp()) {
    k.tag = kStampContent;
    k.content = next_index(stamps_.size());
    stamps_.push_back(*stamp);
  }
  std::uint32_t index = next_index(states_.size());
  states_.push_back(k);
  return index;
}

// Takes a real index only; operator[] tests for kAbsent before calling.
NodeState EffectLog::state_at(std::uint32_t index) const {
  const KeptState& k = states_[index];
  NodeContent content = k.tag == kBlobContent    ? NodeContent::blob(digests_[k.content])
                        : k.tag == kStampContent ? NodeContent::stamp(stamps_[k.content])
                                                 : NodeContent::none();
  return NodeState{k.kind, k.size, k.mode, std::move(content)};
}

std::uint32_t EffectLog::keep_digest(const Digest* digest) {
  if (digest == nullptr) return kAbsent;
  // Only the last digest is compared, so A, B, A takes three entries. State contents and operation
  // digests share this table, so reading the blob a state has just recorded adds nothing.
  if (!digests_.empty() && digests_.back() == *digest) return next_index(digests_.size() - 1);
  std::uint32_t index = next_index(digests_.size());
  digests_.push_back(*digest);
  return index;
}

void EffectLog::append(std::uint64_t sequence, EffectOrigin origin, EffectOperation::Kind kind,
                       const VPath& path, const VPath* to, const NodeState* observed,
                       const Digest* digest, const NodeState* before, const NodeState* after) {
  // Called for its check alone: a full record table throws before any other table has been
  // touched.
  next_index(records_.size());
  Record r;
  r.sequence = sequence;
  r.origin = origin;
  r.kind = kind;
  r.path = intern_path(path);
  if (to != nullptr) r.to = intern_path(*to);
  r.observed = keep_state(observed);
  r.digest = keep_digest(digest);
  // Observed, before and after are kept in this order so that neighbours can share an entry. If
  // the last state is entry 4 and `before` equals it, `before` gets 4 and a different `after` gets
  // 5, which the next stat of that node can reuse.
  r.before = keep_state(before);
  r.after = keep_state(after);
  records_.push_back(r);
}

void EffectLog::push_back(const Effect& effect) {
  const EffectOperation& op = effect.operation;
  append(effect.sequence, effect.origin, op.kind, op.path, op.to ? &*op.to : nullptr,
         op.observed ? &*op.observed : nullptr, op.digest ? &*op.digest : nullptr,
         op.before ? &*op.before : nullptr, op.after ? &*op.after : nullptr);
}

Effect EffectLog::operator[](std::size_t index) const {
  // Also catches back() on an empty log, where size() - 1 wraps around to the largest index.
  if (index >= records_.size()) throw InternalFault("effect index out of range");
  const Record& r = records_[index];
  Effect e;
  e.sequence = r.sequence;
  e.origin = r.origin;
  EffectOperation& op = e.operation;
  op.kind = r.kind;
  op.path = paths_[r.path];
  if (r.to != kAbsent) op.to = paths_[r.to];
  if (r.observed != kAbsent) op.observed = state_at(r.observed);
  if (r.digest != kAbsent) op.digest = digests_[r.digest];
  if (r.before != kAbsent) op.before = state_at(r.before);
  if (r.after != kAbsent) op.after = state_at(r.after);
  return e;
}

// Replaces everything at once, because a last_path_ or path_index_ left behind would point into
// emptied tables.
void EffectLog::clear() { *this = EffectLog(); }

std::vector<Effect> EffectLog::to_vector() const {
  std::vector<Effect> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

// Compares rebuilt effects rather than table indexes, stopping at the first difference; each step
// builds two full Effect values.
bool operator==(const EffectLog& a, const EffectLog& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace qor::vfs
