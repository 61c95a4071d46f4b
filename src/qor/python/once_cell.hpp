#pragma once
// `OnceCell<T>`: a process-wide value created on first use and kept for the life of the process
// (type objects, exception classes, imported module attributes).
//
// Invariants:
// - The value is made at most once on success; a failed fill (the maker returns nullopt with the
//   host error set) leaves the cell empty, so the next caller tries again.
// - The maker runs with the host interpreter lock held and with the cell's mutex released (it may
//   import modules, which can run other threads).
// - A thread that finds the cell being filled by another thread waits without the interpreter
//   lock, so the filler can take it; it never waits for the lock while holding the mutex.
// - A maker must not ask for its own cell.
// The value is never destroyed: the host may still refer to it when the process exits.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "qor/python/py.hpp"

namespace qor::python {

template <class T>
class OnceCell {
 public:
  // The stored value, or nullptr with the host error set.
  template <class Make>
  const T* get(Make&& make) {
    if (state_.load(std::memory_order_acquire) == kFull) return value();
    std::unique_lock lock(mutex_);
    while (state_.load(std::memory_order_relaxed) == kFilling) {
      // Release the interpreter lock before blocking; take it back with the mutex released.
      PyThreadState* saved = PyEval_SaveThread();
      cv_.wait(lock, [&] { return state_.load(std::memory_order_relaxed) != kFilling; });
      lock.unlock();
      PyEval_RestoreThread(saved);
      lock.lock();
    }
    if (state_.load(std::memory_order_relaxed) == kFull) return value();
    state_.store(kFilling, std::memory_order_relaxed);
    lock.unlock();
    std::optional<T> made = make();
    lock.lock();
    if (made) new (storage_) T(std::move(*made));
    state_.store(made ? kFull : kEmpty, std::memory_order_release);
    cv_.notify_all();
    return made ? value() : nullptr;
  }

 private:
  static constexpr int kEmpty = 0, kFilling = 1, kFull = 2;
  const T* value() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable cv_;
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A cell that holds one host object (a strong reference that is never dropped).
class ObjectCell {
 public:
  // A borrowed reference to the object, or nullptr with the host error set. `make` returns a new
  // reference or nullptr with the error set.
  template <class Make>
  PyObject* get(Make&& make) {
    PyObject* const* slot = cell_.get([&]() -> std::optional<PyObject*> {
      PyObject* o = make();
      if (o == nullptr) return std::nullopt;
      return o;
    });
    return slot == nullptr ? nullptr : *slot;
  }

 private:
  OnceCell<PyObject*> cell_;
};

}  // namespace qor::python
