// Registration and behaviour of the built-in primitives.
#include "velmor/runtime.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <type_traits>

#include "velmor/fresh.hpp"
#include "velmor/valueconv.hpp"

namespace velmor {

// Buffers printed text for standard output and gives an evaluator its built-in operations.
// installPrimitives registers natives in the value layer, and most of their lambdas are thin
// wrappers over BigInt, Table and StrValue, while "print" hands its text to Output. A last pass
// looks natives up in the globals and tags them with a FastOp, so it has to follow the
// registrations. Output is one object for the whole process: after a failed write it stays failed
// and drops later text.
Output& Output::standard() {
  static Output* out = new Output();
  return *out;
}

Output::Output() : terminal_(isatty(STDOUT_FILENO)) {}

void Output::write(std::string_view s) {
  if (failed_) return;
  if (s.size() >= kBuffered) {
    // A long text goes out as it is, after what was waiting: copying it first costs more.
    flush();
    writeAll(s);
    return;
  }
  buffer_.append(s);
  // On a terminal a piece ending in a newline goes out at once. "print" of a string sends the text
  // and its newline separately, so there the second call causes the flush. Otherwise text waits
  // until 65536 bytes have gathered.
  if (buffer_.size() >= kBuffered || (terminal_ && !s.empty() && s.back() == '\n')) flush();
}

// The buffer is emptied even when the write fails, so text that could not be written is dropped
// and not tried again.
void Output::flush() {
  writeAll(buffer_);
  buffer_.clear();
}

void Output::writeAll(std::string_view s) {
  const char* p = s.data();
  std::size_t left = s.size();
  // The system may take only part of the text, so p and left move on by what it took. An
  // interrupted write is repeated; any other error sets failed_, which ends this loop and all
  // later ones.
  while (left > 0 && !failed_) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace {
using I = IntValue;
using S = StrValue;
using V = Value;
using F = FunValue;
using T = Table;
using Self = const NativeFunValue&;

IntValue* truth(bool b) { return IntValue::ofBool(b); }

// The reference points into b. As an argument of quotient or remainder this runs before the
// division starts, so a zero divisor never reaches it.
const BigInt& nonZero(const IntValue* b) {
  if (b->data.isZero()) VELMOR_FAIL(RuntimeException, nullptr, kMsgDivisionByZero);
  return b->data;
}

// Interns the name, since a new entry needs a Symbol. The reading operations use findSymbol
// instead and so create no symbols for names they merely ask about.
Symbol* fieldSymbol(const StrValue* s) { return s->symbol(); }

// The generator of "rand", seeded once per evaluator from values that differ between runs.
// Its state holds no pointers and lives as long as the native that refers to it.
std::mt19937* newEngine() {
  // The engine sits in collector memory and nothing here runs a destructor for it, so its type
  // must not need one.
  static_assert(std::is_trivially_destructible_v<std::mt19937>);
  std::random_device rd;
  std::seed_seq seq{
      rd(), rd(), static_cast<unsigned>(getpid()),
      static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count())};
  return new (tricks::allocAtomic(sizeof(std::mt19937))) std::mt19937(seq);
}

// Maps a 32-bit draw evenly onto 0 to n - 1 by cutting the range into equal buckets and drawing
// again for the leftover. For n = 6, count is 5 and bucket is 715827882; six buckets cover
// 4294967292 values, and the last four draws give r = 6 and are rejected.
IntValue* randBelow(std::mt19937& engine, const BigInt& a) {
  int32_t n = a.toInt32Saturating();
  if (n <= 0) {
    std::string m(kMsgInvalidRange);
    m += "[0, ";
    m += std::to_string(n);
    m += ')';
    throw RangeError(m, __FILE__, __LINE__);
  }
  // Must come before the division: for n = 1 count is 0, and 1 + 4294967295 wraps to a bucket of
  // 0. The engine is not advanced in this case.
  if (n == 1) return IntValue::of(0);
  uint32_t count = static_cast<uint32_t>(n) - 1;
  uint32_t bucket = 1 + (4294967295u - count) / (count + 1);
  uint32_t r;
  do {
    uint32_t x = static_cast<uint32_t>(engine());
    r = x / bucket;
  } while (r > count);
  return IntValue::of(static_cast<int64_t>(r));
}
}  // namespace

void installPrimitives(Evaluator& ev) {
  Symbol* v = layers::value();
  ev.addPrimitive<I, I, I>("+", v, [](Self, I* a, I* b) { return I::of(a->data + b->data); });
  ev.addPrimitive<I, I, I>("-", v, [](Self, I* a, I* b) { return I::of(a->data - b->data); });
  ev.addPrimitive<I, I, I>("*", v, [](Self, I* a, I* b) { return I::of(a->data * b->data); });
  ev.addPrimitive<I, I, I>(
      "/", v, [](Self, I* a, I* b) { return I::of(BigInt::quotient(a->data, nonZero(b))); });
  ev.addPrimitive<I, I, I>(
      "%", v, [](Self, I* a, I* b) { return I::of(BigInt::remainder(a->data, nonZero(b))); });
  // Both operands arrive as finished values, so neither this native nor "&&" skips one. The result
  // is 1 or 0, not one of the operands.
  ev.addPrimitive<I, I, I>(
      "||", v, [](Self, I* a, I* b) { return truth(!a->data.isZero() || !b->data.isZero()); });
  ev.addPrimitive<I, I, I>(
      "&&", v, [](Self, I* a, I* b) { return truth(!a->data.isZero() && !b->data.isZero()); });
  ev.addPrimitive<S, V, V>("~", v, [](Self, V* a, V* b) {
    std::string s;
    a->writeText(s);
    b->writeText(s);
    return S::make(s);
  });
  ev.addPrimitive<I, V, V>("<", v, [](Self, V* a, V* b) { return truth(a->compareValue(b) < 0); });
  ev.addPrimitive<I, V, V>(">", v, [](Self, V* a, V* b) { return truth(a->compareValue(b) > 0); });
  ev.addPrimitive<I, V, V>("<=", v,
                           [](Self, V* a, V* b) { return truth(a->compareValue(b) <= 0); });
  ev.addPrimitive<I, V, V>(">=", v,
                           [](Self, V* a, V* b) { return truth(a->compareValue(b) >= 0); });
  ev.addPrimitive<I, V, V>("==", v, [](Self, V* a, V* b) { return truth(a->equalsValue(b)); });
  ev.addPrimitive<I, V, V>("!=", v, [](Self, V* a, V* b) { return truth(!a->equalsValue(b)); });
  ev.ifNative = ev.addPrimitive<V, I, F, F>("if", v, [](Self, I* a, F* b, F* c) -> V* {
    // Both branches are functions, and only the chosen one is invoked, in its own definition
    // context; the other has no effects. Zero picks the second branch and any other integer the
    // first.
    F* f = a->data.isZero() ? c : b;
    return f->invoke(layers::value(), f->definitionContext(), nullptr);
  });
  ev.addPrimitive<I, V>("_isint", v, [](Self, V* a) { return truth(a->isInt()); });
  ev.addPrimitive<I, V>("_isstr", v, [](Self, V* a) { return truth(a->isStr()); });
  ev.addPrimitive<I, V>("_isfun", v, [](Self, V* a) { return truth(a->isFunction()); });
  ev.addPrimitive<I, V>("_isbot", v, [](Self, V* a) { return truth(a->isBottom()); });
  ev.addPrimitive<I, V>("_istbl", v, [](Self, V* a) { return truth(a->isTable()); });
  ev.addPrimitive<V, T, S>(".", v, [](Self, T* a, S* b) -> V* {
    Value* r = nullptr;
    Symbol* name = b->findSymbol();  // a name no table has ever held is missing everywhere
    if (name && a->lookup(name, layers::value(), r) == Table::Lookup::Found) return r;
    // Also reached when the name exists but has no entry in the value layer, as anything but Found
    // counts as missing.
    VELMOR_FAIL(RuntimeException, nullptr, std::string(kMsgNoSuchField).append(b->view()));
  });
  ev.addPrimitive<I, T, S>(".?", v, [](Self, T* a, S* b) {
    Symbol* name = b->findSymbol();
    return truth(name && a->has(name, layers::value()));
  });
  ev.addPrimitive<T, T, S, V>(".=", v, [](Self, T* a, S* b, V* c) {
    // The table a is not changed: the result is a new one-entry table with a as its prototype.
    // Setting x to 2 over {x:1} gives a table where x reads 2, while a still reads 1.
    Table* t = Table::create(a, Table::Kind::LocalSet, 1);
    t->set(fieldSymbol(b), layers::value(), c);
    return t;
  });
  ev.addPrimitive<T>("{}", v, [](Self) { return Table::empty(); });
  ev.addPrimitive<V, V>("print", v, [](Self, V* a) {
    if (a->isStr()) {  // its text is its characters, written from where they are
      Output::standard().write(static_cast<const StrValue*>(a)->view());
      Output::standard().write("\n");
      return a;
    }
    std::string s;
    a->writeText(s);
    s += '\n';
    Output::standard().write(s);
    return a;
  });
  ev.addPrimitive<S>("gensym", v, [](Self) { return S::make(makeFreshName()); });
  std::mt19937* engine = newEngine();
  NativeFunValue* rand = ev.addPrimitive<I, I>("rand", v, [](Self self, I* a) {
    return randBelow(*static_cast<std::mt19937*>(self.state), a->data);
  });
  // The lambda captures nothing and reads the engine through self.state, so this has to be set
  // before "rand" is first called.
  rand->state = engine;

  const std::pair<std::string_view, FastOp> fast[] = {
      {"+", FastOp::Add},        {"-", FastOp::Sub},        {"*", FastOp::Mul},
      {"/", FastOp::Div},        {"%", FastOp::Mod},        {"<", FastOp::Lt},
      {">", FastOp::Gt},         {"<=", FastOp::Le},        {">=", FastOp::Ge},
      {"==", FastOp::Eq},        {"!=", FastOp::Ne},        {"&&", FastOp::And},
      {"||", FastOp::Or},        {"_isint", FastOp::IsInt}, {"_isstr", FastOp::IsStr},
      {"_isfun", FastOp::IsFun}, {"_isbot", FastOp::IsBot}, {"_istbl", FastOp::IsTbl},
      {".", FastOp::Get},        {".?", FastOp::Has},       {".=", FastOp::Set},
      {"{}", FastOp::Empty},     {"~", FastOp::Concat}};
  for (const auto& [name, op] : fast) {
    // A name missing from the globals makes get throw, and the cast below is unchecked, so each
    // name in the list must already be bound to a native.
    Value* f = ev.globals()->get(sym(name), v, nullptr);
    static_cast<NativeFunValue*>(f)->fastOp = op;
  }
}

}  // namespace velmor
