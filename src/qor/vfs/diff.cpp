/*
 * Turns an overlay on a snapshot into an ordered list of changes with one digest.
 * compute_canonical_diff() gathers the paths that may differ, compares the state before and after
 * for each and stops once the changed bytes pass the limit. from_changes() rebuilds the totals and
 * the digest from a given list, after checking the order and kinds that the first route produces
 * by itself. Both rest on classify_change() for what counts as a change and on diff_digest() for
 * the hash.
 */
#include "qor/vfs/diff.hpp"

#include <algorithm>
#include <set>

#include "qor/try.hpp"

namespace qor::vfs {

std::string_view change_kind_text(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Create:
      return "create";
    case ChangeKind::Delete:
      return "delete";
    case ChangeKind::Modify:
      return "modify";
    case ChangeKind::MetadataChange:
      return "metadata_change";
  }
  return "create";
}

std::optional<ChangeKind> classify_change(const std::optional<NodeState>& before,
                                          const std::optional<NodeState>& after) {
  if (!before && !after) return std::nullopt;
  if (!before) return ChangeKind::Create;
  if (!after) return ChangeKind::Delete;
  if (*before == *after) return std::nullopt;
  return before->same_content(*after) ? ChangeKind::MetadataChange : ChangeKind::Modify;
}

// Must count the very bytes encode() appends, because diff_digest() gives the hasher the total
// before any of them. A five-byte path with no before state takes 8 + 5 + 1 + 1 + 1 = 16 bytes
// plus the after state.
std::size_t CanonicalChange::encoded_size() const {
  return 8 + path.size() + 1 + 1 + (before ? before->encoded_size() : 0) + 1 +
         (after ? after->encoded_size() : 0);
}

void CanonicalChange::encode(std::string& out) const {
  append_u64le(out, path.size());
  out.append(path.str());
  // The enumerator's value goes into the digest, so reordering ChangeKind would change the digests
  // of existing diffs.
  out.push_back(static_cast<char>(static_cast<std::uint8_t>(kind) + 1));
  out.push_back(before ? 1 : 0);
  if (before) before->encode(out);
  out.push_back(after ? 1 : 0);
  if (after) after->encode(out);
}

Digest diff_digest(const std::vector<CanonicalChange>& changes) {
  std::uint64_t length = 0;
  for (const CanonicalChange& c : changes) length += c.encoded_size();
  TaggedHasher hasher(tags::kDiff, length);
  std::string piece;
  for (const CanonicalChange& c : changes) {
    piece.clear();
    c.encode(piece);
    hasher.update(piece);
  }
  return hasher.finalize();
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  // Stops at the maximum instead of wrapping, since a wrapped sum could slip under the byte limit.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// What a change between the two states adds to the changed bytes.
std::uint64_t change_bytes(const std::optional<NodeState>& before,
                           const std::optional<NodeState>& after) {
  // Both sides count: a file going from 100 to 30 bytes adds 130, and a mode change alone on 100
  // bytes adds 200.
  return saturating_add(before ? before->size : 0, after ? after->size : 0);
}

// Whether a change is certain before the after node's content is read: reading yields a blob
// digest of exactly the node's size, so only a before state with equal kind, size and mode and
// a known digest could still turn out equal.
bool change_is_certain(const std::optional<NodeState>& before, const NodeState& after_as_created) {
  if (!before) return true;
  return before->kind != after_as_created.kind || before->size != after_as_created.size ||
         before->mode != after_as_created.mode || before->content.blob() == nullptr;
}

}  // namespace

std::expected<CanonicalDiff, VfsError> compute_canonical_diff(const Overlay& overlay,
                                                              const DiffLimits& limits) {
  const Snapshot& snapshot = *overlay.snapshot();
  BlobStoreHandle& store = overlay.blob_store();

  // Candidates: every overlay key, and the base subtree of every removed key.
  std::set<VPath, VPathLess> expanded;
  std::vector<VPath> candidates;
  candidates.reserve(overlay.nodes().size());
  for (const auto& [path, entry] : overlay.nodes()) {
    candidates.push_back(path);
    if (entry.removed) {
      for (VPath& below : snapshot.subtree_paths(path)) expanded.insert(std::move(below));
    }
  }
  candidates.insert(candidates.end(), expanded.begin(), expanded.end());
  std::sort(candidates.begin(), candidates.end());
  // Duplicates arise when a key lies below a removed one: with a removed and a/b written again,
  // a/b can come from both the overlay and the snapshot. unique() drops only neighbours, hence the
  // sort first.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::erase_if(candidates, [](const VPath& path) { return path.is_root(); });

  CanonicalDiff diff;
  diff.expanded_paths = expanded.size();
  diff.examined_paths = candidates.size();
  std::uint64_t changed_bytes = 0;
  for (const VPath& path : candidates) {
    SharedNode base = snapshot.get(path);
    std::optional<NodeState> after;
    // With nothing visible, after stays empty: a path in the base becomes a Delete, and one that
    // was not there is skipped below.
    if (auto visible = overlay.visible_node(path)) {
      const SnapshotNode& node = *visible->node;
      if (node.kind() == NodeKind::Directory) {
        after = node.state();
      } else if (visible->node == base) {
        // The base node itself, unmoved: its state is the before state, whatever the content.
        after = node.known_state();
      } else {
        std::optional<NodeState> before = base ? std::optional(base->known_state()) : std::nullopt;
        if (change_is_certain(before, node.state())) {
          std::uint64_t would_be =
              saturating_add(changed_bytes, change_bytes(before, node.state()));
          // Refused before full_state() is asked for the content: with a limit of 1000 and 900
          // counted so far, a new file of 200 bytes would make 1100.
          if (would_be > limits.deny_changed_bytes) {
            return std::unexpected(
                VfsError::changed_byte_limit(limits.deny_changed_bytes, would_be));
          }
        }
        auto full = QOR_TRY_MAP(node.full_state(path, store), VfsError::from_snapshot);
        after = std::move(full);
      }
      // Counts before the classification, so a visible candidate that turns out unchanged adds its
      // size too.
      diff.after_bytes = saturating_add(diff.after_bytes, after->size);
    }
    // Read after the after state: a capture it made is then visible in the known state.
    std::optional<NodeState> before = base ? std::optional(base->known_state()) : std::nullopt;
    auto kind = classify_change(before, after);
    if (!kind) continue;
    changed_bytes = saturating_add(changed_bytes, change_bytes(before, after));
    // Also catches what the early check passes over: deletions, directories and changes that were
    // not certain before the read. Exactly the limit still passes.
    if (changed_bytes > limits.deny_changed_bytes) {
      return std::unexpected(
          VfsError::changed_byte_limit(limits.deny_changed_bytes, changed_bytes));
    }
    diff.changes.push_back(CanonicalChange{path, *kind, std::move(before), std::move(after)});
  }
  diff.change_count = diff.changes.size();
  diff.digest = diff_digest(diff.changes);
  return diff;
}

std::expected<CanonicalDiff, VfsError> CanonicalDiff::from_changes(
    std::vector<CanonicalChange> changes) {
  CanonicalDiff diff;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CanonicalChange& c = changes[i];
    if (c.path.is_root()) {
      return std::unexpected(
          VfsError::invalid_diff(c.path, "the workspace root cannot appear in a diff"));
    }
    // Strict order also rules out the same path twice.
    if (i > 0 && !(changes[i - 1].path < c.path)) {
      return std::unexpected(VfsError::invalid_diff(c.path, "diff paths are not strictly ordered"));
    }
    auto kind = classify_change(c.before, c.after);
    if (!kind) {
      return std::unexpected(VfsError::invalid_diff(c.path, "diff entry does not change state"));
    }
    if (*kind != c.kind) {
      return std::unexpected(
          VfsError::invalid_diff(c.path, "diff kind does not match before and after states"));
    }
    if (c.kind != ChangeKind::Delete && c.after) {
      diff.after_bytes = saturating_add(diff.after_bytes, c.after->size);
    }
  }
  diff.examined_paths = diff.change_count = changes.size();
  // Hashed before the list is moved away on the next line.
  diff.digest = diff_digest(changes);
  diff.changes = std::move(changes);
  return diff;
}

}  // namespace qor::vfs
