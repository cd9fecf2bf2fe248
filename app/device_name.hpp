// The PC's display name and the cleaning rule every device name passes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace browser_login {

inline constexpr size_t kMaxDeviceNameChars = 40;

// Keeps letters and digits of any script, space, '-', '.', '_'; at most 40 of them; trimmed.
std::string clean_device_name(std::string_view text);
// True when the text is an IP address (or starts with one before a space, '/' or ':').
bool is_address_like(std::string_view text);
// The PC's own name: host name, VN_NAME, COMPUTERNAME, HOSTNAME, the `hostname` program; else empty.
std::string device_name();
// The cleaned text, or the PC's own name when nothing is left.
std::string device_name_or_default(std::string_view text);

// The first candidate that is, once cleaned, not empty and not address-like.
std::optional<std::string> first_usable_name(std::span<const std::optional<std::string>> candidates);

}  // namespace browser_login
