// Compiling and running engine expressions under the run's limits (see engine.hpp).

#define PCRE2_CODE_UNIT_WIDTH 8
#include "qor/interpreter/modules/re/engine.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>

#include "qor/fault.hpp"

namespace qor::interp {

namespace re {
pcre2_code* compile_code(std::string_view text, uint32_t options, int& err, bool& jit);
}  // namespace re

CompiledMatcher::~CompiledMatcher() {
  if (code != nullptr) pcre2_code_free(code);
  if (ascii_code_ != nullptr) pcre2_code_free(ascii_code_);
}

pcre2_code* CompiledMatcher::ascii_form(bool& machine_code) const {
  if (!(options & PCRE2_UCP)) return nullptr;
  if (!ascii_tried_) {
    ascii_tried_ = true;
    int err = 0;
    ascii_code_ = re::compile_code(text, options & ~PCRE2_UCP, err, ascii_jit_);
  }
  machine_code = ascii_jit_;
  return ascii_code_;
}

namespace re {

namespace {

// Steps of one search from one start position.
constexpr uint32_t kMatchLimit = 1'000'000;
// The backtracking memory of the interpreter form, at most, and the machine-code stack.
constexpr std::size_t kHeapLimit = std::size_t{64} << 20;
constexpr std::size_t kJitStackStart = std::size_t{32} << 10;
constexpr std::size_t kJitStackMax = std::size_t{1} << 20;
constexpr uint32_t kParensNestLimit = 1000;
// The callout reads the clock on every n-th call.
constexpr uint32_t kCalloutClockEvery = 8;

std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("engine error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

int callout_entry(pcre2_callout_block*, void* data) {
  return static_cast<EngineState*>(data)->callout();
}

}  // namespace

// Compiles engine text, with its machine-code form where that compiles (`jit`); null and the
// engine's error code on failure.
pcre2_code* compile_code(std::string_view text, uint32_t options, int& err, bool& jit) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) throw InternalFault("regex compile context allocation failed");
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(cc, PCRE2_BSR_UNICODE);
  // The reader allows 300 levels of groups; the forms it writes for some items add a level or
  // two of their own.
  pcre2_set_parens_nest_limit(cc, kParensNestLimit);
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options,
                                   &err, &offset, cc);
  pcre2_compile_context_free(cc);
  jit = false;
  if (code == nullptr) return nullptr;
  // The interpreter form serves where the machine code does not compile.
  jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return code;
}

namespace {

std::expected<std::shared_ptr<CompiledMatcher>, CompileFault> compile_text(
    std::string text, std::string body, uint32_t options, uint32_t groups,
    std::shared_ptr<const GroupNames> names) {
  int err = 0;
  bool jit = false;
  pcre2_code* code = compile_code(text, options, err, jit);
  if (code == nullptr) {
    CompileFault f;
    f.engine_message = engine_message(err);
    return std::unexpected(std::move(f));
  }
  auto m = std::make_shared<CompiledMatcher>();
  m->code = code;
  m->jit = jit;
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures != groups) throw InternalFault("translated pattern changed the group count");
  std::size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  m->text = std::move(text);
  m->body = std::move(body);
  m->options = options;
  m->group_count = groups;
  m->names = std::move(names);
  m->size = size;
  return m;
}

}  // namespace

std::expected<std::shared_ptr<CompiledMatcher>, CompileFault> compile_search(std::string_view text,
                                                                             uint32_t flags) {
  auto t = translate_pattern(text, flags);
  if (!t) {
    CompileFault f;
    f.syntax = true;
    f.fault = std::move(t.error());
    return std::unexpected(std::move(f));
  }
  uint32_t options = PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX;
  if (!(t->global_flags & kFlagAscii)) options |= PCRE2_UCP;
  if (t->global_flags & kFlagIgnoreCase) options |= PCRE2_CASELESS;
  if (t->global_flags & kFlagMultiline) options |= PCRE2_MULTILINE;
  if (t->global_flags & kFlagDotAll) options |= PCRE2_DOTALL;
  std::string engine_text = "(?C1)" + t->body;
  return compile_text(std::move(engine_text), std::move(t->body), options, t->group_count,
                      std::move(t->names));
}

std::expected<std::shared_ptr<CompiledMatcher>, CompileFault> compile_anchored(
    const CompiledMatcher& search, Form form) {
  // The callout follows \A, so the engine still sees an anchored expression.
  std::string text = "\\A(?C1)(?:" + search.body + (form == Form::Fullmatch ? ")\\z" : ")");
  return compile_text(std::move(text), search.body, search.options, search.group_count,
                      search.names);
}

EngineState::EngineState(ResourceTracker& tracker) : tracker_(&tracker) {
  context_ = pcre2_match_context_create(nullptr);
  if (context_ == nullptr) throw InternalFault("regex match context allocation failed");
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_callout(context_, callout_entry, this);
  jit_stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  if (jit_stack_ != nullptr) {
    pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
    charged_ = kJitStackMax;
    tracker_->add_live(charged_);
  }
}

EngineState::~EngineState() {
  tracker_->sub_live(charged_);
  if (jit_stack_ != nullptr) pcre2_jit_stack_free(jit_stack_);
  pcre2_match_context_free(context_);
}

void EngineState::prepare() {
  timeout_.reset();
  calls_ = 0;
  std::size_t limit = tracker_->total_limit();
  std::size_t live = tracker_->live_bytes();
  std::size_t room = limit > live ? limit - live : 0;
  std::size_t heap = std::max<std::size_t>(std::min(kHeapLimit, room), std::size_t{64} << 10);
  pcre2_set_heap_limit(context_, static_cast<uint32_t>(heap >> 10));
}

int EngineState::callout() {
  if (++calls_ % kCalloutClockEvery != 0) return 0;
  if (auto ok = tracker_->check_time(); !ok) {
    timeout_ = ok.error();
    return PCRE2_ERROR_CALLOUT;
  }
  return 0;
}

Searcher::Searcher(const CompiledMatcher& m, std::string_view subject, EngineState& state)
    : matcher_(m), subject_(subject), state_(&state), code_(m.code), jit_(m.jit) {
  data_ = pcre2_match_data_create_from_pattern(m.code, nullptr);
  if (data_ == nullptr) throw InternalFault("regex match data allocation failed");
  ovector_ = pcre2_get_ovector_pointer(data_);
}

Searcher::~Searcher() { pcre2_match_data_free(data_); }

void Searcher::use_ascii_form() {
  bool machine_code = false;
  if (pcre2_code* c = matcher_.ascii_form(machine_code)) {
    code_ = c;
    jit_ = machine_code;
  }
}

std::expected<bool, RunError> Searcher::find(std::size_t start, bool not_empty_at_start) {
  uint32_t options = not_empty_at_start ? PCRE2_NOTEMPTY_ATSTART : 0;
  // An empty view may carry no address at all. The checked entry accepts that, but the direct
  // entry into the machine code takes the pointer as it is, and some expressions then run their
  // backtracking stack past its end: every search is handed a real address.
  static constexpr char kEmpty[] = "";
  auto subject = reinterpret_cast<PCRE2_SPTR>(subject_.data() ? subject_.data() : kEmpty);
  // The first search checks the whole subject's encoding; later ones need not repeat it, and
  // the machine code is then entered directly.
  int rc;
  if (checked_ && jit_) {
    rc = pcre2_jit_match(code_, subject, subject_.size(), start, options, data_, state_->context());
  } else {
    if (checked_) options |= PCRE2_NO_UTF_CHECK;
    rc = pcre2_match(code_, subject, subject_.size(), start, options, data_, state_->context());
  }
  checked_ = true;
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_CALLOUT && state_->timeout()) {
    return std::unexpected(state_->timeout()->to_run_error());
  }
  std::string why;
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
      why = "Max limit for backtracking count exceeded";
      break;
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_NOMEMORY:
      why = "Max stack size exceeded for backtracking";
      break;
    default:
      why = engine_message(rc);
  }
  checked_ = false;
  return std::unexpected(
      RunError::exc(ExcType::RePatternError, fmt::format("Error executing regex: {}", why)));
}

std::pair<int64_t, int64_t> Searcher::span(uint32_t g) const {
  std::size_t s = ovector_[2 * g], e = ovector_[2 * g + 1];
  if (s == PCRE2_UNSET) return {-1, -1};
  return {static_cast<int64_t>(s), static_cast<int64_t>(e)};
}

}  // namespace re
}  // namespace qor::interp
