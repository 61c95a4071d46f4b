// Compiled patterns: resolution of the pattern and flags arguments, the run's cache, the
// anchored forms, and the subject checks.
//
// The cache holds 256 slots of (hash, pattern); a key is the pattern text with its flags. A
// lookup probes the home slot and the four after it (no wrap-around); a miss takes the first
// free probed slot, else evicts the home slot. Patterns longer than 4,096 bytes, or whose
// compiled form exceeds 65,536 bytes, are compiled per call and never cached, which keeps the
// cache's memory bounded.

#include <fmt/format.h>
#include <sys/random.h>

#include <cstring>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/re/re_internal.hpp"
#include "qor/interpreter/types/str/str_common.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp::re {

namespace {

// Both limits are inclusive: a text of exactly 4,096 bytes or a compiled size of exactly 65,536 is
// still cached.
constexpr std::size_t kCachedTextMax = 4096;
constexpr std::size_t kCachedSizeMax = 65536;
// The home slot plus the four after it.
constexpr std::size_t kProbe = 5;

// The rotation must lie between 1 and 63, since r = 0 would shift by 64, which is undefined; the
// callers use 17, 29 and 31.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Spreads every input bit over the word. This matters because cached_pattern picks the slot from
// the low 8 bits alone. Each step is reversible, so two different inputs never merge here.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A keyed hash of (text, flags).
uint64_t pattern_hash(const std::array<uint64_t, 4>& k, std::string_view text, uint32_t flags) {
  // The length goes into the seed because the last word is padded with zeros: without it, a text
  // and the same text with a trailing NUL could hash alike.
  uint64_t a = k[0] ^ text.size(), b = k[1] ^ flags;
  std::size_t i = 0;
  // Whole 8-byte words first, copied with memcpy because the text need not be aligned. A 20-byte
  // text takes two rounds and leaves 4 bytes for the tail.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    a = rotl(a ^ (w * k[2]), 29) * 0x9e3779b97f4a7c15ULL;
    b += a;
  }
  // The remaining 0 to 7 bytes, padded with zeros. This step runs even when nothing remains, and
  // uses its own key word.
  uint64_t w = 0;
  std::memcpy(&w, text.data() + i, text.size() - i);
  a = rotl(a ^ (w * k[3]), 31) * 0x9e3779b97f4a7c15ULL;
  return mix(a ^ rotl(b, 17));
}

// The flags-prefix length of the engine text as the error positions count it: "(?" with the
// letters i, m, s and ")".
std::size_t prefix_length(uint32_t flags) {
  // Ignore-case with dot-all gives 2 letters plus 3 for the brackets and question mark, so 5, the
  // length of (?is). Without any of the three flags there is no prefix and the result is 0.
  std::size_t letters = ((flags & kFlagIgnoreCase) ? 1 : 0) + ((flags & kFlagMultiline) ? 1 : 0) +
                        ((flags & kFlagDotAll) ? 1 : 0);
  return letters == 0 ? 0 : letters + 3;
}

RunError compile_error(const CompileFault& f, uint32_t flags) {
  // Syntax faults carry a position in the pattern, which is shifted by the prefix: position 4
  // under ignore-case alone is reported as 8. An overflow becomes an OverflowError without a
  // position, and other faults pass on the engine's message.
  if (f.syntax) {
    if (f.fault.overflow) return RunError::exc(ExcType::OverflowError, f.fault.message);
    return RunError::exc(ExcType::RePatternError,
                         fmt::format("Parsing error at position {}: {}",
                                     f.fault.position + prefix_length(flags), f.fault.message));
  }
  return RunError::exc(ExcType::RePatternError,
                       fmt::format("Error compiling regex: {}", f.engine_message));
}

std::expected<std::shared_ptr<CompiledPattern>, RunError> compile_pattern(std::string_view text,
                                                                          uint32_t flags) {
  auto m = compile_search(text, flags);
  if (!m) return std::unexpected(compile_error(m.error(), flags));
  auto p = std::make_shared<CompiledPattern>();
  // A copy of its own, since text is only a view of the caller's string and a cached pattern
  // outlives the call.
  p->pattern = std::string(text);
  p->flags = flags;
  // Only the search form is built now; pattern_form derives the anchored ones from it on first
  // use.
  p->matchers[0] = std::move(*m);
  return p;
}

std::expected<std::shared_ptr<CompiledPattern>, RunError> cached_pattern(Vm& vm,
                                                                         std::string_view text,
                                                                         uint32_t flags) {
  if (text.size() > kCachedTextMax) return compile_pattern(text, flags);
  RePatternCache& cache = pattern_cache(vm);
  uint64_t h = pattern_hash(cache.keys, text, flags);
  // The low 8 bits give a home slot from 0 to 255.
  std::size_t home = h & 0xff;
  // Stays at the home slot unless a free one turns up, so when all probed slots hold other
  // patterns the home entry is overwritten.
  std::size_t insert = home;
  // Near the end of the table fewer slots are probed: home 254 tries only 254 and 255.
  for (std::size_t i = home; i < home + kProbe && i < cache.slots.size(); ++i) {
    auto& slot = cache.slots[i];
    // An empty slot ends the search. Entries are put in the first free slot and slots are replaced
    // but not emptied here, so the key cannot sit further on.
    if (!slot.pattern) {
      insert = i;
      break;
    }
    // The hash rules out most slots cheaply; flags and text still have to match, because different
    // keys can share a hash.
    if (slot.hash == h && slot.pattern->flags == flags && slot.pattern->pattern == text) {
      return slot.pattern;
    }
  }
  // A pattern that fails to compile returns here, before anything is stored, so the error is
  // produced anew on each call.
  auto p = QOR_TRY(compile_pattern(text, flags));
  // An evicted pattern lives on for as long as a ResolvedPattern still shares it.
  if (p->matchers[0]->size <= kCachedSizeMax) cache.slots[insert] = {h, p};
  return p;
}

std::string type_name(Vm& vm, Value v) { return v.type_name(vm.heap, vm.interns); }

bool is_kind(Vm& vm, Value v, HeapKind k) {
  // Relies on the HeapKind values having the same order as the alternatives of the heap's variant.
  return v.is_ref() && vm.heap.get(v.as_ref()).index() == static_cast<std::size_t>(k);
}

}  // namespace

// Creates the cache on first use, with hash keys drawn from the operating system, so the slot of a
// given pattern differs from one cache to the next.
RePatternCache& pattern_cache(Vm& vm) {
  if (!vm.re_cache) {
    auto c = std::make_shared<RePatternCache>();
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(c->keys.data());
    while (got < sizeof c->keys) {
      // getrandom may deliver fewer bytes than asked for, so the loop continues from where it
      // stopped until all the keys are filled.
      ssize_t n = ::getrandom(bytes + got, sizeof c->keys - got, 0);
      if (n <= 0) throw InternalFault("OS entropy source unavailable");
      got += static_cast<std::size_t>(n);
    }
    // Stored only once the keys are complete; if the loop throws, vm.re_cache stays empty.
    vm.re_cache = std::move(c);
  }
  return *static_cast<RePatternCache*>(vm.re_cache.get());
}

// One engine state serves all operations of the run and is made on the first of them. It is bound
// again to the heap's current tracker on every call, as the state is kept between calls.
EngineState& engine_state(Vm& vm) {
  RePatternCache& c = pattern_cache(vm);
  if (!c.engine) c.engine = std::make_unique<EngineState>(vm.heap.tracker());
  c.engine->rebind(vm.heap.tracker());
  c.engine->prepare();
  return *c.engine;
}

// Takes over one reference to the object, which the destructor gives back. The record is a
// separate allocation owned by the object, so record_ holds as long as that reference does.
ResolvedPattern::ResolvedPattern(Heap& heap, HeapId object)
    : heap_(&heap),
      object_(object),
      record_(std::get<RePatternData>(heap.get_mut(object)).rec.get()) {}

// record_ is read from the member, not the parameter, which has been moved from by then; shared_
// therefore has to be declared before record_.
ResolvedPattern::ResolvedPattern(Heap& heap, std::shared_ptr<CompiledPattern> shared)
    : heap_(&heap), shared_(std::move(shared)), record_(shared_.get()) {}

// Emptying the source's object_ leaves a single owner, so the reference is dropped once. record_
// can be copied because the record itself does not move.
ResolvedPattern::ResolvedPattern(ResolvedPattern&& o) noexcept
    : heap_(o.heap_),
      object_(std::exchange(o.object_, std::nullopt)),
      shared_(std::move(o.shared_)),
      record_(o.record_) {}

ResolvedPattern::~ResolvedPattern() {
  if (object_) heap_->dec_ref(*object_);
}

// Consumes both values on every path, errors included. The pattern's type is checked before the
// flags, and the flags before anything is compiled.
std::expected<ResolvedPattern, RunError> resolve_pattern(Vm& vm, Value pattern, Value flags) {
  OwnedValue held_pattern(vm.heap, pattern);
  OwnedValue held_flags(vm.heap, flags);
  auto text = str_text(pattern, vm.heap, vm.interns);
  bool is_object = is_kind(vm, pattern, HeapKind::RePattern);
  if (!text && !is_object) {
    return std::unexpected(
        RunError::exc(ExcType::TypeError, "first argument must be string or compiled pattern"));
  }
  uint32_t bits = 0;
  if (flags.is_undefined()) {
    bits = 0;
  } else if (flags.is(ValueKind::Bool)) {
    bits = flags.as_bool() ? 1 : 0;
  } else if (flags.is(ValueKind::Int)) {
    // With the range limited to 0 to 65535, the cast below cannot lose bits.
    if (flags.as_int() < 0 || flags.as_int() > 65535) {
      return std::unexpected(
          RunError::exc(ExcType::TypeError, "flags must be a non-negative integer"));
    }
    bits = static_cast<uint32_t>(flags.as_int());
  } else {
    // Words the error as a failed & operation: flags given as a str name 'str' and 'int'.
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", "&",
                                        type_name(vm, flags), "int")));
  }
  if (is_object) {
    // Flags of 0 or False are accepted along with a compiled pattern; only a nonzero value is
    // refused.
    if (bits != 0) {
      return std::unexpected(RunError::exc(
          ExcType::ValueError, "cannot process flags argument with a compiled pattern"));
    }
    // take() passes the held reference on to the result, so held_pattern no longer releases it on
    // return.
    return ResolvedPattern(vm.heap, held_pattern.take().as_ref());
  }
  auto p = QOR_TRY(cached_pattern(vm, *text, bits));
  return ResolvedPattern(vm.heap, std::move(p));
}

// Returns the matcher for a form, building it from the search form the first time and keeping it
// in p, which still owns it. If building fails the slot stays empty and the next call tries again.
std::expected<const CompiledMatcher*, RunError> pattern_form(CompiledPattern& p, Form form) {
  auto& slot = p.matchers[static_cast<std::size_t>(form)];
  if (!slot) {
    auto m = compile_anchored(*p.matchers[0], form);
    if (!m) return std::unexpected(compile_error(m.error(), p.flags));
    slot = std::move(*m);
  }
  return slot.get();
}

// Used by the module functions, while the Pattern methods use expect_str, whose message differs:
// an int gives "expected string or bytes-like object, got 'int'" here and "expected string, not
// int" there. The view returned borrows from the subject.
std::expected<std::string_view, RunError> check_subject_str(Vm& vm, Value subject) {
  if (auto t = str_text(subject, vm.heap, vm.interns)) return *t;
  bool is_bytes =
      subject.is(ValueKind::InternBytes) ||
      (subject.is_ref() && std::holds_alternative<BytesData>(vm.heap.get(subject.as_ref())));
  if (is_bytes) {
    return std::unexpected(
        RunError::exc(ExcType::TypeError, "cannot use a string pattern on a bytes-like object"));
  }
  return std::unexpected(RunError::exc(
      ExcType::TypeError,
      fmt::format("expected string or bytes-like object, got '{}'", type_name(vm, subject))));
}

std::expected<std::string_view, RunError> expect_str(Vm& vm, Value subject) {
  if (auto t = str_text(subject, vm.heap, vm.interns)) return *t;
  return std::unexpected(RunError::exc(
      ExcType::TypeError, fmt::format("expected string, not {}", type_name(vm, subject))));
}

std::expected<int64_t, RunError> int_arg(Vm& vm, Value v) {
  // An argument that was not given counts as 0, which split and sub read as no limit.
  if (v.is_undefined()) return 0;
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  if (v.is(ValueKind::Int)) return v.as_int();
  if (v.is(ValueKind::InternLongInt) ||
      (v.is_ref() && std::holds_alternative<LongIntData>(vm.heap.get(v.as_ref())))) {
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "Python int too large to convert to C ssize_t"));
  }
  return std::unexpected(RunError::exc(
      ExcType::TypeError,
      fmt::format("'{}' object cannot be interpreted as an integer", type_name(vm, v))));
}

// n counts bytes, and substr cuts it down to the length of the text if it is larger.
int64_t count_chars(std::string_view text, std::size_t n) {
  return static_cast<int64_t>(str_detail::count_chars(text.substr(0, n)));
}

bool subject_is_ascii(Heap& heap, Value subject, std::string_view text) {
  // Strings that are not on the heap have no record to keep the answer in, so false here means not
  // known to be ASCII.
  if (!subject.is_ref()) return false;
  auto* s = std::get_if<StrData>(&heap.get_mut(subject.as_ref()));
  if (s == nullptr) return false;
  // The text is scanned once per string object; later calls read the stored answer.
  if (s->positions.ascii == StrPositions::Ascii::Unknown) {
    s->positions.ascii =
        str_detail::is_ascii(text) ? StrPositions::Ascii::Yes : StrPositions::Ascii::No;
  }
  return s->positions.ascii == StrPositions::Ascii::Yes;
}

bool prepare_subject(Heap& heap, Value subject, std::string_view text, Searcher& s) {
  bool ascii = subject_is_ascii(heap, subject, text);
  const auto* str = subject.is_ref() ? std::get_if<StrData>(&heap.get(subject.as_ref())) : nullptr;
  // The check can be skipped for ASCII text, or when keep_encoding_fact noted on an earlier search
  // that this string had passed it.
  if (ascii || (str != nullptr && str->positions.engine_utf8)) s.skip_encoding_check();
  if (ascii) s.use_ascii_form();
  return ascii;
}

// Called after a search has succeeded, so the next prepare_subject on the same heap string skips
// the check. Other values have nowhere to keep the fact.
void keep_encoding_fact(Heap& heap, Value subject, const Searcher& s) {
  if (!s.encoding_checked() || !subject.is_ref()) return;
  if (auto* str = std::get_if<StrData>(&heap.get_mut(subject.as_ref()))) {
    str->positions.engine_utf8 = true;
  }
}

}  // namespace qor::interp::re
