// A freedesktop system-tray icon (XEmbed) on a connection of its own: the icon
// window docks into whatever tray manager owns _NET_SYSTEM_TRAY_S<screen>, its
// window name carries the tooltip, a hover pop-up shows it, and a small
// override-redirect menu is drawn here. Used from one thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

// 32 x 32 pixels, row by row, 0xAARRGGBB; alpha 0 is transparent, anything else opaque.
struct TrayPicture {
  static constexpr int kSize = 32;
  std::vector<uint32_t> argb = std::vector<uint32_t>(kSize * kSize, 0);
};

struct TrayMenuItem {
  int command = 0;  // 0: a separator
  std::string text;
  bool checked = false;
  bool greyed = false;
};

enum class TrayEventKind { LeftClick, RightClick, ManagerAppeared };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::LeftClick;
  int x = 0, y = 0;  // root coordinates of a click
};

class X11TrayIcon {
 public:
  // An empty name opens $DISPLAY.
  static Result<std::unique_ptr<X11TrayIcon>> open(const std::string& display = "");
  ~X11TrayIcon();
  X11TrayIcon(const X11TrayIcon&) = delete;
  X11TrayIcon& operator=(const X11TrayIcon&) = delete;

  // Asks the tray manager to dock the icon, or updates it when docked already.
  // False when there is no manager.
  bool add(const TrayPicture& picture, const std::string& tooltip);
  // False when the icon is not docked (any more).
  bool modify(const TrayPicture& picture, const std::string& tooltip);
  void remove();
  bool docked() const;
  // Handles X events for up to `wait`; returns what the caller has to act on.
  std::vector<TrayEvent> pump(std::chrono::milliseconds wait);
  // Shows the menu with its bottom left corner at (x, y) and waits until an
  // item is chosen (its command) or the menu is dismissed (none).
  std::optional<int> run_menu(const std::vector<TrayMenuItem>& items, int x, int y,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  struct Impl;
  explicit X11TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
