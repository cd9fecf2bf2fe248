/*
 * Trims UTF-8 text by code point and returns views into the caller's storage, copying nothing.
 * trim_unicode decodes forwards at the front; at the back it first steps over continuation bytes
 * to find where the last code point begins.
 */
#include "security/text_trim.hpp"

namespace crypto {
namespace {

// Decodes the code point at s[i]; returns its length (1 for a stray byte).
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = c;
    return 1;
  }
  // Keeps the payload bits of the lead byte: for E3 80 80 the length is 3, the mask 0x0f leaves 3,
  // and two shifts by 6 give U+3000.
  cp = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3f);
  return len;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    char32_t cp;
    size_t n = decode_at(s, 0, cp);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80 && s.size() - i < 4) --i;
    char32_t cp;
    size_t n = decode_at(s, i, cp);
    if (i + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view strip_boms(std::string_view s) {
  while (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

}  // namespace crypto
