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

void markGlobalNames(AST* program) {
  // An explicit work list: programs may nest far deeper than the native stack would allow.
  struct Task {
    const AST* node;          // to visit; nullptr: release the names in [first, last)
    bool spine;               // a binding here goes straight into the global table
    std::size_t first, last;  // of the names released
  };
  // How many binders enclose the current point, per name, is kept in the names themselves.
  GcVector<Symbol*> names;  // every name bound so far; tasks release ranges of it
  // Should the walk stop early (out of memory), the counts go back as they were.
  struct Restore {
    GcVector<Symbol*>& names;
    ~Restore() {
      for (Symbol* s : names) --s->binders;
    }
  } restore{names};
  GcVector<Task> work{{program, true, 0, 0}};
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
        work.push_back({static_cast<const Lay*>(n)->expr, false, 0, 0});
        break;
      case NodeKind::Let: {
        const auto* let = static_cast<const Let*>(n);
        if (task.spine) {  // the program's own chain binds in the global table
          work.push_back({let->expr, true, 0, 0});
          work.push_back({let->vdef, false, 0, 0});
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
        work.push_back({e, false, 0, 0});
        for (e = n; e->kind == NodeKind::Let; e = static_cast<const Let*>(e)->expr) {
          work.push_back({static_cast<const Let*>(e)->vdef, false, 0, 0});
        }
        break;
      }
      case NodeKind::App: {
        const auto* app = static_cast<const App*>(n);
        work.push_back({app->fun, false, 0, 0});
        for (const AST* a : app->args) work.push_back({a, false, 0, 0});
        break;
      }
      case NodeKind::Fun: {
        const auto* fun = static_cast<const Fun*>(n);
        std::size_t first = names.size();
        for (const Parameter* p : fun->params) bind(p->name);
        work.push_back({nullptr, false, first, names.size()});
        work.push_back({fun->funbody, false, 0, 0});
        break;
      }
    }
  }
}

}  // namespace velmor
