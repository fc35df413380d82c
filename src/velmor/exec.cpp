// The executor: runs, calls, bodies.
//
// Frames. Every call in progress that some computation waits for is a frame on a stack that the
// collector scans: a code frame (a unit with its registers, its root table and where it goes
// on), or a frame that waits for the result of the one above it: a memoised call (which stores
// the result), a body expanded one binding at a time (which binds it and goes on with the next
// binding), the base of a run (which hands it to the native code that started the run). A call
// pushes a frame; a call in tail position replaces the frame that makes it, so a loop by tail
// calls runs in constant space. Only what the rules force re-enters the loop natively: macro
// expansion and macro layers (which call back for the value layer), lifting the bottom value of
// a memoised call (whose failure is swallowed), and the arguments of a parameter with layers.
//
// The call stack. A call pushes its entry; the entries of a frame's unit -- the call that made
// it and the tail calls that replaced it -- pop together when it returns (unitBase). See
// callstack.hpp for what a long unit keeps of them.
//
// Errors. Nothing in the loop catches: an error unwinds the run's frames at once (run). An
// error raised without a position is raised again at the newest entry of the run that
// repositions (the built-in "if"), as the native would have done.
#include <cassert>
#include <optional>

#include "velmor/compile.hpp"
#include "velmor/frames.hpp"
#include "velmor/memo.hpp"
#include "velmor/prims.hpp"
#include "velmor/valueconv.hpp"

namespace velmor {

using namespace exec;

namespace exec {
void failFromSite(const FailSite* s) {
  VELMOR_FAIL(RuntimeException, s->pos, std::string_view(s->message.data(), s->message.size()));
}

Value* lookupSlow(const GetSite* s, Table* root) {
  Value* v = nullptr;
  if (root->lookupAt(s->name, s->layer, v, s->cache) == Table::Lookup::Found) [[likely]]
    return v;
  return root->get(s->name, s->layer, s->node->pos);  // raises the lookup error
}
}  // namespace exec

namespace {
// The frame table a call would have made: the arguments bound under the parameters' names.
Table* frameOf(const UserDefinedFunValue* f, Symbol* layer, Value* const* args, uint32_t n) {
  Table* t = newScope(f->table, n);
  for (uint32_t i = 0; i < n; ++i) t->set(f->node->params[i]->name, layer, args[i]);
  return t;
}

// Whether the compiled body of a call of code's function may run as compiled: no macro use can
// be found in it from the frame.
bool runsCompiled(const Code* code, Table* definition) {
  if (code->macroInChain) return false;
  uint32_t bound = macroBoundNames();
  if (code->macroFreeAt == bound) return true;
  NameList names = subtreeNames(code->node);
  bool anyMarked = false;
  for (uint32_t i = 0; i < names.count && !anyMarked; ++i) {
    anyMarked = names.names[i]->flags & kSymMacroBound;
  }
  if (!anyMarked) {
    code->macroFreeAt = bound;
    return true;
  }
  return !mayExpand(code->node, definition, code->fun ? &code->fun->params : nullptr);
}
}  // namespace

// ---- frames ---------------------------------------------------------------------------------

Executor::Executor(Evaluator& ev)
    : ev_(ev), globals_(ev.globals()), raw_(ev.strategyFor(layers::rawmacro())) {
  // The labels code is compiled with, taken once (by the first executor of any thread).
  static const bool labelled = (loop(nullptr), true);
  (void)labelled;
}

Table* Executor::materialize(Value** regs, Table* env, const MaterializeSite* site) {
  Table* parent = env;
  for (uint32_t l = 0; l < site->levels; ++l) {
    const StaticScope* scope = site->level[l].scope;
    Value*& slot = regs[scope->tableReg];
    if (!slot) {
      uint32_t count = site->level[l].count;
      Table* t = newScope(parent, count);
      for (uint32_t i = 0; i < count; ++i) {
        const StaticEntry& e = scope->entries[i];
        if (regs[e.reg] || !e.lazy) t->set(e.name, e.layer, regs[e.reg]);
      }
      // Functions bound by name that were not made yet are made now, over this table.
      for (uint32_t i = 0; i < count; ++i) {
        const StaticEntry& e = scope->entries[i];
        if (regs[e.reg] || !e.lazy) continue;
        regs[e.reg] = ev_.createNewFunction(e.lazy, t);
        t->set(e.name, e.layer, regs[e.reg]);
      }
      slot = t;
    }
    parent = static_cast<Table*>(slot);
  }
  return parent;
}

// ---- runs ----------------------------------------------------------------------------------

// Runs the frames above base until base receives a value. Whatever escapes leaves the stacks
// and the call stack as the run found them.
Value* Executor::run(Frame* base, std::size_t baseDepth) {
  Stacks& s = *st_;
  try {
    Value* v = loop(base);
    s.top = base - 1;
    return v;
  } catch (const UnpositionedRuntimeException& e) {
    s.top = base - 1;
    CallStack& cs = CallStack::current();
    std::size_t r = cs.newestRepositioning(baseDepth);
    if (r == CallStack::npos) {
      cs.truncate(baseDepth);
      throw;
    }
    try {
      reposition(e, cs.entryAt(r).pos, r + 1);
    } catch (...) {
      cs.truncate(baseDepth);
      throw;
    }
  } catch (...) {
    s.top = base - 1;
    CallStack::current().truncate(baseDepth);
    throw;
  }
}

// Starts a run: its base frame, above whatever runs now.
Frame* Executor::startRun(std::size_t& depth) {
  checkStack(nullptr);  // runs nest natively
  depth = CallStack::current().size();
  st_ = &threadStacks();
  Stacks& s = *st_;
  if (s.top + 1 >= s.framesEnd) failStackOverflow(nullptr);
  Frame* base = s.top + 1;
  base->regs = s.regsTop(s.top);
  base->aux = nullptr;
  base->kind = Frame::Kind::Base;
  base->unitBase = static_cast<uint32_t>(depth);
  base->dest = 0;
  s.top = base;
  return base;
}

Value* Executor::evaluateProgram(const AST* tree) {
  std::size_t depth;
  Frame* base = startRun(depth);
  try {
    startBody(tree, globals_, true, layers::value(), false, 0, depth);  // always leaves a frame
  } catch (...) {
    st_->top = base - 1;
    throw;
  }
  return run(base, depth);
}

Value* Executor::evalExpr(const AST* n, Symbol* layer, Table* t) {
  std::size_t depth;
  Frame* base = startRun(depth);
  codeFrame(exprUnit(n, layer, !mayExpand(n, t)), t, false, 0, depth, n->pos);
  return run(base, depth);
}

Value* Executor::invokeClosure(const UserDefinedFunValue* f, Symbol* layer, Table* frame,
                               const LexPosition_t* pos) {
  std::size_t depth;
  Frame* base = startRun(depth);
  Value* v = nullptr;
  try {
    v = invokeWithFrame(f, layer, frame, pos, false, 0, depth);
  } catch (...) {
    st_->top = base - 1;
    throw;
  }
  if (v) {
    st_->top = base - 1;
    return v;
  }
  return run(base, depth);
}

// ---- bodies ----------------------------------------------------------------------------------

// The evaluation of a body n from table t in layer, as the result of the current call (tail) or
// into register dest of the current frame; nullptr when frames were pushed for it.
Value* Executor::startBody(const AST* n, Table* t, bool inScope, Symbol* layer, bool tail,
                           uint32_t dest, std::size_t depth) {
  // A chain that binds in the table it is given, or binds a name in "@macro" for what follows,
  // runs one binding at a time.
  if (!(inScope && n->kind == NodeKind::Let) && !chainBindsMacro(n) && !mayExpand(n, t)) {
    codeFrame(exprUnit(n, layer, true), t, tail, dest, depth, n->pos);
    return nullptr;
  }
  auto* state = make<ExpandState>(ExpandState{n, t, layer, nullptr, inScope, true});
  Frame* f;
  if (tail) {
    f = st_->top;
    CallStack::current().compactRun(f->unitBase);
  } else {
    f = pushFrame(n->pos);
    f->unitBase = static_cast<uint32_t>(depth);
    f->dest = dest;
  }
  f->kind = Frame::Kind::Expand;
  f->aux = state;
  return expandStep(f, nullptr);
}

// The next binding of a body expanded one binding at a time (the frame f, on top): first what
// the last definition gave (v), then the next definition, expanded, or the body's last
// expression. Returns nullptr when it pushed or left a frame to run.
Value* Executor::expandStep(Frame* f, Value* v) {
  auto& s = *static_cast<ExpandState*>(f->aux);
  if (s.pending) {
    s.t->set(s.pending->name, bindingLayer(s.pending, s.layer), v);
    s.n = s.pending->expr;
    s.inScope = true;
    s.pending = nullptr;
  }
  if (s.n->kind == NodeKind::Let) {
    const auto* let = static_cast<const Let*>(s.n);
    const AST* def = let->vdef;
    if (s.expand && mayExpand(def, s.t)) {
      if (Value* x = raw_->dispatch(def, s.t, false)) def = tableToTree(x, def->pos);
    }
    if (!s.inScope) {
      s.t = newScope(s.t, 1);
      s.inScope = true;
    }
    s.pending = let;
    codeFrame(exprUnit(def, s.layer, !mayExpand(def, s.t)), s.t, false, 0,
              CallStack::current().size(), def->pos);
    return nullptr;
  }
  const AST* n = s.n;
  if (s.expand && mayExpand(n, s.t)) {
    if (Value* x = raw_->dispatch(n, s.t, s.inScope)) n = tableToTree(x, n->pos);
    // What the expansion gave goes on binding in this scope, as it is.
    if (n->kind == NodeKind::Let && s.inScope) {
      s.n = n;
      s.expand = false;
      return expandStep(f, nullptr);
    }
  }
  codeFrame(exprUnit(n, s.layer, !mayExpand(n, s.t)), s.t, true, 0, 0, n->pos);
  return nullptr;
}

// ---- calls -------------------------------------------------------------------------------------

// A closure's invocation with a frame table: its body run in that table, memoised in a
// user-defined layer.
Value* Executor::invokeWithFrame(const UserDefinedFunValue* f, Symbol* layer, Table* frame,
                                 const LexPosition_t* pos, bool tail, uint32_t dest,
                                 std::size_t depth) {
  if (layers::isUserLayer(layer)) {
    GcVector<TableEntry> own = frame->ownFields();
    Value* lf = nullptr;
    bool found = frame->lookup(layer, layers::lift(), lf) == Table::Lookup::Found;
    memo::Decision d = memoise(f, layer, own.data(), static_cast<uint32_t>(own.size()), lf, found,
                               pos, tail, dest, depth);
    if (d.step == memo::Step::Hit) return d.value;
    if (d.step == memo::Step::Run) tail = false, dest = 0;  // the body's result goes to its frame
  }
  return startBody(f->node->funbody, frame, false, layer, tail, dest, depth);
}

// What a memoised call does before its body: the decision (memo.hpp), with the bottom value
// lifted in a run of its own, and for a call that runs memoised the frame that stores its
// result (in place of the caller's for a tail call). own: the frame's own entries; lf, found:
// what a lookup of the layer's lift function from the frame found.
memo::Decision Executor::memoise(const UserDefinedFunValue* f, Symbol* layer, TableEntry* own,
                                 uint32_t n, Value* lf, bool found, const LexPosition_t* pos,
                                 bool tail, uint32_t dest, std::size_t depth) {
  memo::Decision d = memo::decide(f->node, layer, own, n, f->table, [&]() -> std::optional<Value*> {
    UnseenFailures quiet;
    std::size_t at = CallStack::current().size();
    try {
      const FunValue* fn = checkedLiftFunction(layer, lf, found, pos);
      return liftNested(fn, BottomValue::instance(), pos, liftLabelOf(layer));
    } catch (const Interrupted&) {
      throw;
    } catch (const Exception&) {
      CallStack::current().truncate(at);
      return std::nullopt;
    }
  });
  if (d.step == memo::Step::Run) {
    Frame* m;
    if (tail) {
      m = st_->top;
    } else {
      m = pushFrame(pos);
      m->unitBase = static_cast<uint32_t>(depth);
      m->dest = dest;
    }
    m->kind = Frame::Kind::Memo;
    m->aux = d.entry;
  }
  return d;
}

Symbol* Executor::liftLabelOf(Symbol* layer) {
  auto it = liftLabels_.find(layer);
  if (it != liftLabels_.end()) return it->second;
  return liftLabels_[layer] = liftLabel(layer);
}

// The call of a closure with plain parameters, its entry already pushed (the call stack had
// depth entries before it).
Value* Executor::callClosure(const UserDefinedFunValue* f, Symbol* layer, Value* const* args,
                             uint32_t n, bool tail, uint32_t dest, std::size_t depth,
                             const LexPosition_t* pos) {
  const bool user = layers::isUserLayer(layer);
  LayerUnit* unit = f->node->layerUnit;
  if (user && (!unit || unit->layer != layer)) {
    unit = make<LayerUnit>(LayerUnit{layer, bodyUnit(f->node, layer), {}});
    f->node->layerUnit = unit;
  }
  const Code* code = user ? unit->code : bodyUnit(f->node, layer);
  const bool compiled = runsCompiled(code, f->table);
  if (user) {
    if (!compiled) {
      return invokeWithFrame(f, layer, frameOf(f, layer, args, n), pos, tail, dest, depth);
    }
    // The frame's own entries, as binding the arguments would make them (the parameters are
    // plain: one entry each, in this layer), and the lift function seen from the frame.
    TableEntry inLine[16];
    GcVector<TableEntry> many;
    TableEntry* own = inLine;
    if (n > 16) {
      many.resize(n);
      own = many.data();
    }
    bool hidden = false;
    for (uint32_t a = 0; a < n; ++a) {
      own[a] = {f->node->params[a]->name, layer, args[a]};
      hidden |= own[a].name == layer;
    }
    Value* lf = nullptr;
    bool found = !hidden &&
                 f->table->lookupAt(layer, layers::lift(), lf, unit->lift) == Table::Lookup::Found;
    memo::Decision d = memoise(f, layer, own, n, lf, found, pos, tail, dest, depth);
    if (d.step == memo::Step::Hit) return d.value;
    if (d.step == memo::Step::Run) tail = false, dest = 0;
  } else if (!compiled) {
    return invokeWithFrame(f, layer, frameOf(f, layer, args, n), pos, tail, dest, depth);
  }
  // args is the caller's copy, never the registers the new frame takes.
  Frame* fr = codeFrame(code, f->table, tail, dest, depth, pos);
  for (uint32_t a = 0; a < n; ++a) fr->regs[a] = args[a];
  fr->regs[n] = nullptr;  // the parameters' table, not made yet
  return nullptr;
}

// A call of callee (already checked against the arguments' count) with the arguments args.
// Returns the result when the call is done; nullptr when it pushed or replaced frames.
Value* Executor::call(Value* callee, const CallSite* site, Value* const* args, uint32_t n,
                      bool tail, uint32_t dest) {
  const LexPosition_t* pos = site->node->pos;
  Symbol* layer = site->layer;
  CallStack& cs = CallStack::current();
  if (callee->vkind == ValueKind::Native) {
    const auto* nf = static_cast<const NativeFunValue*>(callee);
    if (layer == layers::value()) {
      if (nf == ev_.ifNative) return callIf(args, site, tail, dest);
      Value* a = n > 0 ? args[0] : nullptr;
      Value* b = n > 1 ? args[1] : nullptr;
      Value* v = nf->inlined ? prims::runInlined(nf->inlined, *nf, a, b)
                 : nf->fast  ? nf->fast(*nf, a, b, n > 2 ? args[2] : nullptr)
                             : nullptr;
      if (v) {
#ifdef VELMOR_STEP_LIMIT
        countStep(pos);
#endif
        return v;
      }
    }
    PushCallStack guard(&site->entry);
    return nf->call(layer, args, pos);
  }
  const auto* f = static_cast<const UserDefinedFunValue*>(callee);
  std::size_t depth = cs.size();
  enterCall(cs, &site->entry);
  Value* v = callClosure(f, layer, args, n, tail, dest, depth, pos);
  if (v && !tail) cs.truncate(depth);  // a memoised result: the call is over
  return v;
}

// A call of the built-in "if" made as any other call: its entry, the checks of its
// arguments, then the chosen function run with its own definition table.
Value* Executor::callIf(Value* const* args, const CallSite* site, bool tail, uint32_t dest) {
  const LexPosition_t* pos = site->node->pos;
  CallStack& cs = CallStack::current();
  std::size_t depth = cs.size();
  enterCall(cs, &site->entry, true);
  ev_.ifNative->checkArguments(args, pos);
  Value* v =
      invokeDef(chosenBranch(static_cast<IntValue*>(args[0]), args[1], args[2]), tail, dest, depth);
  if (v && !tail) cs.truncate(depth);
  return v;
}

// f run as the built-in "if" runs a branch: in "@value", its own definition table as the frame,
// no position. Returns the result when done here; a frame pushed for it pops the call stack
// back to depth when it returns.
Value* Executor::invokeDef(Value* fv, bool tail, uint32_t dest, std::size_t depth) {
  if (fv->vkind == ValueKind::Native) {
    const auto* nf = static_cast<const NativeFunValue*>(fv);
    return nf->invoke(layers::value(), nf->definitionContext(), nullptr);
  }
  const auto* f = static_cast<const UserDefinedFunValue*>(fv);
  return startBody(f->node->funbody, f->table, false, layers::value(), tail, dest, depth);
}

// The argument n evaluated by the strategy of layer from table t, for a parameter with layers.
Value* Executor::argument(const AST* n, Symbol* layer, Table* t) {
  return ev_.evalIn(layer, n, t, false);
}

// A call of a closure whose parameters name layers: its frame is made as the rules make it,
// each argument evaluated once per layer of its parameter.
Value* Executor::layeredCall(const UserDefinedFunValue* f, const CallSite* site, Table* caller,
                             bool tail, uint32_t dest) {
  const ParamList& ps = f->params();
  Symbol* layer = site->layer;
  const Role role = layer == layers::value() ? Role::Value : Role::User;
  Table* frame = newScope(f->table, static_cast<uint32_t>(ps.size()));
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Parameter* p = ps[i];
    const AST* arg = site->node->args[i];
    if (p->layers.empty()) {
      frame->set(p->name, layer, argument(arg, layer, caller));
      continue;
    }
    for (Symbol* l : p->layers)
      frame->set(p->name, l, argument(arg, argumentLayer(l, role), caller));
  }
  const LexPosition_t* pos = site->node->pos;
  CallStack& cs = CallStack::current();
  std::size_t depth = cs.size();
  enterCall(cs, &site->entry);
  Value* v = invokeWithFrame(f, layer, frame, pos, tail, dest, depth);
  if (v && !tail) cs.truncate(depth);
  return v;
}

// The lifting of a value with the lift function fn (as a lookup found it), into register dest
// of the current frame; nullptr when a frame was pushed for it.
Value* Executor::lift(Value* v, Value* fnv, const LiftSite* site, uint32_t dest) {
  if (v && v->isFunction()) return v;  // functions are never lifted
  const LexPosition_t* pos = site->entry.pos;
  const FunValue* fn = checkedLiftFunction(site->layer, fnv, fnv != noValue(), pos);
  CallStack& cs = CallStack::current();
  std::size_t depth = cs.size();
  enterCall(cs, &site->entry);
  if (fn->vkind == ValueKind::Native) {
    Value* r = static_cast<const NativeFunValue*>(fn)->call(layers::value(), &v, pos);
    cs.truncate(depth);
    return r;
  }
  Value* r = callClosure(static_cast<const UserDefinedFunValue*>(fn), layers::value(), &v, 1, false,
                         dest, depth, pos);
  if (r) cs.truncate(depth);
  return r;
}

// The same in a run of its own, for the bottom value of a memoised call.
Value* Executor::liftNested(const FunValue* fn, Value* v, const LexPosition_t* pos, Symbol* label) {
  std::size_t depth;
  Frame* base = startRun(depth);
  try {
    enterCall(pos);
    CallStack::current().push(pos, label);
    Value* r;
    if (fn->vkind == ValueKind::Native) {
      r = static_cast<const NativeFunValue*>(fn)->call(layers::value(), &v, pos);
    } else {
      r = callClosure(static_cast<const UserDefinedFunValue*>(fn), layers::value(), &v, 1, false, 0,
                      depth, pos);
    }
    if (r) {
      st_->top = base - 1;
      CallStack::current().truncate(depth);
      return r;
    }
  } catch (...) {
    st_->top = base - 1;
    CallStack::current().truncate(depth);
    throw;
  }
  return run(base, depth);
}

// A frame has produced v: it goes to the frame below, and on until a code frame can go on.
// Returns v when the run's base receives it, else nullptr.
Value* Executor::finish(Value* v) {
  Stacks& s = *st_;
  CallStack& cs = CallStack::current();
  for (;;) {
    Frame* done = s.top;
    cs.truncate(done->unitBase);
    Frame* below = --s.top;
    switch (below->kind) {
      case Frame::Kind::Code:
        below->regs[done->dest] = v;
        return nullptr;
      case Frame::Kind::Memo:
        memo::store(static_cast<memo::Entry*>(below->aux), v);
        continue;
      case Frame::Kind::Expand:
        if (expandStep(below, v)) continue;  // never: a step always leaves a frame to run
        return nullptr;
      case Frame::Kind::Base:
        return v;
    }
  }
}

}  // namespace velmor
