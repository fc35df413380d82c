// Native functions: host code bound as function values of the language.
#pragma once

#include <utility>

#include "velmor/value.hpp"

namespace velmor {

inline constexpr std::string_view kFmtLayerOnly = "only %s layer can call native function: %s";
inline constexpr std::string_view kFmtTypeMismatch =
    "type mismatch on the argument %d of native function %s. %s required but %s passed.";

class Evaluator;
class NativeFunValue;

// The declared kinds of native arguments and results.
enum class NativeType : uint8_t { Value, IntValue, StrValue, FunValue, Table };

// A native's fast form: its result for arguments already evaluated in the value layer when it
// can be had without the call -- the arguments are of the declared kinds and the body cannot
// fail on them -- or nullptr, and the call is made as usual. Skipping the call skips only what
// no program can observe then: the call-stack entry, and the checks made on entering a call.
// The arguments come in a, b and c (those beyond the native's own are nullptr).
using FastForm = Value* (*)(const NativeFunValue& self, Value* a, Value* b, Value* c);

class NativeFunValue : public FunValue {
 public:
  NativeFunValue(Symbol* n, Symbol* l, Evaluator* ev, std::size_t arity, uint32_t seq);
  const ParamList& params() const override { return params_; }
  Table* definitionContext() const override;
  // Reads the arguments back out of the frame by parameter name.
  Value* invoke(Symbol* layer, Table* frame, const LexPosition_t* pos) const override;
  // The same with the arguments already read, in order.
  Value* call(Symbol* layer, Value* const* args, const LexPosition_t* pos) const;
  // The kind checks of the arguments, in order, as a call makes them before the body runs.
  void checkArguments(Value* const* args, const LexPosition_t* pos) const;

  std::string_view qualifiedName() const override { return "velmor.eval.NativeFunValue"; }
  void writeText(std::string& out) const override;
  uint32_t hash() const override;

  virtual const NativeType* signature() const = 0;  // result, then the arguments
  virtual uintptr_t bodyAddress() const = 0;

  Symbol* const name;
  Symbol* const layer;
  Evaluator* const evaluator;
  void* state = nullptr;    // captured state of a body (the generator of "rand")
  FastForm fast = nullptr;  // see FastForm
  uint8_t inlined = 0;      // or the number of its fast form among those run in line (prims)

 protected:
  int compareSameKind(const Value* o) const override;
  // Kind checks of every argument, then the body, with errors without position re-raised at
  // the call's position.
  virtual Value* run(Value* const* args, const LexPosition_t* pos) const = 0;
  [[noreturn]] void typeMismatch(std::size_t i, NativeType want, const Value* got,
                                 const LexPosition_t* pos) const;

 private:
  ParamList params_;
  uint32_t seq_;  // registration order: distinct natives of one signature order by it
};

template <class T>
struct NativeTypeOf;
template <>
struct NativeTypeOf<Value> {
  static constexpr NativeType kType = NativeType::Value;
  static bool accepts(const Value* v) { return v != nullptr; }
};
template <>
struct NativeTypeOf<IntValue> {
  static constexpr NativeType kType = NativeType::IntValue;
  static bool accepts(const Value* v) { return v && v->isInt(); }
};
template <>
struct NativeTypeOf<StrValue> {
  static constexpr NativeType kType = NativeType::StrValue;
  static bool accepts(const Value* v) { return v && v->isStr(); }
};
template <>
struct NativeTypeOf<FunValue> {
  static constexpr NativeType kType = NativeType::FunValue;
  static bool accepts(const Value* v) { return v && v->isFunction(); }
};
template <>
struct NativeTypeOf<Table> {
  static constexpr NativeType kType = NativeType::Table;
  static bool accepts(const Value* v) { return v && v->isTable(); }
};

template <class R, class... A>
class NativeFunValueT final : public NativeFunValue {
 public:
  using Body = R* (*)(const NativeFunValue& self, A*...);
  NativeFunValueT(Symbol* n, Symbol* l, Evaluator* ev, uint32_t seq, Body b)
      : NativeFunValue(n, l, ev, sizeof...(A), seq), body_(b) {}
  const NativeType* signature() const override { return kSignature; }
  uintptr_t bodyAddress() const override { return reinterpret_cast<uintptr_t>(body_); }

 protected:
  Value* run(Value* const* args, const LexPosition_t* pos) const override {
    return runWith(args, pos, std::index_sequence_for<A...>());
  }

 private:
  template <std::size_t... I>
  Value* runWith(Value* const* args, const LexPosition_t* pos, std::index_sequence<I...>) const {
    (check<I, A>(args[I], pos), ...);
    std::size_t depth = CallStack::current().size();
    try {
      return body_(*this, static_cast<A*>(args[I])...);
    } catch (const UnpositionedRuntimeException& e) {
      reposition(e, pos, depth);
    }
  }
  template <std::size_t I, class T>
  void check(const Value* v, const LexPosition_t* pos) const {
    if (!NativeTypeOf<T>::accepts(v)) typeMismatch(I, NativeTypeOf<T>::kType, v, pos);
  }
  static constexpr NativeType kSignature[] = {NativeTypeOf<R>::kType, NativeTypeOf<A>::kType...,
                                              NativeType::Value};
  Body body_;
};

// The fast form of a body that cannot fail once its arguments are of the declared kinds: the
// kind checks, then the body.
template <auto body>
struct TotalBody;
template <class R, class... A, R* (*body)(const NativeFunValue&, A*...)>
struct TotalBody<body> {
  // The body in line, with the in-line paths of what it calls.
  [[gnu::flatten]] static Value* fast(const NativeFunValue& self, Value* a, Value* b, Value* c) {
    Value* const args[3] = {a, b, c};
    return call(self, args, std::index_sequence_for<A...>());
  }
  template <std::size_t... I>
  [[gnu::always_inline]] static Value* call(const NativeFunValue& self, Value* const* args,
                                            std::index_sequence<I...>) {
    if (!(NativeTypeOf<A>::accepts(args[I]) && ...)) return nullptr;
    return body(self, static_cast<A*>(args[I])...);
  }
};
template <auto body>
inline constexpr FastForm kTotal = &TotalBody<body>::fast;

}  // namespace velmor
