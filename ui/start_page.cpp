// The start page: this PC's ID and password on the left, a partner's ID and
// password with Connect on the right, and the recent partners and friends.
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/host_state.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/password_list.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "app/xfer.hpp"
#include "ui/app_frame.hpp"
#include "ui/start_page.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_start {

using app_core::App;
using namespace std::chrono_literals;

namespace {

// While this PC hosts a session, the person at it may send files to the viewer too.
void send_files_to_viewer(App& app) {
  // Without a transfer object there is nobody to send to. The picker is closed too, so it does not
  // reappear with the next session.
  auto transfers = app.shared->file_transfers.get();
  if (!transfers) {
    app.start.host_file_picker.open = false;
    return;
  }
  std::string title(i18n::tr("sess.send_file"));
  if (widgets::small_button(title).clicked) app_session::open_file_picker(app.start.host_file_picker, title);
  // Drawn on each pass, not just after the click, since the picker stays open over many frames.
  // One choice can hold several paths.
  if (auto chosen = app_session::draw_file_picker(app.start.host_file_picker)) {
    for (const auto& path : *chosen) transfers->send_file(path);
  }
}

std::string tr(std::string_view key) { return std::string(i18n::tr(key)); }

ui::FrameStyle card_style(float width) {
  auto p = main::theme_palette();
  ui::FrameStyle fs;
  fs.fill = p.panel;
  fs.stroke = p.border;
  fs.radius = 13;
  fs.margin = ui::Margin::all(10);
  fs.min_width = width - 1;  // the stroke stays inside the column
  return fs;
}

// Moves the cursor so that an item of `width` ends at the row's right edge. In screen
// coordinates: inside a card's group SameLine(x) would add the group's offset to x.
void align_right(float width) {
  // The right edge is taken before SameLine, while the cursor stands at the start of a new line
  // and the free width reaches to the edge.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The max keeps the item from sliding over what the row already holds. With the cursor at 100
  // and the edge at 300, a width of 80 starts at 220, while a width of 250 starts at 100 and runs
  // past the edge.
  ImGui::SetCursorScreenPos(ImVec2(std::max(at.x, right - width), at.y));
}

// The label cut with "…" to `max_width`, so that a long name leaves the row's end in the card.
std::string fitted_label(std::string_view label, float size, float max_width) {
  if (ui::text_size(label, size).x <= max_width) return std::string(label);
  // Cut by code points and not by bytes, so a letter of several bytes is not split. One is dropped
  // at a time and the rest measured together with the "…"; if nothing fits, the "…" alone is
  // returned.
  auto cps = base::utf8_decode(label);
  while (!cps.empty()) {
    cps.pop_back();
    std::string t = base::utf8_encode(cps) + "…";
    if (ui::text_size(t, size).x <= max_width) return t;
  }
  return "…";
}

// The saved name, else the name the relay knows the PC by, else the grouped ID; one line:
// control characters of a stored name show as spaces.
std::string entry_label(const app_core::PartnerView& e, std::string_view relay_name = {}) {
  if (base::trim(e.name).empty()) {
    if (!base::trim(relay_name).empty()) return std::string(base::trim(relay_name));
    return partners::format_id(e.id);
  }
  std::string label(base::trim(e.name));
  // Works on single bytes without harming UTF-8, whose longer characters use bytes from 0x80 up.
  // The cast matters: as a signed char such a byte would be negative and count as below 0x20.
  // "a\nb" becomes "a b".
  for (char& c : label)
    if (uint8_t(c) < 0x20 || c == 0x7f) c = ' ';
  return label;
}

// One row of the recent or friends card; true when its connect icon was clicked. With
// `edit` the row has an edit icon before it, whose click sets *edit.
bool list_row(std::string_view icon_name, std::string_view label, bool online, const std::string& row_id,
              bool* edit = nullptr) {
  auto p = main::theme_palette();
  // The first letter of row_id tells the two cards apart, "r" for recent and "f" for friends, so
  // the same PC may stand in both. The edit item below strips that letter, so with edit the row_id
  // must not be empty.
  ImGui::PushID(row_id.c_str());
  main::Rgba muted = ui::scale(p.text_muted, 0.55f);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  std::string badge = tr(online ? "st.online" : "st.offline");
  const float badge_w = ui::text_size(badge, 11.5f).x + 20;
  // Room kept at the row's end: the badge and one or two icon buttons of 28 pixels with their
  // spacing. A badge of 50 with a spacing of 8 and an edit icon takes 50 + 2 * 36 = 122.
  const float ends = badge_w + (28 + spacing) * (edit ? 2 : 1);
  // What is left for the label after the 15-pixel icon, the spacing on both sides of the label and
  // the reserved end. It can turn negative in a narrow card, which the max below catches.
  const float label_w = ImGui::GetContentRegionAvail().x - 15 - 2 * spacing - ends;
  widgets::image(widgets::icon(icon_name, 15, online ? p.green : muted));
  ImGui::SameLine();
  ui::label(fitted_label(label, 12.5f, std::max(label_w, 12.0f)), 12.5f, online ? p.text : ui::scale(p.text_muted, 0.75f));
  // Uses the same sum as the label width, so badges and buttons end at the right edge however long
  // the label is.
  align_right(ends);
  widgets::card(online, badge);
  if (edit) {
    ImGui::SameLine();
    if (widgets::icon_button("dots", tr("dev.edit")).clicked) *edit = true;
    ui::note_item("recent_edit:" + row_id.substr(1));
  }
  ImGui::SameLine();
  bool clicked = widgets::icon_button("connect", tr("dev.connect")).clicked;
  ImGui::PopID();
  return clicked;
}

void left_column(App& app, float width) {
  auto p = main::theme_palette();
  widgets::section_heading(i18n::tr("start.share"));
  std::string own = app.shared->host_id.get();
  {
    ui::FrameScope card(card_style(width));
    widgets::small_label(i18n::tr("start.your_id"));
    std::string shown = own_id_text(own);
    ui::label(shown, 26, p.text);
    ui::note_item("own_id:" + shown);
    // Without an ID there is nothing to copy; own_id_text still fills the line with dashes.
    if (!own.empty()) {
      align_right(28);
      if (widgets::icon_button("copy", tr("start.copy")).clicked) {
        if (app.services().set_clipboard) app.services().set_clipboard(partners::format_id(own));
        app.status = tr("start.copy");
      }
    }
    ui::space(8);
    widgets::small_label(i18n::tr("start.password"));
    std::string pw = app.shared->password.get();
    // Has to run before pw_text is built, so a password whose time is up is already masked in this
    // frame.
    password_auto_hide(app);
    std::string pw_text = app.start.password_shown ? pw : main::password_mask(pw);
    ui::label(pw_text, 20, p.text, ui::Family::Monospace);
    ui::note_item(app.start.password_shown ? std::string("own_password:shown") : "own_password:" + pw_text);
    float bw = 28 + ImGui::GetStyle().ItemSpacing.x;
    // Three icon buttons follow in this row, each counted as 28 pixels and one spacing. A fourth
    // needs the factor raised, or it runs past the edge.
    align_right(bw * 3);
    if (widgets::icon_button("copy", tr("start.copy")).clicked) {
      // Copies the real password, also while the mask is shown.
      if (app.services().set_clipboard) app.services().set_clipboard(pw);
    }
    ImGui::SameLine();
    if (widgets::icon_button("eye", tr(app.start.password_shown ? "set.pw_hide" : "set.pw_show")).clicked) {
      app.start.password_shown = !app.start.password_shown;
      if (app.start.password_shown) {
        app.start.password_shown_at = app.now();
      } else {
        app.start.password_shown_at.reset();
      }
    }
    ImGui::SameLine();
    if (widgets::icon_button("refresh", tr("start.new_pw")).clicked) {
      app.host.password_overwrite = app_core::PasswordOverwrite{};
    }
    ui::wrapped_label(i18n::tr("start.pw_random"), 11, p.text_muted);
    ui::space(8);
    ImVec2 a = ImGui::GetCursorScreenPos();
    // The card has a margin of 10 on each side, so a line of width - 20 ends at the inner edge:
    // 280 pixels in a column of 300.
    ImGui::GetWindowDrawList()->AddLine(a, ImVec2(a.x + width - 20, a.y), ui::u32(p.border), 1);
    ui::space(1);
    ui::space(6);
    // Lit when this PC has an ID and the relay state is 1; either one alone is not enough.
    widgets::paint_radio_dot(!own.empty() && app.shared->relay_state.load() == 1);
    ImGui::SameLine();
    // The host's first texts are written before any window knows its language.
    const std::string status(i18n::tr_literal(app.shared->status.get()));
    ui::label(status, 12, p.text_muted);
    ui::note_item("host-status:" + status);
    const std::string session(i18n::tr_literal(app.shared->session_status.get()));
    // The idle text can come in the current language or as the fixed kNoSession text. Both are
    // left out, as is an empty one, so the line appears when there is something to report.
    if (!session.empty() && session != i18n::tr("start.nosession") &&
        session != i18n::tr_literal(app_core::kNoSession)) {
      ui::label(session, 12, p.text_muted);
      ui::note_item("host-session:" + session);
    }
    send_files_to_viewer(app);
  }
  ui::note_item("card:share");
}

void right_column(App& app, float width) {
  auto p = main::theme_palette();
  auto& s = app.services();
  // The loop runs but nothing is live yet. This switches the connect button off, shows the
  // viewer's status text and holds back the retry button.
  bool connecting = app.shared->live.load() == 0 && app.shared->loop_running.load() != 0;
  // An unset hook gives an empty list, which leaves out both the combo box and the recent card.
  std::vector<app_core::PartnerView> live = s.live_partners ? s.live_partners() : std::vector<app_core::PartnerView>{};
  widgets::section_heading(i18n::tr("start.control"));
  {
    ui::FrameScope card(card_style(width));
    widgets::small_label(i18n::tr("start.partner"));
    {
      ui::label("", 1, p.text);  // keeps the row's baseline for the larger field text
      ImGui::SetNextItemWidth(190);
      ImGui::InputText("##partner", &app.start.partner_id_input);
      ui::note_item("field:partner");
    }
    if (!live.empty()) {
      ImGui::SameLine();
      ImGui::SetNextItemWidth(86);
      bool combo_open = ImGui::BeginCombo("##recent", i18n::tr("start.recent_short").data());
      ui::note_item("combo:recent");
      if (combo_open) {
        for (size_t i = 0; i < live.size() && i < 8; ++i) {
          ImGui::PushID(int(i));
          bool picked = ui::plain_selectable(entry_label(live[i]));
          ui::note_item("recent_pick:" + live[i].id);
          if (picked) {
            app.start.partner_id_input = live[i].id;
            // The password field is overwritten with each pick, and emptied if none is saved, so
            // the password of the partner picked before does not stay beside the new ID.
            auto saved = s.saved_password ? s.saved_password(live[i].id) : std::nullopt;
            app.start.password_input = saved.value_or("");
          }
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
    }
    ui::space(6);
    widgets::small_label(i18n::tr("start.password"));
    ImGui::SetNextItemWidth(190);
    ImGui::InputTextWithHint("##pw", i18n::tr("start.pw_hint").data(), &app.start.password_input,
                             ImGuiInputTextFlags_Password);
    ui::note_item("field:password");
    ui::space(6);
    if (widgets::wide_button(i18n::tr("start.connect"), !connecting).clicked) app.connect();
    auto last_error = app.shared->last_error.get();
    bool error_flag = last_error.has_value();
    if (error_flag || connecting) {
      // An error goes before the status text; the status is shown when there is no error and a
      // connection is being made.
      std::string text = last_error.value_or(app.shared->viewer_status.get());
      if (!text.empty()) {
        ui::space(6);
        ui::wrapped_label(text, 12, error_flag ? ui::rgb(230, 110, 90) : p.text_muted);
      }
      if (error_flag && !connecting && widgets::small_button(i18n::tr("viewer.retry")).clicked) app.connect();
    }
    ui::space(6);
    widgets::check_box(app.start.remember_password, i18n::tr("start.remember"));
    ImGui::SameLine(0, 16);
    // A copy of the shared mode, which the check box flips; set_game_mode then applies the new
    // value.
    bool game = app.shared->session_mode.load() == 1;
    if (widgets::check_box(game, i18n::tr("start.game")).changed) app.set_game_mode(game);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", i18n::tr("start.game_tip").data());
  }
  ui::note_item("card:control");
  // The presence watch follows the partners shown here, from the first frame on.
  {
    std::vector<std::string> shown;
    for (size_t i = 0; i < live.size() && i < 4; ++i) shown.push_back(live[i].id);
    // The mutex guards the lookup list and the states. The list is replaced just when it differs,
    // so an unchanged page leaves it alone, and an empty live list clears it.
    std::lock_guard lk(app.partners.presence->mu);
    if (app.partners.presence->lookup != shown) app.partners.presence->lookup = std::move(shown);
  }
  // Clicks are noted while the cards are drawn and carried out at the end, so the page does not
  // change halfway through. A chosen partner goes before opening the friends page.
  std::optional<std::string> chosen;
  if (!live.empty()) {
    ui::space(8);
    widgets::section_heading(i18n::tr("start.recent"));
    ui::FrameScope card(card_style(width));
    std::unordered_map<std::string, app_core::PresenceState> states;
    {
      std::lock_guard lk(app.partners.presence->mu);
      // Copied under the lock so that drawing the rows does not hold the mutex.
      states = app.partners.presence->states;
    }
    for (size_t i = 0; i < live.size() && i < 4; ++i) {
      auto it = states.find(live[i].id);
      // A partner without an entry gets a default state; its empty or missing relay name then lets
      // entry_label fall back to the grouped ID.
      const app_core::PresenceState st = it != states.end() ? it->second : app_core::PresenceState{};
      std::string label = entry_label(live[i], st.name);
      bool edit = false;
      if (list_row(widgets::device_icon(label), label, st.online, "r" + live[i].id, &edit)) chosen = live[i].id;
      if (edit && s.partner_form) app.partners.edit = s.partner_form(live[i].id);
      ui::note_item("recent:" + live[i].id);
      ui::note_item("recent_label:" + live[i].id + ":" + label + (st.online ? ":online" : ""));
    }
  }
  if (!live.empty()) ui::note_item("card:recent");
  bool to_friends = false;
  if (s.friends_present && s.friends_present(app)) {
    auto friends = s.sorted_friends ? s.sorted_friends(app) : std::vector<app_core::FriendView>{};
    size_t requests = s.incoming_requests ? s.incoming_requests(app) : 0;
    ui::space(8);
    widgets::section_heading(i18n::tr("nav.friends"));
    ui::FrameScope card(card_style(width));
    if (requests > 0) {
      ImVec2 a = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(a.x + 4, a.y + 9), 4, ui::u32(ui::rgb(239, 68, 68)));
      // The dot is painted straight into the draw list and takes no room in the layout. The dummy
      // reserves its 8 pixels, twice the radius of 4, so the link starts beside it.
      ImGui::Dummy(ImVec2(8, 0));
      ImGui::SameLine(0, 12);
      std::string t(i18n::tr("friends.pending"));
      // Puts the count in place of the first "{}"; a translation without one is shown unchanged.
      if (auto pos = t.find("{}"); pos != std::string::npos) t.replace(pos, 2, std::to_string(requests));
      if (ui::text_link(t, 12.5f, p.accent)) to_friends = true;
      ui::note_item("friends:pending");
    }
    if (friends.empty()) {
      ui::label(i18n::tr("friends.none"), 12, p.text_muted);
    } else {
      for (size_t i = 0; i < friends.size() && i < 4; ++i) {
        if (list_row("friends", friends[i].label, friends[i].online, "f" + friends[i].id)) chosen = friends[i].id;
        ui::note_item("friend:" + friends[i].id);
      }
    }
    ui::space(4);
    if (ui::text_link(i18n::tr("friends.open"), 12, p.accent)) to_friends = true;
    ui::note_item("friends:open");
  }
  if (s.friends_present && s.friends_present(app)) ui::note_item("card:friends");
  if (chosen) {
    // Reached after the cards are closed, with an ID from either the recent partners or the
    // friends.
    app.connect_to_id(*chosen);
  } else if (to_friends) {
    app.page = app_core::kPageFriends;
  }
}

}  // namespace

std::string own_id_text(std::string_view own_id) {
  // Up to eight characters, the empty ID included, give three dashes; from nine on the ID is shown
  // in groups.
  if (own_id.size() <= 8) return "\u2013 \u2013 \u2013";
  return partners::format_id(own_id);
}

void password_auto_hide(App& app) {
  auto& st = app.start;
  if (!st.password_shown) return;
  // Shown without a time is treated as run out. Code that sets password_shown therefore has to set
  // password_shown_at with it.
  if (!st.password_shown_at) {
    st.password_shown = false;
  } else if (app.now() - *st.password_shown_at < 10s) {
    // Asks for another frame so the limit is noticed without any input. Checked at 9.8 seconds,
    // the password is still shown and is hidden about half a second later.
    app.request_repaint_after(500ms);
  } else {
    st.password_shown = false;
    st.password_shown_at.reset();
  }
}

void start_page(App& app) {
  float avail = ImGui::GetContentRegionAvail().x;
  float gap = ImGui::GetStyle().ItemSpacing.x;
  // Two equal columns with one gap between them: 1008 pixels with a gap of 8 give 500 each.
  float col = (avail - gap) / 2;
  ImGui::BeginGroup();
  ImGui::PushID("left");
  ImGui::BeginChild("##startleft", ImVec2(col, 0), false, ImGuiWindowFlags_NoBackground);
  // The width is asked for again inside the child window, where a scroll bar can leave less than
  // col.
  left_column(app, ImGui::GetContentRegionAvail().x);
  ImGui::EndChild();
  ui::note_item("column:left");
  ImGui::PopID();
  ImGui::EndGroup();
  ImGui::SameLine(0, gap);
  ImGui::BeginChild("##startright", ImVec2(col, 0), false, ImGuiWindowFlags_NoBackground);
  right_column(app, ImGui::GetContentRegionAvail().x);
  ImGui::EndChild();
  ui::note_item("column:right");
}

}  // namespace app_start
