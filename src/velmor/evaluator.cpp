// The evaluator: its strategies, and where each layer's evaluation and each invocation runs.
#include <optional>

#include "velmor/eval.hpp"
#include "velmor/exec.hpp"
#include "velmor/memo.hpp"

namespace velmor {

Evaluator::Evaluator(Engine engine)
    : globals_(Table::create(nullptr, Table::Kind::ForwardSet, 0)),
      value_(new ValueLayerEval(*this)),
      macro_(new MacroLayerEval(*this)),
      raw_(new RawMacroLayerEval(*this)) {
  IntValue::initShared();
  registry_[layers::value()] = value_;
  registry_[layers::macro()] = macro_;
  registry_[layers::rawmacro()] = raw_;
  if (engine == Engine::Executor) executor_ = new Executor(*this);
}

Evaluator::~Evaluator() {
  delete executor_;
  for (auto& [layer, s] : registry_) delete s;
}

Value* Evaluator::evaluate(const AST* tree) {
  if (executor_) return executor_->evaluateProgram(tree);
  return value_->evalBody(tree, globals_, true);
}

LayerEval* Evaluator::strategyFor(Symbol* layer) {
  if (layer == layers::value()) return value_;
  auto it = registry_.find(layer);
  if (it != registry_.end()) return it->second;
  LayerEval* s = new UserDefinedLayerEval(*this, layer);
  registry_.emplace(layer, s);
  return s;
}

UserDefinedFunValue* Evaluator::createNewFunction(const Fun* node, Table* table) {
  return make<UserDefinedFunValue>(node, table, this);
}

// evalExpr and dispatch differ only in the macro layers (where evalExpr quotes what gives
// nothing), so the executor has one entry for both.
Value* Evaluator::evalIn(Symbol* layer, const AST* n, Table* t, bool dispatchOnly) {
  LayerEval* s = strategyFor(layer);
  if (executes(s)) return executor_->evalExpr(n, layer, t);
  return dispatchOnly ? s->dispatch(n, t, false) : s->evalExpr(n, t, false);
}

Value* Evaluator::invokeClosure(const UserDefinedFunValue* f, Symbol* layer, Table* frame,
                                const LexPosition_t* pos) {
  LayerEval* s = strategyFor(layer);
  if (executes(s)) return executor_->invokeClosure(f, layer, frame, pos);
  if (!layers::isUserLayer(layer)) return s->evalBody(f->node->funbody, frame, false);
  // The memoised invocation: an equal finished call gives its result; a call that re-enters
  // itself with an equal key runs once more, and the next re-entry gives the lifted bottom.
  GcVector<TableEntry> own = frame->ownFields();
  memo::Decision d = memo::decide(
      f->node, layer, own.data(), static_cast<uint32_t>(own.size()), frame->prototype,
      [&]() -> std::optional<Value*> {
        UnseenFailures quiet;  // a failure here is swallowed: its report is never composed
        std::size_t depth = CallStack::current().size();
        try {
          return s->liftValue(BottomValue::instance(), frame, pos);
        } catch (const Interrupted&) {
          throw;
        } catch (const Exception&) {
          CallStack::current().truncate(depth);
          return std::nullopt;
        }
      });
  if (d.step == memo::Step::Hit) return d.value;
  Value* v = s->evalBody(f->node->funbody, frame, false);
  if (d.step == memo::Step::Run) memo::store(d.entry, v);
  return v;
}

}  // namespace velmor
