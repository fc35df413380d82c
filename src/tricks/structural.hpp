// The structural-class convention: a class names its own fields once, and its text form,
// three-way ordering, equality and hash follow from that list.
//
// A structural class provides
//   static constexpr std::string_view kSimpleName    (shown in the text form),
//   static constexpr std::string_view kQualifiedName (orders objects of different classes),
//   auto fields() const { return std::tie(f1, f2, ...); }   (own fields, declaration order)
// and derives from Structural<Self, Base>.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tricks/bigint.hpp"
#include "tricks/gc.hpp"
#include "tricks/symbol.hpp"

namespace tricks {

// The root of every object that has a text form, an ordering, equality and a hash.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view qualifiedName() const = 0;
  virtual void writeText(std::string& out) const = 0;
  virtual uint32_t hash() const = 0;
  // Negative, zero or positive. other may be nullptr.
  virtual int compare(const Object* other) const = 0;
  bool equals(const Object* other) const { return compare(other) == 0; }
  std::string toString() const {
    std::string s;
    writeText(s);
    return s;
  }
};

// ---- how each kind of field takes part ---------------------------------------------------

inline void fieldText(std::string& out, std::string_view s) { out.append(s); }
inline void fieldText(std::string& out, const std::string& s) { out.append(s); }
inline void fieldText(std::string& out, const GcString& s) { out.append(s.data(), s.size()); }
inline void fieldText(std::string& out, const Symbol* s) { out.append(s->view()); }
inline void fieldText(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void fieldText(std::string& out, int32_t v) { out.append(std::to_string(v)); }
inline void fieldText(std::string& out, uintptr_t v) {
  char buf[20];
  int n = std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(v));
  out.append(buf, n);
}
inline void fieldText(std::string& out, const BigInt& v) { v.writeText(out); }
template <class T>
requires std::derived_from<T, Object>
void fieldText(std::string& out, const T* p) {
  if (p) {
    p->writeText(out);
  } else {
    out.append("null");
  }
}
template <class T, class A>
void fieldText(std::string& out, const std::vector<T, A>& list) {
  if (list.empty()) return;  // an empty list contributes nothing at all
  out += '[';
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.append(", ");
    first = false;
    fieldText(out, e);
  }
  out += ']';
}

inline int fieldCompare(std::string_view a, std::string_view b) { return compareBytes(a, b); }
inline int fieldCompare(const std::string& a, const std::string& b) { return compareBytes(a, b); }
inline int fieldCompare(const GcString& a, const GcString& b) {
  return compareBytes({a.data(), a.size()}, {b.data(), b.size()});
}
inline int fieldCompare(const Symbol* a, const Symbol* b) { return compareSymbols(a, b); }
inline int fieldCompare(bool a, bool b) { return int(a) - int(b); }
inline int fieldCompare(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline int fieldCompare(uintptr_t a, uintptr_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline int fieldCompare(const BigInt& a, const BigInt& b) { return a.compare(b); }
template <class T>
requires std::derived_from<T, Object>
int fieldCompare(const T* a, const T* b) {
  if (!a) return b ? -1 : 0;  // an empty reference is smaller than any object
  if (!b) return 1;
  return a->compare(b);
}
template <class T, class A>
int fieldCompare(const std::vector<T, A>& a, const std::vector<T, A>& b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = fieldCompare(a[i], b[i])) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

inline uint32_t fieldHash(std::string_view s) { return hashBytes(s); }
inline uint32_t fieldHash(const std::string& s) { return hashBytes(s); }
inline uint32_t fieldHash(const GcString& s) { return hashBytes({s.data(), s.size()}); }
inline uint32_t fieldHash(const Symbol* s) { return s->hash(); }
inline uint32_t fieldHash(bool b) { return b ? 1u : 0u; }
inline uint32_t fieldHash(int32_t v) { return static_cast<uint32_t>(v); }
inline uint32_t fieldHash(uintptr_t v) { return static_cast<uint32_t>(v); }
inline uint32_t fieldHash(const BigInt& v) { return v.hash(); }
template <class T>
requires std::derived_from<T, Object> uint32_t fieldHash(const T* p) { return p ? p->hash() : 0u; }
template <class T, class A>
uint32_t fieldHash(const std::vector<T, A>& list) {
  uint32_t h = 0;
  for (const auto& e : list) h += fieldHash(e);
  return h;
}

// ---- the convention over a whole field list ----------------------------------------------

template <class C>
void structuralText(std::string& out, const C& c) {
  out.append(C::kSimpleName);
  out += '(';
  std::apply(
      [&](const auto&... f) {
        bool first = true;
        ((first ? void() : void(out += ','), first = false, fieldText(out, f)), ...);
      },
      c.fields());
  out += ')';
}

template <class C>
int structuralCompareFields(const C& a, const C& b) {
  auto fa = a.fields();
  auto fb = b.fields();
  int r = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((r == 0 ? void(r = fieldCompare(std::get<I>(fa), std::get<I>(fb))) : void()), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(fa)>>());
  return r;
}

template <class C>
uint32_t structuralHash(const C& c) {
  return std::apply([](const auto&... f) { return (uint32_t{0} + ... + fieldHash(f)); },
                    c.fields());
}

// Same class: own fields in order. Different classes: their qualified names, bytewise.
// An empty reference orders before every object.
template <class C>
int structuralCompare(const C& a, const Object* b) {
  if (!b) return 1;
  if (typeid(*b) == typeid(C)) return structuralCompareFields(a, static_cast<const C&>(*b));
  return compareBytes(C::kQualifiedName, b->qualifiedName());
}

template <class Self, class Base = Object>
class Structural : public Base {
 public:
  using Base::Base;
  std::string_view qualifiedName() const override { return Self::kQualifiedName; }
  void writeText(std::string& out) const override { structuralText(out, self()); }
  uint32_t hash() const override { return structuralHash(self()); }
  int compare(const Object* other) const override { return structuralCompare(self(), other); }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace tricks
