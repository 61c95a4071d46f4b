// The assert opcodes. A failed assertion names what failed: "assert {}" around the repr of the
// tested value, or around "{a} {op} {b}" for a comparison, after the program's message when it
// gave one ("{m}\nassert {}").

#include <fmt/format.h>

#include <array>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Decides assertions and builds the errors of failed ones. `op_assert` pops the operands, tests
// them itself and returns normally when the test holds; `op_assert_failed` gets operands whose
// test has already failed, with the program's message above them, and does not test again. Both
// decode their flags with `compare_code` and describe the operands before releasing them.
constexpr uint8_t kCompareFlag = 16;
// Indexed by the code that `op_compare` also receives, so the order must match its codes.
constexpr std::array<std::string_view, 10> kOperatorTexts = {"==", "!=", "<",      "<=", ">",
                                                             ">=", "is", "is not", "in", "not in"};

// The comparison operator of the flags, nothing for the plain form.
std::optional<int> compare_code(uint8_t flags) {
  if (flags == 0) return std::nullopt;
  // Accepts 16 to 25 besides the plain 0: 18 gives code 2, "<", while 5 lacks the flag and 26
  // gives 10, past the table.
  if ((flags & kCompareFlag) == 0 || (flags & ~kCompareFlag) >= kOperatorTexts.size()) {
    throw InternalFault("invalid assert flags in bytecode");
  }
  return flags & ~kCompareFlag;
}

RunError assertion(std::optional<std::string> message) {
  return RunError::exc(ExcType::AssertionError, std::move(message), true);
}

// The repr of a value for an assertion text; an ordinary exception of the repr leaves no text,
// any other failure is the error.
std::expected<std::optional<std::string>, RunError> assert_repr(Vm& vm, const Value& v) {
  auto r = vm_repr_text(vm, v);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().is_catchable()) return std::optional<std::string>();
  return std::unexpected(std::move(r.error()));
}

// "{a} {op} {b}", or nothing when either repr raised.
std::expected<std::optional<std::string>, RunError> comparison_text(Vm& vm, const Value& a,
                                                                    const Value& b, int code) {
  // Both reprs run before either is checked, so the right one is evaluated even when the left
  // raised.
  auto left = QOR_TRY(assert_repr(vm, a));
  auto right = QOR_TRY(assert_repr(vm, b));
  if (!left || !right) return std::optional<std::string>();
  return std::optional<std::string>(
      fmt::format("{} {} {}", *left, kOperatorTexts[static_cast<std::size_t>(code)], *right));
}

// True for the bool False alone, whose repr would tell nothing: a failed `assert 0` reads "assert
// 0", but `assert False` gets no text.
bool is_false(const Value& v) { return v.is(ValueKind::Bool) && !v.as_bool(); }

}  // namespace

VmStatus op_assert(Vm& vm, uint8_t flags) {
  std::optional<int> code = compare_code(flags);
  if (!code) {
    Value x = vm.pop();
    auto t = py_bool(x, vm.heap, vm.interns);
    if (!t || *t) {
      vm.heap.release(x);
      if (!t) return std::unexpected(std::move(t.error()));
      return {};
    }
    std::expected<std::optional<std::string>, RunError> text = std::optional<std::string>();
    if (!is_false(x)) text = assert_repr(vm, x);
    vm.heap.release(x);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::unexpected(assertion(std::nullopt));
    return std::unexpected(assertion(fmt::format("assert {}", **text)));
  }
  Value b = vm.pop();
  Value a = vm.pop();
  // The comparison works on clones, since `a` and `b` are still needed for the text if it fails.
  vm.push(vm.heap.clone_value(a));
  vm.push(vm.heap.clone_value(b));
  // A lambda, so that an early return from `QOR_TRY` ends only the comparison and `a` and `b` are
  // still released below.
  auto held = [&]() -> std::expected<bool, RunError> {
    QOR_TRY(op_compare(vm, *code));
    Value r = vm.pop();
    auto t = py_bool(r, vm.heap, vm.interns);
    vm.heap.release(r);
    return t;
  }();
  if (!held || *held) {
    vm.heap.release(a);
    vm.heap.release(b);
    if (!held) return std::unexpected(std::move(held.error()));
    return {};
  }
  auto text = comparison_text(vm, a, b, *code);
  vm.heap.release(a);
  vm.heap.release(b);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(assertion(std::nullopt));
  return std::unexpected(assertion(fmt::format("assert {}", **text)));
}

// From the top, the stack holds the message, then the tested value, or `b` and `a` for a
// comparison.
RunError op_assert_failed(Vm& vm, uint8_t flags) {
  std::optional<int> code = compare_code(flags);
  Value m = vm.pop();
  std::expected<std::optional<std::string>, RunError> text = std::optional<std::string>();
  if (!code) {
    Value x = vm.pop();
    if (!is_false(x)) text = assert_repr(vm, x);
    vm.heap.release(x);
  } else {
    Value b = vm.pop();
    Value a = vm.pop();
    text = comparison_text(vm, a, b, *code);
    vm.heap.release(a);
    vm.heap.release(b);
  }
  // A failure that no handler can catch replaces the assertion, and the message is then never
  // converted.
  if (!text) {
    vm.heap.release(m);
    return std::move(text.error());
  }
  auto given = vm_str_text(vm, m);
  vm.heap.release(m);
  std::optional<std::string> message;
  // When converting the message raises an ordinary exception, the message is dropped and the
  // assertion is still reported.
  if (given) {
    message = std::move(*given);
  } else if (!given.error().is_catchable()) {
    return std::move(given.error());
  }
  // An empty message counts as none. With "bad", a failed 1 == 2 gives "bad", a newline and
  // "assert 1 == 2"; a plain False gives just "bad".
  if (message && !message->empty()) {
    if (*text) return assertion(fmt::format("{}\nassert {}", *message, **text));
    return assertion(std::move(message));
  }
  if (*text) return assertion(fmt::format("assert {}", **text));
  return assertion(std::nullopt);
}

}  // namespace qor::interp
