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

bool frame_area_valid(const Rect& r);
int32_t frame_thickness(int32_t dpi);

// Written by the bar's thread, read by the functions above.
namespace impl {
extern std::atomic<bool> click_through;
void publish_layout(std::optional<BarLayout> l);
void store_bar_rect(std::optional<Rect> r);
}  // namespace impl

// The bar's colours.
inline constexpr platform::Rgb kBarBg{31, 41, 55}, kBarBgPaused{75, 65, 55}, kDotPaused{245, 158, 11},
    kDotNotice{139, 92, 246}, kDotLive{34, 197, 94}, kPauseBtnPaused{34, 197, 94}, kPauseBtn{75, 85, 99},
    kEndBtn{192, 57, 43}, kFrameRed{255, 0, 0}, kChipRed{192, 57, 43};

}  // namespace hostbar

namespace hostside {

enum class RemoteInputGate { Open, Paused, LocalActive };
RemoteInputGate remote_input_gate();

}  // namespace hostside
