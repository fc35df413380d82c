// The intern table and the byte-string helpers.
#include "tricks/symbol.hpp"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace tricks {

int compareBytes(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<signed char>(a[i]);
    auto y = static_cast<signed char>(b[i]);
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
struct ViewHash {
  std::size_t operator()(std::string_view s) const { return hashBytes(s); }
};
// Symbols hold no collected pointers, so the table and the symbols live in ordinary memory.
std::unordered_map<std::string_view, Symbol*, ViewHash>& table() {
  static auto* t = new std::unordered_map<std::string_view, Symbol*, ViewHash>(1024);
  return *t;
}
}  // namespace

uint64_t Symbol::nextStamp() {
  static uint64_t stamp = 0;
  return ++stamp;
}

Symbol* Symbol::find(std::string_view text) {
  auto& t = table();
  auto it = t.find(text);
  return it == t.end() ? nullptr : it->second;
}

Symbol* Symbol::intern(std::string_view text) {
  auto& t = table();
  auto it = t.find(text);
  if (it != t.end()) return it->second;
  char* bytes = static_cast<char*>(std::malloc(text.size() + 1));
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = 0;
  auto* sym = new Symbol(bytes, static_cast<uint32_t>(text.size()), hashBytes(text));
  t.emplace(sym->view(), sym);
  return sym;
}

}  // namespace tricks
