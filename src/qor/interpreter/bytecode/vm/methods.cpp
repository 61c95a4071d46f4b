// Methods of the core containers and of str that programs call most: list append, pop, extend,
// insert and sort; dict get, items, keys, values, pop and update; str join, split, upper, lower,
// strip, replace, startswith and endswith.

#include <fmt/format.h>

#include "qor/interpreter/bytecode/vm/handlers.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/sort.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string msg) { return RunError::exc(ExcType::TypeError, std::move(msg)); }

// Reads the arguments in order and leaves args as it is. The caller has to settle which of the two
// owns the references, as Call does by clearing args.
std::vector<Value> positional(ArgValues& args) {
  std::vector<Value> v;
  for (std::size_t i = 0; i < args.positional_count(); ++i) v.push_back(args.positional(i));
  return v;
}

// Owns the positional arguments for the length of one method call, so the many early returns below
// need no cleanup of their own. A method first checks refused, then count, and only then reads
// pos.
struct Call {
  Vm& vm;
  std::string qual;  // "list.append"
  std::vector<Value> pos;
  std::optional<CallOutcome> refused;

  Call(Vm& m, std::string q, ArgValues& args) : vm(m), qual(std::move(q)) {
    if (args.keyword_count() > 0) {
      // On a refusal the arguments are released here and pos stays empty, which leaves the
      // destructor nothing to do.
      args.release(vm.heap);
      refused = CallOutcome::err(type_error(fmt::format("{}() takes no keyword arguments", qual)));
      return;
    }
    pos = positional(args);
    // Clearing args leaves pos as the one holder of the references, which the destructor then
    // releases.
    args = ArgValues();
  }
  ~Call() {
    for (Value v : pos) vm.heap.release(v);
  }
  // The count check of methods taking between lo and hi arguments.
  std::optional<CallOutcome> count(std::size_t lo, std::size_t hi) {
    // An empty result means the count is acceptable. Otherwise the wording depends on the bounds:
    // exact counts of one and zero have their own messages, and the rest say at most or at least.
    // list.insert with one argument gives "list.insert expected at least 2 arguments, got 1".
    if (pos.size() >= lo && pos.size() <= hi) return std::nullopt;
    if (lo == hi && lo == 1) {
      return CallOutcome::err(
          type_error(fmt::format("{}() takes exactly one argument ({} given)", qual, pos.size())));
    }
    if (lo == hi && lo == 0) {
      return CallOutcome::err(
          type_error(fmt::format("{}() takes no arguments ({} given)", qual, pos.size())));
    }
    if (pos.size() > hi) {
      return CallOutcome::err(type_error(fmt::format("{} expected at most {} argument{}, got {}",
                                                     qual, hi, hi == 1 ? "" : "s", pos.size())));
    }
    return CallOutcome::err(type_error(fmt::format("{} expected at least {} argument{}, got {}",
                                                   qual, lo, lo == 1 ? "" : "s", pos.size())));
  }
  Value take(std::size_t i) {
    // Moves argument i out to the caller. The slot gets an empty value so that the destructor does
    // not release the same reference a second time.
    Value v = pos[i];
    pos[i] = Value();
    return v;
  }
};

std::optional<int64_t> int_of(const Value& v) {
  if (v.is(ValueKind::Int)) return v.as_int();
  // Booleans count as integers, so pop(True) removes the element at index 1.
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  return std::nullopt;
}

CallOutcome list_method(Vm& vm, HeapId list, std::string_view name, ArgValues& args) {
  Call c(vm, fmt::format("list.{}", name), args);
  if (c.refused) return std::move(*c.refused);
  // Fetches the vector anew from the heap on each use, so that no reference to it is held while
  // arguments are converted or other values are collected.
  auto items = [&]() -> std::vector<Value>& {
    return std::get<ListData>(vm.heap.get_mut(list)).items;
  };
  if (name == "append") {
    if (auto e = c.count(1, 1)) return std::move(*e);
    // The argument leaves the call record here, and its reference goes to the list.
    vm_list_append(vm, list, c.take(0));
    return CallOutcome::value(Value::none());
  }
  if (name == "extend") {
    if (auto e = c.count(1, 1)) return std::move(*e);
    // The source is read completely before the first append. Extending a list with itself would
    // otherwise chase its own growing end and never finish, and a failure while collecting leaves
    // the list unchanged.
    auto more = vm_collect(vm, c.pos[0]);
    if (!more) return CallOutcome::err(std::move(more.error()));
    for (Value v : *more) vm_list_append(vm, list, v);
    return CallOutcome::value(Value::none());
  }
  if (name == "pop") {
    if (auto e = c.count(0, 1)) return std::move(*e);
    // With no argument the index is -1, which the adjustment below turns into the last position: 2
    // for a list of three.
    int64_t i = -1;
    if (!c.pos.empty()) {
      auto x = int_of(c.pos[0]);
      if (!x) {
        return CallOutcome::err(type_error(fmt::format(
            "'{}' object cannot be interpreted as an integer", vm.type_name(c.pos[0]))));
      }
      i = *x;
    }
    auto& v = items();
    if (v.empty())
      return CallOutcome::err(RunError::exc(ExcType::IndexError, "pop from empty list"));
    auto n = static_cast<int64_t>(v.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n)
      return CallOutcome::err(RunError::exc(ExcType::IndexError, "pop index out of range"));
    // The list's reference moves to the result. The erase only drops the slot, so the count is
    // neither raised nor lowered.
    Value out = v[static_cast<std::size_t>(i)];
    v.erase(v.begin() + i);
    return CallOutcome::value(out);
  }
  if (name == "insert") {
    if (auto e = c.count(2, 2)) return std::move(*e);
    auto x = int_of(c.pos[0]);
    if (!x) {
      return CallOutcome::err(type_error(
          fmt::format("'{}' object cannot be interpreted as an integer", vm.type_name(c.pos[0]))));
    }
    auto& v = items();
    auto n = static_cast<int64_t>(v.size());
    // An insert position is clamped where pop would raise an error. For a list of three, -5
    // becomes max(-2, 0) = 0 and 10 becomes 3, which is the end.
    int64_t i = *x < 0 ? std::max<int64_t>(*x + n, 0) : std::min(*x, n);
    // The item is taken only after the checks that can refuse the call. Before this point the
    // destructor still owns and releases it.
    Value item = c.take(1);
    v.insert(v.begin() + i, item);
    std::get<ListData>(vm.heap.get_mut(list)).holds_refs |= item.is_ref();
    return CallOutcome::value(Value::none());
  }
  return CallOutcome::err(no_attribute_error_owned("list", name));
}

CallOutcome dict_method(Vm& vm, HeapId dict, std::string_view name, ArgValues& args) {
  Call c(vm, fmt::format("dict.{}", name), args);
  if (c.refused) return std::move(*c.refused);
  KeyContext cx = vm_key_context(vm);
  if (name == "get") {
    if (auto e = c.count(1, 2)) return std::move(*e);
    // An error from the lookup is passed on and is not treated as an absent key, so the default is
    // returned only when the search itself succeeded.
    auto r = dict_get(cx, dict, c.pos[0]);
    if (!r) return CallOutcome::err(std::move(r.error()));
    if (*r) return CallOutcome::value(**r);
    return CallOutcome::value(c.pos.size() == 2 ? c.take(1) : Value::none());
  }
  if (name == "items" || name == "keys" || name == "values") {
    if (auto e = c.count(0, 0)) return std::move(*e);
    // The view stores the id of the dict and shows its contents live, so it takes a reference to
    // keep the dict in place.
    vm.heap.inc_ref(dict);
    HeapData view = name == "items"  ? HeapData(DictItemsData{dict})
                    : name == "keys" ? HeapData(DictKeysData{dict})
                                     : HeapData(DictValuesData{dict});
    auto id = vm.heap.alloc(std::move(view));
    if (!id) return CallOutcome::err(id.error().to_run_error());
    return CallOutcome::value(Value::ref(*id));
  }
  if (name == "pop") {
    if (auto e = c.count(1, 2)) return std::move(*e);
    auto r = dict_pop(cx, dict, c.pos[0]);
    if (!r) return CallOutcome::err(std::move(r.error()));
    if (*r) {
      // Removal hands back both halves of the entry. The key is not needed any more and is
      // released, while the value's reference goes to the caller.
      vm.heap.release((*r)->first);
      return CallOutcome::value((*r)->second);
    }
    // A supplied default suppresses the KeyError. Taking it keeps the destructor from releasing
    // the value being returned.
    if (c.pos.size() == 2) return CallOutcome::value(c.take(1));
    auto text = vm_repr_text(vm, c.pos[0]);
    if (!text) return CallOutcome::err(std::move(text.error()));
    return CallOutcome::err(RunError::exc(ExcType::KeyError, *text));
  }
  if (name == "update") {
    if (auto e = c.count(1, 1)) return std::move(*e);
    if (!c.pos[0].is_ref() || !std::holds_alternative<DictData>(vm.heap.get(c.pos[0].as_ref()))) {
      return CallOutcome::err(RunError::exc(ExcType::NotImplementedError,
                                            "dict.update() of a non-dict is not supported yet"));
    }
    // Works on a cloned list of pairs, so updating a dict with itself does not walk entries while
    // they are being written.
    auto pairs = dict_clone_items(cx, c.pos[0].as_ref());
    if (!pairs) return CallOutcome::err(std::move(pairs.error()));
    for (std::size_t i = 0; i < pairs->size(); ++i) {
      auto r = vm_dict_store(vm, dict, (*pairs)[i].first, (*pairs)[i].second);
      if (!r) {
        // The store consumes the pair it is given even when it fails, so the cleanup starts at i +
        // 1. Pairs already stored stay in the dict.
        for (std::size_t j = i + 1; j < pairs->size(); ++j) {
          vm.heap.release((*pairs)[j].first);
          vm.heap.release((*pairs)[j].second);
        }
        return CallOutcome::err(std::move(r.error()));
      }
    }
    return CallOutcome::value(Value::none());
  }
  return CallOutcome::err(no_attribute_error_owned("dict", name));
}

CallOutcome str_method(Vm& vm, std::string text, std::string_view name, ArgValues& args) {
  Call c(vm, fmt::format("str.{}", name), args);
  if (c.refused) return std::move(*c.refused);
  // Copies the argument's text out, or returns nothing if the argument is not a string, in which
  // case the caller answers with must_str.
  auto arg_text = [&](std::size_t i) -> std::optional<std::string> {
    if (auto t = vm_str_view(vm, c.pos[i])) return std::string(*t);
    return std::nullopt;
  };
  auto must_str = [&](std::size_t i) {
    return CallOutcome::err(type_error(fmt::format("must be str, not {}", vm.type_name(c.pos[i]))));
  };
  if (name == "join") {
    if (auto e = c.count(1, 1)) return std::move(*e);
    auto items = vm_collect(vm, c.pos[0]);
    if (!items) return CallOutcome::err(std::move(items.error()));
    std::string out;
    // Holds the first type error. The loop still runs to its end, and the return waits until all
    // collected items have been released. The separator goes before each item except the first, so
    // "," joined with "a" and "b" gives "a,b".
    std::optional<CallOutcome> bad;
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto t = vm_str_view(vm, (*items)[i]);
      if (!t && !bad) {
        bad = CallOutcome::err(type_error(fmt::format(
            "sequence item {}: expected str instance, {} found", i, vm.type_name((*items)[i]))));
      }
      if (t && !bad) {
        if (i) out += text;
        out += *t;
      }
    }
    for (Value v : *items) vm.heap.release(v);
    if (bad) return std::move(*bad);
    return CallOutcome::from(vm_text_value(vm, out));
  }
  if (name == "upper" || name == "lower") {
    if (auto e = c.count(0, 0)) return std::move(*e);
    // The text parameter is a private copy, so it can be changed in place without touching the
    // receiver. The cast to unsigned char is required because toupper and tolower are undefined
    // for negative char values.
    for (char& ch : text) {
      ch = static_cast<char>(name == "upper" ? std::toupper(static_cast<unsigned char>(ch))
                                             : std::tolower(static_cast<unsigned char>(ch)));
    }
    return CallOutcome::from(vm_text_value(vm, text));
  }
  if (name == "strip") {
    if (auto e = c.count(0, 0)) return std::move(*e);
    // Text made only of whitespace has no first position, and calling substr with npos would
    // throw, hence the separate empty result. For "  ab " the positions are 2 and 3, and substr(2,
    // 2) gives "ab".
    std::size_t b = text.find_first_not_of(" \t\n\r\v\f");
    std::size_t e = text.find_last_not_of(" \t\n\r\v\f");
    return CallOutcome::from(
        vm_text_value(vm, b == std::string::npos ? "" : text.substr(b, e - b + 1)));
  }
  if (name == "startswith" || name == "endswith") {
    if (auto e = c.count(1, 1)) return std::move(*e);
    auto t = arg_text(0);
    if (!t) return must_str(0);
    bool r = name == "startswith" ? text.starts_with(*t) : text.ends_with(*t);
    return CallOutcome::value(Value::from_bool(r));
  }
  if (name == "replace") {
    if (auto e = c.count(2, 2)) return std::move(*e);
    auto a = arg_text(0);
    auto b = arg_text(1);
    if (!a) return must_str(0);
    if (!b) return must_str(1);
    std::string out;
    // An empty pattern matches at every position with length zero, so the search loop below would
    // never advance. Here the replacement goes in front, between and behind: "ab" with "-" becomes
    // "-a-b-".
    if (a->empty()) {
      out = *b;
      for (char ch : text) {
        out += ch;
        out += *b;
      }
    } else {
      std::size_t at = 0;
      while (true) {
        std::size_t hit = text.find(*a, at);
        if (hit == std::string::npos) break;
        out.append(text, at, hit - at);
        out += *b;
        // The search resumes behind the match in the source, so inserted text is never searched
        // again. Replacing "aa" by "b" in "aaa" hits at 0, goes on at 2, finds nothing more and
        // gives "ba".
        at = hit + a->size();
      }
      out.append(text, at);
    }
    return CallOutcome::from(vm_text_value(vm, out));
  }
  if (name == "split") {
    if (auto e = c.count(0, 1)) return std::move(*e);
    std::vector<std::string> parts;
    // Without a separator, or with None, runs of whitespace divide the text and empty parts do not
    // occur: " a  b " gives "a" and "b", and an empty text gives an empty list.
    if (c.pos.empty() || c.pos[0].is(ValueKind::None)) {
      std::size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        // After trailing whitespace i is already at the end and j equals i, so no empty part is
        // added.
        if (j > i) parts.push_back(text.substr(i, j - i));
        i = j;
      }
    } else {
      auto sep = arg_text(0);
      if (!sep) return must_str(0);
      // Refused before the loop, where a separator of length zero would match at the same place
      // forever.
      if (sep->empty())
        return CallOutcome::err(RunError::exc(ExcType::ValueError, "empty separator"));
      std::size_t at = 0;
      while (true) {
        std::size_t hit = text.find(*sep, at);
        if (hit == std::string::npos) break;
        parts.push_back(text.substr(at, hit - at));
        at = hit + sep->size();
      }
      // The remainder is always added, even if empty, so n separators give n + 1 parts: "a,,b,"
      // splits into "a", "", "b" and "".
      parts.push_back(text.substr(at));
    }
    std::vector<Value> out;
    for (const std::string& p : parts) {
      auto v = vm_text_value(vm, p);
      if (!v) {
        // Strings already created are released when a later one cannot be made, because no list
        // owns them yet.
        for (Value x : out) vm.heap.release(x);
        return CallOutcome::err(std::move(v.error()));
      }
      out.push_back(*v);
    }
    return CallOutcome::from(vm_new_list(vm, std::move(out)));
  }
  return CallOutcome::err(no_attribute_error_owned("str", name));
}

}  // namespace

std::optional<CallOutcome> vm_call_method(Vm& vm, const Value& receiver, StringId name,
                                          ArgValues& args) {
  // An empty result means the receiver is not a string, list or dict, and args is then untouched
  // and still belongs to the caller. For those three kinds the arguments are consumed, and an
  // unknown name is answered with an attribute error. Strings are tested before is_ref() because
  // an interned string is not a heap reference.
  std::string_view method = vm.str_text(name);
  if (auto t = vm_str_view(vm, receiver)) return str_method(vm, std::string(*t), method, args);
  if (!receiver.is_ref()) return std::nullopt;
  const HeapData& d = vm.heap.get(receiver.as_ref());
  if (std::holds_alternative<ListData>(d)) return list_method(vm, receiver.as_ref(), method, args);
  if (std::holds_alternative<DictData>(d)) return dict_method(vm, receiver.as_ref(), method, args);
  return std::nullopt;
}

}  // namespace qor::interp
