// The syntax tree: eight node kinds and Parameter, all structural.
#pragma once

#include <algorithm>
#include <vector>

#include "velmor/failure.hpp"

namespace velmor {

class Value;
struct CompiledUnits;

enum class NodeKind : uint8_t { Die, Str, Int, Var, Lay, Let, App, Fun };

class AST : public Object {
 public:
  AST(const LexPosition_t* p, NodeKind k) : pos(p), kind(k) {}
  const LexPosition_t* pos;  // may be empty; takes part in no comparison
  const NodeKind kind;

  // Caches invisible to the language, filled by the evaluator: the distinct variable names
  // the subtree mentions (see subtreeNames), and what the executor compiled from the subtree.
  mutable Symbol* const* names = nullptr;
  mutable uint32_t nameCount = 0;
  mutable CompiledUnits* units = nullptr;
};

using NodeList = GcVector<AST*>;

class Parameter final : public Structural<Parameter> {
 public:
  static constexpr std::string_view kSimpleName = "Parameter";
  static constexpr std::string_view kQualifiedName = "velmor.ast.Parameter";
  Parameter(Symbol* n, GcVector<Symbol*> ls) : name(n), layers(std::move(ls)) {}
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
  // the layer of the call, in order.
  const bool plainParams;
  // What memoised calls of this function last found of its definition environment (see memo).
  mutable void* memoOuter = nullptr;
  // The body compiled for calls in the value layer, once made (see the executor).
  mutable const struct Code* valueBody = nullptr;
  // What the last calls in a user-defined layer kept (see the executor).
  mutable struct LayerUnit* layerUnit = nullptr;

 private:
  // No parameter names a layer and no name repeats (names are interned: one pointer each).
  static bool plain(const ParamList& ps) {
    std::vector<const Symbol*> names;
    names.reserve(ps.size());
    for (const Parameter* p : ps) {
      if (!p->layers.empty()) return false;
      names.push_back(p->name);
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
  }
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

// Calls visit with every variable of the subtree root (nested function bodies included), while
// visit returns true. Not recursive: trees may nest very deeply.
template <typename Visit>
void forEachVar(const AST* root, Visit visit) {
  GcVector<const AST*> work{root};
  while (!work.empty()) {
    const AST* n = work.back();
    work.pop_back();
    switch (n->kind) {
      case NodeKind::Die:
      case NodeKind::Str:
      case NodeKind::Int:
        break;
      case NodeKind::Var:
        if (!visit(static_cast<const Var*>(n))) return;
        break;
      case NodeKind::Lay:
        work.push_back(static_cast<const Lay*>(n)->expr);
        break;
      case NodeKind::Let:
        work.push_back(static_cast<const Let*>(n)->expr);
        work.push_back(static_cast<const Let*>(n)->vdef);
        break;
      case NodeKind::App:
        for (const AST* a : static_cast<const App*>(n)->args) work.push_back(a);
        work.push_back(static_cast<const App*>(n)->fun);
        break;
      case NodeKind::Fun:
        work.push_back(static_cast<const Fun*>(n)->funbody);
        break;
    }
  }
}

// The distinct variable names of a subtree (nested function bodies included), each once;
// found once per node and kept with it.
struct NameList {
  Symbol* const* names;
  uint32_t count;
};
NameList subtreeNames(const AST* n);

}  // namespace velmor
