// Node kind names and the names a subtree mentions.
#include "velmor/ast.hpp"

#include <algorithm>

namespace velmor {

// Gives node kinds their printable names, and collects a subtree's distinct variable names in one
// walk, cached on its root; names that are only bound do not count.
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
  const uint64_t stamp = Symbol::nextStamp();
  forEachVar(root, [&](const Var* v) {
    // For f(x, y, x) the second x already carries this walk's stamp, leaving f, x, y.
    if (v->name->stamp != stamp) {
      v->name->stamp = stamp;
      found.push_back(v->name);
    }
    return true;
  });
  // The spare slot keeps the request above zero bytes when no variable occurs; non-null names
  // marks the cache as filled.
  auto** names =
      static_cast<Symbol**>(tricks::allocCollected((found.size() + 1) * sizeof(Symbol*)));
  std::copy(found.begin(), found.end(), names);
  root->nameCount = static_cast<uint32_t>(found.size());
  root->names = names;
  return {root->names, root->nameCount};
}

}  // namespace velmor
