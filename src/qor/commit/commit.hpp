#pragma once
// Public header of the durable commit subsystem: what other subsystems include.

#include "qor/commit/capture.hpp"
#include "qor/commit/capture_error.hpp"
#include "qor/commit/driver.hpp"
#include "qor/commit/errors.hpp"
#include "qor/commit/lock.hpp"
#include "qor/commit/recovery.hpp"
#include "qor/commit/revalidate.hpp"
#include "qor/commit/rollback.hpp"
#include "qor/commit/runtime_dir.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/hostfs/hostfs.hpp"
