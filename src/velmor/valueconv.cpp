// The table encoding of syntax trees, which user macros read and build.
#include "velmor/valueconv.hpp"

#include "velmor/layer.hpp"

namespace velmor {

namespace {
// The field names shared by the encoder and the decoder, so both sides agree on one spelling.
// Table lookups compare Symbol pointers, not characters, so each key is kept as the Symbol that
// sym returned.
struct Keys {
  Symbol* pos = sym("pos");
  Symbol* is = sym("is");
  Symbol* data = sym("data");
  Symbol* name = sym("name");
  Symbol* layer = sym("layer");
  Symbol* expr = sym("expr");
  Symbol* vdef = sym("vdef");
  Symbol* fun = sym("fun");
  Symbol* args = sym("args");
  Symbol* params = sym("params");
  Symbol* funbody = sym("funbody");
  Symbol* filename = sym("filename");
  Symbol* lineno = sym("lineno");
  Symbol* column = sym("column");
  Symbol* layers = sym("layers");
  Symbol* car = sym("car");
  Symbol* cdr = sym("cdr");
};
const Keys& keys() {
  // Built on the first call, so sym does not run for these keys until a conversion needs one. The
  // object is never deleted, and later calls return the same one.
  static const Keys* k = new Keys();
  return *k;
}

// Each field of an encoded node goes in the value layer, the only layer that read looks in when
// decoding.
void put(Table* t, Symbol* key, Value* v) { t->set(key, layers::value(), v); }
Value* str(std::string_view s) { return StrValue::make(s); }
Value* str(const Symbol* s) { return StrValue::make(s->view()); }

// Lists are built from the last element to the first.
template <class F>
Table* buildList(std::size_t n, F element) {
  // The empty table ends the list: it is the cdr of the last cell, and the whole result when n is
  // 0.
  Table* list = Table::empty();
  // The test comes before the decrement, so n = 3 visits 2, 1, 0 and n = 0 visits nothing, without
  // the unsigned index wrapping. element is therefore called for the last item first.
  for (std::size_t i = n; i-- > 0;) {
    Value* v = element(i);
    Table* cell = Table::empty();
    put(cell, keys().car, v);
    put(cell, keys().cdr, list);
    list = cell;
  }
  return list;
}

// The layers field is present even for a parameter without layers, as an empty list, because
// valueToParameter requires both fields.
Table* parameterToTable(const Parameter* p) {
  Table* t = Table::empty();
  put(t, keys().name, str(p->name));
  put(t, keys().layers, stringsToList(p->layers));
  return t;
}

// Stands in for a node without a position. Its fields have the types tableToPosition asks for, so
// decoding gives a real position in "nullpo" at 0, 0, not nowherePosition().
Table* nullPosition() {
  Table* t = Table::empty();
  put(t, keys().filename, str("nullpo"));
  put(t, keys().lineno, IntValue::of(0));
  put(t, keys().column, IntValue::of(0));
  return t;
}

// Reading key k: the value of k in "@value" when the table (or a parent) has one.
const Value* read(const Table* t, Symbol* key) {
  Value* v = nullptr;
  // A name bound only in another layer counts as missing, and it also hides a value-layer binding
  // in a parent, since lookup stops at the nearest table holding the name. An entry whose value is
  // empty gives nullptr too, so callers see it as absent.
  if (t->lookup(key, layers::value(), v) != Table::Lookup::Found) return nullptr;
  return v;
}
}  // namespace

// Accepts nullptr, so that error messages can be built from a missing value.
void writeValueText(std::string& out, const Value* v) {
  if (v) {
    v->writeText(out);
  } else {
    out.append("null");
  }
}

std::string valueText(const Value* v) {
  std::string s;
  writeValueText(s, v);
  return s;
}

// For key "expr" and kind "Lay" the text is: Invalid AST (no "expr" field) for "Lay" node:
// followed by the printed table. t must not be null.
std::string missingFieldMessage(std::string_view key, std::string_view kind, const Table* t) {
  std::string m = "Invalid AST (no \"";
  m.append(key);
  m.append("\" field) for \"");
  m.append(kind);
  m.append("\" node: ");
  t->writeText(m);
  return m;
}

std::string cannotConvertMessage(const Value* v, std::string_view typeName) {
  std::string m = "Cannot convert ";
  writeValueText(m, v);
  m.append(" to ");
  m.append(typeName);
  return m;
}

// ---- encoding ----------------------------------------------------------------------------

Table* positionToTable(const LexPosition_t* pos) {
  Table* t = Table::empty();
  put(t, keys().filename, str(pos->filename));
  put(t, keys().lineno, IntValue::of(pos->lineno));
  put(t, keys().column, IntValue::of(pos->column));
  return t;
}

Table* stringsToList(const GcVector<Symbol*>& strings) {
  return buildList(strings.size(), [&](std::size_t i) { return str(strings[i]); });
}

// Encodes one node and leaves its children to enc, which gets each child with its index in the
// node: for Let, vdef is 0 and expr is 1. The index tells children apart; the order of the calls
// does not.
Table* encodeNode(const AST* node, const ChildEncoder& enc) {
  const Keys& k = keys();
  Table* t = Table::empty();
  put(t, k.pos, node->pos ? positionToTable(node->pos) : nullPosition());
  // tableToTree chooses the node type by comparing this string, so a kind's name here must match
  // its branch there.
  put(t, k.is, str(nodeKindName(node->kind)));
  switch (node->kind) {
    case NodeKind::Int:
      put(t, k.data, IntValue::of(static_cast<const Int*>(node)->data));
      break;
    case NodeKind::Str: {
      const GcString& d = static_cast<const Str*>(node)->data;
      put(t, k.data, str(std::string_view(d.data(), d.size())));
      break;
    }
    case NodeKind::Var:
      put(t, k.name, str(static_cast<const Var*>(node)->name));
      break;
    case NodeKind::Lay: {
      const auto* n = static_cast<const Lay*>(node);
      put(t, k.layer, str(n->layer));
      put(t, k.expr, enc(n->expr, 0));
      break;
    }
    case NodeKind::Let: {
      const auto* n = static_cast<const Let*>(node);
      put(t, k.name, str(n->name));
      put(t, k.layer, str(n->layer));
      put(t, k.vdef, enc(n->vdef, 0));
      put(t, k.expr, enc(n->expr, 1));
      break;
    }
    case NodeKind::App: {
      const auto* n = static_cast<const App*>(node);
      put(t, k.fun, enc(n->fun, 0));
      // Arguments are numbered from 1 because fun took 0. buildList starts at the end, so for two
      // arguments enc gets index 2 before index 1.
      put(t, k.args,
          buildList(n->args.size(), [&](std::size_t i) { return enc(n->args[i], i + 1); }));
      break;
    }
    case NodeKind::Fun: {
      const auto* n = static_cast<const Fun*>(node);
      // Parameters are not syntax trees, so they bypass enc and take no index; the body is child
      // 0.
      put(t, k.params, buildList(n->params.size(), [&](std::size_t i) {
            return parameterToTable(n->params[i]);
          }));
      put(t, k.funbody, enc(n->funbody, 0));
      break;
    }
    case NodeKind::Die:
      break;
  }
  return t;
}

// Recurses once per level of nesting, so the stack is checked at each node and a very deep tree
// ends in a RuntimeException.
Table* treeToTable(const AST* node) {
  checkStack(node->pos);
  return encodeNode(node, [](const AST* child, std::size_t) { return treeToTable(child); });
}

// ---- decoding ----------------------------------------------------------------------------

const LexPosition_t* tableToPosition(const Table* t) {
  const Value* p = read(t, keys().pos);
  // A bad position is not an error: when pos or one of its three fields is missing or has the
  // wrong type, the node is placed nowhere and decoding goes on.
  if (!p || !p->isTable()) return nowherePosition();
  const auto* pt = static_cast<const Table*>(p);
  const Value* file = read(pt, keys().filename);
  const Value* line = read(pt, keys().lineno);
  const Value* col = read(pt, keys().column);
  if (!file || !file->isStr() || !line || !line->isInt() || !col || !col->isInt()) {
    return nowherePosition();
  }
  return make<LexPosition_t>(static_cast<const StrValue*>(file)->symbol(),
                             static_cast<const IntValue*>(line)->data.toInt32Saturating(),
                             static_cast<const IntValue*>(col)->data.toInt32Saturating());
}

namespace {
// Reads the fields of one node table. Failures are reported at errorPos, the place given by the
// caller, and not at the position stored in the table.
struct Decoder {
  const Table* t;
  std::string_view kind;
  const LexPosition_t* errorPos;
  // Never returns null. A missing field is reported here, before the conversions see it, so they
  // complain only about values of the wrong type.
  const Value* need(Symbol* key) const {
    const Value* v = read(t, key);
    if (!v) VELMOR_FAIL(RuntimeException, errorPos, missingFieldMessage(key->view(), kind, t));
    return v;
  }
  Symbol* string(Symbol* key) const { return sym(valueToString(need(key), errorPos)); }
  AST* tree(Symbol* key) const { return tableToTree(need(key), errorPos); }
};
}  // namespace

// Decodes a node and, through Decoder and valueToTrees, its children. errorPos is passed down
// unchanged, so an error deep in the tree is reported at the same place as one at the root. Fields
// that the kind does not use are ignored.
AST* tableToTree(const Value* v, const LexPosition_t* errorPos) {
  checkStack(errorPos);
  if (!v || !v->isTable()) {
    VELMOR_FAIL(RuntimeException, errorPos, std::string(kMsgNotATable) + valueText(v));
  }
  const auto* t = static_cast<const Table*>(v);
  const LexPosition_t* position = tableToPosition(t);
  const Value* is = read(t, keys().is);
  if (!is || !is->isStr()) {
    VELMOR_FAIL(RuntimeException, errorPos, std::string(kMsgNoIsField) + valueText(t));
  }
  std::string_view kind = static_cast<const StrValue*>(is)->view();
  const Keys& k = keys();
  Decoder d{t, kind, errorPos};
  if (kind == "Int") return make<Int>(position, valueToInteger(d.need(k.data), errorPos));
  if (kind == "Str") return make<Str>(position, valueToString(d.need(k.data), errorPos));
  if (kind == "Var") return make<Var>(position, d.string(k.name));
  if (kind == "Lay") {
    Symbol* layer = d.string(k.layer);
    return make<Lay>(position, layer, d.tree(k.expr));
  }
  if (kind == "Let") {
    // Each field is read in its own statement because C++ does not fix the order in which call
    // arguments are evaluated. If layer and vdef are both missing, the error names layer.
    Symbol* name = d.string(k.name);
    Symbol* layer = d.string(k.layer);
    AST* vdef = d.tree(k.vdef);
    return make<Let>(position, name, layer, vdef, d.tree(k.expr));
  }
  if (kind == "App") {
    AST* fun = d.tree(k.fun);
    return make<App>(position, fun, valueToTrees(d.need(k.args), errorPos));
  }
  if (kind == "Fun") {
    ParamList params = valueToParameters(d.need(k.params), errorPos);
    return make<Fun>(position, params, d.tree(k.funbody));
  }
  if (kind == "Die") return make<Die>(position);
  // Reached for a name that matches no kind exactly, such as "int" for "Int". The function has no
  // return after this, so VELMOR_FAIL must not come back.
  VELMOR_FAIL(RuntimeException, errorPos, std::string(kMsgUnknownIs).append(kind));
}

BigInt valueToInteger(const Value* v, const LexPosition_t* errorPos) {
  if (!v || !v->isInt()) VELMOR_FAIL(RuntimeException, errorPos, cannotConvertMessage(v, "BigInt"));
  return static_cast<const IntValue*>(v)->data;
}

std::string valueToString(const Value* v, const LexPosition_t* errorPos) {
  if (!v || !v->isStr()) VELMOR_FAIL(RuntimeException, errorPos, cannotConvertMessage(v, "string"));
  return std::string(static_cast<const StrValue*>(v)->view());
}

// An empty list gives no nodes. A table that is not a cons list makes toList raise its own error,
// which cannot carry errorPos because toList takes no position.
NodeList valueToTrees(const Value* v, const LexPosition_t* errorPos) {
  if (!v || !v->isTable())
    VELMOR_FAIL(RuntimeException, errorPos, cannotConvertMessage(v, "AST[]"));
  NodeList out;
  for (Value* e : static_cast<const Table*>(v)->toList()) out.push_back(tableToTree(e, errorPos));
  return out;
}

ParamList valueToParameters(const Value* v, const LexPosition_t* errorPos) {
  if (!v || !v->isTable()) {
    VELMOR_FAIL(RuntimeException, errorPos, cannotConvertMessage(v, "Parameter[]"));
  }
  ParamList out;
  for (Value* e : static_cast<const Table*>(v)->toList()) {
    out.push_back(valueToParameter(e, errorPos));
  }
  return out;
}

Parameter* valueToParameter(const Value* v, const LexPosition_t* errorPos) {
  if (!v || !v->isTable()) {
    VELMOR_FAIL(RuntimeException, errorPos, cannotConvertMessage(v, "Parameter"));
  }
  const auto* t = static_cast<const Table*>(v);
  // Unlike Decoder::need, get raises its own error for a missing field, and it is given no
  // position here. Only a field of the wrong type is reported at errorPos.
  Symbol* name = sym(valueToString(t->get(keys().name, layers::value(), nullptr), errorPos));
  GcVector<Symbol*> ls = valueToStrings(t->get(keys().layers, layers::value(), nullptr), errorPos);
  return make<Parameter>(name, ls);
}

// The inverse of stringsToList: order and duplicates are kept, and one element that is not a
// string fails the whole conversion.
GcVector<Symbol*> valueToStrings(const Value* v, const LexPosition_t* errorPos) {
  if (!v || !v->isTable()) {
    VELMOR_FAIL(RuntimeException, errorPos, cannotConvertMessage(v, "string[]"));
  }
  GcVector<Symbol*> out;
  for (Value* e : static_cast<const Table*>(v)->toList()) {
    out.push_back(sym(valueToString(e, errorPos)));
  }
  return out;
}

}  // namespace velmor
