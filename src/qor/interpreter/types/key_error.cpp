/*
 * Builds each KeyError in two layers: a RunError carrying text, and a parked exception object
 * whose `args` holds the key or message itself. Both public builders end in
 * `with_key_error_object`, and `key_error_display` later works out from the plain record what
 * str() shows. A str key is stored raw and quoted on display, while other keys carry a finished
 * repr.
 */
#include "qor/interpreter/types/key_error.hpp"

#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/dict_record.hpp"

namespace qor::interp {

namespace {

// Parks, for the handler of `e`, the KeyError object a program would make with
// `KeyError(arg)`: `args` is `(arg,)` and str() shows `display`. A failed allocation (the
// memory limit) replaces the error.
RunError with_key_error_object(Heap& heap, RunError e, const Value& arg, std::string display) {
  Value item = heap.clone_value(arg);
  auto tuple = heap.alloc_tuple({&item, 1});
  if (!tuple) return tuple.error().to_run_error();
  auto obj =
      heap.alloc(ExceptionObjData{SimpleException(ExcType::KeyError, std::move(display)), *tuple});
  if (!obj) return obj.error().to_run_error();
  heap.park_exception(e, Value::ref(*obj));
  return e;
}

}  // namespace

RunError missing_key_error(ContainerContext& cx, const Value& key) {
  if (auto t = str_text(key, cx.heap, cx.interns)) {
    std::string text(*t);
    // Made before `text` is moved into the error in the call below. For the key a, the text is a
    // and the display is 'a'.
    std::string display = str_repr(text);
    return with_key_error_object(cx.heap, RunError::exc(ExcType::KeyError, std::move(text)), key,
                                 std::move(display));
  }
  std::string text;
  auto r = cx.repr(key);
  if (r) {
    text = std::move(*r);
  } else if (r.error().is_catchable()) {
    text = "<" + key.type_name(cx.heap, cx.interns) + ">";
  } else {
    return std::move(r.error());
  }
  RunError e = RunError::exc(ExcType::KeyError, text);
  // Marks the text as a finished repr, so the int key 5 is shown as 5 and not quoted as '5'.
  e.raise().exc.data = ExceptionData(std::make_unique<KeyErrorData>(KeyErrorData{text}));
  return with_key_error_object(cx.heap, std::move(e), key, std::move(text));
}

RunError key_error_with_text(Heap& heap, std::string_view text) {
  auto arg = heap.str_value_from_text(text);
  if (!arg) return arg.error().to_run_error();
  RunError e = with_key_error_object(heap, RunError::exc(ExcType::KeyError, std::string(text)),
                                     *arg, str_repr(text));
  // The `args` tuple was built from a clone, so the local reference is given back here.
  heap.release(*arg);
  return e;
}

std::string key_error_display(const SimpleException& exc) {
  if (exc.data) {
    if (const auto* k = std::get_if<std::unique_ptr<KeyErrorData>>(&*exc.data)) {
      return (*k)->key_repr;
    }
  }
  if (!exc.arg) return {};
  return str_repr(*exc.arg);
}

}  // namespace qor::interp
