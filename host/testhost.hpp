// The synthetic test host (VN_TESTHOST=1): a fixed 640x480 picture with a counter
// that changes every second, in place of screen capture, encoding and input
// injection. It never touches the real screen or input; it prints what it
// receives and answers a few inputs visibly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "host/host_auth.hpp"
#include "host/input_backend.hpp"
#include "host/session_start.hpp"

namespace testhost {

inline constexpr uint32_t kWidth = 640, kHeight = 480;

struct Picture {
  std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t{kWidth} * kHeight * 3);
};

Picture draw_screen(uint32_t counter);
void draw_text(Picture& pic, int x, int y, int scale, std::string_view text, uint32_t colour);
std::optional<proto::Msg> full_frame(uint32_t counter);
// One 640x480 Tiles message with a single tile cut out of `pic`.
std::optional<proto::Msg> tile_of(const Picture& pic, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// A 16x16 square in the button's colour at the pointer.
std::optional<proto::Msg> button_square(uint8_t button, int32_t px, int32_t py);

// The US layout: virtual key, plus 0x100 when Shift is needed; -1 when not listed.
int us_layout_vk(char32_t c);
// "U+0041 down", "LSHIFT up", "LEFT(ext) down", ...
std::string format_step(const hostside::KeyStep& step);
std::string key_name(uint16_t vk);
// The logged text of an input message, as the test host prints it.
std::string input_text(const proto::Msg& m);

void log_input(std::string_view text);

// What one session thread runs; `clock` drives the counter ticks.
void session_thread(hostside::SessionMedia media, std::shared_ptr<base::Clock> clock);
// Starts the thread for an admitted session.
void start_session(hostside::SessionMedia media);

}  // namespace testhost
