#include "assist/texts.hpp"

#include "app/i18n.hpp"

namespace assist {

std::string_view text(std::string_view key) { return i18n::tr(key); }

std::string fill(std::string_view key, std::string_view value) {
  std::string t(text(key));
  for (size_t at = t.find("{}"); at != std::string::npos; at = t.find("{}", at + value.size()))
    t.replace(at, 2, value);
  return t;
}

}  // namespace assist
