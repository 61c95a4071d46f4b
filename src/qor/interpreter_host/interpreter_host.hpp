#pragma once
// Public header of the interpreter host: what other subsystems include. The OS-call bridge with
// its configuration, budget ledger and value checks; the worker wire codec.

#include "qor/interpreter_host/bridge.hpp"
#include "qor/interpreter_host/bridge_paths.hpp"
#include "qor/interpreter_host/budget.hpp"
#include "qor/interpreter_host/config.hpp"
#include "qor/interpreter_host/value_checks.hpp"
#include "qor/interpreter_host/wire_format.hpp"
#include "qor/interpreter_host/wire_requests.hpp"
#include "qor/interpreter_host/wire_value.hpp"
