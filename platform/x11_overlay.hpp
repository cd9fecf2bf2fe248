// Top-most overlay windows (host bar, red frame, menus): override-redirect X11
// windows that never take the focus, each on the connection of the thread that
// owns it. An overlay can be kept out of this program's own screen captures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

struct OverlayRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const OverlayRect&) const = default;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct OverlayEvent {
  // Covered: another window now lies over part or all of it.
  enum class Kind { Press, Release, Motion, Redraw, Covered } kind = Kind::Redraw;
  int32_t x = 0, y = 0;            // window coordinates
  int32_t root_x = 0, root_y = 0;  // screen coordinates
  int button = 0;
};

// One raw input event of the whole display, as the bar's hooks see it.
struct RawEvent {
  enum class Kind { Motion, Press, Release, Key } kind = Kind::Motion;
  bool injected = false;  // from an XTest device
  int button = 0;
};

class Overlay {
 public:
  // A hidden window of the given WM_CLASS; `raw_input` also selects XI2 raw events.
  static Result<std::unique_ptr<Overlay>> create(const std::string& wm_class, const std::string& title,
                                                 bool raw_input = false);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  void place(const OverlayRect& r);  // moves, resizes and shows
  void hide();
  void raise();
  bool shown() const;
  // The X connection broke (server gone): nothing more will show or arrive.
  bool broken() const;
  // The X connection's descriptor, for a thread that waits on several overlays at once.
  int connection_fd() const;
  OverlayRect geometry() const;  // where the window is on the screen
  unsigned long id() const;

  // Bounding shapes: a rounded rectangle, or a ring of the given thickness.
  void shape_rounded(int radius);
  void shape_ring(int thickness);
  // An empty input shape lets clicks fall through to the windows beneath.
  void set_click_through(bool through);
  void set_opacity(uint8_t alpha);
  void set_hand_cursor();
  // From now on the window is left out of this program's own screen captures: it is
  // marked each time it is shown. `excluded` tells whether the last showing was marked.
  void exclude_from_capture();
  bool excluded() const;

  // Drawing into a back buffer; `present` shows it.
  void fill(const OverlayRect& r, Rgb c);
  // Text at a pixel height, left-aligned or centred in the box, cut with "…" when too wide.
  void text(const OverlayRect& box, const std::string& utf8, Rgb c, int px, bool centred);
  int text_width(const std::string& utf8, int px);
  void present();

  // Events of this window and, when selected, raw input; waits at most `timeout_ms`
  // (negative: until one comes) or until `wake_fd`, when given, reads as ready.
  std::vector<OverlayEvent> events(int timeout_ms, std::vector<RawEvent>* raw = nullptr, int wake_fd = -1);
  bool grab_pointer();
  void ungrab_pointer();
  std::pair<int32_t, int32_t> pointer();

 private:
  struct Impl;
  explicit Overlay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The monitor nearest to the area (the primary without one), its work area and DPI.
struct MonitorArea {
  OverlayRect monitor, work;
  int dpi = 96;
};
MonitorArea monitor_for_area(const std::optional<OverlayRect>& area);

}  // namespace platform
