// The compiler's class, shared by its two files: compile.cpp (names, scopes, bindings, the
// finished unit) and compile_calls.cpp (calls, table literals, code in line). What it compiles
// and why is said at the top of compile.cpp.
#pragma once

#include <vector>

#include "velmor/compile.hpp"

namespace velmor::compiler {

// Operands and other numbers the compiler keeps only while it compiles: no collected memory.
using Operands = std::vector<uint32_t>;

// Compiles one unit: a function body or an expression, for one layer.
class Compiler {
 public:
  Compiler(Symbol* layer, bool inlineBodies)
      : layer_(layer),
        inline_(inlineBodies),
        scratch_(takeScratch()),
        code_(scratch_->code),
        consts_(scratch_->consts),
        layered_(scratch_->layered),
        forScope_(scratch_->forScope) {}
  ~Compiler() { giveBack(scratch_); }
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // The unit of fn's body: its parameters in the first registers, the result its own.
  const Code* body(const Fun* fn);
  // The unit of an expression evaluated from a table (the unit's root).
  const Code* expr(const AST* n);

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

  uint32_t alloc();
  void freeTo(uint32_t mark) { next_ = mark; }
  uint32_t constant(Value* v);
  std::size_t emit(Instr i);
  uint32_t here() const { return static_cast<uint32_t>(code_.size()); }
  // An instruction that only keeps a scope's table up to date: left out (finish) when nothing
  // ever makes that table.
  void emitForScope(const StaticScope* s, Instr i) { forScope_.push_back({emit(i), s}); }
  void patch(std::size_t at) { code_[at].c = here(); }

  // The result of an expression whose value is the operand op, where w wants it.
  uint32_t deliver(uint32_t op, Want w);
  // A register for a result that w does not place itself.
  uint32_t resultReg(Want w) { return w.kind == Want::Reg ? w.reg : alloc(); }
  // Keeps a result that may lie in a register at or above mark, frees the rest.
  uint32_t keepResult(uint32_t r, uint32_t mark, Want w);

  uint32_t fail(const LexPosition_t* pos, std::string_view message, Want w);

  // ---- scopes ----

  Found resolve(const Symbol* name, const Symbol* layer) const;

  const MaterializeSite* materializeSite(const StaticScope* from);

  // The register that holds the current table once made (kNone: the root table).
  uint32_t currentTable();

  // The value of a binding of a static scope, made first if it is a function made lazily.
  uint32_t slot(const Found& f);

  // Whether the body of a function invoked from the static scope s (its definition table)
  // may be compiled in line: see the file comment.
  bool inlinable(const StaticScope* s, const Fun* fn) const;

  // ---- nodes ----

  uint32_t gen(const AST* n, bool inScope, Want w);

  GetSite* getSite(const Var* v, Symbol* name, Symbol* layer);

  uint32_t var(const Var* v, Want w);

  // The value of operand value lifted into the current (user-defined) layer.
  uint32_t lift(uint32_t value, const LexPosition_t* pos, Want w);

  uint32_t lay(const Lay* n, Want w);

  // A function literal bound by let whose closure need not be made (see the file comment).
  bool lazyFunction(const Let* let, Symbol* layer) const;

  uint32_t let(const Let* first, Want w);

  void bind(StaticScope* s, const Let* let);

  // ---- calls ----

  CallSite* callSite(const App* a, Symbol* label, const uint32_t* args, uint32_t nargs);

  uint32_t app(const App* a, Want w);

  // The function of a is a name looked up at run time, in the value layer.
  bool globalCallee(const App* a) const;
  // Whether evaluating n emits no code: a literal or a value of a static scope, in the value
  // layer.
  bool simple(const AST* n) const;
  static constexpr std::size_t kGlobalCall = ~std::size_t{0};

  static Symbol* ifName();

  // ---- table literals ----

  // A table literal {k1: e1, ..., kn: en} is n calls of ".=", each adding a field (a string)
  // to the table the one inside it makes, the innermost to a call of "{}": its n, or 0.
  static uint32_t recordFields(const App* a);

  // The lookups of ".=" and "{}" come before everything else the literal evaluates; when they
  // find the built-ins, the literal is the values in order made into one record, else the
  // calls as written. The values of a literal inside a literal are compiled twice (there and
  // in the calls), so this stops a few levels deep.
#ifndef VELMOR_STEP_LIMIT
  static constexpr unsigned kRecordDepth = 6;
#else
  // Builds that count calls make the calls: the calls of ".=" come between the evaluations of
  // the values, and a record would count them all at its end.
  static constexpr unsigned kRecordDepth = 0;
#endif
  uint32_t record(const App* a, uint32_t n, Want w);

  void quietLookup(const Var* v, uint32_t reg);

  // Evaluates the function of a into callee and checks it; the index of the check, whose
  // target is the path for parameters with layers.
  std::size_t calleeInto(const App* a, uint32_t callee);

  // The arguments of a from index from on (the first from are already in ops), then the call
  // of the function in register callee, checked by the instruction at check.
  uint32_t call(const App* a, uint32_t callee, std::size_t check, uint32_t firstArg, Want w,
                uint32_t mark);

  uint32_t finishCall(const App* a, uint32_t callee, std::size_t check, const Operands& ops, Want w,
                      uint32_t mark);

  // The call of a function bound by name, compiled in line (see the file comment): its entry
  // is pushed, its frame is a static scope on top of the scope it was bound in.
  uint32_t callInLine(const App* a, StaticScope* definedIn, const Fun* fn, Want w);

  // How a branch of "if" is given: a function literal or a function bound by name, run in line
  // when the built-in is called; or any other expression, whose value is run.
  struct Branch {
    const Fun* fn = nullptr;             // run in line
    const StaticScope* scope = nullptr;  // where it runs: nullptr for the current scope
    Found lazy{};                        // a function bound by name
    uint32_t value = kNone;              // the operand of any other branch
  };

  Branch branchOf(const AST* arg);

  // A branch invoked with its definition table as frame: a function literal's is the table of
  // the call of "if", a function bound by name's the scope it was bound in.
  void runBranch(const Branch& b, Want w);

  // A branch as a value, for a call of "if" that is not the built-in.
  uint32_t branchValue(const AST* arg, const Branch& b);

  uint32_t callIf(const App* a, Want w);

  // ---- the unit ----

  const Code* finish(const AST* node, const Fun* fn, bool macroInChain);

  // Calls f with each field of x that is a jump target.
  template <typename F>
  static void forEachTarget(Instr& x, F f);

  // Leaves out the instructions that keep tables no instruction makes, and moves every jump
  // target accordingly.
  void dropUnneeded();
  // Marks in each call of the value layer the parameters that nothing reads after it.
  void markDeadParameters(const Fun* fn);

  struct Layered {
    std::size_t check;  // the CheckCall or GetCheck whose target this is
    uint32_t resume;    // where the call's result is used
    uint32_t result, callee;
    CallSite* site;
    bool isTail;
    const MaterializeSite* scopes;
    uint32_t table;
  };

  // The vectors a unit is built in, kept from one unit to the next: the thread's spare set when
  // no other compilation has it, so that compiling a unit grows none of them anew.
  struct Scratch {
    GcVector<Instr> code;
    GcVector<Value*> consts;
    GcVector<Layered> layered;
    GcVector<std::pair<std::size_t, const StaticScope*>> forScope;
  };
  static Scratch* takeScratch();
  static void giveBack(Scratch* s);
  static inline thread_local Scratch* spare_ = nullptr;

  Symbol* layer_;
  Symbol* const unitLayer_ = layer_;
  const bool inline_;
  StaticScope* scope_ = nullptr;
  Scratch* const scratch_;
  GcVector<Instr>& code_;
  GcVector<Value*>& consts_;
  GcVector<Layered>& layered_;
  GcVector<std::pair<std::size_t, const StaticScope*>>& forScope_;
  uint32_t next_ = 0;
  uint32_t max_ = 0;
  unsigned recordDepth_ = 0;  // table literals being compiled as records, one in another
};

}  // namespace velmor::compiler
