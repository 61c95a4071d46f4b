/*
 * Measures and vets values and exceptions leaving the interpreter against limits on bytes and
 * nesting depth. The value checks walk the tree through for_each_child with a heap-allocated stack
 * of pointers, so nothing is copied and the caller's value must stay unchanged during the walk.
 * Size is the sum of value_size_hint over the nodes, and the walk stops as soon as the limit is
 * passed. The depth check also refuses type objects that projectable turns down. Exceptions are
 * flat records, so their size is added up directly, and a record that fits moves to the heap.
 */
#include "qor/interpreter_host/value_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace qor::host {

namespace {

using interp::PlumoObject;
using interp::PlumoTypeCode;
namespace plumo = interp::plumo;

constexpr std::uint64_t kNodeBytes = 72;

// Calls `visit` for every direct child of a node, in order.
template <class F>
void for_each_child(const PlumoObject& node, F&& visit) {
  // A class instance yields its class attributes first and then its own, so attributes of a shared
  // class are walked again for every instance. An instance without a record, like a kind not named
  // here, has no children.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, plumo::List> || std::is_same_v<T, plumo::Tuple> ||
                      std::is_same_v<T, plumo::Set> || std::is_same_v<T, plumo::FrozenSet>) {
          for (const PlumoObject& item : v.items) visit(item);
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          for (const PlumoObject& item : v.values) visit(item);
        } else if constexpr (std::is_same_v<T, plumo::Dict>) {
          for (const auto& pair : v.pairs) {
            visit(pair.key);
            visit(pair.value);
          }
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          if (!v.rec) return;
          for (const auto& pair : v.rec->type.attributes) {
            visit(pair.key);
            visit(pair.value);
          }
          for (const auto& pair : v.rec->attrs) {
            visit(pair.key);
            visit(pair.value);
          }
        }
      },
      node.data);
}

// Works on the numeric values of both enums, so inserting or reordering enumerators silently
// changes what is accepted. Code 20 passes, for example, while 19 and 21 are refused. Exceptions
// are decided by their own type number alone.
bool projectable(const interp::PlumoType& type) {
  auto c = static_cast<unsigned>(type.code);
  if (type.code == PlumoTypeCode::Exception) {
    using interp::ExcType;
    auto e = static_cast<unsigned>(type.exc_type);
    return e != 14 && e != 20 && e != 29 && e != 36;
  }
  return c <= 18 || c == 20 || c == 24 || c == 25 || (c >= 34 && c <= 42) || (c >= 52 && c <= 59);
}

// The name a refused type is reported by.
std::string type_display_name(const interp::PlumoType& type) {
  // A class code without class data falls through to the general kind name.
  if (type.code == PlumoTypeCode::Class && type.cls) return type.cls->name;
  if (type.code == PlumoTypeCode::Exception) {
    return std::string(interp::exception_kind_name(type.exc_type));
  }
  return std::string(interp::type_kind_variant_name(interp::PlumoType::kind_of(type.code)));
}

}  // namespace

// Covers the node alone, without its children: a string of 5 bytes gives 72 + 5 = 77, and a list
// gives 72 whatever it holds.
std::uint64_t value_size_hint(const PlumoObject& node) {
  std::uint64_t own = std::visit(
      [](const auto& v) -> std::uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, plumo::Str>) {
          return v.text.size();
        } else if constexpr (std::is_same_v<T, plumo::Bytes>) {
          return v.bytes.size();
        } else if constexpr (std::is_same_v<T, plumo::BigInt>) {
          // Eight bytes are charged per element of the magnitude, so a size of 3 adds 24.
          return v.magnitude.size() * 8;
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          std::uint64_t n = v.type_name.size();
          for (const auto& f : v.field_names) n = saturating_add(n, f.size());
          return n;
        } else if constexpr (std::is_same_v<T, plumo::Path>) {
          return v.text.size();
        } else if constexpr (std::is_same_v<T, plumo::FileHandle>) {
          return v.path.size();
        } else if constexpr (std::is_same_v<T, plumo::Exception>) {
          return v.arg ? v.arg->size() : 0;
        } else if constexpr (std::is_same_v<T, plumo::Function>) {
          return v.name.size() + (v.docstring ? v.docstring->size() : 0);
        } else if constexpr (std::is_same_v<T, plumo::Repr>) {
          return v.text.size();
        } else if constexpr (std::is_same_v<T, plumo::Cycle>) {
          return v.placeholder.size();
        } else if constexpr (std::is_same_v<T, plumo::TimeZone>) {
          return v.name ? v.name->size() : 0;
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          return v.rec ? v.rec->type.name.size() : 0;
        } else {
          return 0;
        }
      },
      node.data);
  return saturating_add(kNodeBytes, own);
}

// A total equal to the limit passes. On failure the reported size is the sum up to the node that
// crossed the limit, not the size of the whole tree. A list of "ab" and None runs 72, 146, 218, so
// a limit of 100 fails with 146.
std::expected<std::uint64_t, LimitExceeded> check_value_size(const PlumoObject& value,
                                                             std::uint64_t limit) {
  std::uint64_t total = 0;
  std::vector<const PlumoObject*> work{&value};
  while (!work.empty()) {
    const PlumoObject* node = work.back();
    work.pop_back();
    total = saturating_add(total, value_size_hint(*node));
    if (total > limit)
      return std::unexpected(LimitExceeded{BudgetLimit::ResultBytes, limit, total});
    std::size_t mark = work.size();
    for_each_child(*node, [&](const PlumoObject& child) { work.push_back(&child); });
    // The stack pops from the back, so the new children are reversed to be visited first to last.
    // Without this the verdict would be the same, but the total reported on failure could differ.
    std::reverse(work.begin() + static_cast<std::ptrdiff_t>(mark), work.end());
  }
  return total;
}

std::uint64_t exception_size(const interp::RaisedException& e) {
  std::uint64_t total = saturating_add(kNodeBytes, e.arg ? e.arg->size() : 0);
  for (const auto& frame : e.traceback) {
    // A frame costs 88 bytes plus its texts: a 10-byte file name with no frame name or preview
    // line adds 98.
    std::uint64_t f = saturating_add(88, frame.filename.size());
    if (frame.frame_name) f = saturating_add(f, frame.frame_name->size());
    if (frame.preview_line) f = saturating_add(f, frame.preview_line->size());
    total = saturating_add(total, f);
  }
  if (e.data) {
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          // Both handled alternatives are owning pointers that can be null; a null one adds
          // nothing.
          if (!d) return;
          if constexpr (std::is_same_v<T, std::unique_ptr<interp::UnicodeErrorData>>) {
            std::uint64_t object = std::visit([](const auto& o) { return o.size(); }, d->object);
            total = saturating_add(total, d->encoding.size());
            total = saturating_add(total, object);
            total = saturating_add(total, d->reason.size());
          } else if constexpr (std::is_same_v<T, std::unique_ptr<interp::JsonErrorData>>) {
            total = saturating_add(total, d->msg.size());
            if (d->doc) total = saturating_add(total, d->doc->size());
          }
        },
        *e.data);
  }
  return total;
}

std::expected<CheckedException, LimitExceeded> check_exception_size(interp::RaisedException e,
                                                                    std::uint64_t limit,
                                                                    std::uint8_t stage) {
  // Measured before the move below, which empties the record. A size equal to the limit passes; on
  // failure the exception is dropped and just its size is reported.
  std::uint64_t size = exception_size(e);
  if (size > limit) return std::unexpected(LimitExceeded{BudgetLimit::ExceptionBytes, limit, size});
  return CheckedException{std::make_unique<interp::RaisedException>(std::move(e)), stage};
}

std::string DepthExceeded::display() const {
  return fmt::format("Python result depth exceeds converter limit: {} > {}", depth, limit);
}

std::string UnsupportedType::display() const {
  return fmt::format("Plumo type object {} has no faithful Python projection", name);
}

// The root has depth 1, so a scalar inside 199 nested lists sits at 200 and passes, while one more
// list fails with depth 201. When disabled, type objects go unchecked too.
std::expected<void, DepthFailure> check_value_depth(const PlumoObject& value, bool enabled) {
  if (!enabled) return {};
  std::vector<std::pair<const PlumoObject*, std::uint64_t>> work{{&value, 1}};
  while (!work.empty()) {
    auto [node, depth] = work.back();
    work.pop_back();
    // Depth is tested before the type, so an unsupported type object that is also too deep reports
    // the depth.
    if (depth > kMaxValueDepth) return std::unexpected(DepthExceeded{kMaxValueDepth, depth});
    if (const auto* t = std::get_if<plumo::TypeObject>(&node->data)) {
      if (!projectable(t->type)) {
        return std::unexpected(UnsupportedType{type_display_name(t->type)});
      }
    }
    // Children are not reversed here, so the last child is walked first, and with several faults
    // in one value the one nearest the end tends to be reported.
    for_each_child(*node, [&](const PlumoObject& child) { work.push_back({&child, depth + 1}); });
  }
  return {};
}

}  // namespace qor::host
