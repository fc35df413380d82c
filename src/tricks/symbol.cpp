// The intern table and the byte-string helpers.
#include "tricks/symbol.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace tricks {

int compareBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  std::size_t i = 0;
  // The common prefix a word at a time; the first differing byte is the lowest differing byte
  // of the first differing word (words are read little-endian).
  static_assert(std::endian::native == std::endian::little);
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) {
      i += static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      break;
    }
  }
  for (; i < n; ++i) {
    auto x = static_cast<signed char>(p[i]);
    auto y = static_cast<signed char>(q[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

uint32_t hashBytes(std::string_view s) {
  // FNV-1a: cheap and good enough for names and short strings.
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

namespace {
// Open addressing with the hash beside each symbol, so that a probe reads one array and
// only the text of a symbol whose hash matches. Symbols hold no collected pointers, so the
// table and the symbols live in ordinary memory.
struct Slot {
  uint32_t hash;
  Symbol* sym;  // nullptr: free
};
struct InternTable {
  Slot* slots = nullptr;
  std::size_t mask = 0;
  std::size_t count = 0;
};
InternTable& table() {
  static InternTable t = [] {
    InternTable n;
    n.mask = 1023;
    n.slots = static_cast<Slot*>(std::calloc(n.mask + 1, sizeof(Slot)));
    if (!n.slots) std::abort();
    return n;
  }();
  return t;
}

Slot* findSlot(InternTable& t, std::string_view text, uint32_t h) {
  for (std::size_t i = h & t.mask;; i = (i + 1) & t.mask) {
    Slot& s = t.slots[i];
    if (!s.sym) return &s;
    if (s.hash == h && s.sym->view() == text) return &s;
  }
}

void grow(InternTable& t) {
  std::size_t cap = (t.mask + 1) * 2;
  auto* fresh = static_cast<Slot*>(std::calloc(cap, sizeof(Slot)));
  if (!fresh) std::abort();
  for (std::size_t i = 0; i <= t.mask; ++i) {
    const Slot& s = t.slots[i];
    if (!s.sym) continue;
    std::size_t j = s.hash & (cap - 1);
    while (fresh[j].sym) j = (j + 1) & (cap - 1);
    fresh[j] = s;
  }
  std::free(t.slots);
  t.slots = fresh;
  t.mask = cap - 1;
}
}  // namespace

uint64_t Symbol::nextStamp() {
  static uint64_t stamp = 0;
  return ++stamp;
}

Symbol* Symbol::find(std::string_view text) {
  auto& t = table();
  return findSlot(t, text, hashBytes(text))->sym;
}

Symbol* Symbol::intern(std::string_view text) {
  auto& t = table();
  uint32_t h = hashBytes(text);
  Slot* slot = findSlot(t, text, h);
  if (slot->sym) return slot->sym;
  char* bytes = static_cast<char*>(std::malloc(text.size() + 1));
  if (!bytes) std::abort();
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = 0;
  auto* sym = new Symbol(bytes, static_cast<uint32_t>(text.size()), h);
  *slot = {h, sym};
  if (++t.count * 2 > t.mask + 1) grow(t);
  return sym;
}

}  // namespace tricks
