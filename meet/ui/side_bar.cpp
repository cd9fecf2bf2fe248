// The side bar: tab row, people with the waiting room, info lines; and the lobby
// notices that float over the picture.
#include <imgui_internal.h>

#include <algorithm>

#include "app/i18n.hpp"
#include "meet/ui/chat.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/side_bar.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

// Spans the window's full width, ignoring padding, and leaves the layout cursor where it is, so
// callers add their own space after it.
void hline(const MeetColors& c) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float y = ImGui::GetCursorScreenPos().y;
  w->DrawList->AddLine(ImVec2(w->Pos.x, y), ImVec2(w->Pos.x + w->Size.x, y), ui::u32(c.outline), 1);
}

// Avatar disc with initials.
void avatar(const MeetColors& c, std::string_view name, float diameter, float text_size) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Drawing on the draw list does not advance the layout; this item reserves the disc's square so
  // that a following SameLine continues to its right.
  ImGui::Dummy(ImVec2(diameter, diameter));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre(p.x + diameter / 2, p.y + diameter / 2);
  dl->AddCircleFilled(centre, diameter / 2, ui::u32(c.accent), 32);
  paint::text_centred(dl, initials(name), text_size, c.on_accent, centre);
}

// Refers to the item submitted last, so it has to be called before another item follows the one it
// explains.
void tooltip(std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  paint::plain(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// Card frame with the avatar, buttons laid out from the right edge inwards and the
// name in the space left. `buttons` draws them right to left given the right edge
// and returns the x where they start.
template <class Buttons>
void card(const MeetColors& c, std::string_view name, bool crown, Buttons&& buttons) {
  ui::hspace(9);
  ui::FrameStyle fs;
  fs.fill = c.card_fill;
  fs.stroke = c.outline;
  fs.radius = 11;
  fs.margin = {8, 8, 6, 6};
  // Leaves 9 free on the right to match the indent on the left, but never goes below 40 in a very
  // narrow bar.
  fs.min_width = std::max(ImGui::GetContentRegionAvail().x - 9, 40.0f);
  ui::FrameScope frame(fs);
  const float row_left = ImGui::GetCursorScreenPos().x;
  // The 16 is the frame's left and right margin of 8 each: with a min_width of 291 the row is 275
  // wide inside.
  const float row_right = row_left + fs.min_width - 16;
  const float top = ImGui::GetCursorScreenPos().y;
  avatar(c, name, 26, 11);
  ImGui::SameLine(0, 3);
  const float name_left = ImGui::GetCursorScreenPos().x;
  // Buttons first (right to left), then the name in what is left.
  float x = buttons(row_right, top);
  ImGui::SetCursorScreenPos(ImVec2(name_left, top + 5));
  // The right limit never falls left of name_left, so buttons that use up the whole row leave an
  // empty clip area and not an inverted one.
  ImGui::PushClipRect(ImVec2(name_left, top), ImVec2(std::max(x - 3, name_left), top + 26), true);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float saved = w->WorkRect.Max.x;
  // ImGui derives the available width from these window limits. Narrowing them for the call makes
  // name_label see only the space before the buttons; clipping alone would hide the overflow but
  // not change the layout.
  w->WorkRect.Max.x = std::max(x - 3, name_left);
  const float saved_c = w->ContentRegionRect.Max.x;
  w->ContentRegionRect.Max.x = w->WorkRect.Max.x;
  name_label(c, name, crown);
  // Both limits belong to the whole window, so they must be put back or everything drawn after
  // this card would be laid out too narrow.
  w->WorkRect.Max.x = saved;
  w->ContentRegionRect.Max.x = saved_c;
  ImGui::PopClipRect();
  // Buttons and name were placed at absolute positions. Returning to the row's start and
  // submitting one item of the full row size makes the layout go on from a 26 high row, wherever
  // those ended.
  ImGui::SetCursorScreenPos(ImVec2(row_left, top));
  ImGui::Dummy(ImVec2(fs.min_width - 16, 26));
}

// A themed button placed so that it ends at `right`; returns its left edge.
float button_left_of(const MeetColors& c, float& right, float top, std::string_view text, bool primary,
                     std::string_view id, bool& clicked, std::string_view tip = {}) {
  // The position is fixed before the button is drawn, so this width has to agree with the one
  // themed_button gives itself; otherwise the right edges no longer line up.
  const float w = paint::text_width(text, 11.5f) + 2 * std::max(ImGui::GetStyle().FramePadding.x, 8.0f);
  const float h = paint::line_height(11.5f) + 2 * std::max(ImGui::GetStyle().FramePadding.y, 4.0f);
  ImGui::SetCursorScreenPos(ImVec2(right - w, top + (26 - h) / 2));
  clicked = themed_button(c, text, primary, id).clicked;
  if (!tip.empty()) tooltip(tip);
  // Moves the caller's edge past the button and one item spacing, ready for the next element. With
  // right at 300, a width of 60 and a spacing of 8, the button covers 240 to 300 and right becomes
  // 232.
  right -= w + ImGui::GetStyle().ItemSpacing.x;
  return right;
}

void icon_left_of(float& right, float top, std::string_view icon, Rgba colour) {
  // The icon takes a slot of 15, and 5.5 is half of what remains of the 26 high row.
  ImGui::SetCursorScreenPos(ImVec2(right - 15, top + 5.5f));
  small_icon(icon, colour);
  right -= 15 + ImGui::GetStyle().ItemSpacing.x;
}

void participant_card(const MeetColors& c, const MeetTile& row, const std::string& display, const MeetView& view,
                      MeetActions& actions) {
  // The lambda works on its own copy of the right edge. Each call moves it further left, and the
  // final value tells card where the name must end.
  card(c, display, row.host, [&](float right, float top) {
    bool clicked = false;
    // The own row gets no action buttons, but its status icons below are still drawn.
    if (!row.is_self) {
      // A row with a vnid offers direct control even if it is also controllable, so at most one of
      // the two control buttons appears.
      if (!row.vnid.empty()) {
        button_left_of(c, right, top, i18n::tr_literal("Steuern"), false, "steuern", clicked,
                       i18n::tr_fmt("{} mit Vantora fernsteuern", display));
        if (clicked) actions.push_back(act::ControlNow{row.vnid, row.name});
      } else if (row.controllable) {
        button_left_of(c, right, top, i18n::tr_literal("Fernsteuern"), false, "fern", clicked,
                       i18n::tr_fmt("{} um die Fernsteuerung seines PCs bitten", display));
        if (clicked) actions.push_back(act::RequestControlOf{row.number});
      }
      // Drawn after the control button and therefore to its left; "Stumm" ends up left of "Raus".
      if (view.host) {
        button_left_of(c, right, top, i18n::tr_literal("Raus"), false, "raus", clicked);
        if (clicked) actions.push_back(act::Kick{row.number});
        button_left_of(c, right, top, i18n::tr_literal("Stumm"), false, "stumm", clicked);
        if (clicked) actions.push_back(act::MuteParticipant{row.number});
      }
    }
    // Placed from right to left as well: with all three set, the row reads cam-off, mic-off, hand,
    // and then the buttons.
    if (row.hand) icon_left_of(right, top, "hand", c.warning);
    if (row.muted) icon_left_of(right, top, "mic-off", c.danger);
    if (row.camera_off) icon_left_of(right, top, "cam-off", c.secondary);
    return right;
  });
}

void waiting_card(const MeetColors& c, const WaitingEntry& e, MeetActions& actions) {
  card(c, e.name, false, [&](float right, float top) {
    bool clicked = false;
    // Comes first so that it sits at the right edge. The button ids are the same on every card, so
    // the caller has to push the entry's number around this call.
    button_left_of(c, right, top, i18n::tr_literal("Einlassen"), true, "einlassen", clicked);
    if (clicked) actions.push_back(act::Admit{e.number});
    button_left_of(c, right, top, i18n::tr_literal("Ablehnen"), false, "ablehnen", clicked);
    if (clicked) actions.push_back(act::Deny{e.number});
    return right;
  });
}

// Pushes an id made of a participant number.
void push_number(uint64_t n) {
  // ImGui takes an int, so the 64-bit number is split in two: 1 pushes 1 and 0, while 2147483649
  // pushes 1 and 1. Truncating to the low bits alone would give both the same id.
  ImGui::PushID(static_cast<int>(n & 0x7fffffff));
  ImGui::PushID(static_cast<int>(n >> 31));
}
// Removes both halves; each push_number needs exactly one of these, or the ids of all later items
// shift.
void pop_number() {
  ImGui::PopID();
  ImGui::PopID();
}

}  // namespace

void side_bar_tabs(const MeetColors& c, bool& open, SidebarTab& tab) {
  ui::space(6);
  // Narrows the gap that SameLine puts between the tabs to 4; it stays in force through the close
  // button and is popped at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
  const float tw = side_tab_width(ImGui::GetContentRegionAvail().x);
  struct T {
    const char* icon;
    const char* label;
    SidebarTab value;
  };
  const T tabs[] = {{"chat", "Chat", SidebarTab::Chat}, {"people", "Leute", SidebarTab::People},
                    {"info", "Info", SidebarTab::Info}};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const T& t : tabs) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // All three buttons are called "tab", so the label keeps their ids apart.
    ImGui::PushID(t.label);
    const bool clicked = ImGui::InvisibleButton("tab", ImVec2(tw, 44));
    ImGui::PopID();
    note_button(std::string("tab:") + t.label);
    const bool hovered = ImGui::IsItemHovered();
    const bool current = tab == t.value;
    const ImVec2 b(p.x + tw, p.y + 44);
    Rgba colour = c.secondary;
    if (current) {
      dl->AddRectFilled(p, b, ui::u32(scaled(c.accent, 0.1f)), 10);
      dl->AddLine(ImVec2(p.x + 8, b.y - 1), ImVec2(b.x - 8, b.y - 1), ui::u32(c.accent), 2);
      colour = c.accent;
    } else if (hovered) {
      dl->AddRectFilled(p, b, ui::u32(scaled(c.control_fill, 0.6f)), 10);
      colour = c.text;
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    const float cx = (p.x + b.x) / 2;
    paint::icon(dl, t.icon, 18, colour, ImVec2(cx - 9, p.y + 14 - 9));
    paint::text(dl, t.label, 11, colour, ImVec2(cx - paint::text_width(t.label, 11) / 2, b.y - 7 - paint::line_height(11)));
    // Applied after this tab was drawn, so its highlight follows in the next frame, while side_bar
    // already shows the new page in this one.
    if (clicked) tab = t.value;
    // Also runs after the last tab, which puts the close button into the same row.
    ImGui::SameLine();
  }
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("close_side", ImVec2(32, 32));
  note_button("close_side");
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    dl->AddRectFilled(p, ImVec2(p.x + 32, p.y + 32), ui::u32(c.control_fill), 9);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  paint::icon(dl, "x", 16, hovered ? c.text : c.secondary, ImVec2(p.x + 8, p.y + 8));
  tooltip(i18n::tr_literal("Seitenleiste schließen"));
  // Only records the wish; the rest of the bar is still drawn in this frame.
  if (clicked) open = false;
  ImGui::PopStyleVar();
}

void info_list(const std::vector<std::string>& lines, const MeetColors& c) {
  ui::space(9);
  for (const auto& line : lines) {
    ui::hspace(10);
    paint::label(clean_utf8(line), 11.5f, c.secondary);
    ui::space(2);
  }
  ui::space(10);
}

void people_list(const MeetView& view, const MeetColors& c, MeetActions& actions) {
  ui::space(9);
  if (view.host) {
    ui::hspace(10);
    // Label and emphasis show the present state while a click asks for the opposite. The view is
    // read-only here, so the button changes only once a later view reports the new state.
    if (themed_button(c, view.waiting_room_on ? i18n::tr_literal("Warteraum: an") : i18n::tr_literal("Warteraum: aus"),
                      view.waiting_room_on, "warteraum")
            .clicked)
      actions.push_back(act::SetWaitingRoom{!view.waiting_room_on});
    ui::space(8);
  }
  // Depends only on somebody waiting; unlike the switch above, this section does not check
  // view.host itself.
  if (!view.waiting.empty()) {
    ui::hspace(10);
    paint::label(i18n::tr_literal("Wartet vor der Tür"), 11, c.warning);
    ui::space(3);
    for (const auto& w : view.waiting) {
      push_number(w.number);
      waiting_card(c, w, actions);
      pop_number();
      ui::space(4);
    }
    ui::space(6);
    ui::hspace(10);
    if (themed_button(c, i18n::tr_literal("Alle einlassen"), true, "alle_einlassen").clicked)
      actions.push_back(act::AdmitAll{});
    ui::space(10);
  }
  ui::hspace(10);
  // Counts every tile, so the own row is included when the view contains it.
  paint::label(i18n::tr_fmt("Im Raum ({})", view.tiles.size()), 11, c.secondary);
  ui::space(3);
  for (size_t i = 0; i < view.tiles.size(); ++i) {
    const auto& row = view.tiles[i];
    // Cleaned before it goes into the display text, so the card and its tooltips get the same
    // cleaned name, while the actions carry the row's original one.
    const std::string name = clean_utf8(row.name);
    const std::string display = row.is_self ? i18n::tr_fmt("{} (du)", name) : name;
    // Rows may repeat a number: the position keeps their ids apart.
    ImGui::PushID(static_cast<int>(i));
    push_number(row.number);
    participant_card(c, row, display, view, actions);
    pop_number();
    ImGui::PopID();
    ui::space(4);
  }
  ui::space(10);
}

void lobby_request(const MeetColors& c, const WaitingEntry& e, MeetActions& actions) {
  // Keeps the equally named buttons of several notices apart.
  push_number(e.number);
  small_icon("user", c.accent);
  ImGui::SameLine();
  // The name is cleaned first and then shortened to 28, so a long one cannot push the buttons far
  // to the right.
  paint::label(i18n::tr_fmt("{} möchte beitreten", ellipsize(clean_utf8(e.name), 28)), 12.5f, c.text, ui::Family::Head);
  ImGui::SameLine();
  if (themed_button(c, i18n::tr_literal("Einlassen"), true, "einlassen").clicked) actions.push_back(act::Admit{e.number});
  ImGui::SameLine();
  if (themed_button(c, i18n::tr_literal("Ablehnen"), false, "ablehnen").clicked) actions.push_back(act::Deny{e.number});
  pop_number();
}

void lobby_summary(const MeetColors& c, const MeetView& view, MeetActions& actions, bool& open, SidebarTab& tab) {
  paint::label(i18n::tr_fmt("{} warten vor der Tür", view.waiting.size()), 12.5f, c.text);
  ImGui::SameLine();
  if (themed_button(c, i18n::tr_literal("Alle einlassen"), true, "alle_einlassen").clicked)
    actions.push_back(act::AdmitAll{});
  ImGui::SameLine();
  // Sets both values because the bar may be closed or open on another tab.
  if (themed_button(c, i18n::tr_literal("Ansehen"), false, "ansehen").clicked) {
    open = true;
    tab = SidebarTab::People;
  }
}

void side_bar(const MeetColors& c, MeetWindowState& state, const MeetView& view, MeetActions& actions) {
  // Must run before the switch, so that a click on a tab selects the page drawn below in the same
  // frame.
  side_bar_tabs(c, state.side_bar_open, state.side_bar_tab);
  hline(c);
  ui::space(1);
  switch (state.side_bar_tab) {
    case SidebarTab::Info:
      ImGui::BeginChild("info_scroll", ImVec2(0, 0), false);
      info_list(view.info_lines, c);
      ImGui::EndChild();
      break;
    case SidebarTab::People:
      ImGui::BeginChild("people_scroll", ImVec2(0, 0), false);
      people_list(view, c, actions);
      ImGui::EndChild();
      break;
    default: {
      // Keeps 52 at the bottom for the line and the input, which stay in place while the messages
      // scroll: 400 available gives 348. The minimum of 1 matters because ImGui reads a child
      // height of 0 or less as filling the remaining space.
      const float h = std::max(ImGui::GetContentRegionAvail().y - 52, 1.0f);
      ImGui::BeginChild("chat_scroll", ImVec2(0, h), false);
      chat_messages(view, c);
      ImGui::EndChild();
      hline(c);
      ui::space(7);
      chat_input(state, c, actions);
      ui::space(7);
      break;
    }
  }
}

}  // namespace meetwindow
