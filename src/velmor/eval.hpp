// The evaluator: the global table, the per-layer strategies that define what evaluation means,
// closures, and the choice of what runs a program.
//
// The strategies (LayerEval and its subclasses, reference.cpp) are the rules as they are
// stated: every node kind in every layer, function application, lifting, macro expansion. They
// are the reference evaluator: short, recursive, with no shortcuts. The executor (exec.hpp)
// runs the value layer and the user-defined layers from code compiled once per function body,
// with calls on a stack of its own; the macro layers build trees and always run as the
// strategies say. An Evaluator is made with one engine: Engine::Executor for velmor,
// Engine::Reference for the test-only velmor-reference, which runs every layer by the rules
// alone. Where the strategies hand a computation to another layer or invoke a closure, they go
// through the evaluator (evalIn, invokeClosure), which sends it to the engine of that layer.
#pragma once

#include <unordered_map>

#include "velmor/layer.hpp"
#include "velmor/natives.hpp"

namespace velmor {

inline constexpr std::string_view kMsgUndefinedCase = "undefined case";
inline constexpr std::string_view kMsgNonFunction = "tried to call non-function: ";
inline constexpr std::string_view kFmtArity = "%d arguments required but %d passed";
inline constexpr std::string_view kFmtLiftMissing = "lift function for %s is not registered";
inline constexpr std::string_view kFmtLiftNotFunction =
    "non-function %s is registered as the lift function for %s";
inline constexpr std::string_view kMsgLiftArity =
    "lift function must take exactly 1 neutral parameter:";
inline constexpr std::string_view kFmtNotFoundNorValue = "%s not found in layer %s nor @value";

// ---- rules that both evaluators apply, each written once ---------------------------------

[[noreturn, gnu::cold]] void failNonFunction(const Value* callee, const LexPosition_t* pos);
[[noreturn, gnu::cold]] void failArity(const LexPosition_t* pos, std::size_t required,
                                       std::size_t passed);
[[noreturn, gnu::cold]] void failNotFoundNorValue(const Var* n, Symbol* layer);
// The lift function of layer, checked: lf is what a lookup of layer in "(lift)" found (nullptr
// for nothing; the lookup stops at the first table that has the name, as has does).
[[noreturn, gnu::cold]] void failLiftFunction(Symbol* layer, const Value* lf, bool found,
                                              const LexPosition_t* pos);
inline const FunValue* checkedLiftFunction(Symbol* layer, const Value* lf, bool found,
                                           const LexPosition_t* pos) {
  // One parameter, plain: it names no layer.
  if (found && lf && lf->isFunction() && static_cast<const FunValue*>(lf)->arity() == 1 &&
      static_cast<const FunValue*>(lf)->plainParams()) [[likely]]
    return static_cast<const FunValue*>(lf);
  failLiftFunction(layer, lf, found, pos);
}
// The call-stack label of a lifting into layer: "lift to " and the layer.
Symbol* liftLabel(Symbol* layer);
// The call-stack label of a call whose function expression is fun: its name for a variable,
// else empty.
inline Symbol* labelOf(const AST* fun) {
  return fun->kind == NodeKind::Var ? static_cast<const Var*>(fun)->name : layers::empty();
}
// The layer a binding made while evaluating in layer binds in.
inline Symbol* bindingLayer(const Let* let, Symbol* layer) {
  return let->layer != layers::empty() ? let->layer : layer;
}
// The layer whose strategy evaluates an argument for a parameter declared with layer l, when
// the call is evaluated by a strategy of the given role.
enum class Role : uint8_t { Value, User, Macro, RawMacro };
inline Symbol* argumentLayer(Symbol* l, Role caller) {
  if ((l == layers::macro() || l == layers::rawmacro()) && caller != Role::Macro) {
    return layers::rawmacro();
  }
  return l;
}
// The value the built-in "if" runs: its second argument when the first is not zero.
inline Value* chosenBranch(const IntValue* cond, Value* then, Value* otherwise) {
  return cond->data.isZero() ? otherwise : then;
}
// Whether expanding n through the raw macro layer from table t could find a macro use. The
// walk finds one only through a variable of n that a table visible from t binds in "@macro"
// (the tables the walk adds on top of t only hide names), so when no name of n has that
// binding the walk would give nothing and do nothing. The names of hidden (plain parameters
// bound on top of t, not in "@macro") hide those of t.
bool mayExpand(const AST* n, const Table* t, const ParamList* hidden = nullptr);

// ---- the strategies ----------------------------------------------------------------------

class Evaluator;

class LayerEval {
 public:
  LayerEval(Evaluator& ev, Role r) : evaluator(ev), role(r) {}
  virtual ~LayerEval() = default;

  virtual Symbol* layerId() const = 0;
  virtual Value* evalDie(const Die* n, Table* t, bool inScope) = 0;
  virtual Value* evalStr(const Str* n, Table* t, bool inScope) = 0;
  virtual Value* evalInt(const Int* n, Table* t, bool inScope) = 0;
  virtual Value* evalVar(const Var* n, Table* t, bool inScope) = 0;
  virtual Value* evalLay(const Lay* n, Table* t, bool inScope) = 0;
  virtual Value* evalLet(const Let* n, Table* t, bool inScope) = 0;
  virtual Value* evalApp(const App* n, Table* t, bool inScope) = 0;
  virtual Value* evalFun(const Fun* n, Table* t, bool inScope) = 0;
  virtual Value* evalExpr(const AST* n, Table* t, bool inScope) { return dispatch(n, t, inScope); }
  virtual Value* evalBody(const AST* n, Table* t, bool inScope) { return evalExpr(n, t, inScope); }

  // Selects the node-kind operation; nothing (nullptr) only in the macro layers.
  Value* dispatch(const AST* n, Table* t, bool inScope);
  // The one path by which function values are called during evaluation.
  Value* apply(Value* callee, const NodeList& args, Table* t, const LexPosition_t* pos,
               Symbol* label);
  // Converts a value-layer value into this strategy's layer through its lift function.
  Value* liftValue(Value* v, Table* t, const LexPosition_t* pos);

  Evaluator& evaluator;
  const Role role;
};

class ValueLayerEval : public LayerEval {
 public:
  explicit ValueLayerEval(Evaluator& ev, Role r = Role::Value) : LayerEval(ev, r) {}
  Symbol* layerId() const override { return layers::value(); }
  Value* evalDie(const Die* n, Table* t, bool inScope) override;
  Value* evalStr(const Str* n, Table* t, bool inScope) override;
  Value* evalInt(const Int* n, Table* t, bool inScope) override;
  Value* evalVar(const Var* n, Table* t, bool inScope) override;
  Value* evalLay(const Lay* n, Table* t, bool inScope) override;
  Value* evalLet(const Let* n, Table* t, bool inScope) override;
  Value* evalApp(const App* n, Table* t, bool inScope) override;
  Value* evalFun(const Fun* n, Table* t, bool inScope) override;
  // Expands macro uses one binding at a time, then evaluates.
  Value* evalBody(const AST* n, Table* t, bool inScope) override;
};

class UserDefinedLayerEval final : public ValueLayerEval {
 public:
  UserDefinedLayerEval(Evaluator& ev, Symbol* layer);
  Symbol* layerId() const override { return layer_; }
  Value* evalDie(const Die* n, Table* t, bool inScope) override;
  Value* evalStr(const Str* n, Table* t, bool inScope) override;
  Value* evalInt(const Int* n, Table* t, bool inScope) override;
  Value* evalVar(const Var* n, Table* t, bool inScope) override;

 private:
  Symbol* layer_;
};

class MacroLayerEval : public LayerEval {
 public:
  explicit MacroLayerEval(Evaluator& ev, Role r = Role::Macro) : LayerEval(ev, r) {}
  Symbol* layerId() const override { return layers::macro(); }
  Value* evalDie(const Die* n, Table* t, bool inScope) override;
  Value* evalStr(const Str* n, Table* t, bool inScope) override;
  Value* evalInt(const Int* n, Table* t, bool inScope) override;
  Value* evalVar(const Var* n, Table* t, bool inScope) override;
  Value* evalLay(const Lay* n, Table* t, bool inScope) override;
  Value* evalLet(const Let* n, Table* t, bool inScope) override;
  Value* evalApp(const App* n, Table* t, bool inScope) override;
  Value* evalFun(const Fun* n, Table* t, bool inScope) override;
  Value* evalExpr(const AST* n, Table* t, bool inScope) override;
};

class RawMacroLayerEval final : public MacroLayerEval {
 public:
  explicit RawMacroLayerEval(Evaluator& ev) : MacroLayerEval(ev, Role::RawMacro) {}
  Value* evalLay(const Lay* n, Table* t, bool inScope) override;
};

// ---- closures ----------------------------------------------------------------------------

class UserDefinedFunValue final : public FunValue {
 public:
  UserDefinedFunValue(const Fun* n, Table* t, Evaluator* ev)
      : FunValue(ValueKind::UserFun, n->params.size(), n->plainParams),
        node(n),
        table(t),
        evaluator(ev) {}
  const ParamList& params() const override { return node->params; }
  Table* definitionContext() const override { return table; }
  Value* invoke(Symbol* layer, Table* frame, const LexPosition_t* pos) const override;

  std::string_view qualifiedName() const override { return "velmor.eval.UserDefinedFunValue"; }
  void writeText(std::string& out) const override;
  uint32_t hash() const override;

  const Fun* const node;
  Table* const table;
  Evaluator* const evaluator;

 protected:
  int compareSameKind(const Value* o) const override;
};

#ifdef VELMOR_STEP_LIMIT
// Builds for fuzzing note when two distinct closures were ordered: by the addresses of their
// nodes and tables, which differ from one run to the next.
extern bool gOrderedByAddress;
#endif

// ---- the evaluator -----------------------------------------------------------------------

class Executor;

class Evaluator {
 public:
  enum class Engine : uint8_t { Executor, Reference };
  explicit Evaluator(Engine engine = Engine::Executor);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Runs a program in "@value" against the global table.
  Value* evaluate(const AST* tree);
  Table* globals() const { return globals_; }
  LayerEval* strategyFor(Symbol* layer);
  UserDefinedFunValue* createNewFunction(const Fun* node, Table* table);

  // What a strategy asks of another layer's strategy: evalExpr of n (or dispatch, when
  // dispatchOnly), in the engine that runs that layer.
  Value* evalIn(Symbol* layer, const AST* n, Table* t, bool dispatchOnly);
  // The invocation of a closure in layer with a frame its caller made.
  Value* invokeClosure(const UserDefinedFunValue* f, Symbol* layer, Table* frame,
                       const LexPosition_t* pos);
  // Whether the executor runs the strategy s's layer.
  bool executes(const LayerEval* s) const {
    return executor_ && (s->role == Role::Value || s->role == Role::User);
  }
  Executor* executor() const { return executor_; }

  template <class R, class... A>
  NativeFunValue* addPrimitive(std::string_view name, Symbol* layer,
                               typename NativeFunValueT<R, A...>::Body body,
                               FastForm fast = nullptr, uint8_t inlined = 0) {
    auto* f = make<NativeFunValueT<R, A...>>(sym(name), layer, this, nativeSeq_++, body);
    f->fast = fast;
    f->inlined = inlined;
    globals_->set(f->name, layer, f);
    return f;
  }

  // The built-in "if": the executor runs its calls itself (it is the one native that calls
  // back into the language). The built-ins "{}" and ".=": a table literal made of them is one
  // record (Table::record).
  const NativeFunValue* ifNative = nullptr;
  const NativeFunValue* emptyNative = nullptr;
  const NativeFunValue* withFieldNative = nullptr;

 private:
  Table* globals_;
  LayerEval* value_;
  LayerEval* macro_;
  LayerEval* raw_;
  std::unordered_map<Symbol*, LayerEval*> registry_;
  Executor* executor_ = nullptr;
  uint32_t nativeSeq_ = 0;
};

}  // namespace velmor
