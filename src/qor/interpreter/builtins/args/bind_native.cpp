/*
 * Places the arguments of a call into the parameter slots of a native callable and picks the error
 * when they do not fit. Small positional packs take a fast path; other calls pass through a guard
 * that owns whatever is not yet placed, then count checks, positional placement and keyword
 * matching, in that order. The order decides which error wins when a call is wrong in several
 * ways. Some styles leave missing and deferred errors to the caller, who must check the slots
 * first and then take the deferred error.
 */
#include "qor/interpreter/builtins/args/bind_native.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/try.hpp"

namespace qor::interp {

void release_slots(std::span<Value> slots, Heap& heap) {
  // Each slot goes back to Undefined, so a later pass, such as the record's destructor after an
  // early release, does not drop the same reference twice.
  for (Value& v : slots) heap.release(std::exchange(v, Value()));
}

void BoundRest::release(Heap& heap) {
  for (Value v : extra_positional) heap.release(v);
  extra_positional.clear();
  for (auto [k, v] : extra_keywords) {
    heap.release(k);
    heap.release(v);
  }
  extra_keywords.clear();
  deferred.reset();
}

DeferredArgErrors& deferred_errors_get(BoundRest& rest) {
  if (!rest.deferred) rest.deferred = std::make_unique<DeferredArgErrors>();
  return *rest.deferred;
}

std::expected<void, RunError> take_binding_error(BoundRest& rest) {
  // Moving the record out empties it: a second call succeeds, and when both errors were set the
  // unexpected-keyword one is dropped.
  std::unique_ptr<DeferredArgErrors> d = std::move(rest.deferred);
  if (!d) return {};
  if (d->name_and_position) return std::unexpected(std::move(*d->name_and_position));
  if (d->unexpected_keyword) return std::unexpected(std::move(*d->unexpected_keyword));
  return {};
}

// Borrows the key. For a heap str the text is a view into the heap object, so the key must not be
// released while the name is still read. Any other key keeps the default kind, NotAString.
KeywordName keyword_name_from_value(Value key, const Heap& heap) {
  KeywordName n;
  if (key.is(ValueKind::InternString)) {
    n.kind = KeywordName::Kind::Interned;
    n.id = key.as_string_id();
  } else if (key.is_ref()) {
    if (const auto* s = std::get_if<StrData>(&heap.get(key.as_ref()))) {
      n.kind = KeywordName::Kind::Owned;
      n.text = s->text;
    }
  }
  return n;
}

std::string_view keyword_name_text(const KeywordName& name, const Interns& interns) {
  switch (name.kind) {
    case KeywordName::Kind::Interned:
      return interns.get_str(name.id);
    case KeywordName::Kind::Owned:
      return name.text;
    case KeywordName::Kind::NotAString:
      break;
  }
  throw InternalFault("keyword_name_text of a key that is not a str");
}

RunError arg_binding_error_for_param(const FromArgsSpec& spec, std::size_t i) {
  if (i >= spec.param_count) throw InternalFault("arg_binding_error_for_param: slot out of range");
  const FromArgsParam& p = spec.params[i];
  std::string_view one[1] = {p.name};
  // Slots below max_positional can be filled by position; messages count them from one, so slot 0
  // is reported as position 1.
  bool positional = i < spec.max_positional;
  switch (spec.style) {
    case ArgStyle::Anonymous:
      return positional ? function_missing_argument_error(p.name, i + 1)
                        : missing_keyword_only_error(spec.name, one);
    case ArgStyle::Positional:
      return positional ? missing_argument_pos_error(spec.name, p.name, i + 1)
                        : missing_keyword_only_error(spec.name, one);
    default:
      return missing_positional_error(spec.name, one);
  }
}

namespace {

using Result = std::expected<void, RunError>;

// The arguments still owned by the binder: positional values from `next_pos` on and keyword
// pairs from `next_kw` on. Whatever is left when binding ends is released.
struct Pending {
  Heap& heap;
  // One- and two-value packs are copied here so that take_pos reads every form through one
  // pointer. Since pos may then point into this object, and the destructor releases what is left,
  // a Pending must not be copied.
  Value inline_pos[2];
  Value* pos = nullptr;
  std::size_t pos_count = 0;
  std::size_t next_pos = 0;
  KwargsValues* kw = nullptr;
  std::size_t kw_count = 0;
  std::size_t next_kw = 0;
  ArgValues& args;

  Pending(Heap& h, ArgValues& a) : heap(h), args(a) {
    switch (a.form()) {
      case ArgValues::Form::Empty:
      case ArgValues::Form::Kwargs:
        break;
      case ArgValues::Form::One:
        inline_pos[0] = a.first();
        pos = inline_pos;
        pos_count = 1;
        break;
      case ArgValues::Form::Two:
        inline_pos[0] = a.first();
        inline_pos[1] = a.second();
        pos = inline_pos;
        pos_count = 2;
        break;
      case ArgValues::Form::ArgsKwargs:
        pos = a.vector().data();
        pos_count = a.vector().size();
        break;
    }
    kw = &a.keywords();
    kw_count = kw->size();
    // The binder walks dict-shaped keywords in insertion order and never needs the index.
    if (kw->form == KwargsValues::Form::Dict) std::vector<uint32_t>().swap(kw->index);
  }

  // Does no bounds check: callers compare next_pos with the positional count first. The value
  // returned belongs to the caller.
  Value take_pos() { return pos[next_pos++]; }

  std::pair<Value, Value> take_kw() {
    // The cursor moves before the pair is read, so the destructor no longer sees it and the caller
    // must store or release both halves.
    std::size_t i = next_kw++;
    switch (kw->form) {
      case KwargsValues::Form::Names:
        return {Value::intern_string(kw->names[i].first), kw->names[i].second};
      case KwargsValues::Form::Pairs:
        return kw->pairs[i];
      case KwargsValues::Form::Dict:
        return {kw->entries[i].key, kw->entries[i].value};
      case KwargsValues::Form::None:
        break;
    }
    // The None form has a count of 0, and both loops that call this test the count first, so they
    // do not get here.
    throw InternalFault("keyword pair read from an empty keyword part");
  }

  ~Pending() {
    // After a successful bind both cursors are at their ends and these loops do nothing; after an
    // early error they release what was not reached.
    for (; next_pos < pos_count; ++next_pos) heap.release(pos[next_pos]);
    while (next_kw < kw_count) {
      auto [k, v] = take_kw();
      heap.release(k);
      heap.release(v);
    }
    // Everything has been placed or released: the pack gives up its storage without counts.
    args = ArgValues();
  }
};

bool name_matches(const FromArgsParam& p, const KeywordName& kn, const Interns& interns) {
  // A parameter without a name id cannot be matched by keyword, so such a keyword is treated as
  // unexpected. Interned keys compare by id, heap strings by their text.
  if (!p.name_id) return false;
  if (kn.kind == KeywordName::Kind::Interned) return *p.name_id == kn.id;
  return interns.get_str(*p.name_id) == kn.text;
}

std::string call_text(const FromArgsSpec& spec) { return fmt::format("{}()", spec.name); }

RunError total_count_error_by_style(const FromArgsSpec& spec, std::size_t p, std::size_t total) {
  if (spec.expected_at_most) return too_many_args_error(spec.name, spec.max_positional, total);
  if (spec.style == ArgStyle::Anonymous) {
    return spec.has_keyword_only ? function_at_most_positional_error(spec.max_positional, total)
                                 : function_at_most_error(spec.max_positional, total);
  }
  // The total exceeds the maximum here, so p == 0 means that everything passed was a keyword.
  return at_most_total_error(spec.name, spec.max_positional, p == 0, total);
}

// Called when more positional values came than max; p counts those alone, total adds the keywords.
// The branches go from special to general, so their order matters.
RunError positional_count_error_by_style(const FromArgsSpec& spec, std::size_t p,
                                         std::size_t total) {
  const std::size_t n = spec.param_count, max = spec.max_positional;
  const bool exact = spec.min_positional == spec.max_positional;
  const bool kwonly = spec.has_keyword_only;
  if (spec.expected_at_most) return too_many_args_error(spec.name, max, total);
  switch (spec.style) {
    case ArgStyle::Def:
    case ArgStyle::Tuple:
      return too_many_args_error(spec.name, max, p);
    default:
      break;
  }
  // Take max 2, one keyword-only parameter (n 3) and min 2. Three positional values give total 3,
  // which fits n, so the message counts positional values: 2 expected, 3 given. With four, total 4
  // exceeds n and a later branch reports a limit on the total instead.
  if (spec.style == ArgStyle::Positional && kwonly && exact && total <= n) {
    return positional_count_error(spec.name, true, max, p);
  }
  if (spec.required_positional_only > 0) return at_most_total_error(spec.name, max, false, total);
  if (spec.style == ArgStyle::Keywords) return too_many_args_error(spec.name, max, total);
  if (spec.style == ArgStyle::Anonymous) {
    if (!kwonly) return function_at_most_error(max, total);
    // With max 2 and n 3, a total of 4 is reported against the limit 3, while a total of 3 is
    // reported against the positional limit 2.
    if (n > max && total > n) return function_at_most_error(n, total);
    return function_at_most_positional_error(max, total);
  }
  // Positional
  if (!kwonly) return at_most_total_error(spec.name, max, false, total);
  if (total > n) return at_most_total_error(spec.name, n, false, total);
  // For the Positional style exact is false by now: an exact signature with total <= n returned
  // further up.
  return positional_count_error(spec.name, exact, max, p);
}

// Expects p outside [min_positional, max_positional]; once the first branch is passed, p is above
// the maximum.
RunError count_check_error(const FromArgsSpec& spec, std::size_t p) {
  const bool exact = spec.min_positional == spec.max_positional;
  if (p < spec.min_positional) {
    return exact ? exact_args_error(spec.name, spec.min_positional, p)
                 : too_few_args_error(spec.name, spec.min_positional, p);
  }
  return exact ? exact_args_error(spec.name, spec.min_positional, p)
               : too_many_args_error(spec.name, spec.max_positional, p);
}

// Missing required parameters of [from, to) as one error, or nothing.
std::optional<RunError> unset_required_error(const FromArgsSpec& spec, std::span<Value> slots,
                                             std::size_t from, std::size_t to, bool keyword_only) {
  std::array<std::string_view, kMaxParams> names;
  std::size_t count = 0;
  for (std::size_t i = from; i < to; ++i) {
    // An Undefined slot means that neither a positional value nor a keyword reached it. Optional
    // parameters are skipped and keep their Undefined slot for the body to handle.
    if (spec.params[i].required && slots[i].is_undefined()) names[count++] = spec.params[i].name;
  }
  if (count == 0) return std::nullopt;
  std::span<const std::string_view> list(names.data(), count);
  return keyword_only ? missing_keyword_only_error(spec.name, list)
                      : missing_positional_error(spec.name, list);
}

Result bind_keywords(const FromArgsSpec& spec, std::span<Value> slots, BoundRest& rest,
                     Pending& pend, const Interns& interns) {
  Heap& heap = pend.heap;
  while (pend.next_kw < pend.kw_count) {
    // The pair now belongs to this loop rather than to pend, so each path below has to store or
    // release both key and value.
    auto [key, value] = pend.take_kw();
    KeywordName kn = keyword_name_from_value(key, heap);
    if (kn.kind == KeywordName::Kind::NotAString) {
      heap.release(key);
      heap.release(value);
      return std::unexpected(keywords_must_be_strings_error());
    }
    std::size_t match = spec.param_count;
    for (std::size_t i = 0; i < spec.param_count; ++i) {
      if (name_matches(spec.params[i], kn, interns)) {
        match = i;
        break;
      }
    }
    // No parameter matched. With **kwargs the pair moves into the surplus list, key included, and
    // the record releases it later.
    if (match == spec.param_count) {
      if (spec.var_keyword) {
        rest.extra_keywords.emplace_back(key, value);
        continue;
      }
      // The message is built before the key is released, because text may point into the key's
      // heap string.
      RunError err = [&] {
        std::string_view text = keyword_name_text(kn, interns);
        switch (spec.style) {
          case ArgStyle::Anonymous:
            return arg_type_error(
                fmt::format("this function got an unexpected keyword argument '{}'", text));
          case ArgStyle::Positional:
            return unexpected_keyword_error(spec.name, text);
          default:
            return unexpected_keyword_error(spec.keyword_name(), text);
        }
      }();
      heap.release(key);
      heap.release(value);
      // These styles keep the first unknown name and go on, so that a later non-str key or a
      // positional-only name still fails at once. With two unknown names x and y, in that order, x
      // is the one reported.
      if (spec.style == ArgStyle::Anonymous || spec.style == ArgStyle::Positional) {
        DeferredArgErrors& d = deferred_errors_get(rest);
        if (!d.unexpected_keyword) d.unexpected_keyword = std::move(err);
        continue;
      }
      return std::unexpected(std::move(err));
    }
    const FromArgsParam& p = spec.params[match];
    // From here on messages use the parameter's own name, so the key is no longer needed.
    heap.release(key);
    if (p.kind == ParamKind::PositionalOnly) {
      heap.release(value);
      return std::unexpected(positional_only_as_keyword_error(spec.name, p.name));
    }
    if (slots[match].is_undefined()) {
      slots[match] = value;
      continue;
    }
    // The slot was already filled, by position or by an earlier keyword. The first value stays in
    // place and the second is released, whichever error follows.
    heap.release(value);
    if (p.kind == ParamKind::KeywordOnly) {
      return std::unexpected(duplicate_keyword_error(spec.name, p.name));
    }
    switch (spec.style) {
      case ArgStyle::Def:
      case ArgStyle::Tuple:
        return std::unexpected(duplicate_argument_error(spec.name, p.name));
      case ArgStyle::Keywords:
        return std::unexpected(
            given_by_name_and_position_error(call_text(spec), p.name, match + 1));
      case ArgStyle::Anonymous:
      case ArgStyle::Positional: {
        DeferredArgErrors& d = deferred_errors_get(rest);
        // Only the first clash is kept; match + 1 turns slot 0 into position 1.
        if (!d.name_and_position) {
          d.name_and_position = given_by_name_and_position_error(
              spec.style == ArgStyle::Anonymous ? std::string("function") : call_text(spec), p.name,
              match + 1);
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result bind_native_args_slots(const FromArgsSpec& spec, std::span<Value> slots, BoundRest& rest,
                              ArgValues&& args, Heap& heap, const Interns& interns) {
  if (slots.size() != spec.param_count) {
    throw InternalFault("bind_native_args: record and signature differ in parameter count");
  }
  // Has to come before the fast paths: they store values in the slots, and the record's destructor
  // releases nothing while heap is null.
  rest.heap = &heap;
  // Fast paths: a pack of no, one or two positional values that the signature accepts as is.
  switch (args.form()) {
    case ArgValues::Form::Empty:
      // Required keyword-only parameters are not looked at on the fast paths; the loop in
      // bind_checked finds them.
      if (spec.min_positional == 0) return {};
      break;
    case ArgValues::Form::One:
      // With min 1 and max 2, one value fills slot 0 and slot 1 stays Undefined. With min 2 the
      // call goes on to the general path. The test on max also keeps slots[0] from being written
      // when no positional value is accepted.
      if (spec.min_positional <= 1 && spec.max_positional >= 1) {
        slots[0] = std::exchange(args.first(), Value());
        args = ArgValues();
        return {};
      }
      break;
    case ArgValues::Form::Two:
      if (spec.min_positional <= 2 && spec.max_positional >= 2) {
        slots[0] = std::exchange(args.first(), Value());
        slots[1] = std::exchange(args.second(), Value());
        args = ArgValues();
        return {};
      }
      break;
    default:
      break;
  }

  // From here on, each return releases the unplaced arguments through the destructor of pend.
  Pending pend(heap, args);
  const std::size_t p = pend.pos_count, k = pend.kw_count;
  const std::size_t max = spec.max_positional;

  if (spec.keywords_unsupported && k > 0) {
    return std::unexpected(
        RunError::exc(ExcType::NotImplementedError,
                      fmt::format("{}() does not yet support keyword arguments", spec.name)));
  }
  if (spec.style == ArgStyle::Tuple) {
    if (k > 0) return std::unexpected(no_keyword_args_error(spec.keyword_name()));
    if (p < spec.min_positional || p > max) return std::unexpected(count_check_error(spec, p));
  }
  if (k == 0 && spec.arity_text && p > max) {
    return std::unexpected(too_many_args_error(spec.name, max, p));
  }
  // Keywords count against the positional limit here: with max 2, one positional value and two
  // keywords make 3 and fail before a keyword name is looked at.
  if (spec.check_total && p + k > max) {
    return std::unexpected(total_count_error_by_style(spec, p, p + k));
  }
  // Keywords cannot fill positional-only slots, so a shortage is certain before they are matched.
  // Def is left out and reports missing parameters by name at the end.
  if (spec.required_positional_only > 0 && p < spec.required_positional_only &&
      (spec.style == ArgStyle::Keywords || spec.style == ArgStyle::Anonymous ||
       spec.style == ArgStyle::Positional)) {
    if (spec.style == ArgStyle::Positional && spec.has_keyword_only &&
        spec.min_positional == spec.max_positional) {
      return std::unexpected(positional_count_error(spec.name, true, spec.min_positional, p));
    }
    return std::unexpected(positional_min_error(spec.name, spec.required_positional_only, p));
  }
  bool too_many_positional = false;
  if (p > max && !spec.var_positional) {
    if (spec.style != ArgStyle::Def) {
      return std::unexpected(positional_count_error_by_style(spec, p, p + k));
    }
    // Def postpones this error: keyword errors go first, and the message needs the number of
    // keyword-only arguments given. The surplus values stay in pend until then.
    too_many_positional = true;
  }

  // The signature must keep max_positional within param_count, since nothing else bounds the write
  // into slots.
  for (std::size_t i = 0; i < max && pend.next_pos < p; ++i) slots[i] = pend.take_pos();
  if (spec.var_positional) {
    if (pend.next_pos == 0 && args.form() == ArgValues::Form::ArgsKwargs) {
      // Every positional value is surplus: the pack's vector becomes the record's, unchanged.
      rest.extra_positional = std::move(args.vector());
      // The buffer now belongs to rest, so the cursor jumps to the end; otherwise pend would
      // release the same values again.
      pend.next_pos = p;
    } else {
      rest.extra_positional.reserve(p - pend.next_pos);
      while (pend.next_pos < p) rest.extra_positional.push_back(pend.take_pos());
    }
  }

  QOR_TRY(bind_keywords(spec, slots, rest, pend, interns));

  if (too_many_positional) {
    // For f(a, *, k) called as f(1, 2, k=3), max is 1, p is 2 and this count is 1.
    std::size_t kwonly_given = 0;
    for (std::size_t i = max; i < spec.param_count; ++i) kwonly_given += !slots[i].is_undefined();
    return std::unexpected(
        too_many_positional_error(spec.name, spec.min_positional, max, p, kwonly_given));
  }
  // For these styles a missing argument outranks a deferred error, so both are left to the caller,
  // as bind_checked does it.
  if (spec.style == ArgStyle::Anonymous || spec.style == ArgStyle::Positional) return {};
  if (auto e = unset_required_error(spec, slots, 0, max, false))
    return std::unexpected(std::move(*e));
  if (auto e = unset_required_error(spec, slots, max, spec.param_count, true)) {
    return std::unexpected(std::move(*e));
  }
  return {};
}

}  // namespace qor::interp
