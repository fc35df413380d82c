// Registration and behaviour of the built-in primitives.
#include "velmor/runtime.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
#ifdef VELMOR_STEP_LIMIT
  if (capture_) {
    capture_->append(s);
    return;
  }
#endif
  if (s.size() >= kBuffered) {
    // A long text goes out as it is, after what was waiting: copying it first costs more.
    flush();
    writeAll(s, false);
    return;
  }
  std::size_t n = size_.load(std::memory_order_relaxed);
  if (n + s.size() > kBuffered) {
    flush();
    n = 0;
  }
  std::memcpy(buffer_ + n, s.data(), s.size());
  size_.store(n + s.size(), std::memory_order_release);
  if (n + s.size() == kBuffered || (terminal_ && !s.empty() && s.back() == '\n')) flush();
}

void Output::flush() {
  const std::size_t n = size_.load(std::memory_order_relaxed);
  const std::size_t w = written_.load(std::memory_order_relaxed);
  if (n > w) writeAll({buffer_ + w, n - w}, true);
  size_.store(0, std::memory_order_release);
  written_.store(0, std::memory_order_release);
}

namespace {
// Waits until fd may be written (or read) again after "try again" from a non-blocking stream.
void waitFor(int fd, short events) {
  pollfd p = {fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}
}  // namespace

void Output::writeAll(std::string_view s, bool fromBuffer) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(STDOUT_FILENO, POLLOUT);
        continue;
      }
      // Nothing more can be shown: say so where it can be seen, and stop.
      std::string line = "velmor: write error: ";
      line += std::strerror(errno);
      line += '\n';
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
      _exit(1);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (fromBuffer) written_.fetch_add(static_cast<std::size_t>(n), std::memory_order_release);
  }
}

void Output::flushFromSignal() {
  std::size_t w = written_.load(std::memory_order_acquire);
  const std::size_t n = size_.load(std::memory_order_acquire);
  while (w < n) {
    ssize_t k = ::write(STDOUT_FILENO, buffer_ + w, n - w);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // nothing more can be done from here
    w += static_cast<std::size_t>(k);
  }
  written_.store(w, std::memory_order_release);
}

namespace {
using I = IntValue;
using S = StrValue;
using V = Value;
using F = FunValue;
using T = Table;
using Self = const NativeFunValue&;

// Interns the name, since a new entry needs a Symbol. The reading operations use findSymbol
// instead and so create no symbols for names they merely ask about.
Symbol* fieldSymbol(const StrValue* s) { return s->symbol(); }

// The generator of "rand", seeded once per evaluator from values that differ between runs.
// Its state holds no pointers and lives as long as the native that refers to it.
std::mt19937* newEngine() {
  static_assert(std::is_trivially_destructible_v<std::mt19937>);
#ifdef VELMOR_STEP_LIMIT
  // Builds for fuzzing compare the evaluators' runs of one program: the same numbers for both.
  return new (tricks::allocAtomic(sizeof(std::mt19937))) std::mt19937(42);
#else
  std::random_device rd;
  std::seed_seq seq{
      rd(), rd(), static_cast<unsigned>(getpid()),
      static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count())};
  return new (tricks::allocAtomic(sizeof(std::mt19937))) std::mt19937(seq);
#endif
}

IntValue* randBelow(std::mt19937& engine, const BigInt& a) {
  int32_t n = a.toInt32Saturating();
  if (n <= 0) {
    std::string m(kMsgInvalidRange);
    m += "[0, ";
    m += std::to_string(n);
    m += ')';
    throw RangeError(m, __FILE__, __LINE__);
  }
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

// Each primitive's body, and beside it its fast form (see FastForm): kTotal<body> for a body
// that cannot fail once its arguments are of the declared kinds. The arithmetic, comparison and
// field primitives are in prims.hpp, where the executor runs their fast forms in line.
using prims::truth;
I* orFn(Self, I* a, I* b) { return truth(!a->data.isZero() || !b->data.isZero()); }
I* andFn(Self, I* a, I* b) { return truth(!a->data.isZero() && !b->data.isZero()); }
// The text form of a value that is not a string: an inline integer's written into small, any
// other's into out.
std::string_view textForm(const V* v, char (&small)[24], std::string& out) {
  if (v->isInt() && static_cast<const I*>(v)->data.isSmall()) {
    return {small,
            static_cast<std::size_t>(static_cast<const I*>(v)->data.writeSmall(small) - small)};
  }
  v->writeText(out);
  return out;
}
// Two strings are joined as strings (a long result is a rope); anything else is joined by its
// text form, made a string of its own only when the result is long.
S* concat(Self, V* a, V* b) {
  if (a->isStr() && b->isStr()) return S::joined(static_cast<S*>(a), static_cast<S*>(b));
  char smallA[24], smallB[24];
  std::string ta, tb;
  const S* sa = a->isStr() ? static_cast<const S*>(a) : nullptr;
  const S* sb = b->isStr() ? static_cast<const S*>(b) : nullptr;
  std::string_view x = sa ? std::string_view() : textForm(a, smallA, ta);
  std::string_view y = sb ? std::string_view() : textForm(b, smallB, tb);
  if ((sa ? sa->size() : x.size()) + (sb ? sb->size() : y.size()) < S::kRopeFrom) {
    return S::joined(sa ? sa->view() : x, sb ? sb->view() : y);  // short, hence no rope
  }
  return S::joined(sa ? sa : S::make(x), sb ? sb : S::make(y));
}
// The text of a table or a function can be deep: only strings and integers, whose text forms
// cannot fail, are joined without the call.
V* fastConcat(Self self, V* a, V* b, V*) {
  auto flat = [](const V* v) { return v->isStr() || v->isInt(); };
  if (!flat(a) || !flat(b)) return nullptr;
  return concat(self, a, b);
}
V* ifFn(Self, I* a, F* b, F* c) {
  auto* f = static_cast<F*>(chosenBranch(a, b, c));
  return f->invoke(layers::value(), f->definitionContext(), nullptr);
}
I* isInt(Self, V* a) { return truth(a->isInt()); }
I* isStr(Self, V* a) { return truth(a->isStr()); }
I* isFun(Self, V* a) { return truth(a->isFunction()); }
I* isBot(Self, V* a) { return truth(a->isBottom()); }
I* isTbl(Self, V* a) { return truth(a->isTable()); }
I* hasField(Self, T* a, S* b) {
  Symbol* name = b->findSymbol();
  return truth(name && a->has(name, layers::value()));
}
// The table a extended by one field: a new table whose prototype is a (made as a table
// literal's fields are, see Table::record).
T* withField(Self, T* a, S* b, V* c) {
  Symbol* name = fieldSymbol(b);
  return Table::record(a, &name, &c, 1);
}
T* emptyTable(Self) { return Table::empty(); }
V* print(Self, V* a) {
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
}
S* gensym(Self) { return S::make(makeFreshName()); }
I* rand(Self self, I* a) { return randBelow(*static_cast<std::mt19937*>(self.state), a->data); }

}  // namespace

namespace prims {
void failDivisionByZero() { VELMOR_FAIL(RuntimeException, nullptr, kMsgDivisionByZero); }
void failNoSuchField(const S* name) {
  VELMOR_FAIL(RuntimeException, nullptr, std::string(kMsgNoSuchField).append(name->view()));
}
}  // namespace prims

void installPrimitives(Evaluator& ev) {
  using namespace prims;
  Symbol* v = layers::value();
  ev.addPrimitive<I, I, I>("+", v, add, nullptr, kAdd);
  ev.addPrimitive<I, I, I>("-", v, sub, nullptr, kSub);
  ev.addPrimitive<I, I, I>("*", v, mul, nullptr, kMul);
  ev.addPrimitive<I, I, I>("/", v, div, nullptr, kDiv);
  ev.addPrimitive<I, I, I>("%", v, mod, nullptr, kMod);
  ev.addPrimitive<I, I, I>("||", v, orFn, kTotal<orFn>);
  ev.addPrimitive<I, I, I>("&&", v, andFn, kTotal<andFn>);
  ev.addPrimitive<S, V, V>("~", v, concat, fastConcat);
  ev.addPrimitive<I, V, V>("<", v, less, nullptr, kLess);
  ev.addPrimitive<I, V, V>(">", v, greater, nullptr, kGreater);
  ev.addPrimitive<I, V, V>("<=", v, lessEq, nullptr, kLessEq);
  ev.addPrimitive<I, V, V>(">=", v, greaterEq, nullptr, kGreaterEq);
  ev.addPrimitive<I, V, V>("==", v, equal, nullptr, kEqual);
  ev.addPrimitive<I, V, V>("!=", v, notEqual, nullptr, kNotEqual);
  ev.ifNative = ev.addPrimitive<V, I, F, F>("if", v, ifFn);
  ev.addPrimitive<I, V>("_isint", v, isInt, kTotal<isInt>);
  ev.addPrimitive<I, V>("_isstr", v, isStr, kTotal<isStr>);
  ev.addPrimitive<I, V>("_isfun", v, isFun, kTotal<isFun>);
  ev.addPrimitive<I, V>("_isbot", v, isBot, kTotal<isBot>);
  ev.addPrimitive<I, V>("_istbl", v, isTbl, kTotal<isTbl>);
  ev.addPrimitive<V, T, S>(".", v, field, nullptr, kField);
  ev.addPrimitive<I, T, S>(".?", v, hasField, kTotal<hasField>);
  ev.withFieldNative = ev.addPrimitive<T, T, S, V>(".=", v, withField, kTotal<withField>);
  ev.emptyNative = ev.addPrimitive<T>("{}", v, emptyTable, kTotal<emptyTable>);
  ev.addPrimitive<V, V>("print", v, print);
  ev.addPrimitive<S>("gensym", v, gensym, kTotal<gensym>);
  std::mt19937* engine = newEngine();
  NativeFunValue* r = ev.addPrimitive<I, I>("rand", v, rand);
  r->state = engine;
}

}  // namespace velmor
