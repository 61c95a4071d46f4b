// The constructors of the core types the machine dispatches to.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "qor/interpreter/bytecode/vm/builtin_args.hpp"
#include "qor/interpreter/bytecode/vm/handlers.hpp"
#include "qor/interpreter/equality.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/print_writer.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/sort.hpp"

namespace qor::interp {

using namespace vm_util;

namespace {

RunError type_error(std::string msg) { return RunError::exc(ExcType::TypeError, std::move(msg)); }

}  // namespace

// Splits the arguments, then builds the value in the case for the requested type. A case that
// returns does so through done; one that breaks out of the switch ends in the NotImplementedError
// at the bottom.
VmResult vm_call_builtin_type(Vm& vm, Type t, ArgValues args) {
  Split s = split_args(vm, args);
  std::string tname(t.name());
  // Rejected before the type is looked at, so the cases below need to read only the positional
  // arguments.
  if (!s.kw.empty()) {
    release(vm, s);
    return std::unexpected(type_error(fmt::format("{}() takes no keyword arguments", tname)));
  }
  // The result is complete before the arguments are released, since it is evaluated as the
  // parameter of this lambda. Each exit after this point must pass through here exactly once, or
  // the arguments leak or are released twice.
  auto done = [&](VmResult r) {
    release(vm, s);
    return r;
  };
  std::size_t n = s.pos.size();
  switch (t.kind) {
    case TypeKind::Range: {
      if (n == 0 || n > 3) {
        return done(std::unexpected(
            type_error(n == 0 ? "range expected at least 1 argument, got 0"
                              : fmt::format("range expected at most 3 arguments, got {}", n))));
      }
      // Starts from the defaults: start 0 and step 1, with the stop filled in below.
      int64_t parts[3] = {0, 0, 1};
      for (std::size_t i = 0; i < n; ++i) {
        auto x = as_index(s.pos[i]);
        if (!x) {
          return done(std::unexpected(type_error(fmt::format(
              "'{}' object cannot be interpreted as an integer", vm.type_name(s.pos[i])))));
        }
        // A lone argument is the stop, not the start. One argument 5 gives {0, 5, 1}; arguments 2
        // and 9 give {2, 9, 1}; three arguments fill the slots in order.
        parts[n == 1 ? 1 : i] = *x;
      }
      // A zero step would never advance, and the membership test in vm_contains divides by the
      // step.
      if (parts[2] == 0)
        return done(
            std::unexpected(RunError::exc(ExcType::ValueError, "range() arg 3 must not be zero")));
      auto id = vm.heap.alloc(RangeData{parts[0], parts[1], parts[2]});
      if (!id) return done(std::unexpected(id.error().to_run_error()));
      return done(Value::ref(*id));
    }
    // The three types share one path: collect the optional iterable into owned items, then hand
    // them to the container. Without an argument the item list stays empty and gives an empty
    // container.
    case TypeKind::List:
    case TypeKind::Tuple:
    case TypeKind::Set: {
      std::vector<Value> items;
      if (n > 1)
        return done(std::unexpected(
            type_error(fmt::format("{} expected at most 1 argument, got {}", tname, n))));
      if (n == 1) {
        auto c = vm_collect(vm, s.pos[0]);
        if (!c) return done(std::unexpected(std::move(c.error())));
        items = std::move(*c);
      }
      if (t.kind == TypeKind::List) return done(vm_new_list(vm, std::move(items)));
      if (t.kind == TypeKind::Tuple) {
        auto r = vm.heap.alloc_tuple(items);
        if (!r) return done(std::unexpected(r.error().to_run_error()));
        return done(*r);
      }
      auto set = vm_new_set(vm);
      // The collected items have no owner yet when the set cannot be allocated, so they are
      // released by hand.
      if (!set) {
        for (Value v : items) vm.heap.release(v);
        return done(std::move(set));
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto r = vm_set_store(vm, set->as_ref(), items[i]);
        if (!r) {
          // Cleanup starts at i + 1 because vm_set_store has already taken charge of item i, even
          // when it fails. With four items and a failure at index 1, items 2 and 3 are released
          // here, and then the half-filled set.
          for (std::size_t j = i + 1; j < items.size(); ++j) vm.heap.release(items[j]);
          vm.heap.release(*set);
          return done(std::unexpected(std::move(r.error())));
        }
      }
      return done(*set);
    }
    case TypeKind::Dict: {
      // Allocated before the arguments are examined, so each later exit has to return this dict or
      // release it.
      auto d = vm_new_dict(vm);
      if (!d || n == 0) return done(std::move(d));
      if (n == 1 && s.pos[0].is_ref() &&
          std::holds_alternative<DictData>(vm.heap.get(s.pos[0].as_ref()))) {
        KeyContext cx = vm_key_context(vm);
        // Works from a cloned list of pairs, so storing into the new dict does not depend on the
        // source's table staying unchanged.
        auto pairs = dict_clone_items(cx, s.pos[0].as_ref());
        if (!pairs) {
          vm.heap.release(*d);
          return done(std::unexpected(std::move(pairs.error())));
        }
        for (auto& [k, v] : *pairs) {
          if (auto r = vm_dict_store(vm, d->as_ref(), k, v); !r) {
            vm.heap.release(*d);
            return done(std::unexpected(std::move(r.error())));
          }
        }
        return done(*d);
      }
      // Other argument forms end in the unsupported error below, and the dict made above must not
      // outlive the call.
      vm.heap.release(*d);
      break;
    }
    case TypeKind::Iterator: {
      if (n != 1)
        return done(
            std::unexpected(type_error(fmt::format("iter expected 1 argument, got {}", n))));
      return done(vm_iter(vm, s.pos[0]));
    }
    case TypeKind::Str: {
      if (n == 0) return done(Value::intern_string(StringId{1000}));
      auto text = vm_str_text(vm, s.pos[0]);
      if (!text) return done(std::unexpected(std::move(text.error())));
      return done(vm_text_value(vm, *text));
    }
    case TypeKind::Bool: {
      if (n == 0) return done(Value::from_bool(false));
      // The truth test can fail, and its error is passed on instead of being read as false.
      auto b = py_bool(s.pos[0], vm.heap, vm.interns);
      if (!b) return done(std::unexpected(std::move(b.error())));
      return done(Value::from_bool(*b));
    }
    case TypeKind::Int: {
      if (n == 0) return done(Value::from_int(0));
      Value v = s.pos[0];
      if (auto i = as_index(v)) return done(Value::from_int(*i));
      if (v.is(ValueKind::Float)) {
        // Truncation goes toward zero, so -3.7 becomes -3.
        double f = std::trunc(v.as_float());
        // The limit lies a little under 2^63, about 9.223e18, so the cast stays within int64_t.
        // NaN, infinities and larger floats skip this return and reach the unsupported error.
        if (std::isfinite(f) && std::fabs(f) < 9.2e18)
          return done(Value::from_int(static_cast<int64_t>(f)));
      }
      if (auto text = vm_str_view(vm, v)) {
        std::string str(*text);
        while (!str.empty() && std::isspace(static_cast<unsigned char>(str.back()))) str.pop_back();
        std::size_t b = 0;
        while (b < str.size() && std::isspace(static_cast<unsigned char>(str[b]))) ++b;
        std::string body = str.substr(b);
        int64_t out = 0;
        // from_chars does not accept a leading plus, so it is stepped over. Text of " +42 " is
        // trimmed to "+42", parsing starts at the 4 and gives 42.
        auto [p, ec] = std::from_chars(body.data() + (body.size() && body[0] == '+' ? 1 : 0),
                                       body.data() + body.size(), out);
        // The parse must consume the whole body: for "12abc" it stops at the a with 12 in hand,
        // and that is still a ValueError.
        if (ec == std::errc() && p == body.data() + body.size() && !body.empty())
          return done(Value::from_int(out));
        std::string repr = vm_repr_text(vm, v).value_or("");
        return done(std::unexpected(RunError::exc(
            ExcType::ValueError, fmt::format("invalid literal for int() with base 10: {}", repr))));
      }
      break;
    }
    case TypeKind::Float: {
      if (n == 0) return done(Value::from_float(0.0));
      Value v = s.pos[0];
      // A float holds no heap reference, so the argument itself can be returned even though done
      // releases the arguments.
      if (v.is(ValueKind::Float)) return done(v);
      if (auto i = as_index(v)) return done(Value::from_float(static_cast<double>(*i)));
      if (auto text = vm_str_view(vm, v)) {
        double out = 0;
        std::string str(*text);
        auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), out);
        // The number has to span the entire string; "1.5x" stops before the x and is reported as
        // an error.
        if (ec == std::errc() && p == str.data() + str.size() && !str.empty())
          return done(Value::from_float(out));
        std::string repr = vm_repr_text(vm, v).value_or("");
        return done(std::unexpected(RunError::exc(
            ExcType::ValueError, fmt::format("could not convert string to float: {}", repr))));
      }
      break;
    }
    default:
      break;
  }
  // Shared end for type kinds without a case and for argument combinations that the cases above
  // leave unhandled.
  return done(std::unexpected(
      RunError::exc(ExcType::NotImplementedError,
                    fmt::format("{}() with these arguments is not supported yet", tname))));
}

}  // namespace qor::interp
