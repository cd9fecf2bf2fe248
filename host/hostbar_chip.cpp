// The sharing chip: a red pill at the top centre while a meeting shares this
// screen or one of its windows, polled every 60 ms on its own X connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/logs.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "host/hostbar_chip.hpp"

namespace hostbar {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Guards the two texts and the DPI, which the chip thread shares with its callers; the button edge
// and the stop request are atomics of their own.
std::mutex g_texts_mu;
std::string g_label, g_button;
int32_t g_dpi = 96;
std::atomic<int32_t> g_button_left{0};
std::atomic<bool> g_stop{false};

struct Texts {
  std::string label, button;
  int32_t dpi = 96;
};

// Hands out copies, so painting runs without the lock.
Texts texts() {
  std::lock_guard lk(g_texts_mu);
  return {g_label, g_button, g_dpi};
}

void paint(platform::Overlay& ov, int32_t w, int32_t h) {
  Texts t = texts();
  int32_t d = t.dpi;
  auto S = [d](int32_t k) { return (d * k + 48) / 96; };
  // The edge comes from the last chip_layout while the other sizes are scaled again from the
  // stored DPI, so chip_thread stores both before it paints.
  int32_t bl = g_button_left.load();
  const platform::Rgb white{255, 255, 255};
  ov.fill({0, 0, w, h}, kChipRed);
  platform::OverlayRect button{bl, S(5), w - S(5) - bl, h - S(5) - S(5)};
  ov.fill(button, white);
  ov.text({S(34), 0, bl - S(6) - S(34), h}, t.label, white, S(15), false);
  ov.text(button, t.button, kChipRed, S(15), true);
  int32_t sq = S(10);
  ov.fill({S(16), (h - sq) / 2, sq, sq}, white);
  ov.present();
}

bool bar_names_a_controller() { return !controller_names().empty(); }

}  // namespace

// Code points from 0x10000 up take a surrogate pair: "ä" counts 1 though it is two bytes in UTF-8,
// U+1F600 counts 2.
size_t utf16_length(std::string_view utf8) {
  size_t n = 0;
  for (char32_t cp : base::utf8_decode(utf8)) n += cp >= 0x10000 ? 2 : 1;
  return n;
}

ChipLayout chip_layout(int32_t dpi, size_t label_len, size_t button_len, bool below_bar, const Rect& work) {
  int32_t l = dpi == 0 ? 96 : std::clamp(dpi, 48, 480);
  auto S = [l](int32_t k) { return (l * k + 48) / 96; };
  // Long texts cannot make the window wider than any screen.
  auto units = [](size_t n) { return int32_t(std::min<size_t>(n, 4096)); };
  // With 10 label and 7 button units at 96 DPI the width is 44 + 24 + 8 * 17 = 204 and button_left
  // is 204 - (24 + 6 + 56) = 118.
  ChipLayout c;
  c.width = S(44) + S(24) + S(8) * (units(label_len) + units(button_len));
  c.button_left = c.width - (S(24) + S(6) + S(8) * units(button_len));
  c.height = S(34);
  // At 96 DPI this is 40 + 6 + 8 = 54 pixels below the bar, otherwise 12.
  int32_t offset = below_bar ? S(40) + l / 16 + S(8) : S(12);
  c.x = work.x + (work.w - c.width) / 2;
  c.y = work.y + offset;
  return c;
}

void set_chip_texts(std::string label, std::string button) {
  std::lock_guard lk(g_texts_mu);
  g_label = std::move(label);
  g_button = std::move(button);
}

int32_t chip_dpi() {
  std::lock_guard lk(g_texts_mu);
  return g_dpi;
}

int32_t chip_button_left() { return g_button_left.load(); }

// Reads and clears in one step, so a click is handed to one caller only.
bool take_chip_stop_request() { return g_stop.exchange(false); }
void clear_chip_stop_request() { g_stop = false; }

void chip_thread(std::shared_ptr<ShareChip> chip, bool window_share) {
  auto made = platform::Overlay::create("VantoraTeilenChip", "VantoraTeilenChip");
  if (!made) {
    main::capture_log("sharing chip: window not created: " + made.error().text());
    return;
  }
  platform::Overlay& ov = **made;
  ov.exclude_from_capture();
  ov.set_hand_cursor();
  // Measured once, before the loop: texts set later would be painted into a window sized for the
  // old ones.
  size_t label_len = 0, button_len = 0;
  {
    Texts t = texts();
    label_len = utf16_length(t.label);
    button_len = utf16_length(t.button);
  }
  bool bar = bar_names_a_controller();
  auto bar_read = Clock::now();
  bool first = true;
  int32_t last_state = -1, last_dpi = 0;
  Rect last_area;
  bool last_bar = false;
  ChipLayout placed;
  auto on_top = Clock::now();
  for (;;) {
    for (const auto& e : ov.events(0)) {
      // Until the first layout the size in placed is still zero, so redraws are skipped.
      if (e.kind == platform::OverlayEvent::Kind::Redraw && !first) paint(ov, placed.width, placed.height);
      if (e.kind == platform::OverlayEvent::Kind::Release && e.button == 1 && e.x >= g_button_left.load())
        g_stop = true;
    }
    int32_t state;
    Rect area;
    bool closed;
    {
      std::lock_guard lk(chip->mu);
      // Taken under one lock, so a new state is not paired with an older area.
      state = chip->state, area = chip->area, closed = chip->closed;
    }
    // A use count of 1 means only this thread still holds the handle: the owner let go without
    // calling end() or close().
    if (state == ShareChip::End || closed || chip.use_count() == 1) break;
    auto mon = platform::monitor_for_area(state == ShareChip::Area ? std::optional<Rect>(area) : std::nullopt);
    // Asking for the names takes the registry's locks and copies strings, so it is done about
    // twice a second rather than on each 60 ms pass.
    if (Clock::now() - bar_read > 500ms) {
      bar = bar_names_a_controller();
      bar_read = Clock::now();
    }
    // The area counts only in state Area; otherwise the monitor is chosen without one.
    bool relayout = first || state != last_state || (state == ShareChip::Area && !(area == last_area)) ||
                    mon.dpi != last_dpi || bar != last_bar;
    if (relayout) {
      placed = chip_layout(mon.dpi, label_len, button_len, bar, mon.work);
      g_button_left = placed.button_left;
      {
        std::lock_guard lk(g_texts_mu);
        g_dpi = mon.dpi;
      }
      ov.place({placed.x, placed.y, placed.width, placed.height});
      // A whole screen would show the chip in its own picture.
      if (first && !ov.excluded() && !window_share) {
        main::capture_log("sharing chip: cannot be hidden from capture - not shown");
        return;
      }
      // Half the height as radius gives the fully round ends of a pill.
      ov.shape_rounded(placed.height / 2);
      paint(ov, placed.width, placed.height);
      first = false;
      last_state = state, last_area = area, last_dpi = mon.dpi, last_bar = bar;
      on_top = Clock::now();
    } else if (Clock::now() - on_top > 1s) {
      // Nothing changed, but another window may have come to lie on top since.
      ov.raise();
      on_top = Clock::now();
    }
    std::this_thread::sleep_for(60ms);
  }
}

bool start_chip_thread(std::shared_ptr<ShareChip> chip, bool window_share) {
  try {
    // The handle is moved on, not copied: a second copy held here would keep the use count above 1
    // and the loop would miss the owner letting go.
    std::thread([chip = std::move(chip), window_share]() mutable {
      base::set_current_thread_name("teilen-chip");
      chip_thread(std::move(chip), window_share);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace hostbar
