#include "ui/page_pieces.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/json_access.hpp"
#include "base/files.hpp"
#include "ui/toolkit.hpp"
#include "ui/widgets.hpp"

namespace pieces {

namespace {
std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }
std::string fill1(std::string tmpl, std::string_view arg) {
  if (auto p = tmpl.find("{}"); p != std::string::npos) tmpl.replace(p, 2, arg);
  return tmpl;
}
}  // namespace

std::string_view friends_panel_status_text(bool relay_reached, bool account_present) {
  if (!relay_reached) return i18n::tr_literal("Relay nicht erreicht");
  return account_present ? i18n::tr_literal("mit Konto – auf allen Geräten")
                         : i18n::tr_literal("ohne Konto – nur dieses Gerät");
}

void friends_panel_status(bool relay_reached, bool account_present, main::Rgba first, main::Rgba second) {
  bool first_colour = relay_reached && account_present;
  ui::label(friends_panel_status_text(relay_reached, account_present), 11, first_colour ? first : second);
}

std::string contact_label(std::string_view name, std::string_view key, std::string_view handle) {
  if (!name.empty()) return std::string(name);
  if (!key.empty()) return "k:" + std::string(key);
  if (!handle.empty()) return "@" + std::string(handle);
  return {};
}

void withdraw_button(const std::string& label,
                     const std::function<std::optional<std::string>(const std::string&)>& decline,
                     std::string& page_error) {
  if (ImGui::Button(lit("Zurücknehmen").c_str()) && decline) {
    if (auto err = decline(label)) page_error = *err;
  }
}

void no_match_label(main::Rgba colour) { ui::label(i18n::tr("dev.nohit"), 12, colour); }

void teamviewer_toolbar(bool& import_open, bool has_account, bool& list_synced) {
  if (widgets::icon_button("plus", lit("Aus TeamViewer importieren")).clicked) import_open = !import_open;
  if (has_account) {
    ImGui::SameLine();
    if (widgets::icon_button("refresh", lit("Mit dem Konto abgleichen")).clicked) list_synced = false;
  }
}

std::string org_line_text(std::string_view status_json, bool admin) {
  auto j = nlohmann::json::parse(status_json, nullptr, false);
  std::string who;
  uint64_t org = 0;
  if (j.is_object()) {
    if (auto u = j.find("user"); u != j.end() && u->is_object()) {
      who = main::json_text(*u, "name");
      if (who.empty()) who = main::json_text(*u, "email");
    }
    org = main::json_u64(j, "org");
  }
  std::string role = lit(admin ? "Admin" : "Mitglied");
  std::string tmpl = lit("Organisation Nr. {n}");
  if (auto p = tmpl.find("{n}"); p != std::string::npos) tmpl.replace(p, 3, std::to_string(org));
  return who + " \u00b7 " + role + " \u00b7 " + tmpl;
}

bool org_line(std::string_view status_json, bool admin, main::Rgba colour) {
  bool refresh = widgets::icon_button("refresh", lit("Aktualisieren")).clicked;
  ImGui::SameLine();
  ui::label(org_line_text(status_json, admin), 11.5f, colour);
  return refresh;
}

PictureResponse session_picture(ImTextureID texture, ImVec2 size) {
  PictureResponse r;
  ImVec2 a = ImGui::GetCursorScreenPos();
  r.pressed = ImGui::InvisibleButton("##picture", size);
  if (ImGui::IsItemActive()) r.pressed = true;
  ImGui::GetWindowDrawList()->AddImage(texture, a, ImVec2(a.x + size.x, a.y + size.y), ImVec2(0, 0), ImVec2(1, 1));
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  return r;
}

void waiting_text() { ImGui::TextUnformatted(i18n::tr("sess.waiting").data()); }

BarEnd session_bar_end(const std::function<void()>& other_buttons,
                       const std::function<bool(std::string_view, std::string_view)>& bar_text_button) {
  BarEnd e;
  std::string back = lit("Zurück zur Geräteliste");
  if (bar_text_button ? bar_text_button("devices", back) : ImGui::Button(back.c_str())) e.back = true;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(ui::rgb(180, 55, 60)));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  if (ImGui::Button("##disconnect", ImVec2(32, 29))) e.disconnect = true;
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", i18n::tr("sess.disconnect").data());
  widgets::paint(ImGui::GetWindowDrawList(), widgets::icon("power", 18, {255, 255, 255, 255}),
                 ImVec2(pos.x + 7, pos.y + 5.5f));
  ImGui::SameLine(0, 6);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0, 6);
  ImGui::BeginChild("##bar_more", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  if (other_buttons) other_buttons();
  ImGui::EndChild();
  return e;
}

std::string display_name(const Requester& r) {
  if (!r.name.empty()) return r.name;
  if (!r.email.empty()) return r.email;
  return lit("Unbekannter Benutzer");
}

void confirm_header() { ui::label("Brenvik Remote", 12, main::theme_palette().text_muted); }

void requester_block(const Requester& r) {
  auto p = main::theme_palette();
  ui::label(display_name(r), 20, p.text);
  if (!r.email.empty()) ui::label(r.email, 13, p.text);
  if (!r.org_name.empty()) {
    ui::label(r.org_name, 13, p.text);
  } else if (r.org != 0) {
    ui::label(fill1(lit("Organisation {}"), std::to_string(r.org)), 13, p.text);
  }
}

bool close_button() {
  auto p = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(p.text));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10.0f);
  bool clicked = ImGui::Button(lit("Schließen").c_str(), ImVec2(200, 38));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  return clicked;
}

std::string cancelled_text(const Requester& r) {
  if (!r.name.empty() || !r.email.empty()) return fill1(lit("{} hat die Anfrage zurückgezogen."), display_name(r));
  return lit("Die Gegenseite hat die Anfrage zurückgezogen.");
}

void cancelled_view(const Requester& r, std::string_view time_text) {
  auto p = main::theme_palette();
  ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(64, 64));
  ImVec2 c(a.x + 32, a.y + 32);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(c, 32, ui::u32({37, 26, 6, 41}), 48);
  ImU32 amber = ui::u32(ui::rgb(230, 160, 40));
  dl->AddCircle(c, 31, amber, 48, 2);
  dl->AddLine(ImVec2(c.x - 11, c.y - 11), ImVec2(c.x + 11, c.y + 11), amber, 4);
  dl->AddLine(ImVec2(c.x - 11, c.y + 11), ImVec2(c.x + 11, c.y - 11), amber, 4);
  ui::space(16);
  ui::label(lit("Fernsteuerungsanfrage abgebrochen"), 20, p.text);
  ui::space(6);
  ui::label(cancelled_text(r), 14, p.text);
  if (!time_text.empty()) {
    ui::space(2);
    ui::label(fill1(lit("um {} Uhr"), time_text), 12, p.text);
  }
  ui::space(4);
  ui::label(lit("Es wurde keine Verbindung hergestellt."), 12, p.text_muted);
}

float connecting_top_space(float available_height) {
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
    ImGui::GetWindowDrawList()->PathArcTo(ImVec2(a.x + 8, a.y + 8), 7, t * 6, t * 6 + 4.2f, 20);
    ImGui::GetWindowDrawList()->PathStroke(ui::u32(p.accent), 0, 2);
    ui::space(6);
  }
  ui::label(status_text, 15, p.text);
  ui::space(14);
  return ImGui::Button(lit(finished ? "Schließen" : "Abbrechen").c_str());
}

}  // namespace pieces
