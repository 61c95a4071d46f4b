#pragma once
// Name preparation: scope analysis of function, lambda and class bodies, and the preparer that
// gives every identifier its scope and slot. Name sets keep insertion order, so the slots of cells
// and captured variables follow the order in which the scans meet the names and the same program
// always prepares to the same slots.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor/interpreter/front/prepare.hpp"

namespace qor::interp {

// A set of names that iterates in insertion order.
class NameSet {
 public:
  bool insert(StringId n) {
    if (!index_.insert(raw(n)).second) return false;
    order_.push_back(n);
    return true;
  }
  bool contains(StringId n) const { return index_.count(raw(n)) != 0; }
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }
  void insert_all(const NameSet& o) {
    for (StringId n : o) insert(n);
  }

 private:
  std::vector<StringId> order_;
  std::unordered_set<uint32_t> index_;
};

// A map from names to slots that iterates in insertion order.
class SlotMap {
 public:
  void insert(StringId n, NamespaceId slot) {
    if (index_.emplace(raw(n), entries_.size()).second) entries_.emplace_back(n, slot);
  }
  std::optional<NamespaceId> find(StringId n) const {
    auto it = index_.find(raw(n));
    if (it == index_.end()) return std::nullopt;
    return entries_[it->second].second;
  }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<StringId, NamespaceId>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<StringId, NamespaceId>> entries_;
  std::unordered_map<uint32_t, std::size_t> index_;
};

struct ScopeInfo {
  NameSet global_names;
  NameSet nonlocal_names;
  NameSet assigned_names;
  NameSet cell_names;
  NameSet free_names;
};

struct FunctionScope {
  NameMap names;
  NameSet global_names;
  NameSet local_names;
  NameSet capturable;
  SlotMap free_vars;
  SlotMap cell_vars;
};

struct CompScope {
  struct Entry {
    StringId name;
    NamespaceId slot;
    bool captured;
  };
  std::vector<Entry> entries;  // insertion order
  Entry* find(StringId n) {
    for (Entry& e : entries)
      if (e.name == n) return &e;
    return nullptr;
  }
};

struct Preparer {
  std::vector<CompScope> comp_scopes;
  Interns* interns = nullptr;
  NameMap* module_names = nullptr;
  NameSet assigned;
  NameSet used;
  NameSet class_assigned;
  std::unique_ptr<FunctionScope> function_scope;
  uint16_t next_comp_slot = 0;
  // How many comprehension iterables enclose the expression being prepared (a lambda inside one
  // inherits the count): no assignment expression may appear there.
  uint16_t comp_iter_depth = 0;
  bool is_class_body = false;
};

struct ClosureLists {
  std::vector<ClosureSource> closure_sources;
  std::vector<NamespaceId> free_slots;
  std::vector<NamespaceId> cell_slots;
  std::vector<std::optional<uint32_t>> cell_param_indexes;
};

// Scope analysis (scope.cpp).
std::vector<StringId> param_names(const RawSignature& sig);
ScopeInfo analyze_scope(const Block& body, const std::vector<StringId>& params);
NameSet visible_names(const Preparer& p);
NameSet walrus_targets(const ExprNode& e);
Converted<std::unique_ptr<Preparer>> new_function(const std::vector<StringId>& params,
                                                  const CodeRange& at, const ScopeInfo& info,
                                                  const NameSet& candidates, const Preparer& parent,
                                                  const NameSet& visible);
Converted<ClosureLists> build_closure_lists(Preparer& enclosing, const FunctionScope& child,
                                            const std::vector<StringId>& params,
                                            const CodeRange& at);

// Preparation (preparer.cpp).
Converted<Block> prepare_statement(Preparer& p, Block block);
Converted<ExprNode> prepare_expr(Preparer& p, ExprNode e);
// Prepares a module body against the module's name map (input names already entered).
Converted<Block> prepare_module(Block module, NameMap& module_names, Interns& interns);

}  // namespace qor::interp
