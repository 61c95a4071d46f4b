#pragma once
// The embedded interpreter as the host side sees it: prepare a program, start a run, answer each
// progress event (external calls, OS calls, name lookups, futures), and exchange values as
// `PlumoObject` trees that own their data and outlive the run. The bridge, the worker, the engine
// and the Python module include this header and nothing else of the interpreter.
#include "qor/interpreter/embed/plumo_object.hpp"
#include "qor/interpreter/embed/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"
#include "qor/interpreter/embed/run_progress.hpp"
