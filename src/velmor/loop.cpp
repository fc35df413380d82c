// The executor's loop: the instructions of the newest code frame, one after the other.
//
// Calls of closures whose compiled body runs, returns to a code frame, and natives that give
// their result by their fast form are handled here in line; everything else goes through the
// executor's functions (exec.cpp), which push or replace frames, after which the loop goes on
// with the newest frame.
#include <bit>
#include <cassert>

#include "velmor/compile.hpp"
#include "velmor/frames.hpp"
#include "velmor/prims.hpp"

namespace velmor {

using namespace exec;

namespace {
constexpr uint32_t kArgsInLine = 16;
}  // namespace

const void* const* gOpLabels = nullptr;

Value* Executor::loop(Frame* base) {
  // In the order of Op.
  // clang-format off
  static const void* const kLabels[] = {
      &&Move, &&Clear, &&Get, &&GetUser, &&FindLift, &&Lift, &&Fail, &&Bind, &&Materialize,
      &&Closure, &&LazyFun, &&ForceLazy, &&CheckCall, &&GetCheck, &&Call, &&CallGlobal,
      &&LayeredCall, &&Return, &&Jump, &&IfEnter, &&PopEntry, &&InvokeDef, &&EnterCall,
      &&MacroLay, &&GetQuiet, &&RecordCheck, &&Record,
#define VELMOR_X(name, form) &&Global##name,
      VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X
#define VELMOR_X(name, form) &&Reg##name,
      VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X
  };
  // clang-format on
  static_assert(std::size(kLabels) == static_cast<std::size_t>(Op::Count));
  // Called without a base, only to give the labels to the code (see setOp).
  if (!base) {
    gOpLabels = kLabels;
    return nullptr;
  }
  // The run ends in finish, when the base receives the result.
  Stacks& s = *st_;
  Frame* fp;
  const Instr* pc;
  Value** r;
  Value* result = nullptr;
  // The newest frame is always a code frame here: frames that wait are resumed by finish.
  auto reload = [&]() {
    fp = s.top;
    assert(fp->kind == Frame::Kind::Code);
    pc = fp->pc;
    r = fp->regs;
  };
  auto rk = [&](uint32_t op) -> Value* {
    return op & kConst ? fp->code->consts[op & ~kConst] : r[op];
  };

  // The instruction being run: the one before pc (a name for it would be one more value the
  // loop's hot ones compete with for registers).
#define i (pc - 1)
  auto jump = [&](uint32_t target) { pc = i + static_cast<int32_t>(target); };
#define NEXT()          \
  do {                  \
    goto*(pc++)->label; \
  } while (0)

  // Back to the code frame below with the unit's result, or to what waits for it.
#define RETURNED()                                     \
  do {                                                 \
    Frame* below = fp - 1;                             \
    if (below->kind != Frame::Kind::Code) [[unlikely]] \
      goto returned;                                   \
    CallStack::current().truncate(fp->unitBase);       \
    below->regs[fp->dest] = result;                    \
    s.top = below;                                     \
    fp = below;                                        \
    pc = below->pc;                                    \
    r = below->regs;                                   \
    NEXT();                                            \
  } while (0)

  // What an instruction that may push or replace frames gave: its value, or nullptr when the
  // loop goes on with the newest frame.
#define DELIVER(v, isTail) \
  do {                     \
    if (v) {               \
      if (!(isTail)) {     \
        r[i->a] = v;       \
        NEXT();            \
      }                    \
      result = v;          \
      RETURNED();          \
    }                      \
    reload();              \
    NEXT();                \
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
  bool found = fp->env->lookupAt(site->name, site->layer, v, site->cache) == Table::Lookup::Found;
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
  if (fv->arity() != argCount(*i)) [[unlikely]]
    failArity(site->node->pos, fv->arity(), argCount(*i));
  if (!fv->plainParams()) [[unlikely]] {
    jump(i->c);
    NEXT();
  }
  site->checked = callee;
  NEXT();
}

// The result of a native run in line. Each instruction has its own copy of the dispatch, which
// predicts better than one shared by all.
#ifdef VELMOR_STEP_LIMIT
#define COUNT_INLINED() countStep(static_cast<const CallSite*>(i->p)->node->pos)
#else
#define COUNT_INLINED() (void)0
#endif
#define INLINED_DONE()                \
  do {                                \
    COUNT_INLINED();                  \
    if (i->flags & kTail) RETURNED(); \
    r[i->a] = result;                 \
    NEXT();                           \
  } while (0)

// The quickened calls of natives run in line: while the callee is the native they were made
// for and its fast form gives the result, that is all; else the general way (for good, when
// the callee is another).
#define VELMOR_X(name, form)                                                                      \
  Global##name : {                                                                                \
    const auto* site = static_cast<const CallSite*>(i->p);                                        \
    Value* callee = lookup(&site->get, fp->env);                                                  \
    if (callee == site->checked) [[likely]] {                                                     \
      result = prims::fast##name(*static_cast<const NativeFunValue*>(callee), rk(i->c), rk(i->d), \
                                 nullptr);                                                        \
      if (result) INLINED_DONE();                                                                 \
    } else {                                                                                      \
      setOp(*const_cast<Instr*>(i), Op::CallGlobal);                                              \
    }                                                                                             \
    goto CallGlobal;                                                                              \
  }                                                                                               \
  Reg##name : {                                                                                   \
    Value* callee = r[i->b];                                                                      \
    if (callee->vkind == ValueKind::Native &&                                                     \
        static_cast<const NativeFunValue*>(callee)->inlined == prims::k##name) [[likely]] {       \
      result = prims::fast##name(*static_cast<const NativeFunValue*>(callee), rk(i->c), rk(i->d), \
                                 nullptr);                                                        \
      if (result) INLINED_DONE();                                                                 \
    } else {                                                                                      \
      setOp(*const_cast<Instr*>(i), Op::Call);                                                    \
    }                                                                                             \
    goto Call;                                                                                    \
  }
  VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X

CallGlobal : {
  // GetCheck, then the call.
  const auto* site = static_cast<const CallSite*>(i->p);
  Value* callee = lookup(&site->get, fp->env);
  r[i->b] = callee;
  if (callee != site->checked) [[unlikely]] {
    if (!callee->isFunction()) failNonFunction(callee, site->node->pos);
    const auto* fv = static_cast<const FunValue*>(callee);
    if (fv->arity() != argCount(*i)) failArity(site->node->pos, fv->arity(), argCount(*i));
    if (!fv->plainParams()) {
      jump(i->e);
      NEXT();
    }
    site->checked = callee;
    if (callee->vkind == ValueKind::Native && static_cast<const NativeFunValue*>(callee)->inlined &&
        site->inValueLayer && i->n == 2) {
      // From now on in line, while it holds.
      setOp(*const_cast<Instr*>(i),
            globalInlined(static_cast<const NativeFunValue*>(callee)->inlined));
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
  const uint32_t n = argCount(*i);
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
        // From now on in line, while it holds (CallGlobal came here for the call alone).
        if (n == 2 && i->op == Op::Call) setOp(*const_cast<Instr*>(i), regInlined(nf->inlined));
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
        RETURNED();
      }
    } else if (const Code* code = static_cast<const UserDefinedFunValue*>(callee)->node->valueBody;
               code && code->macroFreeAt == macroBoundNames()) {
      // A closure whose compiled body runs: its entry, then its frame.
      const auto* f = static_cast<const UserDefinedFunValue*>(callee);
      const LexPosition_t* pos = site->entry.pos;
      const std::size_t depth = CallStack::current().size();
      enterCall(CallStack::current(), &site->entry);
      fp->pc = pc;
      Frame* fr = isTail ? codeFrame(code, f->table, true, 0, depth, pos)
                         : callFrame(code, f->table, i->a, depth, r + site->live, pos);
      if (n <= 2) [[likely]] {
        if (n > 0) fr->regs[0] = argv[0];
        if (n > 1) fr->regs[1] = argv[1];
      } else {
        for (uint32_t a = 0; a < n; ++a) fr->regs[a] = args[a];
      }
      fr->regs[n] = nullptr;  // the parameters' table, not made yet
      // What only this call still needed is let go while the caller waits.
      if (uint32_t dead = site->deadParams) [[unlikely]] {
        do {
          r[std::countr_zero(dead)] = nullptr;
          dead &= dead - 1;
        } while (dead);
      }
      fp = fr;
      pc = code->instrs;
      r = fr->regs;
      NEXT();
    }
  }
  fp->pc = pc;
  Value* v = call(callee, site, args, n, isTail, i->a);
  DELIVER(v, isTail);
}

LayeredCall : {
  fp->pc = pc;
  Table* caller = i->c == kNone ? fp->env : static_cast<Table*>(r[i->c]);
  const bool isTail = i->flags & kTail;
  Value* v = layeredCall(static_cast<const UserDefinedFunValue*>(r[i->b]),
                         static_cast<const CallSite*>(i->p), caller, isTail, i->a);
  DELIVER(v, isTail);
}

Return:
  result = rk(i->b);
  RETURNED();
returned:
  // A result for what waits for it other than a code frame.
  if (Value* v = finish(result)) return v;
  reload();
  NEXT();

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
  CallStack::current().push(&site->entry, true);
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
  CallStack::current().pop();
  NEXT();

InvokeDef : {
  fp->pc = pc;
  const bool isTail = i->flags & kTail;
  Value* v = invokeDef(rk(i->b), isTail, i->a, CallStack::current().size());
  DELIVER(v, isTail);
}

EnterCall : {
  // As for IfEnter: a call compiled in line is entered by its entry alone.
  const auto* site = static_cast<const CallSite*>(i->p);
#ifdef VELMOR_STEP_LIMIT
  countStep(site->entry.pos);
#endif
  CallStack::current().push(&site->entry);
  NEXT();
}

MacroLay : {
  fp->pc = pc;
  const auto* lay = static_cast<const Lay*>(i->p);
  Table* t = i->c == kNone ? fp->env : static_cast<Table*>(r[i->c]);
  r[i->a] = ev_.strategyFor(lay->layer)->evalExpr(lay->expr, t, false);
  NEXT();
}
GetQuiet : {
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

Record : {
  // The calls of "{}" and ".=" that the literal is, made at once (never in builds that count
  // calls: see Compiler::kRecordDepth).
  const auto* site = static_cast<const RecordSite*>(i->p);
  Value* values[16];
  Value** vs = site->n <= 16
                   ? values
                   : static_cast<Value**>(tricks::allocCollected(site->n * sizeof(Value*)));
  for (uint32_t f = 0; f < site->n; ++f) vs[f] = rk(site->values[f]);
  r[i->a] = Table::record(nullptr, site->names, vs, site->n, &site->shared);
  NEXT();
}
#undef NEXT
#undef RETURNED
#undef DELIVER
#undef INLINED_DONE
#undef COUNT_INLINED
#undef i
}

}  // namespace velmor
