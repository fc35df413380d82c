// What the executor's files share: frames, the stacks that hold them, and small helpers.
#pragma once

#include "velmor/exec.hpp"

namespace velmor {

struct Executor::Frame {
  enum class Kind : uint8_t { Code, Memo, Expand, Base };
  union {
    const Code* code;  // Code frames
    void* aux;         // Memo: its memo::Entry; Expand: its ExpandState; Base: nothing
  };
  const Instr* pc;     // where the code goes on
  Value** regs;        // the registers of a code frame; of another, where its callee's start
  Table* env;          // the root table of the code
  uint32_t unitBase;   // the call stack's size before the first entry of this frame's unit
  uint32_t dest : 24;  // the register of the frame below that receives the result
  Kind kind;
};
// A frame is what a deep recursion keeps per level, with the registers.
static_assert(sizeof(Executor::Frame) == 40);

// The frames and registers of one thread, in address space reserved once; only touched pages
// cost memory. The collector scans what is in use, up to the newest frame.
struct Executor::Stacks {
  Frame* frames = nullptr;
  Frame* framesEnd = nullptr;
  Value** regs = nullptr;
  Value** regsEnd = nullptr;
  Frame* top = nullptr;  // the newest frame; below frames: none
  Stacks* nextStacks = nullptr;

  Value** regsTop(const Frame* f) const {
    if (f < frames) return regs;
    return f->kind == Frame::Kind::Code ? f->regs + f->code->nregs : f->regs;
  }
  ~Stacks();
};

namespace exec {
using Frame = Executor::Frame;
using Stacks = Executor::Stacks;

// The stacks of the calling thread, reserved on first use.
Stacks& threadStacks();
// The same if this thread has any, else nullptr.
Stacks* threadStacksIfAny();

// A body expanded one binding at a time: where it stands.
struct ExpandState {
  const AST* n;
  Table* t;
  Symbol* layer;
  const Let* pending;  // the binding whose definition is being evaluated
  bool inScope;
  // Whether each binding is expanded before it runs (a body) or only run (what an expansion
  // gave: a chain that goes on binding in the body's own scope).
  bool expand;
};

inline Table* newScope(Table* parent, uint32_t room) {
  return Table::create(parent, Table::Kind::LocalSet, room);
}

[[noreturn, gnu::cold]] void failFromSite(const FailSite* s);

// The value of a name looked up at run time from the root table (the value layer's rule).
[[gnu::noinline]] Value* lookupSlow(const GetSite* s, Table* root);
[[gnu::always_inline]] inline Value* lookup(const GetSite* s, Table* root) {
  if (Value* v = root->atSite(s->cache)) [[likely]]
    return v;
  return lookupSlow(s, root);
}

}  // namespace exec

inline Executor::Frame* Executor::pushFrame(const LexPosition_t* pos) {
  Executor::Stacks& s = *st_;
  if (s.top + 1 >= s.framesEnd) [[unlikely]]
    failStackOverflow(pos);
  Executor::Frame* f = s.top + 1;
  f->regs = s.regsTop(s.top);
  f->aux = nullptr;
  f->kind = Frame::Kind::Base;  // holds no registers until it is made a code frame
  s.top = f;
  return f;
}

// A frame that runs code from env: pushed above the current one (its result to register dest
// there), or in its place for a tail call. The call stack had depth entries before this call's.
// A code frame pushed for a call made by the newest frame, whose registers from regs on the
// call no longer needs (see CallSite::live): its registers begin there.
inline Executor::Frame* Executor::callFrame(const Code* code, Table* env, uint32_t dest,
                                            std::size_t depth, Value** regs,
                                            const LexPosition_t* pos) {
  Executor::Stacks& s = *st_;
  if (s.top + 1 >= s.framesEnd || regs + code->nregs > s.regsEnd) [[unlikely]]
    failStackOverflow(pos);
  Executor::Frame* f = s.top + 1;
  f->code = code;
  f->pc = code->instrs;
  f->regs = regs;
  f->env = env;
  f->unitBase = static_cast<uint32_t>(depth);
  f->dest = dest;
  f->kind = Frame::Kind::Code;
  s.top = f;
  return f;
}

inline Executor::Frame* Executor::codeFrame(const Code* code, Table* env, bool tail, uint32_t dest,
                                            std::size_t depth, const LexPosition_t* pos) {
  Executor::Stacks& s = *st_;
  Executor::Frame* f;
  if (tail) {
    f = s.top;
  } else {
    f = pushFrame(pos);
    f->unitBase = static_cast<uint32_t>(depth);
    f->dest = dest;
  }
  if (f->regs + code->nregs > s.regsEnd) [[unlikely]]
    failStackOverflow(pos);
  f->kind = Frame::Kind::Code;
  f->code = code;
  f->pc = code->instrs;
  f->env = env;
  // A tail call adds to the unit of the frame it replaces: keep that unit short.
  if (tail) CallStack::current().compactRun(f->unitBase);
  return f;
}

}  // namespace velmor
