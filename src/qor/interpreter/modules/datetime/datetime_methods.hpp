#pragma once
// Method calls on the date and time kinds, and the class-level parsers of their types.
//
// A method is found only by its static name; every other name ends in AttributeError "'{}'
// object has no attribute '{}'" with the kind's type name, after the arguments were released.
// A timezone has no methods at all. Both entries consume the arguments and borrow the receiver;
// results are new values.

#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// `obj.name(...)` for a Date, DateTime, Time, TimeDelta or TimeZone heap object.
CallOutcome datetime_call_attr(Vm& vm, HeapId id, StringId name, ArgValues args);

// `date.today()` and `datetime.now(tz=None)` (OS calls the host answers),
// `date.fromisoformat(...)`, `datetime.fromisoformat(...)`, `datetime.strptime(...)` and
// `time.fromisoformat(...)`; any other name of the date, datetime and time types is the
// AttributeError of a type object.
CallOutcome datetime_type_call(Vm& vm, Type type, StringId name, ArgValues args);

}  // namespace qor::interp
