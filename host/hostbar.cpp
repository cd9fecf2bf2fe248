/*
 * Builds the host bar's texts and geometry and keeps the state that other threads read about it.
 * The text and layout functions work only on their arguments, with text widths measured by the
 * caller, so they need no window. The bar thread publishes its layout and rectangle through impl,
 * and readers get copies that may be outdated by the time they use them. The capture region is set
 * from outside, and only a real change of it is announced through note_shown_change.
 */
#include "host/hostbar.hpp"

#include <algorithm>

#include "app/i18n.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "host/input_gate.hpp"

namespace hostbar {

namespace {

// Each value has its own mutex and no function here takes two of them, so there is no lock order
// to keep.
std::mutex g_layout_mu;
std::optional<BarLayout> g_layout;
std::mutex g_rect_mu;
std::optional<Rect> g_rect;
std::mutex g_region_mu;
std::optional<Rect> g_region;

}  // namespace

// Written by the bar thread (hostbar_thread.cpp).
namespace impl {
std::atomic<bool> click_through{false};
void publish_layout(std::optional<BarLayout> l) {
  std::lock_guard lk(g_layout_mu);
  g_layout = std::move(l);
}
void store_bar_rect(std::optional<Rect> r) {
  std::lock_guard lk(g_rect_mu);
  g_rect = r;
}
}  // namespace impl

// Rounds to the nearest pixel: at 120 dpi a k of 6 gives (720 + 48) / 96 = 8, and at 96 dpi k
// stays as it is.
int32_t scale(int32_t dpi, int32_t k) {
  int32_t l = std::clamp(dpi, 48, 480);
  return (l * k + 48) / 96;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n(base::trim_unicode(names[i]));
    if (n.empty()) n = std::string(i18n::tr_literal("Unbekannt"));
    if (i) out += ", ";
    out += n;
  }
  return out;
}

std::string bar_label(const std::vector<std::string>& names, bool paused, const std::optional<std::string>& notice,
                      size_t entries, const std::string& code) {
  size_t n = names.size();
  std::string name = n ? names[0] : std::string();
  std::string label;
  // A notice, even an empty one, selects the ai texts instead; the names are then appended further
  // down if there are at least two.
  if (!notice && n >= 2) {
    label = paused ? i18n::tr_fmt("Steuerung pausiert – {} Verbindungen sehen nur zu: {}", n, join_names(names))
                   : i18n::tr_fmt("{} Verbindungen: {}", n, join_names(names));
  } else {
    if (notice) {
      label = std::string(i18n::tr(paused ? "ai.bar_paused" : "ai.bar"));
      if (!paused && !notice->empty()) label += " – " + *notice;
    } else if (paused) {
      label = !name.empty() ? i18n::tr_fmt("Steuerung pausiert – {} sieht nur zu", name)
                            : std::string(i18n::tr_literal("Steuerung pausiert – die Gegenstelle sieht nur zu"));
    } else {
      label = !name.empty() ? i18n::tr_fmt("{} steuert diesen Computer", name)
                            : std::string(i18n::tr_literal("Dieser Computer wird ferngesteuert"));
    }
    if (n >= 2) label += " · " + join_names(names);
  }
  // With two or more entries one code would be ambiguous; session_menu_items shows each entry's
  // own.
  if (entries < 2 && !code.empty()) label += "  ·  " + i18n::tr_fmt("Sitzungscode {}", code);
  return label;
}

std::string pause_text(bool paused) {
  return std::string(i18n::tr_literal(paused ? "Steuerung freigeben" : "Steuerung pausieren"));
}

std::string end_text(size_t entries) {
  return std::string(i18n::tr_literal(entries >= 2 ? "Verbindungen beenden …" : "Fernsteuerung beenden"));
}

// At 96 dpi on a wide screen, text widths of 200, 120 and 130 put the label at 34 to 234, the
// buttons at 250 to 394 and 402 to 556, and make the bar 564 wide. A label longer than its limit
// is narrowed, on a work area of 1920 to 1728 - 300 = 1428.
BarLayout lay_out(std::string label, std::string b1, std::string b2, int32_t label_w, int32_t b1_w, int32_t b2_w,
                  int32_t d, int32_t work_width, bool paused, bool notice) {
  auto S = [d](int32_t k) { return scale(d, k); };
  label_w = std::max(label_w, 0), b1_w = std::max(b1_w, 0), b2_w = std::max(b2_w, 0);
  BarLayout l;
  l.label = std::move(label), l.button1_text = std::move(b1), l.button2_text = std::move(b2);
  int32_t label_width = std::min(label_w, std::max(100, work_width * 9 / 10 - 300 * d / 96));
  l.height = S(40);
  l.label_left = S(34);
  l.label_right = S(34) + label_width;
  l.button1_left = l.label_right + S(16);
  l.button1_right = l.button1_left + b1_w + 2 * S(12);
  l.button2_left = l.button1_right + S(8);
  l.button2_right = l.button2_left + b2_w + 2 * S(12);
  l.width = l.button2_right + S(14) - S(6);
  l.button_top = S(6);
  l.button_bottom = l.height - S(6);
  l.dpi = d;
  l.paused = paused;
  l.notice = notice;
  return l;
}

std::pair<int32_t, int32_t> default_position(const Rect& work, int32_t width, int32_t d) {
  return {work.x + (work.w - width) / 2, work.y + (6 * d + 48) / 96};
}

// Item i belongs to entries[i] and the extra last item ends them all, so the order must stay.
// Minutes are rounded down: 119 s shows 1, and a start in the future shows 0.
std::vector<std::string> session_menu_items(const std::vector<HostSessionEntry>& entries,
                                            base::Clock::time_point now) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string name(base::trim_unicode(e.name));
    if (name.empty()) name = std::string(i18n::tr_literal("Unbekannt"));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.started).count();
    uint64_t minutes = secs > 0 ? uint64_t(secs) / 60 : 0;
    out.push_back(e.code.empty() ? i18n::tr_fmt("{} trennen (seit {} min)", name, minutes)
                                 : i18n::tr_fmt("{} trennen (seit {} min, Code {})", name, minutes, e.code));
  }
  out.push_back(std::string(i18n::tr_literal("Alle Verbindungen beenden")));
  return out;
}

// Right and bottom edges are exclusive; 0 means no button was hit.
int hit_button(const BarLayout& l, int32_t x, int32_t y) {
  if (y < l.button_top || y >= l.button_bottom) return 0;
  if (x >= l.button1_left && x < l.button1_right) return 1;
  if (x >= l.button2_left && x < l.button2_right) return 2;
  return 0;
}

std::optional<BarLayout> current_layout() {
  std::lock_guard lk(g_layout_mu);
  return g_layout;
}

std::optional<Rect> bar_rect() {
  std::lock_guard lk(g_rect_mu);
  return g_rect;
}

bool bar_click_through() { return impl::click_through.load(); }

void set_capture_region(int32_t x, int32_t y, int32_t w, int32_t h) {
  {
    std::lock_guard lk(g_region_mu);
    if (g_region == Rect{x, y, w, h}) return;
    g_region = Rect{x, y, w, h};
  }
  // Called after the lock is released, so that it may read capture_region() without a deadlock.
  note_shown_change();
}

void clear_capture_region() {
  {
    std::lock_guard lk(g_region_mu);
    if (!g_region) return;
    g_region.reset();
  }
  note_shown_change();
}

std::optional<Rect> capture_region() {
  std::lock_guard lk(g_region_mu);
  return g_region;
}

bool frame_area_valid(const Rect& r) {
  return r.x >= -29999 && r.y >= -29999 && r.w >= 2 && r.w <= 99999 && r.h >= 2 && r.h <= 99999;
}

// An unknown dpi of 0 gives the 96 dpi thickness; 144 dpi gives (720 + 48) / 96 = 8.
int32_t frame_thickness(int32_t dpi) {
  if (dpi == 0) return 5;
  return (std::clamp(dpi, 48, 480) * 5 + 48) / 96;
}

}  // namespace hostbar

namespace hostside {

// Evaluated afresh for the current time on each call. A gate state without a case of its own
// counts as Open, so a new one that should block input needs a case here.
RemoteInputGate remote_input_gate() {
  HostBarFlags& f = process_host_bar_flags();
  uint64_t now = uint64_t(base::to_ms(base::system_clock()->now())) + 1;
  switch (gate_state(f, now)) {
    case InputGate::Paused: return RemoteInputGate::Paused;
    case InputGate::LocalActive: return RemoteInputGate::LocalActive;
    default: return RemoteInputGate::Open;
  }
}

}  // namespace hostside
