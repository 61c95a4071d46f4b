#pragma once
// The effect log of a transaction: every read and change the program made, in order.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/vfs/digest.hpp"
#include "qor/vfs/node.hpp"
#include "qor/vfs/vpath.hpp"

namespace qor::vfs {

enum class EffectOrigin : std::uint8_t { VirtualFs = 0, PlumoOsCall = 1, PlumoToolCall = 2 };
// "virtual_fs", "plumo_os_call", "plumo_tool_call".
std::string_view effect_origin_text(EffectOrigin origin);

// One operation. Stored forms number the kinds by their declaration order (index plus one).
// States are the node's known state when the effect was recorded.
struct EffectOperation {
  enum class Kind : std::uint8_t {
    MetadataRead,   // path; observed (absent when nothing was there)
    ContentRead,    // path; digest of the bytes read
    DirectoryRead,  // path; digest: "directory-v1" of the listing as the program saw it
    Create,         // path; after
    ModifyContent,  // path; before; after
    Delete,         // path; before
    Rename,         // path (from); to; before; after (equal to before)
  };
  Kind kind = Kind::MetadataRead;
  VPath path;
  std::optional<VPath> to;
  std::optional<NodeState> observed;
  std::optional<Digest> digest;
  std::optional<NodeState> before;
  std::optional<NodeState> after;

  static EffectOperation metadata_read(VPath path, std::optional<NodeState> observed);
  static EffectOperation content_read(VPath path, const Digest& digest);
  static EffectOperation directory_read(VPath path, const Digest& listing);
  static EffectOperation create(VPath path, NodeState after);
  static EffectOperation modify_content(VPath path, NodeState before, NodeState after);
  static EffectOperation remove(VPath path, NodeState before);
  static EffectOperation rename(VPath from, VPath to, NodeState state);

  friend bool operator==(const EffectOperation&, const EffectOperation&) = default;
};

// "metadata_read", "content_read", "directory_read", "create", "modify_content", "delete",
// "rename".
std::string_view effect_operation_text(EffectOperation::Kind kind);

struct Effect {
  std::uint64_t sequence = 0;
  EffectOrigin origin = EffectOrigin::VirtualFs;
  EffectOperation operation;
  friend bool operator==(const Effect&, const Effect&) = default;
};

}  // namespace qor::vfs
