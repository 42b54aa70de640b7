// Unicode White_Space: ASCII tab..CR and space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
#include "sidecar/text_trim.hpp"

namespace qv::sidecar {
namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Length of a well-formed UTF-8 sequence starting at `s[i]` and its code point, or 0.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  return len;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  for (;;) {
    char32_t cp = 0;
    std::size_t len = text.empty() ? 0 : decode_at(text, 0, cp);
    if (len == 0 || !is_white(cp)) break;
    text.remove_prefix(len);
  }
  for (;;) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
      --start;
      if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
    }
    char32_t cp = 0;
    std::size_t len = text.empty() ? 0 : decode_at(text, start, cp);
    if (len == 0 || start + len != text.size() || !is_white(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace qv::sidecar
