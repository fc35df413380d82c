// The evaluator: per-layer strategies, function application, closures, natives and the memo.
#pragma once

#include <atomic>
#include <unordered_map>

#include "tricks/arena.hpp"
#include "velmor/layer.hpp"
#include "velmor/value.hpp"

namespace velmor {

inline constexpr std::string_view kMsgUndefinedCase = "undefined case";
inline constexpr std::string_view kMsgNonFunction = "tried to call non-function: ";
inline constexpr std::string_view kFmtArity = "%d arguments required but %d passed";
inline constexpr std::string_view kFmtLayerOnly = "only %s layer can call native function: %s";
inline constexpr std::string_view kFmtTypeMismatch =
    "type mismatch on the argument %d of native function %s. %s required but %s passed.";
inline constexpr std::string_view kFmtLiftMissing = "lift function for %s is not registered";
inline constexpr std::string_view kFmtLiftNotFunction =
    "non-function %s is registered as the lift function for %s";
inline constexpr std::string_view kMsgLiftArity =
    "lift function must take exactly 1 neutral parameter:";
inline constexpr std::string_view kFmtNotFoundNorValue = "%s not found in layer %s nor @value";
inline constexpr std::string_view kMsgInterrupted = "interrupted";

std::string arityMessage(std::size_t required, std::size_t passed);

// Set by the interrupt handler; every call checks it and raises kMsgInterrupted.
extern std::atomic<bool> gInterrupted;

// The failure of a computation stopped by the user (Ctrl-C).
class Interrupted final : public RuntimeException {
 public:
  Interrupted(const LexPosition_t* pos, std::string_view msg, const char* file, int line)
      : RuntimeException(pos, msg, file, line) {
    composeAlways(pos, msg);
  }
};

// Natives whose result the evaluator computes itself when the arguments are such that the
// native cannot fail (small integers for arithmetic, a field that is present for "."):
// nothing observable is skipped by not making the call. Other arguments take the call.
enum class FastOp : uint8_t {
  None,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Lt,
  Gt,
  Le,
  Ge,
  Eq,
  Ne,
  And,
  Or,
  IsInt,
  IsStr,
  IsFun,
  IsBot,
  IsTbl,
  Get,
  Has,
  Set,
  Empty,
  Concat
};

class Evaluator;
class NativeFunValue;
class UserDefinedFunValue;

// A function body of the value layer compiled once, for calls whose frame nothing can see as
// a table: the parameters and the values of the body's bindings live in slots on the native
// stack, each name is resolved once (a slot, the global table, or the function's definition
// table), and each node is one small record (see ValueLayerEval::runDirect).
enum class DirectOp : uint8_t {
  Slot,
  Const,
  Global,
  Outer,
  Let,
  Call,   // not of a remembered built-in (or not yet resolved: see DirectFun::resolvedAt)
  Quick,  // of a remembered built-in (q)
  Leaf,   // of a remembered arithmetic built-in, its two arguments slots or literals
  If,
  Record
};  // leaves first
struct DirectScope;
struct DirectFrame;
class ValueLayerEval;
struct DirectCode {
  mutable DirectOp op;   // Call, Quick and Leaf are one another as the calls are resolved
  uint8_t slot = 0;      // Slot, Let: the slot read or bound
  uint8_t argc = 0;      // Call
  bool inScope = false;  // Call, If: the node ends a chain of bindings (it runs in their scope)
  bool leaves = false;   // Call: two arguments, each a slot or a literal
  // Call of a global name: the remembered built-in it names (as App::quickOp), found when
  // the body was last entered at the current gNativeRebinds (see DirectFun::resolvedAt).
  mutable uint8_t q = 0;
  Symbol* label = nullptr;  // Call, If: the call stack's label of the call
  // Call: the function literal of the last closure called here through its compiled body
  // (which therefore has plain parameters, as many as the call has arguments, and a body).
  mutable const Fun* callee = nullptr;
  // Leaf: the operation on the operands, made for their kinds and the built-in (see leafFor).
  mutable Value* (*leaf)(const DirectCode* c, const DirectFrame& fr) = nullptr;
  // Leaf: the same as a machine integer, for an operation or test that reads it at once;
  // false where leaf gives nullptr.
  mutable bool (*leafInt)(const DirectCode* c, const DirectFrame& fr, int64_t& r) = nullptr;
  // Quick: the same for a call with other arguments (see ValueLayerEval::arithDirect).
  mutable Value* (*quick)(ValueLayerEval& e, const DirectCode* c, const DirectFrame& fr) = nullptr;
  uint8_t shape = 0;  // Call with leaves: kSlots, kSlotInt, kIntSlot or kOther; other calls of
                      // two arguments: kOther, or kSlotInt and kIntSlot with any expression
                      // for the slot
  uint8_t slotB = 0;  // kSlots: the second operand's slot (slot holds the first's, and the
                      // one slot of kSlotInt and kIntSlot)
  int64_t small = 0;  // kSlotInt, kIntSlot: the literal, a small integer
  static constexpr uint8_t kSlots = 0, kSlotInt = 1, kIntSlot = 2, kOther = 3;
  const AST* node;                // Global, Outer: the Var; Call, If: the App; others: the node
  Value* value = nullptr;         // Const
  const DirectCode* a = nullptr;  // Let: the definition; Call: the function; If: the test;
                                  // Record: the base
  const DirectCode* b = nullptr;  // Let: the body; If: the first branch; Record: the function
  const DirectCode* c = nullptr;  // If: the second branch
  const DirectCode* const* args = nullptr;  // Call; Record: the fields' values, in order
  const uint8_t* argSlots = nullptr;        // Call: the slots of the arguments, when all are
  const DirectScope* env = nullptr;  // Call, If: the bindings made before it, innermost first
};
// One binding of a compiled body, for making the tables the tree-walker would have made.
struct DirectScope {
  const DirectScope* up;
  const Let* let;
  uint8_t slot;
  bool opens;  // the first of a chain: the tree-walker opens a scope for it
};
struct DirectFun {
  const DirectCode* body;
  uint8_t slots;  // the parameters first
  uint16_t ncalls;
  const DirectCode* const* calls;  // the calls of global names, whose q is resolved
  // The value of gNativeRebinds when the q of the calls was found. While a body runs, the
  // global table does not change (only a program's top level binds in it), so what was found
  // at the entry holds to the end, whatever runs in between.
  mutable uint32_t resolvedAt = 0;
};
struct DirectFrame {
  Value** slots;
  const UserDefinedFunValue* uf;
};

class LayerEval {
 public:
  enum class Role : uint8_t { Value, User, Macro, RawMacro };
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
  // The registered, well-formed lift function of this layer visible from t, or nullptr when
  // lifting is certain to fail (no binding, not a function, not one neutral parameter).
  const FunValue* liftFunction(Table* t) const;

  Evaluator& evaluator;
  const Role role;

 protected:
  // An argument of a neutral parameter, evaluated in this layer.
  Value* evalArgument(const AST* n, Table* t);
  Value* applyNative(const NativeFunValue* f, const NodeList& args, Table* t,
                     const LexPosition_t* pos, Symbol* label);
};

class ValueLayerEval : public LayerEval {
 public:
  explicit ValueLayerEval(Evaluator& ev, Role r = Role::Value);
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

  // The value layer's own dispatch without virtual calls; other roles use dispatch.
  Value* eval(const AST* n, Table* t, bool inScope) {
    return role == Role::Value ? evalValue(n, t, inScope) : dispatch(n, t, inScope);
  }

 private:
  // "@value", held here because the hot paths compare with it all the time.
  Symbol* const valueLayer_;
  Table* const globals_;  // the evaluator's global table, which is always the same
  // Names and literals are evaluated in place; the rest in evalNode.
  [[gnu::always_inline]] Value* evalValue(const AST* n, Table* t, bool inScope) {
    if (n->kind == NodeKind::Var) {
      const auto* v = static_cast<const Var*>(n);
      if (Value* r = scopeOf(v, t)->findFast(v->name, valueLayer_, v->site)) return r;
    } else if (n->kind == NodeKind::Int) {
      if (Value* r = static_cast<const Int*>(n)->cached) return r;
    }
    return evalNode(n, t, inScope);
  }
  Value* evalNode(const AST* n, Table* t, bool inScope);
  // A call whose function is a global name that holds the built-in "if" (with two function
  // literals, kQuickIf) or an arithmetic native, "~" or "." (with two arguments, its FastOp) needs
  // no lookup of that name while no native has been rebound and no macro bound since it was found
  // (App::quickOp): the lookup could only find the same native, and cannot fail.
  static constexpr uint8_t kQuickIf = 0xFF;
  [[gnu::always_inline]] static uint8_t quickOf(const App* app) {
    return app->quickAt == gNativeRebinds && gMacroEpoch == 1 ? app->quickOp : 0;
  }
  // Records, once for each value of gNativeRebinds, what the lookup of app's function found
  // when that was a native: f.
  [[gnu::always_inline]] void noteQuick(const App* app, const Value* f) {
    if (f->vkind == ValueKind::Native && app->quickAt != gNativeRebinds) [[unlikely]]
      noteNative(app, f);
  }
  [[gnu::noinline]] void noteNative(const App* app, const Value* f);
  uint8_t quickFor(const App* app, const Value* f) const;
  [[gnu::noinline]] void resolveDirect(const DirectFun* df);
  [[gnu::always_inline]] void resolvedDirect(const DirectFun* df) {
    if (df->resolvedAt != gNativeRebinds) [[unlikely]]
      resolveDirect(df);
  }
  // A call known by quickOf: the operands, then the operation (in line: arithmetic only).
  [[gnu::always_inline]] inline Value* quickInline(const App* app, FastOp op, Table* t);
  [[gnu::noinline]] Value* quickCall(const App* app, FastOp op, Table* t);
  [[gnu::noinline]] Value* quickOn(const App* app, FastOp op, Table* t, Value* a, Value* b);
  [[gnu::noinline]] Value* quickOther(const App* app, FastOp op, Table* t, Value* a, Value* b);
  [[gnu::noinline]] Value* quickNative(const App* app, Table* t, Value* a, Value* b);
  [[gnu::always_inline]] Value* lookupValue(const Var* n, Table* t) {
    if (Value* v = scopeOf(n, t)->findFast(n->name, valueLayer_, n->site)) return v;
    return lookupSlow(n, t);
  }
  // Where a lookup of n from t may start: the global table for a name that no binder around
  // it binds, while no macro can have added bindings.
  Table* scopeOf(const Var* n, Table* t) const {
    return n->global && gMacroEpoch == 1 ? globalTable() : t;
  }
  Table* globalTable() const;
  // The lookup of a name no binder around binds, in a compiled body (no macro is bound).
  [[gnu::always_inline]] Value* globalValue(const Var* n) {
    if (Value* v = globals_->atSite(n->site)) [[likely]]
      return v;
    return lookupValue(n, globals_);
  }
  Value* lookupSlow(const Var* n, Table* t);
  static constexpr std::size_t kCurrentDepth = ~std::size_t{0};
  // from: the call-stack depth below which entries are not this evaluation's own.
  // mode: kInScope, kExpand. At most six arguments in all, so that the calls that end in
  // exec can jump to it instead of keeping their own frame on the native stack.
  static constexpr unsigned kInScope = 1, kExpand = 2;
  Value* exec(const AST* n, Table* t, unsigned mode, Value* callee = nullptr,
              std::size_t from = kCurrentDepth);
  Value* evalIf(const App* n, Table* t);
  // Where the loop of exec stands: the node to run, its table, whether that table is a scope
  // the node's bindings may go into, and whether the node is a body still to expand.
  struct Step {
    const AST* n;
    Table* t;
    bool inScope;
    bool expand;
  };
  // An arithmetic or "~" call, a two-field table literal or a call of a closure, in tail
  // position, waiting for the value of one of its operands (the last argument of a call): a
  // call of a closure that the loop runs instead of nesting a C++ call (see exec). Kept on
  // the arena below the frame of that call, innermost on top.
  struct Pending {
    Pending* below;
    const App* app;
    Table* t;           // the table the operands are evaluated in
    Value* first;       // the first operand's value, when the second is awaited; of a call: the
                        // closure called
    Table* base;        // of a table literal: the table it extends (nullptr: a new one); of a
                        // call: its frame, all but the last argument bound
    std::size_t depth;  // the call stack's depth before the operand's call
    FastOp op;          // Set: a table literal, the value of its second field awaited; None: a call
    bool second;        // the operand awaited is the second one (or the last argument)
    // What the loop puts on the arena above the record belongs to the operand's call.
    char* end() { return reinterpret_cast<char*>(this) + tricks::Arena::roundUp(sizeof *this); }
  };
  // The loop's state: its step and the operations pending in it.
  struct Loop {
    Step s;
    Pending* top;
    // Above this, what the loop put on the arena belongs to the call it runs now; mark:
    // where the arena stood when the loop began.
    char* floor(char* mark) const { return top ? top->end() : mark; }
  };
  // Whether one operand of app may be a call of a closure and the other is a name or a
  // literal: a recursion through that operand then runs in the loop, once the call stack is
  // deeper than kPendingDepth (below that, nesting the call measured faster; so it does when
  // both operands are calls, as in fib(n - 1) + fib(n - 2)).
  static constexpr std::size_t kPendingDepth = 2048;
  static bool pendable(const App* app) {
    const AST* a = app->args[0];
    const AST* b = app->args[1];
    if (a->kind == NodeKind::App)
      return b->kind != NodeKind::App && !quickOf(static_cast<const App*>(a));
    return b->kind == NodeKind::App && !quickOf(static_cast<const App*>(b));
  }
  // Whether the last argument of a call is a call that may be of a closure.
  static bool lastArgumentCalls(const App* app) {
    if (app->args.empty()) return false;
    const AST* a = app->args.back();
    return a->kind == NodeKind::App && !quickOf(static_cast<const App*>(a));
  }
  [[gnu::noinline]] bool startPending(Loop& l, char* mark, const App* app, FastOp op,
                                      Value*& result);
  [[gnu::noinline]] bool startPair(Loop& l, char* mark, const App* app, const NativeFunValue* nf,
                                   Value*& result);
  [[gnu::noinline]] void startBind(Loop& l, char* mark, const App* app,
                                   const UserDefinedFunValue* uf);
  [[gnu::noinline]] bool resume(Loop& l, char* mark, Value*& result);
  bool operand(Loop& l, char* mark, const Pending& k, const AST* x, Value*& v);
  Value* evalCallOf(const App* app, Table* t, Value* f);
  // The compiled body of the function a call is about to enter, when the call may run it:
  // no macro bound, plain parameters matching the arguments, and a shallow call stack (deep
  // recursions stay in exec, whose frames are not native).
  [[gnu::always_inline]] const DirectFun* directFor(const App* app, const Fun* fn) {
    if (fn->directState == 0) [[unlikely]]
      compileDirect(fn);
    if (fn->direct && !app->caseInfo && fn->params.size() == app->args.size() &&
        role == Role::Value && CallStack::current().size() <= kPendingDepth && directAllowed()) {
      return fn->direct;
    }
    return nullptr;
  }
  [[gnu::always_inline]] bool directAllowed() {
    return gMacroEpoch == 1 && !gLayeredParams && ifInPlace();
  }
  // The same from a running compiled body, which ran only because the global "if" was the
  // built-in when it started: the global table has not changed since.
  [[gnu::always_inline]] static bool directStillAllowed() {
    return gMacroEpoch == 1 && !gLayeredParams;
  }
  // Whether the global "if" holds the built-in.
  [[gnu::always_inline]] bool ifInPlace() {
    return ifCheckedAt_ == gNativeRebinds ? ifInPlace_ : ifInPlaceSlow();
  }
  [[gnu::noinline]] bool ifInPlaceSlow();
  [[gnu::noinline]] void compileDirect(const Fun* fn);
  [[gnu::noinline]] Value* enterDirect(const App* app, const UserDefinedFunValue* uf,
                                       const DirectFun* df, Table* t);
  // Slots and literals in place, calls of remembered built-ins in a small function of their
  // own, everything else out of line.
  [[gnu::always_inline]] Value* runDirect(const DirectCode* c, const DirectFrame& fr) {
    switch (c->op) {
      case DirectOp::Slot:
        return fr.slots[c->slot];
      case DirectOp::Const:
        return c->value;
      case DirectOp::Leaf:
        if (Value* r = c->leaf(c, fr)) return r;
        [[fallthrough]];
      case DirectOp::Quick:
        return c->quick(*this, c, fr);
      case DirectOp::Call:
        return callDirect(c, fr);
      case DirectOp::If:
        return ifDirect(c, fr);
      default:
        return runDirectNode(c, fr);
    }
  }
  [[gnu::noinline]] Value* runDirectNode(const DirectCode* c, const DirectFrame& fr);
  // The arguments of the call c, in order, into out.
  [[gnu::always_inline]] void argumentsDirect(const DirectCode* c, const DirectFrame& fr,
                                              Value** out) {
    const unsigned n = c->argc;
    if (const uint8_t* from = c->argSlots) {
      for (unsigned i = 0; i < n; ++i) out[i] = fr.slots[from[i]];
    } else {
      const DirectCode* const* args = c->args;
      for (unsigned i = 0; i < n; ++i) out[i] = runDirect(args[i], fr);
    }
  }
  [[gnu::noinline]] Value* quickDirect(const DirectCode* c, const DirectFrame& fr, uint8_t q);
  // The Quick arithmetic c (op) with an integer literal beside the other operand (shape
  // kSlotInt, kIntSlot); other shapes take quickDirect (anyQuickDirect).
  template <FastOp op, uint8_t shape>
  static Value* arithDirect(ValueLayerEval& e, const DirectCode* c, const DirectFrame& fr);
  static Value* anyQuickDirect(ValueLayerEval& e, const DirectCode* c, const DirectFrame& fr);
  static Value* concatDirect(ValueLayerEval& e, const DirectCode* c, const DirectFrame& fr);
  static auto quickFnFor(uint8_t q, uint8_t shape)
      -> Value* (*)(ValueLayerEval&, const DirectCode*, const DirectFrame&);
  [[gnu::noinline]] Value* callDirect(const DirectCode* c, const DirectFrame& fr);
  [[gnu::noinline]] Value* ifDirect(const DirectCode* c, const DirectFrame& fr);
  template <bool inLoop>
  [[gnu::always_inline]] inline const DirectCode* chooseDirect(const DirectCode* c,
                                                               const DirectFrame& fr);
  [[gnu::always_inline]] inline Value* bodyDirect(const App* app, Symbol* label,
                                                  const UserDefinedFunValue* uf,
                                                  const DirectFun* df, Value** slots);
  const DirectFun* tailDirect(const DirectCode* c, const Value* f);
  // An arithmetic or "~" call in tail position of a compiled body, waiting for the value of
  // its operand that calls a compiled closure (see bodyDirect); kept on the arena.
  struct DirectPending {
    DirectPending* below;
    const App* app;
    Value* other;       // the value of the other operand
    std::size_t depth;  // the call stack's depth before the operand's call
    FastOp op;
    bool second;  // the operand awaited is the second one
  };
  [[gnu::noinline]] bool pendDirect(const DirectCode*& c, DirectFrame& fr, DirectPending*& top,
                                    uint8_t q);
  [[gnu::noinline]] Value* callDirectWith(const DirectCode* c, const DirectFrame& fr, Value* f);
  [[gnu::always_inline]] inline Value* callOn(const DirectCode* c, const DirectFrame& fr, Value* f);
  [[noreturn, gnu::noinline, gnu::cold]] void failIfDirect(const DirectCode* c,
                                                           const DirectFrame& fr, Value* cond);
  [[gnu::noinline]] Value* framedDirect(const DirectCode* c, const DirectFrame& fr,
                                        const UserDefinedFunValue* uf);
  [[gnu::noinline]] Value* recordDirect(const DirectCode* c, const DirectFrame& fr);
  [[gnu::noinline]] Value* otherDirect(const DirectCode* c, const DirectFrame& fr, Value* f);
  [[gnu::noinline]] Table* tableOf(const DirectFrame& fr, const DirectScope* env);
  [[gnu::noinline]] void expandStep(Step& s);
  [[gnu::noinline]] void letStep(Step& s, char* mark);
  enum class CallStart : uint8_t { Bind, Went, Done };
  [[gnu::noinline]] CallStart startCall(Step& s, const App* app, const UserDefinedFunValue* uf,
                                        Value*& result);
  [[gnu::noinline]] Table* bindArguments(const UserDefinedFunValue* uf, const App* app, Table* t);
  [[gnu::noinline]] void enterBody(Step& s, const App* app, const UserDefinedFunValue* uf,
                                   Table* frame, char* mark);
  [[gnu::noinline]] Table* bindRepeatable(Table* frame, const UserDefinedFunValue* uf,
                                          const App* app, Table* t);
  [[gnu::noinline]] bool ifStep(Step& s, const App* app, Value*& result, Value* cond);
  struct CaseStart {
    const AST* body = nullptr;  // nullptr: the case runs as written
    Table* table = nullptr;
  };
  [[gnu::noinline]] Table* bindCase(const Let* let, Table* t, bool inScope, bool local,
                                    Value*& value, const UserDefinedFunValue*& first);
  [[gnu::noinline]] CaseStart startCase(const App* app, const UserDefinedFunValue* first);
  [[gnu::noinline]] CaseStart startBoundCase(const Let* let, Value* v,
                                             const UserDefinedFunValue* first, Table* scope);
  bool caseDecidable(const CaseInfo& info, const Table* from);
  static bool caseUnexpanded(const Let* let, const Table* t);
  bool isCaseBuiltin(const Symbol* name, const Value* g) const;
  bool caseBuiltinsFrom(const CaseInfo& info, const Table* from) const;
  static bool caseShapeKnown(const Let* let);
  std::size_t chooseClause(const CaseInfo& info, const App* app, Value* v, Table* scope);
  static CaseStart chosen(const CaseInfo& info, const UserDefinedFunValue* const* closures,
                          std::size_t i);
  [[gnu::noinline]] void startLocalCase(Step& s);
  [[gnu::noinline]] void chooseLocal(Step& s, Table* scope, Value* v);
  [[gnu::noinline]] void caseStep(Step& s, char* mark);
  [[gnu::noinline]] void boundCaseStep(Step& s, bool local);
  [[noreturn, gnu::noinline]] void failIf(const App* app, Value* c, Value* b1, Value* b2, Table* t);
  bool caseBuiltinsInPlace(const CaseInfo& info);
  // Whether the frame of a call of f, made now, may live on the arena.
  // f: the function's literal; context: the table it was made in.
  [[gnu::always_inline]] bool localFrame(const Fun* f, Table* context) {
    if (f->framesStayLocal == 1 && gMacroEpoch == 1 && !gLayeredParams &&
        ifCheckedAt_ == gNativeRebinds) [[likely]]
      return ifInPlace_;
    return localFrameSlow(f, context);
  }
  [[gnu::noinline]] bool localFrameSlow(const Fun* f, Table* context);
  // What was found of the global "if" while gNativeRebinds had the value ifCheckedAt_ (0:
  // not yet); the global table of an evaluator is always the same.
  uint32_t ifCheckedAt_ = 0;
  bool ifInPlace_ = false;
  [[gnu::noinline]] Table* newFrame(const UserDefinedFunValue* uf);
  Value* callOther(Value* f, const App* n, Table* t);
  Value* callNative(const NativeFunValue* f, const App* n, Table* t);
  [[gnu::always_inline]] inline Value* arithmetic(const NativeFunValue* f, const App* n, Table* t);
  [[gnu::noinline]] Value* arithmeticCall(const NativeFunValue* f, const App* n, Table* t);
  [[gnu::noinline]] Value* fieldOf(const NativeFunValue* f, const App* n, Table* t);
  [[gnu::noinline]] Value* arithmeticOn(const NativeFunValue* f, const App* n, Value* a, Value* b);
  [[gnu::noinline]] Table* pair(Table* base, const App* n, Value* a, Value* b);
  static bool isArithmetic(const NativeFunValue* f);
  [[gnu::noinline]] Value* invokeNative(const NativeFunValue* f, const App* n, Value* const* argv);
  [[gnu::noinline]] Value* buildRecord(const NativeFunValue* nf, const App* n, Table* t);
  [[gnu::noinline]] Value* buildRecordN(const NativeFunValue* nf, const App* n, Table* t);
  [[gnu::noinline]] Value* recordBase(const App* inner, Table* t);
  [[gnu::noinline]] Value* recordByCalls(const NativeFunValue* nf, const App* n, Table* t,
                                         Value* base);
  Symbol* fieldName(const App* extension);
  [[gnu::noinline]] Value* finishNative(const NativeFunValue* f, const App* n, Value* a, Value* b,
                                        Value* c);
  Value* expandMacros(const AST*& n, Table* t, bool inScope);
  UserDefinedFunValue* createNewFunction(const App* n, std::size_t i, Table* t);
};

class UserDefinedLayerEval final : public ValueLayerEval {
 public:
  UserDefinedLayerEval(Evaluator& ev, Symbol* layer);
  Symbol* layerId() const override { return layer_; }
  Value* evalDie(const Die* n, Table* t, bool inScope) override;
  Value* evalStr(const Str* n, Table* t, bool inScope) override;
  Value* evalInt(const Int* n, Table* t, bool inScope) override;
  Value* evalVar(const Var* n, Table* t, bool inScope) override;
  Symbol* liftLabel() const { return liftLabel_; }

 private:
  Symbol* layer_;
  Symbol* liftLabel_;  // "lift to " + layer, the call-stack label of a lifting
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

// ---- function values ---------------------------------------------------------------------

class UserDefinedFunValue final : public FunValue {
 public:
  UserDefinedFunValue(const Fun* n, Table* t, Evaluator* ev)
      : FunValue(ValueKind::UserFun), node(n), table(t), evaluator(ev) {}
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

 private:
  Value* memoInvoke(LayerEval* s, Symbol* layer, Table* frame, const LexPosition_t* pos) const;
};

// The declared kinds of native arguments and results.
enum class NativeType : uint8_t { Value, IntValue, StrValue, FunValue, Table };

class NativeFunValue : public FunValue {
 public:
  NativeFunValue(Symbol* n, Symbol* l, Evaluator* ev, std::size_t arity, uint32_t seq);
  const ParamList& params() const override { return params_; }
  Table* definitionContext() const override;
  // Reads the arguments back out of the frame by parameter name.
  Value* invoke(Symbol* layer, Table* frame, const LexPosition_t* pos) const override;
  // The same with the arguments already evaluated (the evaluator's shortcut).
  Value* call(Symbol* layer, Value* const* args, const LexPosition_t* pos) const;

  std::string_view qualifiedName() const override { return "velmor.eval.NativeFunValue"; }
  void writeText(std::string& out) const override;
  uint32_t hash() const override;

  std::size_t arity() const { return params_.size(); }
  virtual const NativeType* signature() const = 0;  // result, then the arguments
  virtual uintptr_t bodyAddress() const = 0;

  Symbol* const name;
  Symbol* const layer;
  Evaluator* const evaluator;
  void* state = nullptr;  // captured state of a body (the generator of "rand")
  FastOp fastOp = FastOp::None;

 protected:
  int compareSameKind(const Value* o) const override;
  // Kind checks of every argument, then the body, with errors without position re-raised at
  // the call's position.
  virtual Value* run(Value* const* args, const LexPosition_t* pos) const = 0;
  [[noreturn]] void typeMismatch(std::size_t i, NativeType want, const Value* got,
                                 const LexPosition_t* pos) const;

 private:
  ParamList params_;
  uint32_t seq_;  // registration order: distinct natives of one signature order by it
};

template <class T>
struct NativeTypeOf;
template <>
struct NativeTypeOf<Value> {
  static constexpr NativeType kType = NativeType::Value;
  static bool accepts(const Value* v) { return v != nullptr; }
};
template <>
struct NativeTypeOf<IntValue> {
  static constexpr NativeType kType = NativeType::IntValue;
  static bool accepts(const Value* v) { return v && v->isInt(); }
};
template <>
struct NativeTypeOf<StrValue> {
  static constexpr NativeType kType = NativeType::StrValue;
  static bool accepts(const Value* v) { return v && v->isStr(); }
};
template <>
struct NativeTypeOf<FunValue> {
  static constexpr NativeType kType = NativeType::FunValue;
  static bool accepts(const Value* v) { return v && v->isFunction(); }
};
template <>
struct NativeTypeOf<Table> {
  static constexpr NativeType kType = NativeType::Table;
  static bool accepts(const Value* v) { return v && v->isTable(); }
};

// Raises again, at the call's position, an error that a native's body raised without one; the
// call stack is first brought back to the depth it had when the body started.
[[noreturn]] void reposition(const UnpositionedRuntimeException& e, const LexPosition_t* pos,
                             std::size_t depth);

template <class R, class... A>
class NativeFunValueT final : public NativeFunValue {
 public:
  using Body = R* (*)(const NativeFunValue& self, A*...);
  NativeFunValueT(Symbol* n, Symbol* l, Evaluator* ev, uint32_t seq, Body b)
      : NativeFunValue(n, l, ev, sizeof...(A), seq), body_(b) {}
  const NativeType* signature() const override { return kSignature; }
  uintptr_t bodyAddress() const override { return reinterpret_cast<uintptr_t>(body_); }

 protected:
  Value* run(Value* const* args, const LexPosition_t* pos) const override {
    return runWith(args, pos, std::index_sequence_for<A...>());
  }

 private:
  template <std::size_t... I>
  Value* runWith(Value* const* args, const LexPosition_t* pos, std::index_sequence<I...>) const {
    (check<I, A>(args[I], pos), ...);
    std::size_t depth = CallStack::current().size();
    try {
      return body_(*this, static_cast<A*>(args[I])...);
    } catch (const UnpositionedRuntimeException& e) {
      reposition(e, pos, depth);
    }
  }
  template <std::size_t I, class T>
  void check(const Value* v, const LexPosition_t* pos) const {
    if (!NativeTypeOf<T>::accepts(v)) typeMismatch(I, NativeTypeOf<T>::kType, v, pos);
  }
  static constexpr NativeType kSignature[] = {NativeTypeOf<R>::kType, NativeTypeOf<A>::kType...,
                                              NativeType::Value};
  Body body_;
};

// ---- the evaluator -----------------------------------------------------------------------

class Evaluator {
 public:
  Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Runs a program in "@value" against the global table.
  Value* evaluate(const AST* tree);
  Table* globals() const { return globals_; }
  LayerEval* strategyFor(Symbol* layer);
  ValueLayerEval* valueStrategy() const { return value_; }
  LayerEval* rawStrategy() const { return raw_; }
  UserDefinedFunValue* createNewFunction(const Fun* node, Table* table);

  template <class R, class... A>
  NativeFunValue* addPrimitive(std::string_view name, Symbol* layer,
                               typename NativeFunValueT<R, A...>::Body body) {
    auto* f = make<NativeFunValueT<R, A...>>(sym(name), layer, this, nativeSeq_++, body);
    globals_->set(f->name, layer, f);
    return f;
  }

  // The built-in "if": a call of exactly this native with two function literals runs the
  // chosen branch without making the two closures.
  const NativeFunValue* ifNative = nullptr;

 private:
  Table* globals_;
  ValueLayerEval* value_;
  LayerEval* macro_;
  LayerEval* raw_;
  std::unordered_map<Symbol*, LayerEval*> registry_;
  uint32_t nativeSeq_ = 0;
};

inline bool ValueLayerEval::isArithmetic(const NativeFunValue* f) {
  return f->fastOp >= FastOp::Add && f->fastOp <= FastOp::Ne;
}
inline ValueLayerEval::ValueLayerEval(Evaluator& ev, Role r)
    : LayerEval(ev, r), valueLayer_(layers::value()), globals_(ev.globals()) {}

inline Table* ValueLayerEval::globalTable() const { return globals_; }

#ifdef VELMOR_STEP_LIMIT
// Builds for fuzzing run many programs in one process: this forgets what one program left
// behind (its step count and memo table) before the next one starts.
void resetForNextProgram();
#endif

}  // namespace velmor
