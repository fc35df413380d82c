// The compiler's calls: of functions, of the built-in "if" and of functions bound by name, run
// in line, and table literals made at once (see compile.cpp for the rules they follow).
#include <algorithm>

#include "velmor/compiler.hpp"

namespace velmor::compiler {

CallSite* Compiler::callSite(const App* a, Symbol* label, const uint32_t* args, uint32_t nargs) {
  auto* site =
      static_cast<CallSite*>(tricks::allocSmall(sizeof(CallSite) + nargs * sizeof(uint32_t)));
  new (site) CallSite{{a->pos, label}, a, layer_, layer_ == layers::value(), nullptr, kNone, 0, {},
                      nargs,           {}};
  for (uint32_t i = 0; i < nargs; ++i) site->args[i] = args[i];
  return site;
}

uint32_t Compiler::app(const App* a, Want w) {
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
    Operands ops;
    for (const AST* arg : a->args) ops.push_back(gen(arg, false, any()));
    return finishCall(a, callee, kGlobalCall, ops, w, mark);
  }
  std::size_t check = calleeInto(a, callee);
  return call(a, callee, check, kNone, w, mark);
}

bool Compiler::globalCallee(const App* a) const {
  return a->fun->kind == NodeKind::Var && layer_ == layers::value() &&
         resolve(static_cast<const Var*>(a->fun)->name, layer_).kind == Found::Dynamic;
}

bool Compiler::simple(const AST* n) const {
  if (layer_ != layers::value()) return false;
  if (n->kind == NodeKind::Int || n->kind == NodeKind::Str) return true;
  if (n->kind != NodeKind::Var) return false;
  Found f = resolve(static_cast<const Var*>(n)->name, layer_);
  return f.kind == Found::Slot && !f.scope->entries[f.index].lazy;
}

Symbol* Compiler::ifName() {
  static Symbol* s = sym("if");
  return s;
}

uint32_t Compiler::recordFields(const App* a) {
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

uint32_t Compiler::record(const App* a, uint32_t n, Want w) {
  uint32_t mark = next_;
  uint32_t r = resultReg(w);
  std::vector<const App*> calls;  // outermost first (nodes of the tree compiled)
  for (const AST* t = a; calls.size() < n; t = static_cast<const App*>(t)->args[0]) {
    calls.push_back(static_cast<const App*>(t));
  }
  uint32_t set = alloc(), empty = alloc();
  quietLookup(static_cast<const Var*>(a->fun), set);
  quietLookup(static_cast<const Var*>(static_cast<const App*>(calls.back()->args[0])->fun), empty);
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

void Compiler::quietLookup(const Var* v, uint32_t reg) {
  Found f = resolve(v->name, layer_);
  if (f.kind == Found::Slot) {
    emit({Op::Move, 0, 0, reg, slot(f)});
  } else if (f.kind == Found::WrongLayer) {
    emit({Op::Move, 0, 0, reg, constant(noValue())});
  } else {
    emit({Op::GetQuiet, 0, 0, reg, 0, 0, getSite(v, v->name, layer_)});
  }
}

std::size_t Compiler::calleeInto(const App* a, uint32_t callee) {
  uint32_t n = static_cast<uint32_t>(a->args.size());
  if (a->fun->kind == NodeKind::Var && layer_ == layers::value()) {
    const auto* v = static_cast<const Var*>(a->fun);
    if (resolve(v->name, layer_).kind == Found::Dynamic) {
      CallSite* site = callSite(a, v->name, nullptr, 0);
      site->get = GetSite{v, v->name, layer_, {}};
      return emit({Op::GetCheck, 0, shortCount(n), callee, 0, 0, site, n});
    }
  }
  gen(a->fun, false, into(callee));
  return emit(
      {Op::CheckCall, 0, shortCount(n), callee, 0, 0, callSite(a, labelOf(a->fun), nullptr, 0), n});
}

uint32_t Compiler::call(const App* a, uint32_t callee, std::size_t check, uint32_t firstArg, Want w,
                        uint32_t mark) {
  Operands ops;
  if (firstArg != kNone) ops.push_back(firstArg);
  for (std::size_t i = ops.size(); i < a->args.size(); ++i)
    ops.push_back(gen(a->args[i], false, any()));
  return finishCall(a, callee, check, ops, w, mark);
}

uint32_t Compiler::finishCall(const App* a, uint32_t callee, std::size_t check, const Operands& ops,
                              Want w, uint32_t mark) {
  const auto n = static_cast<uint32_t>(ops.size());
  // The site of the check serves the call too when the arguments fit in the instruction (the
  // check keeps its own fields: the lookup and the function it last let pass).
  CallSite* site = check != kGlobalCall && n <= 2
                       ? const_cast<CallSite*>(static_cast<const CallSite*>(code_[check].p))
                       : callSite(a, labelOf(a->fun), ops.data(), n);
  // Everything from the callee's register on is consumed by the call (the result goes to a
  // register below, or to the callee's, written when the call has returned).
  site->live = w.kind == Want::Reg && w.reg > callee ? w.reg + 1 : callee;
  uint32_t r = w.kind == Want::Reg ? w.reg : callee;
  const bool isTail = w.kind == Want::Tail;
  const uint32_t first = n > 0 ? ops[0] : 0, second = n >= kManyArgs ? n : n > 1 ? ops[1] : 0;
  if (check == kGlobalCall) {
    const auto* v = static_cast<const Var*>(a->fun);
    site->get = GetSite{v, v->name, layer_, {}};
    site->entry.label = v->name;
    check = emit({Op::CallGlobal, static_cast<uint8_t>(isTail ? kTail : 0), shortCount(n),
                  isTail ? 0 : r, callee, first, site, second});
  } else {
    emit({Op::Call, static_cast<uint8_t>(isTail ? kTail : 0), shortCount(n), isTail ? 0 : r, callee,
          first, site, second});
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

uint32_t Compiler::callInLine(const App* a, StaticScope* definedIn, const Fun* fn, Want w) {
  uint32_t mark = next_;
  uint32_t r = w.kind == Want::Any ? alloc() : kNone;
  Operands ops;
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

Compiler::Branch Compiler::branchOf(const AST* arg) {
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

void Compiler::runBranch(const Branch& b, Want w) {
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

uint32_t Compiler::branchValue(const AST* arg, const Branch& b) {
  if (!b.fn) return b.value;
  if (b.lazy.kind == Found::Slot) return slot(b.lazy);
  return gen(arg, false, any());  // the closure
}

uint32_t Compiler::callIf(const App* a, Want w) {
  uint32_t mark = next_;
  uint32_t callee = alloc();
  std::size_t check = calleeInto(a, callee);
  uint32_t cond = gen(a->args[0], false, any());
  Branch branches[2] = {branchOf(a->args[1]), branchOf(a->args[2])};
  // The result goes to the register of the callee, free once the built-in is known.
  Want result = w.kind == Want::Any ? into(callee) : w;
  auto* site = make<IfSite>(a, ifName(), uint32_t{branches[0].value}, uint32_t{branches[1].value});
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
  Operands ops{cond};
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

}  // namespace velmor::compiler
