#pragma once
// Public header of the interpreter host: what other subsystems include. The OS-call bridge with
// its configuration, budget ledger and value checks; the sandbox tools; the in-process run loop
// and the run's failure with its display texts; the worker wire codec; worker
// frames, the reader thread, worker processes and the pool; runs in pooled workers.

#include "qor/interpreter_host/bridge.hpp"
#include "qor/interpreter_host/bridge_paths.hpp"
#include "qor/interpreter_host/budget.hpp"
#include "qor/interpreter_host/config.hpp"
#include "qor/interpreter_host/host_error.hpp"
#include "qor/interpreter_host/run_in_process.hpp"
#include "qor/interpreter_host/run_pooled.hpp"
#include "qor/interpreter_host/tools.hpp"
#include "qor/interpreter_host/value_checks.hpp"
#include "qor/interpreter_host/wire_events.hpp"
#include "qor/interpreter_host/wire_exception.hpp"
#include "qor/interpreter_host/wire_format.hpp"
#include "qor/interpreter_host/wire_requests.hpp"
#include "qor/interpreter_host/wire_value.hpp"
#include "qor/interpreter_host/wire_worker.hpp"
#include "qor/interpreter_host/worker_frames.hpp"
#include "qor/interpreter_host/worker_pool.hpp"
#include "qor/interpreter_host/worker_process.hpp"
#include "qor/interpreter_host/worker_reader.hpp"
