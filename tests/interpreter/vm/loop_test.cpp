// The dispatch loop over hand-assembled code: the periodic limit check, broken bytecode,
// host exits with their call ids, and the stack discipline of the loop itself.

#include <gtest/gtest.h>

#include <thread>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {
namespace {

enum : uint8_t {
  kPop = 0,
  kLoadNone = 5,
  kLoadSmallInt = 8,
  kLoadGlobalCallable = 22,
  kBinaryAdd = 23,
  kCallFunction = 80,
  kReturnValue = 101,
  kNop = 105,
};

Code code_of(std::vector<uint8_t> bytes, uint16_t globals = 0) {
  Code c;
  c.bytecode = std::move(bytes);
  c.namespace_size = globals;
  c.local_names.resize(globals);
  return c;
}

std::vector<uint8_t> nops_then_return(std::size_t nops) {
  std::vector<uint8_t> b(nops, kNop);
  b.push_back(kLoadNone);
  b.push_back(kReturnValue);
  return b;
}

TEST(VmLoop, PeriodicCheckComesBeforeThe256thInstruction) {
  struct Case {
    std::size_t instructions;  // including LoadNone and ReturnValue
    bool timed_out;
  };
  for (Case c : {Case{255, false}, Case{256, true}, Case{1000, true}}) {
    ResourceLimits limits;
    limits.time_limit = Duration{0, 1};
    Heap heap(limits);
    Interns interns;
    Code code = code_of(nops_then_return(c.instructions - 2));
    FunctionTable fns;
    Vm vm(heap, interns, code, fns, 0);
    heap.tracker().start_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    FrameExit x = vm.run();
    if (c.timed_out) {
      ASSERT_EQ(x.kind, FrameExit::Kind::Error) << c.instructions;
      EXPECT_EQ(x.error->kind(), RunError::Kind::UncatchableExc);
      EXPECT_EQ(x.error->exc_type(), ExcType::TimeoutError);
      EXPECT_TRUE(x.error->message().starts_with("time limit exceeded: ")) << x.error->message();
    } else {
      EXPECT_EQ(x.kind, FrameExit::Kind::Return) << c.instructions;
    }
  }
}

// Broken bytecode is an internal fault: what the check of the code object finds refuses the
// machine when it is made, the rest is met when the instruction runs.
TEST(VmLoop, BrokenBytecodeIsAnInternalFault) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool at_creation;
    const char* text;
  };
  const Case cases[] = {
      {{200}, true, "invalid opcode in bytecode"},
      {{kPop, kReturnValue}, false, "stack underflow"},
      {{kLoadSmallInt},
       true,
       "internal error: entered unreachable code: instruction IP is out of bounds of the "
       "bytecode"},
      {{88, 0x00, 0x80}, true, "jump resulted in negative or overflowing IP"},
  };
  for (const Case& c : cases) {
    Heap heap;
    Interns interns;
    Code code = code_of(c.bytes);
    FunctionTable fns;
    bool made = false;
    try {
      Vm vm(heap, interns, code, fns, 0);
      made = true;
      vm.run();
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const InternalFault& f) {
      EXPECT_EQ(std::string(f.what()), c.text);
      EXPECT_EQ(made, !c.at_creation) << c.text;
    }
  }
}

// A machine whose module code returned is at the end of its bytecode: running it again is
// refused, not a fetch past the end.
TEST(VmLoop, RunAfterTheModuleReturnedIsAnInternalFault) {
  Heap heap;
  Interns interns;
  Code code = code_of(nops_then_return(3));
  FunctionTable fns;
  Vm vm(heap, interns, code, fns, 0);
  FrameExit x = vm.run();
  ASSERT_EQ(x.kind, FrameExit::Kind::Return);
  try {
    vm.run();
    ADD_FAILURE() << "a second run went on";
  } catch (const InternalFault& f) {
    EXPECT_EQ(std::string(f.what()), "index out of range: instruction fetch");
  }
}

// f(1); g(2) for two names that are neither bound nor built in: two ExternalCall exits with
// consecutive ids, each carrying the offset of its LoadGlobalCallable.
TEST(VmLoop, ExternalCallsGetConsecutiveIdsAndTheirNameOffsets) {
  Heap heap;
  Interns interns;
  StringId f = interns.intern("fetch_one");
  StringId g = interns.intern("fetch_two");
  std::vector<uint8_t> b = {
      kLoadGlobalCallable,
      0,
      0,
      static_cast<uint8_t>(raw(f)),
      static_cast<uint8_t>(raw(f) >> 8),
      kLoadSmallInt,
      1,
      kCallFunction,
      1,
      kPop,
      kLoadGlobalCallable,
      1,
      0,
      static_cast<uint8_t>(raw(g)),
      static_cast<uint8_t>(raw(g) >> 8),
      kLoadSmallInt,
      2,
      kCallFunction,
      1,
      kReturnValue,
  };
  Code code = code_of(b, 2);
  FunctionTable fns;
  Vm vm(heap, interns, code, fns, 2);
  FrameExit x1 = vm.run();
  ASSERT_EQ(x1.kind, FrameExit::Kind::ExternalCall);
  EXPECT_EQ(x1.call_id, 0u);
  EXPECT_EQ(x1.request->name, "fetch_one");
  EXPECT_EQ(x1.pending_name_offset, std::optional<std::size_t>(0));
  EXPECT_EQ(x1.request->args.positional_count(), 1u);
  x1.drop_with_heap(heap);
  vm.push(Value::from_int(10));
  FrameExit x2 = vm.run();
  ASSERT_EQ(x2.kind, FrameExit::Kind::ExternalCall);
  EXPECT_EQ(x2.call_id, 1u);
  EXPECT_EQ(x2.request->name, "fetch_two");
  EXPECT_EQ(x2.pending_name_offset, std::optional<std::size_t>(10));
  x2.drop_with_heap(heap);
  vm.push(Value::from_int(20));
  FrameExit x3 = vm.run();
  ASSERT_EQ(x3.kind, FrameExit::Kind::Return);
  EXPECT_EQ(x3.value.as_int(), 20);
}

// Partials nested n deep around len([1, 2]): each level holds one unit of the native-call
// budget while it calls the next, so 12 levels work and the 13th is refused.
TEST(VmCalls, PartialsNestTwelveDeep) {
  for (int depth : {1, 12, 13}) {
    Heap heap;
    Interns interns;
    Code code = code_of(nops_then_return(0));
    FunctionTable fns;
    Vm vm(heap, interns, code, fns, 0);
    Value items[2] = {Value::from_int(1), Value::from_int(2)};
    std::vector<Value> list_items(items, items + 2);
    auto list = heap.alloc(ListData{list_items, false});
    ASSERT_TRUE(list);
    Value fn = Value::builtin(Builtins::of_function(BuiltinFunction::Len));
    std::vector<Value> args = {Value::ref(*list)};
    for (int i = 0; i < depth; ++i) {
      auto p =
          heap.alloc(PartialData{std::make_unique<PartialRecord>(PartialRecord{fn, args, {}})});
      ASSERT_TRUE(p);
      fn = Value::ref(*p);
      args.clear();
    }
    CallOutcome o = vm.call_value(fn, ArgValues());
    if (depth <= 12) {
      ASSERT_EQ(o.kind(), CallOutcome::Kind::Value) << depth;
      EXPECT_EQ(o.val().as_int(), 2);
    } else {
      ASSERT_EQ(o.kind(), CallOutcome::Kind::Err) << depth;
      RunError e = o.take_error();
      EXPECT_EQ(e.exc_type(), ExcType::RecursionError);
      EXPECT_EQ(e.message(), "maximum recursion depth exceeded");
    }
    EXPECT_EQ(vm.native_call_budget, kNativeCallBudget);
    heap.release(fn);
    EXPECT_EQ(heap.issued() - heap.free_count(), 1u) << "only the empty tuple is left";
  }
}

}  // namespace
}  // namespace qor::interp
