// The executor: runs the value layer and the user-defined layers from compiled code, with
// every call on a stack of its own rather than on the native stack.
#pragma once

#include <unordered_map>

#include "velmor/code.hpp"
#include "velmor/memo.hpp"

namespace velmor {

class Executor {
 public:
  explicit Executor(Evaluator& ev);

  // A program, run in "@value" against the global table.
  Value* evaluateProgram(const AST* tree);
  // n evaluated in layer from table t, as a strategy's evalExpr (dispatch) does.
  Value* evalExpr(const AST* n, Symbol* layer, Table* t);
  // The invocation of a closure with a frame its caller made.
  Value* invokeClosure(const UserDefinedFunValue* f, Symbol* layer, Table* frame,
                       const LexPosition_t* pos);

  // Gives back the pages of the stacks' reservations above what is in use, after a deep run.
  static void releaseUnused();

  struct Frame;
  struct Stacks;

 private:
  Frame* startRun(std::size_t& depth);
  Value* loop(Frame* base);
  Value* run(Frame* base, std::size_t baseDepth);
  Value* call(Value* callee, const CallSite* site, Value* const* args, uint32_t n, bool tail,
              uint32_t dest);
  Value* callClosure(const UserDefinedFunValue* f, Symbol* layer, Value* const* args, uint32_t n,
                     bool tail, uint32_t dest, std::size_t depth, const LexPosition_t* pos);
  Value* callIf(Value* const* args, const CallSite* site, bool tail, uint32_t dest);
  Value* invokeDef(Value* f, bool tail, uint32_t dest, std::size_t depth);
  Value* invokeWithFrame(const UserDefinedFunValue* f, Symbol* layer, Table* frame,
                         const LexPosition_t* pos, bool tail, uint32_t dest, std::size_t depth);
  memo::Decision memoise(const UserDefinedFunValue* f, Symbol* layer, TableEntry* own, uint32_t n,
                         Value* lf, bool found, const LexPosition_t* pos, bool tail, uint32_t dest,
                         std::size_t depth);
  Symbol* liftLabelOf(Symbol* layer);
  Value* startBody(const AST* n, Table* t, bool inScope, Symbol* layer, bool tail, uint32_t dest,
                   std::size_t depth);
  Value* expandStep(Frame* f, Value* v);
  Value* finish(Value* v);
  Value* layeredCall(const UserDefinedFunValue* f, const CallSite* site, Table* caller, bool tail,
                     uint32_t dest);
  Value* lift(Value* v, Value* fn, const LiftSite* site, uint32_t dest);
  Value* liftNested(const FunValue* fn, Value* v, const LexPosition_t* pos, Symbol* label);
  Value* argument(const AST* n, Symbol* layer, Table* t);
  Frame* pushFrame(const LexPosition_t* pos);
  Frame* codeFrame(const Code* code, Table* env, bool tail, uint32_t dest, std::size_t depth,
                   const LexPosition_t* pos);
  Frame* callFrame(const Code* code, Table* env, uint32_t dest, std::size_t depth, Value** regs,
                   const LexPosition_t* pos);
  Table* materialize(Value** regs, Table* env, const MaterializeSite* site);

  Evaluator& ev_;
  Table* const globals_;
  LayerEval* const raw_;
  Stacks* st_ = nullptr;  // of the thread that runs: every run starts by setting it
  std::unordered_map<Symbol*, Symbol*> liftLabels_;  // "lift to " and the layer, per layer
};

}  // namespace velmor
