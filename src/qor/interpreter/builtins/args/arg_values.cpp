/*
 * Builds the argument packs of a call and gives back the references they hold. A form tag set by
 * the factories decides which members carry values, and the counts and the indexed read go by that
 * tag. Releasing a pack frees its positional values first, then lets the keyword part release
 * itself, and leaves the pack empty so that it can be released again.
 */
#include "qor/interpreter/builtins/args/arg_values.hpp"

#include "qor/fault.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

KwargsValues KwargsValues::from_names(std::vector<std::pair<StringId, Value>> v) {
  KwargsValues k;
  k.form = Form::Names;
  k.names = std::move(v);
  return k;
}

KwargsValues KwargsValues::from_pairs(std::vector<std::pair<Value, Value>> v) {
  KwargsValues k;
  k.form = Form::Pairs;
  k.pairs = std::move(v);
  return k;
}

KwargsValues KwargsValues::from_dict(std::vector<DictEntry> e, std::vector<uint32_t> index) {
  KwargsValues k;
  k.form = Form::Dict;
  k.entries = std::move(e);
  k.index = std::move(index);
  return k;
}

std::size_t KwargsValues::size() const {
  switch (form) {
    case Form::None:
      return 0;
    case Form::Names:
      return names.size();
    case Form::Pairs:
      return pairs.size();
    case Form::Dict:
      return entries.size();
  }
  return 0;
}

void KwargsValues::release(Heap& heap) {
  // The names are interned ids rather than values, so just the second half of each pair is
  // released.
  for (auto& [id, v] : names) heap.release(v);
  for (auto& [k, v] : pairs) {
    heap.release(k);
    heap.release(v);
  }
  for (DictEntry& e : entries) {
    heap.release(e.key);
    heap.release(e.value);
  }
  *this = KwargsValues();
}

ArgValues ArgValues::one(Value a) {
  ArgValues r;
  r.form_ = Form::One;
  r.a_ = a;
  return r;
}

ArgValues ArgValues::two(Value a, Value b) {
  ArgValues r;
  r.form_ = Form::Two;
  r.a_ = a;
  r.b_ = b;
  return r;
}

ArgValues ArgValues::kwargs(KwargsValues kw) {
  ArgValues r;
  r.form_ = Form::Kwargs;
  r.kwargs_ = std::move(kw);
  return r;
}

ArgValues ArgValues::args_kwargs(std::vector<Value> args, KwargsValues kw) {
  ArgValues r;
  r.form_ = Form::ArgsKwargs;
  r.args_ = std::move(args);
  r.kwargs_ = std::move(kw);
  return r;
}

std::size_t ArgValues::positional_count() const {
  switch (form_) {
    case Form::Empty:
    case Form::Kwargs:
      return 0;
    case Form::One:
      return 1;
    case Form::Two:
      return 2;
    case Form::ArgsKwargs:
      return args_.size();
  }
  return 0;
}

Value ArgValues::positional(std::size_t i) const {
  // Past this check an inline pack can be asked for index 0 or, in the two-value form, 1, which is
  // why the last line needs no further test.
  if (i >= positional_count()) throw InternalFault("ArgValues::positional: index out of range");
  if (form_ == Form::ArgsKwargs) return args_[i];
  return i == 0 ? a_ : b_;
}

void ArgValues::release(Heap& heap) {
  if (form_ == Form::Empty) return;
  for (std::size_t i = 0, n = positional_count(); i < n; ++i) heap.release(positional(i));
  if (form_ == Form::One || form_ == Form::Two) {
    // The inline forms hold no storage of their own.
    a_ = Value();
    b_ = Value();
    form_ = Form::Empty;
    return;
  }
  // Reached by the two forms with keywords; for Kwargs the loop above ran zero times.
  kwargs_.release(heap);
  *this = ArgValues();
}

}  // namespace qor::interp
