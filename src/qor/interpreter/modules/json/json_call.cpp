// Argument binding and option conversion of json.loads and json.dumps.

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/json/dump.hpp"
#include "qor/interpreter/modules/json/json.hpp"
#include "qor/interpreter/modules/json/load.hpp"
#include "qor/interpreter/modules/json/string_cache.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/vm.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Frees a cache that still sits in the machine's slot. The slot keeps it as a bare void pointer,
// so this function, handed over together with the pointer in ~RunCache, restores the type. The
// unique_ptr then deletes the struct on return, after its strs have been released.
void release_run_cache(Heap& heap, void* state) {
  std::unique_ptr<JsonStringCache> cache(static_cast<JsonStringCache*>(state));
  json_string_cache_release(heap, cache);
}

// The run's cache lives in the machine's slot between calls; a parse holds it (made on first
// use) and puts it back when it ends, however it ends.
struct RunCache {
  Vm& vm;
  std::unique_ptr<JsonStringCache> held;

  explicit RunCache(Vm& machine)
      : vm(machine), held(static_cast<JsonStringCache*>(machine.json_string_cache.take())) {}
  // Two holders of one cache would both put it back in the slot, so copying is ruled out.
  RunCache(const RunCache&) = delete;
  RunCache& operator=(const RunCache&) = delete;
  ~RunCache() {
    // held is still null when the slot was empty and the parse made no cache; the slot is then
    // left as it is. release() gives up ownership, so the cache is not deleted here as well.
    if (held) vm.json_string_cache.put(held.release(), release_run_cache);
  }
};

using Result = std::expected<Value, RunError>;

// Binds the arguments into `bound`, whose first parameter both functions require. A missing first
// argument is reported before the error that take_binding_error may return.
template <std::size_t N>
std::expected<void, RunError> bind(BoundArgs<N>& bound, ArgValues&& args, Vm& vm) {
  QOR_TRY(bind_native_args(bound, std::move(args), vm.heap, vm.interns));
  if (!bound.is_set(0)) return std::unexpected(arg_binding_error_for_param(bound.spec(), 0));
  return take_binding_error(bound);
}

// Finds the bytes of the argument, wherever they are stored, and parses them in place as a
// string_view. `bound` and `pin` are declared before the cache holder and so outlive it and the
// parse that reads through `doc`.
Result loads_call(Vm& vm, ArgValues&& args) {
  BoundArgs<1> bound(sig::kJsonLoads);
  QOR_TRY(bind(bound, std::move(args), vm));
  Value s = bound.slots[0];
  std::string_view doc;
  JsonSource source = JsonSource::Str;
  std::optional<HeapReader> pin;
  if (s.is(ValueKind::InternString)) {
    doc = vm.interns.get_str(s.as_string_id());
  } else if (s.is(ValueKind::InternBytes)) {
    auto b = vm.interns.get_bytes(s.as_bytes_id());
    doc = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    source = JsonSource::Bytes;
  } else if (s.is_ref()) {
    // The read view keeps the argument's text in place while the parse allocates.
    pin.emplace(HeapReader::read_ptr(vm.heap, s.as_ref()));
    if (const auto* str = std::get_if<StrData>(&pin->data())) {
      doc = str->text;
    } else if (const auto* bytes = std::get_if<BytesData>(&pin->data())) {
      doc =
          std::string_view(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size());
      source = JsonSource::Bytes;
    } else {
      // Dropping the view marks a heap value of another type as refused: the test below takes an
      // empty `pin` on a value that is not interned as a type error.
      pin.reset();
    }
  }
  if (!pin && !s.is(ValueKind::InternString) && !s.is(ValueKind::InternBytes)) {
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("the JSON object must be str, bytes or bytearray, not {}",
                                        s.type_name(vm.heap, vm.interns))));
  }
  RunCache cache(vm);
  return json_parse_document(doc, source, cache.held, vm.heap, vm.interns);
}

// indent: None, a bool (True one space, False none), an int (that many spaces, none for n <= 0),
// or a str as given.
std::expected<std::optional<std::string>, RunError> indent_arg(Vm& vm, Value v) {
  // An omitted argument and an explicit None both mean one-line output, which is not the same as
  // the empty string that False or 0 gives.
  if (v.is_undefined() || v.is(ValueKind::None)) return std::nullopt;
  if (v.is(ValueKind::Bool)) return std::string(v.as_bool() ? " " : "");
  // `is_int` and `count` are kept apart so that two failures can be told apart: a value that is no
  // int at all is a TypeError, while an int that does not fit 64 bits leaves `count` empty and is
  // an OverflowError.
  std::optional<int64_t> count;
  bool is_int = false;
  if (v.is(ValueKind::Int)) {
    is_int = true;
    count = v.as_int();
  } else if (v.is(ValueKind::InternLongInt)) {
    is_int = true;
    count = vm.interns.get_long_int(v.as_long_int_id()).to_int64();
  } else if (v.is_ref()) {
    const HeapData& d = vm.heap.get(v.as_ref());
    if (const auto* b = std::get_if<LongIntData>(&d)) {
      is_int = true;
      count = b->value.to_int64();
    } else if (const auto* s = std::get_if<StrData>(&d)) {
      return s->text;
    }
  } else if (v.is(ValueKind::InternString)) {
    return std::string(vm.interns.get_str(v.as_string_id()));
  }
  if (!is_int) {
    return std::unexpected(
        RunError::exc(ExcType::TypeError, "indent must be None, an integer or a string"));
  }
  if (!count) {
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "Python int too large to convert to C ssize_t"));
  }
  if (*count <= 0) return std::string();
  auto n = static_cast<uint64_t>(*count);
  // The size is checked before the string is built, so a huge indent such as 10**15 can be refused
  // without first allocating that many spaces.
  if (auto ok = vm.heap.tracker().check_result_size(n); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  return std::string(static_cast<std::size_t>(n), ' ');
}

// An omitted flag takes the default `absent`; a given value is converted by its truth value, so an
// explicit None counts as false even where the default is true.
std::expected<bool, RunError> flag_arg(Vm& vm, Value v, bool absent) {
  if (v.is_undefined()) return absent;
  return py_bool(v, vm.heap, vm.interns);
}

// One separator: a str, else TypeError naming the encoder argument (6 for the item separator,
// 5 for the key separator) and the type ("None" for None itself).
std::expected<std::string, RunError> separator_arg(Vm& vm, Value v, int argument) {
  if (v.is(ValueKind::InternString)) return std::string(vm.interns.get_str(v.as_string_id()));
  if (v.is_ref()) {
    if (const auto* s = std::get_if<StrData>(&vm.heap.get(v.as_ref()))) return s->text;
  }
  std::string type = v.is(ValueKind::None) ? "None" : v.type_name(vm.heap, vm.interns);
  return std::unexpected(
      RunError::exc(ExcType::TypeError,
                    fmt::format("make_encoder() argument {} must be str, not {}", argument, type)));
}

// separators: unpacked as the machine unpacks `a, b = separators`, so any iterable of exactly
// two items is taken and every other value fails with the machine's unpacking texts.
std::expected<void, RunError> separators_arg(Vm& vm, Value v, JsonEncoderOptions& opt) {
  if (v.is_undefined() || v.is(ValueKind::None)) {
    // With an indent a newline follows each item separator, so the default ", " would leave a
    // space at the end of the line. This reads opt.indent, which must therefore be set before this
    // function is called.
    if (opt.indent) opt.item_separator.assign(1, ',');
    return {};
  }
  // The unpacking works on the machine's stack, so a clone is pushed and the bound slot keeps its
  // own reference.
  vm.push(vm.heap.clone_value(v));
  QOR_TRY(op_unpack_sequence(vm, 2));
  // The first item is on top after unpacking. Both are popped before either is checked, so a bad
  // item separator does not leave the key separator behind on the stack.
  OwnedValue item(vm.heap, vm.pop());
  OwnedValue key(vm.heap, vm.pop());
  opt.item_separator = QOR_TRY(separator_arg(vm, item.get(), 6));
  opt.key_separator = QOR_TRY(separator_arg(vm, key.get(), 5));
  return {};
}

// Converts the options one after the other, then encodes. The order decides which error is raised
// when several arguments are bad: indent comes first and separators last, after skipkeys.
Result dumps_call(Vm& vm, ArgValues&& args) {
  BoundArgs<7> bound(sig::kJsonDumps);
  QOR_TRY(bind(bound, std::move(args), vm));
  // Slots: obj, indent, sort_keys, ensure_ascii, allow_nan, separators, skipkeys.
  JsonEncoderOptions opt;
  opt.indent = QOR_TRY(indent_arg(vm, bound.slots[1]));
  opt.sort_keys = QOR_TRY(flag_arg(vm, bound.slots[2], false));
  opt.ensure_ascii = QOR_TRY(flag_arg(vm, bound.slots[3], true));
  opt.allow_nan = QOR_TRY(flag_arg(vm, bound.slots[4], true));
  opt.skipkeys = QOR_TRY(flag_arg(vm, bound.slots[6], false));
  QOR_TRY(separators_arg(vm, bound.slots[5], opt));
  std::string text = QOR_TRY(json_encode(opt, bound.slots[0], vm.heap, vm.interns));
  // A text of one byte, such as "7" for dumps(7), gets its value from str_value_from_text, which
  // chooses how so short a str is represented; longer texts get their own heap string.
  if (text.size() < 2) {
    auto v = vm.heap.str_value_from_text(text);
    if (!v) return std::unexpected(v.error().to_run_error());
    return *v;
  }
  // The 0 is the hash field and means not computed yet; the json.loads code fills it in when such
  // a str becomes a dict key.
  auto id = vm.heap.alloc(StrData{std::move(text), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace

CallOutcome json_module_call(Vm& vm, uint8_t function, ArgValues args) {
  // Function 0 is loads; other numbers go to dumps.
  return CallOutcome::from(function == 0 ? loads_call(vm, std::move(args))
                                         : dumps_call(vm, std::move(args)));
}

void json_release_string_cache(Heap& heap, std::unique_ptr<JsonStringCache>& cache) {
  json_string_cache_release(heap, cache);
}

}  // namespace qor::interp
