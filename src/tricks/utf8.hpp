// UTF-8 decoding and validation; never reads past the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tricks::utf8 {

// Decodes one code point at p (p < end). Returns the number of bytes it takes, or 0 when the
// bytes there are not valid UTF-8 (truncated, overlong, a surrogate, above U+10FFFF, or a stray
// continuation byte).
int decode(const char* p, const char* end, char32_t& out);

// Offset of the first byte that does not start a valid sequence, or nullopt when all is valid.
std::optional<std::size_t> firstInvalid(std::string_view text);

void append(std::string& out, char32_t cp);

}  // namespace tricks::utf8
