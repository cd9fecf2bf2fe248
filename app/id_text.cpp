/*
 * Groups ID characters with spaces for display and picks an icon size; the functions are
 * independent and keep no state.
 */
#include "app/id_text.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace partners {

std::string format_id(std::string_view id) {
  // Byte positions match characters only in ASCII, so other text is returned ungrouped.
  for (char c : id)
    if (static_cast<unsigned char>(c) >= 0x80) return std::string(id);
  std::string out;
  if (id.size() == 9) {
    out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
  } else if (id.size() == 10) {
    out.append(id.substr(0, 1)).append(" ").append(id.substr(1, 3)).append(" ").append(id.substr(4, 3));
    out.append(" ").append(id.substr(7, 3));
  } else {
    out = id;
  }
  return out;
}

}  // namespace partners

namespace setup {

std::string group_id_digits(std::string_view text) {
  auto cps = base::utf8_decode(text);
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    // cps.size() - i counts the characters still to come: for 12345 it is 3 at i = 2, giving 12
    // 345.
    if (i > 0 && (cps.size() - i) % 3 == 0) out += ' ';
    base::utf8_append(out, cps[i]);
  }
  return out;
}

}  // namespace setup

namespace main {

int app_icon_size(int w) {
  for (int s : {16, 20, 24, 32, 40, 48}) {
    if (w <= s) return s;
  }
  return 64;
}

}  // namespace main
