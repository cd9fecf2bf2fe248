// The settings page frame: the tab column and the cards of the chosen tab, with
// the work the frame does itself (new-device results, device lists, saving the
// appearance, the organisation query).
#include <imgui.h>

#include "account/account_sync.hpp"
#include "app/i18n.hpp"
#include "ui/account_step.hpp"
#include "ui/app_frame.hpp"
#include "ui/settings_page.hpp"
#include "ui/settings_sections.hpp"
#include "ui/teamviewer_import.hpp"
#include "net/http_api.hpp"
#include "security/device_password.hpp"
#include "ui/rollout.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_settings {

using app_core::App;

namespace {

struct Tab {
  const char* icon;
  const char* key;
};
// The position in this table is the tab's number: settings_nav stores it in settings_tab and the
// switch in settings_body picks the cards by it. A new or moved tab needs the table, the switch
// and the loop bound of 8 in settings_nav changed together.
constexpr Tab kTabs[] = {{"settings", "set.general"}, {"shield", "set.access"}, {"user", "set.account"},
                         {"laptop", "set.deploy"},    {"mic", "set.audio"},     {"palette", "set.look"},
                         {"chat", "set.feedback"},    {"eye", "set.about"}};

// Draws `body` inside a panel frame that closes when `frame` goes out of scope, so the content
// must be drawn within the call. The width is read before the frame opens, which makes the card
// fill the column however narrow its content is.
template <class F>
void card(F&& body) {
  auto p = main::theme_palette();
  ui::FrameStyle fs;
  fs.fill = p.panel;
  fs.stroke = p.border;
  fs.radius = 13;
  fs.margin = ui::Margin::all(10);
  fs.min_width = ImGui::GetContentRegionAvail().x;
  ui::FrameScope frame(fs);
  body();
}

void caption(std::string_view text) { widgets::small_label(text); }

std::string tr(std::string_view key) { return std::string(i18n::tr(key)); }

// The callbacks hold references to the App and its services, so the result must not outlive them;
// settings_body builds a new one for each frame that shows the rollout tab. Copying reports false
// when there is no clipboard hook, and a missing password hook falls back to the built-in
// generator.
app_account::RolloutServices rollout_services(App& app) {
  auto& sv = app.services();
  app_account::RolloutServices rs;
  if (sv.clock) rs.clock = sv.clock;
  rs.copy = [&sv](const std::string& text) {
    if (!sv.set_clipboard) return false;
    sv.set_clipboard(text);
    return true;
  };
  rs.start_sync = [&app] { app_account::sync_now(app, false); };
  rs.repaint_after = [&app](std::chrono::milliseconds d) { app.request_repaint_after(d); };
  rs.random_password = sv.random_password ? sv.random_password : std::function<std::string()>(app_account::random_password);
  rs.web_base = account::relay_http_base(app.shared->relay_url);
  return rs;
}

}  // namespace

// The tab column is drawn first, so a click there already decides which cards the body draws in
// the same frame. EndChild has to follow BeginChild whatever that returns, as ImGui requires.
void settings_page(App& app) {
  ImGui::BeginChild("##settings_nav", ImVec2(178, 0), false, ImGuiWindowFlags_NoBackground);
  settings_nav(app);
  ImGui::EndChild();
  ImGui::SameLine(0, 14);
  ImGui::BeginChild("##settings_body", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  settings_body(app);
  ImGui::EndChild();
}

void settings_nav(App& app) {
  auto p = main::theme_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (uint8_t i = 0; i < 8; ++i) {
    // The rows share the label "##tab", so the index on the ID stack is what keeps their buttons
    // apart.
    ImGui::PushID(i);
    ImVec2 a = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::InvisibleButton("##tab", ImVec2(166, 32));
    ui::note_item(std::string("tab:") + kTabs[i].key);
    bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    // Read before the click is applied below, so the highlight moves to a clicked tab one frame
    // later.
    bool selected = app.settings.settings_tab == i;
    ImVec2 b(a.x + 166, a.y + 32);
    if (selected) {
      dl->AddRectFilled(a, b, ui::u32(ui::scale(p.accent, 0.14f)), 7);
    } else if (hovered) {
      dl->AddRectFilled(a, b, ui::u32(p.open), 7);
    }
    main::Rgba c = selected ? p.accent : hovered ? p.text : p.text_muted;
    // Icon and text are centred on this line: a row from y 100 to 132 has its middle at 116, and
    // the icon, 16 high, starts at 108.
    float cy = (a.y + b.y) / 2;
    widgets::paint(dl, widgets::icon(kTabs[i].icon, 16, c), ImVec2(a.x + 9, cy - 8));
    std::string text = tr(kTabs[i].key);
    ImFont* f = ui::font_for(ui::Family::Proportional, 13);
    // The draw list takes an explicit pixel size, so the global font scale has to be multiplied in
    // by hand, for measuring and drawing alike.
    float px = 13 * ImGui::GetIO().FontGlobalScale;
    ImVec2 ts = f->CalcTextSizeA(px, FLT_MAX, -1, text.c_str());
    dl->AddText(f, px, ImVec2(a.x + 34, cy - ts.y / 2), ui::u32(selected ? p.text : c), text.c_str());
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked) app.settings.settings_tab = i;
    ui::space(2);
  }
}

// The lists are read on a worker, never on the window's thread; while none is listed
// they are read again, one read at a time.
void read_device_lists(App& app) {
  auto& st = app.settings;
  // A finished read is collected before the test below, so its pending mark is cleared and its
  // devices count in the same frame.
  if (auto read = st.device_lists->take()) {
    st.device_read_pending = false;
    st.input_devices = std::move(read->inputs);
    st.output_devices = std::move(read->outputs);
    st.default_input = std::move(read->default_input);
    st.default_output = std::move(read->default_output);
  }
  if (!st.input_devices.empty() || !st.output_devices.empty() || st.device_read_pending) return;
  auto& s = app.services();
  ++st.device_list_reads;
  st.device_read_pending = true;
  auto slot = st.device_lists;
  // The worker owns the slot jointly and copies the hooks, so it can finish after the page is
  // gone. The weak pointer keeps it from holding the shared state alive just for a repaint.
  auto body = [slot, in = s.input_device_names, out = s.output_device_names, din = s.default_input_name,
               dout = s.default_output_name, weak = std::weak_ptr<app_core::AppShared>(app.shared)] {
    auto name_or_dash = [](std::optional<std::string> n) { return n && !n->empty() ? *n : std::string("-"); };
    app_core::SettingsPageState::DeviceListsRead r;
    r.inputs = in ? in() : std::vector<std::string>{};
    r.outputs = out ? out() : std::vector<std::string>{};
    r.default_input = name_or_dash(din ? din() : std::nullopt);
    r.default_output = name_or_dash(dout ? dout() : std::nullopt);
    slot->put(std::move(r));
    // The result is already in the slot when the repaint is requested, so the frame this causes
    // can take it; without the request it would wait for the next input.
    if (auto shared = weak.lock())
      if (auto h = shared->ui_context.get(); h && h->request_repaint) h->request_repaint();
  };
  // With no thread started, nothing would ever fill the slot; clearing the mark lets the next
  // frame try again.
  if (!s.spawn || !s.spawn("audio-devices", body)) st.device_read_pending = false;
}

void start_org_query(App& app) {
  auto& st = app.settings;
  if (st.org_status_requested) return;
  // Set before the start, because this runs on each frame of the general tab and would otherwise
  // send a query every time. A missing fetch hook still fills the slot, with a failure, so the
  // page is not left waiting.
  st.org_status_requested = true;
  auto& s = app.services();
  auto slot = st.org_status;
  auto fetch = s.fetch_org_status;
  std::string relay = app.shared->relay_url;
  bool started = s.spawn && s.spawn("org-status", [slot, fetch, relay] {
    slot->put(fetch ? fetch(relay) : base::Result<app_core::OrgStatus>(base::fail("no relay API")));
  });
  // Without a thread the query is reported as failed; the refresh button tries again.
  if (!started) st.org_status->put(base::fail(std::string(i18n::tr_literal("Abfrage konnte nicht gestartet werden"))));
}

void settings_body(App& app) {
  auto& st = app.settings;
  auto p = main::theme_palette();
  // Taken before the switch, so an answer that arrives while another tab is open is kept as well.
  if (auto org = st.org_status->take()) st.org_status_value = std::move(*org);
  switch (st.settings_tab) {
    case 0:
      card([&] { general_section(app); });
      ui::space(10);
      caption(i18n::tr("set.install"));
      card([&] { install_section(app); });
      ui::space(10);
      start_org_query(app);
      caption(i18n::tr_literal("Organisation und Zustimmung"));
      card([&] { org_consent_section(app); });
      break;
    case 1:
      card([&] { access_section(app); });
      ui::space(10);
      caption(i18n::tr("set.devpw"));
      card([&] { device_password_section(app); });
      ui::space(10);
      caption(i18n::tr("set.pw_perm"));
      card([&] { extra_passwords_section(app); });
      break;
    case 2:
      caption(i18n::tr("acc.title"));
      card([&] { account_card(app); });
      if (!app.account.state->account_status.empty()) {
        ui::space(8);
        ui::label(app.account.state->account_status, 12, p.accent);
      }
      ui::space(10);
      caption(i18n::tr("acc.privacy_head"));
      card([&] { privacy_note(app); });
      ui::space(10);
      caption("TeamViewer");
      card([&] { app_teamviewer::import_panel(app); });
      break;
    case 3: {
      // Made when the tab is first shown and then kept with the account, so the form's generated
      // password and its entries survive later frames and tab changes.
      if (!app.account.deploy) {
        auto& sv = app.services();
        app.account.deploy = std::make_shared<app_account::DeployState>(app_account::make_deploy_state(
            sv.random_password ? sv.random_password() : app_account::random_password(), app.now()));
      }
      app_account::RolloutServices rs = rollout_services(app);
      app_account::DeployState& dep = *app.account.deploy;
      // Runs before the token test, so a finished outcome is applied even when the session has
      // ended meanwhile.
      app_account::apply_outcome(dep, rs, app.status);
      caption(tr("dep.title"));
      // The cards below dereference the token, so without one only the login hint is drawn.
      if (!app.account.session_token) {
        card([&] { app_account::login_hint(st.settings_tab); });
        break;
      }
      const std::string& relay = app.shared->relay_url;
      card([&] { app_account::new_device_form(dep, rs, relay, *app.account.session_token); });
      ui::space(10);
      caption(tr("dep.status"));
      card([&] { app_account::setup_status_list(dep, rs, relay, *app.account.session_token); });
      break;
    }
    case 4: {
      // The section edits a copy, and saving happens only when that copy differs from the current
      // appearance; a frame without a change writes nothing.
      main::Appearance copy = app.settings.appearance;
      read_device_lists(app);
      card([&] { audio_section(app, copy); });
      if (!main::Appearance::eq(copy, app.settings.appearance)) save_appearance(app, copy);
      break;
    }
    case 5: {
      // The three cards edit the same copy in turn, so changes from one frame are saved together.
      main::Appearance copy = app.settings.appearance;
      caption(i18n::tr("set.template"));
      card([&] { preset_section(app, copy); });
      ui::space(8);
      caption(i18n::tr("set.accent"));
      card([&] { accent_section(app, copy); });
      ui::space(8);
      card([&] { size_corner_section(app, copy); });
      if (!main::Appearance::eq(copy, app.settings.appearance)) save_appearance(app, copy);
      break;
    }
    case 6:
      card([&] { feedback_section(app); });
      break;
    // Tab 7 lands here, and so does a number outside the table, which shows the about card instead
    // of an empty page.
    default:
      card([&] { about_section(app); });
      break;
  }
}

}  // namespace app_settings
