// The evidence classes of a canonical change and an effect: `NodeSummary`, `CanonicalChange`,
// `EffectSummary` and `ReviewContent`, the summaries they are built from, and the converters
// every result class's getters share. Each getter converts afresh: a new str, int, list or
// object at every access.

#include <fmt/format.h>

#include "qor/python/contain.hpp"
#include "qor/python/convert.hpp"
#include "qor/python/heap_type.hpp"
#include "qor/python/objects.hpp"
#include "qor/python/pyref.hpp"

namespace qor::python {

// Goes through the interpreter's text conversion, so a lone surrogate in a path or an intent still
// gives a str.
PyObject* str_of(std::string_view text) { return text_to_python(text); }

// Absent text gives None, while text that is present but empty gives an empty str.
PyObject* optional_str(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return str_of(*text);
}

PyObject* u64_of(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

// Hex text is plain ASCII, so it needs no surrogate handling and is built directly.
PyObject* digest_str(const vfs::Digest& digest) {
  std::string hex = digest.to_hex();
  return PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size()));
}

namespace {

// `make` must return a new reference or nullptr with the error set. On failure the half-filled
// list is released with the items already stored; the host accepts its unset slots.
template <class Items, class Make>
PyObject* list_of(const Items& items, Make&& make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* o = make(item);
    if (o == nullptr) return nullptr;
    // The macro takes over the reference to `o`, so it is not released here.
    PyList_SET_ITEM(list.get(), i++, o);
  }
  return list.release();
}

// Signed 128-bit decimal, a negative value with a leading "-".
std::string i128_text(__int128 value) {
  bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the lowest value, -2^127, whose magnitude does
  // not fit the signed type. For -5 the cast gives 2^128 - 5, and subtracting that from 0 wraps to
  // 5.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
               : static_cast<unsigned __int128>(value);
  std::string digits;
  // The body runs at least once, so 0 gives "0". Digits come out lowest first and go in at the
  // front: 120 yields 0, then 2, then 1.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

}  // namespace

PyObject* str_list(const std::vector<std::string>& texts) {
  return list_of(texts, [](const std::string& t) { return str_of(t); });
}

PyObject* text_list(const std::vector<std::string_view>& texts) {
  return list_of(texts, [](std::string_view t) { return str_of(t); });
}

// Keys enter the dict in the order given. The dict takes its own reference to each value, so `v`
// can drop its one at the end of every turn.
PyObject* u64_dict(std::span<const std::pair<const char*, std::uint64_t>> items) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : items) {
    PyRef v = PyRef::steal(u64_of(value));
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// All numbers are decimal, including the mode: octal 0644 shows as 420. With size 12, that mode,
// mtime 5, no ctime and file id 0/7, the text after the kind is ":12:420:5:none:0:7".
std::string stamp_text(const vfs::FileStamp& stamp) {
  return fmt::format("stamp:{}:{}:{}:{}:{}:{}:{}", vfs::node_kind_text(stamp.kind), stamp.size,
                     stamp.mode, i128_text(stamp.mtime_ns),
                     stamp.ctime_ns ? i128_text(*stamp.ctime_ns) : std::string("none"),
                     stamp.file_id.high, stamp.file_id.low);
}

// Content is the blob's hex digest if there is one, else the stamp text, else absent. The "stamp:"
// prefix keeps the two apart, since 's' is not a hex digit.
NodeSummaryData summarize_node_state(const vfs::NodeState& node) {
  NodeSummaryData d{vfs::node_kind_text(node.kind), node.size, node.mode, std::nullopt};
  if (const vfs::Digest* blob = node.content.blob()) {
    d.content = blob->to_hex();
  } else if (const vfs::FileStamp* stamp = node.content.stamp()) {
    d.content = stamp_text(*stamp);
  }
  return d;
}

namespace {

std::optional<NodeSummaryData> summarize(const std::optional<vfs::NodeState>& node) {
  if (!node) return std::nullopt;
  return summarize_node_state(*node);
}

}  // namespace

// The kind of operation decides which optional fields are filled; those a case does not set stay
// absent and reach the host as None. The first path is the operation's own in every case.
EffectSummaryData summarize_effect(const vfs::Effect& effect) {
  using K = vfs::EffectOperation::Kind;
  const vfs::EffectOperation& op = effect.operation;
  EffectSummaryData d;
  d.sequence = effect.sequence;
  d.origin = vfs::effect_origin_text(effect.origin);
  d.operation = vfs::effect_operation_text(op.kind);
  d.paths.push_back(op.path.str());
  switch (op.kind) {
    case K::MetadataRead:
      // The state seen by a metadata read is reported as `after`, with `before` left absent, so
      // `after` alone does not mean that something changed.
      d.after = summarize(op.observed);
      break;
    case K::ContentRead:
    case K::DirectoryRead:
      // Content and directory reads report only a digest, and only when one was recorded; both
      // node states stay absent.
      if (op.digest) d.observed_content = op.digest->to_hex();
      break;
    case K::Create:
      d.after = summarize(op.after);
      break;
    case K::ModifyContent:
      d.before = summarize(op.before);
      d.after = summarize(op.after);
      break;
    case K::Delete:
      d.before = summarize(op.before);
      break;
    case K::Rename:
      // A rename's destination is the second path, so the host reads `paths` as source, then
      // target.
      if (op.to) d.paths.push_back(op.to->str());
      d.before = summarize(op.before);
      d.after = summarize(op.after);
      break;
  }
  return d;
}

// Either side may be absent, and it stays absent in the summary.
CanonicalChangeData summarize_change(const vfs::CanonicalChange& change) {
  return CanonicalChangeData{change.path.str(), vfs::change_kind_text(change.kind),
                             summarize(change.before), summarize(change.after)};
}

namespace {

// The node is copied into its own host object, which therefore stays valid after the change or
// effect it came from is gone.
PyObject* node_object(const std::optional<NodeSummaryData>& node) {
  if (!node) Py_RETURN_NONE;
  return new_value_object(ResultClass::NodeSummary, *node);
}

PyGetSetDef node_getters[] = {
    getter<NodeSummaryData, [](const NodeSummaryData& d) { return str_of(d.kind); }>("kind"),
    getter<NodeSummaryData, [](const NodeSummaryData& d) { return u64_of(d.size); }>("size"),
    getter<NodeSummaryData, [](const NodeSummaryData& d) { return u64_of(d.mode); }>("mode"),
    getter<NodeSummaryData, [](const NodeSummaryData& d) { return optional_str(d.content); }>(
        "content"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef change_getters[] = {
    getter<CanonicalChangeData, [](const CanonicalChangeData& d) { return str_of(d.path); }>(
        "path"),
    getter<CanonicalChangeData, [](const CanonicalChangeData& d) { return str_of(d.kind); }>(
        "kind"),
    getter<CanonicalChangeData, [](const CanonicalChangeData& d) { return node_object(d.before); }>(
        "before"),
    getter<CanonicalChangeData, [](const CanonicalChangeData& d) { return node_object(d.after); }>(
        "after"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef effect_getters[] = {
    getter<EffectSummaryData, [](const EffectSummaryData& d) { return u64_of(d.sequence); }>(
        "sequence"),
    getter<EffectSummaryData, [](const EffectSummaryData& d) { return str_of(d.origin); }>(
        "origin"),
    getter<EffectSummaryData, [](const EffectSummaryData& d) { return str_of(d.operation); }>(
        "operation"),
    getter<EffectSummaryData, [](const EffectSummaryData& d) { return str_list(d.paths); }>(
        "paths"),
    getter<EffectSummaryData, [](const EffectSummaryData& d) { return node_object(d.before); }>(
        "before"),
    getter<EffectSummaryData, [](const EffectSummaryData& d) { return node_object(d.after); }>(
        "after"),
    getter<EffectSummaryData,
           [](const EffectSummaryData& d) { return optional_str(d.observed_content); }>(
        "observed_content"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Getters for a piece of review content; `path` and `blob` are finished texts, while `bytes` is
// converted from the shared vector.
PyGetSetDef review_getters[] = {
    getter<ReviewContentData, [](const ReviewContentData& d) { return str_of(d.path); }>("path"),
    getter<ReviewContentData, [](const ReviewContentData& d) { return str_of(d.blob); }>("blob"),
    getter<ReviewContentData,
           [](const ReviewContentData& d) {
             // Copies the content into a new host bytes object on every access, so host code
             // should keep the result instead of reading the attribute in a loop. The explicit
             // length keeps zero bytes intact, and an empty vector gives empty bytes.
             return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.bytes->data()),
                                              static_cast<Py_ssize_t>(d.bytes->size()));
           }>("bytes"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Each summary is copied into a new host object, so altering the returned list does not affect the
// stored data.
PyObject* change_objects(const std::vector<CanonicalChangeData>& changes) {
  return list_of(changes, [](const CanonicalChangeData& c) {
    return new_value_object(ResultClass::CanonicalChange, c);
  });
}

PyObject* effect_objects(const std::vector<EffectSummaryData>& effects) {
  return list_of(effects, [](const EffectSummaryData& e) {
    return new_value_object(ResultClass::EffectSummary, e);
  });
}

// Copying an item duplicates its path and blob texts, but its bytes stay shared through the
// pointer.
PyObject* review_objects(const std::vector<ReviewContentData>& contents) {
  return list_of(contents, [](const ReviewContentData& c) {
    return new_value_object(ResultClass::ReviewContent, c);
  });
}

// Each spec pairs a payload type with the getter table written for it. The type must match the one
// passed to `new_value_object` for the same class.
ClassSpec node_summary_spec() { return value_class_spec<NodeSummaryData>(node_getters); }
ClassSpec canonical_change_spec() { return value_class_spec<CanonicalChangeData>(change_getters); }
ClassSpec effect_summary_spec() { return value_class_spec<EffectSummaryData>(effect_getters); }
ClassSpec review_content_spec() { return value_class_spec<ReviewContentData>(review_getters); }

}  // namespace qor::python
