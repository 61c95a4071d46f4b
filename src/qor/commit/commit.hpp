#pragma once
// Public header of the durable commit subsystem: what other subsystems include.

#include "qor/commit/capture_error.hpp"
#include "qor/commit/errors.hpp"
