// Arithmetic, comparison and text of BigInt.
#include "tricks/bigint.hpp"

#include <cstring>

#include "tricks/gc.hpp"

namespace tricks {

namespace {
// A temporary mpz on the stack; its limbs are collected memory (GMP is pointed at the
// collector), so nothing needs clearing.
struct Tmp {
  mpz_t z;
  Tmp() { mpz_init(z); }
};
}  // namespace

BigInt BigInt::fromMpz(mpz_srcptr z) {
  if (mpz_fits_slong_p(z)) {
    long v = mpz_get_si(z);
    if (v >= kInlineMin && v <= kInlineMax) return fromInt64(v);
  }
  auto* copy = static_cast<__mpz_struct*>(tricks::allocCollected(sizeof(__mpz_struct)));
  mpz_init_set(copy, z);
  BigInt r;
  r.word_ = reinterpret_cast<uint64_t>(copy);
  return r;
}

BigInt BigInt::fromInt64Big(int64_t v) {
  Tmp t;
  mpz_set_si(t.z, v);
  return fromMpz(t.z);
}

void BigInt::toMpz(mpz_ptr out) const {
  if (isSmall()) {
    mpz_set_si(out, smallValue());
  } else {
    mpz_set(out, big());
  }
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
  Tmp t;
  mpz_set_str(t.z, text.c_str(), 10);
  return fromMpz(t.z);
}

int BigInt::sign() const {
  if (!isSmall()) return mpz_sgn(big());
  int64_t v = smallValue();
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

BigInt BigInt::add(const BigInt& a, const BigInt& b) {
  Tmp x, y;
  a.toMpz(x.z);
  b.toMpz(y.z);
  mpz_add(x.z, x.z, y.z);
  return BigInt::fromMpz(x.z);
}

BigInt BigInt::sub(const BigInt& a, const BigInt& b) {
  Tmp x, y;
  a.toMpz(x.z);
  b.toMpz(y.z);
  mpz_sub(x.z, x.z, y.z);
  return BigInt::fromMpz(x.z);
}

BigInt BigInt::mul(const BigInt& a, const BigInt& b) {
  Tmp x, y;
  a.toMpz(x.z);
  b.toMpz(y.z);
  mpz_mul(x.z, x.z, y.z);
  return BigInt::fromMpz(x.z);
}

BigInt BigInt::quotient(const BigInt& a, const BigInt& b) {
  if (a.isSmall() && b.isSmall()) {  // inline numbers: the quotient cannot overflow int64
    return fromInt64(a.smallValue() / b.smallValue());  // C++ division truncates toward zero
  }
  Tmp x, y;
  a.toMpz(x.z);
  b.toMpz(y.z);
  mpz_tdiv_q(x.z, x.z, y.z);
  return fromMpz(x.z);
}

BigInt BigInt::remainder(const BigInt& a, const BigInt& b) {
  if (a.isSmall() && b.isSmall()) {
    return fromInt64(a.smallValue() % b.smallValue());  // takes the sign of the dividend
  }
  Tmp x, y;
  a.toMpz(x.z);
  b.toMpz(y.z);
  mpz_tdiv_r(x.z, x.z, y.z);
  return fromMpz(x.z);
}

int BigInt::compareBig(const BigInt& o) const {
  if (isSmall()) return -mpz_sgn(o.big());  // a big number lies beyond the inline range
  if (o.isSmall()) return mpz_sgn(big());
  int c = mpz_cmp(big(), o.big());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void BigInt::writeText(std::string& out) const {
  if (isSmall()) {
    char buf[24];
    int64_t v = smallValue();
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char* p = buf + sizeof buf;
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    out.append(p, buf + sizeof buf);
    return;
  }
  std::size_t start = out.size();
  out.resize(start + mpz_sizeinbase(big(), 10) + 2);
  mpz_get_str(out.data() + start, 10, big());
  out.resize(start + std::strlen(out.data() + start));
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
  if (v < -2147483647) return -2147483647;
  return static_cast<int32_t>(v);
}

}  // namespace tricks
