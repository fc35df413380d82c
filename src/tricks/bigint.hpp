// Arbitrary-precision signed integers: an int64 fast path, GMP beyond it.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tricks {

// Immutable value type of one word, so that an integer object fits the collector's 32-byte
// size class. A number of the inline range (63 bits, kInlineMin..kInlineMax) is always held in
// the word itself, shifted left with the low bit set, so the representation is canonical:
// equal numbers have equal representations. Other numbers are a plain pointer (low bit clear,
// which the collector sees as an ordinary reference) to a collected, never-modified,
// pointer-free block: an mpz header with its limbs after it (see bigint.cpp).
class BigInt {
 public:
  static constexpr int64_t kInlineMax = (int64_t{1} << 62) - 1;
  static constexpr int64_t kInlineMin = -(int64_t{1} << 62);

  BigInt() = default;
  BigInt(int32_t v) : word_(encode(v)) {}  // NOLINT: implicit by design, as for built-in integers
  static BigInt fromInt64(int64_t v) {
    if (v < kInlineMin || v > kInlineMax) [[unlikely]]
      return fromInt64Big(v);
    BigInt r;
    r.word_ = encode(v);
    return r;
  }
  // Decimal digits with an optional leading '-'; nullopt when the text is not of that form.
  static std::optional<BigInt> fromDecimal(std::string_view digits);

  // Whether the number lies in the inline range; smallValue is then the number.
  bool isSmall() const { return word_ & 1; }
  int64_t smallValue() const { return static_cast<int64_t>(word_) >> 1; }
  bool isZero() const { return word_ == encode(0); }
  int sign() const;

  // Numbers of the inline range whose exact result stays in it are computed here; everything
  // else takes GMP.
  friend BigInt operator+(const BigInt& a, const BigInt& b) {
    int64_t r;
    if (a.isSmall() && b.isSmall() && !__builtin_add_overflow(a.smallValue(), b.smallValue(), &r))
        [[likely]]
      return fromInt64(r);
    return add(a, b);
  }
  friend BigInt operator-(const BigInt& a, const BigInt& b) {
    int64_t r;
    if (a.isSmall() && b.isSmall() && !__builtin_sub_overflow(a.smallValue(), b.smallValue(), &r))
        [[likely]]
      return fromInt64(r);
    return sub(a, b);
  }
  friend BigInt operator*(const BigInt& a, const BigInt& b) {
    int64_t r;
    if (a.isSmall() && b.isSmall() && !__builtin_mul_overflow(a.smallValue(), b.smallValue(), &r))
        [[likely]]
      return fromInt64(r);
    return mul(a, b);
  }
  // Quotient truncated toward zero; the divisor must not be zero.
  static BigInt quotient(const BigInt& a, const BigInt& b) {
    if (a.isSmall() && b.isSmall()) [[likely]]            // the quotient cannot overflow int64
      return fromInt64(a.smallValue() / b.smallValue());  // C++ division truncates toward zero
    return quotientBig(a, b);
  }
  // Remainder with the sign of the dividend; the divisor must not be zero.
  static BigInt remainder(const BigInt& a, const BigInt& b) {
    if (a.isSmall() && b.isSmall()) [[likely]]
      return fromInt64(a.smallValue() % b.smallValue());  // takes the sign of the dividend
    return remainderBig(a, b);
  }

  int compare(const BigInt& o) const {
    if (isSmall() && o.isSmall()) [[likely]] {
      int64_t a = smallValue();
      int64_t b = o.smallValue();
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    return compareBig(o);
  }
  friend bool operator==(const BigInt& a, const BigInt& b) { return a.compare(b) == 0; }

  // The limbs of a number, read in place for the arithmetic (least significant first, the
  // most significant one non-zero, none for zero) and its sign. An inline number lends its one
  // limb from own, so a Magnitude is filled where it stays and never copied.
  struct Magnitude {
    const mp_limb_t* p;
    mp_size_t n;
    bool negative;
    mp_limb_t own;
  };
  void readMagnitude(Magnitude& m) const;
  // The word that holds an inline number (v in the inline range).
  static constexpr uint64_t inlineWord(int64_t v) { return encode(v); }

  void writeText(std::string& out) const;
  // Called between the pieces of a long conversion to text (a number of millions of digits);
  // it may throw, to interrupt the conversion. nullptr: nothing is called.
  static inline void (*betweenLongWork)() = nullptr;
  // The text of an inline number into buf, which has room for 24 characters; returns its end.
  char* writeSmall(char* buf) const;
  std::string toString() const;
  uint32_t hash() const;
  // Saturates at plus or minus 2147483647 (never -2147483648).
  int32_t toInt32Saturating() const;

 private:
  static constexpr uint64_t encode(int64_t v) { return (static_cast<uint64_t>(v) << 1) | 1; }
  static BigInt fromInt64Big(int64_t v);
  static BigInt add(const BigInt& a, const BigInt& b);
  static BigInt sub(const BigInt& a, const BigInt& b);
  static BigInt mul(const BigInt& a, const BigInt& b);
  static BigInt quotientBig(const BigInt& a, const BigInt& b);
  static BigInt remainderBig(const BigInt& a, const BigInt& b);
  int compareBig(const BigInt& o) const;
  static BigInt fromMpz(mpz_srcptr z);  // a copy, normalised to the inline form where it fits
  static BigInt fromWord(uint64_t w) {
    BigInt r;
    r.word_ = w;
    return r;
  }
  mpz_srcptr big() const { return reinterpret_cast<mpz_srcptr>(word_); }

  uint64_t word_ = encode(0);
};

}  // namespace tricks
