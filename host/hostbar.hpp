// The host bar: who controls this PC, a pause button and an end button, at the
// top of the screen while a session is live, with a red frame around the
// captured area. Pure layout and texts here; the window is bar_thread's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_fd.hpp"
#include "host/hostbar_registry.hpp"
#include "platform/x11_overlay.hpp"

namespace hostbar {

using Rect = platform::OverlayRect;

struct BarLayout {
  std::string label, button1_text, button2_text;
  int32_t button1_left = 0, button1_right = 0, button2_left = 0, button2_right = 0;
  int32_t width = 0, height = 0, label_left = 0, label_right = 0, button_top = 0, button_bottom = 0;
  int32_t dpi = 96;
  bool paused = false, notice = false;
  bool operator==(const BarLayout&) const = default;
};

// (l·k + 48) / 96 with l the DPI clamped to 48..480.
int32_t scale(int32_t dpi, int32_t k);
std::string join_names(const std::vector<std::string>& names);
std::string bar_label(const std::vector<std::string>& names, bool paused, const std::optional<std::string>& notice,
                      size_t entries, const std::string& code);
std::string pause_text(bool paused);
std::string end_text(size_t entries);
// The layout for measured text widths at DPI d on a work area of the given width.
BarLayout lay_out(std::string label, std::string b1, std::string b2, int32_t label_w, int32_t b1_w, int32_t b2_w,
                  int32_t dpi, int32_t work_width, bool paused, bool notice);
// Top centre of the work area.
std::pair<int32_t, int32_t> default_position(const Rect& work, int32_t width, int32_t dpi);
// The session menu's items, the last one "Alle Verbindungen beenden".
std::vector<std::string> session_menu_items(const std::vector<HostSessionEntry>& entries,
                                            base::Clock::time_point now);
// Which button a point (window coordinates) hits: 0 none, 1 pause, 2 end.
int hit_button(const BarLayout& l, int32_t x, int32_t y);

// The published layout (empty while no bar is drawn) and where the bar is.
std::optional<BarLayout> current_layout();
std::optional<Rect> bar_rect();
bool bar_click_through();

// The captured area the red frame rings; cleared with the last session.
void set_capture_region(int32_t x, int32_t y, int32_t w, int32_t h);
void clear_capture_region();
std::optional<Rect> capture_region();

// Starts the "host-bar" thread; false when it could not.
bool start_bar_thread();

// One red frame, moved by its owner; the frame thread ends when the area is none
// or the owner lets go of the handle (which closes it).
struct ShareFrame {
  std::mutex mu;
  base::WakeFd changed;  // wakes the frame's thread at once
  std::optional<Rect> area;
  void set_area(const Rect& r) {
    {
      std::lock_guard lk(mu);
      area = r;
    }
    changed.wake();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      area.reset();
    }
    changed.wake();
  }
};
std::shared_ptr<ShareFrame> spawn_share_frame(const Rect& area);
bool frame_area_valid(const Rect& r);
int32_t frame_thickness(int32_t dpi);

// The sharing chip of a meeting share: "Du teilst deinen Bildschirm" and a
// "Beenden" button at the top centre. The meeting client owns the handle.
struct ShareChip {
  enum State : int32_t { NoArea = 0, Area = 1, End = 2 };
  std::mutex mu;
  int32_t state = NoArea;
  Rect area;
  bool closed = false;
  void set_area(const Rect& r) {
    std::lock_guard lk(mu);
    state = Area;
    area = r;
  }
  void end() {
    std::lock_guard lk(mu);
    state = End;
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
  }
};

struct ChipLayout {
  int32_t x = 0, y = 0, width = 0, height = 0, button_left = 0;
  bool operator==(const ChipLayout&) const = default;
};
// Lengths in UTF-16 units, as the chip estimates 8 pixels per character; below_bar
// moves it under the host bar.
ChipLayout chip_layout(int32_t dpi, size_t label_len, size_t button_len, bool below_bar, const Rect& work);
size_t utf16_length(std::string_view utf8);

// The chip's texts, written by the meeting client before it starts the chip.
void set_chip_texts(std::string label, std::string button);
// The DPI and button edge of the chip's last layout.
int32_t chip_dpi();
int32_t chip_button_left();
// A click on "Beenden" sets the stop request; the meeting client takes it.
bool take_chip_stop_request();
void clear_chip_stop_request();
// The chip thread's body ("teilen-chip"); window_share: one window, not a screen, is shared.
void chip_thread(std::shared_ptr<ShareChip> chip, bool window_share);
bool start_chip_thread(std::shared_ptr<ShareChip> chip, bool window_share);

// The bar's colours.
inline constexpr platform::Rgb kBarBg{31, 41, 55}, kBarBgPaused{75, 65, 55}, kDotPaused{245, 158, 11},
    kDotNotice{139, 92, 246}, kDotLive{34, 197, 94}, kPauseBtnPaused{34, 197, 94}, kPauseBtn{75, 85, 99},
    kEndBtn{192, 57, 43}, kFrameRed{255, 0, 0}, kChipRed{192, 57, 43};

}  // namespace hostbar

namespace hostside {

enum class RemoteInputGate { Open, Paused, LocalActive };
RemoteInputGate remote_input_gate();

}  // namespace hostside
