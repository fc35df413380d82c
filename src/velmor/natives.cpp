// Native functions: the layer restriction, reading and checking arguments, text and order.
#include "velmor/natives.hpp"

#include <cstdio>

#include "velmor/eval.hpp"
#include "velmor/valueconv.hpp"

namespace velmor {

namespace {
// The result type and the argument types share these names: typeMismatch prints them whole, while
// compareSameKind orders by their last part.
std::string_view typeName(NativeType t) {
  switch (t) {
    case NativeType::Value:
      return "velmor.value.Value";
    case NativeType::IntValue:
      return "velmor.value.IntValue";
    case NativeType::StrValue:
      return "velmor.value.StrValue";
    case NativeType::FunValue:
      return "velmor.value.FunValue";
    case NativeType::Table:
      return "velmor.value.Table";
  }
  return "";
}

// Keeps what follows the last dot, so "velmor.value.Table" gives "Table". A name without a dot
// would come back whole, since npos + 1 wraps to 0.
std::string_view simpleTypeName(NativeType t) {
  std::string_view q = typeName(t);
  return q.substr(q.rfind('.') + 1);
}

// Parameters are named by their zero-based position in decimal: "0", "1" and so on. invoke finds
// the arguments in a frame under these same names.
Symbol* paramName(std::size_t i) { return sym(std::to_string(i)); }

bool accepts(NativeType t, const Value* v) {
  switch (t) {
    case NativeType::Value:
      return NativeTypeOf<Value>::accepts(v);
    case NativeType::IntValue:
      return NativeTypeOf<IntValue>::accepts(v);
    case NativeType::StrValue:
      return NativeTypeOf<StrValue>::accepts(v);
    case NativeType::FunValue:
      return NativeTypeOf<FunValue>::accepts(v);
    case NativeType::Table:
      return NativeTypeOf<Table>::accepts(v);
  }
  return false;
}

[[noreturn, gnu::cold]] void failLayer(const NativeFunValue* f, const LexPosition_t* pos) {
  VELMOR_FAIL(RuntimeException, pos, format(kFmtLayerOnly, {f->layer->view(), f->name->view()}));
}
}  // namespace

NativeFunValue::NativeFunValue(Symbol* n, Symbol* l, Evaluator* ev, std::size_t arity, uint32_t seq)
    : FunValue(ValueKind::Native, arity, true), name(n), layer(l), evaluator(ev), seq_(seq) {
  for (std::size_t i = 0; i < arity; ++i) {
    params_.push_back(make<Parameter>(paramName(i), GcVector<Symbol*>{}));
  }
}

Table* NativeFunValue::definitionContext() const { return evaluator->globals(); }

// The layer is compared by symbol address. The arguments go on to run as they came, with no type
// check at this point.
Value* NativeFunValue::call(Symbol* l, Value* const* args, const LexPosition_t* pos) const {
  if (l != layer) failLayer(this, pos);
  return run(args, pos);
}

// Reads the arguments from a frame that has them bound in the value layer under the parameters'
// names, then goes on as call does.
Value* NativeFunValue::invoke(Symbol* l, Table* frame, const LexPosition_t* pos) const {
  if (l != layer) failLayer(this, pos);
  // Room for four arguments, so the arity must not exceed four; slots past the arity stay nullptr.
  Value* args[4] = {nullptr, nullptr, nullptr, nullptr};
  const NativeType* sig = signature();
  for (std::size_t i = 0; i < arity(); ++i) {
    // The signature holds the result type at index 0, so argument i is checked against sig[i + 1].
    args[i] = frame->get(params_[i]->name, layers::value(), pos);
    // Each argument is checked as soon as it is read; later ones are then not read.
    if (!accepts(sig[i + 1], args[i])) typeMismatch(i, sig[i + 1], args[i], pos);
  }
  return run(args, pos);
}

// args must hold at least arity() values. The first one that doesn't fit ends the check through
// typeMismatch.
void NativeFunValue::checkArguments(Value* const* args, const LexPosition_t* pos) const {
  const NativeType* sig = signature();
  for (std::size_t i = 0; i < arity(); ++i) {
    if (!accepts(sig[i + 1], args[i])) typeMismatch(i, sig[i + 1], args[i], pos);
  }
}

// i counts from zero but the message counts from one: i = 0 is reported as argument 1.
void NativeFunValue::typeMismatch(std::size_t i, NativeType want, const Value* got,
                                  const LexPosition_t* pos) const {
  VELMOR_FAIL(RuntimeException, pos,
              format(kFmtTypeMismatch,
                     {std::to_string(i + 1), name->view(), typeName(want), valueText(got)}));
}

void NativeFunValue::writeText(std::string& out) const {
  // With a 64-bit long the text takes at most 8 + 16 + 1 characters and the terminator, 26 bytes,
  // so len is never more than what was written.
  char buf[48];
  int len =
      std::snprintf(buf, sizeof buf, "(native:%lx)", static_cast<unsigned long>(bodyAddress()));
  out.append(buf, static_cast<std::size_t>(len));
}

// Taken from the address, which agrees with equality by identity; shallowHash in memo.cpp computes
// the same number for natives.
uint32_t NativeFunValue::hash() const {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) >> 4);
}

// A native equals only itself. Natives of different signatures order by their signatures
// (result type, then argument types, by name; a shorter list first); distinct natives of one
// signature by their registration order.
int NativeFunValue::compareSameKind(const Value* o) const {
  const auto* b = static_cast<const NativeFunValue*>(o);
  if (this == b) return 0;
  const NativeType* x = signature();
  const NativeType* y = b->signature();
  // One more than the arity, to count the result type.
  std::size_t nx = arity() + 1, ny = b->arity() + 1;
  for (std::size_t i = 0; i < nx && i < ny; ++i) {
    if (int c = tricks::compareBytes(simpleTypeName(x[i]), simpleTypeName(y[i]))) return c;
  }
  // Reached when one list begins the other: arity 1 against arity 2 compares 2 with 3 and gives
  // -1.
  if (nx != ny) return nx < ny ? -1 : 1;
  if (seq_ != b->seq_) return seq_ < b->seq_ ? -1 : 1;
  return 0;
}

}  // namespace velmor
