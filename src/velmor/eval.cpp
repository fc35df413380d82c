// Evaluation in every layer, function application, closures, natives and memoisation.
#include "velmor/eval.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "tricks/arena.hpp"
#include "velmor/valueconv.hpp"

namespace velmor {

std::atomic<bool> gInterrupted{false};

std::string arityMessage(std::size_t required, std::size_t passed) {
  return format(kFmtArity, {std::to_string(required), std::to_string(passed)});
}

namespace {
// Out of the way of the callers' frames, which each level of a recursion may keep.
[[noreturn, gnu::noinline, gnu::cold]] void failArity(const LexPosition_t* pos,
                                                      std::size_t required, std::size_t passed) {
  VELMOR_FAIL(RuntimeException, pos, arityMessage(required, passed));
}

// Calls in tail position take no native stack, so their depth is bounded here instead: a
// runaway tail recursion ends in the same clean error as any other.
constexpr std::size_t kMaxCallDepth = 16'000'000;

#ifdef VELMOR_STEP_LIMIT
// Builds for fuzzing bound the number of calls a program may make (an option of that build
// only, not of the language).
uint64_t gSteps = 0;
#endif

[[noreturn, gnu::noinline, gnu::cold]] void raiseInterrupted(const LexPosition_t* pos) {
  throw Interrupted(pos, kMsgInterrupted, __FILE__, __LINE__);
}

// A call made while the call stack is at most kPendingDepth deep, far below the bound: the
// stack guard and the interrupt flag.
inline void enterShallowCall(const LexPosition_t* pos) {
  checkStack(pos);
#ifdef VELMOR_STEP_LIMIT
  if (++gSteps > VELMOR_STEP_LIMIT) {
    gSteps = 0;
    VELMOR_FAIL(RuntimeException, pos, "step limit of this build reached");
  }
#endif
  if (gInterrupted.load(std::memory_order_relaxed) && gInterrupted.exchange(false)) {
    raiseInterrupted(pos);
  }
}

// Every other call passes here: the same, and the depth bound.
inline void enterCall(const LexPosition_t* pos) {
  if (CallStack::current().size() >= kMaxCallDepth) [[unlikely]]
    failStackOverflow(pos);
  enterShallowCall(pos);
}

Symbol* labelOf(const AST* fun) {
  return fun->kind == NodeKind::Var ? static_cast<const Var*>(fun)->name : layers::empty();
}

Symbol* liftLabelFor(Symbol* layer) {
  std::string s = "lift to ";
  s.append(layer->view());
  return sym(s);
}

// Collects the distinct variable names of a subtree, each once.
void collectNames(const AST* n, uint64_t stamp, GcVector<Symbol*>& out) {
  for (;;) {
    checkStack(n->pos);
    switch (n->kind) {
      case NodeKind::Die:
      case NodeKind::Str:
      case NodeKind::Int:
        return;
      case NodeKind::Var: {
        Symbol* name = static_cast<const Var*>(n)->name;
        if (name->stamp != stamp) {
          name->stamp = stamp;
          out.push_back(name);
        }
        return;
      }
      case NodeKind::Lay:
        n = static_cast<const Lay*>(n)->expr;
        continue;
      case NodeKind::Let: {
        const auto* l = static_cast<const Let*>(n);
        collectNames(l->vdef, stamp, out);
        n = l->expr;
        continue;
      }
      case NodeKind::App: {
        const auto* a = static_cast<const App*>(n);
        for (const AST* arg : a->args) collectNames(arg, stamp, out);
        n = a->fun;
        continue;
      }
      case NodeKind::Fun:
        n = static_cast<const Fun*>(n)->funbody;
        continue;
    }
  }
}

// Whether expanding a subtree through the raw macro layer, from table t, could find a macro.
// The walk finds one only through a variable of the subtree that a table visible from t binds
// in "@macro" (the tables the walk adds on top of t only hide names), so when no name of the
// subtree has that binding the walk yields nothing and has no effect, and is skipped.
bool mayExpand(const AST* n, const Table* t) {
  if (n->macroFreeEpoch == gMacroEpoch) return false;
  if (gMacroEpoch == 1) {  // no name was ever bound in "@macro": nothing to look for
    n->macroFreeEpoch = gMacroEpoch;
    return false;
  }
  if (!n->names) {
    GcVector<Symbol*> found;
    collectNames(n, Symbol::nextStamp(), found);
    auto** names =
        static_cast<Symbol**>(tricks::allocCollected((found.size() + 1) * sizeof(Symbol*)));
    std::copy(found.begin(), found.end(), names);
    n->nameCount = static_cast<uint32_t>(found.size());
    n->names = names;
  }
  bool anyBound = false;
  for (uint32_t i = 0; i < n->nameCount; ++i) {
    Symbol* name = n->names[i];
    if (!(name->flags & kSymMacroBound)) continue;
    anyBound = true;
    if (t->has(name, layers::macro())) return true;
  }
  if (!anyBound) n->macroFreeEpoch = gMacroEpoch;  // holds until a name gains a macro binding
  return false;
}

// A node rebuilt around the results of its children; a child without a result is quoted.
Table* rebuild(const AST* node, const GcVector<Value*>& results) {
  return encodeNode(node, [&](const AST* child, std::size_t slot) -> Value* {
    Value* r = slot < results.size() ? results[slot] : nullptr;
    return r ? r : treeToTable(child);
  });
}

// The arithmetic and comparison natives on two small integers, into r (a comparison gives 1
// or 0); false when the exact result would not fit a machine word or the native raises (the
// native then computes it, or raises).
[[gnu::always_inline]] inline bool smallResult(FastOp op, int64_t p, int64_t q, int64_t& r) {
  switch (op) {
    case FastOp::Add:
      return !__builtin_add_overflow(p, q, &r);
    case FastOp::Sub:
      return !__builtin_sub_overflow(p, q, &r);
    case FastOp::Mul:
      return !__builtin_mul_overflow(p, q, &r);
    case FastOp::Div:  // truncating toward zero, as the native; by 0 it raises
      if (q == 0 || (q == -1 && p == INT64_MIN)) return false;
      r = p / q;
      return true;
    case FastOp::Mod:  // with the sign of the dividend
      if (q == 0 || (q == -1 && p == INT64_MIN)) return false;
      r = p % q;
      return true;
    case FastOp::Lt:
      r = p < q;
      return true;
    case FastOp::Gt:
      r = p > q;
      return true;
    case FastOp::Le:
      r = p <= q;
      return true;
    case FastOp::Ge:
      r = p >= q;
      return true;
    case FastOp::Eq:
      r = p == q;
      return true;
    case FastOp::Ne:
      r = p != q;
      return true;
    default:
      return false;
  }
}
[[gnu::always_inline]] inline Value* boxed(FastOp op, int64_t r) {
  return op >= FastOp::Lt ? IntValue::ofBool(r != 0) : IntValue::of(r);
}
// The same, as the natives' result.
[[gnu::always_inline]] inline Value* smallArithmetic(FastOp op, int64_t p, int64_t q) {
  int64_t r;
  return smallResult(op, p, q, r) ? boxed(op, r) : nullptr;
}

// The text of a string, or of a small integer written into buf (room for 24 characters).
bool flatText(const Value* v, char* buf, std::string_view& out) {
  if (v->isStr()) {
    out = static_cast<const StrValue*>(v)->view();
    return true;
  }
  const BigInt& d = static_cast<const IntValue*>(v)->data;
  if (!d.isSmall()) return false;
  auto r = std::to_chars(buf, buf + 24, d.smallValue());
  out = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
  return true;
}

// memcpy, with the short copies that concatenation makes most in line: two overlapping
// moves of a word (or of half a word) instead of a call.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// The string of the texts of parts, one after the other.
StrValue* joined(const std::string_view* parts, unsigned n) {
  std::size_t size = 0;
  for (unsigned i = 0; i < n; ++i) size += parts[i].size();
  char* out;
  StrValue* r = nullptr;
  if (size <= StrValue::kInlineMax) {
    r = StrValue::withRoom(size);
    out = r->room();
  } else {
    out = tricks::allocAtomic(size + 1);
    out[size] = 0;
  }
  char* to = out;
  for (unsigned i = 0; i < n; ++i) {
    copyBytes(to, parts[i].data(), parts[i].size());
    to += parts[i].size();
  }
  return r ? r : StrValue::adopt(out, size);
}

// The result of a fast native, or nullptr to take the ordinary call.
Value* fastResult(FastOp op, Value* const* args) {
  const Value* a = args[0];
  const Value* b = args[1];
  switch (op) {
    case FastOp::IsInt:
      return IntValue::ofBool(a->isInt());
    case FastOp::IsStr:
      return IntValue::ofBool(a->isStr());
    case FastOp::IsFun:
      return IntValue::ofBool(a->isFunction());
    case FastOp::IsBot:
      return IntValue::ofBool(a->isBottom());
    case FastOp::IsTbl:
      return IntValue::ofBool(a->isTable());
    case FastOp::Empty:
      return Table::empty();
    case FastOp::Get:
    case FastOp::Has: {
      if (!a->isTable() || !b->isStr()) return nullptr;
      Symbol* name = static_cast<const StrValue*>(b)->findSymbol();
      Value* r = nullptr;
      bool found = name && static_cast<const Table*>(a)->lookup(name, layers::value(), r) ==
                               Table::Lookup::Found;
      if (op == FastOp::Has) return IntValue::ofBool(found);
      return found ? r : nullptr;  // a missing field raises in the ordinary call
    }
    case FastOp::Set: {
      if (!a->isTable() || !b->isStr()) return nullptr;
      auto* t =
          Table::create(const_cast<Table*>(static_cast<const Table*>(a)), Table::Kind::LocalSet, 1);
      t->bindNew(static_cast<const StrValue*>(b)->symbol(), layers::value(), args[2],
                 layers::value());
      return t;
    }
    case FastOp::Concat: {
      // Flat values only: the text of a table or a function can be deep or long.
      if (!(a->isStr() || a->isInt()) || !(b->isStr() || b->isInt())) return nullptr;
      char bufA[24];
      char bufB[24];
      std::string_view x;
      std::string_view y;
      if (flatText(a, bufA, x) && flatText(b, bufB, y)) {  // one copy, into the new string
        const std::string_view parts[2] = {x, y};
        return joined(parts, 2);
      }
      std::string s;
      a->writeText(s);
      b->writeText(s);
      return StrValue::make(s);
    }
    default:
      break;
  }
  if (!a->isInt() || !b->isInt()) return nullptr;
  const BigInt& x = static_cast<const IntValue*>(a)->data;
  const BigInt& y = static_cast<const IntValue*>(b)->data;
  if (op == FastOp::And) return IntValue::ofBool(!x.isZero() && !y.isZero());
  if (op == FastOp::Or) return IntValue::ofBool(!x.isZero() || !y.isZero());
  if (!x.isSmall() || !y.isSmall()) return nullptr;
  return smallArithmetic(op, x.smallValue(), y.smallValue());
}

// The result of an arithmetic native when both operands are small integers and it stays
// small; nullptr for everything the native itself must do.
[[gnu::always_inline]] inline Value* onSmallIntegers(FastOp op, const Value* a, const Value* b) {
  if (!a->isInt() || !b->isInt()) return nullptr;
  const BigInt& x = static_cast<const IntValue*>(a)->data;
  const BigInt& y = static_cast<const IntValue*>(b)->data;
  if (!x.isSmall() || !y.isSmall()) return nullptr;
  return smallArithmetic(op, x.smallValue(), y.smallValue());
}

// The value of v when it is a small integer.
[[gnu::always_inline]] inline bool smallOf(const Value* v, int64_t& out) {
  if (!v->isInt()) return false;
  const BigInt& x = static_cast<const IntValue*>(v)->data;
  if (!x.isSmall()) return false;
  out = x.smallValue();
  return true;
}
// Arithmetic or a comparison of small integers from slots and literals (a Leaf), as a machine
// integer (leafIntOf) or a value (leafOf); false or nullptr for everything else, which the
// native does. One function for each built-in and kind of operands, without a frame.
template <FastOp op, uint8_t shape>
bool leafIntOf(const DirectCode* c, const DirectFrame& fr, int64_t& r) {
  int64_t p, q;
  if constexpr (shape == DirectCode::kOther) {
    const DirectCode* x = c->args[0];
    const DirectCode* y = c->args[1];
    if (!smallOf(x->op == DirectOp::Slot ? fr.slots[x->slot] : x->value, p)) return false;
    if (!smallOf(y->op == DirectOp::Slot ? fr.slots[y->slot] : y->value, q)) return false;
  } else {
    if constexpr (shape == DirectCode::kIntSlot) {
      p = c->small;
    } else if (!smallOf(fr.slots[c->slot], p)) {
      return false;
    }
    if constexpr (shape == DirectCode::kSlotInt) {
      q = c->small;
    } else if (!smallOf(fr.slots[shape == DirectCode::kSlots ? c->slotB : c->slot], q)) {
      return false;
    }
  }
  return smallResult(op, p, q, r);
}
template <FastOp op, uint8_t shape>
Value* leafOf(const DirectCode* c, const DirectFrame& fr) {
  int64_t r;
  return leafIntOf<op, shape>(c, fr, r) ? boxed(op, r) : nullptr;
}
using LeafFn = Value* (*)(const DirectCode*, const DirectFrame&);
using LeafIntFn = bool (*)(const DirectCode*, const DirectFrame&, int64_t&);
struct LeafFns {
  LeafFn boxed;
  LeafIntFn unboxed;
};
template <FastOp op>
constexpr std::array<LeafFns, 4> kLeavesOf = {
    LeafFns{&leafOf<op, DirectCode::kSlots>, &leafIntOf<op, DirectCode::kSlots>},
    LeafFns{&leafOf<op, DirectCode::kSlotInt>, &leafIntOf<op, DirectCode::kSlotInt>},
    LeafFns{&leafOf<op, DirectCode::kIntSlot>, &leafIntOf<op, DirectCode::kIntSlot>},
    LeafFns{&leafOf<op, DirectCode::kOther>, &leafIntOf<op, DirectCode::kOther>}};
// Indexed by the FastOp, from Add to Ne.
constexpr std::array<std::array<LeafFns, 4>, 11> kLeaves = {
    kLeavesOf<FastOp::Add>, kLeavesOf<FastOp::Sub>, kLeavesOf<FastOp::Mul>, kLeavesOf<FastOp::Div>,
    kLeavesOf<FastOp::Mod>, kLeavesOf<FastOp::Lt>,  kLeavesOf<FastOp::Gt>,  kLeavesOf<FastOp::Le>,
    kLeavesOf<FastOp::Ge>,  kLeavesOf<FastOp::Eq>,  kLeavesOf<FastOp::Ne>};
static_assert(static_cast<int>(FastOp::Ne) - static_cast<int>(FastOp::Add) == 10);
const LeafFns& leafFor(uint8_t q, uint8_t shape) {
  return kLeaves[q - static_cast<uint8_t>(FastOp::Add)][shape];
}

[[noreturn]] void failNonFunction(const Value* callee, const LexPosition_t* pos) {
  std::string m(kMsgNonFunction);
  writeValueText(m, callee);
  VELMOR_FAIL(RuntimeException, pos, m);
}
}  // namespace

// ---- LayerEval -----------------------------------------------------------------------------

Value* LayerEval::dispatch(const AST* n, Table* t, bool inScope) {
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

Value* LayerEval::evalArgument(const AST* n, Table* t) {
  switch (role) {
    case Role::Value:
      return static_cast<ValueLayerEval*>(this)->eval(n, t, false);
    case Role::User:
      return dispatch(n, t, false);
    default:
      return evalExpr(n, t, false);
  }
}

Value* LayerEval::apply(Value* callee, const NodeList& args, Table* t, const LexPosition_t* pos,
                        Symbol* label) {
  if (!callee || !callee->isFunction()) failNonFunction(callee, pos);
  if (callee->vkind == ValueKind::Native) {
    return applyNative(static_cast<const NativeFunValue*>(callee), args, t, pos, label);
  }
  const auto* f = static_cast<const FunValue*>(callee);
  const ParamList& ps = f->params();
  if (ps.size() != args.size()) {
    VELMOR_FAIL(RuntimeException, pos, arityMessage(ps.size(), args.size()));
  }
  Table* frame = Table::create(f->definitionContext(), Table::Kind::LocalSet,
                               static_cast<uint32_t>(ps.size()));
  Symbol* here = role == Role::Value ? layers::value() : layerId();
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Parameter* p = ps[i];
    if (p->layers.empty()) {
      Value* v = evalArgument(args[i], t);
      frame->set(p->name, here, v);
      continue;
    }
    for (Symbol* l : p->layers) {
      Symbol* l2 = l;
      if ((l == layers::macro() || l == layers::rawmacro()) && role != Role::Macro) {
        l2 = layers::rawmacro();
      }
      Value* v = evaluator.strategyFor(l2)->evalExpr(args[i], t, false);
      frame->set(p->name, l, v);
    }
  }
  enterCall(pos);
  PushCallStack guard(pos, label);
  return f->invoke(here, frame, pos);
}

// Natives read their arguments straight from the evaluated values: no frame table is made,
// and everything observable (order, layer check, trace) stays as for any other call.
Value* LayerEval::applyNative(const NativeFunValue* f, const NodeList& args, Table* t,
                              const LexPosition_t* pos, Symbol* label) {
  std::size_t n = f->arity();
  if (n != args.size()) VELMOR_FAIL(RuntimeException, pos, arityMessage(n, args.size()));
  Value* argv[4] = {nullptr, nullptr, nullptr, nullptr};
  for (std::size_t i = 0; i < n; ++i) argv[i] = evalArgument(args[i], t);
  if (f->fastOp != FastOp::None && role == Role::Value) {
    if (Value* r = fastResult(f->fastOp, argv)) return r;
  }
  enterCall(pos);
  PushCallStack guard(pos, label);
  return f->call(role == Role::Value ? layers::value() : layerId(), argv, pos);
}

const FunValue* LayerEval::liftFunction(Table* t) const {
  Value* lf = nullptr;
  if (t->lookup(layerId(), layers::lift(), lf) != Table::Lookup::Found) return nullptr;
  if (!lf || !lf->isFunction()) return nullptr;
  const auto* f = static_cast<const FunValue*>(lf);
  const ParamList& ps = f->params();
  if (ps.size() != 1 || !ps[0]->layers.empty()) return nullptr;
  return f;
}

Value* LayerEval::liftValue(Value* v, Table* t, const LexPosition_t* pos) {
  if (v && v->isFunction()) return v;  // functions are never lifted
  Symbol* l = layerId();
  if (!t->has(l, layers::lift())) {
    VELMOR_FAIL(RuntimeException, pos, format(kFmtLiftMissing, {l->view()}));
  }
  Value* lf = t->get(l, layers::lift(), pos);
  if (!lf || !lf->isFunction()) {
    VELMOR_FAIL(RuntimeException, pos, format(kFmtLiftNotFunction, {valueText(lf), l->view()}));
  }
  const auto* f = static_cast<const FunValue*>(lf);
  const ParamList& ps = f->params();
  if (ps.size() != 1 || !ps[0]->layers.empty()) {
    VELMOR_FAIL(RuntimeException, pos, std::string(kMsgLiftArity).append(l->view()));
  }
  Table* frame = Table::create(f->definitionContext(), Table::Kind::LocalSet, 1);
  frame->set(ps[0]->name, layers::value(), v);
  Symbol* label =
      role == Role::User ? static_cast<UserDefinedLayerEval*>(this)->liftLabel() : liftLabelFor(l);
  enterCall(pos);
  PushCallStack guard(pos, label);
  return f->invoke(layers::value(), frame, pos);
}

// ---- the value layer -----------------------------------------------------------------------

// The value layer's own evaluation: the node rules of the value layer, with no virtual calls
// on the way, a remembered place for names found in the global table, and calls made
// directly. Everything observable is as the general rules give it.
Value* ValueLayerEval::evalNode(const AST* n, Table* t, bool inScope) {
  switch (n->kind) {
    case NodeKind::Var:
      return lookupValue(static_cast<const Var*>(n), t);
    case NodeKind::Int: {
      const auto* i = static_cast<const Int*>(n);
      if (!i->cached) i->cached = IntValue::of(i->data);
      return i->cached;
    }
    case NodeKind::App: {
      const auto* app = static_cast<const App*>(n);
      if (uint8_t q = quickOf(app)) {
        if (q == kQuickIf) return evalIf(app, t);
        if (q <= static_cast<uint8_t>(FastOp::Ne))
          return quickInline(app, static_cast<FastOp>(q), t);
        return quickCall(app, static_cast<FastOp>(q), t);
      }
      const AST* fun = app->fun;
      Value* f = fun->kind == NodeKind::Var ? lookupValue(static_cast<const Var*>(fun), t)
                                            : evalValue(fun, t, false);
      noteQuick(app, f);
      if (f->vkind == ValueKind::Native && f != evaluator.ifNative) {
        const auto* nf = static_cast<const NativeFunValue*>(f);
        if (isArithmetic(nf) && app->args.size() == 2) return arithmetic(nf, app, t);
        if (nf->fastOp == FastOp::Get && app->args.size() == 2) return fieldOf(nf, app, t);
        return callNative(nf, app, t);
      }
      if (f == evaluator.ifNative && app->args.size() == 3 && app->args[1]->kind == NodeKind::Fun &&
          app->args[2]->kind == NodeKind::Fun) {
        return evalIf(app, t);
      }
      if (f->vkind == ValueKind::UserFun) {
        const auto* uf = static_cast<const UserDefinedFunValue*>(f);
        if (const DirectFun* df = directFor(app, uf->node)) return enterDirect(app, uf, df, t);
      }
      return exec(n, t, inScope ? kInScope : 0, f);
    }
    case NodeKind::Str:
      return ValueLayerEval::evalStr(static_cast<const Str*>(n), t, inScope);
    case NodeKind::Die:
      return ValueLayerEval::evalDie(static_cast<const Die*>(n), t, inScope);
    case NodeKind::Lay:
      return ValueLayerEval::evalLay(static_cast<const Lay*>(n), t, inScope);
    case NodeKind::Let:
      return ValueLayerEval::evalLet(static_cast<const Let*>(n), t, inScope);
    case NodeKind::Fun:
      return evaluator.createNewFunction(static_cast<const Fun*>(n), t);
  }
  return nullptr;
}

// What a call of the global name of app, found to hold the native f, is remembered as.
uint8_t ValueLayerEval::quickFor(const App* app, const Value* f) const {
  const NodeList& args = app->args;
  const auto* nf = static_cast<const NativeFunValue*>(f);
  if (f == evaluator.ifNative) {
    if (args.size() == 3 && args[1]->kind == NodeKind::Fun && args[2]->kind == NodeKind::Fun) {
      return kQuickIf;
    }
  } else if (args.size() == 2 &&
             (isArithmetic(nf) || nf->fastOp == FastOp::Concat || nf->fastOp == FastOp::Get)) {
    return static_cast<uint8_t>(nf->fastOp);
  }
  return 0;
}

void ValueLayerEval::noteNative(const App* app, const Value* f) {
  uint8_t q = 0;
  if (app->fun->kind == NodeKind::Var && static_cast<const Var*>(app->fun)->global &&
      gMacroEpoch == 1) {
    q = quickFor(app, f);
  }
  app->quickOp = q;  // 0: the call takes the general path
  app->quickAt = gNativeRebinds;
}

// Finds again what the calls of global names in a compiled body call; at an entry, so while
// no macro is bound. A name not bound yet counts as no built-in: its call then takes the
// general path, which is right whatever the name comes to hold.
void ValueLayerEval::resolveDirect(const DirectFun* df) {
  for (uint16_t i = 0; i < df->ncalls; ++i) {
    const DirectCode* c = df->calls[i];
    const auto* v = static_cast<const Var*>(c->a->node);
    Value* f = nullptr;
    uint8_t q = 0;
    if (globals_->lookup(v->name, valueLayer_, f) == Table::Lookup::Found && f &&
        f->vkind == ValueKind::Native) {
      q = quickFor(static_cast<const App*>(c->node), f);
    }
    if (q == kQuickIf) q = 0;  // a call of "if" with literal branches is an If node
    c->q = q;
    const bool leaf = q && c->leaves && q <= static_cast<uint8_t>(FastOp::Ne);
    if (leaf) {
      const LeafFns& fns = leafFor(q, c->shape);
      c->leaf = fns.boxed;
      c->leafInt = fns.unboxed;
    }
    if (q) c->quick = quickFnFor(q, c->leaves ? DirectCode::kOther : c->shape);
    if (q == static_cast<uint8_t>(FastOp::Concat) && c->args[0]->q == q &&
        c->args[0]->op == DirectOp::Quick) {
      c->quick = &concatDirect;  // its first operand resolved before it: calls are in post-order
    }
    c->op = leaf ? DirectOp::Leaf : q ? DirectOp::Quick : DirectOp::Call;
  }
  df->resolvedAt = gNativeRebinds;
}

Value* ValueLayerEval::quickInline(const App* app, FastOp op, Table* t) {
  Value* a = evalValue(app->args[0], t, false);
  Value* b = evalValue(app->args[1], t, false);
  if (Value* r = onSmallIntegers(op, a, b)) return r;
  return quickNative(app, t, a, b);
}

// Out of line with a frame that holds only what the second operand's evaluation must keep,
// as arithmeticCall: a recursion through an operand keeps one of these per level.
Value* ValueLayerEval::quickCall(const App* app, FastOp op, Table* t) {
  Value* a = evalValue(app->args[0], t, false);
  Value* b = evalValue(app->args[1], t, false);
  return quickOn(app, op, t, a, b);
}

Value* ValueLayerEval::quickOn(const App* app, FastOp op, Table* t, Value* a, Value* b) {
  if (op <= FastOp::Ne) {
    if (Value* r = onSmallIntegers(op, a, b)) return r;
    return quickNative(app, t, a, b);
  }
  return quickOther(app, op, t, a, b);
}

// "~" and ".".
Value* ValueLayerEval::quickOther(const App* app, FastOp op, Table* t, Value* a, Value* b) {
  if (op == FastOp::Concat) {
    Value* argv[2] = {a, b};
    if (Value* r = fastResult(op, argv)) return r;
  } else if (a->isTable() && b->isStr()) {
    // "." of a field that is there, found as the native finds it.
    if (Symbol* name = static_cast<const StrValue*>(b)->findSymbol()) {
      Value* r = nullptr;
      if (static_cast<const Table*>(a)->lookup(name, valueLayer_, r) == Table::Lookup::Found) {
        return r;
      }
    }
  }
  return quickNative(app, t, a, b);
}

// The native itself, for what the shortcuts do not cover (errors included): the lookup
// finds it again.
Value* ValueLayerEval::quickNative(const App* app, Table* t, Value* a, Value* b) {
  const auto* nf =
      static_cast<const NativeFunValue*>(lookupValue(static_cast<const Var*>(app->fun), t));
  Value* argv[3] = {a, b, nullptr};
  return invokeNative(nf, app, argv);
}

Value* ValueLayerEval::lookupSlow(const Var* n, Table* t) {
  Value* v = nullptr;
  if (t->lookupAt(n->name, layers::value(), v, n->site) == Table::Lookup::Found) return v;
  return t->get(n->name, layers::value(), n->pos);  // raises the lookup error
}

namespace {
// The room a scope needs for a chain of bindings (at most the room a table holds in itself).
uint32_t chainRoom(const Let* let) {
  uint32_t n = 1;
  for (const AST* e = let->expr; e->kind == NodeKind::Let && n < Table::kMaxInline; ++n) {
    e = static_cast<const Let*>(e)->expr;
  }
  return n;
}

// The scope that a chain of bindings opens, with room for the bindings of the chain.
Table* scopeFor(const Let* let, Table* parent) {
  return Table::create(parent, Table::Kind::LocalSet, chainRoom(let));
}

// The same in the evaluating loop: on the arena when the parent is there, so that only this
// evaluation can see it (see exec), and the chain's length is known exactly.
Table* loopScopeFor(const Let* let, Table* parent) {
  uint32_t n = chainRoom(let);
  if (n < Table::kMaxInline && tricks::Arena::contains(parent)) {
    if (void* mem = tricks::Arena::alloc(Table::sizeFor(n))) {
      return Table::createAt(mem, parent, Table::Kind::LocalSet, n);
    }
  }
  return Table::create(parent, Table::Kind::LocalSet, n);
}

// Whether f, or a table that a lookup from its frame passes, was put on the arena after mark.
bool reachesArenaSince(const char* mark, const UserDefinedFunValue* f) {
  if (tricks::Arena::since(mark, f)) return true;
  for (const Table* t = f->table; t; t = t->prototype) {
    if (tricks::Arena::since(mark, t)) return true;
  }
  return false;
}

// Forgets what was put on the arena since mark, before a call of f in tail position with the
// frame just made, unless f can reach some of it; the frame, moved down to mark when it is on
// the arena (the last thing put there).
[[gnu::noinline]] Table* dropBefore(char* mark, const UserDefinedFunValue* f, Table* frame) {
  if (reachesArenaSince(mark, f)) return frame;
  if (!tricks::Arena::contains(frame)) {
    tricks::Arena::release(mark);
    return frame;
  }
  // A frame on the arena binds each parameter once: it is full.
  return static_cast<Table*>(
      tricks::Arena::keepOnly(mark, frame, Table::sizeFor(frame->ownCount())));
}

bool isBuiltinIfCall(const App* app) {
  static Symbol* const ifName = sym("if");
  if (app->fun->kind != NodeKind::Var || app->args.size() != 3) return false;
  const auto* v = static_cast<const Var*>(app->fun);
  return v->name == ifName && v->global;
}

// Whether running n in the value layer, while no macro is bound, no parameter names a layer
// and "if" is the built-in, can make nothing that keeps the table it runs in once it has
// finished: no function literal but the branches of "if" (run in place, in that table) and
// the functions of a case's clauses (held by its own scope), no change of layer, no binding
// in another layer. Calls made from it run in tables of their own, whose chains do not reach
// back into it. The answer is no when the tree nests too deeply to tell.
bool staysLocal(const AST* n) {
  for (;;) {
    if (tricks::stackExhausted()) return false;
    switch (n->kind) {
      case NodeKind::Die:
      case NodeKind::Str:
      case NodeKind::Int:
      case NodeKind::Var:
        return true;
      case NodeKind::Lay:
      case NodeKind::Fun:
        return false;
      case NodeKind::Let: {
        const auto* let = static_cast<const Let*>(n);
        if (let->layer != layers::empty() || !staysLocal(let->vdef)) return false;
        n = let->expr;
        if (const CaseInfo* info = let->caseInfo) {
          for (std::size_t i = 0; i <= info->clauses.size(); ++i) {
            if (n->kind != NodeKind::Let) return false;
            const auto* c = static_cast<const Let*>(n);
            if (c->layer != layers::empty() || c->vdef->kind != NodeKind::Fun) return false;
            const auto* f = static_cast<const Fun*>(c->vdef);
            if (!f->params.empty() || !staysLocal(f->funbody)) return false;
            n = c->expr;
          }
          if (info->start != n && !staysLocal(info->start)) return false;
        }
        continue;
      }
      case NodeKind::App: {
        const auto* app = static_cast<const App*>(n);
        if (isBuiltinIfCall(app)) {
          for (std::size_t i = 0; i < 3; ++i) {
            const AST* a = app->args[i];
            if (i > 0 && a->kind == NodeKind::Fun) {
              const auto* f = static_cast<const Fun*>(a);
              if (!f->params.empty()) return false;
              a = f->funbody;
            }
            if (!staysLocal(a)) return false;
          }
          return true;
        }
        if (!staysLocal(app->fun)) return false;
        for (const AST* a : app->args) {
          if (!staysLocal(a)) return false;
        }
        return true;
      }
    }
    return false;
  }
}

bool hasLayeredParams(const ParamList& ps) {
  for (const Parameter* p : ps) {
    if (!p->layers.empty()) return true;
  }
  return false;
}
}  // namespace

// Evaluates n in the value layer, as a body (expand: macros are expanded one binding at a
// time first) or as an expression. A call in tail position -- the body of a called closure,
// the chosen branch of the built-in "if" -- goes on in this loop instead of nesting a C++
// call: its call-stack entry is pushed as the call would push it and all are popped when the
// loop ends, so traces, order and results are those of the nested calls, while a Velmor call
// level costs far less native stack. An error without position that leaves a branch of "if"
// is re-raised at the position of that "if", as the native does.
Value* ValueLayerEval::exec(const AST* n, Table* t, unsigned mode, Value* callee,
                            std::size_t from) {
  CallStack& cs = CallStack::current();
  const std::size_t base = from == kCurrentDepth ? cs.size() : from;
  // Frames and scopes that nothing can keep (see staysLocal) live on the arena above this
  // mark while this loop runs, and go when it returns. An error that ends the loop leaves
  // them to whoever stops the error (see Evaluator::evaluate): with nothing to do here on the
  // way out, unwinding a deep recursion stops at none of its levels.
  // Once the call stack is deep, an arithmetic or "~" call, a two-field table literal or a
  // call of a closure in tail position whose operand (the last field, the last argument) is
  // a call of a closure runs that call in this loop too, with the outer operation pending on
  // the arena until the call's value comes back (resume): a recursion through an operand
  // (n + f(n - 1)) keeps a small record a level instead of native frames. The call stack and
  // the arena are then where the nested call would have left them.
  // The loop's state stays in memory and the steps below work on it, so that this frame,
  // which each level of a non-tail recursion keeps on the native stack, holds little.
  char* const mark = tricks::Arena::mark();
  Loop l{{n, t, (mode & kInScope) != 0, (mode & kExpand) != 0}, nullptr};
  Step& s = l.s;
  Value* result;
  try {
    for (;;) {
      for (;;) {
        if (s.expand) {
          if (s.n->kind == NodeKind::Let || s.n->macroFreeEpoch != gMacroEpoch) expandStep(s);
          s.expand = false;
        }
        if (s.n->kind == NodeKind::Let) {
          letStep(s, l.floor(mark));
          continue;
        }
        if (s.n->kind != NodeKind::App) {
          result = evalValue(s.n, s.t, s.inScope);
          break;
        }
        const auto* app = static_cast<const App*>(s.n);
        Value* f = callee;  // the first node's function may be evaluated already
        callee = nullptr;
        uint8_t q = 0;
        if (!f) {
          q = quickOf(app);
          if (!q) {
            const AST* fun = app->fun;
            f = fun->kind == NodeKind::Var ? lookupValue(static_cast<const Var*>(fun), s.t)
                                           : evalValue(fun, s.t, false);
            noteQuick(app, f);
          }
        }
        if (!q && f->vkind == ValueKind::UserFun) {
          const auto* uf = static_cast<const UserDefinedFunValue*>(f);
          const Fun* fn = uf->node;
          if (app->caseInfo || !fn->plainParams || fn->params.size() != app->args.size()) {
            CallStart go = startCall(s, app, uf, result);
            if (go == CallStart::Went) continue;
            if (go == CallStart::Done) break;
          } else if (cs.size() > kPendingDepth && lastArgumentCalls(app)) {
            startBind(l, mark, app, uf);
            continue;
          }
          enterBody(s, app, uf, bindArguments(uf, app, s.t), l.floor(mark));
          continue;
        }
        if (q == kQuickIf || (!q && f == evaluator.ifNative && app->args.size() == 3)) {
          const NodeList& args = app->args;
          if (args[1]->kind == NodeKind::Fun && args[2]->kind == NodeKind::Fun) {
            // The common form in line: both branches literals, run in this table.
            Value* c = evalValue(args[0], s.t, false);
            if (c->isInt()) {
              enterCall(app->pos);
              cs.push(app->pos, labelOf(app->fun), true);
              bool first = !static_cast<const IntValue*>(c)->data.isZero();
              s.n = static_cast<const Fun*>(args[first ? 1 : 2])->funbody;
              s.inScope = false;
              s.expand = true;
              continue;
            }
            if (ifStep(s, app, result, c)) continue;
            break;
          }
          if (ifStep(s, app, result, nullptr)) continue;
          break;
        }
        if (q && q != static_cast<uint8_t>(FastOp::Get) && cs.size() > kPendingDepth &&
            pendable(app)) {
          if (startPending(l, mark, app, static_cast<FastOp>(q), result)) continue;
          break;
        }
        if (!q && app->recordFields == 2 && f->vkind == ValueKind::Native &&
            static_cast<const NativeFunValue*>(f)->fastOp == FastOp::Set && app->args.size() == 3 &&
            cs.size() > kPendingDepth) {
          if (startPair(l, mark, app, static_cast<const NativeFunValue*>(f), result)) continue;
          break;
        }
        result = q ? quickCall(app, static_cast<FastOp>(q), s.t) : callOther(f, app, s.t);
        break;
      }
      if (!l.top || !resume(l, mark, result)) break;
    }
  } catch (const UnpositionedRuntimeException& e) {
    // Errors that carry a position pass through without stopping here, and leave the entries
    // pushed above for the catching frame to drop (see PushCallStack).
    for (std::size_t i = cs.size(); i > base; --i) {
      const CallStackEntry& entry = cs.at(i - 1);
      if (!entry.repositions()) continue;
      cs.truncate(i);  // the entries of calls inside the branch are gone, as when nested
      raise<RuntimeException>(entry.pos, e.message(), e.file(), e.line());
    }
    cs.truncate(base);
    throw;
  }
  cs.truncate(base);
  tricks::Arena::release(mark);
  return result;
}

// Starts the arithmetic or "~" call app in tail position: true when the loop goes on with the
// call of a closure that one of the operands makes, the operation pending; else result holds
// the call's value.
bool ValueLayerEval::startPending(Loop& l, char* mark, const App* app, FastOp op, Value*& result) {
  Table* t = l.s.t;
  Value* a = nullptr;
  if (operand(l, mark, {nullptr, app, t, nullptr, nullptr, 0, op, false}, app->args[0], a)) {
    return true;
  }
  Value* b = nullptr;
  if (operand(l, mark, {nullptr, app, t, a, nullptr, 0, op, true}, app->args[1], b)) return true;
  result = quickOn(app, op, t, a, b);
  return false;
}

// The same for a table literal of two fields in tail position ({car: x, cdr: f(t)}), made
// as buildRecord makes it: the base, the first value, then the second, which may be a call
// that the loop goes on with.
bool ValueLayerEval::startPair(Loop& l, char* mark, const App* app, const NativeFunValue* nf,
                               Value*& result) {
  Table* t = l.s.t;
  const auto* inner = static_cast<const App*>(app->args[0]);
  Value* base = recordBase(inner, t);
  if (base && !base->isTable()) {
    result = recordByCalls(nf, app, t, base);
    return false;
  }
  Value* a = evalValue(inner->args[2], t, false);
  auto* table = static_cast<Table*>(base);
  Value* b = nullptr;
  if (operand(l, mark, {nullptr, app, t, a, table, 0, FastOp::Set, true}, app->args[2], b)) {
    return true;
  }
  result = pair(table, app, a, b);
  return false;
}

// A call of the closure uf with plain parameters in tail position, its last argument a call
// that may be of a closure: the frame and the other arguments as bindArguments makes them,
// then the last argument as an operand, and the loop goes on with the body of uf (now, or
// when the last argument's call returns).
void ValueLayerEval::startBind(Loop& l, char* mark, const App* app, const UserDefinedFunValue* uf) {
  Table* t = l.s.t;
  Table* frame = newFrame(uf);
  Parameter* const* p = uf->node->params.data();
  const std::size_t last = app->args.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    Value* v = evalValue(app->args[i], t, false);
    frame->bindNew(p[i]->name, layers::value(), v, layers::value());
  }
  Value* v = nullptr;
  if (operand(l, mark,
              {nullptr, app, t, const_cast<UserDefinedFunValue*>(uf), frame, 0, FastOp::None, true},
              app->args[last], v)) {
    return;
  }
  frame->bindNew(p[last]->name, layers::value(), v, layers::value());
  enterBody(l.s, app, uf, frame, l.floor(mark));
}

// The operand x of the pending operation k evaluated in k.t: false with its value in v, or
// true when it is a plain call of a closure, which the loop goes on with above a copy of k.
// The function is looked up, the arguments bound and the call entered as a nested
// evaluation of the operand would do them.
bool ValueLayerEval::operand(Loop& l, char* mark, const Pending& k, const AST* x, Value*& v) {
  if (x->kind == NodeKind::App) {
    const auto* call = static_cast<const App*>(x);
    if (!quickOf(call) && call->fun->kind == NodeKind::Var) {
      Value* f = lookupValue(static_cast<const Var*>(call->fun), k.t);
      noteQuick(call, f);
      if (f->vkind == ValueKind::UserFun) {
        const auto* uf = static_cast<const UserDefinedFunValue*>(f);
        const Fun* fn = uf->node;
        if (!call->caseInfo && fn->plainParams && fn->params.size() == call->args.size()) {
          if (void* mem = tricks::Arena::alloc(sizeof(Pending))) {
            auto* p = new (mem) Pending(k);
            p->below = l.top;
            p->depth = CallStack::current().size();
            l.top = p;
            enterBody(l.s, call, uf, bindArguments(uf, call, k.t), l.floor(mark));
            return true;
          }
        }
      }
      v = evalCallOf(call, k.t, f);
      return false;
    }
  }
  v = evalValue(x, k.t, false);
  return false;
}

// A value came to the end of the loop while operations are pending: the innermost takes it
// as its operand, after the call stack and the arena are put back where they were before
// that operand's call. true: the loop goes on with the call that the next operand makes, or
// with the body of a call whose last argument this was; false: result holds the value of
// the outermost operation.
bool ValueLayerEval::resume(Loop& l, char* mark, Value*& result) {
  while (l.top) {
    Pending k = *l.top;  // read before the release, which may poison the record
    CallStack::current().truncate(k.depth);
    tricks::Arena::release(reinterpret_cast<char*>(l.top));
    l.top = k.below;
    if (k.op == FastOp::None) {
      const auto* uf = static_cast<const UserDefinedFunValue*>(k.first);
      k.base->bindNew(uf->node->params.back()->name, layers::value(), result, layers::value());
      enterBody(l.s, k.app, uf, k.base, l.floor(mark));
      return true;
    }
    if (k.second) {
      result = k.op == FastOp::Set ? pair(k.base, k.app, k.first, result)
                                   : quickOn(k.app, k.op, k.t, k.first, result);
      continue;
    }
    Value* b = nullptr;
    k.first = result;
    k.second = true;
    if (operand(l, mark, k, k.app->args[1], b)) return true;
    result = quickOn(k.app, k.op, k.t, k.first, b);
  }
  return false;
}

// A call whose function f has been looked up, evaluated as evalNode does it. (evalNode keeps
// its own copy with the arithmetic in line: calling this from there cost a call a node.)
Value* ValueLayerEval::evalCallOf(const App* app, Table* t, Value* f) {
  if (f->vkind == ValueKind::Native && f != evaluator.ifNative) {
    const auto* nf = static_cast<const NativeFunValue*>(f);
    if (isArithmetic(nf) && app->args.size() == 2) return arithmeticCall(nf, app, t);
    if (nf->fastOp == FastOp::Get && app->args.size() == 2) return fieldOf(nf, app, t);
    return callNative(nf, app, t);
  }
  if (f == evaluator.ifNative && app->args.size() == 3 && app->args[1]->kind == NodeKind::Fun &&
      app->args[2]->kind == NodeKind::Fun) {
    return evalIf(app, t);
  }
  return exec(app, t, 0, f);
}

// A body's chain of bindings, each definition expanded against the bindings made before it,
// up to a case (which expands nothing, see caseUnexpanded) or the body's end, expanded too.
void ValueLayerEval::expandStep(Step& s) {
  while (s.n->kind == NodeKind::Let) {
    const auto* let = static_cast<const Let*>(s.n);
    if (let->caseInfo && caseUnexpanded(let, s.t)) return;
    const AST* def = let->vdef;
    if (def->macroFreeEpoch != gMacroEpoch) expandMacros(def, s.t, false);
    if (!s.inScope) s.t = loopScopeFor(let, s.t);
    Value* v = evalValue(def, s.t, false);
    s.t->set(let->name, let->layer != layers::empty() ? let->layer : valueLayer_, v);
    s.n = let->expr;
    s.inScope = true;
  }
  if (s.n->macroFreeEpoch != gMacroEpoch) expandMacros(s.n, s.t, s.inScope);
}

// A binding, or the bindings that start a case, which then goes on with its chosen clause.
// mark: where the arena stood when the loop began.
void ValueLayerEval::letStep(Step& s, char* mark) {
  const auto* let = static_cast<const Let*>(s.n);
  Table* t = s.t;
  if (let->caseInfo && caseUnexpanded(let, t)) return caseStep(s, mark);
  if (!s.inScope) t = loopScopeFor(let, t);
  Value* v = evalValue(let->vdef, t, false);
  t->set(let->name, let->layer != layers::empty() ? let->layer : valueLayer_, v);
  s = {let->expr, t, true, false};
}

// The calls that end the two steps above are the last thing they do, so that a recursion
// through the value a case matches keeps only the frame of the call that evaluates it.
void ValueLayerEval::caseStep(Step& s, char* mark) {
  const auto* let = static_cast<const Let*>(s.n);
  Table* t = s.t;
  bool local = s.inScope ? tricks::Arena::since(mark, t) : tricks::Arena::contains(t);
  if (local && caseShapeKnown(let) && caseDecidable(*let->caseInfo, t)) return startLocalCase(s);
  return boundCaseStep(s, local);
}

// A case whose clauses are bound as functions first (their closures may outlive the call);
// local: its scope may go on the arena.
void ValueLayerEval::boundCaseStep(Step& s, bool local) {
  const auto* let = static_cast<const Let*>(s.n);
  Value* v = nullptr;
  const UserDefinedFunValue* first = nullptr;
  Table* t = bindCase(let, s.t, s.inScope, local, v, first);
  if (CaseStart go = startBoundCase(let, v, first, t); go.body) {
    s = {go.body, go.table, false, true};
    return;
  }
  s = {let->caseInfo->start, t, true, false};
}

// What a call of the closure uf does before its arguments are bound, when it may do more
// than bind plain parameters: a case's clauses start in place (Went), a function with layered
// parameters is applied by the general rules (Done, result holds the value), or the call goes
// on as any other (Bind).
ValueLayerEval::CallStart ValueLayerEval::startCall(Step& s, const App* app,
                                                    const UserDefinedFunValue* uf, Value*& result) {
  if (app->caseInfo && gMacroEpoch == 1) {
    if (CaseStart go = startCase(app, uf); go.body) {
      s = {go.body, go.table, false, true};
      return CallStart::Went;
    }
  }
  const NodeList& args = app->args;
  const ParamList& ps = uf->node->params;
  if (ps.size() != args.size()) failArity(app->pos, ps.size(), args.size());
  if (!uf->node->plainParams && hasLayeredParams(ps)) {
    result = apply(const_cast<UserDefinedFunValue*>(uf), args, s.t, app->pos, labelOf(app->fun));
    return CallStart::Done;
  }
  return CallStart::Bind;
}

// The frame of a call of uf with the arguments of app evaluated in t. Kept small: a recursion
// through an argument (g(f(n - 1))) keeps one of these per level, beside the loop's frame.
Table* ValueLayerEval::bindArguments(const UserDefinedFunValue* uf, const App* app, Table* t) {
  Table* frame = newFrame(uf);
  if (!uf->node->plainParams) return bindRepeatable(frame, uf, app, t);
  // Pointers rather than indexes: what the loop keeps across each evaluation fits registers.
  Parameter* const* p = uf->node->params.data();
  Parameter* const* end = p + uf->node->params.size();
  AST* const* a = app->args.data();
  // The layer read afresh from memory after each evaluation, rather than kept in a register.
  for (; p != end; ++p, ++a) {
    Value* v = evalValue(*a, t, false);
    frame->bindNew((*p)->name, layers::value(), v, layers::value());
  }
  return frame;
}

// The call's entry, and the loop goes on with the body of uf in its frame. mark: where the
// arena stood when the loop began.
void ValueLayerEval::enterBody(Step& s, const App* app, const UserDefinedFunValue* uf, Table* frame,
                               char* mark) {
  // A call in tail position leaves nothing behind that can still be reached: what this
  // loop put on the arena before it goes, unless the callee or a table of its chain is
  // among it (a clause of a case here, or a scope on the heap made on a frame here).
  if (static_cast<void*>(frame) != mark && tricks::Arena::mark() != mark) {
    frame = dropBefore(mark, uf, frame);
  }
  enterCall(app->pos);
  CallStack::current().push(app->pos, labelOf(app->fun));
  s = {uf->node->funbody, frame, false, true};
}

// The same for parameters that may repeat a name: fun(x, x) binds the second over the first.
Table* ValueLayerEval::bindRepeatable(Table* frame, const UserDefinedFunValue* uf, const App* app,
                                      Table* t) {
  const ParamList& ps = uf->node->params;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    Value* v = evalValue(app->args[i], t, false);
    Symbol* name = ps[i]->name;
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated |= ps[j]->name == name;
    if (repeated) {
      frame->set(name, valueLayer_, v);
    } else {
      frame->bindNew(name, valueLayer_, v, valueLayer_);
    }
  }
  return frame;
}

// The built-in "if" with three arguments: the loop goes on with the chosen branch (true), or
// result holds the value of a native branch (false).
// cond: the condition when already evaluated.
bool ValueLayerEval::ifStep(Step& s, const App* app, Value*& result, Value* cond) {
  // A branch written as a function literal runs its body in the current table, as
  // invoking its closure would, without making the closure; a branch given as a value
  // (the pattern code's next clause) is invoked with its own definition table.
  const NodeList& args = app->args;
  Table* t = s.t;
  Value* c = cond ? cond : evalValue(args[0], t, false);
  Value* b1 = args[1]->kind == NodeKind::Fun ? nullptr : evalValue(args[1], t, false);
  Value* b2 = args[2]->kind == NodeKind::Fun ? nullptr : evalValue(args[2], t, false);
  enterCall(app->pos);
  CallStack::current().push(app->pos, labelOf(app->fun), true);
  if (!c->isInt() || (b1 && !b1->isFunction()) || (b2 && !b2->isFunction())) {
    failIf(app, c, b1, b2, t);
  }
  bool first = !static_cast<const IntValue*>(c)->data.isZero();
  Value* chosen = first ? b1 : b2;
  if (!chosen) {
    s = {static_cast<const Fun*>(args[first ? 1 : 2])->funbody, t, false, true};
    return true;
  }
  if (chosen->vkind == ValueKind::UserFun) {
    const auto* uf = static_cast<const UserDefinedFunValue*>(chosen);
    s = {uf->node->funbody, uf->table, false, true};
    return true;
  }
  auto* nf = static_cast<const FunValue*>(chosen);
  result = nf->invoke(layers::value(), nf->definitionContext(), nullptr);
  return false;
}

namespace {
// The built-ins that the tests of a case expression call, by name.
struct CaseBuiltin {
  Symbol* name;
  FastOp op;  // None: "if"
};
const CaseBuiltin* caseBuiltins() {
  static const CaseBuiltin table[] = {{sym("if"), FastOp::None},      {sym("&&"), FastOp::And},
                                      {sym("_istbl"), FastOp::IsTbl}, {sym(".?"), FastOp::Has},
                                      {sym("."), FastOp::Get},        {sym("=="), FastOp::Eq},
                                      {nullptr, FastOp::None}};
  return table;
}

// What the translated test of one pattern computes: at each step the value reached must be
// a table with the next field (in "@value"); then, for a constant, the value must equal it.
bool patternMatches(const CasePattern& p, Value* v, Value* constant) {
  for (Symbol* field : p.path) {
    if (!v->isTable()) return false;
    Value* r = nullptr;
    if (static_cast<const Table*>(v)->lookup(field, layers::value(), r) != Table::Lookup::Found) {
      return false;
    }
    v = r;
  }
  return !constant || v->equalsValue(constant);
}

// Room kept below the depth bound for the calls of "if" that the translated tests nest.
constexpr std::size_t kCaseTestDepth = 2 * 8 + 8;
}  // namespace

// Whether g is the built-in that the tests of a case mean by name.
bool ValueLayerEval::isCaseBuiltin(const Symbol* name, const Value* g) const {
  const CaseBuiltin* e = caseBuiltins();
  while (e->name && e->name != name) ++e;
  if (!e->name) return false;
  return e->op == FastOp::None ? g == evaluator.ifNative
                               : g->vkind == ValueKind::Native &&
                                     static_cast<const NativeFunValue*>(g)->fastOp == e->op;
}

// Every name the tests call is bound to the built-in of that name, and no binding around the
// case hides it.
bool ValueLayerEval::caseBuiltinsInPlace(const CaseInfo& info) {
  for (const Var* b : info.builtins) {
    if (!b->global) return false;
    Value* g = nullptr;
    if (globalTable()->lookupAt(b->name, layers::value(), g, b->site) != Table::Lookup::Found) {
      return false;
    }
    if (!isCaseBuiltin(b->name, g)) return false;
  }
  return true;
}

// The same, looked up from the table where the case starts: once a macro is bound, an
// expansion may have bound these names in a table around the case.
bool ValueLayerEval::caseBuiltinsFrom(const CaseInfo& info, const Table* from) const {
  for (const Var* b : info.builtins) {
    Value* g = nullptr;
    if (from->lookup(b->name, layers::value(), g) != Table::Lookup::Found || !g) return false;
    if (!isCaseBuiltin(b->name, g)) return false;
  }
  return true;
}

// The clauses of a case expression, decided without running their translated tests. The
// tests call only built-ins that cannot fail on what they are given and that have no effect
// (table tests, field reads, comparison with a literal), so when every name they call is the
// built-in and no macro can have changed the code, their answers are computed here directly.
// The call of the first clause and the "if" of every clause tried push their entries as
// before, and the chosen branch goes on in the caller's loop in the clause's table; the frame
// of the first clause's call, which holds nothing and which nothing here can see, is not
// made. Nothing has happened when this declines.
ValueLayerEval::CaseStart ValueLayerEval::startCase(const App* app,
                                                    const UserDefinedFunValue* first) {
  const CaseInfo& info = *app->caseInfo;
  if (!caseDecidable(info, first->table)) return {};
  if (first->node != info.clauses[0].fun) return {};
  // The closures of the clauses, as the branches of the calls of "if" find them.
  Table* scope = first->table;
  Value* v = nullptr;
  if (scope->lookup(info.scrutinee->name, valueLayer_, v) != Table::Lookup::Found || !v) {
    return {};
  }
  const std::size_t k = info.clauses.size();
  const UserDefinedFunValue* closures[16];
  closures[0] = first;
  for (std::size_t i = 0; i < k; ++i) {
    Value* next = nullptr;
    const Var* nv = info.clauses[i].next;
    if (closures[i]->table->lookup(nv->name, valueLayer_, next) != Table::Lookup::Found || !next ||
        next->vkind != ValueKind::UserFun) {
      return {};
    }
    const auto* c = static_cast<const UserDefinedFunValue*>(next);
    if (i + 1 < k ? c->node != info.clauses[i + 1].fun : c->node->funbody->kind != NodeKind::Die) {
      return {};
    }
    closures[i + 1] = c;
  }
  return chosen(info, closures, chooseClause(info, app, v, scope));
}

// Whether expanding the whole case from t, as its translation would be expanded one binding at
// a time, can find no macro: none is bound, or no name of the case is bound as one where it
// starts (its own bindings are fresh names in "@value", and a macro bound while it runs is
// bound in a table it cannot see).
bool ValueLayerEval::caseUnexpanded(const Let* let, const Table* t) {
  return gMacroEpoch == 1 || !mayExpand(let, t);
}

// What startCase checks before it looks at the clauses' functions; from: the table where the
// case starts (or one that adds only the case's own names to it).
bool ValueLayerEval::caseDecidable(const CaseInfo& info, const Table* from) {
  if (!info.usable || info.clauses.empty() || !info.scrutinee) return false;
  if (info.clauses.size() > 15) return false;
  if (CallStack::current().size() + info.clauses.size() + 1 + kCaseTestDepth >= kMaxCallDepth) {
    return false;
  }
  if (gMacroEpoch != 1) return caseBuiltinsFrom(info, from);
  if (info.checkedAt != gNativeRebinds || info.checkedIn != globalTable()) {
    if (!caseBuiltinsInPlace(info)) return false;
    info.checkedAt = gNativeRebinds;
    info.checkedIn = globalTable();
  }
  return true;
}

// The same for a case whose bindings bindCase has just made: its value v, and its functions
// in order from first. The translation's names reach exactly these (they are fresh, and were
// bound in this scope just now), so they are not looked up.
ValueLayerEval::CaseStart ValueLayerEval::startBoundCase(const Let* let, Value* v,
                                                         const UserDefinedFunValue* first,
                                                         Table* scope) {
  const CaseInfo& info = *let->caseInfo;
  if (!caseShapeKnown(let) || !caseDecidable(info, scope) || !v) return {};
  // The bindings come in the reverse order of the clauses: the failing function first.
  const std::size_t k = info.clauses.size();
  const UserDefinedFunValue* closures[16];
  for (std::size_t i = 0; i <= k; ++i) closures[i] = first + (k - i);
  return chosen(info, closures, chooseClause(info, info.start, v, scope));
}

// Whether the translation is the one bindCase and startBoundCase expect: the value's name is
// the one the tests read, then come the failing function and the clauses' functions from the
// last to the first, each bound under the name that its predecessor calls (the first clause's
// under the name the start calls, with no arguments).
bool ValueLayerEval::caseShapeKnown(const Let* let) {
  const CaseInfo& info = *let->caseInfo;
  if (info.shape >= 0) return info.shape;
  const std::size_t k = info.clauses.size();
  bool ok = k > 0 && info.scrutinee && info.scrutinee->name == let->name && info.start &&
            info.start->fun->kind == NodeKind::Var && info.start->args.empty();
  const AST* n = let->expr;
  for (std::size_t j = 0; ok && j <= k; ++j) {
    if (n->kind != NodeKind::Let) {
      ok = false;
      break;
    }
    const auto* l = static_cast<const Let*>(n);
    const std::size_t c = k - j;  // the clause bound here; k: the failing function
    const Symbol* caller =
        c == 0 ? static_cast<const Var*>(info.start->fun)->name : info.clauses[c - 1].next->name;
    ok = l->vdef->kind == NodeKind::Fun && l->name == caller &&
         (c < k ? l->vdef == info.clauses[c].fun
                : static_cast<const Fun*>(l->vdef)->funbody->kind == NodeKind::Die);
    n = l->expr;
  }
  ok = ok && n == info.start;
  info.shape = ok ? 1 : 0;
  return ok;
}

// Pushes the entries of the start's call and of each clause's "if" tried, and returns the
// index of the clause that applies (the number of clauses: none).
std::size_t ValueLayerEval::chooseClause(const CaseInfo& info, const App* app, Value* v,
                                         Table* scope) {
  CallStack& cs = CallStack::current();
  const std::size_t k = info.clauses.size();
  enterCall(app->pos);
  cs.push(app->pos, labelOf(app->fun));
  for (std::size_t i = 0; i < k; ++i) {
    const CaseClause& cl = info.clauses[i];
    enterCall(cl.test->pos);
    cs.push(cl.test->pos, labelOf(cl.test->fun), true);
    bool match = true;
    for (const CasePattern& p : cl.patterns) {
      Value* constant = p.constant ? evalValue(p.constant, scope, false) : nullptr;
      if (!patternMatches(p, v, constant)) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return k;
}

ValueLayerEval::CaseStart ValueLayerEval::chosen(const CaseInfo& info,
                                                 const UserDefinedFunValue* const* closures,
                                                 std::size_t i) {
  if (i < info.clauses.size()) return {info.clauses[i].then->funbody, closures[i]->table};
  return {closures[i]->node->funbody, closures[i]->table};  // no clause applies: it fails
}

// A case in a table of the arena (see staysLocal), when it can be decided here: nothing but
// the case's own code can see its bindings, so only the value matched is bound, and the
// functions of the clauses, which the decision replaces, are not made.
namespace {
// The room of a scope that holds a case's value and the chain of bindings that starts any of
// its bodies (the clauses' and the failing one's); 1 when that is more than a scope holds.
uint32_t mergedRoom(const Let* let) {
  const CaseInfo& info = *let->caseInfo;
  uint32_t most = 0;
  auto count = [&](const AST* body) {
    if (body->kind == NodeKind::Let)
      most = std::max(most, chainRoom(static_cast<const Let*>(body)));
  };
  for (const CaseClause& c : info.clauses) count(c.then->funbody);
  count(static_cast<const Fun*>(static_cast<const Let*>(let->expr)->vdef)->funbody);
  return 1 + most > Table::kMaxInline ? 1 : 1 + most;
}
}  // namespace

void ValueLayerEval::startLocalCase(Step& s) {
  const auto* let = static_cast<const Let*>(s.n);
  Table* scope = s.t;
  // The scope made here for the value also takes the bindings that start the chosen body,
  // instead of a scope of their own above it: nothing but that body (run in place, making no
  // closure and, with no macro bound, expanding nothing) ever sees either, and its lookups
  // find the same bindings. (Asked again after the value: evaluating it may bind a macro.)
  const CaseInfo& info = *let->caseInfo;
  if (!info.scopeRoom) info.scopeRoom = static_cast<uint8_t>(mergedRoom(let));
  if (!s.inScope) {
    uint32_t room = gMacroEpoch == 1 && info.scopeRoom > 1 ? info.scopeRoom : 1;
    void* mem = tricks::Arena::alloc(Table::sizeFor(room));
    scope = mem ? Table::createAt(mem, s.t, Table::Kind::LocalSet, room)
                : Table::create(s.t, Table::Kind::LocalSet, room);
  }
  return chooseLocal(s, scope, evalValue(let->vdef, scope, false));
}

// The rest of startLocalCase, once the value v is known: binds it in scope and goes on with
// the chosen body.
void ValueLayerEval::chooseLocal(Step& s, Table* scope, Value* v) {
  const auto* let = static_cast<const Let*>(s.n);
  scope->set(let->name, valueLayer_, v);
  const CaseInfo& info = *let->caseInfo;
  std::size_t i = chooseClause(info, info.start, v, scope);
  // The failing function is the first of the bindings after the value.
  const AST* body =
      i < info.clauses.size()
          ? info.clauses[i].then->funbody
          : static_cast<const Fun*>(static_cast<const Let*>(let->expr)->vdef)->funbody;
  // A case nested in such a scope (a case in a clause of a case) puts the bindings of its
  // chosen body there too while they fit: the scope is this loop's, on the arena, and only
  // code that cannot tell the difference sees it. A name bound again replaces the binding
  // that it shadows, which nothing reads any more.
  bool merge = gMacroEpoch == 1 && body->kind == NodeKind::Let;
  if (merge) {
    merge = s.inScope ? scope->hasRoomFor(chainRoom(static_cast<const Let*>(body)))
                      : info.scopeRoom > 1;
  }
  s = {body, scope, merge, true};
}

// Nothing can keep a frame of a call of f or a table made inside it once the call has
// returned (see staysLocal), while the conditions of that answer hold; they cannot change
// during the call. While no macro is bound, every "if" that the body calls as the built-in is
// the global one (no binder of the program encloses it), and the global table changes only
// between the statements of the program. Once a macro is bound, an expansion can bind names
// in tables around the body, so the "if" the body calls is looked up where the body starts;
// the body itself must hold no name that was ever bound as a macro, so that nothing in it is
// expanded (a macro bound during the call is bound in a table that the body cannot see).
bool ValueLayerEval::localFrameSlow(const Fun* f, Table* context) {
  if (gLayeredParams) return false;
  if (f->framesStayLocal < 0) f->framesStayLocal = staysLocal(f->funbody) ? 1 : 0;
  if (!f->framesStayLocal) return false;
  static Symbol* const ifName = sym("if");
  if (gMacroEpoch != 1) {
    if (f->funbody->macroFreeEpoch != gMacroEpoch) return false;
    Value* g = nullptr;
    return context->lookup(ifName, layers::value(), g) == Table::Lookup::Found &&
           g == evaluator.ifNative;
  }
  return ifInPlace();
}

bool ValueLayerEval::ifInPlaceSlow() {
  static Symbol* const ifName = sym("if");
  Value* g = nullptr;
  ifInPlace_ = globalTable()->lookup(ifName, layers::value(), g) == Table::Lookup::Found &&
               g == evaluator.ifNative;
  ifCheckedAt_ = gNativeRebinds;
  return ifInPlace_;
}

// The bindings that a case expression's translation starts with: the value matched, then a
// function per clause and one that fails. Bound as those bindings bind them (no macro can
// change the code: none is bound), with the scope and the functions made in one allocation.
// local: the scope and the functions may live on the arena (the scope is new on a table of
// the arena, or is itself one that the running evaluation made there).
Table* ValueLayerEval::bindCase(const Let* let, Table* t, bool inScope, bool local, Value*& value,
                                const UserDefinedFunValue*& first) {
  const uint32_t closures = static_cast<uint32_t>(let->caseInfo->clauses.size()) + 1;
  const uint32_t chain = closures + 1;  // the bindings, as a scope for them counts them
  std::size_t scopeBytes = inScope ? 0 : Table::sizeFor(chain);
  std::size_t bytes = scopeBytes + closures * sizeof(UserDefinedFunValue);
  char* mem = nullptr;
  if (local && chain <= Table::kMaxInline) mem = static_cast<char*>(tricks::Arena::alloc(bytes));
  if (!mem) mem = static_cast<char*>(tricks::allocSmall(bytes));
  Table* scope = inScope ? t : Table::createAt(mem, t, Table::Kind::LocalSet, chain);
  mem += scopeBytes;
  Symbol* valueLayer = valueLayer_;
  // The names are fresh: a new scope cannot hold them yet.
  auto bind = [&](Symbol* name, Value* v) {
    if (inScope) {
      scope->set(name, valueLayer, v);
    } else {
      scope->bindNew(name, valueLayer, v, valueLayer);
    }
  };
  value = evalValue(let->vdef, scope, false);
  bind(let->name, value);
  const Let* l = static_cast<const Let*>(let->expr);
  first = reinterpret_cast<const UserDefinedFunValue*>(mem);
  for (uint32_t i = 0; i < closures; ++i) {
    auto* f = new (mem + i * sizeof(UserDefinedFunValue))
        UserDefinedFunValue(static_cast<const Fun*>(l->vdef), scope, &evaluator);
    bind(l->name, f);
    if (i + 1 < closures) l = static_cast<const Let*>(l->expr);
  }
  return scope;
}

// The kind error of the built-in "if", raised by the native itself.
void ValueLayerEval::failIf(const App* app, Value* c, Value* b1, Value* b2, Table* t) {
  Value* argv[3] = {c, b1 ? b1 : createNewFunction(app, 1, t),
                    b2 ? b2 : createNewFunction(app, 2, t)};
  evaluator.ifNative->call(layers::value(), argv, app->pos);
  __builtin_unreachable();
}

// The built-in "if" with two function literals, in a position where its value is needed. A
// branch that is a name, a literal or a call of a native on such leaves runs here; its errors
// all carry positions, so the re-positioning that "if" does never applies. Other branches
// continue in the trampoline, which finds the entry of this "if" below its own.
Value* ValueLayerEval::evalIf(const App* app, Table* t) {
  const NodeList& args = app->args;
  Value* c = evalValue(args[0], t, false);
  CallStack& cs = CallStack::current();
  enterCall(app->pos);
  const std::size_t base = cs.size();
  cs.push(app->pos, labelOf(app->fun), true);
  if (!c->isInt()) {
    Value* argv[3] = {c, createNewFunction(app, 1, t), createNewFunction(app, 2, t)};
    evaluator.ifNative->call(layers::value(), argv, app->pos);  // raises the kind error
  }
  bool first = !static_cast<const IntValue*>(c)->data.isZero();
  const AST* body = static_cast<const Fun*>(args[first ? 1 : 2])->funbody;
  if (body->kind != NodeKind::Let && !mayExpand(body, t)) {
    if (body->kind != NodeKind::App && body->kind != NodeKind::Lay) {
      Value* r = evalValue(body, t, false);  // a name, a literal, a function literal, ...
      cs.truncate(base);
      return r;
    }
    if (body->kind == NodeKind::Lay) return exec(body, t, 0, nullptr, base);
    const auto* inner = static_cast<const App*>(body);
    bool leaves = inner->fun->kind == NodeKind::Var;
    for (const AST* a : inner->args) {
      leaves &= a->kind == NodeKind::Var || a->kind == NodeKind::Int || a->kind == NodeKind::Str;
    }
    if (leaves) {
      Value* g = lookupValue(static_cast<const Var*>(inner->fun), t);
      if (g->vkind == ValueKind::Native && g != evaluator.ifNative) {
        Value* r = callNative(static_cast<const NativeFunValue*>(g), inner, t);
        cs.truncate(base);
        return r;
      }
      return exec(body, t, 0, g, base);
    }
    return exec(body, t, 0, nullptr, base);
  }
  return exec(body, t, kExpand, nullptr, base);
}

// The frame of a call of uf, before its arguments are bound: on the arena when nothing can
// keep it (plain parameters, and room for them in the frame itself).
Table* ValueLayerEval::newFrame(const UserDefinedFunValue* uf) {
  const auto np = static_cast<uint32_t>(uf->node->params.size());
  if (np <= Table::kMaxInline && uf->node->plainParams && localFrame(uf->node, uf->table)) {
    if (void* mem = tricks::Arena::alloc(Table::sizeFor(np))) {
      return Table::createAt(mem, uf->table, Table::Kind::LocalSet, np);
    }
  }
  return Table::create(uf->table, Table::Kind::LocalSet, np);
}

// A call of anything but a closure or the built-in "if" with two literals.
Value* ValueLayerEval::callOther(Value* f, const App* n, Table* t) {
  if (f->vkind != ValueKind::Native) return apply(f, n->args, t, n->pos, labelOf(n->fun));
  const auto* nf = static_cast<const NativeFunValue*>(f);
  if (isArithmetic(nf) && n->args.size() == 2) return arithmeticCall(nf, n, t);
  if (nf->fastOp == FastOp::Get && n->args.size() == 2) return fieldOf(nf, n, t);
  return callNative(nf, n, t);
}

// Out of line with a frame of its own that holds only what the second operand's evaluation
// must keep: a recursion through an operand (n + f(n - 1)) keeps one of these per level.
Value* ValueLayerEval::arithmeticCall(const NativeFunValue* nf, const App* n, Table* t) {
  Value* a = evalValue(n->args[0], t, false);
  Value* b = evalValue(n->args[1], t, false);
  return arithmeticOn(nf, n, a, b);
}

Value* ValueLayerEval::arithmeticOn(const NativeFunValue* nf, const App* n, Value* a, Value* b) {
  if (Value* r = onSmallIntegers(nf->fastOp, a, b)) return r;
  return finishNative(nf, n, a, b, nullptr);
}

// Arithmetic and comparison on small integers, the commonest calls of all, in line. The
// natives take two arguments; a call with another number of them takes callNative.
Value* ValueLayerEval::arithmetic(const NativeFunValue* nf, const App* n, Table* t) {
  Value* a = evalValue(n->args[0], t, false);
  Value* b = evalValue(n->args[1], t, false);
  if (Value* r = onSmallIntegers(nf->fastOp, a, b)) return r;
  return finishNative(nf, n, a, b, nullptr);
}

// Kept small: a recursion through the argument of a native (n + f(n - 1), {car: x, cdr:
// f(t)}) holds one frame of this per level on the native stack.
Value* ValueLayerEval::callNative(const NativeFunValue* nf, const App* n, Table* t) {
  const NodeList& args = n->args;
  std::size_t arity = nf->arity();
  if (arity != args.size()) {
    VELMOR_FAIL(RuntimeException, n->pos, arityMessage(arity, args.size()));
  }
  if (isArithmetic(nf)) return arithmeticCall(nf, n, t);
  if (n->recordFields > 1 && nf->fastOp == FastOp::Set) return buildRecord(nf, n, t);
  // The arguments are held in registers while the later ones are evaluated; the array the
  // native takes is made only once all are there.
  Value* a = arity > 0 ? evalValue(args[0], t, false) : nullptr;
  Value* b = arity > 1 ? evalValue(args[1], t, false) : nullptr;
  Value* c = arity > 2 ? evalValue(args[2], t, false) : nullptr;
  return finishNative(nf, n, a, b, c);
}

// The field of a table (the bindings of a case read the parts they match this way), found in
// line; everything else, the errors included, as callNative and the native do it.
Value* ValueLayerEval::fieldOf(const NativeFunValue* nf, const App* n, Table* t) {
  Value* a = evalValue(n->args[0], t, false);
  Value* b = evalValue(n->args[1], t, false);
  if (a->isTable() && b->isStr()) {
    if (Symbol* name = static_cast<const StrValue*>(b)->findSymbol()) {
      Value* r = nullptr;
      if (static_cast<const Table*>(a)->lookup(name, valueLayer_, r) == Table::Lookup::Found) {
        return r;
      }
    }
  }
  return finishNative(nf, n, a, b, nullptr);
}

// A table literal of several fields: the nested calls of ".=" evaluate the base, then each
// field's value in order, and extend the table by one field each. When the base is a table
// those calls cannot fail and do nothing else, so the values are evaluated in that order and
// the tables made together. (The inner calls name ".=" where the outer one does, so they
// find the same native.) A base that is not a table takes the calls, and fails as they do.
Value* ValueLayerEval::buildRecord(const NativeFunValue* nf, const App* n, Table* t) {
  if (n->recordFields != 2) return buildRecordN(nf, n, t);
  // Two fields, the commonest literal ({car: h, cdr: t}): only the first value is held while
  // the second is evaluated, which may recurse deeply.
  const auto* inner = static_cast<const App*>(n->args[0]);
  Value* base = recordBase(inner, t);
  if (base && !base->isTable()) return recordByCalls(nf, n, t, base);
  Value* a = evalValue(inner->args[2], t, false);
  Value* b = evalValue(n->args[2], t, false);
  return pair(static_cast<Table*>(base), n, a, b);
}

// The tables of a two-field literal, out of line so that buildRecord, which each level of a
// recursion through the second field keeps on the native stack, holds no arrays.
Table* ValueLayerEval::pair(Table* base, const App* n, Value* a, Value* b) {
  Symbol* names[2] = {fieldName(static_cast<const App*>(n->args[0])), fieldName(n)};
  Value* values[2] = {a, b};
  return Table::record(base, names, values, 2, &n->fieldNames);
}

// The base of a literal whose innermost extension is inner: nullptr for {} (the built-in),
// whose table the literal makes itself; otherwise the base evaluated.
Value* ValueLayerEval::recordBase(const App* inner, Table* t) {
  const AST* baseNode = inner->args[0];
  if (baseNode->kind == NodeKind::App) {
    const auto* b = static_cast<const App*>(baseNode);
    if (b->args.empty() && b->fun->kind == NodeKind::Var) {
      Value* g = lookupValue(static_cast<const Var*>(b->fun), t);
      if (g->vkind == ValueKind::Native &&
          static_cast<const NativeFunValue*>(g)->fastOp == FastOp::Empty) {
        return nullptr;
      }
    }
  }
  return evalValue(baseNode, t, false);
}

// The key of one field of a literal: the parser, the only maker of nodes marked as literals,
// writes each key as a string literal.
Symbol* ValueLayerEval::fieldName(const App* extension) {
  assert(extension->args[1]->kind == NodeKind::Str);
  const auto* key = static_cast<const Str*>(extension->args[1]);
  return static_cast<const StrValue*>(ValueLayerEval::evalStr(key, nullptr, false))->symbol();
}

// A base that is not a table: the calls of ".=", innermost first, as written (the first one
// fails on it).
Value* ValueLayerEval::recordByCalls(const NativeFunValue* nf, const App* n, Table* t,
                                     Value* base) {
  const unsigned k = n->recordFields;
  for (unsigned i = 0; i < k; ++i) {
    const App* app = n;
    for (unsigned d = i + 1; d < k; ++d) app = static_cast<const App*>(app->args[0]);
    Value* key = evalValue(app->args[1], t, false);
    base = finishNative(nf, app, base, key, evalValue(app->args[2], t, false));
  }
  return base;
}

Value* ValueLayerEval::buildRecordN(const NativeFunValue* nf, const App* n, Table* t) {
  const unsigned k = n->recordFields;
  const App* apps[8];
  apps[k - 1] = n;
  for (unsigned i = k - 1; i > 0; --i) apps[i - 1] = static_cast<const App*>(apps[i]->args[0]);
  Value* base = recordBase(apps[0], t);
  if (base && !base->isTable()) return recordByCalls(nf, n, t, base);
  Value* values[8];
  Symbol* names[8];
  for (unsigned i = 0; i < k; ++i) {
    names[i] = fieldName(apps[i]);
    values[i] = evalValue(apps[i]->args[2], t, false);
  }
  return Table::record(static_cast<Table*>(base), names, values, k, &n->fieldNames);
}

Value* ValueLayerEval::finishNative(const NativeFunValue* nf, const App* n, Value* a, Value* b,
                                    Value* c) {
  Value* argv[3] = {a, b, c};
  if (nf->fastOp != FastOp::None) {
    if (Value* r = fastResult(nf->fastOp, argv)) return r;
  }
  return invokeNative(nf, n, argv);
}

// The call itself, out of the way of the evaluation of the arguments.
Value* ValueLayerEval::invokeNative(const NativeFunValue* nf, const App* n, Value* const* argv) {
  enterCall(n->pos);
  PushCallStack guard(n->pos, labelOf(n->fun));
  return nf->call(layers::value(), argv, n->pos);
}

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
  Value* v = nullptr;
  Symbol* l = role == Role::Value ? layers::value() : layerId();
  if (t->lookup(n->name, l, v) == Table::Lookup::Found) return v;
  return t->get(n->name, l, n->pos);  // raises the lookup error
}

Value* ValueLayerEval::evalLay(const Lay* n, Table* t, bool) {
  return evaluator.strategyFor(n->layer)->evalExpr(n->expr, t, false);
}

Value* ValueLayerEval::evalLet(const Let* n, Table* t, bool inScope) {
  if (!inScope) t = scopeFor(n, t);
  Value* v = eval(n->vdef, t, false);
  Symbol* l =
      n->layer != layers::empty() ? n->layer : (role == Role::Value ? layers::value() : layerId());
  t->set(n->name, l, v);
  return eval(n->expr, t, true);
}

Value* ValueLayerEval::evalApp(const App* n, Table* t, bool) {
  if (role == Role::Value) return evalValue(n, t, false);
  Value* f = eval(n->fun, t, false);
  return apply(f, n->args, t, n->pos, labelOf(n->fun));
}

// Only for the kind error of "if": the native raises it before it could call what it was
// given, so these may close over a table of the arena.
UserDefinedFunValue* ValueLayerEval::createNewFunction(const App* n, std::size_t i, Table* t) {
  return make<UserDefinedFunValue>(static_cast<const Fun*>(n->args[i]), t, &evaluator);
}

Value* ValueLayerEval::evalFun(const Fun* n, Table* t, bool) {
  return evaluator.createNewFunction(n, t);
}

Value* ValueLayerEval::expandMacros(const AST*& n, Table* t, bool inScope) {
  if (!mayExpand(n, t)) return nullptr;
  Value* x = evaluator.rawStrategy()->dispatch(n, t, inScope);
  if (x) n = tableToTree(x, n->pos);
  return x;
}

Value* ValueLayerEval::evalBody(const AST* n, Table* t, bool inScope) {
  if (role == Role::Value) return exec(n, t, (inScope ? kInScope : 0) | kExpand);
  // A chain of bindings is expanded and run one binding at a time, in a loop, so that each
  // definition is expanded against the bindings made before it.
  while (n->kind == NodeKind::Let) {
    const auto* let = static_cast<const Let*>(n);
    const AST* def = let->vdef;
    if (def->macroFreeEpoch != gMacroEpoch) expandMacros(def, t, false);
    if (!inScope) t = scopeFor(let, t);
    Value* v = eval(def, t, false);
    Symbol* l = let->layer != layers::empty() ? let->layer
                                              : (role == Role::Value ? layers::value() : layerId());
    t->set(let->name, l, v);
    n = let->expr;
    inScope = true;
  }
  if (n->macroFreeEpoch != gMacroEpoch) expandMacros(n, t, inScope);
  return eval(n, t, inScope);
}

// ---- compiled bodies -----------------------------------------------------------------------

// A body qualifies when, run in the value layer while no macro is bound, nothing in it can see
// or keep the tables a call would make: names, literals, bindings in the value layer, calls
// (table literals among them), and the built-in "if" with two literal branches without
// parameters (found under its global name). No function literal, no change of layer, no
// case. Its calls then make no frame or scope at all: what the tables would hold lives in slots,
// and a name is found where the tables would have found it (a parameter or binding of the body,
// else the global table for a name no binder around binds, else the function's definition table,
// which the frame's chain reaches for every other name). Compiled bodies run only while no
// macro is bound, no parameter names a layer and the global "if" is the built-in
// (directAllowed): nothing they evaluate can then make a closure over their tables, so what
// they do not cover themselves -- a callee of another kind, a deep call stack -- can go on in
// exec over tables made from the slots as the tree-walker would have had them (tableOf),
// lookups there finding what they would have found.
namespace {
constexpr unsigned kDirectSlots = 16;   // parameters and bindings
constexpr unsigned kDirectDepth = 40;   // nesting of the compiled tree (it runs recursively)
constexpr unsigned kDirectNodes = 400;  // so that compiling stays cheap

class DirectCompiler {
 public:
  explicit DirectCompiler(const Fun* fn) {
    for (const Parameter* p : fn->params) names_.push_back({p->name, slots_++});
  }
  const DirectFun* compile(const Fun* fn) {
    if (!fn->plainParams || fn->params.size() > kDirectSlots) return nullptr;
    const DirectCode* body = expr(fn->funbody, 0, false);
    if (!body) return nullptr;
    auto** calls = static_cast<const DirectCode**>(
        tricks::allocCollected((calls_.size() + 1) * sizeof(DirectCode*)));
    std::copy(calls_.begin(), calls_.end(), calls);
    return make<DirectFun>(
        DirectFun{body, static_cast<uint8_t>(slots_), static_cast<uint16_t>(calls_.size()), calls});
  }

 private:
  struct Name {
    Symbol* name;
    unsigned slot;
  };
  DirectCode* node(DirectOp op, const AST* n) {
    auto* c = make<DirectCode>();
    c->op = op;
    c->node = n;
    return c;
  }
  const DirectCode* expr(const AST* n, unsigned depth, bool inScope) {
    if (depth > kDirectDepth || ++count_ > kDirectNodes) return nullptr;
    switch (n->kind) {
      case NodeKind::Int:
      case NodeKind::Str: {
        // The literal's value made once, shared with the tree-walker's.
        DirectCode* c = node(DirectOp::Const, n);
        if (n->kind == NodeKind::Int) {
          const auto* i = static_cast<const Int*>(n);
          if (!i->cached) i->cached = IntValue::of(i->data);
          c->value = i->cached;
        } else {
          const auto* s = static_cast<const Str*>(n);
          if (!s->cached) s->cached = StrValue::make({s->data.data(), s->data.size()});
          c->value = s->cached;
        }
        return c;
      }
      case NodeKind::Var: {
        const auto* v = static_cast<const Var*>(n);
        for (std::size_t i = names_.size(); i > 0; --i) {
          if (names_[i - 1].name == v->name) {
            DirectCode* c = node(DirectOp::Slot, n);
            c->slot = static_cast<uint8_t>(names_[i - 1].slot);
            return c;
          }
        }
        return node(v->global ? DirectOp::Global : DirectOp::Outer, n);
      }
      case NodeKind::Let: {
        const auto* let = static_cast<const Let*>(n);
        if (let->layer != layers::empty() || let->caseInfo || slots_ >= kDirectSlots)
          return nullptr;
        const DirectCode* def = expr(let->vdef, depth + 1, false);
        if (!def) return nullptr;
        DirectCode* c = node(DirectOp::Let, n);
        c->a = def;
        c->slot = static_cast<uint8_t>(slots_);
        const DirectScope* saved = env_;
        env_ = make<DirectScope>(DirectScope{env_, let, c->slot, !inScope});
        names_.push_back({let->name, slots_++});
        c->b = expr(let->expr, depth + 1, true);
        names_.pop_back();
        env_ = saved;
        return c->b ? c : nullptr;
      }
      case NodeKind::App:
        return call(static_cast<const App*>(n), depth, inScope);
      case NodeKind::Die:
      case NodeKind::Lay:
      case NodeKind::Fun:
        return nullptr;
    }
    return nullptr;
  }
  const DirectCode* call(const App* app, unsigned depth, bool inScope) {
    if (app->caseInfo || app->args.size() > kDirectSlots) return nullptr;
    if (app->recordFields > 1) return record(app, depth, inScope);
    const NodeList& args = app->args;
    if (isBuiltinIfCall(app) && args[1]->kind == NodeKind::Fun && args[2]->kind == NodeKind::Fun) {
      const auto* f1 = static_cast<const Fun*>(args[1]);
      const auto* f2 = static_cast<const Fun*>(args[2]);
      if (!f1->params.empty() || !f2->params.empty()) return nullptr;
      DirectCode* c = node(DirectOp::If, app);
      c->label = labelOf(app->fun);
      c->inScope = inScope;
      c->env = env_;
      c->a = expr(args[0], depth + 1, false);
      c->b = c->a ? expr(f1->funbody, depth + 1, false) : nullptr;
      c->c = c->b ? expr(f2->funbody, depth + 1, false) : nullptr;
      return c->c ? c : nullptr;
    }
    DirectCode* c = node(DirectOp::Call, app);
    c->label = labelOf(app->fun);
    c->inScope = inScope;
    c->env = env_;
    c->argc = static_cast<uint8_t>(args.size());
    c->a = expr(app->fun, depth + 1, false);
    auto** codes = static_cast<const DirectCode**>(
        tricks::allocCollected((args.size() + 1) * sizeof(DirectCode*)));
    for (std::size_t i = 0; i < args.size(); ++i) {
      codes[i] = expr(args[i], depth + 1, false);
      if (!codes[i]) return nullptr;
    }
    c->args = codes;
    c->leaves =
        args.size() == 2 && codes[0]->op <= DirectOp::Const && codes[1]->op <= DirectOp::Const;
    if (c->leaves) {
      leafShape(c, codes[0], codes[1]);
    } else if (args.size() == 2) {
      c->shape = DirectCode::kOther;
      if (smallInt(codes[1], c->small)) {
        c->shape = DirectCode::kSlotInt;
      } else if (smallInt(codes[0], c->small)) {
        c->shape = DirectCode::kIntSlot;
      }
    }
    if (!c->a) return nullptr;
    if (c->a->op == DirectOp::Global) calls_.push_back(c);
    if (std::all_of(codes, codes + args.size(),
                    [](const DirectCode* x) { return x->op == DirectOp::Slot; })) {
      auto* from = reinterpret_cast<uint8_t*>(tricks::allocAtomic(args.size() + 1));
      for (std::size_t i = 0; i < args.size(); ++i) from[i] = codes[i]->slot;
      c->argSlots = from;
    }
    return c;
  }

  static bool smallInt(const DirectCode* k, int64_t& out) {
    return k->op == DirectOp::Const && smallOf(k->value, out);
  }
  // How the two operands of a call with leaves are read (DirectCode::shape).
  static void leafShape(DirectCode* c, const DirectCode* x, const DirectCode* y) {
    c->shape = DirectCode::kOther;
    if (x->op == DirectOp::Slot && y->op == DirectOp::Slot) {
      c->shape = DirectCode::kSlots;
      c->slot = x->slot;
      c->slotB = y->slot;
    } else if (x->op == DirectOp::Slot && smallInt(y, c->small)) {
      c->shape = DirectCode::kSlotInt;
      c->slot = x->slot;
    } else if (y->op == DirectOp::Slot && smallInt(x, c->small)) {
      c->shape = DirectCode::kIntSlot;
      c->slot = y->slot;
    }
  }

  // A table literal of several fields: its base, then the value of each field in order.
  const DirectCode* record(const App* app, unsigned depth, bool inScope) {
    const unsigned k = app->recordFields;
    const App* apps[8];
    apps[k - 1] = app;
    for (unsigned i = k - 1; i > 0; --i) apps[i - 1] = static_cast<const App*>(apps[i]->args[0]);
    DirectCode* c = node(DirectOp::Record, app);
    c->inScope = inScope;
    c->env = env_;
    c->argc = static_cast<uint8_t>(k);
    c->b = expr(app->fun, depth + 1, false);
    c->a = c->b ? expr(apps[0]->args[0], depth + 1, false) : nullptr;
    if (!c->a) return nullptr;
    auto** codes = static_cast<const DirectCode**>(tricks::allocCollected(k * sizeof(DirectCode*)));
    for (unsigned i = 0; i < k; ++i) {
      codes[i] = expr(apps[i]->args[2], depth + 1, false);
      if (!codes[i]) return nullptr;
    }
    c->args = codes;
    return c;
  }

  GcVector<Name> names_;               // in scope, innermost last
  GcVector<const DirectCode*> calls_;  // of global names
  const DirectScope* env_ = nullptr;
  unsigned slots_ = 0;
  unsigned count_ = 0;
};
}  // namespace

void ValueLayerEval::compileDirect(const Fun* fn) {
  fn->direct = DirectCompiler(fn).compile(fn);
  fn->directState = 1;
}

// A call of the closure uf from the tree-walker, its body compiled: the arguments in t, then
// the call as exec would enter it.
Value* ValueLayerEval::enterDirect(const App* app, const UserDefinedFunValue* uf,
                                   const DirectFun* df, Table* t) {
  Value* slots[kDirectSlots];
  for (std::size_t i = 0; i < app->args.size(); ++i) slots[i] = evalValue(app->args[i], t, false);
  return bodyDirect(app, labelOf(app->fun), uf, df, slots);
}

// The compiled body of the closure f that the call c in tail position may go on with in the
// loop of bodyDirect, or nullptr.
const DirectFun* ValueLayerEval::tailDirect(const DirectCode* c, const Value* f) {
  if (f->vkind != ValueKind::UserFun) return nullptr;
  const Fun* fn = static_cast<const UserDefinedFunValue*>(f)->node;
  if (!fn->plainParams || fn->params.size() != c->argc) return nullptr;
  if (fn->directState == 0) [[unlikely]]
    compileDirect(fn);
  return fn->direct && directStillAllowed() ? fn->direct : nullptr;
}

// The body of uf run as exec runs a body. The call's entry is pushed as enterBody pushes it;
// a binding, the chosen branch of "if" and a call of a compiled closure in tail position go
// on in this loop (slots, which hold kDirectSlots values, then hold the callee's arguments),
// so that a loop of tail calls keeps neither native frames nor the values of its earlier
// rounds. Once the call stack is deep, an arithmetic or "~" call in tail position whose one
// operand calls a compiled closure and whose other is a slot or a literal goes on with that
// call too, the operation pending on the arena (pendDirect), as exec's pending operations do.
// Every entry pushed is popped when the loop ends, and an error without position is raised
// again at the innermost "if" whose branch it leaves, as in exec.
Value* ValueLayerEval::bodyDirect(const App* app, Symbol* label, const UserDefinedFunValue* uf,
                                  const DirectFun* df, Value** slots) {
  static_assert(kPendingDepth < kMaxCallDepth);
  enterShallowCall(app->pos);  // every caller found the call stack at most kPendingDepth deep
  CallStack& cs = CallStack::current();
  const std::size_t depth = cs.size();
  cs.push(app->pos, label);
  resolvedDirect(df);
  DirectFrame fr{slots, uf};
  const DirectCode* c = df->body;
  DirectPending* top = nullptr;
  Value* r = nullptr;
  try {
    for (;;) {
      if (c->op == DirectOp::Let) {
        slots[c->slot] = runDirect(c->a, fr);
        c = c->b;
        continue;
      }
      if (c->op == DirectOp::If) {
        c = chooseDirect<true>(c, fr);
        continue;
      }
      if (c->op == DirectOp::Call) {
        const auto* call = static_cast<const App*>(c->node);
        Value* f = c->a->op == DirectOp::Global ? globalValue(static_cast<const Var*>(c->a->node))
                                                : runDirect(c->a, fr);
        noteQuick(call, f);
        if (const DirectFun* next = tailDirect(c, f)) {
          Value* args[kDirectSlots];
          argumentsDirect(c, fr, args);
          std::copy(args, args + c->argc, slots);
          std::fill(slots + c->argc, slots + kDirectSlots, nullptr);
          enterCall(call->pos);
          cs.push(call->pos, c->label);
          resolvedDirect(next);
          fr.uf = static_cast<const UserDefinedFunValue*>(f);
          c = next->body;
          continue;
        }
        r = callDirectWith(c, fr, f);
        break;
      }
      if ((c->op == DirectOp::Quick || c->op == DirectOp::Leaf) && cs.size() > kPendingDepth) {
        uint8_t q = c->q;
        if (q && q != static_cast<uint8_t>(FastOp::Get) && pendDirect(c, fr, top, q)) continue;
      }
      r = runDirect(c, fr);
      break;
    }
    while (top) {
      DirectPending k = *top;  // read before the release, which may poison the record
      cs.truncate(k.depth);
      tricks::Arena::release(reinterpret_cast<char*>(top));
      top = k.below;
      r = k.second ? quickOn(k.app, k.op, globals_, k.other, r)
                   : quickOn(k.app, k.op, globals_, r, k.other);
    }
  } catch (const UnpositionedRuntimeException& e) {
    for (std::size_t i = cs.size(); i > depth; --i) {
      const CallStackEntry& entry = cs.at(i - 1);
      if (!entry.repositions()) continue;
      cs.truncate(i);
      raise<RuntimeException>(entry.pos, e.message(), e.file(), e.line());
    }
    cs.truncate(depth);
    throw;
  }
  cs.truncate(depth);
  return r;
}

// The remembered built-in c (op q) in tail position in the loop of bodyDirect: true when one
// operand is a call of a compiled closure, found by a name, and the other a slot or a
// literal; the other operand's value is then kept in a record on the arena above top, the
// callee's arguments go into the slots and c becomes its body. The other operand is read
// before the call even when it comes second: reading a slot or a literal does nothing else.
bool ValueLayerEval::pendDirect(const DirectCode*& c, DirectFrame& fr, DirectPending*& top,
                                uint8_t q) {
  const DirectCode* x = c->args[0];
  const DirectCode* y = c->args[1];
  const bool second = x->op <= DirectOp::Const;
  const DirectCode* call = second ? y : x;
  const DirectCode* other = second ? x : y;
  if (call->op != DirectOp::Call || other->op > DirectOp::Const || call->a->op > DirectOp::Outer) {
    return false;
  }
  const auto* callApp = static_cast<const App*>(call->node);
  Value* f = runDirect(call->a, fr);
  noteQuick(callApp, f);
  const DirectFun* next = tailDirect(call, f);
  if (!next) return false;  // looked up again where the call is made: nothing was done
  auto* k = static_cast<DirectPending*>(tricks::Arena::alloc(sizeof(DirectPending)));
  if (!k) return false;
  CallStack& cs = CallStack::current();
  Value* v = other->op == DirectOp::Slot ? fr.slots[other->slot] : other->value;
  *k = {top, static_cast<const App*>(c->node), v, cs.size(), static_cast<FastOp>(q), second};
  top = k;
  Value* args[kDirectSlots];
  argumentsDirect(call, fr, args);
  std::copy(args, args + call->argc, fr.slots);
  std::fill(fr.slots + call->argc, fr.slots + kDirectSlots, nullptr);
  enterCall(callApp->pos);
  cs.push(callApp->pos, call->label);
  resolvedDirect(next);
  fr.uf = static_cast<const UserDefinedFunValue*>(f);
  c = next->body;
  return true;
}

// Names found in tables, and bindings.
Value* ValueLayerEval::runDirectNode(const DirectCode* c, const DirectFrame& fr) {
  switch (c->op) {
    case DirectOp::Global:
      return globalValue(static_cast<const Var*>(c->node));
    case DirectOp::Outer:
      return lookupValue(static_cast<const Var*>(c->node), fr.uf->table);
    case DirectOp::Let:
      fr.slots[c->slot] = runDirect(c->a, fr);
      return runDirect(c->b, fr);
    case DirectOp::Record:
      return recordDirect(c, fr);
    default:
      return runDirect(c, fr);
  }
}

// A call of a remembered built-in (quickOf), as evalNode makes it.
Value* ValueLayerEval::quickDirect(const DirectCode* c, const DirectFrame& fr, uint8_t q) {
  const auto* app = static_cast<const App*>(c->node);
  Value* a = runDirect(c->args[0], fr);
  Value* b = runDirect(c->args[1], fr);
  auto op = static_cast<FastOp>(q);
  if (op <= FastOp::Ne) {
    if (Value* r = onSmallIntegers(op, a, b)) return r;
    return quickNative(app, globals_, a, b);
  }
  return quickOther(app, op, globals_, a, b);
}

// With a literal operand, only the other is evaluated (reading a literal does nothing else).
template <FastOp op, uint8_t shape>
Value* ValueLayerEval::arithDirect(ValueLayerEval& e, const DirectCode* c, const DirectFrame& fr) {
  static_assert(shape == DirectCode::kSlotInt || shape == DirectCode::kIntSlot);
  constexpr unsigned k = shape == DirectCode::kSlotInt ? 0 : 1;  // the argument evaluated
  const DirectCode* a = c->args[k];
  int64_t x;
  Value* v;
  if (a->op == DirectOp::Leaf && a->leafInt(a, fr, x)) {
    // Its value is made only if the native needs it: reading it is all it does.
    int64_t r;
    if (shape == DirectCode::kSlotInt ? smallResult(op, x, c->small, r)
                                      : smallResult(op, c->small, x, r)) {
      return boxed(op, r);
    }
    v = IntValue::of(x);
  } else {
    v = e.runDirect(a, fr);
    if (smallOf(v, x)) {
      Value* r = shape == DirectCode::kSlotInt ? smallArithmetic(op, x, c->small)
                                               : smallArithmetic(op, c->small, x);
      if (r) return r;
    }
  }
  Value* literal = c->args[1 - k]->value;
  const auto* app = static_cast<const App*>(c->node);
  return k == 0 ? e.quickNative(app, e.globals_, v, literal)
                : e.quickNative(app, e.globals_, literal, v);
}

// (a ~ b) ~ d: the three texts copied once into the result, when all three are flat (a
// string or a small integer); "~" of two flat values has no effect but its result, so it
// can wait for d. Otherwise each "~" is made where it would have been.
Value* ValueLayerEval::concatDirect(ValueLayerEval& e, const DirectCode* c, const DirectFrame& fr) {
  const DirectCode* inner = c->args[0];
  const auto* outerApp = static_cast<const App*>(c->node);
  const auto* innerApp = static_cast<const App*>(inner->node);
  Value* a = e.runDirect(inner->args[0], fr);
  Value* b = e.runDirect(inner->args[1], fr);
  char bufA[24];
  char bufB[24];
  char bufD[24];
  std::string_view parts[3];
  auto flat = [](const Value* v, char* buf, std::string_view& out) {
    return (v->isStr() || v->isInt()) && flatText(v, buf, out);
  };
  if (!flat(a, bufA, parts[0]) || !flat(b, bufB, parts[1])) {
    Value* ab = e.quickOther(innerApp, FastOp::Concat, e.globals_, a, b);
    return e.quickOther(outerApp, FastOp::Concat, e.globals_, ab, e.runDirect(c->args[1], fr));
  }
  Value* d = e.runDirect(c->args[1], fr);
  if (!flat(d, bufD, parts[2])) {
    return e.quickOther(outerApp, FastOp::Concat, e.globals_, joined(parts, 2), d);
  }
  return joined(parts, 3);
}

Value* ValueLayerEval::anyQuickDirect(ValueLayerEval& e, const DirectCode* c,
                                      const DirectFrame& fr) {
  return e.quickDirect(c, fr, c->q);
}

namespace {
using QuickFn = Value* (*)(ValueLayerEval&, const DirectCode*, const DirectFrame&);
}

auto ValueLayerEval::quickFnFor(uint8_t q, uint8_t shape) -> QuickFn {
#define VELMOR_ARITH(OP)                                                                    \
  case FastOp::OP:                                                                          \
    return shape == DirectCode::kSlotInt   ? &arithDirect<FastOp::OP, DirectCode::kSlotInt> \
           : shape == DirectCode::kIntSlot ? &arithDirect<FastOp::OP, DirectCode::kIntSlot> \
                                           : &anyQuickDirect;
  switch (static_cast<FastOp>(q)) {
    VELMOR_ARITH(Add)
    VELMOR_ARITH(Sub)
    VELMOR_ARITH(Mul)
    VELMOR_ARITH(Div)
    VELMOR_ARITH(Mod)
    VELMOR_ARITH(Lt)
    VELMOR_ARITH(Gt)
    VELMOR_ARITH(Le)
    VELMOR_ARITH(Ge)
    VELMOR_ARITH(Eq)
    VELMOR_ARITH(Ne)
    default:
      return &anyQuickDirect;
  }
#undef VELMOR_ARITH
}

// Any other call, as evalNode makes it: by the kind of the function.
Value* ValueLayerEval::callDirect(const DirectCode* c, const DirectFrame& fr) {
  Value* f = c->a->op == DirectOp::Global ? globalValue(static_cast<const Var*>(c->a->node))
                                          : runDirect(c->a, fr);
  noteQuick(static_cast<const App*>(c->node), f);
  return callOn(c, fr, f);
}

Value* ValueLayerEval::callDirectWith(const DirectCode* c, const DirectFrame& fr, Value* f) {
  return callOn(c, fr, f);
}

// The call c of f, looked up.
Value* ValueLayerEval::callOn(const DirectCode* c, const DirectFrame& fr, Value* f) {
  const auto* app = static_cast<const App*>(c->node);
  if (f->vkind == ValueKind::UserFun) {
    const auto* uf = static_cast<const UserDefinedFunValue*>(f);
    const Fun* fn = uf->node;
    if (fn == c->callee || (fn->plainParams && fn->params.size() == c->argc)) {
      // Nested compiled calls only while the call stack is shallow; deeper, the callee's body
      // runs in exec, whose own loop takes the recursion on.
      if (CallStack::current().size() <= kPendingDepth) {
        if (fn->directState == 0) [[unlikely]]
          compileDirect(fn);
        if (const DirectFun* df = fn->direct; df && directStillAllowed()) {
          c->callee = fn;
          Value* slots[kDirectSlots];
          argumentsDirect(c, fr, slots);
          return bodyDirect(app, c->label, uf, df, slots);
        }
      }
      return framedDirect(c, fr, uf);
    }
    return otherDirect(c, fr, f);
  }
  if (f->vkind == ValueKind::Native && f != evaluator.ifNative) {
    const auto* nf = static_cast<const NativeFunValue*>(f);
    const unsigned argc = c->argc;
    if (argc == 2 && (isArithmetic(nf) || nf->fastOp == FastOp::Get)) {
      Value* a = runDirect(c->args[0], fr);
      Value* b = runDirect(c->args[1], fr);
      if (isArithmetic(nf)) {
        if (Value* r = onSmallIntegers(nf->fastOp, a, b)) return r;
      } else if (a->isTable() && b->isStr()) {
        if (Symbol* name = static_cast<const StrValue*>(b)->findSymbol()) {
          Value* r = nullptr;
          if (static_cast<const Table*>(a)->lookup(name, valueLayer_, r) == Table::Lookup::Found) {
            return r;
          }
        }
      }
      return finishNative(nf, app, a, b, nullptr);
    }
    if (nf->arity() != argc) {
      VELMOR_FAIL(RuntimeException, app->pos, arityMessage(nf->arity(), argc));
    }
    if (argc <= 3) {
      Value* a = argc > 0 ? runDirect(c->args[0], fr) : nullptr;
      Value* b = argc > 1 ? runDirect(c->args[1], fr) : nullptr;
      Value* x = argc > 2 ? runDirect(c->args[2], fr) : nullptr;
      return finishNative(nf, app, a, b, x);
    }
  }
  return otherDirect(c, fr, f);
}

// A table literal of several fields, as buildRecord makes it when ".=" is the built-in: the
// base (the built-in "{}" is not called), then the values in order, then the tables at once.
Value* ValueLayerEval::recordDirect(const DirectCode* c, const DirectFrame& fr) {
  const auto* app = static_cast<const App*>(c->node);
  Value* f = runDirect(c->b, fr);
  noteQuick(app, f);
  if (f->vkind != ValueKind::Native || f == evaluator.ifNative ||
      static_cast<const NativeFunValue*>(f)->fastOp != FastOp::Set ||
      static_cast<const NativeFunValue*>(f)->arity() != 3) {
    return otherDirect(c, fr, f);
  }
  const auto* nf = static_cast<const NativeFunValue*>(f);
  const unsigned k = c->argc;
  const App* apps[8];
  apps[k - 1] = app;
  for (unsigned i = k - 1; i > 0; --i) apps[i - 1] = static_cast<const App*>(apps[i]->args[0]);
  const DirectCode* baseCode = c->a;
  const AST* baseNode = apps[0]->args[0];
  Value* base = nullptr;
  bool empty = false;
  if (baseNode->kind == NodeKind::App && static_cast<const App*>(baseNode)->args.empty() &&
      static_cast<const App*>(baseNode)->fun->kind == NodeKind::Var &&
      baseCode->op == DirectOp::Call) {
    Value* g = runDirect(baseCode->a, fr);
    empty = g->vkind == ValueKind::Native &&
            static_cast<const NativeFunValue*>(g)->fastOp == FastOp::Empty;
  }
  if (!empty) {
    base = runDirect(baseCode, fr);
    if (!base->isTable()) return recordByCalls(nf, app, tableOf(fr, c->env), base);
  }
  Symbol* names[8];
  Value* values[8];
  for (unsigned i = 0; i < k; ++i) {
    names[i] = fieldName(apps[i]);
    values[i] = runDirect(c->args[i], fr);
  }
  return Table::record(static_cast<Table*>(base), names, values, k, &app->fieldNames);
}

// A call of a closure whose body is not compiled: its frame made as bindArguments makes it,
// then the body in exec, as a nested call.
Value* ValueLayerEval::framedDirect(const DirectCode* c, const DirectFrame& fr,
                                    const UserDefinedFunValue* uf) {
  const auto* app = static_cast<const App*>(c->node);
  char* const mark = tricks::Arena::mark();
  Table* frame = newFrame(uf);
  Parameter* const* p = uf->node->params.data();
  for (unsigned i = 0; i < c->argc; ++i) {
    Value* v = runDirect(c->args[i], fr);
    frame->bindNew(p[i]->name, layers::value(), v, layers::value());
  }
  enterCall(app->pos);
  CallStack& cs = CallStack::current();
  const std::size_t depth = cs.size();
  cs.push(app->pos, c->label);
  Value* r = exec(uf->node->funbody, frame, kExpand, nullptr, depth);
  tricks::Arena::release(mark);
  return r;
}

// Everything else the call of c may be (the function looked up as f): in exec, in the tables
// the tree-walker would have made.
Value* ValueLayerEval::otherDirect(const DirectCode* c, const DirectFrame& fr, Value* f) {
  Table* t = tableOf(fr, c->env);
  return exec(c->node, t, c->inScope ? kInScope : 0, f);
}

// The start of the built-in "if" c with literal branches (a compiled body runs only while the
// global "if" is the built-in, and the global table does not change while it runs): the
// test, the entry of the call (which repositions), and the branch chosen. In the loop of
// bodyDirect (inLoop), the native stack is the one the body's entry checked and every round
// of the loop enters a call, which looks at the interrupt flag; only the depth is left.
template <bool inLoop>
const DirectCode* ValueLayerEval::chooseDirect(const DirectCode* c, const DirectFrame& fr) {
  const auto* app = static_cast<const App*>(c->node);
  const DirectCode* test = c->a;
  int64_t known;
  Value* cond = nullptr;  // the test's value, unless a comparison made known without it
  if (test->op != DirectOp::Leaf || !test->leafInt(test, fr, known)) cond = runDirect(test, fr);
  CallStack& cs = CallStack::current();
#ifndef VELMOR_STEP_LIMIT
  if constexpr (inLoop) {
    if (cs.size() >= kMaxCallDepth) [[unlikely]]
      failStackOverflow(app->pos);
  } else
#endif
  {
    enterCall(app->pos);
  }
  cs.push(app->pos, c->label, true);
  if (!cond) return known == 0 ? c->c : c->b;
  if (!cond->isInt()) [[unlikely]]
    failIfDirect(c, fr, cond);
  return static_cast<const IntValue*>(cond)->data.isZero() ? c->c : c->b;
}

// The built-in "if" not in tail position, as evalIf runs it; an error without position that
// leaves the chosen branch is raised again at the position of the "if", as exec does.
Value* ValueLayerEval::ifDirect(const DirectCode* c, const DirectFrame& fr) {
  Value* r = nullptr;
  const DirectCode* branch = chooseDirect<false>(c, fr);
  CallStack& cs = CallStack::current();
  const std::size_t base = cs.size() - 1;  // below the entry of the "if"
  try {
    r = runDirect(branch, fr);
  } catch (const UnpositionedRuntimeException& e) {
    cs.truncate(base + 1);
    raise<RuntimeException>(c->node->pos, e.message(), e.file(), e.line());
  }
  cs.truncate(base);
  return r;
}

// The kind error of the built-in "if" c whose test gave cond, raised by the native as evalIf
// has it raise it.
void ValueLayerEval::failIfDirect(const DirectCode* c, const DirectFrame& fr, Value* cond) {
  const auto* app = static_cast<const App*>(c->node);
  Table* t = tableOf(fr, c->env);
  Value* argv[3] = {cond, createNewFunction(app, 1, t), createNewFunction(app, 2, t)};
  evaluator.ifNative->call(layers::value(), argv, app->pos);
  std::abort();  // the native raises on a test that is not an integer
}

// The tables a call of fr.uf would have made by the point where env was current: the frame
// with the parameters, then a scope for each chain of bindings, each binding set in it.
Table* ValueLayerEval::tableOf(const DirectFrame& fr, const DirectScope* env) {
  const ParamList& ps = fr.uf->node->params;
  Table* t = Table::create(fr.uf->table, Table::Kind::LocalSet, static_cast<uint32_t>(ps.size()));
  for (std::size_t i = 0; i < ps.size(); ++i) {
    t->bindNew(ps[i]->name, valueLayer_, fr.slots[i], valueLayer_);
  }
  GcVector<const DirectScope*> chain;
  for (const DirectScope* s = env; s; s = s->up) chain.push_back(s);
  for (std::size_t i = chain.size(); i > 0; --i) {
    const DirectScope* s = chain[i - 1];
    if (s->opens) t = scopeFor(s->let, t);
    t->set(s->let->name, valueLayer_, fr.slots[s->slot]);
  }
  return t;
}

// ---- user-defined layers -------------------------------------------------------------------

UserDefinedLayerEval::UserDefinedLayerEval(Evaluator& ev, Symbol* layer)
    : ValueLayerEval(ev, Role::User), layer_(layer), liftLabel_(liftLabelFor(layer)) {}

Value* UserDefinedLayerEval::evalDie(const Die* n, Table* t, bool) {
  return liftValue(BottomValue::instance(), t, n->pos);
}

Value* UserDefinedLayerEval::evalStr(const Str* n, Table* t, bool) {
  return liftValue(StrValue::make({n->data.data(), n->data.size()}), t, n->pos);
}

Value* UserDefinedLayerEval::evalInt(const Int* n, Table* t, bool) {
  return liftValue(IntValue::of(n->data), t, n->pos);
}

Value* UserDefinedLayerEval::evalVar(const Var* n, Table* t, bool) {
  Value* v = nullptr;
  if (t->lookup(n->name, layer_, v) == Table::Lookup::Found) return v;
  if (t->lookup(n->name, layers::value(), v) != Table::Lookup::Found) {
    VELMOR_FAIL(RuntimeException, n->pos,
                format(kFmtNotFoundNorValue, {n->name->view(), layer_->view()}));
  }
  return liftValue(v, t, n->pos);
}

// ---- the macro layers ----------------------------------------------------------------------

Value* MacroLayerEval::evalDie(const Die*, Table*, bool) { return nullptr; }
Value* MacroLayerEval::evalStr(const Str*, Table*, bool) { return nullptr; }
Value* MacroLayerEval::evalInt(const Int*, Table*, bool) { return nullptr; }

Value* MacroLayerEval::evalVar(const Var* n, Table* t, bool) {
  Value* v = nullptr;
  if (t->lookup(n->name, layers::macro(), v) == Table::Lookup::Found) return v;
  return nullptr;
}

Value* MacroLayerEval::evalLay(const Lay* n, Table* t, bool) {
  return evaluator.strategyFor(n->layer)->dispatch(n->expr, t, false);
}

Value* MacroLayerEval::evalLet(const Let* n, Table* t, bool inScope) {
  checkStack(n->pos);
  if (!inScope) t = scopeFor(n, t);
  Value* d = dispatch(n->vdef, t, false);
  t->set(n->name, layers::noop(), nullptr);  // hides an outer macro of the same name
  Value* b = dispatch(n->expr, t, true);
  if (!d && !b) return nullptr;
  return rebuild(n, {d, b});
}

Value* MacroLayerEval::evalApp(const App* n, Table* t, bool) {
  checkStack(n->pos);
  Value* f = dispatch(n->fun, t, false);
  if (f && f->isFunction()) return apply(f, n->args, t, n->pos, labelOf(n->fun));
  GcVector<Value*> results;
  results.reserve(n->args.size() + 1);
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
  checkStack(n->pos);
  Table* scope = Table::create(t, Table::Kind::LocalSet, static_cast<uint32_t>(n->params.size()));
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

// ---- closures --------------------------------------------------------------------------------

void UserDefinedFunValue::writeText(std::string& out) const {
  char buf[64];
  int len =
      std::snprintf(buf, sizeof buf, "(function:%lx:%lx)", reinterpret_cast<unsigned long>(node),
                    reinterpret_cast<unsigned long>(table));
  out.append(buf, static_cast<std::size_t>(len));
}

uint32_t UserDefinedFunValue::hash() const {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)) +
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
}

int UserDefinedFunValue::compareSameKind(const Value* o) const {
  const auto* b = static_cast<const UserDefinedFunValue*>(o);
  auto x = reinterpret_cast<uintptr_t>(node), y = reinterpret_cast<uintptr_t>(b->node);
  if (x != y) return x < y ? -1 : 1;
  x = reinterpret_cast<uintptr_t>(table), y = reinterpret_cast<uintptr_t>(b->table);
  return x < y ? -1 : (x > y ? 1 : 0);
}

Value* UserDefinedFunValue::invoke(Symbol* layer, Table* frame, const LexPosition_t* pos) const {
  LayerEval* s =
      layer == layers::value() ? evaluator->valueStrategy() : evaluator->strategyFor(layer);
  if (!layers::isUserLayer(layer)) return s->evalBody(node->funbody, frame, false);
  return memoInvoke(s, layer, frame, pos);
}

// ---- memoisation ---------------------------------------------------------------------------

namespace {
// Two frames of one function compare equal when their visible entries do. Those entries are
// taken when the call is made (a later change to a binding the frame can see then makes a new
// key instead of matching an old one), in two parts: the frame's own entries (the arguments)
// and what it sees of the tables around it, minus the names the arguments hide. Calls of one
// function from one environment have equal outer parts, and the memo stores one copy of each
// distinct outer part, so a key costs memory for its arguments only.
struct Snapshot {
  const TableEntry* entries;  // sorted by the addresses of name and layer
  uint32_t count;
  uint32_t hash;
};

struct MemoKey {
  const Fun* fn;
  Symbol* layer;
  Snapshot own;
  const Snapshot* outer;
  uint32_t hash;
};

struct MemoEntry {
  Value* value;
  int32_t count;
};

uint32_t shallowHash(const Value* v, bool inner = false);

// Consistent with value equality: a table hashes its visible names and, one level down, the
// values that are not tables (tables equal by contents have the same visible entries).
uint32_t tableHash(const Table* t) {
  uint32_t h = 0x5bd1e995u;
  uint64_t stamp = Symbol::nextStamp();
  for (; t; t = t->prototype) {
    uint32_t n = t->ownCount();
    for (uint32_t i = 0; i < n; ++i) {
      const TableEntry& e = t->ownEntry(i);
      if (e.name->stamp == stamp) continue;
      h += e.name->hash() + e.layer->hash() + shallowHash(e.value, true);
    }
    for (uint32_t i = 0; i < n; ++i) t->ownEntry(i).name->stamp = stamp;
  }
  return h;
}

uint32_t shallowHash(const Value* v, bool inner) {
  if (!v) return 0;
  switch (v->vkind) {
    case ValueKind::Table:
      return inner ? 0x5bd1e995u : tableHash(static_cast<const Table*>(v));
    case ValueKind::Native:
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v) >> 4);
    default:
      return v->hash();
  }
}

bool sameEntries(const Snapshot& a, const Snapshot& b) {
  if (&a == &b) return true;
  if (a.count != b.count || a.hash != b.hash) return false;
  for (uint32_t i = 0; i < a.count; ++i) {
    const TableEntry& x = a.entries[i];
    const TableEntry& y = b.entries[i];
    if (x.name != y.name || x.layer != y.layer) return false;
    if (x.value == y.value) continue;
    if (!x.value || !y.value || !x.value->equalsValue(y.value)) return false;
  }
  return true;
}

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& k) const { return k.hash; }
};

struct MemoKeyEq {
  bool operator()(const MemoKey& a, const MemoKey& b) const {
    return a.fn == b.fn && a.layer == b.layer && a.hash == b.hash && sameEntries(a.own, b.own) &&
           sameEntries(*a.outer, *b.outer);
  }
};

struct SnapshotHash {
  std::size_t operator()(const Snapshot* s) const { return s->hash; }
};

struct SnapshotEq {
  bool operator()(const Snapshot* a, const Snapshot* b) const { return sameEntries(*a, *b); }
};

using MemoTable = std::unordered_map<MemoKey, MemoEntry, MemoKeyHash, MemoKeyEq,
                                     traceable_allocator<std::pair<const MemoKey, MemoEntry>>>;
using OuterParts = std::unordered_set<const Snapshot*, SnapshotHash, SnapshotEq,
                                      traceable_allocator<const Snapshot*>>;

struct Memo {
  MemoTable table;
  OuterParts outers;
};

Memo& memo() {
  thread_local Memo m;
  return m;
}

bool byNameAndLayerAddress(const TableEntry& a, const TableEntry& b) {
  return a.name != b.name ? a.name < b.name : a.layer < b.layer;
}

Snapshot snapshotOf(GcVector<TableEntry>& entries) {
  std::sort(entries.begin(), entries.end(), byNameAndLayerAddress);
  uint32_t h = 0;
  for (const TableEntry& e : entries) h += e.name->hash() + e.layer->hash() + shallowHash(e.value);
  return {entries.data(), static_cast<uint32_t>(entries.size()), h};
}

// A snapshot that outlives the call: its entries copied into memory of its own.
Snapshot keep(const Snapshot& s) {
  auto* entries =
      static_cast<TableEntry*>(tricks::allocCollected(s.count * sizeof(TableEntry) + 1));
  std::copy(s.entries, s.entries + s.count, entries);
  return {entries, s.count, s.hash};
}

const Snapshot* keepOuter(Memo& m, const Snapshot& outer) {
  auto it = m.outers.find(&outer);
  if (it != m.outers.end()) return *it;
  auto* kept = new (tricks::allocCollected(sizeof(Snapshot))) Snapshot(keep(outer));
  m.outers.insert(kept);
  return kept;
}

enum class MemoStep : uint8_t { Hit, Run, RunUnmemoised };
struct MemoDecision {
  MemoStep step;
  Value* value;      // Hit: the result
  MemoEntry* entry;  // Run: the entry that the finished computation replaces
};

// Everything before the body: the lookup, the count and the lifted bottom. Kept out of the
// frame that runs the body, so that a call that is not memoised holds nothing of its key
// while the (possibly deep) body computation runs. Entries of an unordered map never move, so
// the entry found or made here is the one the finished computation stores into.
[[gnu::noinline]] MemoDecision decide(const Fun* fn, LayerEval* s, Symbol* layer, Table* frame,
                                      const LexPosition_t* pos) {
  GcVector<TableEntry> own = frame->ownFields();
  GcVector<TableEntry> outer;
  if (frame->prototype) {
    outer = frame->prototype->visibleFields();
    std::erase_if(outer, [&](const TableEntry& e) {
      for (const TableEntry& o : own) {
        if (o.name == e.name) return true;
      }
      return false;
    });
  }
  Snapshot ownPart = snapshotOf(own);
  Snapshot outerPart = snapshotOf(outer);
  uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)) + layer->hash() +
               ownPart.hash * 31 + outerPart.hash;
  Memo& m = memo();
  MemoKey probe{fn, layer, ownPart, &outerPart, h};
  auto it = m.table.find(probe);
  if (it != m.table.end()) {
    MemoEntry& e = it->second;
    if (e.count < INT32_MAX) ++e.count;
    if (e.count >= 2) return {MemoStep::Hit, e.value, nullptr};
    return {MemoStep::Run, nullptr, &e};
  }
  // Without a usable lift function the bottom cannot be lifted: the call runs unmemoised,
  // decided without raising and catching an error.
  if (!s->liftFunction(frame)) return {MemoStep::RunUnmemoised, nullptr, nullptr};
  Value* bottom = nullptr;
  {
    UnseenFailures quiet;  // a failure here is swallowed: its report is never composed
    std::size_t depth = CallStack::current().size();
    char* mark = tricks::Arena::mark();
    try {
      bottom = s->liftValue(BottomValue::instance(), frame, pos);
    } catch (const Interrupted&) {
      throw;
    } catch (const Exception&) {
      CallStack::current().truncate(depth);
      tricks::Arena::release(mark);  // what the failed lifting left there
      return {MemoStep::RunUnmemoised, nullptr, nullptr};
    }
  }
  MemoKey key{fn, layer, keep(ownPart), keepOuter(m, outerPart), h};
  auto [slot, inserted] = m.table.emplace(key, MemoEntry{bottom, 0});
  (void)inserted;
  return {MemoStep::Run, nullptr, &slot->second};
}
}  // namespace

#ifdef VELMOR_STEP_LIMIT
void resetForNextProgram() {
  gSteps = 0;
  Memo& m = memo();
  m.table = MemoTable();
  m.outers = OuterParts();
}
#endif

Value* UserDefinedFunValue::memoInvoke(LayerEval* s, Symbol* layer, Table* frame,
                                       const LexPosition_t* pos) const {
  MemoDecision d = decide(node, s, layer, frame, pos);
  if (d.step == MemoStep::Hit) return d.value;
  Value* v = s->evalBody(node->funbody, frame, false);
  if (d.step == MemoStep::Run) *d.entry = MemoEntry{v, 9999};
  return v;
}

// ---- natives ---------------------------------------------------------------------------------

namespace {
std::string_view typeName(NativeType t) {
  switch (t) {
    case NativeType::Value:
      return "velmor.value.Value";
    case NativeType::IntValue:
      return "velmor.value.IntValue";
    case NativeType::StrValue:
      return "velmor.value.StrValue";
    case NativeType::FunValue:
      return "velmor.value.FunValue";
    case NativeType::Table:
      return "velmor.value.Table";
  }
  return "";
}

std::string_view simpleTypeName(NativeType t) {
  std::string_view q = typeName(t);
  return q.substr(q.rfind('.') + 1);
}

Symbol* paramName(std::size_t i) { return sym(std::to_string(i)); }
}  // namespace

void reposition(const UnpositionedRuntimeException& e, const LexPosition_t* pos,
                std::size_t depth) {
  CallStack::current().truncate(depth);
  raise<RuntimeException>(pos, e.message(), e.file(), e.line());
}

NativeFunValue::NativeFunValue(Symbol* n, Symbol* l, Evaluator* ev, std::size_t arity, uint32_t seq)
    : FunValue(ValueKind::Native), name(n), layer(l), evaluator(ev), seq_(seq) {
  for (std::size_t i = 0; i < arity; ++i) {
    params_.push_back(make<Parameter>(paramName(i), GcVector<Symbol*>{}));
  }
}

Table* NativeFunValue::definitionContext() const { return evaluator->globals(); }

Value* NativeFunValue::call(Symbol* l, Value* const* args, const LexPosition_t* pos) const {
  if (l != layer) {
    VELMOR_FAIL(RuntimeException, pos, format(kFmtLayerOnly, {layer->view(), name->view()}));
  }
  return run(args, pos);
}

Value* NativeFunValue::invoke(Symbol* l, Table* frame, const LexPosition_t* pos) const {
  if (l != layer) {
    VELMOR_FAIL(RuntimeException, pos, format(kFmtLayerOnly, {layer->view(), name->view()}));
  }
  Value* args[4] = {nullptr, nullptr, nullptr, nullptr};
  const NativeType* sig = signature();
  for (std::size_t i = 0; i < arity(); ++i) {
    args[i] = frame->get(params_[i]->name, layers::value(), pos);
    // Each argument is checked as soon as it is read; later ones are then not read.
    bool ok = false;
    switch (sig[i + 1]) {
      case NativeType::Value:
        ok = NativeTypeOf<Value>::accepts(args[i]);
        break;
      case NativeType::IntValue:
        ok = NativeTypeOf<IntValue>::accepts(args[i]);
        break;
      case NativeType::StrValue:
        ok = NativeTypeOf<StrValue>::accepts(args[i]);
        break;
      case NativeType::FunValue:
        ok = NativeTypeOf<FunValue>::accepts(args[i]);
        break;
      case NativeType::Table:
        ok = NativeTypeOf<Table>::accepts(args[i]);
        break;
    }
    if (!ok) typeMismatch(i, sig[i + 1], args[i], pos);
  }
  return run(args, pos);
}

void NativeFunValue::typeMismatch(std::size_t i, NativeType want, const Value* got,
                                  const LexPosition_t* pos) const {
  VELMOR_FAIL(RuntimeException, pos,
              format(kFmtTypeMismatch,
                     {std::to_string(i + 1), name->view(), typeName(want), valueText(got)}));
}

void NativeFunValue::writeText(std::string& out) const {
  char buf[48];
  int len =
      std::snprintf(buf, sizeof buf, "(native:%lx)", static_cast<unsigned long>(bodyAddress()));
  out.append(buf, static_cast<std::size_t>(len));
}

uint32_t NativeFunValue::hash() const {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) >> 4);
}

// A native equals only itself. Natives of different signatures order by their signatures
// (result type, then argument types, by name; a shorter list first); distinct natives of one
// signature by their registration order.
int NativeFunValue::compareSameKind(const Value* o) const {
  const auto* b = static_cast<const NativeFunValue*>(o);
  if (this == b) return 0;
  const NativeType* x = signature();
  const NativeType* y = b->signature();
  std::size_t nx = arity() + 1, ny = b->arity() + 1;
  for (std::size_t i = 0; i < nx && i < ny; ++i) {
    if (int c = tricks::compareBytes(simpleTypeName(x[i]), simpleTypeName(y[i]))) return c;
  }
  if (nx != ny) return nx < ny ? -1 : 1;
  if (seq_ != b->seq_) return seq_ < b->seq_ ? -1 : 1;
  return 0;
}

// ---- the evaluator -------------------------------------------------------------------------

Evaluator::Evaluator()
    : globals_(Table::create(nullptr, Table::Kind::ForwardSet, 0)),
      value_(new ValueLayerEval(*this)),
      macro_(new MacroLayerEval(*this)),
      raw_(new RawMacroLayerEval(*this)) {
  IntValue::initShared();
  // What was found out about the built-ins that names reach was found in another evaluator.
  ++gNativeRebinds;
  registry_[layers::value()] = value_;
  registry_[layers::macro()] = macro_;
  registry_[layers::rawmacro()] = raw_;
}

Value* Evaluator::evaluate(const AST* tree) {
  // The evaluation's frames leave the arena as they return, but an error leaves what the
  // computation had put there when it failed: that goes here, where the error leaves the
  // evaluation.
  char* mark = tricks::Arena::mark();
  // Trees can be shared between evaluators, but what a tree's calls were found to reach (see
  // App::quickOp) is known only for one global table at a time.
  static const Evaluator* lastEvaluator = nullptr;
  if (lastEvaluator != this) {
    lastEvaluator = this;
    ++gNativeRebinds;
  }
  try {
    return value_->evalBody(tree, globals_, true);
  } catch (...) {
    tricks::Arena::release(mark);
    throw;
  }
}

LayerEval* Evaluator::strategyFor(Symbol* layer) {
  if (layer == layers::value()) return value_;
  auto it = registry_.find(layer);
  if (it != registry_.end()) return it->second;
  LayerEval* s = new UserDefinedLayerEval(*this, layer);
  registry_.emplace(layer, s);
  return s;
}

UserDefinedFunValue* Evaluator::createNewFunction(const Fun* node, Table* table) {
  // A closure could outlive the arena's tables; the evaluator never puts a table there when
  // one could be made over it. (Once a macro is bound, a case in such a table runs as its
  // translation, whose clause functions only that translation reaches.)
  assert(gMacroEpoch != 1 || !tricks::Arena::contains(table));
  return make<UserDefinedFunValue>(node, table, this);
}

}  // namespace velmor
