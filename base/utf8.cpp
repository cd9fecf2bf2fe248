/*
 * Decodes, encodes, trims and compares UTF-8 text without keeping any state. Two decoders serve
 * different callers: next_cp is strict and returns 0 for a bad sequence, which the validity check
 * reports and the decoding loop replaces. decode_at is lenient and returns at least 1, so the
 * trimming loops move on through any bytes. The trimming functions return views into the caller's
 * text, which must outlive them.
 */
#include "base/utf8.hpp"

namespace base {
namespace {

// Length of the sequence at s[i] and its code point; 0 when invalid.
size_t next_cp(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  // Smallest code point that needs this length; a lower result is an overlong form. C0 80 decodes
  // to 0, below 0x80, and is refused.
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads len - 1 bytes past s[i].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = next_cp(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::vector<char32_t> utf8_decode(std::string_view s) {
  std::vector<char32_t> out;
  // Enough for any input, since each code point uses up at least one byte.
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = next_cp(s, i, cp);
    if (!n) {
      out.push_back(0xFFFD);
      // Steps over one byte only, so the next valid sequence is found again: E2 82 41 gives
      // U+FFFD, U+FFFD, 'A'.
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// Picks the shortest form and does not check the range: U+20AC becomes E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string utf8_encode(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) utf8_append(out, c);
  return out;
}

// Trimming works on raw bytes so that text that is not valid UTF-8 keeps its bytes.
namespace {

// Decodes the code point at s[i]; returns its length (1 for a stray byte).
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, which keeps the reads below
  // in bounds.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = c;
    return 1;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1f for length 2, 0x0f for 3 and 0x07
  // for 4.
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
    // Walks back over at most three continuation bytes to where the last character may start.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80 && s.size() - i < 4) --i;
    char32_t cp;
    size_t n = decode_at(s, i, cp);
    // The sequence must end exactly at the end of the text. In 'a' followed by a lone A0, the walk
    // lands on 'a' with length 1, so the loop stops and the A0 stays.
    if (i + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view strip_boms(std::string_view s) {
  while (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
