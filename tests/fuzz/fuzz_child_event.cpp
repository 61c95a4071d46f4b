// Fuzz target: one worker event body, decoded as the host decodes it. A decoded event must
// re-encode to bytes that decode again to the same bytes; its conversions (the OS-call request,
// the exception record) must not fail other than with their texts. While the decode runs, the
// live heap must stay proportional to the input: the decoder reserves nothing on the word of a
// length field. The first input byte picks a decode budget, so that the budget's refusal (and
// the release of everything built before it) is exercised too. Leaks are LeakSanitizer's.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"

namespace {

// Live bytes of operator new while `counting` is set, and their peak.
std::atomic<bool> counting{false};
std::size_t live = 0;
std::size_t peak = 0;

struct Header {
  std::size_t size;
  std::size_t pad;
};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + sizeof(Header));
  if (!p) throw std::bad_alloc();
  static_cast<Header*>(p)->size = n;
  if (counting.load(std::memory_order_relaxed)) {
    live += n;
    if (live > peak) peak = live;
  }
  return static_cast<Header*>(p) + 1;
}

void counted_free(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (counting.load(std::memory_order_relaxed) && live >= h->size) live -= h->size;
  std::free(h);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

QOR_FUZZ_TARGET(child_event) {
  using namespace qor::host;
  if (size == 0) return 0;
  // Budgets: the full one, or a small one that real inputs run into.
  std::uint64_t budget = data[0] & 1 ? kDecodeMemoryBudget : std::uint64_t{data[0]} * 16;
  std::span<const std::uint8_t> body(data + 1, size - 1);

  live = peak = 0;
  counting = true;
  WireDecodeState state{budget};
  auto ev = decode_child_event(body, state);
  counting = false;
  if (peak > 256 * size + 65536) qor::fuzz::fuzz_fail("decode memory out of proportion");
  if (!ev) return 0;

  std::vector<std::uint8_t> bytes = encode_child_event(*ev);
  auto again = decode_child_event(bytes);
  if (!again || encode_child_event(*again) != bytes) {
    qor::fuzz::fuzz_fail("a decoded event does not re-encode to itself");
  }
  if (ev->is<child::OsCall>()) (void)os_call_request(std::move(ev->as<child::OsCall>()));
  if (ev->is<child::Error>() && ev->as<child::Error>().exception) {
    (void)raised_exception_record(*ev->as<child::Error>().exception);
  }
  return 0;
}
