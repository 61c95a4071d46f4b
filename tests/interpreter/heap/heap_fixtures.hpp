#pragma once
// Small builders of heap objects for the heap tests: lists, classes and instances whose
// attribute namespaces hold given values.

#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp::testing {

// Takes the value of an allocation that must succeed.
template <class T>
T ok(std::expected<T, ResourceError> r) {
  if (!r) throw std::runtime_error("allocation failed: " + r.error().fmt());
  return std::move(*r);
}

inline HeapId list_of(Heap& heap, std::vector<Value> items) {
  ListData l;
  for (const Value& v : items) l.holds_refs |= v.is_ref();
  l.items = std::move(items);
  return ok(heap.alloc(std::move(l)));
}

inline ListData& list_at(Heap& heap, HeapId id) { return std::get<ListData>(heap.get_mut(id)); }

// Stores a value into a list, taking over its count.
inline void list_push(Heap& heap, HeapId list, Value v) {
  ListData& l = list_at(heap, list);
  l.items.push_back(v);
  l.holds_refs |= v.is_ref();
}

inline DictEntry str_entry(std::string_view name, Value v) {
  return DictEntry{Value::intern_string(StringId{static_cast<uint8_t>(name[0])}), v,
                   str_stored_hash(name.substr(0, 1))};
}

inline HeapId class_named(Heap& heap, StringId name) {
  auto rec = std::make_unique<ClassRecord>();
  rec->name = name;
  return ok(heap.alloc(ClassData{std::move(rec)}));
}

// An instance of `cls` (one more count of the class) with attributes named by one character.
inline HeapId instance_of(Heap& heap, HeapId cls,
                          std::vector<std::pair<std::string_view, Value>> attrs = {}) {
  heap.inc_ref(cls);
  auto rec = std::make_unique<InstanceRecord>();
  rec->cls = cls;
  for (auto& [name, v] : attrs) {
    DictEntry e = str_entry(name, v);
    dict_append(rec->attrs, e.key, e.value, e.hash);
  }
  return ok(heap.alloc(InstanceData{std::move(rec)}));
}

// Binds `name` (interned) in a namespace; the value's count passes to it.
inline void bind_name(DictRecord& ns, Interns& interns, std::string_view name, Value v) {
  dict_append(ns, Value::intern_string(interns.intern(name)), v, str_stored_hash(name));
}

inline DictRecord& class_ns(Heap& heap, HeapId cls) {
  return std::get<ClassData>(heap.get_mut(cls)).rec->ns;
}

inline DictRecord& attrs_of(Heap& heap, HeapId inst) {
  return std::get<InstanceData>(heap.get_mut(inst)).rec->attrs;
}

// Runs `body` on a thread with a small stack, so that any recursion over the depth of a
// structure overflows it; rethrows what the body throws.
inline void on_small_stack(std::size_t stack_bytes, std::function<void()> body) {
  struct Ctx {
    std::function<void()> body;
    std::exception_ptr error;
  } ctx{std::move(body), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  auto entry = [](void* p) -> void* {
    auto* c = static_cast<Ctx*>(p);
    try {
      c->body();
    } catch (...) {
      c->error = std::current_exception();
    }
    return nullptr;
  };
  if (pthread_create(&t, &attr, entry, &ctx) != 0) throw std::runtime_error("pthread_create");
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  if (ctx.error) std::rethrow_exception(ctx.error);
}

}  // namespace qor::interp::testing
