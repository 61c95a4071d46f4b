#pragma once
// Public header of the transaction engine: what other subsystems include.

#include "qor/engine/approval.hpp"
#include "qor/engine/artifact.hpp"
#include "qor/engine/binding.hpp"
#include "qor/engine/config.hpp"
#include "qor/engine/data_directory.hpp"
#include "qor/engine/native_error.hpp"
#include "qor/engine/pending.hpp"
#include "qor/engine/prepare.hpp"
#include "qor/engine/preview_map.hpp"
#include "qor/engine/receipt.hpp"
#include "qor/engine/request_event.hpp"
#include "qor/engine/runtime_core.hpp"
#include "qor/engine/value_codec.hpp"
