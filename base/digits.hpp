// The ASCII digits of a text in order: IDs and codes as people write them, with
// spaces, dashes or other marks between the digits.
#pragma once

#include <string>
#include <string_view>

namespace base {

// At most `limit` digits.
inline std::string digits_of(std::string_view text, size_t limit = std::string_view::npos) {
  std::string out;
  for (char c : text) {
    if (out.size() == limit) break;
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace base
