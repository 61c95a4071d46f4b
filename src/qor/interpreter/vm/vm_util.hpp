/*
 * Wraps the machine's heap and value types for code that works on program objects: allocation,
 * lookup, copying and releasing runs of values, and the index arithmetic of strings and slices.
 * Ownership divides the functions: lookups lend views into heap objects, while copies made with
 * `clone_all` are the caller's to give back through `release_all`.
 */
#pragma once
// Small helpers shared by the files of the dispatch loop's object protocol.

#include <span>
#include <string>
#include <vector>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp::vm_util {

inline constexpr int kMaxNesting = 200;

inline RunError type_error(std::string msg) {
  return RunError::exc(ExcType::TypeError, std::move(msg));
}
inline RunError nesting_error() {
  return RunError::exc(ExcType::RecursionError, "maximum recursion depth exceeded");
}

inline VmResult alloc(Vm& vm, HeapData d) {
  auto id = vm.heap.alloc(std::move(d));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

inline const HeapData* data_of(Vm& vm, const Value& v) {
  return v.is_ref() ? &vm.heap.get(v.as_ref()) : nullptr;
}

// The returned hook holds the machine by reference and must not outlive it. A count of 0 or 1
// picks the smaller packs; otherwise the first two arguments are passed.
inline CallFromNative native_call(Vm& vm) {
  return [&vm](Value callable, NativeCallArgs a, std::string_view name) {
    ArgValues args = a.count == 0   ? ArgValues()
                     : a.count == 1 ? ArgValues::one(a.args[0])
                                    : ArgValues::two(a.args[0], a.args[1]);
    return vm.call_from_native(name, callable, std::move(args));
  };
}

// Items of a list or tuple, borrowed; nothing for other values.
inline std::optional<std::span<const Value>> seq_items(Vm& vm, const Value& v) {
  const HeapData* d = data_of(vm, v);
  if (!d) return std::nullopt;
  if (auto* l = std::get_if<ListData>(d)) return std::span<const Value>(l->items);
  if (auto* t = std::get_if<TupleData>(d)) return t->items.span();
  return std::nullopt;
}

inline std::vector<Value> clone_all(Vm& vm, std::span<const Value> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (Value v : items) out.push_back(vm.heap.clone_value(v));
  return out;
}

inline void release_all(Vm& vm, std::vector<Value>& items) {
  for (Value v : items) vm.heap.release(v);
  items.clear();
}

inline std::optional<int64_t> int_of(const Value& v) {
  if (v.is(ValueKind::Int)) return v.as_int();
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  return std::nullopt;
}

// Number of UTF-8 code points and byte offsets.
inline std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  // The closing offset lets character i span out[i] to out[i + 1], the last one included: "aé"
  // gives 0, 1, 3 and an empty string just 0.
  out.push_back(s.size());
  return out;
}

struct SliceIndices {
  int64_t start, stop, step, length;
};

inline std::expected<SliceIndices, RunError> adjust_slice(const SliceData& s, int64_t len) {
  int64_t step = s.step.value_or(1);
  if (step == 0)
    return std::unexpected(RunError::exc(ExcType::ValueError, "slice step cannot be zero"));
  int64_t lower = step < 0 ? -1 : 0;
  int64_t upper = step < 0 ? len - 1 : len;
  // Bounds are clamped, not refused. With length 5 and step -1, lower is -1 and upper is 4, so
  // omitted bounds give start 4 and stop -1, which walks down through index 0.
  auto fix = [&](std::optional<int64_t> x, int64_t dflt) {
    if (!x) return dflt;
    int64_t v = *x;
    if (v < 0) {
      v = v < -len ? lower : v + len;
      if (v < lower) v = lower;
    } else if (v > upper) {
      v = upper;
    }
    return v;
  };
  int64_t start = fix(s.start, step < 0 ? upper : lower);
  int64_t stop = fix(s.stop, step < 0 ? lower : upper);
  int64_t n = 0;
  // Rounds up without adding the step to an index, which a huge step could overflow: start 1, stop
  // 6, step 2 gives 4 / 2 + 1 = 3.
  if (step > 0 && start < stop) n = (stop - start - 1) / step + 1;
  if (step < 0 && stop < start) n = (start - stop - 1) / (-step) + 1;
  return SliceIndices{start, stop, step, n};
}

// The view points into `hold`, so it lasts only while the caller keeps that string unchanged.
inline std::string_view type_word(Vm& vm, const Value& v, std::string& hold) {
  hold = vm.type_name(v);
  return hold;
}

}  // namespace qor::interp::vm_util
