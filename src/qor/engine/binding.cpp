/*
 * Computes the digests of a transaction's inputs and gathers them into one binding. Both set
 * digests run the same template over a path-keyed map, each with its own entry writer, and those
 * writers also serve the artifact encoder. compute_binding derives the set, program and intent
 * digests itself, but takes the snapshot, diff, policy and runtime-config digests ready-made from
 * its caller.
 */
#include "qor/engine/binding.hpp"

namespace qor::engine {

namespace {

// The flag byte keeps an absent digest distinct from a present one, whatever bytes follow.
void append_optional_digest(std::string& out, const std::optional<vfs::Digest>& d) {
  out.push_back(d ? 1 : 0);
  if (d) out.append(reinterpret_cast<const char*>(d->bytes().data()), vfs::Digest::kSize);
}

// The payload is built one entry at a time into a scratch buffer and hashed as it goes, so a
// large set is never held twice; its length is summed first because the framing needs it.
template <class Map, class Append>
vfs::Digest set_digest(std::string_view tag, const Map& map, Append append) {
  std::string piece;
  // Starts at 8 for the entry count that is hashed ahead of the entries. Two entries of 20 and 30
  // bytes give a length of 58.
  std::uint64_t length = 8;
  for (const auto& [path, entry] : map) {
    piece.clear();
    append(piece, path, entry);
    length += piece.size();
  }
  vfs::TaggedHasher hasher(tag, length);
  piece.clear();
  vfs::append_u64le(piece, map.size());
  hasher.update(piece);
  // This second pass must produce exactly the bytes measured in the first, so the append function
  // has to depend on nothing but its arguments.
  for (const auto& [path, entry] : map) {
    piece.clear();
    append(piece, path, entry);
    hasher.update(piece);
  }
  return hasher.finalize();
}

}  // namespace

void append_read_entry(std::string& out, const vfs::VPath& path, const vfs::ReadDependency& dep) {
  vfs::append_u64le(out, path.size());
  out.append(path.str());
  // A path that was looked up and found absent is an observation in itself, so it must not encode
  // like one whose metadata was never recorded.
  if (!dep.metadata_recorded) {
    out.push_back(0);
  } else if (!dep.metadata) {
    out.push_back(1);
  } else {
    out.push_back(2);
    dep.metadata->encode(out);
  }
  append_optional_digest(out, dep.content);
  append_optional_digest(out, dep.listing);
}

void append_write_entry(std::string& out, const vfs::VPath& path,
                        const std::optional<vfs::NodeState>& precondition) {
  vfs::append_u64le(out, path.size());
  out.append(path.str());
  out.push_back(precondition ? 1 : 0);
  if (precondition) precondition->encode(out);
}

vfs::Digest read_set_digest(const ReadSet& reads) {
  return set_digest(vfs::tags::kReadSet, reads, append_read_entry);
}

vfs::Digest write_set_digest(const WriteSet& writes) {
  return set_digest(vfs::tags::kWriteSet, writes, append_write_entry);
}

vfs::Digest program_digest(std::string_view program) {
  return vfs::tagged_digest(vfs::tags::kProgram, program);
}

vfs::Digest intent_digest(std::string_view intent) {
  return vfs::tagged_digest(vfs::tags::kIntent, intent);
}

vfs::TransactionBinding compute_binding(const vfs::Digest& base_snapshot, const vfs::Digest& diff,
                                        const ReadSet& reads, const WriteSet& writes,
                                        std::string_view program,
                                        const std::optional<std::string>& intent,
                                        const vfs::Digest& policy,
                                        const vfs::Digest& runtime_config) {
  vfs::TransactionBinding b;
  b.base_snapshot = base_snapshot;
  b.diff = diff;
  b.read_set = read_set_digest(reads);
  b.write_set = write_set_digest(writes);
  b.program = program_digest(program);
  b.policy = policy;
  b.runtime_config = runtime_config;
  if (intent) b.intent_digest = intent_digest(*intent);
  return b;
}

}  // namespace qor::engine
