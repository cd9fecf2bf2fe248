/*
 * Decides whether a camera is the one an id asks for. The id is compared with the link first, then
 * searched for in the name after both went through unicode_lower, which maps one code point to one
 * code point.
 */
#include <string>

#include "base/utf8.hpp"
#include "media/codec/meetcam_match.hpp"

namespace meetcam {
namespace {

char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // The excluded code points do not follow the pair rule. In a shifted range U+0139 becomes
  // U+013A; elsewhere U+0100 becomes U+0101.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    // Latin Extended-A pairs: even upper / odd lower, shifted in 0x139..0x148 and 0x179..0x17E.
    bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (shifted ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c == 0x178) return 0xFF;
  if (c == 0x130) return 'i';
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Latin
  return c;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  for (char32_t c : base::utf8_decode(s)) base::utf8_append(out, lower_cp(c));
  return out;
}

// An empty id accepts any camera; "cam" accepts "Webcam".
bool camera_matches(const std::string& id, const std::string& name, const std::string& link) {
  if (id.empty()) return true;
  if (base::ascii_iequal(link, id)) return true;
  return unicode_lower(name).find(unicode_lower(id)) != std::string::npos;
}

}  // namespace meetcam
