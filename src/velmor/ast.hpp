// The syntax tree: eight node kinds and Parameter, all structural.
#pragma once

#include "velmor/failure.hpp"

namespace velmor {

class Value;
struct DirectFun;

// Set once any parameter that names a layer has been made: from then on an argument may be
// evaluated in another layer, with the caller's table.
inline bool gLayeredParams = false;

enum class NodeKind : uint8_t { Die, Str, Int, Var, Lay, Let, App, Fun };

class AST : public Object {
 public:
  AST(const LexPosition_t* p, NodeKind k) : pos(p), kind(k) {}
  const LexPosition_t* pos;  // may be empty; takes part in no comparison
  const NodeKind kind;

  // Caches invisible to the language, filled by the evaluator: the distinct variable names
  // the subtree mentions, and the epoch at which none of them was yet bound in "@macro".
  mutable Symbol** names = nullptr;
  mutable uint32_t nameCount = 0;
  mutable uint32_t macroFreeEpoch = 0;
};

using NodeList = GcVector<AST*>;

// A remembered place of a name: a table and the index of an entry in it.
struct LookupSite {
  const void* table = nullptr;
  uint32_t index = 0;
};

class Parameter final : public Structural<Parameter> {
 public:
  static constexpr std::string_view kSimpleName = "Parameter";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Parameter";
  Parameter(Symbol* n, GcVector<Symbol*> ls) : name(n), layers(std::move(ls)) {
    if (!layers.empty()) gLayeredParams = true;
  }
  auto fields() const { return std::tie(name, layers); }
  Symbol* name;
  GcVector<Symbol*> layers;  // empty: a neutral parameter
};

using ParamList = GcVector<Parameter*>;

class Int final : public Structural<Int, AST> {
 public:
  static constexpr std::string_view kSimpleName = "Int";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Int";
  Int(const LexPosition_t* p, BigInt d) : Structural(p, NodeKind::Int), data(d) {}
  Int(const LexPosition_t* p, int32_t n) : Structural(p, NodeKind::Int), data(n) {}
  auto fields() const { return std::tie(data); }
  BigInt data;
  mutable Value* cached = nullptr;  // the literal's value, made once
};

class Str final : public Structural<Str, AST> {
 public:
  static constexpr std::string_view kSimpleName = "Str";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Str";
  Str(const LexPosition_t* p, std::string_view d) : Structural(p, NodeKind::Str), data(d) {}
  auto fields() const { return std::tie(data); }
  GcString data;
  mutable Value* cached = nullptr;
};

class Var final : public Structural<Var, AST> {
 public:
  static constexpr std::string_view kSimpleName = "Var";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Var";
  Var(const LexPosition_t* p, Symbol* n) : Structural(p, NodeKind::Var), name(n) {}
  auto fields() const { return std::tie(name); }
  Symbol* name;
  // Where the value layer last found this name in an indexed table (see Table::lookupAt).
  mutable LookupSite site;
  // No binder of the program around this use binds the name (see markGlobalNames).
  bool global = false;
};

class Lay final : public Structural<Lay, AST> {
 public:
  static constexpr std::string_view kSimpleName = "Lay";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Lay";
  Lay(const LexPosition_t* p, Symbol* l, AST* e)
      : Structural(p, NodeKind::Lay), layer(l), expr(e) {}
  auto fields() const { return std::tie(layer, expr); }
  Symbol* layer;
  AST* expr;
};

class Let final : public Structural<Let, AST> {
 public:
  static constexpr std::string_view kSimpleName = "Let";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Let";
  Let(const LexPosition_t* p, Symbol* n, Symbol* l, AST* d, AST* e)
      : Structural(p, NodeKind::Let), name(n), layer(l), vdef(d), expr(e) {}
  auto fields() const { return std::tie(name, layer, vdef, expr); }
  Symbol* name;
  Symbol* layer;  // the empty symbol when the binding names no layer
  AST* vdef;
  AST* expr;
  // Set on the first binding of a case expression's translation (see CaseInfo).
  const struct CaseInfo* caseInfo = nullptr;
};

class App final : public Structural<App, AST> {
 public:
  static constexpr std::string_view kSimpleName = "App";
  static constexpr std::string_view kQualifiedName = "velmor.ast.App";
  // Keeps its own copy of the argument list.
  App(const LexPosition_t* p, AST* f, const NodeList& a)
      : Structural(p, NodeKind::App), fun(f), args(a) {}
  App(const LexPosition_t* p, AST* f, NodeList&& a)
      : Structural(p, NodeKind::App), fun(f), args(std::move(a)) {}
  auto fields() const { return std::tie(fun, args); }
  AST* fun;
  NodeList args;
  // Set on the call that starts the clauses of a case expression (see CaseInfo).
  const CaseInfo* caseInfo = nullptr;
  // On the outermost call of a table literal {f1: e1, ..., fn: en}, written as n nested calls
  // of ".=" on the base, each with a string literal for the field: n.
  uint8_t recordFields = 0;
  // What the evaluator found fun to name while gNativeRebinds had the value quickAt (0: not
  // looked at yet): a built-in that it can run without looking the name up again, or 0 (see
  // the evaluator).
  mutable uint8_t quickOp = 0;
  mutable uint32_t quickAt = 0;
  // Of the outermost call of a table literal: the shared list of its field names, once a
  // table was made from it (see Table::record).
  mutable Symbol* const* fieldNames = nullptr;
};

class Fun final : public Structural<Fun, AST> {
 public:
  static constexpr std::string_view kSimpleName = "Fun";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Fun";
  Fun(const LexPosition_t* p, const ParamList& ps, AST* b)
      : Structural(p, NodeKind::Fun), params(ps), funbody(b), plainParams(plain(ps)) {}
  auto fields() const { return std::tie(params, funbody); }
  ParamList params;
  AST* funbody;
  // No parameter names a layer and no name is repeated: each argument is bound once, in
  // the value layer, in order.
  const bool plainParams;
  // Whether nothing made while the body runs in the value layer can keep its frame (see the
  // evaluator); -1 until found out.
  mutable int8_t framesStayLocal = -1;
  // The body compiled for calls that keep the parameters and bindings in slots instead of
  // tables (see the evaluator): tried once (directState 0 before, 1 after).
  mutable int8_t directState = 0;
  mutable const DirectFun* direct = nullptr;

 private:
  static bool plain(const ParamList& ps) {
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (!ps[i]->layers.empty()) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (ps[j]->name == ps[i]->name) return false;
      }
    }
    return true;
  }
};

// What the parser knows of a case expression that it translated into bindings, calls of
// "if" and field tests. The translation is what the expression means; this lets the value
// layer decide which clause applies without running the tests, when it can prove that
// running them would give the same answer with no other effect (see the evaluator).
struct CasePattern {
  GcVector<Symbol*> path;  // the fields leading to the value tested
  const AST* constant;     // the literal it must equal, or nullptr (a name or _)
};
struct CaseClause {
  const Fun* fun;   // the function the clause is bound to
  const App* test;  // its call of "if"
  const Fun* then;  // the branch taken when the patterns match
  const Var* next;  // the other branch: the name of the next clause
  GcVector<CasePattern> patterns;
};
struct CaseInfo {
  const App* start = nullptr;  // the call of the first clause, after the bindings
  const Var* scrutinee;        // a use of the name holding the value matched
  GcVector<CaseClause> clauses;
  GcVector<const Var*> builtins;  // one use of each built-in name the tests call
  bool usable = true;             // false when a test could do more than read
  // The built-ins were found in place in this global table while gNativeRebinds had this
  // value (0: not yet).
  mutable const void* checkedIn = nullptr;
  mutable uint32_t checkedAt = 0;
  // Whether the bindings have the shape the evaluator expects (-1: not yet looked at).
  mutable int8_t shape = -1;
  // Room for the value and the bindings that start the longest chosen body, when the
  // evaluator keeps them in one scope (0: not yet counted; 1: they do not fit).
  mutable uint8_t scopeRoom = 0;
};

class Die final : public Structural<Die, AST> {
 public:
  static constexpr std::string_view kSimpleName = "Die";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Die";
  explicit Die(const LexPosition_t* p) : Structural(p, NodeKind::Die) {}
  auto fields() const { return std::tie(); }
};

// The simple class name of a node kind ("Int", "App", ...).
std::string_view nodeKindName(NodeKind k);

// Marks the names of a tree that no parameter or binding around them binds. A program is run
// in the global table, and every table between a use and the global table is made for one of
// those binders (a frame holds its function's parameters, a scope the names of its chain of
// bindings) or holds nothing: such a name, looked up anywhere in that table chain, is found
// in the global table or not at all. Macro expansion can add names that no binder shows, so
// the mark is only used while no macro has been bound.
// program: the tree is a whole program, whose own chain of bindings binds in the global table;
// otherwise it is a statement of a program, outside every binder.
void markGlobalNames(AST* tree, bool program);

// The same for many trees one after another (a program's statements as they are parsed),
// with work lists kept from one tree to the next.
class GlobalNameMarker {
 public:
  void mark(AST* tree, bool program);

 private:
  // An explicit work list: programs may nest far deeper than the native stack would allow.
  struct Task {
    const AST* node;          // to visit; nullptr: release the names in [first, last)
    bool spine;               // a binding here goes straight into the global table
    std::size_t first, last;  // of the names released
  };
  GcVector<Task> work_;
  GcVector<Symbol*> names_;
};

}  // namespace velmor
