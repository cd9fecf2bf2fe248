/*
 * Filters names by code point, caps and trims them; both namespaces share `clean` and differ in
 * the cap.
 */
#include "host/authguard_names.hpp"

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace authguard {
namespace {

bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The cap counts kept code points, not bytes, and trimming comes last, so leading spaces use up
// part of it.
std::string clean(std::string_view text, size_t max_chars) {
  std::string out;
  size_t kept = 0;
  for (char32_t c : base::utf8_decode(text)) {
    if (dropped(c)) continue;
    if (kept == max_chars) break;
    base::utf8_append(out, c);
    ++kept;
  }
  return std::string(base::trim(out));
}

}  // namespace

std::string clean_name(std::string_view text) { return clean(text, 48); }

std::string corvo_display_name(std::string_view identity_label, std::string_view ticket_name) {
  std::string base_text(base::trim(identity_label));
  if (base_text.empty()) {
    std::string_view t = base::trim(ticket_name);
    // Unwraps a name that already has the prefix, so it is not doubled: "Corvo (IT)" has 10
    // characters, substr(7, 2) leaves "IT", and the result is "Corvo – IT".
    if (t.starts_with("Corvo (") && t.ends_with(")")) t = t.substr(7, t.size() - 8);
    if (t == "Corvo") t = {};
    base_text = std::string(t);
  }
  std::string name = base_text.empty() ? std::string("Corvo") : "Corvo – " + base_text;
  return hostside::clean_text(name);
}

}  // namespace authguard

namespace hostside {
std::string clean_text(std::string_view text) { return authguard::clean(text, 96); }
}  // namespace hostside
