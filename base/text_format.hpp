// A small "{}" formatter for log lines (the toolchain has no <format>):
// "{}" takes the next argument, "{:x}" prints it in lower-case hex, "{{" and "}}" are braces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {
namespace impl {

template <class T>
std::string piece(const T& v, bool hex) {
  // Comes before the integral branch because bool is an integral type too, and
  // std::make_unsigned_t does not accept it.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if (hex) {
      static constexpr char kDigits[] = "0123456789abcdef";
      // Same-width unsigned, so an int of -1 prints as "ffffffff"; shifting a negative value right
      // would keep its sign and the loop would not end.
      auto u = static_cast<std::make_unsigned_t<T>>(v);
      std::string out;
      // Runs at least once, so zero gives "0" and not an empty text.
      do {
        out.insert(out.begin(), kDigits[u & 15]);
        u >>= 4;
      } while (u != 0);
      return out;
    }
    return std::to_string(v);
  } else {
    return std::string(std::string_view(v));
  }
}

// Ends the recursion once no argument is left: doubled braces still shrink to one, and a "{}"
// without an argument is copied as it stands.
inline void format_into(std::string& out, std::string_view pat) {
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((pat[i] == '{' || pat[i] == '}') && i + 1 < pat.size() && pat[i + 1] == pat[i]) ++i;
    out.push_back(pat[i]);
  }
}

template <class T, class... Rest>
void format_into(std::string& out, std::string_view pat, const T& first, const Rest&... rest) {
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if ((c == '{' || c == '}') && i + 1 < pat.size() && pat[i + 1] == c) {
      out.push_back(c);
      ++i;
    } else if (c == '{') {
      size_t end = pat.find('}', i);
      if (end == std::string_view::npos) break;
      out += piece(first, pat.substr(i, end - i + 1) == "{:x}");
      // The rest of the pattern goes on with the remaining arguments; arguments left over when the
      // pattern ends are ignored.
      format_into(out, pat.substr(end + 1), rest...);
      return;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace impl

template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string out;
  impl::format_into(out, pattern, args...);
  return out;
}

}  // namespace base
