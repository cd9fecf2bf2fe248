/*
 * Works out the relay URL and the base address of the other services, with the environment taking
 * precedence over built-in values. Without a usable VN_MEET, service_base_from_env derives the
 * base from the relay URL, so changing VN_RELAY moves both.
 */
#include "app/program_info.hpp"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "base/utf8.hpp"

namespace main {

std::string relay_url_from_env() {
  const char* v = std::getenv("VN_RELAY");
  if (!v || !base::is_valid_utf8(v)) return std::string(kBuiltinRelayUrl);
  return v;
}

std::string service_base_of_relay(std::string_view relay_url) {
  auto has_scheme = [&](std::string_view scheme) {
    if (relay_url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(relay_url[i])) != scheme[i]) return false;
    return true;
  };
  std::string scheme;
  std::string_view rest;
  for (auto [given, as] : {std::pair{"wss://", "https://"}, {"ws://", "http://"}, {"https://", "https://"},
                           {"http://", "http://"}}) {
    if (has_scheme(given)) {
      scheme = as;
      rest = relay_url.substr(std::string_view(given).size());
      break;
    }
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // The recursion ends after one step, because the built-in URL has a known scheme and a host.
  if (scheme.empty() || host.empty()) return service_base_of_relay(kBuiltinRelayUrl);
  return scheme + std::string(host);
}

std::string service_base_from_env() {
  const char* v = std::getenv("VN_MEET");
  if (v && base::is_valid_utf8(v)) return v;
  return service_base_of_relay(relay_url_from_env());
}

}  // namespace main
