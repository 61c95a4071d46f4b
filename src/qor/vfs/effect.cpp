/*
 * Gives effect origins and operation kinds their text names and builds EffectOperation values, one
 * factory per kind. Each factory fills only the fields its kind uses and leaves the other
 * optionals empty, so a reader has to look at the kind before relying on a field.
 */
#include "qor/vfs/effect.hpp"

#include <fmt/format.h>

namespace qor::vfs {

std::string_view effect_origin_text(EffectOrigin origin) {
  switch (origin) {
    case EffectOrigin::VirtualFs:
      return "virtual_fs";
    case EffectOrigin::PlumoOsCall:
      return "plumo_os_call";
    case EffectOrigin::PlumoToolCall:
      return "plumo_tool_call";
  }
  // Reached only for a value outside the enumerators, which gets the name of the first one.
  return "virtual_fs";
}

std::string_view effect_operation_text(EffectOperation::Kind kind) {
  using K = EffectOperation::Kind;
  switch (kind) {
    case K::MetadataRead:
      return "metadata_read";
    case K::ContentRead:
      return "content_read";
    case K::DirectoryRead:
      return "directory_read";
    case K::Create:
      return "create";
    case K::ModifyContent:
      return "modify_content";
    case K::Delete:
      return "delete";
    case K::Rename:
      return "rename";
  }
  return "metadata_read";
}

// An empty `observed` is a result in its own right: the lookup found nothing at the path.
EffectOperation EffectOperation::metadata_read(VPath path, std::optional<NodeState> observed) {
  EffectOperation op;
  op.kind = Kind::MetadataRead;
  op.path = std::move(path);
  op.observed = std::move(observed);
  return op;
}

EffectOperation EffectOperation::content_read(VPath path, const Digest& digest) {
  EffectOperation op;
  op.kind = Kind::ContentRead;
  op.path = std::move(path);
  op.digest = digest;
  return op;
}

// The listing digest goes into the same field as a content digest; only the kind tells the two
// apart.
EffectOperation EffectOperation::directory_read(VPath path, const Digest& listing) {
  EffectOperation op;
  op.kind = Kind::DirectoryRead;
  op.path = std::move(path);
  op.digest = listing;
  return op;
}

EffectOperation EffectOperation::create(VPath path, NodeState after) {
  EffectOperation op;
  op.kind = Kind::Create;
  op.path = std::move(path);
  op.after = std::move(after);
  return op;
}

EffectOperation EffectOperation::modify_content(VPath path, NodeState before, NodeState after) {
  EffectOperation op;
  op.kind = Kind::ModifyContent;
  op.path = std::move(path);
  op.before = std::move(before);
  op.after = std::move(after);
  return op;
}

EffectOperation EffectOperation::remove(VPath path, NodeState before) {
  EffectOperation op;
  op.kind = Kind::Delete;
  op.path = std::move(path);
  op.before = std::move(before);
  return op;
}

EffectOperation EffectOperation::rename(VPath from, VPath to, NodeState state) {
  EffectOperation op;
  op.kind = Kind::Rename;
  op.path = std::move(from);
  op.to = std::move(to);
  // Copied first and moved on the next line; in the reverse order `before` would be taken from a
  // moved-from state.
  op.before = state;
  op.after = std::move(state);
  return op;
}

}  // namespace qor::vfs
