// Name preparation: every identifier gets its scope and slot, module-level names that denote
// builtins become builtin references, lambdas and function and class bodies get their prepared
// payloads, and the scope errors CPython refuses at compile time are refused here with its words.

#include "qor/interpreter/front/prepare/preparer.hpp"

#include <fmt/format.h>

#include "qor/interpreter/front/deadline.hpp"
#include "qor/interpreter/front/prepare/builtin_names.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Merges the call operators of several lambdas into one visitor, so std::visit picks the lambda by
// the alternative's type and a missing alternative fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string text(const Preparer& p, StringId n) { return std::string(p.interns->get_str(n)); }

// Searches from the innermost comprehension outwards, so an inner iteration variable hides an
// outer one of the same name. Null means that no active comprehension binds the name.
CompScope::Entry* comp_lookup(Preparer& p, StringId n) {
  for (std::size_t i = p.comp_scopes.size(); i-- > 0;)
    if (CompScope::Entry* e = p.comp_scopes[i].find(n)) return e;
  return nullptr;
}

// Gives the identifier its slot in the module's name map. Both module-level code and names that no
// function scope claims end here.
Converted<Identifier> resolve_global(Preparer& p, Identifier id) {
  auto slot = QOR_TRY(name_slot_lookup(*p.module_names, id.name, id.position));
  id.scope = NameScope::Global;
  id.namespace_id = slot;
  return id;
}

// The order of the tests is the precedence: comprehension variables, the class-body rule, declared
// globals, free and cell variables, locals, names an enclosing function can supply, then the
// module. `load` matters only for the class-body rule.
Converted<Identifier> resolve_name(Preparer& p, Identifier id, bool load) {
  if (CompScope::Entry* e = comp_lookup(p, id.name)) {
    id.scope = NameScope::CompVar;
    id.namespace_id = e->slot;
    return id;
  }
  FunctionScope* f = p.function_scope.get();
  if (!f) return resolve_global(p, id);
  // A class body reads a name from the module until its own assignment has been prepared. In `x =
  // x` the value is resolved before x enters class_assigned, so the right side is Global while the
  // store skips this test.
  if (load && p.is_class_body && !p.class_assigned.contains(id.name) &&
      f->local_names.contains(id.name))
    return resolve_global(p, id);
  // Must precede the cell and local tests, or a name declared global could be given a slot in the
  // function.
  if (f->global_names.contains(id.name)) return resolve_global(p, id);
  if (auto s = f->free_vars.find(id.name)) {
    id.scope = NameScope::Cell;
    id.namespace_id = *s;
    return id;
  }
  if (auto s = f->cell_vars.find(id.name)) {
    id.scope = NameScope::Cell;
    id.namespace_id = *s;
    return id;
  }
  if (f->local_names.contains(id.name) || f->names.find(id.name)) {
    auto slot = QOR_TRY(name_slot_lookup(f->names, id.name, id.position));
    id.scope = NameScope::Local;
    id.namespace_id = slot;
    return id;
  }
  // The first use of an enclosing function's name takes a slot in this scope and records it in
  // free_vars. Later uses then stop at the free_vars test above and get the same slot.
  if (f->capturable.contains(id.name)) {
    auto slot = QOR_TRY(name_slot_lookup(f->names, id.name, id.position));
    f->free_vars.insert(id.name, slot);
    id.scope = NameScope::Cell;
    id.namespace_id = slot;
    return id;
  }
  return resolve_global(p, id);
}

Converted<Identifier> resolve_store(Preparer& p, const Identifier& id) {
  // Entered before resolving, because resolve_load and declarations() judge a name by what has
  // been stored so far.
  p.assigned.insert(id.name);
  return resolve_name(p, id, false);
}

// A loaded name: a builtin value at module level when nothing binds the name, else resolved.
Converted<std::variant<Identifier, Value>> resolve_load(Preparer& p, const Identifier& id) {
  // Recorded for builtins as well, so that a later global or nonlocal declaration can detect the
  // earlier use.
  p.used.insert(id.name);
  // The walk follows statement order, so `len` is a builtin before a module-level `len = 1` and an
  // ordinary name after it. Inside a function this shortcut is off and such a name goes through
  // resolve_name.
  if (!p.function_scope && !comp_lookup(p, id.name) && !p.assigned.contains(id.name) &&
      !p.module_names->find(id.name)) {
    Value b = builtin_from_name(p.interns->get_str(id.name));
    if (!b.is_undefined()) return b;
  }
  auto r = QOR_TRY(resolve_name(p, id, true));
  return r;
}

// Declared ahead because expressions, arguments, comprehensions and lambdas prepare one another
// recursively.
Converted<void> prep(Preparer& p, ExprNode& e);
Converted<void> prep(Preparer& p, Box<ExprNode>& e) { return prep(p, *e); }
// An absent expression counts as success, so optional fields such as a return value can be passed
// without a test.
Converted<void> prep(Preparer& p, std::optional<Box<ExprNode>>& e) {
  if (e) return prep(p, **e);
  return {};
}
Converted<void> prep_all(Preparer& p, std::vector<ExprNode>& v) {
  for (ExprNode& e : v) QOR_TRY(prep(p, e));
  return {};
}

// Arguments are prepared in place, in a fixed order: positional, keyword values, then the starred
// ones. A walrus in an earlier argument is thus in `assigned` when a later one is resolved.
// Keyword names are labels and are not resolved.
Converted<void> prep_args(Preparer& p, CallArgs& a) {
  return std::visit(Overload{[&](args::Empty&) -> Converted<void> { return {}; },
                             [&](args::One& v) -> Converted<void> { return prep(p, v.arg); },
                             [&](args::Two& v) -> Converted<void> {
                               QOR_TRY(prep(p, v.first));
                               return prep(p, v.second);
                             },
                             [&](args::Args& v) -> Converted<void> { return prep_all(p, v.args); },
                             [&](args::Kwargs& v) -> Converted<void> {
                               for (Keyword& k : v.kwargs) QOR_TRY(prep(p, k.value));
                               return {};
                             },
                             [&](args::ArgsKwargs& v) -> Converted<void> {
                               if (v.args) QOR_TRY(prep_all(p, *v.args));
                               if (v.kwargs)
                                 for (Keyword& k : *v.kwargs) QOR_TRY(prep(p, k.value));
                               QOR_TRY(prep(p, v.var_args));
                               return prep(p, v.var_kwargs);
                             },
                             [&](args::Generalized& v) -> Converted<void> {
                               for (SeqItem& i : v.args) QOR_TRY(prep(p, i.value));
                               for (KwargItem& k : v.kwargs) {
                                 // An item holds either a Keyword, whose value alone is prepared,
                                 // or a bare expression that is prepared whole.
                                 if (auto* kw = std::get_if<Keyword>(&k.v))
                                   QOR_TRY(prep(p, kw->value));
                                 else
                                   QOR_TRY(prep(p, std::get<Box<ExprNode>>(k.v)));
                               }
                               return {};
                             }},
                    a.v);
}

Converted<void> prep_parts(Preparer& p, std::vector<FStringPart>& parts) {
  for (FStringPart& part : parts) {
    if (part.is_literal) continue;
    QOR_TRY(prep(p, part.expr));
    // A dynamic specification can hold fields of its own, as in f"{x:{w}}", where w needs a scope
    // and slot too. A packed one is just a number with nothing to resolve.
    if (part.spec.kind == FormatSpecPart::Kind::Dynamic) QOR_TRY(prep_parts(p, part.spec.parts));
  }
  return {};
}

Converted<void> prep_items(Preparer& p, std::vector<SeqItem>& items) {
  for (SeqItem& i : items) QOR_TRY(prep(p, i.value));
  return {};
}

// Stores into a target tree: names are entered in `assigned` and resolved for store; the objects
// and indexes of attribute and subscript elements are prepared where they stand.
Converted<void> prep_unpack_target(Preparer& p, UnpackTarget& t) {
  return std::visit(Overload{[&](target::Name& v) -> Converted<void> {
                               auto r = QOR_TRY(resolve_store(p, v.ident));
                               v.ident = r;
                               return {};
                             },
                             [&](target::Starred& v) -> Converted<void> {
                               auto r = QOR_TRY(resolve_store(p, v.ident));
                               v.ident = r;
                               return {};
                             },
                             [&](target::Tuple& v) -> Converted<void> {
                               // Nested tuples recurse, so `a, (b, c) = v` stores a, b and c in
                               // that order.
                               for (UnpackTarget& i : v.items) QOR_TRY(prep_unpack_target(p, i));
                               return {};
                             },
                             [&](target::Subscript& v) -> Converted<void> {
                               QOR_TRY(prep(p, v.object));
                               return prep(p, v.index);
                             },
                             [&](target::Attr& v) -> Converted<void> { return prep(p, v.object); }},
                    t.v);
}

Converted<uint16_t> alloc_comp_var_slot(Preparer& p, StringId name, const CodeRange& at) {
  if (p.comp_scopes.empty())
    throw qor::InternalFault("alloc_comp_var_slot called outside an active comp scope");
  CompScope& scope = p.comp_scopes.back();
  // Only the innermost scope is searched. A name repeated within one comprehension shares a slot,
  // while the same name in an outer comprehension gets a new one that hides it.
  if (CompScope::Entry* e = scope.find(name)) return e->slot;
  // Slots 0 to 65534 can be handed out. Stopping here keeps the counter from passing the 16-bit
  // range of the return type and wrapping to 0.
  if (p.next_comp_slot == 65535) return syntax_fail(at, too_many_names_message());
  scope.entries.push_back(CompScope::Entry{name, p.next_comp_slot, false});
  return p.next_comp_slot++;
}

Converted<void> prep_comp_target(Preparer& p, UnpackTarget& t) {
  // Unlike resolve_store, this leaves `assigned` alone, so an iteration variable does not count as
  // bound in the surrounding scope.
  auto name = [&](Identifier& id) -> Converted<void> {
    auto slot = QOR_TRY(alloc_comp_var_slot(p, id.name, id.position));
    id.scope = NameScope::CompVar;
    id.namespace_id = slot;
    return {};
  };
  return std::visit(Overload{[&](target::Name& v) { return name(v.ident); },
                             [&](target::Starred& v) { return name(v.ident); },
                             [&](target::Tuple& v) -> Converted<void> {
                               for (UnpackTarget& i : v.items) QOR_TRY(prep_comp_target(p, i));
                               return {};
                             },
                             [&](target::Subscript&) -> Converted<void> {
                               throw qor::InternalFault("comprehension target holds a subscript");
                             },
                             [&](target::Attr&) -> Converted<void> {
                               throw qor::InternalFault("comprehension target holds an attribute");
                             }},
                    t.v);
}

// Prepares the parts of a comprehension in a scope of its own and returns the slots of the
// iteration variables marked as captured. `elements` points at the result expressions, one for a
// list or set and two for a dict, which are rewritten in place.
Converted<std::vector<NamespaceId>> prep_comprehension(Preparer& p,
                                                       std::vector<Comprehension>& gens,
                                                       std::vector<ExprNode*> elements) {
  if (gens.empty()) throw qor::InternalFault("comprehension must have at least one generator");
  // Walrus targets belong to the enclosing scope, so they are collected from the elements and
  // conditions before any of these is prepared.
  NameSet walrus;
  for (ExprNode* el : elements) walrus.insert_all(walrus_targets(*el));
  for (Comprehension& g : gens)
    for (ExprNode& c : g.ifs) walrus.insert_all(walrus_targets(c));
  CodeRange first = gens[0].iter->position;
  for (StringId n : walrus) {
    // Reserving the slot and marking the name now makes each read inside the comprehension see the
    // binding. At module level, in `[len for x in xs if (len := x)]`, the element `len` is
    // therefore a name and not the builtin.
    NameMap& into = p.function_scope ? p.function_scope->names : *p.module_names;
    QOR_TRY(name_slot_lookup(into, n, first));
    p.assigned.insert(n);
  }
  // Restored at the end so that sibling comprehensions reuse numbers. With x in slot 0, a nested
  // comprehension puts y in slot 1, and after it closes slot 1 is free again.
  uint16_t saved = p.next_comp_slot;
  p.comp_scopes.emplace_back();
  auto prep_iter = [&](ExprNode& iter) -> Converted<void> {
    // While the depth is above zero a walrus is refused. It is a counter and not a flag because an
    // iterable can contain another comprehension with its own iterable.
    ++p.comp_iter_depth;
    QOR_TRY(prep(p, iter));
    --p.comp_iter_depth;
    return {};
  };
  // The new scope is still empty here, so the first iterable sees only outer names: in `[x for x
  // in x]` the last x resolves outside and the first one is the iteration variable.
  QOR_TRY(prep_iter(*gens[0].iter));
  // All targets are entered before any condition or later iterable, so a name bound by any
  // generator of this comprehension is a comprehension variable in those, even if its generator
  // comes later.
  for (Comprehension& g : gens) QOR_TRY(prep_comp_target(p, g.target));
  QOR_TRY(prep_all(p, gens[0].ifs));
  for (std::size_t i = 1; i < gens.size(); ++i) {
    QOR_TRY(prep_iter(*gens[i].iter));
    QOR_TRY(prep_all(p, gens[i].ifs));
  }
  // The elements come last because they can use the variables of every generator.
  for (ExprNode* el : elements) QOR_TRY(prep(p, *el));
  if (p.comp_scopes.empty()) throw qor::InternalFault("comprehension scope was pushed");
  std::vector<NamespaceId> captured;
  // Entries start out unmarked, and one marked while the parts were prepared is reported here.
  // This has to happen before the scope is popped, as its entries go with it.
  for (const CompScope::Entry& e : p.comp_scopes.back().entries)
    if (e.captured) captured.push_back(e.slot);
  p.comp_scopes.pop_back();
  p.next_comp_slot = saved;
  return captured;
}

// The signature record and the prepared defaults (in the enclosing preparer) of a function.
Converted<std::pair<Signature, std::vector<ExprNode>>> signature_and_defaults(Preparer& p,
                                                                              RawSignature& raw) {
  Signature sig;
  std::vector<ExprNode> defaults;
  // An empty parameter group becomes an absent list and not an empty one.
  auto names = [](const std::vector<RawParam>& g) {
    std::optional<std::vector<StringId>> out;
    if (!g.empty()) {
      out.emplace();
      for (const RawParam& r : g) out->push_back(r.name);
    }
    return out;
  };
  sig.posonly = names(raw.posonly);
  sig.args = names(raw.args);
  sig.kwonly = names(raw.kwonly);
  // Adds a bool, 0 or 1, per parameter, which counts the parameters that have a default.
  for (const RawParam& r : raw.posonly) sig.posonly_defaults += r.default_value.has_value();
  for (const RawParam& r : raw.args) sig.arg_defaults += r.default_value.has_value();
  if (!raw.kwonly.empty()) {
    sig.kwonly_default_index.emplace();
    // Keyword-only defaults may have gaps, so each parameter gets an index or nothing: `*, a, b=1,
    // c=2` gives none, 0, 1.
    uint32_t next = 0;
    for (const RawParam& r : raw.kwonly)
      sig.kwonly_default_index->push_back(r.default_value ? std::optional<uint32_t>(next++)
                                                          : std::nullopt);
  }
  sig.var_args = raw.var_args;
  sig.var_kwargs = raw.var_kwargs;
  // All defaults go into one list in group order. For `a=1, /, b=2, *, c, d=3` the list is 1, 2,
  // 3, and d has index 0 among the keyword-only ones, so its value sits at 1 + 1 + 0 = 2.
  for (auto* group : {&raw.posonly, &raw.args, &raw.kwonly})
    for (RawParam& r : *group)
      if (r.default_value) {
        // The copy is prepared with `p`, the enclosing preparer, so a default does not see the
        // function's own parameters. The raw signature stays unchanged.
        ExprNode d = clone_expr(**r.default_value);
        QOR_TRY(prep(p, d));
        defaults.push_back(std::move(d));
      }
  return std::pair{std::move(sig), std::move(defaults)};
}

// The shared part of functions, lambdas and class bodies: analysis, child preparer, body,
// closure lists.
struct Prepared {
  Block body;
  // Left empty for a class body that has cell variables, which prep_class_def refuses.
  ClosureLists closure;
  uint32_t namespace_size;
  // Kept after the child preparer is gone so that a class definition can look up its members'
  // slots.
  std::unique_ptr<FunctionScope> scope;
};

// Analyses the body, prepares it with a child preparer that has its own scope, then builds the
// closure lists against the enclosing preparer `p`. `stop` is the fault text for a child that ends
// up without a function scope.
Converted<Prepared> prep_body(Preparer& p, Block body, const std::vector<StringId>& params,
                              const CodeRange& at, bool class_body, const char* stop) {
  ScopeInfo info = analyze_scope(body, params);
  // Python functions nested in a class do not see the class's names as enclosing variables, so the
  // body's own names must not become cells.
  if (class_body) info.cell_names = NameSet{};
  NameSet visible = visible_names(p);
  NameSet candidates;
  // A free name is a capture candidate only if an enclosing scope can supply it. The others are
  // not candidates and are left to resolve elsewhere.
  for (StringId n : info.free_names)
    if (visible.contains(n)) candidates.insert(n);
  auto child = QOR_TRY(new_function(params, at, info, candidates, p, visible));
  child->is_class_body = class_body;
  auto prepared = QOR_TRY(prepare_statement(*child, std::move(body)));
  if (!child->function_scope) throw qor::InternalFault(stop);
  // The scope is taken out first because destroying the child would otherwise destroy it as well.
  std::unique_ptr<FunctionScope> scope = std::move(child->function_scope);
  child.reset();
  // The size is read after the body is prepared, since resolving a captured name can add a slot to
  // `names`.
  Prepared out{std::move(prepared), {}, static_cast<uint32_t>(scope->names.size()), nullptr};
  if (!class_body || scope->cell_vars.empty()) {
    auto closure = QOR_TRY(build_closure_lists(p, *scope, params, at));
    out.closure = std::move(closure);
  }
  out.scope = std::move(scope);
  return out;
}

// The prepared payload of a body: its statements, closure lists and namespace size.
PreparedFunction assemble(Prepared& b, Identifier name) {
  // Moves the body and closure lists out of `b`, so it can serve only once for each Prepared.
  // Functions and lambdas set the signature and defaults afterwards, while a class body leaves
  // them as they are.
  PreparedFunction f;
  f.body = std::move(b.body);
  f.closure_sources = std::move(b.closure.closure_sources);
  f.free_slots = std::move(b.closure.free_slots);
  f.cell_slots = std::move(b.closure.cell_slots);
  f.cell_param_indexes = std::move(b.closure.cell_param_indexes);
  f.name = name;
  f.namespace_size = b.namespace_size;
  return f;
}

Converted<Box<PreparedFunction>> prep_lambda(Preparer& p, ex::LambdaRaw& l, const CodeRange& at) {
  Block body;
  // The expression becomes the only statement of a body, a return, so that a lambda can go through
  // prep_body like any function.
  body.push_back(Stmt{st::Return{Box<ExprNode>(clone_expr(*l.body))}});
  std::vector<StringId> params = param_names(l.signature);
  auto b = QOR_TRY(prep_body(p, std::move(body), params, at, false,
                             "lambda preparer was constructed with new_function"));
  auto sd = QOR_TRY(signature_and_defaults(p, l.signature));
  // A lambda is not stored under its name, so the identifier carries no slot.
  PreparedFunction f = assemble(b, Identifier{l.name, at, NameScope::Local, std::nullopt});
  f.defaults = std::move(sd.second);
  f.signature = std::move(sd.first);
  return Box<PreparedFunction>(std::move(f));
}

Converted<void> prep(Preparer& p, ExprNode& e) {
  // Runs for every expression node, and prep_stmt does the same for statements, so the checkpoint
  // is reached regularly however large the tree is.
  preparation_checkpoint();
  return std::visit(
      Overload{[&](ex::Constant&) -> Converted<void> { return {}; },
               [&](ex::Builtin&) -> Converted<void> { return {}; },
               [&](ex::Name& v) -> Converted<void> {
                 auto r = QOR_TRY(resolve_load(p, v.ident));
                 // Replacing e.expr destroys the Name that `v` refers to, so `v` must not be
                 // touched after this assignment.
                 if (std::holds_alternative<Value>(r))
                   e.expr = ex::Builtin{std::get<Value>(r)};
                 else
                   v.ident = std::get<Identifier>(r);
                 return {};
               },
               [&](ex::Call& v) -> Converted<void> {
                 QOR_TRY(prep_args(p, *v.args));
                 // A callee that is already a builtin has no name to resolve.
                 if (v.callee.is_builtin) return {};
                 auto r = QOR_TRY(resolve_load(p, v.callee.name));
                 // The callee is switched from a name to the builtin value itself, by the same
                 // rule as for a plain name.
                 if (std::holds_alternative<Value>(r)) {
                   v.callee.is_builtin = true;
                   v.callee.builtin = std::get<Value>(r);
                 } else {
                   v.callee.name = std::get<Identifier>(r);
                 }
                 return {};
               },
               [&](ex::CallAttr& v) -> Converted<void> {
                 // Only the object is prepared, since the attribute is looked up on a value and
                 // has no scope or slot.
                 QOR_TRY(prep(p, v.object));
                 return prep_args(p, *v.args);
               },
               [&](ex::CallIndirect& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.callee));
                 return prep_args(p, *v.args);
               },
               [&](ex::Attribute& v) { return prep(p, v.object); },
               [&](ex::BinOp& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.left));
                 return prep(p, v.right);
               },
               [&](ex::Compare& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.left));
                 return prep(p, v.right);
               },
               [&](ex::CompareChain& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.left));
                 // The second half of each pair is the right operand. The first operand was
                 // prepared above, and the operands follow in source order.
                 for (auto& c : v.comparisons) QOR_TRY(prep(p, c.second));
                 return {};
               },
               [&](ex::List& v) { return prep_items(p, v.items); },
               [&](ex::Tuple& v) { return prep_items(p, v.items); },
               [&](ex::Set& v) { return prep_items(p, v.items); },
               [&](ex::Subscript& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.object));
                 return prep(p, v.index);
               },
               [&](ex::Slice& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.lower));
                 QOR_TRY(prep(p, v.upper));
                 return prep(p, v.step);
               },
               [&](ex::Dict& v) -> Converted<void> {
                 // Key before value, pair by pair, so the names stored by a walrus are seen by the
                 // items after it.
                 for (DictItem& i : v.items) {
                   QOR_TRY(prep(p, i.key));
                   QOR_TRY(prep(p, i.value));
                 }
                 return {};
               },
               [&](ex::Not& v) { return prep(p, v.operand); },
               [&](ex::USub& v) { return prep(p, v.operand); },
               [&](ex::UAdd& v) { return prep(p, v.operand); },
               [&](ex::Invert& v) { return prep(p, v.operand); },
               [&](ex::Await& v) { return prep(p, v.operand); },
               [&](ex::JoinedStr& v) { return prep_parts(p, v.parts); },
               [&](ex::IfExp& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.test));
                 QOR_TRY(prep(p, v.body));
                 return prep(p, v.orelse);
               },
               [&](ex::ListComp& v) -> Converted<void> {
                 auto c = QOR_TRY(prep_comprehension(p, v.generators, {&*v.element}));
                 v.captured_slots = std::move(c);
                 return {};
               },
               [&](ex::SetComp& v) -> Converted<void> {
                 auto c = QOR_TRY(prep_comprehension(p, v.generators, {&*v.element}));
                 v.captured_slots = std::move(c);
                 return {};
               },
               [&](ex::DictComp& v) -> Converted<void> {
                 // The key goes before the value, so a name stored in the key is already resolved
                 // when the value is prepared.
                 auto c = QOR_TRY(prep_comprehension(p, v.generators, {&*v.key, &*v.value}));
                 v.captured_slots = std::move(c);
                 return {};
               },
               [&](ex::LambdaRaw& v) -> Converted<void> {
                 // Done in two steps because the assignment below destroys the raw lambda behind
                 // `v`, which prep_lambda still reads.
                 auto f = QOR_TRY(prep_lambda(p, v, e.position));
                 e.expr = ex::Lambda{std::move(f)};
                 return {};
               },
               [&](ex::Lambda&) -> Converted<void> {
                 // Lambda nodes are created by the case above, so meeting one here means that the
                 // expression was prepared already or was built wrongly.
                 throw qor::InternalFault("Expr::Lambda should not exist before prepare phase");
               },
               [&](ex::NamedExpr& v) -> Converted<void> {
                 if (p.comp_iter_depth > 0)
                   return syntax_fail(e.position,
                                      "assignment expression cannot be used in a comprehension "
                                      "iterable expression");
                 // The value comes before the target is stored, so a module-level `(len := len)`
                 // still reads the builtin on its right side.
                 QOR_TRY(prep(p, v.value));
                 // Inside a comprehension the target binds in the enclosing scope, which an
                 // iteration variable of this or an enclosing comprehension would hide.
                 if (comp_lookup(p, v.target.name))
                   return syntax_fail(v.target.position,
                                      fmt::format("assignment expression cannot rebind "
                                                  "comprehension iteration variable '{}'",
                                                  text(p, v.target.name)));
                 // The check above has ruled out comprehension variables, so this store lands in
                 // the enclosing function or module scope.
                 auto r = QOR_TRY(resolve_store(p, v.target));
                 v.target = r;
                 return {};
               }},
      e.expr);
}

// Stores the function's name in `p`, then prepares the body in a child scope and the defaults in
// `p`. The resolved name is handed back through `name_out` as well as kept in the payload.
Converted<Box<PreparedFunction>> prep_function_def(Preparer& p, RawFunction raw,
                                                   Identifier& name_out) {
  // Resolved before prep_body gathers the visible names, so the function's own name has its place
  // in `p` by the time its body is prepared.
  auto name = QOR_TRY(resolve_store(p, raw.name));
  name_out = name;
  std::vector<StringId> params = param_names(raw.signature);
  auto b = QOR_TRY(prep_body(p, std::move(raw.body), params, raw.name.position, false,
                             "child preparer was constructed with new_function"));
  auto sd = QOR_TRY(signature_and_defaults(p, raw.signature));
  PreparedFunction f = assemble(b, name);
  f.defaults = std::move(sd.second);
  f.signature = std::move(sd.first);
  f.is_async = raw.is_async;
  return Box<PreparedFunction>(std::move(f));
}

Converted<void> prep_class_def(Preparer& p, st::ClassDef& c) {
  auto name = QOR_TRY(resolve_store(p, c.name));
  c.name = name;
  QOR_TRY(prep_all(p, c.decorators));
  // Takes the raw body out of the variant. std::get throws if the definition already holds a
  // prepared one, so a class can be prepared only once.
  RawFunction raw = std::move(std::get<RawFunction>(c.body));
  // A class body is prepared like a function without parameters, with class_body set to change how
  // it reads names.
  auto b = QOR_TRY(prep_body(p, std::move(raw.body), {}, c.position, true,
                             "class-body preparer was constructed with new_function"));
  for (Identifier& m : c.members) {
    // Slots are known only once the body is prepared, so the members are matched to them here.
    // Each member must have been given a slot in the body.
    auto slot = b.scope->names.find(m.name);
    if (!slot)
      throw qor::InternalFault(
          fmt::format("class member '{}' missing from class-body locals", text(p, m.name)));
    m.scope = NameScope::Local;
    m.namespace_id = *slot;
  }
  // prep_body built no closure lists for such a scope, so this must return before the payload is
  // assembled. The message names the first cell variable only.
  if (!b.scope->cell_vars.empty())
    return refuse(c.position, fmt::format("class member '{}' that shadows a captured variable of "
                                          "the same name from an enclosing scope",
                                          text(p, b.scope->cell_vars.entries()[0].first)));
  c.body = Box<PreparedFunction>(assemble(b, name));
  return {};
}

// Only checks the declaration and changes no scope. What counts as global or capturable was
// settled when the function scope was created, before its statements were walked.
Converted<void> declarations(Preparer& p, const std::vector<StringId>& names, const CodeRange& at,
                             bool global) {
  // At module level `global` has no effect and is accepted, while `nonlocal` has no enclosing
  // function to refer to.
  if (!p.function_scope) {
    if (global) return {};
    return syntax_fail(at, "nonlocal declaration not allowed at module level");
  }
  const char* word = global ? "global" : "nonlocal";
  for (StringId n : names) {
    // `assigned` and `used` hold only what came earlier in the body, so `x = 1` followed by
    // `global x` fails and the reverse order passes. Assignment is tested first, so a name both
    // stored and read gets that message.
    if (p.assigned.contains(n))
      return syntax_fail(
          at, fmt::format("name '{}' is assigned to before {} declaration", text(p, n), word));
    if (p.used.contains(n))
      return syntax_fail(
          at, fmt::format("name '{}' is used prior to {} declaration", text(p, n), word));
    if (!global && !p.function_scope->capturable.contains(n))
      return syntax_fail(at, fmt::format("no binding for nonlocal '{}' found", text(p, n)));
  }
  return {};
}

// Prepares one statement in place; false when the statement leaves nothing behind.
Converted<bool> prep_stmt(Preparer& p, Stmt& s) {
  preparation_checkpoint();
  auto store = [&](Identifier& id) -> Converted<void> {
    auto r = QOR_TRY(resolve_store(p, id));
    id = r;
    return {};
  };
  // Moves the block out and back, because prepare_statement returns a new one without the dropped
  // statements.
  auto block = [&](Block& b) -> Converted<void> {
    auto r = QOR_TRY(prepare_statement(p, std::move(b)));
    b = std::move(r);
    return {};
  };
  Converted<void> r = std::visit(
      Overload{[&](st::Pass&) -> Converted<void> { return {}; },
               [&](st::Expr& v) { return prep(p, v.value); },
               [&](st::Return& v) { return prep(p, v.value); },
               [&](st::Raise& v) { return prep(p, v.exc); },
               [&](st::Assert& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.test));
                 return prep(p, v.msg);
               },
               [&](st::Assign& v) -> Converted<void> {
                 // The value comes first, so a module-level `len = len(xs)` still calls the
                 // builtin. In a class body the name enters class_assigned last, and from then on
                 // loads of it use the class's own binding.
                 QOR_TRY(prep(p, v.value));
                 QOR_TRY(store(v.target));
                 if (p.is_class_body) p.class_assigned.insert(v.target.name);
                 return {};
               },
               [&](st::AssignUnpack& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.value));
                 for (UnpackTarget& t : v.targets) QOR_TRY(prep_unpack_target(p, t));
                 return {};
               },
               [&](st::AugAssign& v) -> Converted<void> {
                 // The target goes first here, unlike in a plain assignment, so the value is
                 // prepared with the name already in `assigned`.
                 QOR_TRY(store(v.target));
                 return prep(p, v.value);
               },
               [&](st::AssignSubscript& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.object));
                 QOR_TRY(prep(p, v.index));
                 return prep(p, v.value);
               },
               [&](st::AugAssignSubscript& v) -> Converted<void> {
                 // Only the object, index and value are expressions to prepare. No name is bound,
                 // so nothing enters `assigned`.
                 QOR_TRY(prep(p, v.object));
                 QOR_TRY(prep(p, v.index));
                 return prep(p, v.value);
               },
               [&](st::AssignAttr& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.object));
                 return prep(p, v.value);
               },
               [&](st::AugAssignAttr& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.object));
                 return prep(p, v.value);
               },
               [&](st::AssignChain& v) -> Converted<void> {
                 // The single value is prepared once, before any target, and the targets follow
                 // from left to right.
                 QOR_TRY(prep(p, v.value));
                 for (AssignTarget& t : v.targets) {
                   Converted<void> tr =
                       std::visit(Overload{[&](assign::Name& a) { return store(a.ident); },
                                           [&](assign::Subscript& a) -> Converted<void> {
                                             QOR_TRY(prep(p, a.object));
                                             return prep(p, a.index);
                                           },
                                           [&](assign::Attr& a) { return prep(p, a.object); },
                                           [&](assign::Unpack& a) -> Converted<void> {
                                             for (UnpackTarget& i : a.items)
                                               QOR_TRY(prep_unpack_target(p, i));
                                             return {};
                                           }},
                                  t.v);
                   // A failure inside the visitor returns only from its lambda, so it has to be
                   // passed on here or the loop would carry on.
                   QOR_TRY(tr);
                 }
                 return {};
               },
               [&](st::For& v) -> Converted<void> {
                 QOR_TRY(prep_unpack_target(p, v.target));
                 QOR_TRY(prep(p, v.iter));
                 // The body comes before the else block, so names the body binds are already
                 // recorded for the latter.
                 QOR_TRY(block(v.body));
                 return block(v.orelse);
               },
               [&](st::While& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.test));
                 QOR_TRY(block(v.body));
                 return block(v.orelse);
               },
               [&](st::If& v) -> Converted<void> {
                 QOR_TRY(prep(p, v.test));
                 QOR_TRY(block(v.body));
                 return block(v.orelse);
               },
               [&](st::Break&) -> Converted<void> { return {}; },
               [&](st::Continue&) -> Converted<void> { return {}; },
               [&](st::FunctionDef& v) -> Converted<void> {
                 // Decorators come before the function's name is stored, so one that shares this
                 // name is resolved as it stood before the definition.
                 QOR_TRY(prep_all(p, v.decorators));
                 RawFunction raw = std::move(std::get<RawFunction>(v.function));
                 // Copied now because `raw` is moved away two lines further on.
                 StringId fname = raw.name.name;
                 Identifier resolved;
                 auto f = QOR_TRY(prep_function_def(p, std::move(raw), resolved));
                 v.function = std::move(f);
                 // Marked only after the whole definition, so later statements of the class body
                 // load the function from the class.
                 if (p.is_class_body) p.class_assigned.insert(fname);
                 return {};
               },
               [&](st::ClassDef& v) { return prep_class_def(p, v); },
               [&](st::Global& v) { return declarations(p, v.names, v.position, true); },
               [&](st::Nonlocal& v) { return declarations(p, v.names, v.position, false); },
               [&](st::Try& v) -> Converted<void> {
                 QOR_TRY(block(v.body));
                 for (ExceptHandler& h : v.handlers) {
                   // The exception type is resolved before the handler's name is bound, and the
                   // name before the handler body that may use it.
                   QOR_TRY(prep(p, h.type));
                   if (h.name) QOR_TRY(store(*h.name));
                   QOR_TRY(block(h.body));
                 }
                 QOR_TRY(block(v.orelse));
                 return block(v.finalbody);
               },
               [&](st::With& v) -> Converted<void> {
                 // The context expression is prepared before the target, so a name used in both is
                 // resolved there as it stood before the statement.
                 QOR_TRY(prep(p, v.context));
                 if (v.target) QOR_TRY(prep_unpack_target(p, *v.target));
                 return block(v.body);
               },
               [&](st::Import& v) -> Converted<void> {
                 for (ImportName& n : v.names) {
                   // `load` is false because an import binds the name, so the class-body rule for
                   // reads does not apply.
                   auto r = QOR_TRY(resolve_name(p, n.binding, false));
                   n.binding = r;
                 }
                 return {};
               },
               [&](st::ImportFrom& v) -> Converted<void> {
                 for (ImportFromName& n : v.names) {
                   auto r = QOR_TRY(resolve_name(p, n.binding, false));
                   n.binding = r;
                 }
                 return {};
               }},
      s.v);
  // Errors raised inside the visitor's lambdas surface here as one result and are passed on to the
  // caller.
  if (!r) return std::unexpected(std::move(r).error());
  // These three matter only during preparation and leave nothing to run. A block holding just
  // `pass` therefore becomes an empty block.
  return !std::holds_alternative<st::Pass>(s.v) && !std::holds_alternative<st::Global>(s.v) &&
         !std::holds_alternative<st::Nonlocal>(s.v);
}

}  // namespace

// Prepares statements in order and keeps those that still do something. Order matters, since
// `assigned`, `used` and the slots build up from one statement to the next. Nested blocks and
// function bodies come through here too, and the first failure ends the work.
Converted<Block> prepare_statement(Preparer& p, Block block) {
  Block out;
  out.reserve(block.size());
  for (Stmt& s : block) {
    auto keep = QOR_TRY(prep_stmt(p, s));
    if (keep) out.push_back(std::move(s));
  }
  return out;
}

// Prepares a single expression with the state already in `p` and hands it back rewritten.
Converted<ExprNode> prepare_expr(Preparer& p, ExprNode e) {
  QOR_TRY(prep(p, e));
  return e;
}

Converted<Block> prepare_module(Block module, NameMap& module_names, Interns& interns) {
  // A fresh preparer has no function scope, which is how the other functions recognise module
  // level. Its `assigned` set starts empty, so names that exist from before are known only through
  // module_names.
  Preparer p;
  p.interns = &interns;
  // Borrowed and not copied: names resolved as globals take their slots in the caller's map, which
  // must outlive this call.
  p.module_names = &module_names;
  return prepare_statement(p, std::move(module));
}

}  // namespace qor::interp
