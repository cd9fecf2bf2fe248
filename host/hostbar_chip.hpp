// The sharing chip of a meeting share and its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/hostbar.hpp"

namespace hostbar {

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

}  // namespace hostbar
