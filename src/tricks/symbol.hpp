// Interned symbols: one object per distinct byte string, compared by pointer.
#pragma once

#include <cstdint>
#include <string_view>

namespace tricks {

// Strings compare byte by byte with each byte taken as a signed 8-bit number, so that bytes
// 0x80..0xFF order before 0x00..0x7F; a proper prefix is smaller.
int compareBytes(std::string_view a, std::string_view b);
uint32_t hashBytes(std::string_view s);

class Symbol {
 public:
  // Returns the one symbol for these bytes, making it on first use. Symbols live for the whole
  // run. Interning is done by the interpreter's thread only.
  static Symbol* intern(std::string_view text);
  // The existing symbol for these bytes, or nullptr when none was ever made.
  static Symbol* find(std::string_view text);

  std::string_view view() const { return {text_, len_}; }
  uint32_t hash() const { return hash_; }
  std::size_t size() const { return len_; }

  // Free for one client to record facts about the name (never cleared).
  uint32_t flags = 0;
  // Scratch count for walks that track how many binders of the name enclose a point; such a
  // walk leaves it as it found it.
  uint32_t binders = 0;
  // Scratch stamp for walks that must see each name once: a walk takes a fresh value from
  // nextStamp() and marks the names it has seen with it.
  uint64_t stamp = 0;
  static uint64_t nextStamp();

 private:
  Symbol(const char* text, uint32_t len, uint32_t hash) : text_(text), len_(len), hash_(hash) {}
  const char* text_;
  uint32_t len_;
  uint32_t hash_;
};

inline int compareSymbols(const Symbol* a, const Symbol* b) {
  return a == b ? 0 : compareBytes(a->view(), b->view());
}

}  // namespace tricks
