#pragma once
// The KeyError of a missing key. Its argument is the key itself, so str() of the exception is
// the repr of the key: 5 for the int 5, 'a' for the str 'a', (1, 2) for a tuple.

#include <string>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/types/context.hpp"

namespace qor::interp {

// A str key is kept as the exception's text; any other key as its repr text together with a
// `KeyErrorData` record. When the repr fails with an ordinary exception, the text is
// "<type name>"; a time-limit, memory-limit or internal failure is returned instead.
// The error's handler gets the KeyError object with the key itself as its argument.
RunError missing_key_error(ContainerContext& cx, const Value& key);
// A KeyError whose argument is the str `text` ("pop from an empty set"), as the machine's own
// message errors give it: the text is the message, and the handler's object has `args` (text,).
RunError key_error_with_text(Heap& heap, std::string_view text);

// What str() of a KeyError shows: the key's repr for a key recorded by `missing_key_error`,
// else the repr of the message text (empty without one).
std::string key_error_display(const SimpleException& exc);

}  // namespace qor::interp
