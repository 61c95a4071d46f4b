#pragma once
// The embedded interpreter as the host side sees it: prepare a program, start a run, answer each
// progress event (external calls, OS calls, name lookups, futures), and exchange values as
// `PlumoObject` trees that own their data and outlive the run. The bridge, the worker, the engine
// and the Python module include this header and nothing else of the interpreter.
// The texts the host's answers to OS calls share with the interpreter's own: a str's repr in
// errno messages and the UnicodeDecodeError of a text read.
#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/core/plumo_object.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/embed/run.hpp"
#include "qor/interpreter/embed/run_progress.hpp"
// UTF-8 decoding and case mapping, for the tools that match and search text.
#include "qor/interpreter/unicode/unicode.hpp"
