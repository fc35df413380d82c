// Arithmetic, comparison and text of BigInt.
//
// A number beyond the inline range is one pointer-free collected block: an mpz header whose
// limbs follow it in the same block. Nothing ever modifies or reallocates such a block, so
// GMP sees it only as a source (an mpz_srcptr), and results are computed by GMP's low-level
// functions (mpn) straight into the block that becomes the result: operands are read where
// they are, each result is written once, and no limb the collector would have to scan exists.
// GMP's own memory (the scratch of large multiplications and divisions, of conversions to and
// from text) is ordinary heap memory, allocated and freed by GMP (see gc.cpp): it holds no
// reference to collected memory, so the collector need not see it.
#include "tricks/bigint.hpp"

#include <charconv>
#include <cstring>
#include <vector>

#include "tricks/gc.hpp"

namespace tricks {

namespace {

constexpr uint64_t kInlineMaxMagnitude = static_cast<uint64_t>(BigInt::kInlineMax);
constexpr uint64_t kInlineMinMagnitude = uint64_t{1} << 62;  // of kInlineMin

using Magnitude = BigInt::Magnitude;

// Collected, pointer-free: the header of an mpz and its limbs after it.
char* allocBlock(mp_size_t limbs) {
  return allocAtomic(sizeof(__mpz_struct) + static_cast<std::size_t>(limbs) * sizeof(mp_limb_t));
}
mp_limb_t* limbsOf(char* block) {
  return reinterpret_cast<mp_limb_t*>(block + sizeof(__mpz_struct));
}

// Where a result is computed: limbs in the block that becomes the result, or on the native
// stack while the result may still turn out to be an inline number (or zero).
class Result {
 public:
  explicit Result(mp_size_t capacity) : cap_(capacity) {
    if (capacity <= kOnStack) {
      p_ = stack_;
    } else {
      block_ = allocBlock(capacity);
      p_ = limbsOf(block_);
    }
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  mp_limb_t* limbs() { return p_; }

  // The number whose magnitude is the first n limbs (high zero limbs allowed), with that sign.
  uint64_t finish(mp_size_t n, bool negative) {
    while (n > 0 && p_[n - 1] == 0) --n;
    if (n == 0) return BigInt::inlineWord(0);
    if (n == 1) {
      const uint64_t m = p_[0];
      if (!negative && m <= kInlineMaxMagnitude) return BigInt::inlineWord(static_cast<int64_t>(m));
      if (negative && m <= kInlineMinMagnitude)
        return BigInt::inlineWord(static_cast<int64_t>(0 - m));
    }
    if (!block_) {
      block_ = allocBlock(n);
      std::memcpy(limbsOf(block_), p_, static_cast<std::size_t>(n) * sizeof(mp_limb_t));
      cap_ = n;
    }
    auto* z = reinterpret_cast<__mpz_struct*>(block_);
    z->_mp_alloc = static_cast<int>(cap_);
    z->_mp_size = static_cast<int>(negative ? -n : n);
    z->_mp_d = limbsOf(block_);
    return reinterpret_cast<uint64_t>(block_);
  }

 private:
  static constexpr mp_size_t kOnStack = 4;
  mp_limb_t stack_[kOnStack];
  mp_limb_t* p_;
  char* block_ = nullptr;
  mp_size_t cap_;
};

// The limbs of a magnitude copied, with a sign.
uint64_t fromMagnitude(const Magnitude& m, bool negative) {
  Result r(m.n);
  if (m.n) std::memcpy(r.limbs(), m.p, static_cast<std::size_t>(m.n) * sizeof(mp_limb_t));
  return r.finish(m.n, negative);
}

// Which of two magnitudes is larger: negative, zero or positive.
int compareMagnitudes(const Magnitude& x, const Magnitude& y) {
  if (x.n != y.n) return x.n < y.n ? -1 : 1;
  return x.n ? mpn_cmp(x.p, y.p, x.n) : 0;
}

// x + y, where y's sign is taken as given (negated for a subtraction).
uint64_t addSigned(const Magnitude& x, const Magnitude& y, bool yNegative) {
  if (y.n == 0) return fromMagnitude(x, x.negative);
  if (x.n == 0) return fromMagnitude(y, yNegative);
  if (x.negative == yNegative) {
    const Magnitude& l = x.n >= y.n ? x : y;
    const Magnitude& s = x.n >= y.n ? y : x;
    Result r(l.n + 1);
    r.limbs()[l.n] = mpn_add(r.limbs(), l.p, l.n, s.p, s.n);
    return r.finish(l.n + 1, x.negative);
  }
  const int c = compareMagnitudes(x, y);
  if (c == 0) return BigInt::inlineWord(0);
  const Magnitude& l = c > 0 ? x : y;
  const Magnitude& s = c > 0 ? y : x;
  Result r(l.n);
  mpn_sub(r.limbs(), l.p, l.n, s.p, s.n);
  return r.finish(l.n, c > 0 ? x.negative : yNegative);
}

// Scratch limbs for the part of a division that is not returned: on the stack when few.
class Scratch {
 public:
  explicit Scratch(mp_size_t n) {
    if (n <= kOnStack) {
      p_ = stack_;
    } else {
      heap_.resize(static_cast<std::size_t>(n));
      p_ = heap_.data();
    }
  }
  mp_limb_t* limbs() { return p_; }

 private:
  static constexpr mp_size_t kOnStack = 8;
  mp_limb_t stack_[kOnStack];
  std::vector<mp_limb_t> heap_;
  mp_limb_t* p_;
};

// GMP's own mpz, for what only mpz functions do (reading decimal text); its limbs are GMP's
// heap memory, never seen by the collector, and only ever copied into a result.
struct TextScratch {
  mpz_t z;
  TextScratch() { mpz_init(z); }
  ~TextScratch() { mpz_clear(z); }
  TextScratch(const TextScratch&) = delete;
  TextScratch& operator=(const TextScratch&) = delete;
};

}  // namespace

void BigInt::readMagnitude(Magnitude& m) const {
  if (isSmall()) {
    const int64_t v = smallValue();
    m.negative = v < 0;
    m.own = m.negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    m.p = &m.own;
    m.n = v != 0;
  } else {
    const int size = big()->_mp_size;
    m.negative = size < 0;
    m.n = size < 0 ? -size : size;
    m.p = big()->_mp_d;
  }
}

BigInt BigInt::fromMpz(mpz_srcptr z) {
  Magnitude m;
  m.p = z->_mp_d;
  m.n = z->_mp_size < 0 ? -z->_mp_size : z->_mp_size;
  return fromWord(fromMagnitude(m, z->_mp_size < 0));
}

BigInt BigInt::fromInt64Big(int64_t v) {
  Magnitude m;
  m.own = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  m.p = &m.own;
  m.n = 1;
  return fromWord(fromMagnitude(m, v < 0));
}

std::optional<BigInt> BigInt::fromDecimal(std::string_view digits) {
  std::string_view body = digits;
  bool neg = false;
  if (!body.empty() && body[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  for (char c : body) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (body.size() > 1 && body[0] == '0') body.remove_prefix(1);
  if (body.size() <= 18) {
    int64_t v = 0;
    for (char c : body) v = v * 10 + (c - '0');
    return fromInt64(neg ? -v : v);
  }
  std::string text(digits.substr(0, neg ? 1 : 0));
  text.append(body);
  TextScratch t;
  mpz_set_str(t.z, text.c_str(), 10);
  return fromMpz(t.z);
}

int BigInt::sign() const {
  if (!isSmall()) return mpz_sgn(big());
  int64_t v = smallValue();
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

BigInt BigInt::add(const BigInt& a, const BigInt& b) {
  Magnitude x, y;
  a.readMagnitude(x);
  b.readMagnitude(y);
  return fromWord(addSigned(x, y, y.negative));
}

BigInt BigInt::sub(const BigInt& a, const BigInt& b) {
  Magnitude x, y;
  a.readMagnitude(x);
  b.readMagnitude(y);
  return fromWord(addSigned(x, y, !y.negative && y.n));
}

BigInt BigInt::mul(const BigInt& a, const BigInt& b) {
  Magnitude x, y;
  a.readMagnitude(x);
  b.readMagnitude(y);
  if (x.n == 0 || y.n == 0) return BigInt();
  const bool negative = x.negative != y.negative;
  Result r(x.n + y.n);
  if (!a.isSmall() && a.word_ == b.word_) {
    mpn_sqr(r.limbs(), x.p, x.n);  // a square: about a third less work
  } else {
    const Magnitude& l = x.n >= y.n ? x : y;
    const Magnitude& s = x.n >= y.n ? y : x;
    mpn_mul(r.limbs(), l.p, l.n, s.p, s.n);
  }
  return fromWord(r.finish(x.n + y.n, negative));
}

BigInt BigInt::quotientBig(const BigInt& a, const BigInt& b) {
  Magnitude x, y;
  a.readMagnitude(x);
  b.readMagnitude(y);
  if (x.n < y.n) return BigInt();  // |a| < |b|
  const bool negative = x.negative != y.negative;
  Result q(x.n - y.n + 1);
  if (y.n == 1) {
    mpn_divrem_1(q.limbs(), 0, x.p, x.n, y.p[0]);
  } else {
    Scratch r(y.n);
    mpn_tdiv_qr(q.limbs(), r.limbs(), 0, x.p, x.n, y.p, y.n);
  }
  return fromWord(q.finish(x.n - y.n + 1, negative));
}

BigInt BigInt::remainderBig(const BigInt& a, const BigInt& b) {
  Magnitude x, y;
  a.readMagnitude(x);
  b.readMagnitude(y);
  if (x.n < y.n) return a;  // |a| < |b|: a itself
  if (y.n == 1) {
    // The remainder alone, without the quotient.
    Result r(1);
    r.limbs()[0] = mpn_mod_1(x.p, x.n, y.p[0]);
    return fromWord(r.finish(1, x.negative));
  }
  Scratch q(x.n - y.n + 1);
  Result r(y.n);
  mpn_tdiv_qr(q.limbs(), r.limbs(), 0, x.p, x.n, y.p, y.n);
  return fromWord(r.finish(y.n, x.negative));
}

int BigInt::compareBig(const BigInt& o) const {
  if (isSmall()) return -mpz_sgn(o.big());  // a big number lies beyond the inline range
  if (o.isSmall()) return mpz_sgn(big());
  int c = mpz_cmp(big(), o.big());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

char* BigInt::writeSmall(char* buf) const { return std::to_chars(buf, buf + 24, smallValue()).ptr; }

namespace {
// Numbers of more digits than this are written in pieces, with betweenLongWork called between
// them: one conversion by GMP cannot be interrupted, and a number of tens of millions of
// digits takes seconds.
constexpr std::size_t kDigitsAtOnce = std::size_t{1} << 20;

// The decimal digits of z (not negative) appended to out: exactly width of them, zeros in
// front, when width is not 0.
void appendDigits(mpz_srcptr z, std::size_t width, std::string& out) {
  const std::size_t digits = mpz_sizeinbase(z, 10);  // exact, or one too many
  if (digits <= kDigitsAtOnce) {
    const std::size_t start = out.size();
    out.resize(start + digits + 2);
    mpz_get_str(out.data() + start, 10, z);
    const std::size_t n = std::strlen(out.data() + start);
    out.resize(start + n);
    if (width > n) out.insert(start, width - n, '0');
    return;
  }
  // The high half of the digits, then the low half, exactly half as wide.
  const std::size_t low = digits / 2;
  TextScratch power, high, rest;
  mpz_ui_pow_ui(power.z, 10, low);
  mpz_tdiv_qr(high.z, rest.z, z, power.z);
  appendDigits(high.z, width > low ? width - low : 0, out);
  if (BigInt::betweenLongWork) BigInt::betweenLongWork();
  appendDigits(rest.z, low, out);
}
}  // namespace

void BigInt::writeText(std::string& out) const {
  if (isSmall()) {
    char buf[24];
    out.append(buf, writeSmall(buf));
    return;
  }
  if (big()->_mp_size < 0) out += '-';
  __mpz_struct magnitude = *big();
  magnitude._mp_size = magnitude._mp_size < 0 ? -magnitude._mp_size : magnitude._mp_size;
  appendDigits(&magnitude, 0, out);
}

std::string BigInt::toString() const {
  std::string s;
  writeText(s);
  return s;
}

uint32_t BigInt::hash() const {
  if (isSmall()) {
    uint64_t u = static_cast<uint64_t>(smallValue()) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(u >> 32) ^ static_cast<uint32_t>(u);
  }
  // The limbs hold only the magnitude, so the sign picks the starting value.
  uint32_t h = big()->_mp_size < 0 ? 0x85ebca6bu : 0x27d4eb2fu;
  std::size_t n = mpz_size(big());
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t limb = mpz_getlimbn(big(), i);
    h = (h ^ static_cast<uint32_t>(limb) ^ static_cast<uint32_t>(limb >> 32)) * 16777619u;
  }
  return h;
}

int32_t BigInt::toInt32Saturating() const {
  if (!isSmall()) return mpz_sgn(big()) < 0 ? -2147483647 : 2147483647;
  int64_t v = smallValue();
  if (v > 2147483647) return 2147483647;
  // Also catches -2147483648, so the result can be negated without overflow.
  if (v < -2147483647) return -2147483647;
  return static_cast<int32_t>(v);
}

}  // namespace tricks
