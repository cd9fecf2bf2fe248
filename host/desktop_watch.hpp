// The agent's input-desktop watch: when input moves to another desktop, the
// agent records it in desktop.txt and ends with exit code 7 so that the service
// starts it there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/clock.hpp"

namespace service {

inline constexpr int kExitDesktopChanged = 7;

struct DesktopApi {
  std::function<std::string()> own_desktop;  // empty when unknown
  std::function<std::expected<std::string, uint16_t>()> input_desktop;
  std::function<void(int)> exit_process;
  base::Clock* clock = nullptr;
};

// The real desktops; X11 has one, always "Default".
DesktopApi system_desktops();
// Runs until the process ends (or returns when its own desktop is unknown).
void desktop_watch(const DesktopApi& api);
// In agent mode: the thread that ends the agent when input moves to another desktop.
void spawn_desktop_watch();

}  // namespace service
