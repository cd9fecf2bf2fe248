// What every part of the program says about itself: its version line and the relay it
// talks to when none is set.
#pragma once

#include <string>
#include <string_view>

namespace main {

inline constexpr std::string_view kVersionLine = "Ondara 0.42.60";
// The relay the program talks to when VN_RELAY is unset; scheme and path are fixed.
inline constexpr std::string_view kBuiltinRelayUrl = "wss://relay.brenvik.net/vn/ws";

// VN_RELAY when set to valid UTF-8 (unchanged, even empty), else the built-in URL.
std::string relay_url_from_env();
// The base address (scheme and host, no path) of the maker's other services: meetings,
// their web app, the background catalogue. VN_MEET when set to valid UTF-8 (unchanged);
// else the host of the relay this PC talks to, so one relay serves everything.
std::string service_base_from_env();
// "wss://h:1/vn/ws" -> "https://h:1", "ws://" -> "http://"; the built-in base for
// anything that is not a ws(s):// or http(s):// address with a host.
std::string service_base_of_relay(std::string_view relay_url);

}  // namespace main
