// Node kind names and the names a subtree mentions.
#include "velmor/ast.hpp"

#include <algorithm>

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

NameList subtreeNames(const AST* root) {
  if (root->names) return {root->names, root->nameCount};
  GcVector<Symbol*> found;
  GcVector<const AST*> work{root};  // not recursive: trees may nest very deeply
  const uint64_t stamp = Symbol::nextStamp();
  while (!work.empty()) {
    const AST* n = work.back();
    work.pop_back();
    switch (n->kind) {
      case NodeKind::Die:
      case NodeKind::Str:
      case NodeKind::Int:
        break;
      case NodeKind::Var: {
        Symbol* name = static_cast<const Var*>(n)->name;
        if (name->stamp != stamp) {
          name->stamp = stamp;
          found.push_back(name);
        }
        break;
      }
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
  auto** names =
      static_cast<Symbol**>(tricks::allocCollected((found.size() + 1) * sizeof(Symbol*)));
  std::copy(found.begin(), found.end(), names);
  root->nameCount = static_cast<uint32_t>(found.size());
  root->names = names;
  return {root->names, root->nameCount};
}

}  // namespace velmor
