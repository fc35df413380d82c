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
#include "velmor/compile.hpp"

#include <algorithm>
#include <cassert>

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
  GcVector<const AST*> work{root};
  while (!work.empty() && count < limit) {
    const AST* n = work.back();
    work.pop_back();
    switch (n->kind) {
      case NodeKind::Die:
      case NodeKind::Str:
      case NodeKind::Int:
        break;
      case NodeKind::Var:
        count += static_cast<const Var*>(n)->name == name;
        break;
      case NodeKind::Lay:
        work.push_back(static_cast<const Lay*>(n)->expr);
        break;
      case NodeKind::Let:
        work.push_back(static_cast<const Let*>(n)->vdef);
        work.push_back(static_cast<const Let*>(n)->expr);
        break;
      case NodeKind::App:
        work.push_back(static_cast<const App*>(n)->fun);
        for (const AST* a : static_cast<const App*>(n)->args) work.push_back(a);
        break;
      case NodeKind::Fun:
        work.push_back(static_cast<const Fun*>(n)->funbody);
        break;
    }
  }
  return count;
}

class Compiler {
 public:
  Compiler(Symbol* layer, bool inlineBodies) : layer_(layer), inline_(inlineBodies) {}

  const Code* body(const Fun* fn) {
    auto* frame = make<StaticScope>();
    for (const Parameter* p : fn->params) {
      frame->entries.push_back({p->name, layer_, alloc(), nullptr});
    }
    frame->tableReg = alloc();
    emitForScope(frame, {Op::Clear, 0, 0, frame->tableReg});
    scope_ = frame;
    gen(fn->funbody, false, tail());
    return finish(fn->funbody, fn, chainBindsMacro(fn->funbody));
  }

  const Code* expr(const AST* n) {
    gen(n, false, tail());
    return finish(n, nullptr, false);
  }

 private:
  // Where a node's value is wanted: anywhere (gen returns the operand), in a register, or as the
  // unit's result (gen returns kNone).
  struct Want {
    enum Kind : uint8_t { Any, Reg, Tail } kind;
    uint32_t reg;
  };
  static Want any() { return {Want::Any, kNone}; }
  static Want into(uint32_t r) { return {Want::Reg, r}; }
  static Want tail() { return {Want::Tail, kNone}; }

  // What a name found in the static scopes.
  struct Found {
    enum Kind : uint8_t { Dynamic, Slot, WrongLayer } kind;
    StaticScope* scope;
    uint32_t index;
  };

  // ---- registers, constants, instructions ----

  uint32_t alloc() {
    uint32_t r = next_++;
    if (next_ > max_) max_ = next_;
    return r;
  }
  void freeTo(uint32_t mark) { next_ = mark; }
  uint32_t constant(Value* v) {
    consts_.push_back(v);
    return static_cast<uint32_t>(consts_.size() - 1) | kConst;
  }
  std::size_t emit(Instr i) {
    code_.push_back(i);
    return code_.size() - 1;
  }
  uint32_t here() const { return static_cast<uint32_t>(code_.size()); }
  // An instruction that only keeps a scope's table up to date: left out (finish) when nothing
  // ever makes that table.
  void emitForScope(const StaticScope* s, Instr i) { forScope_.push_back({emit(i), s}); }
  void patch(std::size_t at) { code_[at].c = here(); }

  // The result of an expression whose value is the operand op, where w wants it.
  uint32_t deliver(uint32_t op, Want w) {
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
  // A register for a result that w does not place itself.
  uint32_t resultReg(Want w) { return w.kind == Want::Reg ? w.reg : alloc(); }
  // Keeps a result that may lie in a register at or above mark, frees the rest.
  uint32_t keepResult(uint32_t r, uint32_t mark, Want w) {
    if (w.kind == Want::Any && r != kNone && !(r & kConst) && r >= mark) {
      if (r != mark) emit({Op::Move, 0, 0, mark, r});
      freeTo(mark + 1);
      return mark;
    }
    freeTo(mark);
    return r;
  }

  uint32_t fail(const LexPosition_t* pos, std::string_view message, Want w) {
    auto* site = make<FailSite>(FailSite{pos, GcString(message)});
    emit({Op::Fail, 0, 0, 0, 0, 0, site});
    return w.kind == Want::Tail ? kNone : deliver(constant(noValue()), w);
  }

  // ---- scopes ----

  Found resolve(const Symbol* name, const Symbol* layer) const {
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

  const MaterializeSite* materializeSite(const StaticScope* from) {
    uint32_t n = 0;
    for (const StaticScope* s = from; s; s = s->parent) ++n;
    auto* site = static_cast<MaterializeSite*>(
        tricks::allocCollected(sizeof(MaterializeSite) + n * sizeof(MaterializeSite::Level)));
    site->levels = n;
    uint32_t i = n;
    for (const StaticScope* s = from; s; s = s->parent) {
      site->level[--i] = {s, static_cast<uint32_t>(s->entries.size())};
      s->materialized = true;
    }
    return site;
  }

  // The register that holds the current table once made (kNone: the root table).
  uint32_t currentTable() {
    if (!scope_) return kNone;
    emit({Op::Materialize, 0, 0, 0, 0, 0, materializeSite(scope_)});
    return scope_->tableReg;
  }

  // The value of a binding of a static scope, made first if it is a function made lazily.
  uint32_t slot(const Found& f) {
    const StaticEntry& e = f.scope->entries[f.index];
    if (e.lazy) {
      auto* site = make<LazySite>(LazySite{e.lazy, e.name, e.layer, materializeSite(f.scope)});
      emit({Op::ForceLazy, 0, 0, e.reg, 0, 0, site});
    }
    return e.reg;
  }

  // Whether the body of a function invoked from the static scope s (its definition table)
  // may be compiled in line: see the file comment.
  bool inlinable(const StaticScope* s, const Fun* fn) const {
    if (!inline_ || layer_ != layers::value() || chainBindsMacro(fn->funbody)) return false;
    for (; s; s = s->parent) {
      for (const StaticEntry& e : s->entries) {
        if (e.layer == layers::macro()) return false;
      }
    }
    return true;
  }

  // ---- nodes ----

  uint32_t gen(const AST* n, bool inScope, Want w) {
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

  GetSite* getSite(const Var* v, Symbol* name, Symbol* layer) {
    return make<GetSite>(GetSite{v, name, layer, LookupSite{}});
  }

  uint32_t var(const Var* v, Want w) {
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

  // The value of operand value lifted into the current (user-defined) layer.
  uint32_t lift(uint32_t value, const LexPosition_t* pos, Want w) {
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
    emit(
        {Op::Lift, 0, 0, r, value, fn, make<LiftSite>(LiftSite{{pos, liftLabel(layer_)}, layer_})});
    return keepResult(deliver(r, w), mark, w);
  }

  uint32_t lay(const Lay* n, Want w) {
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

  // A function literal bound by let whose closure need not be made (see the file comment).
  bool lazyFunction(const Let* let, Symbol* layer) const {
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

  uint32_t let(const Let* first, Want w) {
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

  void bind(StaticScope* s, const Let* let) {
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

  // ---- calls ----

  CallSite* callSite(const App* a, Symbol* label, const uint32_t* args, uint32_t nargs) {
    auto* site =
        static_cast<CallSite*>(tricks::allocCollected(sizeof(CallSite) + nargs * sizeof(uint32_t)));
    new (site) CallSite{{a->pos, label}, a, layer_, layer_ == layers::value(), nullptr, kNone, {},
                        nargs,           {}};
    for (uint32_t i = 0; i < nargs; ++i) site->args[i] = args[i];
    return site;
  }

  uint32_t app(const App* a, Want w) {
    if (layer_ == layers::value() && recordDepth_ < kRecordDepth) {
      if (uint32_t n = recordFields(a)) return record(a, n, w);
    }
    if (a->fun->kind == NodeKind::Var && layer_ == layers::value() && inline_) {
      const auto* v = static_cast<const Var*>(a->fun);
      if (v->name == ifName() && a->args.size() == 3) return callIf(a, w);
      Found f = resolve(v->name, layer_);
      if (f.kind == Found::Slot) {
        const StaticEntry& e = f.scope->entries[f.index];
        if (e.lazy && e.lazy->params.size() == a->args.size() && inlinable(f.scope, e.lazy)) {
          return callInLine(a, f.scope, e.lazy, w);
        }
      }
    }
    uint32_t mark = next_;
    uint32_t callee = alloc();
    if (globalCallee(a) &&
        std::all_of(a->args.begin(), a->args.end(), [&](const AST* x) { return simple(x); })) {
      // Nothing is evaluated between the function and the call: one instruction.
      GcVector<uint32_t> ops;
      for (const AST* arg : a->args) ops.push_back(gen(arg, false, any()));
      return finishCall(a, callee, kGlobalCall, ops, w, mark);
    }
    std::size_t check = calleeInto(a, callee);
    return call(a, callee, check, kNone, w, mark);
  }

  // The function of a is a name looked up at run time, in the value layer.
  bool globalCallee(const App* a) const {
    return a->fun->kind == NodeKind::Var && layer_ == layers::value() &&
           resolve(static_cast<const Var*>(a->fun)->name, layer_).kind == Found::Dynamic;
  }
  // Whether evaluating n emits no code: a literal or a value of a static scope, in the value
  // layer.
  bool simple(const AST* n) const {
    if (layer_ != layers::value()) return false;
    if (n->kind == NodeKind::Int || n->kind == NodeKind::Str) return true;
    if (n->kind != NodeKind::Var) return false;
    Found f = resolve(static_cast<const Var*>(n)->name, layer_);
    return f.kind == Found::Slot && !f.scope->entries[f.index].lazy;
  }
  static constexpr std::size_t kGlobalCall = ~std::size_t{0};

  static Symbol* ifName() {
    static Symbol* s = sym("if");
    return s;
  }

  // ---- table literals ----

  // A table literal {k1: e1, ..., kn: en} is n calls of ".=", each adding a field (a string)
  // to the table the one inside it makes, the innermost to a call of "{}": its n, or 0.
  static uint32_t recordFields(const App* a) {
    static Symbol* withField = sym(".=");
    static Symbol* empty = sym("{}");
    uint32_t n = 0;
    const AST* t = a;
    for (;;) {
      if (t->kind != NodeKind::App) return 0;
      const auto* call = static_cast<const App*>(t);
      if (call->fun->kind != NodeKind::Var) return 0;
      Symbol* name = static_cast<const Var*>(call->fun)->name;
      if (name == empty && call->args.empty()) return n;
      if (name != withField || call->args.size() != 3 || call->args[1]->kind != NodeKind::Str) {
        return 0;
      }
      ++n;
      t = call->args[0];
    }
  }

  // The lookups of ".=" and "{}" come before everything else the literal evaluates; when they
  // find the built-ins, the literal is the values in order made into one record, else the
  // calls as written. The values of a literal inside a literal are compiled twice (there and
  // in the calls), so this stops a few levels deep.
  static constexpr unsigned kRecordDepth = 6;
  uint32_t record(const App* a, uint32_t n, Want w) {
    uint32_t mark = next_;
    uint32_t r = resultReg(w);
    GcVector<const App*> calls;  // outermost first
    for (const AST* t = a; calls.size() < n; t = static_cast<const App*>(t)->args[0]) {
      calls.push_back(static_cast<const App*>(t));
    }
    uint32_t set = alloc(), empty = alloc();
    quietLookup(static_cast<const Var*>(a->fun), set);
    quietLookup(static_cast<const Var*>(static_cast<const App*>(calls.back()->args[0])->fun),
                empty);
    std::size_t check = emit({Op::RecordCheck, 0, 0, 0, set, empty});
    auto* site = make<RecordSite>(RecordSite{a, n, nullptr, nullptr});
    site->names = static_cast<Symbol**>(tricks::allocCollected(n * sizeof(Symbol*)));
    site->values = reinterpret_cast<uint32_t*>(tricks::allocAtomic(n * sizeof(uint32_t)));
    ++recordDepth_;
    for (uint32_t f = 0; f < n; ++f) {
      const App* call = calls[n - 1 - f];  // the innermost field first
      const auto* key = static_cast<const Str*>(call->args[1]);
      site->names[f] = sym({key->data.data(), key->data.size()});
      site->values[f] = gen(call->args[2], false, any());
    }
    --recordDepth_;
    emit({Op::Record, 0, 0, r, 0, 0, site});
    deliver(r, w.kind == Want::Tail ? w : into(r));
    std::size_t done = w.kind == Want::Tail ? 0 : emit({Op::Jump});
    code_[check].e = here();
    freeTo(empty + 1);
    // Not the built-ins: the calls as they are written, none of them made a record here.
    unsigned depth = recordDepth_;
    recordDepth_ = kRecordDepth;
    uint32_t callee = alloc();
    std::size_t check2 = calleeInto(a, callee);
    call(a, callee, check2, kNone, w.kind == Want::Tail ? w : into(r), callee);
    recordDepth_ = depth;
    if (w.kind != Want::Tail) patch(done);
    return keepResult(w.kind == Want::Tail ? kNone : deliver(r, w), mark, w);
  }

  void quietLookup(const Var* v, uint32_t reg) {
    Found f = resolve(v->name, layer_);
    if (f.kind == Found::Slot) {
      emit({Op::Move, 0, 0, reg, slot(f)});
    } else if (f.kind == Found::WrongLayer) {
      emit({Op::Move, 0, 0, reg, constant(noValue())});
    } else {
      emit({Op::GetQuiet, 0, 0, reg, 0, 0, getSite(v, v->name, layer_)});
    }
  }

  // Evaluates the function of a into callee and checks it; the index of the check, whose
  // target is the path for parameters with layers.
  std::size_t calleeInto(const App* a, uint32_t callee) {
    uint32_t n = static_cast<uint32_t>(a->args.size());
    if (a->fun->kind == NodeKind::Var && layer_ == layers::value()) {
      const auto* v = static_cast<const Var*>(a->fun);
      if (resolve(v->name, layer_).kind == Found::Dynamic) {
        CallSite* site = callSite(a, v->name, nullptr, 0);
        site->get = GetSite{v, v->name, layer_, {}};
        return emit({Op::GetCheck, 0, static_cast<uint16_t>(n), callee, 0, 0, site});
      }
    }
    gen(a->fun, false, into(callee));
    return emit({Op::CheckCall, 0, static_cast<uint16_t>(n), callee, 0, 0,
                 callSite(a, labelOf(a->fun), nullptr, 0)});
  }

  // The arguments of a from index from on (the first from are already in ops), then the call
  // of the function in register callee, checked by the instruction at check.
  uint32_t call(const App* a, uint32_t callee, std::size_t check, uint32_t firstArg, Want w,
                uint32_t mark) {
    GcVector<uint32_t> ops;
    if (firstArg != kNone) ops.push_back(firstArg);
    for (std::size_t i = ops.size(); i < a->args.size(); ++i)
      ops.push_back(gen(a->args[i], false, any()));
    return finishCall(a, callee, check, ops, w, mark);
  }

  uint32_t finishCall(const App* a, uint32_t callee, std::size_t check,
                      const GcVector<uint32_t>& ops, Want w, uint32_t mark) {
    const auto n = static_cast<uint32_t>(ops.size());
    CallSite* site = callSite(a, labelOf(a->fun), ops.data(), n);
    // Everything from the callee's register on is consumed by the call (the result goes to a
    // register below, or to the callee's, written when the call has returned).
    site->live = w.kind == Want::Reg && w.reg > callee ? w.reg + 1 : callee;
    uint32_t r = w.kind == Want::Reg ? w.reg : callee;
    const bool isTail = w.kind == Want::Tail;
    const uint32_t first = n > 0 ? ops[0] : 0, second = n > 1 ? ops[1] : 0;
    if (check == kGlobalCall) {
      const auto* v = static_cast<const Var*>(a->fun);
      site->get = GetSite{v, v->name, layer_, {}};
      site->entry.label = v->name;
      check = emit({Op::CallGlobal, static_cast<uint8_t>(isTail ? kTail : 0),
                    static_cast<uint16_t>(n), isTail ? 0 : r, callee, first, site, second});
    } else {
      emit({Op::Call, static_cast<uint8_t>(isTail ? kTail : 0), static_cast<uint16_t>(n),
            isTail ? 0 : r, callee, first, site, second});
    }
    // Parameters with layers: the arguments are evaluated by the callee's layers from this
    // table, out of line.
    layered_.push_back({check, here(), r, callee, site, isTail,
                        scope_ ? materializeSite(scope_) : nullptr,
                        scope_ ? scope_->tableReg : kNone});
    if (isTail) {
      freeTo(mark);
      return kNone;
    }
    if (w.kind == Want::Reg) {
      freeTo(mark);
      return r;
    }
    freeTo(callee + 1);
    return callee;
  }

  // The call of a function bound by name, compiled in line (see the file comment): its entry
  // is pushed, its frame is a static scope on top of the scope it was bound in.
  uint32_t callInLine(const App* a, StaticScope* definedIn, const Fun* fn, Want w) {
    uint32_t mark = next_;
    uint32_t r = w.kind == Want::Any ? alloc() : kNone;
    GcVector<uint32_t> ops;
    for (const AST* arg : a->args) ops.push_back(gen(arg, false, any()));
    emit({Op::EnterCall, 0, 0, 0, 0, 0, callSite(a, labelOf(a->fun), nullptr, 0)});
    auto* frame = make<StaticScope>();
    frame->parent = definedIn;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      uint32_t p = alloc();
      emit({Op::Move, 0, 0, p, ops[i]});
      frame->entries.push_back({fn->params[i]->name, layers::value(), p, nullptr});
    }
    frame->tableReg = alloc();
    emitForScope(frame, {Op::Clear, 0, 0, frame->tableReg});
    StaticScope* outer = scope_;
    scope_ = frame;
    uint32_t result = gen(fn->funbody, false, w.kind == Want::Any ? into(r) : w);
    scope_ = outer;
    if (w.kind != Want::Tail) emit({Op::PopEntry});
    if (w.kind == Want::Any) {
      freeTo(mark + 1);
      return r;
    }
    freeTo(mark);
    return result;
  }

  // How a branch of "if" is given: a function literal or a function bound by name, run in line
  // when the built-in is called; or any other expression, whose value is run.
  struct Branch {
    const Fun* fn = nullptr;             // run in line
    const StaticScope* scope = nullptr;  // where it runs: nullptr for the current scope
    Found lazy{};                        // a function bound by name
    uint32_t value = kNone;              // the operand of any other branch
  };

  Branch branchOf(const AST* arg) {
    Branch b;
    if (arg->kind == NodeKind::Fun) {
      const auto* fn = static_cast<const Fun*>(arg);
      if (inlinable(scope_, fn)) {
        b.fn = fn;
        b.scope = scope_;
        return b;
      }
    } else if (arg->kind == NodeKind::Var) {
      Found f = resolve(static_cast<const Var*>(arg)->name, layer_);
      if (f.kind == Found::Slot) {
        const StaticEntry& e = f.scope->entries[f.index];
        if (e.lazy && inlinable(f.scope, e.lazy)) {
          b.fn = e.lazy;
          b.scope = f.scope;
          b.lazy = f;
          return b;
        }
      }
    }
    b.value = gen(arg, false, any());
    return b;
  }

  // A branch invoked with its definition table as frame: a function literal's is the table of
  // the call of "if", a function bound by name's the scope it was bound in.
  void runBranch(const Branch& b, Want w) {
    if (!b.fn) {
      emit({Op::InvokeDef, static_cast<uint8_t>(w.kind == Want::Tail ? kTail : 0), 0,
            w.kind == Want::Reg ? w.reg : 0, b.value});
      return;
    }
    StaticScope* outer = scope_;
    scope_ = const_cast<StaticScope*>(b.scope);
    gen(b.fn->funbody, false, w);
    scope_ = outer;
  }

  // A branch as a value, for a call of "if" that is not the built-in.
  uint32_t branchValue(const AST* arg, const Branch& b) {
    if (!b.fn) return b.value;
    if (b.lazy.kind == Found::Slot) return slot(b.lazy);
    return gen(arg, false, any());  // the closure
  }

  uint32_t callIf(const App* a, Want w) {
    uint32_t mark = next_;
    uint32_t callee = alloc();
    std::size_t check = calleeInto(a, callee);
    uint32_t cond = gen(a->args[0], false, any());
    Branch branches[2] = {branchOf(a->args[1]), branchOf(a->args[2])};
    // The result goes to the register of the callee, free once the built-in is known.
    Want result = w.kind == Want::Any ? into(callee) : w;
    auto* site =
        make<IfSite>(a, ifName(), uint32_t{branches[0].value}, uint32_t{branches[1].value});
    // Not the built-in: to the call below (e); the built-in: its first branch, or the second (c).
    std::size_t enter = emit({Op::IfEnter, 0, 0, callee, cond, 0, site});
    const std::size_t builtin = enter;
    const bool isTail = w.kind == Want::Tail;
    // The branches in line need nothing of what was evaluated for the call: their code may
    // take those registers (the result's excepted).
    const uint32_t afterCall = next_;
    if (branches[0].fn && branches[1].fn) freeTo(callee + 1);
    runBranch(branches[0], result);
    std::size_t jumpThen = 0;
    if (!isTail) {
      emit({Op::PopEntry});
      jumpThen = emit({Op::Jump});
    }
    patch(enter);
    runBranch(branches[1], result);
    std::size_t jumpElse = 0;
    if (!isTail) {
      emit({Op::PopEntry});
      jumpElse = emit({Op::Jump});
    }
    code_[builtin].e = here();
    if (next_ < afterCall) next_ = afterCall;
    // Not the built-in: the branches are values, and "if" is called as any function.
    GcVector<uint32_t> ops{cond};
    for (int i = 0; i < 2; ++i) ops.push_back(branchValue(a->args[1 + i], branches[i]));
    uint32_t r = finishCall(a, callee, check, ops, result, mark);
    if (!isTail) {
      patch(jumpThen);
      patch(jumpElse);
    }
    if (w.kind == Want::Any) {
      freeTo(callee + 1);
      return callee;
    }
    freeTo(mark);
    return r;
  }

  // ---- the unit ----

  const Code* finish(const AST* node, const Fun* fn, bool macroInChain) {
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
    // Targets are kept relative to their instruction, so that a jump needs no load.
    for (std::size_t i = 0; i < code_.size(); ++i) {
      forEachTarget(code_[i], [&](uint32_t& t) { t -= static_cast<uint32_t>(i); });
    }
    auto* code = make<Code>();
    code->ninstrs = here();
    code->instrs = static_cast<Instr*>(tricks::allocCollected(code_.size() * sizeof(Instr) + 1));
    std::copy(code_.begin(), code_.end(), code->instrs);
    code->consts =
        static_cast<Value**>(tricks::allocCollected(consts_.size() * sizeof(Value*) + 1));
    std::copy(consts_.begin(), consts_.end(), code->consts);
    code->nregs = max_;
    code->layer = unitLayer_;
    code->node = node;
    code->fun = fn;
    code->macroInChain = macroInChain;
    code->macroFreeAt = ~0u;
    return code;
  }

  // Calls f with each field of x that is a jump target.
  template <typename F>
  static void forEachTarget(Instr& x, F f) {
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

  // Leaves out the instructions that keep tables no instruction makes, and moves every jump
  // target accordingly.
  void dropUnneeded() {
    GcVector<uint8_t> drop(code_.size() + 1, 0);
    bool any = false;
    for (const auto& [at, scope] : forScope_) {
      if (!scope->materialized) drop[at] = any = true;
    }
    if (!any) return;
    GcVector<uint32_t> moved(code_.size() + 1);
    uint32_t w = 0;
    for (std::size_t i = 0; i <= code_.size(); ++i) {
      moved[i] = w;
      if (i < code_.size() && !drop[i]) ++w;
    }
    GcVector<Instr> kept;
    kept.reserve(w);
    for (std::size_t i = 0; i < code_.size(); ++i) {
      if (drop[i]) continue;
      Instr x = code_[i];
      forEachTarget(x, [&](uint32_t& t) { t = moved[t]; });
      kept.push_back(x);
    }
    code_.swap(kept);
  }

  struct Layered {
    std::size_t check;  // the CheckCall or GetCheck whose target this is
    uint32_t resume;    // where the call's result is used
    uint32_t result, callee;
    CallSite* site;
    bool isTail;
    const MaterializeSite* scopes;
    uint32_t table;
  };

  Symbol* layer_;
  Symbol* const unitLayer_ = layer_;
  const bool inline_;
  StaticScope* scope_ = nullptr;
  GcVector<Instr> code_;
  GcVector<Value*> consts_;
  GcVector<Layered> layered_;
  GcVector<std::pair<std::size_t, const StaticScope*>> forScope_;
  uint32_t next_ = 0;
  uint32_t max_ = 0;
  unsigned recordDepth_ = 0;  // table literals being compiled as records, one in another
};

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

const Code* bodyUnit(const Fun* fn, Symbol* layer) {
  if (layer == layers::value() && fn->valueBody) return fn->valueBody;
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
