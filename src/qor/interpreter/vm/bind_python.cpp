/*
 * Turns a call's argument pack into the ordered parameter slots of a Python function and appends
 * them to a namespace. Both public overloads forward to one template, which first asks for the
 * signature's cached binding shape. A call without keywords to a signature with plain parameters
 * goes from the pack straight into the namespace. Other calls are unpacked into positional and
 * keyword lists, placed into undefined slots by position and then by name, topped up with defaults
 * and finally checked for gaps. The argument values are taken over from the pack, while the
 * defaults are borrowed and cloned.
 */
#include "qor/interpreter/vm/bind_python.hpp"

#include <string>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp {

namespace {

// An absent list becomes an empty span, so callers can loop without testing for it. The span
// points into the signature, which must outlive it.
std::span<const StringId> names_of(const std::optional<std::vector<StringId>>& v) {
  return v ? std::span<const StringId>(*v) : std::span<const StringId>();
}

// One keyword argument: its key as a str value (owned), its value (owned), and its name.
struct KwArg {
  Value key;
  Value value;
  // Set when the key is an interned string; matching then compares ids and otherwise falls back to
  // `text`.
  std::optional<StringId> id;
  std::string text;
  bool named = true;  // false: the key is not a str
};

// Moves ownership of the keyword values out of the pack whichever form it has, so the binding loop
// handles one layout.
std::vector<KwArg> take_keywords(Vm& vm, KwargsValues& kw) {
  std::vector<KwArg> out;
  out.reserve(kw.size());
  switch (kw.form) {
    case KwargsValues::Form::None:
      break;
    case KwargsValues::Form::Names:
      for (auto& [id, v] : kw.names) {
        out.push_back(KwArg{Value::intern_string(id), v, id, std::string(vm.str_text(id)), true});
      }
      break;
    case KwargsValues::Form::Pairs:
      for (auto& [k, v] : kw.pairs) {
        KwArg w{k, v, std::nullopt, {}, false};
        if (k.is(ValueKind::InternString)) w.id = k.as_string_id();
        if (auto t = vm_str_view(vm, k)) {
          w.text = std::string(*t);
          w.named = true;
        }
        out.push_back(std::move(w));
      }
      break;
    case KwargsValues::Form::Dict:
      for (auto& e : kw.entries) {
        KwArg w{e.key, e.value, std::nullopt, {}, false};
        if (e.key.is(ValueKind::InternString)) w.id = e.key.as_string_id();
        if (auto t = vm_str_view(vm, e.key)) {
          w.text = std::string(*t);
          w.named = true;
        }
        out.push_back(std::move(w));
      }
      break;
  }
  // The values were copied out without taking new references, so the pack is emptied to leave each
  // with one owner.
  kw = KwargsValues();
  return out;
}

std::vector<Value> take_positional(ArgValues& args) {
  std::vector<Value> out;
  switch (args.form()) {
    case ArgValues::Form::Empty:
    case ArgValues::Form::Kwargs:
      break;
    case ArgValues::Form::One:
      out.push_back(args.first());
      break;
    case ArgValues::Form::Two:
      out.push_back(args.first());
      out.push_back(args.second());
      break;
    case ArgValues::Form::ArgsKwargs:
      out = std::move(args.vector());
      break;
  }
  return out;
}

// Comparing ids alone is enough for an interned key. A string built at run time has no id, so its
// characters are compared.
bool same_name(Vm& vm, StringId param, const KwArg& k) {
  if (k.id) return *k.id == param;
  return vm.str_text(param) == k.text;
}

}  // namespace

// The shape is computed once and kept in `sig.flags`, even through a const reference, so a
// signature's parameter lists must not change after the first call. Positional-only parameters,
// *args, keyword-only parameters or **kwargs each give General.
BindingShape binding_shape(const Signature& sig) {
  auto stored = static_cast<BindingShape>(sig.flags);
  if (stored != BindingShape::NotComputed) return stored;
  bool plain = !sig.var_args && (!sig.kwonly || sig.kwonly->empty()) && !sig.var_kwargs;
  BindingShape shape = BindingShape::General;
  if (plain && (!sig.posonly || sig.posonly->empty())) {
    shape = sig.posonly_defaults == 0 && sig.arg_defaults == 0
                ? BindingShape::Simple
                : BindingShape::PositionalWithDefaults;
  }
  sig.flags = static_cast<uint8_t>(shape);
  return shape;
}

namespace {

template <class Namespace>
std::expected<void, RunError> bind_args_into(Vm& vm, StringId function_name, const Signature& sig,
                                             ArgValues&& args, std::span<const Value> defaults,
                                             Namespace& ns) {
  Heap& heap = vm.heap;
  auto posonly = names_of(sig.posonly);
  auto positional = names_of(sig.args);
  auto kwonly = names_of(sig.kwonly);
  const std::size_t p = posonly.size();
  const std::size_t a = positional.size();
  const std::size_t total = p + a;
  const std::size_t posonly_defaults = sig.posonly_defaults;
  const std::size_t arg_defaults = sig.arg_defaults;
  // Unsigned arithmetic: the signature must not count more defaults than it has positional
  // parameters. With three parameters and one default, two are required.
  const std::size_t required = total - (posonly_defaults + arg_defaults);
  const bool has_keywords = args.keyword_count() > 0;

  // Indexes run over both name lists as one: with one positional-only name, index 0 is that name
  // and index 1 is the first of `positional`.
  auto missing = [&](std::size_t from, std::size_t to) {
    std::vector<std::string_view> names;
    for (std::size_t i = from; i < to; ++i) {
      names.push_back(vm.str_text(i < p ? posonly[i] : positional[i - p]));
    }
    return missing_positional_error(vm.str_text(function_name), names);
  };

  // Plain positional calls of signatures without *args, keyword-only parameters or **kwargs:
  // the values go straight from the pack into the namespace.
  BindingShape shape = binding_shape(sig);
  if (shape != BindingShape::General && !has_keywords) {
    const std::size_t given = args.positional_count();
    if (given > total || given < required) {
      // Nothing has been pushed yet, so on this error the namespace is unchanged and the whole
      // pack is released here.
      args.release(heap);
      if (given < required) return std::unexpected(missing(given, required));
      return std::unexpected(
          too_many_positional_error(vm.str_text(function_name), required, total, given, 0));
    }
    switch (args.form()) {
      case ArgValues::Form::One:
        ns.push_back(args.first());
        break;
      case ArgValues::Form::Two:
        ns.push_back(args.first());
        ns.push_back(args.second());
        break;
      case ArgValues::Form::ArgsKwargs:
        ns.insert(ns.end(), args.vector().begin(), args.vector().end());
        break;
      case ArgValues::Form::Empty:
      case ArgValues::Form::Kwargs:
        break;
    }
    // The namespace now owns the values; resetting the pack keeps them from having two owners.
    args = ArgValues();
    // `m` parameters at the end were not given. For f(a, b, c=1, d=2) called with three values, m
    // is 1 and the loop starts at 2 - 1 = 1, pushing just the default of d. The check on
    // `required` above keeps the subtraction from wrapping.
    std::size_t m = total - given;
    for (std::size_t i = arg_defaults - m; i < arg_defaults; ++i) {
      ns.push_back(heap.clone_value(defaults[posonly_defaults + i]));
    }
    return {};
  }

  std::vector<Value> pos = take_positional(args);
  std::vector<KwArg> kws = take_keywords(vm, args.keywords());
  args = ArgValues();
  const std::size_t given = pos.size();

  // Frees what has not yet been handed on: positionals from `from_pos` and keyword pairs from
  // `from_kw`. Values already stored in the namespace are not touched.
  auto release_rest = [&](std::size_t from_pos, std::size_t from_kw) {
    for (std::size_t i = from_pos; i < pos.size(); ++i) heap.release(pos[i]);
    for (std::size_t i = from_kw; i < kws.size(); ++i) {
      heap.release(kws[i].key);
      heap.release(kws[i].value);
    }
  };

  const std::string_view fname = vm.str_text(function_name);

  // General binding: every parameter slot starts unbound.
  const std::size_t base = ns.size();
  // Slot order is positional-only, positional, *args, keyword-only, **kwargs, with the starred
  // slots present only when declared. For f(a, /, b, *args, c, **kw) on an empty namespace, *args
  // is slot 2, c is slot 3, **kw is slot 4, and the size is 5.
  const std::size_t varargs_slot = base + total;
  const std::size_t kwonly_base = varargs_slot + (sig.var_args ? 1 : 0);
  const std::size_t kwargs_slot = kwonly_base + kwonly.size();
  ns.resize(kwargs_slot + (sig.var_kwargs ? 1 : 0));

  std::size_t placed = std::min(given, total);
  for (std::size_t i = 0; i < placed; ++i) ns[base + i] = pos[i];
  bool too_many = false;
  if (sig.var_args) {
    // Made even when nothing is left over, so *args is then an empty tuple.
    std::span<const Value> rest(pos.data() + placed, given - placed);
    auto t = heap.alloc_tuple(rest);
    if (!t) {
      release_rest(given, 0);
      return std::unexpected(t.error().to_run_error());
    }
    ns[varargs_slot] = *t;
  } else if (given > total) {
    // The error waits until the keywords are processed: a bad keyword is reported first, and the
    // message needs the number of keyword-only parameters that were bound. The surplus values are
    // released now because no slot will hold them.
    too_many = true;
    for (std::size_t i = total; i < given; ++i) heap.release(pos[i]);
  }

  std::optional<Value> kwargs_dict;
  if (sig.var_kwargs) {
    auto d = vm_new_dict(vm);
    if (!d) {
      release_rest(given, 0);
      return std::unexpected(std::move(d.error()));
    }
    // A second copy of the same reference, used for the stores below; the namespace slot is the
    // owner.
    kwargs_dict = *d;
    ns[kwargs_slot] = *d;
  }

  for (std::size_t i = 0; i < kws.size(); ++i) {
    KwArg& k = kws[i];
    // Releases the current pair and the later ones. Earlier pairs were already placed, so they
    // must not be released again.
    auto fail = [&](RunError e) -> std::expected<void, RunError> {
      heap.release(k.key);
      heap.release(k.value);
      release_rest(given, i + 1);
      return std::unexpected(std::move(e));
    };
    if (!k.named) return fail(keywords_must_be_strings_error());
    bool posonly_name = false;
    for (StringId s : posonly) {
      if (same_name(vm, s, k)) posonly_name = true;
    }
    // Without **kwargs the name has nowhere to go. With it, the slot search is skipped and the
    // pair reaches the dict, so f(a, /, **kw) accepts f(1, a=2).
    if (posonly_name && !sig.var_kwargs) {
      return fail(positional_only_as_keyword_error(fname, k.text));
    }
    std::optional<std::size_t> slot;
    if (!posonly_name) {
      for (std::size_t j = 0; j < a && !slot; ++j) {
        if (same_name(vm, positional[j], k)) slot = base + p + j;
      }
      for (std::size_t j = 0; j < kwonly.size() && !slot; ++j) {
        if (same_name(vm, kwonly[j], k)) slot = kwonly_base + j;
      }
    }
    if (slot) {
      // A filled slot means a positional value or an earlier keyword got there first, as in f(1,
      // a=2) for f(a). This must run before defaults are filled in, or a default would look like a
      // duplicate.
      if (!ns[*slot].is_undefined()) return fail(duplicate_argument_error(fname, k.text));
      ns[*slot] = k.value;
      // The slot position stands for the name from here on, so the key is dropped and just the
      // value is kept.
      heap.release(k.key);
      continue;
    }
    if (kwargs_dict) {
      // A positional-only parameter's name passed by keyword lands in **kwargs.
      auto r = vm_dict_store(vm, kwargs_dict->as_ref(), k.key, k.value);
      if (!r) {
        release_rest(given, i + 1);
        return std::unexpected(std::move(r.error()));
      }
      continue;
    }
    return fail(unexpected_keyword_error(fname, k.text));
  }

  if (too_many) {
    std::size_t kw_bound = 0;
    for (std::size_t j = 0; j < kwonly.size(); ++j) {
      if (!ns[kwonly_base + j].is_undefined()) ++kw_bound;
    }
    return std::unexpected(too_many_positional_error(fname, required, total, given, kw_bound));
  }

  // Defaults: the last positional-only and positional parameters, then keyword-only ones.
  for (std::size_t j = 0; j < posonly_defaults; ++j) {
    // Defaults belong to the last parameters: with three positional-only parameters and two
    // defaults, slots 1 and 2 from `base` are filled. Arguments already bound are left alone.
    std::size_t slot = base + p - posonly_defaults + j;
    if (ns[slot].is_undefined()) ns[slot] = heap.clone_value(defaults[j]);
  }
  for (std::size_t j = 0; j < arg_defaults; ++j) {
    std::size_t slot = base + total - arg_defaults + j;
    if (ns[slot].is_undefined()) ns[slot] = heap.clone_value(defaults[posonly_defaults + j]);
  }
  // `defaults` is laid out as positional-only, then positional, then keyword-only defaults, so the
  // keyword-only indexes count from here.
  const std::size_t kw_defaults_base = posonly_defaults + arg_defaults;
  for (std::size_t j = 0; j < kwonly.size(); ++j) {
    if (!sig.kwonly_default_index) break;
    // Keyword-only defaults need not be at the end, so each parameter carries its own optional
    // index; an empty one means the parameter is required.
    const auto& idx = (*sig.kwonly_default_index)[j];
    std::size_t slot = kwonly_base + j;
    if (idx && ns[slot].is_undefined()) {
      // A bad index means the signature and its defaults disagree, which no caller's arguments can
      // cause, so it is thrown as an internal fault and not returned as a Python error.
      if (kw_defaults_base + *idx >= defaults.size()) {
        throw InternalFault("keyword-only default index out of range");
      }
      ns[slot] = heap.clone_value(defaults[kw_defaults_base + *idx]);
    }
  }

  // Runs after the defaults, so a slot still undefined has neither an argument nor a default.
  // Missing positional parameters are reported before keyword-only ones, and all names of the
  // group go into one error.
  std::vector<std::string_view> absent;
  for (std::size_t j = 0; j < total; ++j) {
    if (ns[base + j].is_undefined())
      absent.push_back(vm.str_text(j < p ? posonly[j] : positional[j - p]));
  }
  if (!absent.empty()) return std::unexpected(missing_positional_error(fname, absent));
  for (std::size_t j = 0; j < kwonly.size(); ++j) {
    if (ns[kwonly_base + j].is_undefined()) absent.push_back(vm.str_text(kwonly[j]));
  }
  if (!absent.empty()) return std::unexpected(missing_keyword_only_error(fname, absent));
  return {};
}

}  // namespace

// On an error from the general path the namespace is not shrunk back: it keeps the added slots,
// some bound and some undefined, and the values in them are not released here.
std::expected<void, RunError> bind_python_args(Vm& vm, StringId function_name, const Signature& sig,
                                               ArgValues&& args, std::span<const Value> defaults,
                                               std::vector<Value>& ns) {
  return bind_args_into(vm, function_name, sig, std::move(args), defaults, ns);
}

std::expected<void, RunError> bind_python_args(Vm& vm, StringId function_name, const Signature& sig,
                                               ArgValues&& args, std::span<const Value> defaults,
                                               ValueStack& ns) {
  return bind_args_into(vm, function_name, sig, std::move(args), defaults, ns);
}

}  // namespace qor::interp
