/*
 * Draws small ImGui parts at the cursor of the current window and builds the texts they show.
 * Nothing is kept between frames: clicks and results go back as return values or through the
 * caller's references, and only withdraw_button changes a store itself. Choosing a text is kept
 * apart from drawing it, so friends_panel_status draws what friends_status chose and
 * cancelled_view what cancelled_text chose. Fixed wordings are looked up through i18n, by key with
 * tr or by their German text with lit.
 */
#include "ui/page_pieces.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "contacts/contact_keys.hpp"
#include "contacts/friend_actions.hpp"
#include "contacts/friends_book.hpp"
#include "contacts/friends_store.hpp"
#include "service/tray_tooltip.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace pieces {

namespace {
std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }
// Replaces the first "{}" only; a template without one comes back unchanged.
std::string fill1(std::string tmpl, std::string_view arg) {
  if (auto p = tmpl.find("{}"); p != std::string::npos) tmpl.replace(p, 2, arg);
  return tmpl;
}

constexpr main::Rgba kAmber{230, 160, 40, 255};

// Centred in an area `area` wide from the cursor, wrapped when longer than it.
void centred_label(std::string_view text, float size, main::Rgba colour, float area) {
  // In an area of 300 a text 200 wide moves 50 to the right. A text wider than the area stays at
  // the cursor. The wrap position is taken from x before the shift, so the right edge is the
  // area's in both cases.
  float w = ui::text_size(text, size).x;
  float x = ImGui::GetCursorPosX();
  if (w < area) ImGui::SetCursorPosX(x + (area - w) / 2);
  ImGui::PushTextWrapPos(x + area);
  ui::label(text, size, colour);
  ImGui::PopTextWrapPos();
}

}  // namespace

FriendsStatus friends_status(bool relay_reached, bool account_present) {
  // The relay is checked first: without it the account makes no difference to the text.
  if (!relay_reached) return {lit("Relay nicht erreicht"), false};
  if (account_present) return {lit("mit Konto – auf allen Geräten"), true};
  return {lit("ohne Konto – nur dieses Gerät"), false};
}

std::string friends_panel_status(const friends::Friends& store, main::Rgba first, main::Rgba second) {
  bool account = false;
  {
    // token_mu guards the token. Only the yes or no is taken out, so the lock is released before
    // anything is drawn.
    std::lock_guard lock(store.token_mu);
    account = !store.token.empty();
  }
  FriendsStatus st = friends_status(store.relay_reached.load(), account);
  ImVec2 size = ui::text_size(st.text, 11);
  float avail = ImGui::GetContentRegionAvail().x;
  // A text wider than the remaining room starts at the cursor instead of moving left over what is
  // already there.
  if (avail > size.x) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - size.x);
  // Centred on the line's height; the lines below stay where they were.
  float line = ImGui::GetCurrentWindow()->DC.CurrLineSize.y;
  float down = std::max(0.0f, (line - size.y) / 2);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + down);
  ui::label(st.text, 11, st.first_colour ? first : second);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - down);
  return st.text;
}

bool withdraw_button(friends::Friends& store, const friends::Request& r, std::string& page_error) {
  if (!widgets::small_button(lit("Zurücknehmen")).clicked) return false;
  // Withdrawing uses the same call as declining, with the key made from the request. The error
  // text is written only on failure, so an older one stays after a success, and the return value
  // tells of the click, not of the outcome.
  if (auto d = friends::decline_request(store, friends::contact_key_of(r)); !d) page_error = friends::error_text(d.error());
  return true;
}

void no_match_label(main::Rgba colour) {
  std::string text(i18n::tr("dev.nohit"));
  float w = ui::text_size(text, 12).x;
  // The cursor is the lower bound: a text wider than the room makes the half difference negative
  // and would otherwise start left of it.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetContentRegionAvail().x - w) / 2));
  ui::label(text, 12, colour);
}

void teamviewer_toolbar(bool& import_open, bool has_account, bool& list_synced) {
  if (widgets::icon_button("plus", lit("Aus TeamViewer importieren")).clicked) import_open = !import_open;
  ui::note_item("tv-import");
  if (has_account) {
    ImGui::SameLine();
    // Only clears the flag; no sync is started here, that is left to the owner of `list_synced`.
    if (widgets::icon_button("refresh", lit("Mit dem Konto abgleichen")).clicked) list_synced = false;
    ui::note_item("tv-sync");
  }
}

std::string org_line_text(std::string_view name, std::string_view email, bool admin, uint64_t org) {
  std::string tmpl = lit("Organisation Nr. {n}");
  if (auto p = tmpl.find("{n}"); p != std::string::npos) tmpl.replace(p, 3, std::to_string(org));
  // Before "org/me" has answered there is no name yet: the line starts with the role.
  std::string who(name.empty() ? email : name);
  // In German, "Anna", admin and 7 give "Anna · Admin · Organisation Nr. 7". With neither name nor
  // e-mail the leading dot is dropped too.
  return (who.empty() ? std::string() : who + " \u00b7 ") + lit(admin ? "Admin" : "Mitglied") + " \u00b7 " + tmpl;
}

bool org_line(std::string_view text, main::Rgba colour) {
  bool refresh = widgets::icon_button("refresh", lit("Aktualisieren")).clicked;
  ImGui::SameLine();
  ui::label(text, 11.5f, colour);
  return refresh;
}

PictureResponse session_picture(ImTextureID texture, ImVec2 size) {
  PictureResponse r;
  ImVec2 a = ImGui::GetCursorScreenPos();
  // The button reports true in the frame of the release; the IsItemActive check below adds the
  // frames while it is held. ImGui asserts on a zero size, so `size` must not be zero in either
  // direction.
  r.pressed = ImGui::InvisibleButton("##pic", size);
  r.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  if (ImGui::IsItemActive()) r.pressed = true;
  // Painting into the draw list adds no item, so the rectangle queries below still mean the
  // button.
  ImGui::GetWindowDrawList()->AddImage(texture, a, ImVec2(a.x + size.x, a.y + size.y), ImVec2(0, 0), ImVec2(1, 1));
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  return r;
}

void waiting_text() {
  // A string_view need not end in a zero byte, so the end is passed along.
  std::string_view t = i18n::tr("sess.waiting");
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
}

BarEnd session_bar_end(const BarEndWidgets& w, bool floating) {
  BarEnd e;
  auto back = [&] { e.back = w.button("devices", lit("Zurück zur Geräteliste"), std::nullopt); };
  auto power = [&] { e.disconnect = w.button("power", i18n::tr("sess.disconnect"), kDisconnectRed); };
  if (floating) {
    // FLT_MAX as the limit means the controls do not wrap in the floating form.
    w.others(FLT_MAX);
    w.separator();
    power();
    back();
    return e;
  }
  ImVec2 start = ImGui::GetCursorScreenPos();
  // Works from the right edge so that the room left for the other controls is known before they
  // are drawn. With the default sizes, start.x 0 and 800 available: device-list button at 762,
  // power button at 726, separator at 715, and the others wrap at 711.
  float x = start.x + ImGui::GetContentRegionAvail().x - w.right_margin - w.button_width;
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  back();
  x -= w.spacing + w.button_width;
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  power();
  float bottom = ImGui::GetItemRectMax().y;
  x -= w.spacing + w.separator_width;
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  w.separator();
  ImGui::SetCursorScreenPos(start);
  // The group turns the other controls into one item, so the rectangle read after it covers all
  // their wrapped rows.
  ImGui::BeginGroup();
  w.others(x - w.spacing);
  ImGui::EndGroup();
  bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  // The empty item makes ImGui count the moved cursor position towards the window's content.
  ImGui::Dummy(ImVec2(0, 0));
  return e;
}

void confirm_header(float area_width) {
  std::string_view name = tray::kProductName;
  float w = ui::text_size(name, 12).x;
  float left = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMin().x;
  // The area is cut at the window's content edge, so a too large `area_width` does not push the
  // name out of view.
  float right = std::min(left + area_width, ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x);
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - w), ImGui::GetCursorScreenPos().y));
  ui::label(name, 12, main::theme_palette().text_muted);
}

void requester_block(const account::ViewerIdentity& r) {
  auto p = main::theme_palette();
  ui::label(account::ViewerIdentity::display_name(r), 20, p.text);
  // Without a name the display name is the e-mail already.
  if (!r.name.empty() && !r.email.empty()) ui::label(r.email, 13, p.text);
  // The organisation's name wins over its number; number 0 without a name draws no line.
  if (!r.org_name.empty()) {
    ui::label(r.org_name, 13, p.text);
  } else if (r.org != 0) {
    ui::label(fill1(lit("Organisation {}"), std::to_string(r.org)), 13, p.text);
  }
}

bool close_button(float area_width) {
  auto p = main::theme_palette();
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ui::vec4(p.open));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ui::vec4(p.open));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(p.text));
  // An area of 500 gives an offset of 150; one narrower than 200 leaves the cursor where it is.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (area_width - 200) / 2));
  bool clicked = widgets::sized_button(lit("Schließen"), 15, ImVec2(200, 38));
  // The counts must match the five colours and two style variables pushed above, or the style
  // leaks into later widgets.
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  return clicked;
}

std::string cancelled_text(const account::ViewerIdentity& r) {
  if (!r.name.empty() || !r.email.empty()) return fill1(lit("{} hat die Anfrage zurückgezogen."), account::ViewerIdentity::display_name(r));
  return lit("Die Gegenseite hat die Anfrage zurückgezogen.");
}

void cancelled_view(const account::ViewerIdentity& r, std::string_view time_text, float area_width) {
  auto p = main::theme_palette();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (area_width - 64) / 2));
  ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the space, since the draw list calls below do not move the cursor.
  ImGui::Dummy(ImVec2(64, 64));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 c(at.x + 32, at.y + 32);
  ImU32 amber = ui::u32(kAmber);
  dl->AddCircleFilled(c, 32, ui::u32(ui::scale(kAmber, 0.16f)), 48);
  // Radius 31 with a stroke of 2 covers 30 to 32, so the ring ends flush with the disc.
  dl->AddCircle(c, 31, amber, 48, 2);
  dl->AddLine(ImVec2(c.x - 11, c.y - 11), ImVec2(c.x + 11, c.y + 11), amber, 4);
  dl->AddLine(ImVec2(c.x + 11, c.y - 11), ImVec2(c.x - 11, c.y + 11), amber, 4);
  ui::space(16);
  centred_label(lit("Fernsteuerungsanfrage abgebrochen"), 20, p.text, area_width);
  ui::space(6);
  centred_label(cancelled_text(r), 14, p.text, area_width);
  if (!time_text.empty()) {
    ui::space(2);
    centred_label(fill1(lit("um {} Uhr"), time_text), 12, p.text, area_width);
  }
  ui::space(4);
  centred_label(lit("Es wurde keine Verbindung hergestellt."), 12, p.text_muted, area_width);
}

float connecting_top_space(float available_height) {
  // 100 available gives 30, while 30 gives 9 and is raised to 12. 333 gives 99.9, which is rounded
  // to 99.90625.
  float v = std::max(0.3f * available_height, 12.0f);
  return std::round(v * 32) / 32;
}

bool connecting_screen(std::string_view partner_id, bool finished, std::string_view status_text) {
  auto p = main::theme_palette();
  ui::space(connecting_top_space(ImGui::GetContentRegionAvail().y));
  ui::label(partners::format_id(partner_id), 22, p.text);
  ui::space(10);
  if (!finished) {
    float t = float(ImGui::GetTime());
    ImVec2 a = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(16, 16));
    // The start angle grows by 6 radians a second, about one turn a second, and the arc spans 4.2
    // radians, two thirds of the circle. It moves only as new frames are drawn.
    ImGui::GetWindowDrawList()->PathArcTo(ImVec2(a.x + 8, a.y + 8), 7, t * 6, t * 6 + 4.2f, 20);
    ImGui::GetWindowDrawList()->PathStroke(ui::u32(p.accent), 0, 2);
    ui::space(6);
  }
  ui::label(status_text, 15, p.text);
  ui::space(14);
  // `finished` changes only the label; what a click leads to is up to the caller.
  return ImGui::Button(lit(finished ? "Schließen" : "Abbrechen").c_str());
}

}  // namespace pieces
