// Arbitrary-precision signed integers: an int64 fast path, GMP beyond it.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tricks {

// Immutable value type. A number that fits in int64 is always held inline, so the
// representation is canonical: equal numbers have equal representations. Larger numbers
// point at a collected, never-modified mpz.
class BigInt {
 public:
  BigInt() = default;
  BigInt(int32_t v) : small_(v) {}  // NOLINT: implicit by design, as for built-in integers
  static BigInt fromInt64(int64_t v) {
    BigInt r;
    r.small_ = v;
    return r;
  }
  // Decimal digits with an optional leading '-'; nullopt when the text is not of that form.
  static std::optional<BigInt> fromDecimal(std::string_view digits);

  bool isSmall() const { return big_ == nullptr; }
  int64_t smallValue() const { return small_; }
  bool isZero() const { return big_ == nullptr && small_ == 0; }
  int sign() const;

  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  // Quotient truncated toward zero; the divisor must not be zero.
  static BigInt quotient(const BigInt& a, const BigInt& b);
  // Remainder with the sign of the dividend; the divisor must not be zero.
  static BigInt remainder(const BigInt& a, const BigInt& b);

  int compare(const BigInt& o) const;
  friend bool operator==(const BigInt& a, const BigInt& b) { return a.compare(b) == 0; }

  void writeText(std::string& out) const;
  std::string toString() const;
  uint32_t hash() const;
  // Saturates at plus or minus 2147483647 (never -2147483648).
  int32_t toInt32Saturating() const;

 private:
  static BigInt fromMpz(mpz_srcptr z);  // normalises to the inline form where it fits
  void toMpz(mpz_ptr out) const;        // out must be initialised

  int64_t small_ = 0;
  mpz_srcptr big_ = nullptr;
};

}  // namespace tricks
