// Node kind names and the marking of global names.
#include "velmor/ast.hpp"

namespace velmor {

std::string_view nodeKindName(NodeKind k) {
  switch (k) {
    case NodeKind::Die:
      return "Die";
    case NodeKind::Str:
      return "Str";
    case NodeKind::Int:
      return "Int";
    case NodeKind::Var:
      return "Var";
    case NodeKind::Lay:
      return "Lay";
    case NodeKind::Let:
      return "Let";
    case NodeKind::App:
      return "App";
    case NodeKind::Fun:
      return "Fun";
  }
  return "";
}

void markGlobalNames(AST* tree, bool program) { GlobalNameMarker().mark(tree, program); }

void GlobalNameMarker::mark(AST* tree, bool program) {
  // How many binders enclose the current point, per name, is kept in the names themselves.
  GcVector<Symbol*>& names = names_;  // every name bound so far; tasks release ranges of it
  GcVector<Task>& work = work_;
  // Should the walk stop early (out of memory), the counts go back as they were.
  struct Restore {
    GcVector<Symbol*>& names;
    GcVector<Task>& work;
    ~Restore() {
      for (Symbol* s : names) --s->binders;
      names.clear();
      work.clear();
    }
  } restore{names, work};
  work.push_back({tree, program, 0, 0});
  auto push = [&](const AST* node, bool spine) { work.push_back({node, spine, 0, 0}); };
  auto bind = [&](Symbol* s) {
    names.push_back(s);
    ++s->binders;
  };
  while (!work.empty()) {
    Task task = work.back();
    work.pop_back();
    if (!task.node) {
      for (std::size_t i = task.first; i < task.last; ++i) --names[i]->binders;
      names.resize(task.first);
      continue;
    }
    const AST* n = task.node;
    switch (n->kind) {
      case NodeKind::Die:
      case NodeKind::Str:
      case NodeKind::Int:
        break;
      case NodeKind::Var: {
        auto* v = const_cast<Var*>(static_cast<const Var*>(n));
        v->global = v->name->binders == 0;
        break;
      }
      case NodeKind::Lay:
        push(static_cast<const Lay*>(n)->expr, false);
        break;
      case NodeKind::Let: {
        const auto* let = static_cast<const Let*>(n);
        if (task.spine) {  // the program's own chain binds in the global table
          push(let->expr, true);
          push(let->vdef, false);
          break;
        }
        // One scope holds every binding of the chain, so each name of the chain is bound
        // for all of it, also for the definitions before its own.
        std::size_t first = names.size();
        const AST* e = n;
        for (; e->kind == NodeKind::Let; e = static_cast<const Let*>(e)->expr) {
          bind(static_cast<const Let*>(e)->name);
        }
        work.push_back({nullptr, false, first, names.size()});
        push(e, false);
        for (e = n; e->kind == NodeKind::Let; e = static_cast<const Let*>(e)->expr) {
          push(static_cast<const Let*>(e)->vdef, false);
        }
        break;
      }
      case NodeKind::App: {
        const auto* app = static_cast<const App*>(n);
        push(app->fun, false);
        for (const AST* a : app->args) push(a, false);
        break;
      }
      case NodeKind::Fun: {
        const auto* fun = static_cast<const Fun*>(n);
        std::size_t first = names.size();
        for (const Parameter* p : fun->params) bind(p->name);
        work.push_back({nullptr, false, first, names.size()});
        push(fun->funbody, false);
        break;
      }
    }
  }
}

}  // namespace velmor
