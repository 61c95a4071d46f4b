#pragma once
// Public header of the virtual file system: what other subsystems include.

#include "qor/vfs/blob_store.hpp"
#include "qor/vfs/capture.hpp"
#include "qor/vfs/diff.hpp"
#include "qor/vfs/digest.hpp"
#include "qor/vfs/effect.hpp"
#include "qor/vfs/effect_log.hpp"
#include "qor/vfs/node.hpp"
#include "qor/vfs/overlay.hpp"
#include "qor/vfs/prefetch.hpp"
#include "qor/vfs/snapshot.hpp"
#include "qor/vfs/utf8.hpp"
#include "qor/vfs/vfs_error.hpp"
#include "qor/vfs/vpath.hpp"
