// The meeting toolbar's items, which of them fit and which move into the
// overflow menu (by a fixed priority per item), without drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/theme.hpp"

namespace leiste {

enum class ToolbarAction : uint8_t {
  Mic,
  Camera,
  Background,
  Screen,
  RevokeControl,
  ControlNow,
  RequestControl,
  PictureInPicture,
  Layout,
  FullSize,
  Hand,
  Settings,
  Chat,
  MuteAll,
  EndForAll,
  Leave,
};

struct ToolbarItem {
  std::string tooltip;
  std::optional<uint32_t> badge;
  std::string_view icon;
  meetwindow::Look look = meetwindow::Look::Normal;
  ToolbarAction action = ToolbarAction::Mic;
  uint8_t priority = 0;  // 0 never moves into the menu; 1 to 3 may, 3 first
};

// What the item list reads of the window's input and state.
struct ToolbarFacts {
  bool muted = false;
  bool camera_on = false;
  bool background_effect = false;  // light blur, strong blur or a picture
  bool background_open = false;
  bool sharing = false;
  std::vector<std::string> granted;  // names of the participants granted control
  bool controlled = false;           // someone controls this PC
  std::optional<std::pair<std::string, std::string>> grant;  // name, vnid of a usable grant
  bool can_request = false;
  bool request_pending = false;
  bool screen_on_show = false;
  bool hand_up = false;
  uint32_t unread = 0;
  bool host = false;
  bool chat_open = false;
  bool full_size = false;
  bool compact_on = false;
  bool settings_open = false;
  uint8_t arrangement = 0;
};

std::vector<ToolbarItem> toolbar_items(const ToolbarFacts& facts);

// floor((max(W - 24 - 14 - P - 6 - 5, 0) + 5) / 35): round buttons that fit.
uint32_t fit_count(float row_width, float participant_pill);

// Item positions by priority ascending; among equals the one further right first.
std::vector<size_t> by_priority(const std::vector<ToolbarItem>& items);

struct ToolbarLayout {
  std::vector<size_t> visible;   // in item order
  std::vector<size_t> overflow;  // in item order
  uint32_t buttons = 0;          // visible plus the overflow button
  float strip_width = 24;
};
ToolbarLayout toolbar_layout(const std::vector<ToolbarItem>& items, float row_width, float participant_pill);

// The overflow button: Active when a hidden item is Active; the badge sums the
// hidden badges (held at the largest count).
meetwindow::Look overflow_look(const std::vector<ToolbarItem>& items, const std::vector<size_t>& overflow);
uint32_t overflow_badge(const std::vector<ToolbarItem>& items, const std::vector<size_t>& overflow);

// A menu row's label: the tooltip, or "{} ({})" with a badge other than 0.
std::string menu_label(const ToolbarItem& item);
// A menu row's colour: danger for Off and Danger, the accent for Active, else the text colour.
meetwindow::Rgba menu_colour(const meetwindow::MeetTheme& theme, meetwindow::Look look);

}  // namespace leiste
