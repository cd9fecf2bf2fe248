/*
 * Draws the TeamViewer tab: header, import box and a searchable tree of devices grouped into
 * sections. teamviewer_tab first takes in a waiting result, then filters the visible entries by
 * the folded search text and hands them to entry_tree, which draws one entry_row per device. Rows
 * do not connect or change the list themselves; they note wishes in a MenuRequests, which is
 * carried out after the tree is drawn. The list and the selection live in list.panel, the open or
 * closed state of sections in ImGui's window storage.
 */
#include "ui/org_teamviewer.hpp"

#include "ui/page_pieces.hpp"

#include <imgui.h>

#include <limits>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/time_text.hpp"
#include "base/utf8.hpp"
#include "contacts/friends_store.hpp"
#include "contacts/partners/teamviewer_tasks.hpp"
#include "ui/teamviewer_menu.hpp"
#include "contacts/partners/teamviewer_launch.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_teamviewer {

namespace {

constexpr main::Rgba kAmber{224, 155, 43, 255};

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

// A name of blanks alone would leave an invisible row, so the ID stands in for it.
std::string display_name(const Entry& e) { return blank(e.name) ? e.id : e.name; }

main::Rgba dimmed(main::Rgba c) {
  // Scales to 55 percent, with 0.5 added for rounding: 155 gives 85. Alpha is scaled too, from 255
  // to 140.
  auto f = [](uint8_t v) { return uint8_t(std::min(255.0, std::max(0.0, double(v) * 0.55 + 0.5))); };
  return {f(c[0]), f(c[1]), f(c[2]), f(c[3])};
}

void entry_row(const Entry& e, std::optional<std::string>& selected, teamviewer::MenuRequests& req) {
  auto p = main::theme_palette();
  const std::string shown = display_name(e);
  // online is optional, and just an explicit false dims the icon; an unknown state is drawn green
  // like an online one.
  widgets::image(widgets::icon(widgets::device_icon(shown), 15, e.online == false ? dimmed(p.text_muted) : p.green));
  ImGui::SameLine();
  ImGui::PushFont(ui::font_for(ui::Family::Proportional, 12.5f));
  ImVec2 size = ImGui::CalcTextSize(shown.c_str());
  // The item is as wide as the name, which leaves the rest of the line to the other controls.
  // AllowDoubleClick makes the second click count as well; without it the double-click test below
  // would not be reached.
  bool clicked = ImGui::Selectable((shown + "##name").c_str(), false, ImGuiSelectableFlags_AllowDoubleClick, size);
  ImGui::PopFont();
  ui::note_item("tv-name:" + e.id);
  // The "%s" keeps percent signs in a note from being read as format codes.
  if (!e.note.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", e.note.c_str());
  if (clicked) {
    selected = e.id;
    if (ImGui::IsMouseDoubleClicked(0)) req.connect = teamviewer::ConnectRequest{e.id, false};
  }
  // The right-hand part, laid out from the right edge.
  const std::string id_text = setup::group_id_digits(e.id);
  const std::string connect = lit("Verbinden");
  // Estimated width of the right-hand part: the measured texts plus fixed room for buttons and
  // gaps. It must be adjusted when a control is added there.
  float w = ui::text_size(id_text, 12).x + ui::text_size(connect, 11.5f).x + 90;
  if (e.online) w += ui::text_size(i18n::tr(*e.online ? "st.online" : "st.offline"), 11.5f).x + 30;
  float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  // The cursor is moved to the right but not back, so a long name pushes the controls along
  // instead of being covered by them.
  if (ImGui::GetCursorPosX() < right - w) ImGui::SetCursorPosX(right - w);
  ui::label(id_text, 12, p.text_muted);
  if (e.online) {
    ImGui::SameLine(0, 8);
    auto pill = widgets::card(*e.online, i18n::tr(*e.online ? "st.online" : "st.offline"));
    if (pill.hovered) {
      // seen is in seconds. Values too large to multiply by 1000 are set to the maximum, since the
      // product would wrap to a wrong, smaller time.
      uint64_t ms = e.seen > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                          : e.seen * 1000;
      ImGui::SetTooltip("%s", i18n::tr_fmt("Stand des letzten Imports ({})", main::relative_time_text(ms)).c_str());
    }
  }
  ImGui::SameLine(0, 6);
  if (widgets::small_button(connect).clicked) req.connect = teamviewer::ConnectRequest{e.id, false};
  ui::note_item("tv-connect:" + e.id);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", lit("Startet TeamViewer auf diesem PC und verbindet mit dieser ID").c_str());
  ImGui::SameLine(0, 4);
  if (widgets::icon_button("dots", "").clicked) ImGui::OpenPopup("##menu");
  ui::note_item("tv-row-menu:" + e.id);
  // "##menu" is unique because entry_tree has pushed the entry's ID; OpenPopup and BeginPopup must
  // stay in that same ID scope.
  if (ImGui::BeginPopup("##menu")) {
    teamviewer::entry_menu(e.id, req);
    ImGui::EndPopup();
  }
}

}  // namespace

std::string name_match_key(std::string_view text) {
  std::string out;
  // "Kasse-01 Nord" becomes "kasse01nord", so a search for "kasse 01" (folded to "kasse01") finds
  // it.
  for (char32_t cp : base::utf8_decode(friends::lower_case(text))) {
    if (base::is_unicode_space(cp) || cp == '-' || cp == '.' || cp == '_') continue;
    base::utf8_append(out, cp);
  }
  return out;
}

// folded must already have passed through name_match_key, because it is compared as it is. Each
// field is searched separately, so a match cannot span name and group.
bool entry_matches(std::string_view folded, const Entry& e) {
  // A search made up of blanks, dashes, dots or underscores folds to nothing and therefore matches
  // everything too.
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
    // Labels are compared exactly, so "Kasse" and "kasse" are two sections, and a group actually
    // called "Ohne Gruppe" joins the entries without one. Groups A, blank, A give A with two
    // entries and then "Ohne Gruppe" with one.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.first == label; });
    if (it == out.end()) out.push_back({label, {e}});
    else it->second.push_back(e);
  }
  return out;
}

void entry_tree(const std::vector<Entry>& shown, std::optional<std::string>& selected, teamviewer::MenuRequests& req) {
  auto p = main::theme_palette();
  auto secs = sections(shown);
  if (secs.empty()) {
    ui::space(8);
    pieces::no_match_label(p.text_muted);
    ui::space(8);
    return;
  }
  ImGuiStorage* memory = ImGui::GetStateStorage();
  for (const auto& [label, entries] : secs) {
    ImGui::PushID(label.c_str());
    ImGuiID key = ImGui::GetID("##expanded");
    // A section without a stored state starts open. The key depends on the label, so a renamed
    // group starts open again.
    bool expanded = memory->GetBool(key, true);
    // The number counts the entries left after the search, not the whole group.
    const std::string text = label + "  " + std::to_string(entries.size());
    // Position and width are read before the button moves the cursor; icon and text are then
    // painted over the button.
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
    // AddText takes a size in pixels, so the global font scale is applied by hand. At scale 1 the
    // text starts 6 pixels down in the 24 pixel bar.
    float px = 12 * ImGui::GetIO().FontGlobalScale;
    dl->AddText(f, px, ImVec2(at.x + 26, at.y + (24 - px) / 2), ui::u32(p.text), text.c_str());
    if (click) memory->SetBool(key, !expanded);  // shows from the next frame on
    if (expanded) {
      for (const Entry& e : entries) {
        ImGui::PushID(e.id.c_str());
        ui::FrameStyle fs;
        // The fill is chosen before entry_row handles the click, so a newly selected row is
        // highlighted from the next frame on.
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

void teamviewer_tab(WindowList& list, const TabHooks& h) {
  auto p = main::theme_palette();
  auto& tv = list.panel;
  // Comes before tv.entries is read, so that a finished import or sync already shows in this
  // frame.
  if (auto out = teamviewer::take_result(tv)) teamviewer::apply_result(tv, std::move(*out), h.now_s);
  teamviewer::start_account_exchange(tv, h.relay_url, h.token, list.run);
  auto visible = teamviewer::visible_entries(teamviewer::TeamViewerList{tv.entries});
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
  // Aligns the toolbar to the right, with more room when there is a token. The max keeps it from
  // sliding over the count in a narrow window.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - (h.token ? 64.0f : 30.0f)));
  pieces::teamviewer_toolbar(tv.import_open, static_cast<bool>(h.token), tv.account_synced);
  ui::space(4);
  bool installed = h.teamviewer_installed ? h.teamviewer_installed() : teamviewer::find_exe().has_value();
  // Just a notice: the list stays usable for searching and editing without TeamViewer.
  if (!installed) {
    ui::wrapped_label(lit("TeamViewer ist auf diesem Computer nicht installiert - ohne TeamViewer lässt sich hier "
                          "niemand verbinden."),
                      11.5f, kAmber);
    ui::space(4);
  }
  if (!tv.message.empty()) {
    ui::wrapped_label(tv.message, 11.5f, p.text_muted);
    ui::space(4);
  }
  // An empty list shows the import box even when it is closed. The test uses visible, not shown,
  // so a search without a match reaches entry_tree and its no-match label.
  if (tv.import_open || visible.empty()) {
    {
      ui::FrameStyle fs;
      fs.fill = p.panel;
      fs.stroke = p.border;
      fs.margin = ui::Margin::all(10);
      fs.radius = 13;
      fs.min_width = ImGui::GetContentRegionAvail().x - 20;
      ui::FrameScope frame(fs);
      import_panel(list);
    }
    ui::space(6);
    // Leaving here skips act_on_requests, which loses nothing, as no row was drawn that could have
    // asked for something.
    if (visible.empty()) return;
  }
  teamviewer::MenuRequests req;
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
  // Runs after the tree, so an action that changes the list or the selection cannot disturb rows
  // still being drawn.
  teamviewer::act_on_requests(tv, req, h.actions, h.now_s);
}

}  // namespace app_teamviewer
