/*
 * Runs the meeting's toolbar row once per frame. The input and window state are condensed into
 * facts, the facts into a list of items, and the list is split by the available width into visible
 * buttons and a menu. The strip is drawn from the left and the buttons from the right, with the
 * participant pill left of them. A press on a button or menu row goes through one dispatcher,
 * which either flips a flag in the window state or appends a request to the action list for the
 * caller to carry out.
 */
#include "meet/ui/toolbar.hpp"

#include <imgui.h>

#include <string>

#include "app/i18n.hpp"
#include "meet/ui/strip.hpp"
#include "meet/ui/text_measure.hpp"
#include "meet/ui/theme_widgets.hpp"
#include "gui/toolkit.hpp"

namespace leiste {

using namespace meetwindow;

ToolbarFacts toolbar_facts(const MeetView& in, const MeetWindowState& w) {
  ToolbarFacts f;
  f.muted = in.mic_muted;
  f.camera_on = in.camera_on;
  f.background_effect = in.background.active();
  f.background_open = w.bg_panel_open;
  f.sharing = in.sharing;
  for (const auto& h : in.control_holders) f.granted.push_back(h.name);
  f.controlled = in.control_live;
  // The order is name, then vnid; the item list fills its tooltip from the pair by position.
  if (in.control_offer) f.grant = std::pair{in.control_offer->label, in.control_offer->vnid};
  f.can_request = in.can_request_control;
  f.request_pending = in.request_pending;
  f.screen_on_show = !in.shares.empty();
  f.hand_up = in.hand_up;
  f.unread = in.unread;
  f.host = in.host;
  f.chat_open = w.side_bar_open;
  f.full_size = w.full_size;
  f.compact_on = w.pip;
  f.settings_open = w.settings_open;
  f.arrangement = w.share_layout;
  return f;
}

// Measured with the same function, icon flag and text that the pill uses when drawn, so the
// reserved width matches the painted one.
float participant_pill_width(size_t tiles) { return pill_width(toolkit_measure(), true, std::to_string(tiles)); }

void run_toolbar_action(uint8_t action, const MeetView& in, MeetWindowState& w, MeetActions& out) {
  // Must come before the cast: Leave is the last enumerator, so larger bytes name no action.
  if (action > uint8_t(ToolbarAction::Leave)) return;
  switch (ToolbarAction(action)) {
    case ToolbarAction::Mic:
      out.emplace_back(act::SetMuted{!in.mic_muted});
      break;
    case ToolbarAction::Camera:
      out.emplace_back(act::SetCamera{!in.camera_on});
      break;
    case ToolbarAction::Background:
      w.bg_panel_open = !w.bg_panel_open;
      break;
    case ToolbarAction::Screen:
      // A running share is stopped. With at most one screen and no windows there is nothing to
      // choose, so screen 0 is requested at once, also when the screen list is empty; otherwise
      // the picker opens and no action is sent yet.
      if (in.sharing) {
        out.emplace_back(act::SetSharing{false});
      } else if (in.screens.size() < 2 && in.windows.empty()) {
        out.emplace_back(act::ShareScreen{0});
      } else {
        w.share_picker_open = true;
      }
      break;
    case ToolbarAction::RevokeControl:
      out.emplace_back(act::RevokeControl{});
      break;
    case ToolbarAction::ControlNow:
      if (in.control_offer) out.emplace_back(act::ControlNow{in.control_offer->vnid, in.control_offer->label});
      break;
    case ToolbarAction::RequestControl:
      // While a request is pending the press has no effect, so a second one is not queued.
      if (!in.request_pending) out.emplace_back(act::RequestControl{});
      break;
    case ToolbarAction::PictureInPicture:
      w.pip = !w.pip;
      break;
    case ToolbarAction::Layout:
      // Steps 0, 1, 2 and back to 0; a value outside that range also lands on 0.
      w.share_layout = w.share_layout == 0 ? 1 : w.share_layout == 1 ? 2 : 0;
      break;
    case ToolbarAction::FullSize:
      w.full_size = !w.full_size;
      break;
    case ToolbarAction::Hand:
      out.emplace_back(act::RaiseHand{!in.hand_up});
      break;
    case ToolbarAction::Settings:
      w.settings_open = !w.settings_open;
      break;
    case ToolbarAction::Chat:
      w.side_bar_open = !w.side_bar_open;
      // Set on closing as well as on opening, so the side bar next appears with the chat unless
      // another tab is chosen meanwhile.
      w.side_bar_tab = SidebarTab::Chat;
      break;
    case ToolbarAction::MuteAll:
      out.emplace_back(act::MuteAll{});
      break;
    case ToolbarAction::EndForAll:
      out.emplace_back(act::EndForAll{});
      break;
    case ToolbarAction::Leave:
      out.emplace_back(act::Leave{});
      break;
  }
}

namespace {

constexpr const char* kMenu = "meet_overflow";

// Built from the enumerator's number, for example "tb.12" for Chat, so inserting an action earlier
// in the enum changes the ids of those after it.
std::string item_id(const ToolbarItem& item) { return "tb." + std::to_string(int(item.action)); }

// One menu row: the icon at 15 px and the label, both in the look's colour.
bool menu_row(const MeetTheme& theme, const ToolbarItem& item) {
  std::string label = menu_label(item);
  Rgba colour = menu_colour(theme, item.look);
  ImGui::PushID(int(item.action));
  bool pressed = ImGui::InvisibleButton("##row", ImVec2(220, 24));
  ImGui::PopID();
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (ImGui::IsItemHovered()) dl->AddRectFilled(a, b, draw_colour(theme.palette.open), 6);
  float mid = (a.y + b.y) / 2;
  // The icon takes 6 to 21 px from the row's left edge, with its centre at 6 + 7.5; the label
  // starts at 28.
  draw_icon(dl, item.icon, 15, colour, ImVec2(a.x + 6 + 7.5f, mid));
  ImVec2 ts = ui::text_size(label, 13);
  draw_text(dl, ImVec2(a.x + 28, mid - ts.y / 2), label, 13, colour);
  ui::note_item("meet.menu." + item_id(item));
  ui::hand_cursor_on_hover();
  return pressed;
}

// The hidden items' menu under the overflow button; a row acts and closes it.
void overflow_menu(const MeetView& in, MeetWindowState& w, const MeetTheme& theme, MeetActions& actions,
                   const std::vector<ToolbarItem>& items, const std::vector<size_t>& hidden, const Response& button) {
  // The pivot (1, 0) puts the popup's top right corner 4 px below the button's right edge, so it
  // grows to the left and stays clear of the window's right side.
  ImGui::SetNextWindowPos(ImVec2(button.max.x, button.max.y + 4), ImGuiCond_Appearing, ImVec2(1, 0));
  // EndPopup belongs to a successful BeginPopup, hence the early return without it.
  if (!ImGui::BeginPopup(kMenu)) return;
  for (size_t i : hidden) {
    if (menu_row(theme, items[i])) {
      run_toolbar_action(uint8_t(items[i].action), in, w, actions);
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::EndPopup();
}

// The visible buttons right to left, the overflow button and its menu, the pill.
void toolbar_buttons(const MeetView& in, MeetWindowState& w, const MeetTheme& theme, MeetActions& actions,
                     const std::vector<ToolbarItem>& items, const ToolbarLayout& layout, float right, float top,
                     float height, float pill_w) {
  float y = top + (height - 30) / 2;
  float x = right;
  // Counts down with the test before the decrement, because n is unsigned and must not pass below
  // zero.
  for (size_t n = layout.visible.size(); n-- > 0;) {
    const ToolbarItem& item = items[layout.visible[n]];
    x -= 30;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    std::string id = item_id(item);
    bool pressed = round_button(theme, id, item.icon, item.tooltip, item.look, item.badge).clicked;
    ui::note_item("meet." + id);
    // Items and layout were computed before drawing, so a flag changed here shows in the button's
    // look on the next frame.
    if (pressed) run_toolbar_action(uint8_t(item.action), in, w, actions);
    x -= 5;
  }
  if (!layout.overflow.empty()) {
    x -= 30;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    auto r = round_button(theme, "tb.dots", "dots", i18n::tr_literal("Weitere Funktionen"),
                          overflow_look(items, layout.overflow), overflow_badge(items, layout.overflow));
    ui::note_item("meet.tb.dots");
    // OpenPopup and BeginPopup hash the name with the current ID stack; both run at this level,
    // outside the button's own pushed id, so they mean the same popup.
    if (r.clicked) ImGui::OpenPopup(kMenu);
    overflow_menu(in, w, theme, actions, items, layout.overflow, r);
    x -= 5;
  }
  // The 5 already subtracted after the last button and these 6 make the 11 px that toolbar_layout
  // counts beside the buttons.
  x -= 6 + pill_w;
  ImGui::SetCursorScreenPos(ImVec2(x, top + (height - 25) / 2));
  pill(theme, "people", "people", std::to_string(in.tiles.size()), Tone::Plain, false,
       i18n::tr_literal("Wer gerade im Raum ist"));
  ui::note_item("meet.tb.people");
}

// The strip, then the button area, in a row of the width offered.
void toolbar_row(const MeetView& in, MeetWindowState& w, const MeetTheme& theme, MeetActions& actions) {
  float row_w = ImGui::GetContentRegionAvail().x;
  float height = std::max(30.0f, ImGui::GetFrameHeight());
  ImVec2 origin = ImGui::GetCursorScreenPos();
  auto items = toolbar_items(toolbar_facts(in, w));
  float pill_w = participant_pill_width(in.tiles.size());
  ToolbarLayout layout = toolbar_layout(items, row_w, pill_w);
  ImGui::PushID("meet_toolbar");
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + (height - 30) / 2));
  info_strip(layout.strip_width, in, w, theme, actions);
  toolbar_buttons(in, w, theme, actions, items, layout, origin.x + row_w, origin.y, height, pill_w);
  ImGui::PopID();
  // The widgets above were placed by hand and left the cursor elsewhere. Going back and submitting
  // one dummy makes the row count as a single item of row_w by height for whatever follows.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(row_w, height));
}

}  // namespace

void toolbar(const MeetView& in, MeetWindowState& w, const MeetTheme& theme, MeetActions& actions) {
  toolbar_row(in, w, theme, actions);
}

void toolbar(const MeetView& in, MeetWindowState& w, MeetActions& actions) {
  toolbar(in, w, MeetTheme::current(), actions);
}

}  // namespace leiste
