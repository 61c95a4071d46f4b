#include "qor/interpreter/types/key_error.hpp"

#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/dict_record.hpp"

namespace qor::interp {

RunError missing_key_error(ContainerContext& cx, const Value& key) {
  if (auto t = str_text(key, cx.heap, cx.interns)) {
    return RunError::exc(ExcType::KeyError, std::string(*t));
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
  e.raise().exc.data = ExceptionData(std::make_unique<KeyErrorData>(KeyErrorData{std::move(text)}));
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
