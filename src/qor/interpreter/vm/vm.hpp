#pragma once
// The virtual machine: the state of one run, its frames, why the dispatch loop returned, and
// what a call dispatcher answers.
//
// All frames share one value stack. Local slot n of a frame is the stack entry at the frame's
// `stack_base` plus n; its operands live above its `locals_count` slots. Handlers address the
// stack by index only: a push may move the whole stack, so no pointer or reference into it is
// kept across one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/vm/code_view.hpp"
#include "qor/interpreter/vm/library_slot.hpp"
#include "qor/interpreter/vm/pending_os_result.hpp"
#include "qor/interpreter/vm/value_stack.hpp"

namespace qor::interp {

class Heap;
class Interns;
class PrintWriter;
class OsCallRequest;
class Vm;
struct Scheduler;
struct VmContainers;
struct FStringPieces;

// A request that only the host can serve: an external function, an OS function, a method of a
// host object, or a name. The texts are owned; `name_id` is set when the name is an interned or
// static string.
struct HostRequest {
  std::string name;
  std::optional<StringId> name_id;
  ArgValues args;
  // MethodCall: the host object; OsCall: the value the request hands the host with it (the
  // default of os.getenv). Owned.
  Value object;
  std::shared_ptr<OsCallRequest> os_request;  // OsCall: the typed request
  PendingOsResult pending_result;  // OsCall: how the answer is applied (owns its file reference)
  // NameLookup
  std::string attr_name;
  bool is_type_object = false;
  std::optional<Value> answer;
  // How the host's answer to an attribute lookup is used: pushed as it is (a plain load), as
  // True or False (hasattr), or with `lookup_default` for an undefined name (getattr's third
  // argument, owned).
  enum class LookupMode : uint8_t { Plain, Hasattr, GetattrDefault };
  LookupMode lookup_mode = LookupMode::Plain;
  Value lookup_default;

  void release(Heap& heap);
};

// What a call dispatcher answers.
class CallOutcome {
 public:
  enum class Kind : uint8_t {
    Value,
    FramePushed,
    ExternalCall,
    OsCall,
    MethodCall,
    NameLookup,
    AwaitValue,
    Err,
  };

  static CallOutcome value(Value v) { return CallOutcome(Kind::Value, v); }
  static CallOutcome frame_pushed() { return CallOutcome(Kind::FramePushed, Value()); }
  static CallOutcome await_value(Value v) { return CallOutcome(Kind::AwaitValue, v); }
  static CallOutcome err(RunError e) {
    CallOutcome o(Kind::Err, Value());
    o.error_ = std::make_unique<RunError>(std::move(e));
    return o;
  }
  static CallOutcome host(Kind k, HostRequest r) {
    CallOutcome o(k, Value());
    o.request_ = std::make_unique<HostRequest>(std::move(r));
    return o;
  }
  static CallOutcome from(std::expected<Value, RunError> r) {
    return r ? value(*r) : err(std::move(r.error()));
  }

  CallOutcome(CallOutcome&&) noexcept = default;
  CallOutcome& operator=(CallOutcome&&) noexcept = default;
  // Most outcomes own nothing (a value or a pushed frame): only those that do leave the line.
  ~CallOutcome() {
    if (error_ || request_) [[unlikely]]
      free_owned();
  }

  Kind kind() const { return kind_; }
  Value& val() { return value_; }
  RunError take_error() { return std::move(*error_); }
  std::unique_ptr<HostRequest>& request() { return request_; }
  // Releases whatever the outcome holds (an unused outcome).
  void drop(Heap& heap);

 private:
  CallOutcome(Kind k, Value v) : kind_(k), value_(v) {}
  [[gnu::noinline]] void free_owned();
  Kind kind_;
  Value value_;
  std::unique_ptr<RunError> error_;
  std::unique_ptr<HostRequest> request_;
};

// Why `Vm::run` returned.
struct FrameExit {
  enum class Kind : uint8_t {
    Return,
    ExternalCall,
    OsCall,
    MethodCall,
    NameLookup,
    ResolveFutures,
    GlobalLookup,
    Error,
  };

  Kind kind = Kind::Return;
  Value value;  // Return
  uint32_t call_id = 0;
  std::unique_ptr<HostRequest> request;            // ExternalCall, OsCall, MethodCall, NameLookup
  std::optional<std::size_t> pending_name_offset;  // ExternalCall
  std::vector<uint32_t> pending_calls;             // ResolveFutures
  uint16_t global_slot = 0;                        // GlobalLookup
  StringId global_name{0};
  std::unique_ptr<RunError> error;  // Error

  // Releases what the exit holds; an Error exit's RunError is the caller's.
  void drop_with_heap(Heap& heap);
};

// One active call.
struct Frame {
  std::optional<FunctionId> function_id;
  std::optional<uint32_t> call_site;
  const Code* code = nullptr;
  const uint8_t* bytecode = nullptr;
  std::size_t bytecode_len = 0;
  std::size_t ip = 0;
  std::size_t stack_base = 0;
  std::size_t exception_base = 0;
  uint16_t locals_count = 0;
  bool marked_for_return = false;
  bool parked = false;
  bool init_frame = false;
};

inline constexpr uint8_t kNativeCallBudget = 12;

class Vm {
 public:
  // `module_code` and `functions` outlive the machine; `globals_count` module slots start
  // unbound. `print` receives print() output (discarded when null).
  Vm(Heap& heap, Interns& interns, const Code& module_code, const FunctionTable& functions,
     std::size_t globals_count, uint32_t repr_budget = 1u << 20, PrintWriter* print = nullptr);
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs from the current frame's `ip` until the program ends, fails or needs the host.
  FrameExit run();

  // ---- calls ----
  CallOutcome call_value(Value callee, ArgValues&& args);
  CallOutcome call_attr(Value receiver, StringId name, ArgValues args);
  // Runs the callee to completion in a nested loop; anything that needs the host is refused
  // with an error naming `caller`.
  std::expected<Value, RunError> call_from_native(std::string_view caller, Value callee,
                                                  ArgValues&& args);
  // The same with one positional value (consumed) and the callee borrowed: a key function's
  // call, without an argument pack when the callee is a plain function.
  std::expected<Value, RunError> call_one_from_native(std::string_view caller, const Value& callee,
                                                      Value arg);
  // The general call of `call_from_native` once the budget is taken, and the nested loop that
  // runs a pushed frame to its return.
  std::expected<Value, RunError> call_value_from_native(std::string_view caller, Value callee,
                                                        ArgValues&& args);
  std::expected<Value, RunError> run_native_call(std::string_view caller);
  CallOutcome call_def_function(FunctionId id, std::span<const HeapId> cells,
                                std::span<const Value> defaults, ArgValues&& args);
  CallOutcome call_heap_callable(HeapId callee, ArgValues&& args);

  // ---- frames ----
  std::expected<void, RunError> push_frame(Frame f);
  // The same for a call of a compiled function whose namespace starts at `stack_base`: the new
  // frame is written in place, field by field, instead of being built and copied.
  std::expected<void, RunError> push_function_frame(FunctionId id, const Code& code,
                                                    std::size_t stack_base, uint16_t locals_count);
  // `push_function_frame` where nothing can refuse the frame (it is counted, below the recursion
  // limit, with room in the frame list and the value stack charged as it stands): true once it
  // is pushed; false, nothing changed, otherwise.
  bool push_counted_frame(FunctionId id, const Code& code, std::size_t stack_base,
                          uint16_t locals_count);
  // Restores the caller frame; returns the popped frame's `marked_for_return`.
  bool pop_frame();
  // Hands an error to the exception tables; success when a handler took it, else the error
  // that ends the run (or the nested run).
  std::expected<void, RunError> unwind_exception(RunError err, std::optional<Value> exc_value);

  // ---- stack ----
  // A push onto a stack with room takes the short way; the stack's growth is reached out of
  // line.
  [[gnu::always_inline]] void push(Value v) { stack.push_back(v); }
  // Cuts the stack down to its first `n` values (no more than it holds), whose counts the caller
  // already gave back or passed on.
  [[gnu::always_inline]] void cut_stack(std::size_t n) { stack.resize(n); }
  [[gnu::always_inline]] Value pop() {
    if (stack.empty()) [[unlikely]]
      stack_underflow();
    Value v = stack.back();
    stack.pop_back();
    return v;
  }
  [[gnu::always_inline]] Value& peek(std::size_t depth = 0) {
    if (depth >= stack.size()) [[unlikely]]
      peek_out_of_range();
    return stack[stack.size() - 1 - depth];
  }
  std::vector<Value> drain_stack_top(std::size_t n);
  ArgValues pop_args(std::size_t n);

  // ---- protocol helpers shared by the handlers ----
  std::string type_name(const Value& v) const;
  std::string_view str_text(StringId id) const;
  RunError raise_value(const Value& v);
  // A fresh heap exception object for a catchable error.
  std::expected<Value, RunError> exception_object(const RunError& err);

  Heap& heap;
  Interns& interns;
  const Code* module_code;
  const FunctionTable* functions;
  PrintWriter* print_writer;

  ValueStack stack;
  std::vector<Value> globals;
  std::vector<Frame> frames;
  std::vector<Value> exception_stack;
  Frame frame;
  std::size_t instruction_start = 0;
  std::optional<std::size_t> pending_name_offset;
  std::size_t recursion_depth = 0;
  // The storage of `stack`, `frames` and `exception_stack` counted in the run's live total
  // (checked as frames are pushed: the operands of one frame are bounded by its code).
  std::size_t charged_stack_bytes = 0;
  std::size_t charged_stack_capacity = 0;  // the value stack's capacity when last charged
  uint32_t next_call_id = 0;
  uint32_t repr_budget;
  uint8_t native_call_budget = kNativeCallBudget;
  uint32_t current_task = 0;
  // The asyncio tasks, made on first use (shared so that a snapshot can carry it).
  std::shared_ptr<Scheduler> scheduler;
  // The shared timezone.utc object, made on first use (Undefined until then).
  Value timezone_utc;
  // The short strs json.loads has decoded in this run, made on first use by the json module.
  LibrarySlot json_string_cache;
  // The short formatted f-string fields not yet joined (vm/format.cpp), made on first use.
  std::shared_ptr<FStringPieces> fstring_pieces;
  // The compiled patterns and engine state of the re module, made on first use and typed by
  // that module (shared so that a snapshot can carry it; it holds no heap references).
  std::shared_ptr<void> re_cache;
  // The container and library hooks over this machine, made on first use and kept for the
  // machine's life (they hold no state of their own: every hook reads the machine).
  std::unique_ptr<VmContainers> containers;

 private:
  FrameExit run_loop();
  // Counts a frame about to be pushed against the recursion limit; on refusal the namespace
  // already placed from `stack_base` up is released.
  std::expected<void, RunError> count_frame(std::size_t stack_base);
  // Charges the machine's stacks after they grew; the memory-limit error when the run's bound
  // refuses them.
  std::expected<void, RunError> charge_stacks();
  std::size_t stack_storage_bytes() const {
    return stack.capacity() * sizeof(Value) + frames.capacity() * sizeof(Frame) +
           exception_stack.capacity() * sizeof(Value);
  }
  [[noreturn]] static void stack_underflow();
  [[noreturn]] static void peek_out_of_range();
};

// Takes n values off the top of the stack into an argument pack, deepest first.
ArgValues args_from_positional(std::vector<Value> values);

// The refusal errors of calls that cannot leave for the host.
RunError call_outcome_unsupported_error(Heap& heap, const Interns& interns, std::string_view caller,
                                        CallOutcome outcome);
RunError frame_exit_unsupported_error(Heap& heap, const Interns& interns, std::string_view caller,
                                      FrameExit exit);

}  // namespace qor::interp
