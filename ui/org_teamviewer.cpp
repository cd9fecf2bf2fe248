#include "ui/org_teamviewer.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <limits>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/time_text.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "contacts/friends_store.hpp"
#include "contacts/partners/teamviewer_import.hpp"
#include "contacts/partners/teamviewer_launch.hpp"
#include "ui/toolkit.hpp"
#include "ui/widgets.hpp"

namespace app_teamviewer {

namespace {

constexpr main::Rgba kAmber{224, 155, 43, 255};

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

std::string display_name(const Entry& e) { return blank(e.name) ? e.id : e.name; }

main::Rgba dimmed(main::Rgba c) {
  auto f = [](uint8_t v) { return uint8_t(std::min(255.0, std::max(0.0, double(v) * 0.55 + 0.5))); };
  return {f(c[0]), f(c[1]), f(c[2]), f(c[3])};
}

void entry_menu(const Entry& e, TreeRequests& req) {
  if (ImGui::MenuItem(lit("Mit TeamViewer verbinden").c_str())) req.connect = {e.id, 0};
  if (ImGui::MenuItem(lit("Dateiübertragung (TeamViewer)").c_str())) req.connect = {e.id, 1};
  if (ImGui::MenuItem(lit("ID kopieren").c_str())) req.copy = e.id;
  if (ImGui::MenuItem(lit("Aus der Liste entfernen").c_str())) req.remove = e.id;
}

void entry_row(const Entry& e, std::optional<std::string>& selected, TreeRequests& req) {
  auto p = main::theme_palette();
  const std::string shown = display_name(e);
  widgets::image(widgets::icon(widgets::device_icon(shown), 15, e.online == false ? dimmed(p.text_muted) : p.green));
  ImGui::SameLine();
  ImGui::PushFont(ui::font_for(ui::Family::Proportional, 12.5f));
  ImVec2 size = ImGui::CalcTextSize(shown.c_str());
  bool clicked = ImGui::Selectable((shown + "##name").c_str(), false, ImGuiSelectableFlags_AllowDoubleClick, size);
  ImGui::PopFont();
  ui::note_item("tv-name:" + e.id);
  if (!e.note.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", e.note.c_str());
  if (clicked) {
    selected = e.id;
    if (ImGui::IsMouseDoubleClicked(0)) req.connect = {e.id, 0};
  }
  // The right-hand part, laid out from the right edge.
  const std::string id_text = setup::group_id_digits(e.id);
  const std::string connect = lit("Verbinden");
  float w = ui::text_size(id_text, 12).x + ui::text_size(connect, 11.5f).x + 90;
  if (e.online) w += ui::text_size(i18n::tr(*e.online ? "st.online" : "st.offline"), 11.5f).x + 30;
  float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  if (ImGui::GetCursorPosX() < right - w) ImGui::SetCursorPosX(right - w);
  ui::label(id_text, 12, p.text_muted);
  if (e.online) {
    ImGui::SameLine(0, 8);
    auto pill = widgets::card(*e.online, i18n::tr(*e.online ? "st.online" : "st.offline"));
    if (pill.hovered) {
      uint64_t ms = e.seen > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                          : e.seen * 1000;
      ImGui::SetTooltip("%s", i18n::tr_fmt("Stand des letzten Imports ({})", main::relative_time_text(ms)).c_str());
    }
  }
  ImGui::SameLine(0, 6);
  if (widgets::small_button(connect).clicked) req.connect = {e.id, 0};
  ui::note_item("tv-connect:" + e.id);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", lit("Startet TeamViewer auf diesem PC und verbindet mit dieser ID").c_str());
  ImGui::SameLine(0, 4);
  if (widgets::icon_button("dots", "").clicked) ImGui::OpenPopup("##menu");
  ui::note_item("tv-menu:" + e.id);
  if (ImGui::BeginPopup("##menu")) {
    entry_menu(e, req);
    ImGui::EndPopup();
  }
}

}  // namespace

std::string name_match_key(std::string_view text) {
  std::string out;
  for (char32_t cp : base::utf8_decode(friends::lower_case(text))) {
    if (base::is_unicode_space(cp) || cp == '-' || cp == '.' || cp == '_') continue;
    base::utf8_append(out, cp);
  }
  return out;
}

bool entry_matches(std::string_view folded, const Entry& e) {
  if (folded.empty()) return true;
  for (const std::string* t : {&e.name, &e.group, &e.note})
    if (name_match_key(*t).find(folded) != std::string::npos) return true;
  std::string id;
  for (char c : e.id)
    if (c != ' ') id += c;
  return id.find(folded) != std::string::npos;
}

std::vector<std::pair<std::string, std::vector<Entry>>> sections(const std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, std::vector<Entry>>> out;
  for (const Entry& e : entries) {
    std::string label = blank(e.group) ? lit("Ohne Gruppe") : e.group;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.first == label; });
    if (it == out.end()) out.push_back({label, {e}});
    else it->second.push_back(e);
  }
  return out;
}

void entry_tree(const std::vector<Entry>& shown, std::optional<std::string>& selected, TreeRequests& req) {
  auto p = main::theme_palette();
  auto secs = sections(shown);
  if (secs.empty()) {
    ui::space(8);
    std::string text(i18n::tr("dev.nohit"));
    float w = ui::text_size(text, 12.5f).x;
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetContentRegionAvail().x - w) / 2));
    ui::label(text, 12.5f, p.text_muted);
    ui::space(8);
    return;
  }
  ImGuiStorage* memory = ImGui::GetStateStorage();
  for (const auto& [label, entries] : secs) {
    ImGui::PushID(label.c_str());
    ImGuiID key = ImGui::GetID("##expanded");
    bool expanded = memory->GetBool(key, true);
    const std::string text = label + "  " + std::to_string(entries.size());
    ImVec2 at = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(p.faint));
    bool click = ImGui::Button("##section", ImVec2(width, 24));
    ImGui::PopStyleColor();
    ui::note_item("tv-section:" + label);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    widgets::paint(dl, widgets::icon(expanded ? "chevron-down" : "chevron-right", 12, p.text_muted),
                   ImVec2(at.x + 8, at.y + 6));
    ImFont* f = ui::font_for(ui::Family::Proportional, 12);
    float px = 12 * ImGui::GetIO().FontGlobalScale;
    dl->AddText(f, px, ImVec2(at.x + 26, at.y + (24 - px) / 2), ui::u32(p.text), text.c_str());
    if (click) memory->SetBool(key, !expanded);  // shows from the next frame on
    if (expanded) {
      for (const Entry& e : entries) {
        ImGui::PushID(e.id.c_str());
        ui::FrameStyle fs;
        if (selected == e.id) fs.fill = p.open;
        fs.margin = ui::Margin{10, 10, 3, 3};
        fs.min_width = width - 20;
        {
          ui::FrameScope frame(fs);
          entry_row(e, selected, req);
        }
        ImGui::PopID();
      }
    }
    ImGui::PopID();
  }
}

void apply_outcome(app_org::TvState& tv, app_org::TvOutcome outcome, uint64_t now_s) {
  if (auto* im = std::get_if<app_org::TvOutcomeImported>(&outcome)) {
    size_t rows = im->rows.size();
    auto counts = teamviewer::merge_entries(tv.list, std::move(im->rows), now_s);
    tv.status = i18n::tr_fmt("{} Geräte von TeamViewer: {} neu, {} geändert.", rows, counts.added, counts.changed);
    tv.import_open = false;
    tv.synced = false;
  } else if (auto* s = std::get_if<app_org::TvOutcomeSynced>(&outcome)) {
    for (auto& in : s->entries) {
      if (!teamviewer::parse_id(in.id)) continue;
      auto it = std::find_if(tv.list.entries.begin(), tv.list.entries.end(), [&](const Entry& e) { return e.id == in.id; });
      if (it == tv.list.entries.end()) tv.list.entries.push_back(std::move(in));
      else if (in.at >= it->at) *it = std::move(in);
    }
    teamviewer::save_list(tv.list);
  } else if (std::holds_alternative<app_org::TvOutcomeNotSignedIn>(outcome)) {
    tv.status = lit("Nicht angemeldet - die Liste bleibt nur auf diesem PC.");
  } else {
    tv.status = std::get<app_org::TvOutcomeFailed>(outcome).text;
  }
}

app_org::Json sync_body(const teamviewer::TeamViewerList& list) {
  return app_org::Json::parse(teamviewer::list_text(list), nullptr, false);
}

void handle_requests(app_org::PageState& page, const TabHooks& h, const TreeRequests& req) {
  auto& tv = page.tv;
  if (req.connect) {
    const auto& [id, mode] = *req.connect;
    auto st = page.launch_teamviewer ? page.launch_teamviewer(id, mode == 1) : teamviewer::launch(id, mode == 1);
    if (!st) {
      tv.status = st.error().text();
    } else {
      std::string who = id;
      for (const Entry& e : tv.list.entries)
        if (e.id == id && !e.deleted && !blank(e.name)) {
          who = e.name;
          break;
        }
      tv.status = i18n::tr_fmt("TeamViewer wird mit {} verbunden …", who);
    }
  }
  if (req.copy && h.set_clipboard) {
    h.set_clipboard(setup::group_id_digits(*req.copy));
    tv.status = lit("ID kopiert.");
  }
  if (req.remove) {
    for (Entry& e : tv.list.entries)
      if (e.id == *req.remove) {
        e.deleted = true;
        e.at = h.now_s;
        break;
      }
    if (tv.selected == *req.remove) tv.selected.reset();
    teamviewer::save_list(tv.list);
    tv.synced = false;
  }
}

void teamviewer_tab(app_org::PageState& page, const TabHooks& h) {
  auto p = main::theme_palette();
  app_org::tv_list(page);
  auto& tv = page.tv;
  if (auto out = tv.slot->exchange(std::nullopt)) apply_outcome(tv, std::move(*out), h.now_s);
  if (!tv.synced && !tv.busy->load()) {
    if (h.token.empty() || !h.sync) {
      tv.synced = true;  // nothing to sync with
    } else if (!tv.busy->exchange(true)) {
      tv.synced = true;
      if (!h.sync(h.relay_url, h.token, sync_body(tv.list), tv.busy, tv.slot)) tv.busy->store(false);
    }
  }
  auto visible = teamviewer::visible_entries(tv.list);
  const std::string folded = name_match_key(h.search);
  std::vector<Entry> shown;
  for (const auto& e : visible)
    if (entry_matches(folded, e)) shown.push_back(e);

  // Header.
  ui::label(i18n::tr_fmt("{} TeamViewer-Geräte", visible.size()), 12, p.text_muted);
  if (tv.busy->load()) {
    ImGui::SameLine();
    ui::label("…", 12, p.text_muted);
  }
  float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - (h.token.empty() ? 30.0f : 64.0f)));
  if (widgets::icon_button("plus", lit("Aus TeamViewer importieren")).clicked) tv.import_open = !tv.import_open;
  ui::note_item("tv-import");
  if (!h.token.empty()) {
    ImGui::SameLine();
    if (widgets::icon_button("refresh", lit("Mit dem Konto abgleichen")).clicked) tv.synced = false;
    ui::note_item("tv-sync");
  }
  ui::space(4);
  bool installed = h.teamviewer_installed ? h.teamviewer_installed() : teamviewer::find_exe().has_value();
  if (!installed) {
    ui::wrapped_label(lit("TeamViewer ist auf diesem Computer nicht installiert - ohne TeamViewer lässt sich hier "
                          "niemand verbinden."),
                      11.5f, kAmber);
    ui::space(4);
  }
  if (!tv.status.empty()) {
    ui::wrapped_label(tv.status, 11.5f, p.text_muted);
    ui::space(4);
  }
  if (tv.import_open || visible.empty()) {
    {
      ui::FrameStyle fs;
      fs.fill = p.panel;
      fs.stroke = p.border;
      fs.margin = ui::Margin::all(10);
      fs.radius = 13;
      fs.min_width = ImGui::GetContentRegionAvail().x - 20;
      ui::FrameScope frame(fs);
      // The import of a TeamViewer CSV export, read at once into the list.
      ImGui::SetNextItemWidth(320);
      ImGui::InputTextWithHint("##csv", lit("Pfad der CSV-Datei").c_str(), &tv.import_path);
      ImGui::SameLine();
      if (widgets::small_button(lit("CSV-Datei importieren")).clicked) {
        auto bytes = base::read_file(std::filesystem::path(std::string(base::trim_unicode(tv.import_path))), 8u << 20);
        if (!bytes) {
          tv.status = bytes.error().text();
        } else {
          auto rows = teamviewer::read_device_list(*bytes, h.now_s);
          if (rows.entries.empty()) tv.status = rows.message;
          else tv.slot->set(app_org::TvOutcomeImported{std::move(rows.entries)});
        }
      }
      ui::note_item("tv-import-csv");
    }
    ui::space(6);
    if (visible.empty()) return;
  }
  TreeRequests req;
  {
    ui::FrameStyle fs;
    fs.fill = p.panel;
    fs.stroke = p.border;
    fs.margin = ui::Margin{0, 0, 5, 5};
    fs.radius = 10;
    fs.min_width = ImGui::GetContentRegionAvail().x;
    ui::FrameScope frame(fs);
    entry_tree(shown, tv.selected, req);
  }
  ui::space(6);
  ui::wrapped_label(lit("Diese Verbindungen laufen über TeamViewer, nicht über Brenvik Remote. Das Passwort fragt "
                        "TeamViewer selbst ab."),
                    10.5f, p.text_muted);
  handle_requests(page, h, req);
}

}  // namespace app_teamviewer
