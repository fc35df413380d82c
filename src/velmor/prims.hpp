// The bodies of the arithmetic, comparison and field primitives, and their fast forms, in a
// header: the primitives are made from them (runtime.cpp), and the executor runs the fast forms
// of these in line where it calls a native (see NativeFunValue::inlined).
#pragma once

#include "velmor/natives.hpp"

namespace velmor::prims {

inline constexpr std::string_view kMsgDivisionByZero = "division by 0";
inline constexpr std::string_view kMsgNoSuchField = "table do not have the field ";

using I = IntValue;
using S = StrValue;
using V = Value;
using T = Table;
using Self = const NativeFunValue&;

inline I* truth(bool b) { return IntValue::ofBool(b); }

[[noreturn, gnu::cold]] void failDivisionByZero();
[[noreturn, gnu::cold]] void failNoSuchField(const S* name);

// ---- bodies ----

inline I* add(Self, I* a, I* b) { return I::of(a->data + b->data); }
inline I* sub(Self, I* a, I* b) { return I::of(a->data - b->data); }
inline I* mul(Self, I* a, I* b) { return I::of(a->data * b->data); }
inline I* div(Self, I* a, I* b) {
  if (b->data.isZero()) failDivisionByZero();
  return I::of(BigInt::quotient(a->data, b->data));
}
inline I* mod(Self, I* a, I* b) {
  if (b->data.isZero()) failDivisionByZero();
  return I::of(BigInt::remainder(a->data, b->data));
}
inline I* less(Self, V* a, V* b) { return truth(a->compareValue(b) < 0); }
inline I* greater(Self, V* a, V* b) { return truth(a->compareValue(b) > 0); }
inline I* lessEq(Self, V* a, V* b) { return truth(a->compareValue(b) <= 0); }
inline I* greaterEq(Self, V* a, V* b) { return truth(a->compareValue(b) >= 0); }
inline I* equal(Self, V* a, V* b) { return truth(a->equalsValue(b)); }
inline I* notEqual(Self, V* a, V* b) { return truth(!a->equalsValue(b)); }
// The field of a table in the value layer, inherited ones included; nullptr when it has none
// (a name no table has ever held is missing everywhere).
inline V* fieldOf(T* a, S* b) {
  Value* r = nullptr;
  Symbol* name = b->findSymbol();
  if (name && a->lookup(name, layers::value(), r) == Table::Lookup::Found) return r;
  return nullptr;
}
inline V* field(Self, T* a, S* b) {
  if (V* r = fieldOf(a, b)) return r;
  failNoSuchField(b);
}

// ---- fast forms ----

// Arithmetic cannot fail on integers; dividing fails only by zero.
template <I* (*body)(Self, I*, I*), bool divides = false>
[[gnu::always_inline]] inline V* arithmetic(Self self, V* a, V* b, V*) {
  if (!a->isInt() || !b->isInt()) return nullptr;
  if (divides && static_cast<I*>(b)->data.isZero()) return nullptr;
  return body(self, static_cast<I*>(a), static_cast<I*>(b));
}
template <I* (*body)(Self, I*, I*)>
[[gnu::always_inline]] inline V* dividing(Self self, V* a, V* b, V* c) {
  return arithmetic<body, true>(self, a, b, c);
}
// Comparing two tables recurses through their contents and can run out of stack; every other
// comparison is immediate.
template <I* (*body)(Self, V*, V*)>
[[gnu::always_inline]] inline V* comparison(Self self, V* a, V* b, V*) {
  if (a->isTable() && b->isTable()) return nullptr;
  return body(self, a, b);
}
// A field that is missing raises: the call does that.
[[gnu::always_inline]] inline V* fieldIfAny(Self, V* a, V* b, V*) {
  if (!a->isTable() || !b->isStr()) return nullptr;
  return fieldOf(static_cast<T*>(a), static_cast<S*>(b));
}

// The fast forms above that the executor runs in line, each under a name: NativeFunValue::inlined
// numbers them in this order (from 1), and the executor has an instruction for each (see Op).
// Each takes two arguments.
#define VELMOR_INLINED_FORMS(X)       \
  X(Add, arithmetic<add>)             \
  X(Sub, arithmetic<sub>)             \
  X(Mul, arithmetic<mul>)             \
  X(Div, dividing<div>)               \
  X(Mod, dividing<mod>)               \
  X(Less, comparison<less>)           \
  X(Greater, comparison<greater>)     \
  X(LessEq, comparison<lessEq>)       \
  X(GreaterEq, comparison<greaterEq>) \
  X(Equal, comparison<equal>)         \
  X(NotEqual, comparison<notEqual>)   \
  X(Field, fieldIfAny)

#define VELMOR_X(name, form)                                                 \
  [[gnu::always_inline]] inline V* fast##name(Self self, V* a, V* b, V* c) { \
    return form(self, a, b, c);                                              \
  }
VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X

enum Inlined : uint8_t {
  kNone,
#define VELMOR_X(name, form) k##name,
  VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X
      kInlinedCount
};

// The fast form number n, run in line.
[[gnu::always_inline]] inline V* runInlined(uint8_t n, Self self, V* a, V* b) {
  switch (n) {
#define VELMOR_X(name, form) \
  case k##name:              \
    return fast##name(self, a, b, nullptr);
    VELMOR_INLINED_FORMS(VELMOR_X)
#undef VELMOR_X
    default:
      return nullptr;
  }
}

}  // namespace velmor::prims
