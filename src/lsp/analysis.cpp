// Reading a document: its tokens, its one syntax error, and the index of its bindings.
#include "lsp/analysis.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tricks/stack.hpp"
#include "velmor/fresh.hpp"
#include "velmor/layer.hpp"
#include "velmor/parse.hpp"
#include "velmor/repl.hpp"
#include "velmor/vocabulary.hpp"

namespace velmor::lsp {

namespace {

// A position the parser noted, kept as numbers: the parser's position objects are collected
// and these tables are not where the collector looks.
struct At {
  int32_t line = 0;
  int32_t column = 0;
  bool end = false;  // the end of the input
};

At atOf(const LexPosition_t* p) {
  if (p->lineno == 0 && p->filename->view() == "EOF") return {0, 0, true};
  return {p->lineno, p->column, false};
}

// Keyed by tree nodes and parameters, by address only. The collector does not see these
// keys and need not: every node the parser tells of is part of the tree it returns, which
// the analysis holds (and during the parse, the parser's frames hold it), so no noted node
// is collected and its address reused while the table is in use.
template <class V>
using NodeMap = std::unordered_map<const void*, V>;

struct Notes final : ParseNotes {
  NodeMap<At> names;
  NodeMap<At> ends;  // where each declaration ends
  NodeMap<std::pair<At, At>> bodies;
  struct Layer {
    At at;
    std::string layer;
    bool lift;
  };
  std::vector<Layer> layers;

  void boundName(const void* binder, const LexPosition_t* pos) override {
    names[binder] = atOf(pos);
  }
  void declarationEnds(const AST* let, const LexPosition_t* end) override { ends[let] = atOf(end); }
  void body(const AST* node, const LexPosition_t* begin, const LexPosition_t* end) override {
    // A body that is one expression may be told twice (a function literal and the body it
    // is): the outer body, told last, is the wider.
    bodies[node] = {atOf(begin), atOf(end)};
  }
  void layerNamed(const LexPosition_t* pos, Symbol* layer, bool lift) override {
    layers.push_back({atOf(pos), std::string(layer->view()), lift});
  }
};

// The message of a failure without the position in front of it.
std::string bareMessage(const Exception& e) {
  const std::string& m = e.message();
  if (m.starts_with("\n[")) {
    std::size_t close = m.find("] ");
    if (close != std::string::npos) {
      std::size_t lineEnd = m.find('\n', close);
      return m.substr(close + 2, lineEnd == std::string::npos ? lineEnd : lineEnd - close - 2);
    }
  }
  return m;
}

struct TooDeep {};

int32_t builtinIndex(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (kBuiltins[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

bool isMacroLayer(std::string_view layer) {
  return layer == layers::macro()->view() || layer == layers::rawmacro()->view();
}

// Builds the index from the tree and the notes.
class Indexer {
 public:
  // starts: where each token of a.tokens starts, as the lexer counts.
  Indexer(const TextDocument& doc, Analysis& a, const Notes& notes, const std::vector<At>& starts)
      : doc_(doc), a_(a), notes_(notes), starts_(starts) {}

  void run(const AST* root) {
    root_ = root;
    Span all{0, static_cast<uint32_t>(doc_.size())};
    walk(root, all, "");
    resolveLayers();
    std::sort(a_.uses.begin(), a_.uses.end(),
              [](const Use& x, const Use& y) { return x.span.begin < y.span.begin; });
  }

 private:
  // A scope on the way from the root to the node being walked.
  struct Active {
    int32_t scope = 0;
    bool chain = false;
    int32_t statement = 0;    // in a chain: the statement being walked
    int32_t funDepth = 0;     // function literals entered when the scope was
    bool topLevel = false;    // the document's own top level, where the built-ins are too
    std::vector<int32_t> at;  // in a chain: the statement of each binding of the scope
    // The scope's bindings of each name, as indices into its list, in order.
    // Names are interned: one symbol each, so the symbol is the key.
    std::unordered_map<const Symbol*, std::vector<std::size_t>> byName;
    void add(const Symbol* name, std::size_t i) { byName[name].push_back(i); }
  };

  // Every position the parser gives is where a token starts (or the end of the input): found
  // among the tokens, without walking the line, which may be the whole program.
  // The tree is walked in about document order: the token after the last one found is
  // tried first.
  std::size_t offsetOf(At at) const {
    if (at.end) return doc_.size();
    int32_t t = tokenAt(at);
    if (t < 0) return doc_.offsetOfSource(at.line, at.column);
    return a_.tokens[static_cast<std::size_t>(t)].begin;
  }
  // The token that starts at at, or -1.
  int32_t tokenAt(At at) const {
    auto same = [&](std::size_t i) {
      return i < starts_.size() && starts_[i].line == at.line && starts_[i].column == at.column;
    };
    std::size_t i = hint_;
    if (!same(i) && !same(++i)) {
      auto it = std::lower_bound(starts_.begin(), starts_.end(), at, [](const At& x, const At& y) {
        return x.line != y.line ? x.line < y.line : x.column < y.column;
      });
      i = static_cast<std::size_t>(it - starts_.begin());
      if (!same(i)) return -1;
    }
    hint_ = i;
    return static_cast<int32_t>(i);
  }
  std::size_t offsetOf(const LexPosition_t* p) const { return offsetOf(atOf(p)); }

  // The end of the token that starts at offset, or offset when none does.
  uint32_t tokenEnd(std::size_t offset) const {
    int32_t t = a_.tokenStartingAt(offset);
    return t < 0 ? static_cast<uint32_t>(offset) : a_.tokens[static_cast<std::size_t>(t)].end;
  }
  // The end of the last token before the token at at (or before the end of the input).
  uint32_t endBefore(At at) const {
    std::size_t off = offsetOf(at);
    auto it = std::lower_bound(a_.tokens.begin(), a_.tokens.end(), off,
                               [](const Span& s, std::size_t o) { return s.begin < o; });
    if (it == a_.tokens.begin()) return static_cast<uint32_t>(off);
    return std::prev(it)->end;
  }

  // Where a body is seen from: after the token before it, up to the token after it.
  std::optional<Span> bodyExtent(const AST* n) const {
    auto it = notes_.bodies.find(n);
    if (it == notes_.bodies.end()) return std::nullopt;
    uint32_t end = it->second.second.end ? static_cast<uint32_t>(doc_.size())
                                         : static_cast<uint32_t>(offsetOf(it->second.second));
    uint32_t begin = std::min(endBefore(it->second.first), end);
    return Span{begin, end};
  }

  int32_t addBinding(Binding b) {
    if (int32_t t = a_.tokenStartingAt(b.nameSpan.begin); t >= 0) {
      nameTokens_[static_cast<std::size_t>(t)] = true;
    }
    a_.bindings.push_back(std::move(b));
    return static_cast<int32_t>(a_.bindings.size() - 1);
  }
  int32_t addScope(Span extent, bool chain) {
    a_.scopes.push_back({extent, {}, chain});
    return static_cast<int32_t>(a_.scopes.size() - 1);
  }

  // Enters a scope: each of its names now leads to it first.
  void enter(Active act) {
    active_.push_back(std::move(act));
    for (const auto& entry : active_.back().byName) {
      scopesWith_[entry.first].push_back(active_.size() - 1);
    }
  }
  void leave() {
    for (const auto& entry : active_.back().byName) scopesWith_[entry.first].pop_back();
    active_.pop_back();
  }

  void walk(const AST* n, Span extent, const std::string& layer) {
    if (tricks::stackExhausted()) throw TooDeep{};
    switch (n->kind) {
      case NodeKind::Die:
      case NodeKind::Str:
      case NodeKind::Int:
        return;
      case NodeKind::Var:
        return use(static_cast<const Var*>(n), layer);
      case NodeKind::Lay: {
        auto* l = static_cast<const Lay*>(n);
        if (l->layer == layers::lift()) return;  // what a lift declaration yields: no text
        return walk(l->expr, bodyExtent(l->expr).value_or(extent), std::string(l->layer->view()));
      }
      case NodeKind::Let:
        return walkChain(static_cast<const Let*>(n), extent, layer);
      case NodeKind::App: {
        auto* app = static_cast<const App*>(n);
        walk(app->fun, extent, layer);
        // The branches of an if (the parser's or written out) run while the call does.
        const bool branches = app->fun->kind == NodeKind::Var && app->args.size() == 3 &&
                              static_cast<const Var*>(app->fun)->name->view() == "if";
        for (std::size_t i = 0; i < app->args.size(); ++i) {
          const AST* arg = app->args[i];
          if (branches && i > 0 && arg->kind == NodeKind::Fun) {
            walkFun(static_cast<const Fun*>(arg), extent, layer, false);
          } else {
            walk(arg, extent, layer);
          }
        }
        return;
      }
      case NodeKind::Fun:
        return walkFun(static_cast<const Fun*>(n), extent, layer, true);
    }
  }

  // later: the body runs after the code around it has gone on (a function literal), rather
  // than at once (the branches of an if, the clauses of a case).
  void walkFun(const Fun* f, Span extent, const std::string& layer, bool later) {
    Span inner = bodyExtent(f->funbody).value_or(extent);
    int32_t scope = addScope(inner, false);
    Active act;
    act.scope = scope;
    act.chain = false;
    act.funDepth = funDepth_;
    for (const Parameter* p : f->params) {
      auto it = notes_.names.find(p);
      if (it == notes_.names.end()) continue;
      std::size_t off = offsetOf(it->second);
      Span name{static_cast<uint32_t>(off), tokenEnd(off)};
      int32_t b =
          addBinding({std::string(p->name->view()), BindingKind::Parameter, "", name, name, false});
      auto& bs = a_.scopes[static_cast<std::size_t>(scope)].bindings;
      bs.push_back(b);
      act.add(p->name, bs.size() - 1);
    }
    enter(std::move(act));
    if (later) ++funDepth_;
    walk(f->funbody, inner, layer);
    if (later) --funDepth_;
    leave();
  }

  void walkChain(const Let* head, Span extent, const std::string& layer) {
    std::vector<const Let*> lets;
    const AST* last = head;
    std::optional<Span> found;
    while (last->kind == NodeKind::Let) {
      if (!found) found = bodyExtent(last);
      lets.push_back(static_cast<const Let*>(last));
      last = static_cast<const Let*>(last)->expr;
    }
    if (!found) found = bodyExtent(last);
    Span inner = found.value_or(extent);
    const bool topLevel = head == root_;
    int32_t scope = addScope(inner, true);
    Active act;
    act.scope = scope;
    act.chain = true;
    act.funDepth = funDepth_;
    act.topLevel = topLevel;
    for (std::size_t i = 0; i < lets.size(); ++i) {
      int32_t b = bindingOf(lets[i], topLevel);
      if (b < 0) continue;
      auto& bs = a_.scopes[static_cast<std::size_t>(scope)].bindings;
      bs.push_back(b);
      act.at.push_back(static_cast<int32_t>(i));
      if (a_.bindings[static_cast<std::size_t>(b)].kind != BindingKind::Lift) {
        act.add(lets[i]->name, bs.size() - 1);
      }
    }
    enter(std::move(act));
    for (std::size_t i = 0; i < lets.size(); ++i) {
      active_.back().statement = static_cast<int32_t>(i);
      const Let* let = lets[i];
      std::string valueLayer = let->layer->size() == 0 || let->layer == layers::lift()
                                   ? layer
                                   : std::string(let->layer->view());
      // A function the parser binds to a name of its own is a case clause, run at once.
      if (let->vdef->kind == NodeKind::Fun && !notes_.names.contains(let)) {
        walkFun(static_cast<const Fun*>(let->vdef), inner, valueLayer, false);
      } else {
        walk(let->vdef, inner, valueLayer);
      }
    }
    active_.back().statement = static_cast<int32_t>(lets.size());
    walk(last, inner, layer);
    leave();
  }

  // The binding a declaration or a pattern makes, or -1 for the parser's own names.
  int32_t bindingOf(const Let* let, bool topLevel) {
    auto it = notes_.names.find(let);
    if (it == notes_.names.end()) return -1;
    const std::size_t off = offsetOf(it->second);
    Binding b;
    b.topLevel = topLevel;
    b.name = std::string(let->name->view());
    b.layer = std::string(let->layer->view());
    auto end = notes_.ends.find(let);
    if (let->layer == layers::lift()) {
      // "@", "@" and the name: three tokens.
      b.kind = BindingKind::Lift;
      int32_t t = a_.tokenStartingAt(off);
      std::size_t nameTok = static_cast<std::size_t>(t) + 2;
      b.nameSpan = {static_cast<uint32_t>(off),
                    t >= 0 && nameTok < a_.tokens.size() ? a_.tokens[nameTok].end : tokenEnd(off)};
    } else {
      b.nameSpan = {static_cast<uint32_t>(off), tokenEnd(off)};
      if (end == notes_.ends.end()) {
        b.kind = BindingKind::Pattern;
      } else if (isMacroLayer(b.layer)) {
        b.kind = BindingKind::Macro;
      } else {
        b.kind = let->vdef->kind == NodeKind::Fun ? BindingKind::Function : BindingKind::Variable;
      }
    }
    if (end != notes_.ends.end()) {
      uint32_t begin = static_cast<uint32_t>(offsetOf(let->pos));
      b.declaration = {begin, std::max(begin, endBefore(end->second))};
    } else {
      b.declaration = b.nameSpan;
    }
    return addBinding(std::move(b));
  }

  // Whether a binding in layer bound is seen by code in layer code (empty: the layer the
  // code runs in, which only its caller decides).
  static bool layerSees(const std::string& bound, const std::string& code) {
    if (bound.empty() || isMacroLayer(bound)) return true;
    if (code.empty()) return bound == layers::value()->view();
    return bound == code;
  }

  void use(const Var* v, const std::string& layer) {
    // Parser-made variables ("if" of a case clause, ".=" of a table literal, case variables)
    // stand where their name is not written: only a token that is the name is a use.
    At at = atOf(v->pos);
    int32_t t = at.end ? -1 : tokenAt(at);
    if (t < 0) return;
    const Span tok = a_.tokens[static_cast<std::size_t>(t)];
    std::string_view written = std::string_view(doc_.text()).substr(tok.begin, tok.end - tok.begin);
    if (written != v->name->view() || written.starts_with('"')) return;
    // What a block ending in a declaration yields stands on the declared name: no use.
    if (nameTokens_[static_cast<std::size_t>(t)]) return;
    int32_t b = resolve(v->name, layer);
    if (b == kHidden) return;
    Use u{tok, b, b < 0 ? builtinIndex(written) : -1};
    if (u.binding < 0 && u.builtin < 0) return;  // nothing to tell of it
    a_.uses.push_back(u);
  }

  // resolve's answer for a name that a scope binds, but not in the layer of the use: lookup
  // stops at the first scope that has the name at all, so nothing further out is seen
  // (evaluation fails there). At the top level the built-ins share the scope and are seen.
  static constexpr int32_t kHidden = -2;

  // The binding a use of name in code of layer refers to, -1 for none, or kHidden.
  int32_t resolve(const Symbol* name, const std::string& layer) const {
    auto with = scopesWith_.find(name);
    if (with == scopesWith_.end()) return -1;
    for (auto idx = with->second.rbegin(); idx != with->second.rend(); ++idx) {
      const Active& s = active_[*idx];
      const std::vector<std::size_t>& is = s.byName.find(name)->second;
      const std::vector<int32_t>& bs = a_.scopes[static_cast<std::size_t>(s.scope)].bindings;
      bool bound = false;
      auto sees = [&](std::size_t i) {
        bound = true;
        return layerSees(a_.bindings[static_cast<std::size_t>(bs[i])].layer, layer);
      };
      if (!s.chain) {
        for (auto i = is.rbegin(); i != is.rend(); ++i) {
          if (sees(*i)) return bs[*i];
        }
        return kHidden;  // a parameter has the name in every layer of its call
      }
      // The bindings of the name in statement order: those before the statement of the use
      // end at split (a document may bind one name thousands of times).
      auto split = std::partition_point(is.begin(), is.end(),
                                        [&](std::size_t i) { return s.at[i] < s.statement; });
      // The latest binding of the chain before the statement of the use...
      for (auto i = split; i != is.begin();) {
        --i;
        if (sees(*i)) return bs[*i];
      }
      // ... or, from inside a function literal, its own statement's or the first later one.
      if (funDepth_ > s.funDepth) {
        for (auto i = split; i != is.end(); ++i) {
          if (sees(*i)) return bs[*i];
        }
      }
      if (bound && !s.topLevel) return kHidden;
    }
    return -1;
  }

  // A layer named after "@" refers to the lift function registered for it: the latest
  // registration before it, or else the first after it.
  void resolveLayers() {
    std::vector<int32_t> lifts;
    for (std::size_t i = 0; i < a_.bindings.size(); ++i) {
      if (a_.bindings[i].kind == BindingKind::Lift) lifts.push_back(static_cast<int32_t>(i));
    }
    for (const Notes::Layer& l : notes_.layers) {
      if (l.lift) continue;
      std::size_t off = offsetOf(l.at);
      int32_t t = a_.tokenStartingAt(off);
      if (t < 0 || static_cast<std::size_t>(t) + 1 >= a_.tokens.size()) continue;
      Span span{static_cast<uint32_t>(off), a_.tokens[static_cast<std::size_t>(t) + 1].end};
      int32_t before = -1, after = -1;
      for (int32_t b : lifts) {
        const Binding& lift = a_.bindings[static_cast<std::size_t>(b)];
        if (lift.name != l.layer) continue;
        if (lift.nameSpan.begin <= off) {
          before = b;
        } else if (after < 0) {
          after = b;
        }
      }
      int32_t target = before >= 0 ? before : after;
      if (target >= 0) a_.uses.push_back({span, target, -1});
    }
  }

  const TextDocument& doc_;
  Analysis& a_;
  const Notes& notes_;
  const std::vector<At>& starts_;
  mutable std::size_t hint_ = 0;  // the token offsetOf found last
  const AST* root_ = nullptr;
  std::vector<Active> active_;
  // For each name, the active scopes that bind it, innermost last: a use looks only there,
  // so deep nesting costs no walk through every scope around.
  std::unordered_map<const Symbol*, std::vector<std::size_t>> scopesWith_;
  std::vector<bool> nameTokens_ = std::vector<bool>(a_.tokens.size());  // a binding's name?
  int32_t funDepth_ = 0;
};

}  // namespace

Analysis Analysis::of(const TextDocument& doc) {
  try {
    return read(doc);
  } catch (const std::bad_alloc&) {
    // What the memory left cannot hold is a document too big to read, said as velmor says it.
    Analysis a;
    a.diagnostic = Diagnostic{{0, 0}, std::string(kMsgOutOfMemory)};
    return a;
  }
}

Analysis Analysis::read(const TextDocument& doc) {
  Analysis a;
  const std::string& text = doc.text();
  Symbol* file = sym("<document>");
  std::vector<At> starts;
  try {
    Lexer lexer(PositionedReader(text, file, 1, 1));
    while (!lexer.empty()) {
      std::string_view w = lexer.written();
      auto begin = static_cast<uint32_t>(w.data() - text.data());
      a.tokens.push_back({begin, begin + static_cast<uint32_t>(w.size())});
      starts.push_back({lexer.front()->line(), lexer.front()->column(), false});
      lexer.popFront();
    }
  } catch (const Exception&) {
    // The parse below meets the same failure and reports it.
  }
  Notes notes;
  const AST* root = nullptr;
  resetFreshNames();
  try {
    root = parseText(text, file->view(), 1, &notes);
  } catch (const PositionedFailure& f) {
    Diagnostic d;
    std::size_t off = doc.size();
    if (f.hasPos() && !(f.pos()->lineno == 0 && f.pos()->filename->view() == "EOF")) {
      off = doc.offsetOfSource(f.pos()->lineno, f.pos()->column);
    }
    std::string message = bareMessage(f);
    uint32_t end = static_cast<uint32_t>(off);
    int32_t t = a.tokenStartingAt(off);
    if (t >= 0) {
      end = a.tokens[static_cast<std::size_t>(t)].end;
    } else if (message == kMsgQuoteNotTerminated) {
      end = static_cast<uint32_t>(doc.size());  // the literal runs to the end
    }
    a.diagnostic = Diagnostic{{static_cast<uint32_t>(off), end}, std::move(message)};
    return a;
  } catch (const Exception& e) {
    // The lexer's own failure at the end of the input ("a." as the last text).
    auto end = static_cast<uint32_t>(doc.size());
    a.diagnostic = Diagnostic{{end, end}, bareMessage(e)};
    return a;
  }
  try {
    Indexer(doc, a, notes, starts).run(root);
    a.indexed = true;
  } catch (const TooDeep&) {
    a.bindings.clear();
    a.uses.clear();
    a.scopes.clear();
  }
  return a;
}

int32_t Analysis::tokenStartingAt(std::size_t offset) const {
  auto it = std::lower_bound(tokens.begin(), tokens.end(), offset,
                             [](const Span& s, std::size_t o) { return s.begin < o; });
  if (it == tokens.end() || it->begin != offset) return -1;
  return static_cast<int32_t>(it - tokens.begin());
}

const Use* Analysis::useAt(std::size_t offset) const {
  auto it = std::upper_bound(uses.begin(), uses.end(), offset,
                             [](std::size_t o, const Use& u) { return o < u.span.begin; });
  // The use that starts last at or before offset, and the one before it when the cursor is
  // just after a name that touches the next (a+b with the cursor after a).
  for (int k = 0; k < 2 && it != uses.begin(); ++k) {
    --it;
    if (it->span.touches(offset)) return &*it;
  }
  return nullptr;
}

int32_t Analysis::bindingAt(std::size_t offset) const {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].nameSpan.contains(offset)) return static_cast<int32_t>(i);
  }
  if (const Use* u = useAt(offset)) return u->binding;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].nameSpan.touches(offset)) return static_cast<int32_t>(i);
  }
  return -1;
}

std::vector<Span> Analysis::references(int32_t b, bool withDeclaration) const {
  std::vector<Span> out;
  if (b < 0) return out;
  if (withDeclaration) out.push_back(bindings[static_cast<std::size_t>(b)].nameSpan);
  for (const Use& u : uses) {
    if (u.binding == b) out.push_back(u.span);
  }
  return out;
}

std::vector<int32_t> Analysis::visibleAt(std::size_t offset) const {
  std::vector<const Scope*> around;
  for (const Scope& s : scopes) {
    if (s.extent.touches(offset)) around.push_back(&s);
  }
  // Innermost first: the narrower, and of two as wide (a function's parameters and its body's
  // block), the one made later.
  std::sort(around.begin(), around.end(), [](const Scope* x, const Scope* y) {
    uint32_t wx = x->extent.end - x->extent.begin, wy = y->extent.end - y->extent.begin;
    return wx != wy ? wx < wy : x > y;
  });
  std::vector<int32_t> out;
  std::unordered_set<std::string_view> seen;
  for (const Scope* s : around) {
    for (auto it = s->bindings.rbegin(); it != s->bindings.rend(); ++it) {
      const Binding& b = bindings[static_cast<std::size_t>(*it)];
      // A chain's bindings from where they are made on; a document's own top level is seen
      // whole (its functions call each other in any order).
      if (s->chain && !b.topLevel && b.nameSpan.begin >= offset) continue;
      if (b.kind == BindingKind::Lift) continue;
      if (!seen.insert(b.name).second) continue;
      out.push_back(*it);
    }
  }
  return out;
}

}  // namespace velmor::lsp
