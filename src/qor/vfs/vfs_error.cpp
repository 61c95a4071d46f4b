/*
 * Turns the entries of vfs_errors.def into code by including it under two pairs of macro
 * definitions, first as the cases of the message switch and then as factory bodies. The shared
 * factories between them are written by hand.
 */
#include "qor/vfs/vfs_error.hpp"

#include <fmt/format.h>

#include "qor/error_table.hpp"

namespace qor::vfs {

std::string VfsError::message() const {
  const VfsError& e = *this;
  switch (kind) {
#define QOR_VFS_ERROR(...) QOR_ERROR_MESSAGE(__VA_ARGS__)
#define QOR_VFS_ERROR_AT(...) QOR_ERROR_CASE(__VA_ARGS__)
#include "qor/vfs/vfs_errors.def"
  }
  return {};
}

VfsError VfsError::at(Kind kind, const VPath& path) {
  VfsError e;
  e.kind = kind;
  e.path = path;
  return e;
}

VfsError VfsError::of_kind(Kind kind, const VPath& path, NodeKind actual) {
  VfsError e = at(kind, path);
  e.node_kind = actual;
  return e;
}

VfsError VfsError::rename_error(Kind kind, const VPath& from, const VPath& to) {
  VfsError e = at(kind, from);
  e.to = to;
  return e;
}

#define QOR_VFS_ERROR(...) QOR_ERROR_FACTORY(VfsError, __VA_ARGS__)
// Expands to nothing because the header declares no factory for these entries.
#define QOR_VFS_ERROR_AT(...)
#include "qor/vfs/vfs_errors.def"

}  // namespace qor::vfs
