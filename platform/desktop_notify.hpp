// Desktop notifications through org.freedesktop.Notifications on the session
// bus ($DBUS_SESSION_BUS_ADDRESS), the balloons of the tray icon.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace platform {

// Sends one notification with the information icon; returns the server's id.
Result<uint32_t> desktop_notify(std::string_view app_name, std::string_view summary, std::string_view body);

}  // namespace platform
