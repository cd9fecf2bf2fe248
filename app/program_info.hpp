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

}  // namespace main
