// The executor's loop: the instructions of the newest code frame, one after the other.
//
// Calls of closures whose compiled body runs, returns to a code frame, and natives that give
// their result by their fast form are handled here in line; everything else goes through the
// executor's functions (exec.cpp), which push or replace frames, after which the loop goes on
// with the newest frame.
#include <cassert>

#include "velmor/compile.hpp"
#include "velmor/frames.hpp"
#include "velmor/prims.hpp"

namespace velmor {

using namespace exec;

namespace {
constexpr uint32_t kArgsInLine = 16;
}  // namespace

Value* Executor::loop(Frame* base) {
  (void)base;  // the run ends in finish, when the base receives the result
  Stacks& s = *st_;
  CallStack& cs = CallStack::current();
  Frame* fp;
  const Instr* pc;
  const Instr* i;
  Value** r;
  Value* const* k;
  Value* result = nullptr;
  // The newest frame is always a code frame here: frames that wait are resumed by finish.
  auto reload = [&]() {
    fp = s.top;
    assert(fp->kind == Frame::Kind::Code);
    pc = fp->pc;
    r = fp->regs;
    k = fp->code->consts;
  };
  auto rk = [&](uint32_t op) -> Value* { return op & kConst ? k[op & ~kConst] : r[op]; };
  auto jump = [&](uint32_t target) { pc = fp->code->instrs + target; };

  // In the order of Op.
  static const void* const kLabels[] = {
      &&Move,     &&Clear,       &&Get,         &&GetUser,     &&FindLift,  &&Lift,      &&Fail,
      &&Bind,     &&Materialize, &&Closure,     &&LazyFun,     &&ForceLazy, &&CheckCall, &&GetCheck,
      &&Call,     &&CallGlobal,  &&CallInlined, &&LayeredCall, &&Return,    &&Jump,      &&IfEnter,
      &&PopEntry, &&InvokeDef,   &&EnterCall,   &&MacroLay,    &&GetQuiet,  &&RecordCheck,
      &&Record};
  static_assert(std::size(kLabels) == static_cast<std::size_t>(Op::Count));
#define NEXT()                                  \
  do {                                          \
    i = pc++;                                   \
    goto* kLabels[static_cast<uint8_t>(i->op)]; \
  } while (0)

  reload();
  NEXT();

Move:
  r[i->a] = rk(i->b);
  NEXT();

Clear:
  r[i->a] = nullptr;
  NEXT();

Get:
  r[i->a] = lookup(static_cast<const GetSite*>(i->p), fp->env);
  NEXT();

GetUser : {
  const auto* site = static_cast<const GetSite*>(i->p);
  Value* v = nullptr;
  if (fp->env->lookupAt(site->name, site->layer, v, site->cache) == Table::Lookup::Found) {
    r[i->a] = v;
    jump(i->c);
    NEXT();
  }
  if (fp->env->lookup(site->name, layers::value(), v) != Table::Lookup::Found) {
    failNotFoundNorValue(site->node, site->layer);
  }
  r[i->a] = v;
  NEXT();
}

FindLift : {
  const auto* site = static_cast<const GetSite*>(i->p);
  Value* v = nullptr;
  bool found = fp->env->lookup(site->name, site->layer, v) == Table::Lookup::Found;
  r[i->a] = found ? v : noValue();
  NEXT();
}

Lift : {
  fp->pc = pc;
  Value* v = lift(rk(i->b), rk(i->c), static_cast<const LiftSite*>(i->p), i->a);
  if (v) {
    r[i->a] = v;
    NEXT();
  }
  reload();
  NEXT();
}

Fail:
  failFromSite(static_cast<const FailSite*>(i->p));

Bind:
  if (Value* t = r[i->c]) {
    const auto* site = static_cast<const BindSite*>(i->p);
    static_cast<Table*>(t)->set(site->name, site->layer, r[i->a]);
  }
  NEXT();

Materialize:
  materialize(r, fp->env, static_cast<const MaterializeSite*>(i->p));
  NEXT();

Closure:
  r[i->a] = ev_.createNewFunction(static_cast<const Fun*>(i->p),
                                  i->c == kNone ? fp->env : static_cast<Table*>(r[i->c]));
  NEXT();

LazyFun : {
  const auto* site = static_cast<const LazySite*>(i->p);
  if (Value* t = r[i->c]) {
    r[i->a] = ev_.createNewFunction(site->fun, static_cast<Table*>(t));
    static_cast<Table*>(t)->set(site->name, site->layer, r[i->a]);
  } else {
    r[i->a] = nullptr;
  }
  NEXT();
}

ForceLazy:
  if (!r[i->a]) materialize(r, fp->env, static_cast<const LazySite*>(i->p)->scopes);
  NEXT();

GetCheck:
  r[i->a] = lookup(&static_cast<const CallSite*>(i->p)->get, fp->env);
  goto CheckCall;
CheckCall : {
  Value* callee = r[i->a];
  const auto* site = static_cast<const CallSite*>(i->p);
  if (callee == site->checked) [[likely]]
    NEXT();
  if (!callee || !callee->isFunction()) [[unlikely]]
    failNonFunction(callee, site->node->pos);
  const auto* fv = static_cast<const FunValue*>(callee);
  if (fv->arity() != i->n) [[unlikely]]
    failArity(site->node->pos, fv->arity(), i->n);
  if (!fv->plainParams()) [[unlikely]] {
    jump(i->c);
    NEXT();
  }
  site->checked = callee;
  NEXT();
}

CallInlined : {
  // A native run by its fast form in line the last time: when the name holds it still and the
  // fast form gives the result, that is all.
  const auto* site = static_cast<const CallSite*>(i->p);
  Value* callee = lookup(&site->get, fp->env);
  if (callee == site->checked) [[likely]] {
    const auto* nf = static_cast<const NativeFunValue*>(callee);
    if (Value* v = prims::runInlined(nf->inlined, *nf, i->n > 0 ? rk(i->c) : nullptr,
                                     i->n > 1 ? rk(i->d) : nullptr)) {
#ifdef VELMOR_STEP_LIMIT
      countStep(site->node->pos);
#endif
      if (!(i->flags & kTail)) {
        r[i->a] = v;
        NEXT();
      }
      result = v;
      goto returned;
    }
  } else {
    const_cast<Instr*>(i)->op = Op::CallGlobal;  // something else now: the general way
  }
  goto CallGlobal;
}

CallGlobal : {
  // GetCheck, then the call.
  const auto* site = static_cast<const CallSite*>(i->p);
  Value* callee = lookup(&site->get, fp->env);
  r[i->b] = callee;
  if (callee != site->checked) [[unlikely]] {
    if (!callee->isFunction()) failNonFunction(callee, site->node->pos);
    const auto* fv = static_cast<const FunValue*>(callee);
    if (fv->arity() != i->n) failArity(site->node->pos, fv->arity(), i->n);
    if (!fv->plainParams()) {
      jump(i->e);
      NEXT();
    }
    site->checked = callee;
    if (callee->vkind == ValueKind::Native && static_cast<const NativeFunValue*>(callee)->inlined &&
        site->inValueLayer && i->n <= 2) {
      const_cast<Instr*>(i)->op = Op::CallInlined;  // from now on in line, while it holds
    }
  }
  goto Call;
}

Call : {
  const auto* site = static_cast<const CallSite*>(i->p);
  Value* callee = r[i->b];
  const bool isTail = i->flags & kTail;
  Value* argv[kArgsInLine];
  Value** args = argv;
  const uint32_t n = i->n;
  if (n <= 2) [[likely]] {
    argv[0] = n > 0 ? rk(i->c) : nullptr;
    argv[1] = n > 1 ? rk(i->d) : nullptr;
    argv[2] = nullptr;
  } else {
    // More than fit here: in collected memory, which the loop keeps until the call is made.
    if (n > kArgsInLine) args = static_cast<Value**>(tricks::allocCollected(n * sizeof(Value*)));
    for (uint32_t a = 0; a < n; ++a) args[a] = rk(site->args[a]);
  }
  if (site->inValueLayer) [[likely]] {
    if (callee->vkind == ValueKind::Native) {
      // A native whose fast form gives the result without the call.
      const auto* nf = static_cast<const NativeFunValue*>(callee);
      Value* v = nullptr;
      if (nf->inlined) {
        v = prims::runInlined(nf->inlined, *nf, args[0], args[1]);
      } else if (nf->fast) {
        v = nf->fast(*nf, args[0], args[1], n > 2 ? args[2] : nullptr);
      }
      if (v) {
#ifdef VELMOR_STEP_LIMIT
        countStep(site->node->pos);
#endif
        if (!isTail) {
          r[i->a] = v;
          NEXT();
        }
        result = v;
        goto returned;
      }
    } else if (const Code* code = static_cast<const UserDefinedFunValue*>(callee)->node->valueBody;
               code && code->macroFreeAt == macroBoundNames()) {
      // A closure whose compiled body runs: its entry, then its frame.
      const auto* f = static_cast<const UserDefinedFunValue*>(callee);
      const LexPosition_t* pos = site->entry.pos;
      const std::size_t depth = cs.size();
      enterCall(cs, &site->entry);
      fp->pc = pc;
      Frame* fr = isTail ? codeFrame(code, f->table, true, 0, depth, pos)
                         : callFrame(code, f->table, i->a, depth, r + site->live, pos);
      for (uint32_t a = 0; a < n; ++a) fr->regs[a] = args[a];
      reload();
      NEXT();
    }
  }
  fp->pc = pc;
  Value* v = call(callee, site, args, n, isTail, i->a);
  if (v) {
    if (!isTail) {
      r[i->a] = v;
      NEXT();
    }
    result = v;
    goto returned;
  }
  reload();
  NEXT();
}

LayeredCall : {
  fp->pc = pc;
  Table* caller = i->c == kNone ? fp->env : static_cast<Table*>(r[i->c]);
  const bool isTail = i->flags & kTail;
  Value* v = layeredCall(static_cast<const UserDefinedFunValue*>(r[i->b]),
                         static_cast<const CallSite*>(i->p), caller, isTail, i->a);
  if (v) {
    if (!isTail) {
      r[i->a] = v;
      NEXT();
    }
    result = v;
    goto returned;
  }
  reload();
  NEXT();
}

Return:
  result = rk(i->b);
returned : {
  // Back to the code frame below, or to what waits for the result.
  Frame* below = fp - 1;
  if (below->kind == Frame::Kind::Code) [[likely]] {
    cs.truncate(fp->unitBase);
    below->regs[fp->dest] = result;
    s.top = below;
    reload();
    NEXT();
  }
  if (Value* v = finish(result)) return v;
  reload();
  NEXT();
}

Jump:
  jump(i->c);
  NEXT();

IfEnter : {
  if (r[i->a] != ev_.ifNative) [[unlikely]] {
    jump(i->e);
    NEXT();
  }
  // The call of the built-in: its entry, then the checks of its arguments. What entering a
  // call checks (the interrupt flag, the bound on entries) is left to the next call the
  // branch makes: a branch run in line is no native call, and code without calls ends soon.
  const auto* site = static_cast<const IfSite*>(i->p);
  const LexPosition_t* pos = site->entry.pos;
  Value* cond = rk(i->b);
#ifdef VELMOR_STEP_LIMIT
  countStep(pos);
#endif
  cs.push(&site->entry, true);
  const bool checked = cond->isInt() &&
                       (site->branch[0] == kNone || rk(site->branch[0])->isFunction()) &&
                       (site->branch[1] == kNone || rk(site->branch[1])->isFunction());
  if (!checked) [[unlikely]] {
    Value* args[3] = {cond, nullptr, nullptr};
    for (int b = 0; b < 2; ++b) {
      // A branch run in line is a function; the built-in stands for it in the checks.
      args[b + 1] = site->branch[b] == kNone ? const_cast<NativeFunValue*>(ev_.ifNative)
                                             : rk(site->branch[b]);
    }
    ev_.ifNative->checkArguments(args, pos);
  }
  if (static_cast<IntValue*>(cond)->data.isZero()) jump(i->c);
  NEXT();
}

PopEntry:
  cs.pop();
  NEXT();

InvokeDef : {
  fp->pc = pc;
  const bool isTail = i->flags & kTail;
  Value* v = invokeDef(rk(i->b), isTail, i->a, cs.size());
  if (v) {
    if (!isTail) {
      r[i->a] = v;
      NEXT();
    }
    result = v;
    goto returned;
  }
  reload();
  NEXT();
}

EnterCall : {
  // As for IfEnter: a call compiled in line is entered by its entry alone.
  const auto* site = static_cast<const CallSite*>(i->p);
#ifdef VELMOR_STEP_LIMIT
  countStep(site->entry.pos);
#endif
  cs.push(&site->entry);
  NEXT();
}

MacroLay : {
  fp->pc = pc;
  const auto* lay = static_cast<const Lay*>(i->p);
  Table* t = i->c == kNone ? fp->env : static_cast<Table*>(r[i->c]);
  r[i->a] = ev_.strategyFor(lay->layer)->evalExpr(lay->expr, t, false);
  NEXT();
}
GetQuiet: {
  const auto* site = static_cast<const GetSite*>(i->p);
  Value* v = nullptr;
  r[i->a] = fp->env->lookupAt(site->name, site->layer, v, site->cache) == Table::Lookup::Found
                ? v
                : noValue();
  NEXT();
}

RecordCheck:
  if (r[i->b] != ev_.withFieldNative || r[i->c] != ev_.emptyNative) jump(i->e);
  NEXT();

Record: {
  // The calls of "{}" and ".=" that the literal is, made at once.
  const auto* site = static_cast<const RecordSite*>(i->p);
#ifdef VELMOR_STEP_LIMIT
  for (uint32_t f = 0; f <= site->n; ++f) countStep(site->node->pos);
#endif
  Value* values[16];
  Value** vs = site->n <= 16 ? values
                             : static_cast<Value**>(tricks::allocCollected(site->n * sizeof(Value*)));
  for (uint32_t f = 0; f < site->n; ++f) vs[f] = rk(site->values[f]);
  r[i->a] = Table::record(nullptr, site->names, vs, site->n, &site->shared);
  NEXT();
}
#undef NEXT
}

}  // namespace velmor
