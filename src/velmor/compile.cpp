// The compiler. It follows the value layer's and the user-defined layers' rules node by node;
// what it decides once is only where each name is found and which tables can be left unmade.
//
// Scopes. Every table the rules would make for a frame or a chain of bindings is a static scope
// here: the names it holds at each point of the code are known, since only the code of its own
// chain ever binds in it (a function body, a branch and the operand of a layer each start a
// scope of their own). A name is looked up in the static scopes from the innermost out; the
// first that has the name decides, as a table would (a binding in another layer only is the
// lookup error). A name no static scope has is looked up at run time from the unit's root
// table. The value of each binding lives in a register.
//
// Tables. A scope's table is made only where something can observe it: a closure made in it
// (its body looks names up through the table), an operand evaluated in a macro layer, a call of
// a function whose parameters name layers (its arguments are evaluated by other layers from the
// caller's table), and the need for a function bound by name as a value (below). Materialize
// makes the tables of a scope and its outer scopes that do not exist yet, from the registers;
// every binding made later in such a scope is set in its table too (Bind, LazyFun).
//
// Code in line. In the value layer, a call of the global "if" with three arguments runs the
// chosen branch in line when, at run time, the name holds the built-in (IfBuiltin): the branches
// that are function literals are then never made, and the built-in is entered as a call would
// enter it (IfEnter pushes its entry, checks its arguments). A function literal bound by name
// whose name is used once after it, as the function of a call or as a branch of "if", is
// compiled in line at that use: its closure is made only if something needs it as a value
// (LazyFun, ForceLazy). This is what a case expression becomes. Code in line is a body the rules
// would expand macros in before it runs: it is compiled in line only where no scope around it
// binds a name in "@macro" and its own chain binds none (and the unit as a whole runs only after
// the check that none of its names can see a macro binding: see the executor).
#include <gc/gc.h>

#include <algorithm>
#include <cassert>

#include "velmor/compiler.hpp"
#include "velmor/valueconv.hpp"

namespace velmor {

bool chainBindsMacro(const AST* n) {
  for (; n->kind == NodeKind::Let; n = static_cast<const Let*>(n)->expr) {
    if (static_cast<const Let*>(n)->layer == layers::macro()) return true;
  }
  return false;
}

Value* noValue() {
  static BottomValue* v = new (NoGC) BottomValue();
  return v;
}

namespace {

bool isMacroLayer(const Symbol* l) { return l == layers::macro() || l == layers::rawmacro(); }

// How many variables of the subtree n are named name, counting up to limit.
unsigned countUses(const AST* root, const Symbol* name, unsigned limit) {
  unsigned count = 0;
  forEachVar(root, [&](const Var* v) {
    count += v->name == name;
    return count < limit;
  });
  return count;
}
}  // namespace

namespace compiler {

const Code* Compiler::body(const Fun* fn) {
  auto* frame = make<StaticScope>();
  for (const Parameter* p : fn->params) {
    frame->entries.push_back({p->name, layer_, alloc(), nullptr});
  }
  // The call clears this register as it passes the arguments (see Code::fun): no instruction.
  frame->tableReg = alloc();
  scope_ = frame;
  gen(fn->funbody, false, tail());
  return finish(fn->funbody, fn, chainBindsMacro(fn->funbody));
}

const Code* Compiler::expr(const AST* n) {
  gen(n, false, tail());
  return finish(n, nullptr, false);
}

uint32_t Compiler::alloc() {
  uint32_t r = next_++;
  if (next_ > max_) max_ = next_;
  return r;
}

uint32_t Compiler::constant(Value* v) {
  consts_.push_back(v);
  return static_cast<uint32_t>(consts_.size() - 1) | kConst;
}

std::size_t Compiler::emit(Instr i) {
  code_.push_back(i);
  return code_.size() - 1;
}

uint32_t Compiler::deliver(uint32_t op, Want w) {
  switch (w.kind) {
    case Want::Any:
      return op;
    case Want::Reg:
      if (op != w.reg) emit({Op::Move, 0, 0, w.reg, op});
      return w.reg;
    case Want::Tail:
      emit({Op::Return, 0, 0, 0, op});
      return kNone;
  }
  return kNone;
}

uint32_t Compiler::keepResult(uint32_t r, uint32_t mark, Want w) {
  if (w.kind == Want::Any && r != kNone && !(r & kConst) && r >= mark) {
    if (r != mark) emit({Op::Move, 0, 0, mark, r});
    freeTo(mark + 1);
    return mark;
  }
  freeTo(mark);
  return r;
}

uint32_t Compiler::fail(const LexPosition_t* pos, std::string_view message, Want w) {
  auto* site = make<FailSite>(FailSite{pos, GcString(message)});
  emit({Op::Fail, 0, 0, 0, 0, 0, site});
  return w.kind == Want::Tail ? kNone : deliver(constant(noValue()), w);
}

Compiler::Found Compiler::resolve(const Symbol* name, const Symbol* layer) const {
  for (StaticScope* s = scope_; s; s = const_cast<StaticScope*>(s->parent)) {
    bool named = false;
    for (uint32_t i = 0; i < s->entries.size(); ++i) {
      const StaticEntry& e = s->entries[i];
      if (e.name != name) continue;
      if (e.layer == layer) return {Found::Slot, s, i};
      named = true;
    }
    if (named) return {Found::WrongLayer, s, 0};
  }
  return {Found::Dynamic, nullptr, 0};
}

const MaterializeSite* Compiler::materializeSite(const StaticScope* from) {
  uint32_t n = 0;
  for (const StaticScope* s = from; s; s = s->parent) ++n;
  auto* site = static_cast<MaterializeSite*>(
      tricks::allocSmall(sizeof(MaterializeSite) + n * sizeof(MaterializeSite::Level)));
  site->levels = n;
  uint32_t i = n;
  for (const StaticScope* s = from; s; s = s->parent) {
    site->level[--i] = {s, static_cast<uint32_t>(s->entries.size())};
    s->materialized = true;
  }
  return site;
}

uint32_t Compiler::currentTable() {
  if (!scope_) return kNone;
  emit({Op::Materialize, 0, 0, 0, 0, 0, materializeSite(scope_)});
  return scope_->tableReg;
}

uint32_t Compiler::slot(const Found& f) {
  const StaticEntry& e = f.scope->entries[f.index];
  if (e.lazy) {
    auto* site = make<LazySite>(LazySite{e.lazy, e.name, e.layer, materializeSite(f.scope)});
    emit({Op::ForceLazy, 0, 0, e.reg, 0, 0, site});
  }
  return e.reg;
}

bool Compiler::inlinable(const StaticScope* s, const Fun* fn) const {
  if (!inline_ || layer_ != layers::value() || chainBindsMacro(fn->funbody)) return false;
  for (; s; s = s->parent) {
    for (const StaticEntry& e : s->entries) {
      if (e.layer == layers::macro()) return false;
    }
  }
  return true;
}

uint32_t Compiler::gen(const AST* n, bool inScope, Want w) {
  checkStack(n->pos);  // the compiler recurses over the tree
  switch (n->kind) {
    case NodeKind::Die:
      if (layer_ == layers::value()) return fail(n->pos, kMsgUndefinedCase, w);
      return lift(constant(BottomValue::instance()), n->pos, w);
    case NodeKind::Str: {
      const auto* s = static_cast<const Str*>(n);
      if (!s->cached) s->cached = StrValue::make({s->data.data(), s->data.size()});
      if (layer_ == layers::value()) return deliver(constant(s->cached), w);
      return lift(constant(s->cached), n->pos, w);
    }
    case NodeKind::Int: {
      const auto* i = static_cast<const Int*>(n);
      if (!i->cached) i->cached = IntValue::of(i->data);
      if (layer_ == layers::value()) return deliver(constant(i->cached), w);
      return lift(constant(i->cached), n->pos, w);
    }
    case NodeKind::Var:
      return var(static_cast<const Var*>(n), w);
    case NodeKind::Lay:
      return lay(static_cast<const Lay*>(n), w);
    case NodeKind::Let:
      assert(!inScope && "only a chain goes on in its own scope");
      (void)inScope;
      return let(static_cast<const Let*>(n), w);
    case NodeKind::App:
      return app(static_cast<const App*>(n), w);
    case NodeKind::Fun: {
      uint32_t mark = next_;
      uint32_t r = resultReg(w);
      uint32_t table = currentTable();
      emit({Op::Closure, 0, 0, r, 0, table, n});
      return keepResult(deliver(r, w), mark, w);
    }
  }
  return kNone;
}

GetSite* Compiler::getSite(const Var* v, Symbol* name, Symbol* layer) {
  return make<GetSite>(GetSite{v, name, layer, LookupSite{}});
}

uint32_t Compiler::var(const Var* v, Want w) {
  if (layer_ == layers::value()) {
    Found f = resolve(v->name, layer_);
    if (f.kind == Found::Slot) return deliver(slot(f), w);
    if (f.kind == Found::WrongLayer) {
      return fail(v->pos, format(kFmtNotSetInLayer, {v->name->view(), layer_->view()}), w);
    }
    uint32_t mark = next_;
    uint32_t r = resultReg(w);
    emit({Op::Get, 0, 0, r, 0, 0, getSite(v, v->name, layer_)});
    return keepResult(deliver(r, w), mark, w);
  }
  // A user-defined layer: the value in this layer as it is, else the value-layer one lifted.
  for (StaticScope* s = scope_; s; s = const_cast<StaticScope*>(s->parent)) {
    int own = -1, value = -1;
    bool named = false;
    for (uint32_t i = 0; i < s->entries.size(); ++i) {
      const StaticEntry& e = s->entries[i];
      if (e.name != v->name) continue;
      named = true;
      if (e.layer == layer_) own = static_cast<int>(i);
      if (e.layer == layers::value()) value = static_cast<int>(i);
    }
    if (!named) continue;
    if (own >= 0) return deliver(slot({Found::Slot, s, static_cast<uint32_t>(own)}), w);
    if (value >= 0) return lift(slot({Found::Slot, s, static_cast<uint32_t>(value)}), v->pos, w);
    return fail(v->pos, format(kFmtNotFoundNorValue, {v->name->view(), layer_->view()}), w);
  }
  uint32_t mark = next_;
  uint32_t r = w.kind == Want::Reg ? w.reg : alloc();
  std::size_t get = emit({Op::GetUser, 0, 0, r, 0, 0, getSite(v, v->name, layer_)});
  lift(r, v->pos, into(r));
  patch(get);
  return keepResult(deliver(r, w), mark, w);
}

uint32_t Compiler::lift(uint32_t value, const LexPosition_t* pos, Want w) {
  uint32_t mark = next_;
  uint32_t r = resultReg(w);
  uint32_t fn;
  Found f = resolve(layer_, layers::lift());
  if (f.kind == Found::Slot) {
    fn = slot(f);
  } else if (f.kind == Found::WrongLayer) {
    fn = constant(noValue());
  } else {
    fn = alloc();
    emit({Op::FindLift, 0, 0, fn, 0, 0, getSite(nullptr, layer_, layers::lift())});
  }
  emit({Op::Lift, 0, 0, r, value, fn, make<LiftSite>(LiftSite{{pos, liftLabel(layer_)}, layer_})});
  return keepResult(deliver(r, w), mark, w);
}

uint32_t Compiler::lay(const Lay* n, Want w) {
  if (!isMacroLayer(n->layer)) {
    Symbol* outer = layer_;
    layer_ = n->layer;
    uint32_t r = gen(n->expr, false, w);
    layer_ = outer;
    return r;
  }
  uint32_t mark = next_;
  uint32_t r = resultReg(w);
  uint32_t table = currentTable();
  emit({Op::MacroLay, 0, 0, r, 0, table, n});
  return keepResult(deliver(r, w), mark, w);
}

bool Compiler::lazyFunction(const Let* let, Symbol* layer) const {
  if (!inline_ || layer_ != layers::value() || layer != layers::value()) return false;
  if (let->vdef->kind != NodeKind::Fun) return false;
  const auto* fn = static_cast<const Fun*>(let->vdef);
  if (!fn->plainParams || countUses(fn->funbody, let->name, 1) > 0) return false;
  for (const AST* n = let->expr; n->kind == NodeKind::Let; n = static_cast<const Let*>(n)->expr) {
    const auto* later = static_cast<const Let*>(n);
    if (later->name == let->name && bindingLayer(later, layer_) == layer) return false;
  }
  return countUses(let->expr, let->name, 2) == 1;
}

uint32_t Compiler::let(const Let* first, Want w) {
  uint32_t mark = next_;
  uint32_t r = w.kind == Want::Any ? alloc() : kNone;  // the result, kept below the scope
  auto* s = make<StaticScope>();
  s->parent = scope_;
  s->tableReg = alloc();
  emitForScope(s, {Op::Clear, 0, 0, s->tableReg});
  scope_ = s;
  const AST* n = first;
  while (n->kind == NodeKind::Let) {
    const auto* let = static_cast<const Let*>(n);
    bind(s, let);
    n = let->expr;
  }
  uint32_t result = gen(n, true, w.kind == Want::Any ? into(r) : w);
  scope_ = const_cast<StaticScope*>(s->parent);
  if (w.kind == Want::Any) {
    freeTo(mark + 1);
    return r;
  }
  freeTo(mark);
  return result;
}

void Compiler::bind(StaticScope* s, const Let* let) {
  Symbol* layer = bindingLayer(let, layer_);
  int existing = -1;
  for (uint32_t i = 0; i < s->entries.size(); ++i) {
    if (s->entries[i].name == let->name && s->entries[i].layer == layer)
      existing = static_cast<int>(i);
  }
  auto* bindSite = make<BindSite>(BindSite{let->name, layer});
  if (existing < 0 && lazyFunction(let, layer)) {
    uint32_t reg = alloc();
    const auto* fn = static_cast<const Fun*>(let->vdef);
    emitForScope(s, {Op::LazyFun, 0, 0, reg, 0, s->tableReg,
                     make<LazySite>(LazySite{fn, let->name, layer, nullptr})});
    s->entries.push_back({let->name, layer, reg, fn});
    return;
  }
  if (existing >= 0) {
    // The definition still sees the value it replaces: it goes to a temporary first.
    uint32_t mark = next_;
    uint32_t t = alloc();
    gen(let->vdef, false, into(t));
    StaticEntry& e = s->entries[static_cast<uint32_t>(existing)];
    emit({Op::Move, 0, 0, e.reg, t});
    emitForScope(s, {Op::Bind, 0, 0, e.reg, 0, s->tableReg, bindSite});
    freeTo(mark);
    return;
  }
  uint32_t reg = alloc();
  gen(let->vdef, false, into(reg));
  s->entries.push_back({let->name, layer, reg, nullptr});
  emitForScope(s, {Op::Bind, 0, 0, reg, 0, s->tableReg, bindSite});
}

const Code* Compiler::finish(const AST* node, const Fun* fn, bool macroInChain) {
  // The path for parameters with layers, out of line after the code.
  for (const Layered& l : layered_) {
    if (code_[l.check].op == Op::CallGlobal) {
      code_[l.check].e = here();
    } else {
      code_[l.check].c = here();
    }
    if (l.scopes) emit({Op::Materialize, 0, 0, 0, 0, 0, l.scopes});
    emit({Op::LayeredCall, static_cast<uint8_t>(l.isTail ? kTail : 0), 0, l.result, l.callee,
          l.table, l.site});
    if (!l.isTail) emit({Op::Jump, 0, 0, 0, 0, l.resume});
  }
  dropUnneeded();
  markDeadParameters(fn);
  // Targets are kept relative to their instruction, so that a jump needs no load.
  for (std::size_t i = 0; i < code_.size(); ++i) {
    forEachTarget(code_[i], [&](uint32_t& t) { t -= static_cast<uint32_t>(i); });
    setOp(code_[i], code_[i].op);
  }
  auto* code = make<Code>();
  code->ninstrs = here();
  code->instrs = static_cast<Instr*>(tricks::allocCollected(code_.size() * sizeof(Instr) + 1));
  std::copy(code_.begin(), code_.end(), code->instrs);
  code->consts = static_cast<Value**>(tricks::allocCollected(consts_.size() * sizeof(Value*) + 1));
  std::copy(consts_.begin(), consts_.end(), code->consts);
  code->nregs = max_;
  code->layer = unitLayer_;
  code->node = node;
  code->fun = fn;
  code->macroInChain = macroInChain;
  code->macroFreeAt = ~0u;
  return code;
}

template <typename F>
void Compiler::forEachTarget(Instr& x, F f) {
  switch (x.op) {
    case Op::Jump:
    case Op::GetUser:
    case Op::CheckCall:
    case Op::GetCheck:
      f(x.c);
      break;
    case Op::IfEnter:
      f(x.c);
      f(x.e);
      break;
    case Op::RecordCheck:
    case Op::CallGlobal:
      f(x.e);
      break;
    default:
      break;
  }
}

// A parameter's register is cleared at a call when no instruction that may run after the call
// reads it. What an instruction reads must be known exactly: so this is done only for units of
// the value layer made of the instructions below, whose register operands (and those their
// sites name) are all listed here. Units with lifts or macro-layer operands keep every
// parameter to the end.
void Compiler::markDeadParameters(const Fun* fn) {
  if (!fn || unitLayer_ != layers::value()) return;
  const std::size_t arity = fn->params.size();
  if (arity == 0 || arity > 32) return;
  const uint32_t params = arity == 32 ? ~0u : (1u << arity) - 1;
  // The parameters among the registers an instruction reads; false for an instruction this
  // does not know.
  auto reads = [&](const Instr& x, uint32_t& out) {
    auto use = [&](uint32_t op) {
      if (!(op & kConst) && op < arity) out |= 1u << op;
    };
    // Making the tables of scopes reads each binding's register and the table's.
    auto useScopes = [&](const MaterializeSite* site) {
      for (uint32_t l = 0; l < site->levels; ++l) {
        const auto& level = site->level[l];
        for (uint32_t k = 0; k < level.count; ++k) use(level.scope->entries[k].reg);
        use(level.scope->tableReg);
      }
    };
    auto callArgs = [&](const Instr& call) {
      if (call.n <= 2) {
        if (call.n > 0) use(call.c);
        if (call.n > 1) use(call.d);
      } else {
        const auto* site = static_cast<const CallSite*>(call.p);
        for (uint32_t k = 0; k < site->nargs; ++k) use(site->args[k]);
      }
    };
    switch (x.op) {
      case Op::Move:
      case Op::Return:
      case Op::InvokeDef:
        use(x.b);
        return true;
      case Op::Get:
      case Op::GetQuiet:
      case Op::GetCheck:
      case Op::Jump:
      case Op::PopEntry:
      case Op::EnterCall:
      case Op::Fail:
      case Op::Clear:
        return true;
      case Op::CheckCall:
      case Op::Bind:  // and the table of register c
        use(x.a);
        return true;
      case Op::Call:
        use(x.b);
        callArgs(x);
        return true;
      case Op::CallGlobal:
        callArgs(x);
        return true;
      case Op::LayeredCall:  // the arguments come from the table of register c
        use(x.b);
        use(x.c);
        return true;
      case Op::Closure:  // over the table of register c
      case Op::LazyFun:
        use(x.c);
        return true;
      case Op::Materialize:
        useScopes(static_cast<const MaterializeSite*>(x.p));
        return true;
      case Op::ForceLazy:
        use(x.a);
        useScopes(static_cast<const LazySite*>(x.p)->scopes);
        return true;
      case Op::IfEnter: {
        use(x.a);
        use(x.b);
        for (uint32_t b : static_cast<const IfSite*>(x.p)->branch) {
          if (b != kNone) use(b);
        }
        return true;
      }
      case Op::RecordCheck:
        use(x.b);
        use(x.c);
        return true;
      case Op::Record: {
        const auto* site = static_cast<const RecordSite*>(x.p);
        for (uint32_t k = 0; k < site->n; ++k) use(site->values[k]);
        return true;
      }
      default:
        return false;
    }
  };
  // What may be read from each instruction on: its own reads and those of every instruction
  // that may follow it (the next one, unless it returns, jumps or fails, and its jump
  // targets). Jumps back exist (the path for parameters with layers returns to the call), so
  // the sets are widened until they hold.
  auto fallsThrough = [](const Instr& x) {
    return x.op != Op::Return && x.op != Op::Jump && x.op != Op::Fail && !(x.flags & kTail);
  };
  const std::size_t n = code_.size();
  std::vector<uint32_t> own(n, 0), from(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!reads(code_[i], own[i])) return;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = n; i-- > 0;) {
      uint32_t r = own[i] | (fallsThrough(code_[i]) ? from[i + 1] : 0);
      forEachTarget(code_[i], [&](uint32_t& t) { r |= t <= n ? from[t] : params; });
      if (r != from[i]) from[i] = r, changed = true;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Instr& x = code_[i];
    if ((x.op != Op::Call && x.op != Op::CallGlobal) || (x.flags & kTail)) continue;
    auto* site = const_cast<CallSite*>(static_cast<const CallSite*>(x.p));
    // Only registers below those the callee's frame may take.
    const uint32_t below = site->live >= 32 ? ~0u : (1u << site->live) - 1;
    site->deadParams = params & below & ~from[i + 1];
  }
}

void Compiler::dropUnneeded() {
  std::vector<uint8_t> drop(code_.size() + 1, 0);
  bool any = false;
  for (const auto& [at, scope] : forScope_) {
    if (!scope->materialized) drop[at] = any = true;
  }
  if (!any) return;
  Operands moved(code_.size() + 1);
  uint32_t w = 0;
  for (std::size_t i = 0; i <= code_.size(); ++i) {
    moved[i] = w;
    if (i < code_.size() && !drop[i]) ++w;
  }
  // In place: an instruction only moves down.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < code_.size(); ++i) {
    if (drop[i]) continue;
    Instr x = code_[i];
    forEachTarget(x, [&](uint32_t& t) { t = moved[t]; });
    code_[kept++] = x;
  }
  std::fill(code_.begin() + static_cast<std::ptrdiff_t>(kept), code_.end(), Instr{});
  code_.resize(kept);
}

Compiler::Scratch* Compiler::takeScratch() {
  if (Scratch* s = spare_) {
    spare_ = nullptr;
    return s;
  }
  // Uncollectable, hence scanned: what the vectors hold stays alive while a unit is compiled.
  return new (GC_MALLOC_UNCOLLECTABLE(sizeof(Scratch))) Scratch();
}

void Compiler::giveBack(Scratch* s) {
  // What the last unit held must not stay alive through the spare vectors.
  std::fill(s->code.begin(), s->code.end(), Instr{});
  std::fill(s->consts.begin(), s->consts.end(), nullptr);
  std::fill(s->layered.begin(), s->layered.end(), Layered{});
  std::fill(s->forScope.begin(), s->forScope.end(), std::pair<std::size_t, const StaticScope*>{});
  s->code.clear();
  s->consts.clear();
  s->layered.clear();
  s->forScope.clear();
  if (!spare_) {
    spare_ = s;
    return;
  }
  s->~Scratch();
  GC_FREE(s);
}

}  // namespace compiler

namespace {
using compiler::Compiler;
const Code* cached(const AST* n, Symbol* layer, CompiledUnits::Kind kind) {
  for (const CompiledUnits* u = n->units; u; u = u->next) {
    if (u->layer == layer && u->kind == kind) return u->code;
  }
  return nullptr;
}

const Code* remember(const AST* n, Symbol* layer, CompiledUnits::Kind kind, const Code* code) {
  n->units = make<CompiledUnits>(CompiledUnits{layer, kind, code, n->units});
  return code;
}
}  // namespace

const Code* compileBody(const Fun* fn, Symbol* layer) {
  if (const Code* c = cached(fn, layer, CompiledUnits::Kind::Body)) return c;
  const Code* c = remember(fn, layer, CompiledUnits::Kind::Body, Compiler(layer, true).body(fn));
  if (layer == layers::value()) fn->valueBody = c;
  return c;
}

const Code* exprUnit(const AST* n, Symbol* layer, bool inlineBodies) {
  auto kind = inlineBodies ? CompiledUnits::Kind::Expr : CompiledUnits::Kind::ExprNoInline;
  if (const Code* c = cached(n, layer, kind)) return c;
  return remember(n, layer, kind, Compiler(layer, inlineBodies).expr(n));
}

}  // namespace velmor
