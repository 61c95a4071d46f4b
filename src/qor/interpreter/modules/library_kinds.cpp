// The operations of the heap kinds the built-in modules own, as the layers below them call them
// through `library_kinds` (types/library_kinds.hpp). A module's kind gets its row here; the
// adapters below only reshape a module's own entry to the row's signature.

#include "qor/interpreter/types/library_kinds.hpp"

#include <utility>
#include <vector>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/collections/collections.hpp"
#include "qor/interpreter/modules/collections/namedtuple.hpp"
#include "qor/interpreter/modules/dataclasses/dataclass.hpp"
#include "qor/interpreter/modules/datetime/datetime_methods.hpp"
#include "qor/interpreter/modules/functools/partial.hpp"
#include "qor/interpreter/modules/io/open_file.hpp"
#include "qor/interpreter/modules/itertools/itertools.hpp"
#include "qor/interpreter/modules/pathlib/path_methods.hpp"
#include "qor/interpreter/modules/pathlib/path_value.hpp"
#include "qor/interpreter/modules/re/re.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

namespace {

// An attribute load that answers a value or its own AttributeError: always found.
template <std::expected<Value, RunError> (*Get)(LibContext&, HeapId, std::string_view)>
LibraryFound always_found(LibContext& cx, HeapId id, std::string_view name) {
  auto v = Get(cx, id, name);
  // A failed load leaves as the entry's own error, which keeps the message it built for this
  // attribute.
  if (!v) return std::unexpected(std::move(v.error()));
  return *v;
}

// A method table run with the machine's library context.
template <std::expected<Value, RunError> (*Call)(LibContext&, HeapId, StringId, ArgValues&&)>
CallOutcome with_library_context(Vm& vm, HeapId id, StringId name, ArgValues args) {
  // The wrapped entries take a LibContext while the row passes a Vm, so the context is fetched
  // from the machine's containers on each call.
  VmContainers& c = vm_containers(vm);
  return CallOutcome::from(vm_machine_result(Call(c.lib, id, name, std::move(args))));
}

LibraryFound path_getattr(LibContext& cx, HeapId id, std::string_view name) {
  return path_property(cx.heap, id, name);
}

// The positional values leave the pack as a list this function must release. The outcome waits in
// `path` until the loop has run, so the arguments are given back whether construction succeeded or
// failed.
std::expected<Value, RunError> path_construct(LibContext& cx, ArgValues&& args) {
  auto values = into_positional(std::move(args), "Path", cx.heap);
  if (!values) return std::unexpected(std::move(values.error()));
  auto path = construct_path_value(cx.heap, cx.interns, *values);
  for (Value v : *values) cx.heap.release(v);
  return path;
}

LibraryFound file_getattr(LibContext& cx, HeapId id, std::string_view name) {
  return open_file_getattr(cx.heap, id, name);
}

LibraryFound re_object_getattr(LibContext& cx, HeapId id, std::string_view name) {
  return re_getattr(cx.heap, cx.interns, id, name);
}

// Only valid for an ItertoolsIter entry, since std::get demands that alternative; the table
// installs it under that kind alone.
uint64_t itertools_hint(const Heap& heap, HeapId id) {
  return itertools_length_hint(*std::get<ItertoolsIterData>(heap.get(id)).rec);
}

// Shared by Date, DateTime and Time, which also answer calls made on the type itself.
constexpr LibraryKindOps kDateTimeKind{.call_method = datetime_call_attr,
                                       .call_type_method = datetime_type_call};

// Starts from a value-initialised table and fills rows in place, so a kind without a line here
// keeps the default operations, as does each entry a row leaves out. A new kind needs its own line
// to get more.
constexpr LibraryKinds make_library_kinds() {
  LibraryKinds t{};
  // Rows are found by the enumerator's number, so they follow HeapKind if its order changes.
  auto row = [&t](HeapKind k) -> LibraryKindOps& { return t[static_cast<std::size_t>(k)]; };
  // The wrapped entries take a LibContext and go through an adapter; entries named directly, such
  // as path_call_attr below, already have the row's signature.
  row(HeapKind::NamedTuple) = {.call_method = with_library_context<namedtuple_call_attr>,
                               .getattr = always_found<namedtuple_getattr>};
  row(HeapKind::NamedTupleClass) = {.call_method = with_library_context<namedtuple_class_call_attr>,
                                    .call = namedtuple_class_call,
                                    .getattr = always_found<namedtuple_class_getattr>};
  row(HeapKind::DataclassField) = {.getattr = always_found<dataclass_field_getattr>};
  row(HeapKind::DataclassParams) = {.getattr = always_found<dataclass_params_getattr>};
  row(HeapKind::Partial) = {.construct = partial_construct, .getattr = partial_getattr};
  // The one row here with an entry for binary operators.
  row(HeapKind::Path) = {.call_method = path_call_attr,
                         .construct = path_construct,
                         .getattr = path_getattr,
                         .binary = path_binary};
  row(HeapKind::OpenFile) = {.call_method = open_file_call_attr, .getattr = file_getattr};
  row(HeapKind::Date) = kDateTimeKind;
  row(HeapKind::DateTime) = kDateTimeKind;
  row(HeapKind::Time) = kDateTimeKind;
  // TimeDelta and TimeZone share the method entry of the other datetime kinds but have none for
  // calls on the type, so they cannot reuse kDateTimeKind.
  row(HeapKind::TimeDelta) = {.call_method = datetime_call_attr};
  row(HeapKind::TimeZone) = {.call_method = datetime_call_attr};
  row(HeapKind::RePattern) = {.call_method = re_pattern_call_attr, .getattr = re_object_getattr};
  row(HeapKind::ReMatch) = {
      .call_method = re_match_call_attr, .getattr = re_object_getattr, .getitem = re_match_getitem};
  row(HeapKind::ReScanner) = {.step = re_scanner_next};
  // This iterator fills lib_step where ReScanner fills step; the two entries are separate fields
  // and not interchangeable.
  row(HeapKind::ItertoolsIter) = {.lib_step = itertools_next, .length_hint = itertools_hint};
  return t;
}

}  // namespace

// constinit makes the build fail if the table cannot be computed at compile time, so it is
// complete before any dynamic initialiser could read it.
constinit const LibraryKinds library_kinds = make_library_kinds();

}  // namespace qor::interp
