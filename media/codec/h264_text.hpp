// Builds log lines and error texts from pieces (g++ 12 has no <format>).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace h264 {

namespace impl {
inline void append(std::string& s, std::string_view v) { s += v; }
inline void append(std::string& s, const char* v) { s += v; }
inline void append(std::string& s, const std::string& v) { s += v; }
inline void append(std::string& s, char v) { s += v; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& s, T v) {
  s += std::to_string(v);
}
}  // namespace impl

template <class... A>
std::string cat(const A&... a) {
  std::string s;
  (impl::append(s, a), ...);
  return s;
}

}  // namespace h264
