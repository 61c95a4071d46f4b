#pragma once
// The digests that tie a transaction to its inputs: the program text, the optional intent, what
// the program observed (the read set) and the state every changed path must still have when the
// change is applied (the write set). With the base snapshot, diff, policy and runtime-config
// digests they form the `TransactionBinding`, whose "transaction-v1" digest is the transaction id.

#include <optional>
#include <string>
#include <string_view>

#include "qor/vfs/vfs.hpp"

namespace qor::engine {

// Path-ordered, one entry per path: built by the overlay while the program runs.
using ReadSet = vfs::ReadDependencies;
using WriteSet = vfs::WriteBases;

// The bytes of one entry, shared by the set digests and the pending-artifact file:
//   read:  path text | metadata 0 unobserved, 1 absent, 2 + node state | opt content | opt listing
//   write: path text | 0, or 1 + node state of the precondition
// A text is its u64 little-endian length and its bytes; an optional digest is 0, or 1 and 32 bytes.
void append_read_entry(std::string& out, const vfs::VPath& path, const vfs::ReadDependency& dep);
void append_write_entry(std::string& out, const vfs::VPath& path,
                        const std::optional<vfs::NodeState>& precondition);

// "read-set-v1" and "write-set-v1" over the u64 entry count and the entries in path order.
vfs::Digest read_set_digest(const ReadSet& reads);
vfs::Digest write_set_digest(const WriteSet& writes);

// "program-v1" over the program bytes exactly as received; "intent-v1" over the intent bytes.
vfs::Digest program_digest(std::string_view program);
vfs::Digest intent_digest(std::string_view intent);

// The binding of one run. An empty intent is present (and digests the empty payload); only an
// absent one leaves the intent digest out.
vfs::TransactionBinding compute_binding(const vfs::Digest& base_snapshot, const vfs::Digest& diff,
                                        const ReadSet& reads, const WriteSet& writes,
                                        std::string_view program,
                                        const std::optional<std::string>& intent,
                                        const vfs::Digest& policy,
                                        const vfs::Digest& runtime_config);

}  // namespace qor::engine
