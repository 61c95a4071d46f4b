#pragma once
// A heap, interned strings and the protocol hooks of a stand-in virtual machine: program
// functions are C++ lambdas registered under function ids, and the call hook runs them.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter/heap/heap_fixtures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/protocol/protocol_context.hpp"

namespace qor::interp::testing {

using ProgramFn = std::function<std::expected<Value, RunError>(NativeCallArgs)>;

class ProtocolFixture {
 public:
  explicit ProtocolFixture(ResourceLimits limits = {}) : heap(limits) {
    hooks.call = [this](Value callable, NativeCallArgs args,
                        std::string_view) -> std::expected<Value, RunError> {
      ++calls;
      auto it = functions_.find(raw(callable.as_function_id()));
      if (!callable.is(ValueKind::DefFunction) || it == functions_.end()) {
        for (int i = 0; i < args.count; ++i) heap.release(args.args[i]);
        return std::unexpected(RunError::exc(ExcType::TypeError, "not callable"));
      }
      auto r = it->second(args);
      for (int i = 0; i < args.count; ++i) heap.release(args.args[i]);
      return r;
    };
    hooks.function_name = [this](FunctionId id) -> std::optional<StringId> {
      auto it = names_.find(raw(id));
      if (it == names_.end()) return std::nullopt;
      return it->second;
    };
  }

  // A program function named `name`; the lambda sees the arguments (the receiver first), which
  // the stand-in releases after the call.
  Value function(std::string_view name, ProgramFn fn) {
    uint32_t id = next_function_++;
    functions_[id] = std::move(fn);
    names_[id] = interns.intern(name);
    return Value::def_function(FunctionId{id});
  }

  Value istr(std::string_view text) { return Value::intern_string(interns.intern(text)); }
  Value str(std::string_view text) {
    return Value::ref(ok(heap.alloc(StrData{std::string(text)})));
  }
  Value bytes(std::vector<uint8_t> b) {
    return Value::ref(ok(heap.alloc(BytesData{std::move(b)})));
  }
  Value ibytes(std::vector<uint8_t> b) {
    return Value::intern_bytes(interns.add_bytes(std::move(b)));
  }
  Value big(std::string_view decimal) {
    auto v = BigInt::from_decimal(decimal);
    return Value::ref(ok(heap.alloc(LongIntData{std::move(*v)})));
  }
  Value ibig(std::string_view decimal) {
    auto v = BigInt::from_decimal(decimal);
    return Value::intern_long_int(interns.add_long_int(std::move(*v), 0));
  }
  Value list(std::vector<Value> items) { return Value::ref(list_of(heap, std::move(items))); }
  Value tuple(std::vector<Value> items) { return ok(heap.alloc_tuple(items)); }
  Value alloc(HeapData d) { return Value::ref(ok(heap.alloc(std::move(d)))); }

  // A dict of (key, value) pairs whose keys are strs (hashed by their text).
  Value dict(std::vector<std::pair<std::string_view, Value>> entries) {
    DictData d;
    for (auto& [k, v] : entries) {
      dict_append(d.dict, istr(k), v, str_stored_hash(k));
      d.dict.holds_refs |= v.is_ref();
    }
    return alloc(std::move(d));
  }

  HeapId make_class(std::string_view name) { return class_named(heap, interns.intern(name)); }
  // Binds a name in a class namespace (the value's count passes to it).
  void bind(HeapId cls, std::string_view name, Value v) {
    bind_name(class_ns(heap, cls), interns, name, v);
  }
  // An instance of `cls` with attributes of any name.
  Value instance(HeapId cls, std::vector<std::pair<std::string_view, Value>> attrs = {}) {
    HeapId inst = instance_of(heap, cls);
    for (auto& [name, v] : attrs) bind_name(attrs_of(heap, inst), interns, name, v);
    return Value::ref(inst);
  }

  Heap heap;
  Interns interns;
  ProtocolHooks hooks;
  ValueContext cx{heap, interns, hooks};
  int calls = 0;

 private:
  std::map<uint32_t, ProgramFn> functions_;
  std::map<uint32_t, StringId> names_;
  uint32_t next_function_ = 0;
};

}  // namespace qor::interp::testing
