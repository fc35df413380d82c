// The strategies of every layer, function application and lifting, as the rules state them:
// the reference evaluator. Nothing here is a shortcut; what the executor does must match this.
#include <cassert>

#include "velmor/eval.hpp"
#include "velmor/valueconv.hpp"

namespace velmor {

// ---- shared rules --------------------------------------------------------------------------

void failNonFunction(const Value* callee, const LexPosition_t* pos) {
  // The callee's text follows the message directly, so the error shows the value that was called.
  std::string m(kMsgNonFunction);
  writeValueText(m, callee);
  VELMOR_FAIL(RuntimeException, pos, m);
}

void failArity(const LexPosition_t* pos, std::size_t required, std::size_t passed) {
  VELMOR_FAIL(RuntimeException, pos,
              format(kFmtArity, {std::to_string(required), std::to_string(passed)}));
}

void failNotFoundNorValue(const Var* n, Symbol* layer) {
  VELMOR_FAIL(RuntimeException, n->pos,
              format(kFmtNotFoundNorValue, {n->name->view(), layer->view()}));
}

// The checks run from broadest to narrowest: no binding at all, then a binding that holds null or
// something that is not a function. What is left for the last line is a function with the wrong
// number of parameters, so callers must come here only when one of the three holds.
void failLiftFunction(Symbol* layer, const Value* lf, bool found, const LexPosition_t* pos) {
  if (!found) VELMOR_FAIL(RuntimeException, pos, format(kFmtLiftMissing, {layer->view()}));
  if (!lf || !lf->isFunction()) {
    VELMOR_FAIL(RuntimeException, pos, format(kFmtLiftNotFunction, {valueText(lf), layer->view()}));
  }
  VELMOR_FAIL(RuntimeException, pos, std::string(kMsgLiftArity).append(layer->view()));
}

Symbol* liftLabel(Symbol* layer) {
  std::string s = "lift to ";
  s.append(layer->view());
  return sym(s);
}

// Answers from names alone, without expanding anything: true if some name in the subtree has a
// macro binding visible from t and is not among the hidden parameters. True therefore means only
// that expansion might change the tree.
bool mayExpand(const AST* n, const Table* t, const ParamList* hidden) {
  NameList names = subtreeNames(n);
  for (uint32_t i = 0; i < names.count; ++i) {
    Symbol* name = names.names[i];
    // The symbol's flag is a cheap filter that skips the table lookup for names not marked as
    // macro-bound. Anything that binds a macro has to keep the flag set, or this test would miss
    // the name.
    if (!(name->flags & kSymMacroBound)) continue;
    bool isHidden = false;
    if (hidden) {
      for (const Parameter* p : *hidden) isHidden |= p->name == name;
    }
    if (!isHidden && t->has(name, layers::macro())) return true;
  }
  return false;
}

namespace {
// A node rebuilt around the results of its children; a child without a result is quoted.
Table* rebuild(const AST* node, const GcVector<Value*>& results) {
  // Results are matched to children by slot, so callers must list them in the node's own child
  // order, with null for a child that did not change. A slot past the end of the list counts as
  // null too.
  return encodeNode(node, [&](const AST* child, std::size_t slot) -> Value* {
    Value* r = slot < results.size() ? results[slot] : nullptr;
    return r ? r : treeToTable(child);
  });
}

Table* newScope(Table* parent, uint32_t room) {
  return Table::create(parent, Table::Kind::LocalSet, room);
}
}  // namespace

// ---- every layer -----------------------------------------------------------------------------

Value* LayerEval::dispatch(const AST* n, Table* t, bool inScope) {
  // Nested evaluation comes back through here, so this one check covers recursion at every depth
  // of the tree.
  checkStack(n->pos);
  switch (n->kind) {
    case NodeKind::Die:
      return evalDie(static_cast<const Die*>(n), t, inScope);
    case NodeKind::Str:
      return evalStr(static_cast<const Str*>(n), t, inScope);
    case NodeKind::Int:
      return evalInt(static_cast<const Int*>(n), t, inScope);
    case NodeKind::Var:
      return evalVar(static_cast<const Var*>(n), t, inScope);
    case NodeKind::Lay:
      return evalLay(static_cast<const Lay*>(n), t, inScope);
    case NodeKind::Let:
      return evalLet(static_cast<const Let*>(n), t, inScope);
    case NodeKind::App:
      return evalApp(static_cast<const App*>(n), t, inScope);
    case NodeKind::Fun:
      return evalFun(static_cast<const Fun*>(n), t, inScope);
  }
  return nullptr;
}

// Arguments are evaluated in t, the caller's table, while the frame hangs off the function's
// definition context, which gives lexical scoping. Both the callee and the count are checked
// before any argument runs: two parameters and three arguments fail with required 2, passed 3, and
// no side effects from the arguments.
Value* LayerEval::apply(Value* callee, const NodeList& args, Table* t, const LexPosition_t* pos,
                        Symbol* label) {
  if (!callee || !callee->isFunction()) failNonFunction(callee, pos);
  const auto* f = static_cast<const FunValue*>(callee);
  const ParamList& ps = f->params();
  if (ps.size() != args.size()) failArity(pos, ps.size(), args.size());
  Table* frame = newScope(f->definitionContext(), static_cast<uint32_t>(ps.size()));
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Parameter* p = ps[i];
    // A parameter without layers gets its argument once, in the layer of this strategy. evalExpr
    // rather than dispatch is used so that the macro layers can hand over a quoted tree where
    // there was nothing to expand.
    if (p->layers.empty()) {
      frame->set(p->name, layerId(), evalExpr(args[i], t, false));
      continue;
    }
    // The argument is evaluated afresh for each layer the parameter names, so with two layers its
    // side effects happen twice.
    for (Symbol* l : p->layers) {
      frame->set(p->name, l, evaluator.evalIn(argumentLayer(l, role), args[i], t, false));
    }
  }
  // Pushed only after the arguments are done: a failure inside an argument is not reported as
  // happening within this call.
  PushCallStack guard(pos, label);
  return f->invoke(layerId(), frame, pos);
}

Value* LayerEval::liftValue(Value* v, Table* t, const LexPosition_t* pos) {
  if (v && v->isFunction()) return v;  // functions are never lifted
  Symbol* l = layerId();
  Value* lf = nullptr;
  // The lift function is bound in the lift layer under the layer's own name, and is looked up from
  // the table in use, so a nearer binding wins. found is kept apart from lf because a binding may
  // exist and still hold null.
  bool found = t->lookup(l, layers::lift(), lf) == Table::Lookup::Found;
  const FunValue* f = checkedLiftFunction(l, lf, found, pos);
  Table* frame = newScope(f->definitionContext(), 1);
  // The argument is bound in the value layer whatever layers the parameter lists, and the body
  // runs in the value layer as well; only its result belongs to the layer being lifted to.
  frame->set(f->params()[0]->name, layers::value(), v);
  PushCallStack guard(pos, liftLabel(l));
  return f->invoke(layers::value(), frame, pos);
}

// ---- the value layer -----------------------------------------------------------------------

Value* ValueLayerEval::evalDie(const Die* n, Table*, bool) {
  VELMOR_FAIL(RuntimeException, n->pos, kMsgUndefinedCase);
}

// Literal values are made once per node: values never change and their identity is never
// observable.
Value* ValueLayerEval::evalStr(const Str* n, Table*, bool) {
  if (!n->cached) n->cached = StrValue::make({n->data.data(), n->data.size()});
  return n->cached;
}

Value* ValueLayerEval::evalInt(const Int* n, Table*, bool) {
  if (!n->cached) n->cached = IntValue::of(n->data);
  return n->cached;
}

Value* ValueLayerEval::evalVar(const Var* n, Table* t, bool) {
  return t->get(n->name, layerId(), n->pos);
}

Value* ValueLayerEval::evalLay(const Lay* n, Table* t, bool) {
  return evaluator.evalIn(n->layer, n->expr, t, false);
}

Value* ValueLayerEval::evalLet(const Let* n, Table* t, bool inScope) {
  // inScope means t was already made for this chain of bindings, so three chained lets share one
  // table instead of nesting three.
  if (!inScope) t = newScope(t, 1);
  // The definition runs in the new scope before its name is set there. A function made here keeps
  // this table and so finds itself by name when called later, which is what makes recursion work.
  // Passing false gives a let inside the definition a scope of its own, so its names do not leak
  // into this one.
  Value* v = dispatch(n->vdef, t, false);
  t->set(n->name, bindingLayer(n, layerId()), v);
  return dispatch(n->expr, t, true);
}

Value* ValueLayerEval::evalApp(const App* n, Table* t, bool) {
  Value* f = dispatch(n->fun, t, false);
  return apply(f, n->args, t, n->pos, labelOf(n->fun));
}

Value* ValueLayerEval::evalFun(const Fun* n, Table* t, bool) {
  return evaluator.createNewFunction(n, t);
}

// Macros are expanded right before the code runs, one binding at a time, against the bindings
// made so far. The chain is walked in a loop: "the body of a binding is the next body" taken
// literally, without a native frame per binding.
Value* ValueLayerEval::evalBody(const AST* n, Table* t, bool inScope) {
  LayerEval* raw = evaluator.strategyFor(layers::rawmacro());
  while (n->kind == NodeKind::Let) {
    const auto* let = static_cast<const Let*>(n);
    const AST* def = let->vdef;
    // A null expansion means nothing changed, and the original tree is kept. The first definition
    // is expanded before its scope exists; later ones see the names already bound, so a macro
    // bound by one let can be used in the definition of the next.
    if (Value* x = raw->dispatch(def, t, false)) def = tableToTree(x, def->pos);
    if (!inScope) t = newScope(t, 1);
    Value* v = dispatch(def, t, false);
    t->set(let->name, bindingLayer(let, layerId()), v);
    n = let->expr;
    inScope = true;
  }
  // The end of the chain is expanded with every binding in place. If the expansion is itself a
  // let, dispatch evaluates it with the same inScope, so its names join the current scope.
  if (Value* x = raw->dispatch(n, t, inScope)) n = tableToTree(x, n->pos);
  return dispatch(n, t, inScope);
}

// ---- user-defined layers -------------------------------------------------------------------

UserDefinedLayerEval::UserDefinedLayerEval(Evaluator& ev, Symbol* layer)
    : ValueLayerEval(ev, Role::User), layer_(layer) {}

Value* UserDefinedLayerEval::evalDie(const Die* n, Table* t, bool) {
  return liftValue(BottomValue::instance(), t, n->pos);
}

Value* UserDefinedLayerEval::evalStr(const Str* n, Table* t, bool) {
  // Unlike in the value layer, the result is not kept on the node: it depends on the layer and on
  // the lift function visible from t.
  return liftValue(StrValue::make({n->data.data(), n->data.size()}), t, n->pos);
}

Value* UserDefinedLayerEval::evalInt(const Int* n, Table* t, bool) {
  return liftValue(IntValue::of(n->data), t, n->pos);
}

Value* UserDefinedLayerEval::evalVar(const Var* n, Table* t, bool) {
  // A binding in the layer itself wins. Otherwise the value binding is lifted: if x is only bound
  // to the value 5, the lift function receives 5. A function comes back from liftValue unchanged.
  if (t->has(n->name, layer_)) return t->get(n->name, layer_, nullptr);
  Value* v = nullptr;
  // get raises exactly when lookup does not find the name in the layer.
  if (t->lookup(n->name, layers::value(), v) != Table::Lookup::Found) {
    failNotFoundNorValue(n, layer_);
  }
  return liftValue(v, t, n->pos);
}

// ---- the macro layers ----------------------------------------------------------------------

Value* MacroLayerEval::evalDie(const Die*, Table*, bool) { return nullptr; }
// In the macro layers null stands for "nothing to expand here", and the parent nodes rely on it to
// leave untouched subtrees alone.
Value* MacroLayerEval::evalStr(const Str*, Table*, bool) { return nullptr; }
Value* MacroLayerEval::evalInt(const Int*, Table*, bool) { return nullptr; }

Value* MacroLayerEval::evalVar(const Var* n, Table* t, bool) {
  if (t->has(n->name, layers::macro())) return t->get(n->name, layers::macro(), n->pos);
  return nullptr;
}

Value* MacroLayerEval::evalLay(const Lay* n, Table* t, bool) {
  return evaluator.evalIn(n->layer, n->expr, t, true);
}

Value* MacroLayerEval::evalLet(const Let* n, Table* t, bool inScope) {
  if (!inScope) t = newScope(t, 1);
  // The definition is only expanded, never bound.
  Value* d = dispatch(n->vdef, t, false);
  t->set(n->name, layers::noop(), nullptr);  // hides an outer macro of the same name
  Value* b = dispatch(n->expr, t, true);
  if (!d && !b) return nullptr;
  return rebuild(n, {d, b});
}

Value* MacroLayerEval::evalApp(const App* n, Table* t, bool) {
  Value* f = dispatch(n->fun, t, false);
  // A macro call is replaced by whatever the macro returns. Its arguments reach it as tables
  // describing their trees, since evalExpr quotes what has no expansion.
  if (f && f->isFunction()) return apply(f, n->args, t, n->pos, labelOf(n->fun));
  GcVector<Value*> results;
  results.reserve(n->args.size() + 1);
  // Pushed even when null, to keep the callee in slot 0 and the arguments in the slots after it.
  results.push_back(f);
  bool any = f != nullptr;
  for (const AST* a : n->args) {
    Value* r = dispatch(a, t, false);
    any |= r != nullptr;
    results.push_back(r);
  }
  if (!any) return nullptr;
  return rebuild(n, results);
}

Value* MacroLayerEval::evalFun(const Fun* n, Table* t, bool) {
  Table* scope = newScope(t, static_cast<uint32_t>(n->params.size()));
  // Parameters hide outer macros of the same name, as a let does: with a macro m outside, m in the
  // body of a function taking m is left as it is.
  for (const Parameter* p : n->params) scope->set(p->name, layers::noop(), nullptr);
  Value* v = dispatch(n->funbody, scope, false);
  if (!v) return nullptr;
  return rebuild(n, {v});
}

Value* MacroLayerEval::evalExpr(const AST* n, Table* t, bool inScope) {
  Value* v = dispatch(n, t, inScope);
  return v ? v : treeToTable(n);
}

Value* RawMacroLayerEval::evalLay(const Lay* n, Table* t, bool) {
  Value* v = dispatch(n->expr, t, false);  // the named layer is not entered
  if (!v) return nullptr;
  return rebuild(n, {v});
}

// ---- closures ------------------------------------------------------------------------------

void UserDefinedFunValue::writeText(std::string& out) const {
  // With 64-bit addresses the longest text is 10 + 16 + 1 + 16 + 1 = 44 characters plus the
  // terminator, so it fits.
  char buf[64];
  int len =
      std::snprintf(buf, sizeof buf, "(function:%lx:%lx)", reinterpret_cast<unsigned long>(node),
                    reinterpret_cast<unsigned long>(table));
  out.append(buf, static_cast<std::size_t>(len));
}

// Built from the same two addresses that compareSameKind tests, so functions that compare equal
// hash equally.
uint32_t UserDefinedFunValue::hash() const {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)) +
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
}

#ifdef VELMOR_STEP_LIMIT
bool gOrderedByAddress = false;
#endif

int UserDefinedFunValue::compareSameKind(const Value* o) const {
  const auto* b = static_cast<const UserDefinedFunValue*>(o);
#ifdef VELMOR_STEP_LIMIT
  // Notes that an order between two different closures was asked for; it follows their addresses
  // and may differ from one run to the next.
  gOrderedByAddress |= node != b->node || table != b->table;
#endif
  // Node first, then table: closures are equal only if they share both. The addresses are compared
  // rather than subtracted, as their difference may not fit an int.
  auto x = reinterpret_cast<uintptr_t>(node), y = reinterpret_cast<uintptr_t>(b->node);
  if (x != y) return x < y ? -1 : 1;
  x = reinterpret_cast<uintptr_t>(table), y = reinterpret_cast<uintptr_t>(b->table);
  return x < y ? -1 : (x > y ? 1 : 0);
}

Value* UserDefinedFunValue::invoke(Symbol* layer, Table* frame, const LexPosition_t* pos) const {
  return evaluator->invokeClosure(this, layer, frame, pos);
}

}  // namespace velmor
