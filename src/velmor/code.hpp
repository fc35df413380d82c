// Compiled code: what the compiler makes of a function body or an expression, for one layer,
// and the executor runs.
//
// A unit is register code. Registers hold values: the parameters (from register 0), the values
// of bindings, the tables made for scopes, and temporaries. An operand is a register or, with
// kConst set, a constant of the unit. What a scope's bindings would hold in a table lives in
// registers; the table itself is made only where something can observe it (see compile.cpp),
// and from then on every binding of the scope is also set in it.
#pragma once

#include "velmor/eval.hpp"
#include "velmor/prims.hpp"

namespace velmor {

enum class Op : uint8_t {
  Move,         // a = operand b
  Clear,        // a = nullptr
  Get,          // a = the name of site p looked up from the unit's root table (the value layer)
  GetUser,      // a = the name of site p in the unit's layer (then jump to c), else in "@value"
  FindLift,     // a = the lift function of site p's layer seen from the root, or kNoValue
  Lift,         // a = operand b lifted with the lift function in operand c (site p); may call
  Fail,         // raise the error of site p
  Bind,         // the binding p of the value in register a, set also in the table of register c
  Materialize,  // make the tables of the scopes p describes
  Closure,      // a = a closure of function p over the table in register c (kNone: the root)
  LazyFun,      // a = the closure p over the table of register c if it exists, else nothing
  ForceLazy,    // a = the closure p, making the tables of the scopes it needs first (site p)
  CheckCall,    // checks the callee in register a against n arguments; layered: jump to c
  GetCheck,     // Get into a, then CheckCall
  Call,         // a = calling register b with the arguments of site p (kTail: the unit's result)
  CallGlobal,   // GetCheck into b (its path for parameters with layers: e), then Call
  LayeredCall,  // a = calling register b (parameters with layers) from the table of register c
  Return,       // the unit's result: operand b
  Jump,         // to c
  IfEnter,      // to e unless register a holds the built-in "if"; else its call with condition
                // operand b (site p): on to the first branch, or to c for the second
  PopEntry,     // the end of an inline call or branch that was not in tail position
  InvokeDef,    // a = function operand b run with its own definition table (the branch of "if")
  EnterCall,    // the call of a function compiled in line here (site p)
  MacroLay,     // a = the operand of Lay p evaluated in a macro layer from the table of register c
  GetQuiet,     // a = the name of site p looked up from the root table, or noValue()
  RecordCheck,  // to e unless registers b and c hold the built-in ".=" and "{}"
  Record,       // a = the table literal of site p from its values
// CallGlobal, then Call, quickened for the native whose fast form the name gives (see
// prims::VELMOR_INLINED_FORMS) while the callee is that native: the form is run in line.
#define VELMOR_X(name, form) Global##name,
  VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X
#define VELMOR_X(name, form) Reg##name,
      VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X
          Count
};
// The quickened CallGlobal and Call of the native with inlined fast form k.
inline Op globalInlined(uint8_t k) {
  return static_cast<Op>(static_cast<uint8_t>(Op::GlobalAdd) + k - prims::kAdd);
}
inline Op regInlined(uint8_t k) {
  return static_cast<Op>(static_cast<uint8_t>(Op::RegAdd) + k - prims::kAdd);
}

struct Instr {
  Op op;
  uint8_t flags = 0;  // kTail
  uint16_t n = 0;
  uint32_t a = 0, b = 0, c = 0;
  const void* p = nullptr;
  uint32_t d = 0;  // Call, CallGlobal: the second argument's operand (c: the first's)
  uint32_t e = 0;  // CallGlobal: the path for parameters with layers; IfEnter: see there
  // Where the executor's loop runs op (set with it, see setOp): the dispatch reads it from the
  // instruction itself.
  const void* label = nullptr;
};
// The executor's label for each op, in the order of Op (exported by the loop when the first
// executor is made; code is compiled only by an executor).
extern const void* const* gOpLabels;
inline void setOp(Instr& x, Op op) {
  x.op = op;
  x.label = gOpLabels[static_cast<uint8_t>(op)];
}

// A call's argument count is n; a count from kManyArgs on does not fit there, and d holds it
// instead (d is an operand only of calls with at most two arguments).
inline constexpr uint16_t kManyArgs = 0xffff;
inline uint16_t shortCount(uint32_t n) {
  return n < kManyArgs ? static_cast<uint16_t>(n) : kManyArgs;
}
inline uint32_t argCount(const Instr& x) { return x.n != kManyArgs ? x.n : x.d; }

// Jump targets (c or e, as the ops say) are counted from the instruction itself.
inline constexpr uint8_t kTail = 1;
inline constexpr uint32_t kConst = 0x80000000u;  // an operand that is a constant
inline constexpr uint32_t kNone = 0xffffffffu;   // no register

// What a lookup of the lift function found when it found nothing (a value no table holds).
Value* noValue();

// A lookup that goes on at run time from the unit's root table.
struct GetSite {
  const Var* node;  // the variable (its name and position); for FindLift only the position
  Symbol* name;
  Symbol* layer;
  mutable LookupSite cache;
};

struct FailSite {
  const LexPosition_t* pos;
  GcString message;
};

struct BindSite {
  Symbol* name;
  Symbol* layer;
};

struct LiftSite {
  EntrySite entry;  // the lifted node's position, "lift to " and the layer
  Symbol* layer;
};

// A call: its entry (position and label), node, the layer it is evaluated in, and its
// arguments.
struct CallSite {
  EntrySite entry;
  const App* node;
  Symbol* layer;
  bool inValueLayer;
  // The last function found to pass the checks of this call (a function's parameters never
  // change, so the same function passes again).
  mutable const Value* checked;
  // The registers of the calling frame that are still needed after the call (those from the
  // callee's on hold only what the call consumes): a callee's frame may begin there.
  uint32_t live;
  // The parameters (bit k: register k) that no instruction after this call reads: the call
  // clears their registers as it is made, so that what they held is not kept alive while the
  // calling frame waits (see Compiler::markDeadParameters).
  uint32_t deadParams;
  GetSite get;  // of GetCheck
  uint32_t nargs;
  uint32_t args[1];  // nargs operands
};

// A table literal: its field names in order and their values' operands.
struct RecordSite {
  const App* node;
  uint32_t n;
  Symbol** names;
  uint32_t* values;
  mutable Symbol* const* shared = nullptr;  // the names' shared list, once made
};

struct IfSite {
  IfSite(const App* n, Symbol* l, uint32_t then, uint32_t otherwise)
      : entry{n->pos, l}, node(n), branch{then, otherwise} {}
  EntrySite entry;  // the call's position and "if"
  const App* node;
  uint32_t branch[2];  // operands of branches that are values, or kNone for those run in line
};

struct StaticScope;
// The scopes whose tables Materialize makes: from the outermost that may lack one to the
// innermost, each with the number of its bindings made at that point.
struct MaterializeSite {
  struct Level {
    const StaticScope* scope;
    uint32_t count;
  };
  uint32_t levels;
  Level level[1];
};

// One binding of a static scope, in binding order.
struct StaticEntry {
  Symbol* name;
  Symbol* layer;
  uint32_t reg;
  const Fun* lazy;  // a function bound by name and made only when needed (see compile.cpp)
};

// A scope of the compiled code: a frame (the parameters) or the scope of a chain of bindings.
struct StaticScope {
  const StaticScope* parent;  // nullptr: the unit's root table
  GcVector<StaticEntry> entries;
  uint32_t tableReg;                  // where its table is kept once made
  mutable bool materialized = false;  // some instruction may make its table
};

// A function bound by name whose closure is made only when something needs it as a value.
struct LazySite {
  const Fun* fun;
  Symbol* name;
  Symbol* layer;
  const MaterializeSite* scopes;  // ForceLazy: up to the scope that binds it
};

struct Code {
  Instr* instrs;
  uint32_t ninstrs;
  uint32_t nregs;
  Value** consts;
  Symbol* layer;
  const AST* node;  // the function body or the expression compiled
  // The parameters, bound in the layer of the call (a function body's own), which hide any
  // macro of the same name from the body; nullptr for an expression. A call of a body puts the
  // arguments in the registers from 0 and clears the register after them, which holds the
  // table of the parameters once it is made.
  const Fun* fun;
  // The body binds a name in "@macro" in its own chain: it is always expanded one binding at a
  // time, so that what follows that binding sees it.
  bool macroInChain;
  // macroBoundNames() when none of the names of node was found bound in "@macro"; the check
  // is made again only once more names have been.
  mutable uint32_t macroFreeAt;
};

// What calls of a function in a user-defined layer keep from one call to the next, while the
// calls are in the same layer: the body compiled for it and where the lift function was found.
struct LayerUnit {
  Symbol* layer;
  const Code* code;
  LookupSite lift;
};

// What the executor compiled from one node, per layer and kind.
struct CompiledUnits {
  enum class Kind : uint8_t { Body, Expr, ExprNoInline };
  Symbol* layer;
  Kind kind;
  const Code* code;
  CompiledUnits* next;
};

}  // namespace velmor
