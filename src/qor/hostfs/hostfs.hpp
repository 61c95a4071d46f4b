#pragma once
// Public header of the host-file layer: descriptors, resolution beneath a directory handle,
// pinned directories and stable files, directory scans, durable writes, concurrent flushes,
// advisory locks, the I/O error kinds, the syscall seam every mutating call passes, and the named
// crash points. What other subsystems include.

#include "qor/hostfs/beneath.hpp"
#include "qor/hostfs/durable.hpp"
#include "qor/hostfs/fault_points.hpp"
#include "qor/hostfs/flushes.hpp"
#include "qor/hostfs/io_error.hpp"
#include "qor/hostfs/lock.hpp"
#include "qor/hostfs/paths.hpp"
#include "qor/hostfs/pin.hpp"
#include "qor/hostfs/scan.hpp"
#include "qor/hostfs/syscalls.hpp"
#include "qor/hostfs/unique_fd.hpp"
