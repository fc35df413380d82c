// UTF-8 decoding and validation.
#include "tricks/utf8.hpp"

#include <cstring>

namespace tricks::utf8 {

// Converts between UTF-8 bytes and code points, with no state kept between calls. The lead byte
// fixes the sequence length and the smallest value allowed, and out is written only on success.
// The validator steps through a text with this decoder, passing over ASCII itself; append does the
// reverse, picking the length from the value.
int decode(const char* p, const char* end, char32_t& out) {
  auto b0 = static_cast<unsigned char>(p[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  int len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;  // continuation byte, overlong lead C0/C1, or F5..FF
  }
  // Checked before the loop, so that p[i] stays inside the input.
  if (end - p < len) return 0;
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 gives 0, below 0x800, so it is overlong; F4 90 80 80 gives 0x110000, too large.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

std::optional<std::size_t> firstInvalid(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: no byte with its top bit set.
    uint64_t word;
    // The length test must come first; memcpy allows any alignment, and the mask works in either
    // byte order.
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0)) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    char32_t cp;
    int n = decode(p, end, cp);
    if (n == 0) return static_cast<std::size_t>(p - text.data());
    p += n;
  }
  return std::nullopt;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tricks::utf8
