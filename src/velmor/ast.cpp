// Node kind names.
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

}  // namespace velmor
