/*
 * Decides what the toolbar shows and where, without touching the toolkit. The facts become an
 * ordered item list, left to right, each item with a look, an optional badge and a priority. The
 * layout works out how many buttons fit beside the strip and the pill and moves the least
 * important ones into the overflow menu. The overflow button's look and badge are then summed up
 * from the hidden items, which are referred to by their positions, so the list must stay unchanged
 * while a layout is in use.
 */
#include "meet/ui/toolbar_items.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/i18n.hpp"

namespace leiste {

using meetwindow::Look;

namespace {

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

// The search goes on behind each match in the source text, so a name that itself contains "{}" is
// not replaced again. The pattern must not be empty, or the position would not advance.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t at = 0;
  while (true) {
    auto p = text.find(what, at);
    if (p == std::string_view::npos) break;
    out.append(text.substr(at, p - at));
    out.append(with);
    at = p + what.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::vector<ToolbarItem> toolbar_items(const ToolbarFacts& f) {
  std::vector<ToolbarItem> v;
  // The order of the calls below is the order on screen, and it also settles ties between equal
  // priorities.
  auto add = [&](std::string tip, std::optional<uint32_t> badge, std::string_view icon, Look look, ToolbarAction a,
                 uint8_t prio) { v.push_back({std::move(tip), badge, icon, look, a, prio}); };
  add(f.muted ? lit("Stummschaltung aufheben") : lit("Stummschalten"), std::nullopt, f.muted ? "mic-off" : "mic",
      f.muted ? Look::Off : Look::Normal, ToolbarAction::Mic, 0);
  add(f.camera_on ? lit("Kamera aus") : lit("Kamera an"), std::nullopt, f.camera_on ? "cam" : "cam-off",
      f.camera_on ? Look::Normal : Look::Off, ToolbarAction::Camera, 0);
  add(std::string(i18n::tr("bg.button_tip")), std::nullopt, "bild",
      f.background_effect || f.background_open ? Look::Active : Look::Normal, ToolbarAction::Background, 3);
  add(f.sharing ? lit("Teilen beenden") : lit("Bildschirm teilen"), std::nullopt, f.sharing ? "screen-off" : "screen",
      f.sharing ? Look::Active : Look::Normal, ToolbarAction::Screen, 1);
  // Priority 0 keeps the button for taking control back out of the menu, however narrow the row
  // is; its badge is the number of names.
  if (!f.granted.empty()) {
    std::string names;
    for (const auto& n : f.granted) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    std::string tip = f.controlled ? replace_all(i18n::tr("ctl.live_end"), "{}", names)
                                   : i18n::tr_fmt("{} darf steuern – Freigabe zurücknehmen", names);
    uint32_t count = uint32_t(std::min<size_t>(f.granted.size(), std::numeric_limits<uint32_t>::max()));
    add(std::move(tip), count, "shield", Look::Danger, ToolbarAction::RevokeControl, 0);
  }
  // A usable grant takes precedence, so the list holds either the control button or the request
  // button, not both.
  if (f.grant) {
    add(i18n::tr_fmt("{} jetzt steuern (Vantora {})", f.grant->first, f.grant->second), std::nullopt, "keyboard",
        Look::Active, ToolbarAction::ControlNow, 1);
  } else if (f.can_request) {
    add(f.request_pending ? lit("Anfrage läuft – warte auf Antwort") : lit("Steuerung des geteilten Bildschirms anfragen"),
        std::nullopt, "gamepad", f.request_pending ? Look::Active : Look::Normal, ToolbarAction::RequestControl, 2);
  }
  add(lit("Kleines Fenster, das oben bleibt"), std::nullopt, f.compact_on ? "pip" : "pip-off",
      f.compact_on ? Look::Active : Look::Normal, ToolbarAction::PictureInPicture, 3);
  if (f.screen_on_show) {
    std::string tip = f.arrangement == 0   ? lit("Kameras rechts")
                      : f.arrangement == 1 ? lit("Kameras unten")
                                           : lit("Kameras aus");
    add(std::move(tip), std::nullopt, "layout", f.arrangement == 2 ? Look::Off : Look::Normal, ToolbarAction::Layout, 3);
    add(lit("Geteilten Bildschirm groß auf die ganze Fläche"), std::nullopt, f.full_size ? "shrink" : "full",
        f.full_size ? Look::Active : Look::Normal, ToolbarAction::FullSize, 2);
  }
  add(lit("Hand heben"), std::nullopt, "hand", f.hand_up ? Look::Active : Look::Normal, ToolbarAction::Hand, 2);
  add(lit("Kamera, Mikrofon und Lautsprecher umstellen"), std::nullopt, "settings",
      f.settings_open ? Look::Active : Look::Normal, ToolbarAction::Settings, 1);
  // The badge is set even at 0; the drawing code and the menu label both leave out a zero.
  add("Chat", f.unread, "chat", f.chat_open ? Look::Active : Look::Normal, ToolbarAction::Chat, 1);
  if (f.host) {
    add(lit("Alle stummschalten"), std::nullopt, "muteall", Look::Normal, ToolbarAction::MuteAll, 3);
    add(lit("Meeting für ALLE beenden"), std::nullopt, "end", Look::Danger, ToolbarAction::EndForAll, 2);
  }
  add(lit("Meeting verlassen"), std::nullopt, "leave", Look::Danger, ToolbarAction::Leave, 0);
  return v;
}

uint32_t fit_count(float w, float p) {
  // n buttons need 30n + 5(n - 1) px, which gives n = (room + 5) / 35. A row of 500 with a pill of
  // 60 leaves 391, and 396 / 35 gives 11.
  float room = std::max(w - 24 - 14 - p - 6 - 5, 0.0f);
  // Converting a non-finite or too large value to an integer is undefined, so infinity becomes the
  // largest count and NaN, for which the comparison is false, becomes 0.
  if (!std::isfinite(room)) return room > 0 ? std::numeric_limits<uint32_t>::max() : 0;
  double n = std::floor((double(room) + 5) / 35);
  return n >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max() : uint32_t(n);
}

std::vector<size_t> by_priority(const std::vector<ToolbarItem>& items) {
  std::vector<size_t> order;
  order.reserve(items.size());
  // Insertion sort: at most sixteen items.
  for (size_t i = 0; i < items.size(); ++i) {
    auto before = [&](size_t a, size_t b) {
      if (items[a].priority != items[b].priority) return items[a].priority < items[b].priority;
      // Among equals the later item wins a place first. Chat, Settings and Screen all have
      // priority 1, so Screen is the first of them to go into the menu.
      return a > b;
    };
    size_t at = order.size();
    order.push_back(i);
    while (at > 0 && before(order[at], order[at - 1])) {
      std::swap(order[at], order[at - 1]);
      --at;
    }
  }
  return order;
}

ToolbarLayout toolbar_layout(const std::vector<ToolbarItem>& items, float w, float p) {
  ToolbarLayout out;
  uint32_t fit = fit_count(w, p);
  if (fit >= items.size()) {
    for (size_t i = 0; i < items.size(); ++i) out.visible.push_back(i);
  } else {
    // One place is kept for the overflow button. With 12 items and room for 11, ten are placed and
    // two go into the menu; the test for 0 keeps the unsigned subtraction from wrapping.
    uint32_t reserve = fit == 0 ? 0 : fit - 1;
    uint32_t k = 0;
    for (size_t i : by_priority(items)) {
      // Items of priority 0 come first in this order and stay visible even when nothing fits.
      if (items[i].priority != 0 && k >= reserve) {
        out.overflow.push_back(i);
      } else {
        out.visible.push_back(i);
        ++k;
      }
    }
    // The loop filled both lists in priority order; sorting the positions restores the order on
    // screen.
    std::sort(out.visible.begin(), out.visible.end());
    std::sort(out.overflow.begin(), out.overflow.end());
  }
  out.buttons = uint32_t(out.visible.size() + (out.overflow.empty() ? 0 : 1));
  float b = out.buttons > 0 ? float(out.buttons) * 30 + float(out.buttons - 1) * 5 + 11 : 11;
  // Eleven buttons take 330 + 50 + 11 = 391, so a row of 500 with a pill of 60 leaves the strip
  // 39. The lower bound of 24 holds even if the row is then too narrow.
  out.strip_width = std::max(24.0f, w - (p + b) - 10);
  return out;
}

Look overflow_look(const std::vector<ToolbarItem>& items, const std::vector<size_t>& overflow) {
  // Off and Danger items in the menu do not colour the button.
  for (size_t i : overflow) {
    if (items[i].look == Look::Active) return Look::Active;
  }
  return Look::Normal;
}

uint32_t overflow_badge(const std::vector<ToolbarItem>& items, const std::vector<size_t>& overflow) {
  // Summed in 64 bits so that large badges cannot wrap before the clamp.
  uint64_t sum = 0;
  for (size_t i : overflow) {
    if (items[i].badge) sum += *items[i].badge;
  }
  return uint32_t(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

std::string menu_label(const ToolbarItem& item) {
  if (item.badge && *item.badge != 0) return i18n::fill("{} ({})", std::vector<std::string>{item.tooltip, std::to_string(*item.badge)});
  return item.tooltip;
}

meetwindow::Rgba menu_colour(const meetwindow::MeetTheme& theme, Look look) {
  switch (look) {
    case Look::Off:
    case Look::Danger:
      return theme.danger;
    case Look::Active:
      return theme.palette.accent;
    case Look::Normal:
      break;
  }
  return theme.palette.text;
}

}  // namespace leiste
