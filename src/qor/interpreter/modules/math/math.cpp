// The math module's dispatch: the function index a math function value carries selects its
// routine; nothing is tested before the routine runs.

#include "qor/interpreter/modules/math/math.hpp"

#include <array>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/math/math_routines.hpp"

namespace qor::interp {

namespace {

using MathRoutine = MathResult (*)(MathContext&, ArgValues&&);

constexpr std::array<MathRoutine, kMathFunctionCount> kRoutines = {
#define QOR_MATH_FUNCTION(kind, name) &math_##name,
#include "qor/interpreter/modules/math/math_functions.def"
#undef QOR_MATH_FUNCTION
};

constexpr int kDefined = 0
#define QOR_MATH_FUNCTION(kind, name) +1
#include "qor/interpreter/modules/math/math_functions.def"
#undef QOR_MATH_FUNCTION
    ;
static_assert(kDefined == kMathFunctionCount, "every math function has one row in the table");

}  // namespace

std::expected<Value, RunError> call_math_function(Heap& heap, const Interns& interns,
                                                  uint8_t function, ArgValues&& args) {
  if (function >= kRoutines.size()) {
    args.release(heap);
    throw InternalFault("math function value with an index beyond the module's functions");
  }
  MathContext cx{heap, interns};
  return kRoutines[function](cx, std::move(args));
}

}  // namespace qor::interp
