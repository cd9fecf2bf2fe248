#include "ui/page_pieces.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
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

void no_match_label(main::Rgba colour) {
  std::string text(i18n::tr("dev.nohit"));
  float w = ui::text_size(text, 12).x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetContentRegionAvail().x - w) / 2));
  ui::label(text, 12, colour);
}

void teamviewer_toolbar(bool& import_open, bool has_account, bool& list_synced) {
  if (widgets::icon_button("plus", lit("Aus TeamViewer importieren")).clicked) import_open = !import_open;
  ui::note_item("tv-import");
  if (has_account) {
    ImGui::SameLine();
    if (widgets::icon_button("refresh", lit("Mit dem Konto abgleichen")).clicked) list_synced = false;
    ui::note_item("tv-sync");
  }
}

std::string org_line_text(std::string_view name, std::string_view email, bool admin, uint64_t org) {
  std::string tmpl = lit("Organisation Nr. {n}");
  if (auto p = tmpl.find("{n}"); p != std::string::npos) tmpl.replace(p, 3, std::to_string(org));
  return std::string(name.empty() ? email : name) + " \u00b7 " + lit(admin ? "Admin" : "Mitglied") + " \u00b7 " + tmpl;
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
  r.pressed = ImGui::InvisibleButton("##pic", size);
  r.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  if (ImGui::IsItemActive()) r.pressed = true;
  ImGui::GetWindowDrawList()->AddImage(texture, a, ImVec2(a.x + size.x, a.y + size.y), ImVec2(0, 0), ImVec2(1, 1));
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  return r;
}

void waiting_text() {
  std::string_view t = i18n::tr("sess.waiting");
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
}

std::string cancelled_text(const account::ViewerIdentity& r) {
  if (!r.name.empty() || !r.email.empty()) return fill1(lit("{} hat die Anfrage zurückgezogen."), account::ViewerIdentity::display_name(r));
  return lit("Die Gegenseite hat die Anfrage zurückgezogen.");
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
