/*
 * Draws the main window's frame around the page in view: a column of navigation icons, a header
 * with title, search field and status, and the centred page column. One App is handed through
 * every step, and app.page is the link between them: the navigation and the search field write it,
 * the title and page_body read it. Because panels() draws the navigation first, a click there
 * already shows in the title and the page of the same frame. ImGui's cursor and last-item state
 * are passed on as well, so the order of calls inside the header matters.
 */
#include "ui/app_frame.hpp"
#include "ui/org_console.hpp"
#include "ui/friends_page.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "ui/settings_page.hpp"
#include "ui/start_page.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"
#include "ui/webpanel_step.hpp"
#include "gui/widgets.hpp"

namespace app_frame {

using app_core::App;

// Draws into ImGui's background list, which lies behind every window, so it shows only where a
// panel leaves its own fill out.
void background_decoration() {
  auto p = main::theme_palette();
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  float x0 = vp->Pos.x, y0 = vp->Pos.y, w = vp->Size.x, h = vp->Size.y;
  // The window colour under the transparent page area.
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + w, y0 + h), ui::u32(p.background));
  // Only themes with a glow (the palette's first flag) get the decoration.
  if (!p.flags[0]) return;
  // Fourteen discs of the same faint colour are stacked from the full radius down to a fourteenth
  // of it. The centre lies under all of them and the rim under one, which gives a soft falloff
  // without a gradient.
  auto glow = [&](float cx, float cy, float r, main::Rgba c) {
    ImU32 col = ui::u32(ui::scale(c, 0.012f));
    for (int k = 14; k >= 1; --k) dl->AddCircleFilled(ImVec2(cx, cy), r * float(k) / 14.0f, col, 48);
  };
  glow(x0 + 0.18f * w, y0 + 0.05f * h, 0.55f * std::max(w, h), p.accent);
  glow(x0 + 0.92f * w, y0 + 0.75f * h, 0.5f * std::max(w, h), p.violet);
  // Horizontal lines every 64 points fade from 10 at the top to 0 at the bottom; halfway down the
  // value is 5. The clamp keeps the float in byte range before the cast.
  for (float y = y0; y <= y0 + h; y += 64) {
    uint8_t v = uint8_t(std::clamp(10.0f * (1.0f - (y - y0) / h), 0.0f, 255.0f));
    dl->AddLine(ImVec2(x0, y), ImVec2(x0 + w, y), ui::u32({v, v, v, v}), 1);
  }
  for (float x = x0; x <= x0 + w; x += 64) dl->AddLine(ImVec2(x, y0), ImVec2(x, y0 + h), ui::u32({5, 5, 5, 5}), 1);
}

// Caps the column at 1180 points and centres it: 1500 available gives width 1180 and offset 160,
// while 1000 gives width 1000 and offset 0. The offset is rounded to 1/32 point, so 10.05 becomes
// 10.0625.
Column page_column(float available) {
  float width = std::min(available, 1180.0f);
  float offset = std::max((available - width) / 2, 0.0f);
  offset = std::round(offset * 32) / 32;
  return {width, offset};
}

// Ready needs both relay state 1 and a known ID; state 1 without an ID still counts as connecting,
// as does any value other than 1 and 2. State 2 gives the no-network text whether or not the ID is
// known.
StatusText status_text(uint8_t relay_state, bool own_id_known) {
  if (relay_state == 1 && own_id_known) return {"st.ready", true};
  if (relay_state == 2) return {"st.no_net", false};
  return {"st.connecting", false};
}

std::string_view page_title_key(uint8_t page) {
  switch (page) {
    case app_core::kPageHome: return "nav.start";
    case app_core::kPageDevices: return "nav.devices";
    case app_core::kPageFriends: return "nav.friends";
    case app_core::kPageSettings: return "nav.settings";
    default: return "nav.meet";
  }
}

std::string friends_tooltip(size_t count) {
  return i18n::tr_fmt("{} ({} offen)", std::string(i18n::tr("nav.friends")), std::to_string(count));
}

main::Rgba selected_fill(const main::ThemePalette& p) { return ui::scale(p.accent, p.dark ? 0.20f : 0.14f); }

// The central panel gets no fill colour, which lets the background decoration through.
void panels(App& app) {
  auto p = main::theme_palette();
  ui::begin_frame_layout();
  ui::PanelStyle side{p.panel, ui::Margin{0, 0, 10, 10}, true, p.border};
  ui::begin_side_panel("##nav", 56, side);
  nav_bar(app);
  ui::end_panel();
  ui::PanelStyle top{p.panel, ui::Margin{14, 14, 6, 6}, true, p.border};
  // The height 48 is repeated in status_line's vertical centring and the top margin 6 in header's
  // centre(), so these have to change together.
  ui::begin_top_panel("##header", 48, top);
  header(app);
  ui::end_panel();
  ui::PanelStyle central{std::nullopt, ui::Margin{16, 16, 10, 10}, false, std::nullopt};
  ui::begin_central_panel("##page", central);
  page_area(app);
  ui::end_panel();
}

void nav_bar(App& app) {
  auto p = main::theme_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float w = ImGui::GetWindowWidth();
  // Logo, decoded once and kept in UI memory.
  auto logo = ui::named_texture("vn_logo");
  if (!logo) {
    main::WindowIcon icon = widgets::window_icon();
    logo = ui::put_named_texture("vn_logo", icon.rgba, icon.width, icon.height);
  }
  ImGui::SetCursorPosX((w - 34) / 2);
  ImGui::Image(logo->id, ImVec2(34, 34));
  ui::space(10);
  auto& s = app.services();
  size_t badge = 0;
  // The counts are asked for only once the friends store reports itself present. Each callable is
  // tested first because calling an empty std::function throws; a missing one counts as 0.
  if (s.friends_present && s.friends_present(app)) {
    badge = (s.incoming_requests ? s.incoming_requests(app) : 0) + (s.invitations ? s.invitations(app) : 0);
  }
  struct Entry {
    const char* icon;
    uint8_t page;
    const char* key;
  };
  static const Entry entries[] = {{"home", app_core::kPageHome, "nav.start"},
                                  {"devices", app_core::kPageDevices, "nav.devices"},
                                  {"meet", app_core::kPageMeet, "nav.meet"},
                                  {"friends", app_core::kPageFriends, "nav.friends"},
                                  {"settings", app_core::kPageSettings, "nav.settings"}};
  for (const Entry& e : entries) {
    ImGui::SetCursorPosX((w - 38) / 2);
    ImVec2 a = ImGui::GetCursorScreenPos();
    // All entries use the label "##nav", so the pushed key is what keeps their ImGui IDs apart.
    ImGui::PushID(e.key);
    bool pressed = ImGui::InvisibleButton("##nav", ImVec2(38, 34));
    ui::note_item(std::string("nav:") + e.icon);
    bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImVec2 b(a.x + 38, a.y + 34);
    // Read before a press is applied further down, so a clicked entry gets its highlight on the
    // next frame.
    bool selected = app.page == e.page;
    main::Rgba tint = p.text_muted;
    if (selected) {
      dl->AddRectFilled(a, b, ui::u32(selected_fill(p)), 9);
      float cy = (a.y + b.y) / 2;
      dl->AddRectFilled(ImVec2(a.x - 7, cy - 9), ImVec2(a.x - 4, cy + 9), ui::u32(p.accent), 2);
      tint = p.accent;
    } else if (hovered) {
      dl->AddRectFilled(a, b, ui::u32(p.faint), 9);
      tint = p.text;
    }
    widgets::paint(dl, widgets::icon(e.icon, 19, tint), ImVec2(a.x + (38 - 19) / 2.0f, a.y + (34 - 19) / 2.0f));
    std::string tip(i18n::tr(e.key));
    if (e.page == app_core::kPageFriends && badge > 0) {
      dl->AddCircleFilled(ImVec2(b.x - 7, a.y + 7), 4, ui::u32(ui::rgb(239, 68, 68)));
      tip = friends_tooltip(badge);
    }
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      // The text goes through "%s" so that a percent sign in a translation is not taken as a
      // format.
      ImGui::SetTooltip("%s", tip.c_str());
    }
    if (pressed) app.page = e.page;
    ui::space(4);
  }
}

void header(App& app) {
  auto p = main::theme_palette();
  float row_h = ImGui::GetContentRegionAvail().y;
  // Uses the row height measured before anything was drawn. In a 36-point row a 14-point icon
  // lands at 6 + 11 = 17; an item taller than the row stays at the top margin.
  auto centre = [&](float h) { ImGui::SetCursorPosY(6 + std::max(0.0f, (row_h - h) / 2)); };
  centre(ui::text_size("A", 16).y);
  ui::label(i18n::tr(page_title_key(app.page)), 16, p.text);
  ImGui::SameLine(0, 12);
  // SameLine also sets the cursor's vertical position back, so centre() has to follow it.
  centre(14);
  widgets::image(widgets::icon("search", 14, p.text_muted));
  ImGui::SameLine();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 4));
  // The frame height includes the padding pushed just above, so the push must come first.
  centre(ImGui::GetFrameHeight());
  ImGui::SetNextItemWidth(230);
  // True only in frames where the text was edited, so a search left in the field does not hold the
  // user on the Devices page. Clearing it leaves the page as it is.
  if (ImGui::InputTextWithHint("##search", i18n::tr("hdr.search").data(), &app.partners.search_text)) {
    if (!app.partners.search_text.empty()) app.page = app_core::kPageDevices;
  }
  ImGui::PopStyleVar();
  // Must directly follow the search field, since status_line takes its left limit from the last
  // item drawn.
  status_line(app);
}

namespace {

// The text cut at the end (with an ellipsis) to fit `width` points.
std::string fit_text(std::string_view text, float size, float width) {
  if (ui::text_size(text, size).x <= width) return std::string(text);
  std::string cut(text);
  while (!cut.empty()) {
    // Drop one whole UTF-8 character from the end.
    size_t at = cut.size() - 1;
    while (at > 0 && (uint8_t(cut[at]) & 0xC0) == 0x80) --at;
    // Continuation bytes have the form 10xxxxxx, so the loop above backs up to the lead byte: for
    // C3 A9 both bytes go. If nothing fits, the ellipsis alone is returned.
    cut.resize(at);
    if (ui::text_size(cut + "\u2026", size).x <= width) break;
  }
  return cut + "\u2026";
}

// Expiry happens here, when the text is drawn. A status without a deadline stays until replaced,
// and the worker error shows only while the status is empty.
std::string shown_status(App& app) {
  if (app.status_until && app.now() >= *app.status_until) {
    app.status.clear();
    app.status_until.reset();
  }
  if (!app.status.empty()) return app.status;
  return app.worker_error;
}

}  // namespace

void status_line(App& app) {
  auto p = main::theme_palette();
  // The header's search field ends where the status text may begin.
  float left_limit = ImGui::GetItemRectMax().x + 16;
  std::string own = app.shared->host_id.get();
  StatusText st = status_text(app.shared->relay_state.load(), !own.empty());
  std::string text(i18n::tr(st.key));
  // Laid out from the right edge: the card, then the ID left of it.
  float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - 14;
  ImVec2 card_size = ui::text_size(text, 11.5f);
  card_size.x += 20;
  card_size.y += 6;
  float top = ImGui::GetWindowPos().y + (48 - card_size.y) / 2;
  ImGui::SetCursorScreenPos(ImVec2(right - card_size.x, top));
  widgets::card(st.ready, text);
  ui::note_item("status:" + text);
  // Tracks the left edge of what is drawn so far. With right at 1000, a 90-point card leaves 910,
  // and an 80-point ID moves it to 822.
  float text_right = right - card_size.x;
  if (!own.empty()) {
    std::string id = partners::format_id(own);
    ImVec2 ts = ui::text_size(id, 12);
    ImGui::SetCursorScreenPos(ImVec2(right - card_size.x - 8 - ts.x, ImGui::GetWindowPos().y + (48 - ts.y) / 2));
    ui::label(id, 12, p.text_muted);
    text_right -= 8 + ts.x;
  }
  // The window's own messages (saved passwords, failed starts, links) left of the ID.
  std::string message = shown_status(app);
  float room = text_right - 12 - left_limit;
  // With 40 points or less the message is left out altogether. The replacement works on a copy and
  // leaves UTF-8 sequences intact, as their bytes are all 0x80 or above.
  if (!message.empty() && room > 40) {
    // One line: line breaks and tabs of outside texts become spaces.
    for (char& c : message)
      if (uint8_t(c) < 0x20 || c == 0x7f) c = ' ';
    std::string fitted = fit_text(message, 12, room);
    ImVec2 ts = ui::text_size(fitted, 12);
    ImGui::SetCursorScreenPos(ImVec2(text_right - 12 - ts.x, ImGui::GetWindowPos().y + (48 - ts.y) / 2));
    ui::label(fitted, 12, p.text);
    // Notes the whole message, not the shortened text on screen.
    ui::note_item("status_text:" + message);
  }
}

void page_area(App& app) {
  float avail = ImGui::GetContentRegionAvail().x;
  Column c = page_column(avail);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + c.offset);
  // Height 0 takes the rest of the panel. EndChild is due whatever BeginChild returns.
  ImGui::BeginChild("##column", ImVec2(c.width, 0), false, ImGuiWindowFlags_NoBackground);
  app_meet::page_body(app);
  ImGui::EndChild();
}

}  // namespace app_frame

namespace app_meet {

void page_body(app_core::App& app) {
  auto p = main::theme_palette();
  // A meeting made for a friend arrives on whatever page is shown.
  app_friends::take_meeting_result(app);
  // Signed in, the start and devices pages are the web app's: the panel gets the whole area.
  if ((app.page == app_core::kPageHome || app.page == app_core::kPageDevices) && app_web::panel_wanted_by_page(app)) {
    // Position and size are read before Dummy, which claims the area and moves the cursor. Nothing
    // is drawn here: the request and the rectangle, as screen corners, are left in app.web.
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImVec2 size = ImGui::GetContentRegionAvail();
    ImGui::Dummy(ImVec2(std::max(size.x, 0.0f), std::max(size.y, 0.0f)));
    app.web.wanted = true;
    app.web.rect = {at.x, at.y, at.x + std::max(size.x, 0.0f), at.y + std::max(size.y, 0.0f)};
    ui::note_item("webpanel:area");
    return;
  }
  switch (app.page) {
    // With no page callable installed the area stays empty.
    case app_core::kPageMeet:
      // The meeting code draws the page (every App builder that shows pages installs it).
      if (auto& page = app_core::meeting_steps().page) page(app);
      break;
    case app_core::kPageHome:
      app_start::start_page(app);
      break;
    case app_core::kPageSettings:
      app_settings::settings_page(app);
      break;
    case app_core::kPageFriends:
      app_friends::friends_page(app);
      break;
    case app_core::kPageDevices:
      app_org::devices_page(app);
      break;
    // Reached only by a value outside the five page constants, for which page_title_key returns
    // the Meet title.
    default:
      // The devices, meetings and friends pages belong to their own subsystems.
      ui::label(i18n::tr(app_frame::page_title_key(app.page)), 15.5f, p.text, ui::Family::Head);
      break;
  }
}

}  // namespace app_meet
