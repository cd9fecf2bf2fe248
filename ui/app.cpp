/*
 * Builds the main window's state and carries it through each frame. The constructor fills the
 * records from the supplied services and from saved files, then update_frame hands each frame to
 * one of four paths: child window, demo scene, demo picture or main window. The main path runs a
 * fixed sequence in which timers, dialogs, account sync, panels and the session viewport read and
 * change the same App records. Session and meeting behaviour is plugged in through two
 * process-wide tables of callbacks, and an empty slot means that the step is skipped or a simpler
 * fallback runs. Other threads reach the window through AppShared, whose requests and signals the
 * frame picks up.
 */
#include "ui/app.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/appearance_style.hpp"
#include "app/config_dir.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "account/account_sync.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "contacts/partners/partners.hpp"
#include "ui/account_step.hpp"
#include "platform/window_front.hpp"
#include "ui/app_frame.hpp"
#include "ui/friends_page.hpp"
#include "ui/items_file.hpp"
#include "ui/modals.hpp"
#include "ui/shot.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"
#include "ui/update_start.hpp"
#include "ui/webpanel_step.hpp"

namespace app_core {

using namespace std::chrono_literals;

// The table is created on the first call and then shared by the whole process, so a slot filled
// through this reference takes effect for every later lookup.
SessionSteps& session_steps() {
  static SessionSteps steps;
  return steps;
}

MeetingSteps& meeting_steps() {
  static MeetingSteps steps;
  return steps;
}

// Returns 1 for "1:1", the number itself for one of the five listed zoom steps, and 0 for anything
// else. So "z150" gives 150, while "z151", "z" and "150" give 0.
uint16_t parse_viewer_view(std::string_view text) {
  std::string_view s = base::trim(text);
  if (s == "1:1") return 1;
  if (s.size() < 2 || s[0] != 'z') return 0;
  uint32_t v = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint32_t(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and the
    // largest intermediate value is 655359. A long run of digits therefore cannot wrap round to an
    // accepted step.
    if (v > 65535) return 0;
  }
  for (uint32_t z : {50u, 75u, 100u, 150u, 200u}) {
    if (v == z) return uint16_t(v);
  }
  return 0;
}

// Services are optional callbacks, tested before use, with one exception: spawn is called
// untested, so whoever supplies presence_worker must supply spawn too.
App::App(std::shared_ptr<AppShared> shared_in, bool hidden, std::optional<std::pair<std::string, std::string>> job,
         Services services)
    : shared(std::move(shared_in)), services_(std::move(services)) {
  const Instant t = now();
  settings.updates = app_update::window_updates();
  // 1. Presence: the worker runs for the life of the process.
  partners.presence = std::make_shared<PresenceRecord>();
  // Set before the thread starts, because the worker receives this same record.
  partners.presence->relay = shared->relay_url;
  if (services_.presence_worker) {
    // The thread gets its own copies of the record pointer and the function rather than this App,
    // so the record stays alive as long as the worker uses it.
    auto rec = partners.presence;
    auto body = services_.presence_worker;
    partners.presence->started = services_.spawn("presence", [rec, body] { body(rec); });
    if (!partners.presence->started) worker_error = i18n::tr_literal("Online-Status nicht verfügbar (Thread startet nicht)");
  }
  // 2. Only whether a password is stored; the password itself is not kept.
  host.has_password = services_.load_device_password && services_.load_device_password().has_value();
  // 3. The saved partners.
  partners.list = services_.partner_list ? services_.partner_list() : nullptr;
  if (!partners.list) partners.list = std::make_shared<partners::Book>(partners::load());
  // 4. The TeamViewer list is read when a page first shows it (app_teamviewer::window_list).
  // 6., 7. Autostart and service.
  bool installed = services_.service_installed && services_.service_installed();
  // An installed service counts as autostart by itself; the run entry is only asked for when there
  // is no service. The poll in main_window_path applies the same rule.
  host.autostart_on = installed || (services_.autostart_run_entry && services_.autostart_run_entry().has_value());
  // Both states were just read, so the timer starts at the present and the next poll comes after
  // more than 2 seconds.
  window.service_poll_timer = t;
  host.service_running = services_.service_running && services_.service_running();
  // 8. Appearance.
  settings.appearance = main::load_appearance();
  i18n::set_language_from_tag(settings.appearance.lang);
  // 9., 10.
  window.titlebar_timer = t - 9s;
  host.extra_passwords = main::load_password_list();
  window.inbox_poll_timer = t - 2s;
  // 11. The own-meetings list's first entry.
  if (services_.first_own_meeting) {
    if (auto m = services_.first_own_meeting()) {
      meeting.id_input = m->first;
      meeting.password_input = m->second;
    }
  }
  // 12. viewer-view.txt.
  if (auto text = base::read_file(app_settings::config_dir() / "viewer-view.txt", 4096)) {
    // An unreadable file leaves the field's initial value, whereas a readable file with unknown
    // text sets it to 0.
    session.viewer_view = parse_viewer_view(*text);
  }
  // 13. The account session.
  account.state = std::make_shared<app_account::AccountState>();
  if (services_.load_session) account.state->account = services_.load_session();
  // An empty token counts as signed out, the same rule the account's frame step uses when it
  // compares tokens.
  if (account.state->account && !account.state->account->token.empty()) account.session_token = account.state->account->token;
  // Makes a loaded account due at once, so the first frame that reaches the account step can start
  // a sync.
  account.state->next_sync = t;
  // 14.
  host.new_password = services_.random_password ? services_.random_password() : std::string();
  // 15.
  window.update_poll_timer = t - 9s;
  window.start_hidden = hidden;
  // Only stored here: the dialog opens in main_window_path once the host has an ID.
  account.pending_setup_job = std::move(job);
  // A copy of the program with a set-up marker opens its set-up dialog.
  if (auto e = services_.embedded_setup ? services_.embedded_setup() : std::nullopt) {
    // started stays false, so this dialog waits for a click, unlike the one made from a
    // command-line job.
    SetupDialog d;
    d.code = e->first;
    d.name = e->second;
    account.setup = std::move(d);
  }
  if (auto f = base::env("VN_UI_ITEMS"); f && !f->empty()) window.items_file = std::make_shared<ItemsFile>(fs::path(*f));
}

App::~App() = default;

void App::set_status(std::string text) { status = std::move(text); }

void App::set_connect_form(std::string id, std::string password) {
  start.partner_id_input = std::move(id);
  start.password_input = std::move(password);
}

void App::select_partner(std::optional<std::string> id) { partners.selected = std::move(id); }

// Callers share the one Book the window holds, so changes made through the pointer are seen by the
// pages and by the account sync.
std::shared_ptr<partners::Book> App::partner_book() {
  if (!partners.list) partners.list = std::make_shared<partners::Book>(partners::load());
  return partners.list;
}

void App::attach_window(void* glfw_window) {
  window.native_window = platform::native_window_id(static_cast<GLFWwindow*>(glfw_window));
}

// Works only while update_frame is running; outside it frame is null and the request is dropped.
void App::request_repaint_after(std::chrono::milliseconds d) {
  if (frame) frame->request_repaint_after(d, now());
}

void App::connect() {
  if (auto& f = session_steps().connect) f(*this);
}

// A plugged-in step takes over completely. Otherwise the own ID is refused with a status text, a
// saved password connects directly, and a missing one leads to the prompt.
void App::connect_to_id(const std::string& id) {
  if (auto& f = session_steps().connect_to_id) {
    f(*this, id);
    return;
  }
  if (is_own_id(id)) {
    status = std::string(i18n::tr("start.self"));
    return;
  }
  // Without the session window's code: the saved password or the prompt.
  if (services_.saved_password) {
    if (auto pw = services_.saved_password(id)) {
      start.partner_id_input = id;
      start.password_input = *pw;
      connect();
      return;
    }
  }
  // Only records the ID; the dialog is left to the password prompt step of the frame.
  session.password_prompt = id;
}

// The ticket travels through the form's password field. Remembering is switched off while
// connect() runs, so the ticket is not presented as a password to keep, and the user's choice is
// put back afterwards. The connect step has to read the form during the call, because the field is
// cleared as soon as it returns.
void App::connect_with_ticket(const std::string& id, const std::string& ticket) {
  set_connect_form(id, ticket);
  session.partner = id;
  bool remember = start.remember_password;
  start.remember_password = false;
  connect();
  start.remember_password = remember;
  start.password_input.clear();
}

void App::set_game_mode(bool game) {
  if (auto& f = session_steps().set_game_mode) {
    f(*this, game);
  } else {
    shared->session_mode.store(game ? 1 : 0);
  }
}

// Only the typed text is reduced to digits, so "12 34-5" matches a host ID of "12345". While the
// host has no ID yet the answer is false, even for empty input.
bool App::is_own_id(std::string_view typed) const {
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string own = shared->host_id.get();
  return !own.empty() && digits == own;
}

void App::disconnect() {
  if (auto& f = session_steps().disconnect) f(*this);
}

// Feeds a demo's click into the input as move, press and release at one point, and only while the
// shot counter stands at 20. The first entry with the demo's name wins.
void App::raw_input_hook(std::vector<main::InputEvent>& events) {
  if (!demo.name) return;
  if (shot.frame != 20) return;
  for (const auto& [name, pos] : demo.clicks) {
    if (name != *demo.name) continue;
    events.push_back(main::PointerMoved{pos.x, pos.y});
    events.push_back(main::PointerButton{0, true, pos.x, pos.y});
    events.push_back(main::PointerButton{0, false, pos.x, pos.y});
    break;
  }
}

// Writes one line per widget: name, then left, top, right and bottom separated by tabs, with
// fractions cut off, so 12.9 becomes 12. Both ways of writing restart the 300 ms interval that
// update_frame checks.
void App::write_items_file(bool at_once) {
  if (!window.items_file) return;
  window.items_written = now();
  std::string text;
  for (const auto& [name, r] : ui::last_items()) {
    text += name + "\t" + std::to_string(int(r.x0)) + "\t" + std::to_string(int(r.y0)) + "\t" +
            std::to_string(int(r.x1)) + "\t" + std::to_string(int(r.y1)) + "\n";
  }
  // Two widgets of one window under one id: named for the tests that click through it.
  for (const auto& pair : ui::shared_ids()) text += "ui.shared-id:" + pair + "\t0\t0\t0\t0\n";
  if (at_once) {
    window.items_file->write_now(std::move(text));
  } else {
    window.items_file->put(std::move(text));
  }
}

void App::update_frame(ImGuiContext* ctx, main::Frame& f) {
  // Valid only until the end of this call, where it is set back to null, so nothing may keep the
  // pointer beyond the frame.
  frame = &f;
  context = ctx;
  ui::set_pixels_per_point(f.pixels_per_point);
  ui::begin_items();
  // Runs before anything of this frame is drawn, so the rectangles written come from earlier
  // drawing.
  if (window.items_file && (!window.items_written || now() - *window.items_written > 300ms)) write_items_file();
  // 1. The watchdog's flag.
  main::FRAME_DRAWN = true;
  if (session.is_child) {
    if (auto& step = session_steps().child_update) step(*this, ctx, f);
  } else if (demo.scene) {
    demo_scene_path(ctx, f);
  } else if (demo.name) {
    demo_picture_path(ctx, f);
  } else {
    main_window_path(ctx, f);
  }
  frame = nullptr;
}

// The order matters: requests and hand-overs are taken first, then dialogs and sync run, then the
// panels draw, and the session viewport and the screenshot step come last.
void App::main_window_path(ImGuiContext* ctx, main::Frame& f) {
  const Instant t = now();
  auto& steps = session_steps();
  // 1. A meeting inside the window draws the whole window.
  auto& meet = meeting_steps().frame;
  // When the meeting step returns true, the rest of the frame is skipped, including polls, dialogs
  // and account sync; only the screenshot step still runs.
  if (meet && meet(*this, ctx, f)) {
    app_friends::shot_step(*this, f);
    return;
  }
  // 2. Title-bar colours.
  if (t - window.titlebar_timer > 2s) {
    // The constructor set this timer 9 seconds back, so the colours are applied the first time
    // this point is reached and then at intervals of more than 2 seconds.
    window.titlebar_timer = t;
    if (services_.apply_title_bar_colors) services_.apply_title_bar_colors();
  }
  // 3. First frame.
  if (window.first_frame) {
    window.first_frame = false;
    // A second start may have asked for the window before this first frame.
    if (window.start_hidden && !f.show_requested) {
      f.send(main::ViewportCommand::Invisible);
      if (services_.hide_main_window) services_.hide_main_window();
      // Opens a 3 second window in which the block below hides the window again if needed. A start
      // at second 10 is guarded until second 13, or until a show request clears the deadline.
      window.keep_hidden_until = t + 3s;
    }
  }
  // 4. Keep a hidden start hidden, until someone asks for the window.
  if (f.show_requested) window.keep_hidden_until.reset();
  if (window.keep_hidden_until) {
    if (t >= *window.keep_hidden_until) {
      window.keep_hidden_until.reset();
    } else if (services_.hidden_to_tray && services_.hidden_to_tray()) {
      f.send(main::ViewportCommand::Invisible);
      if (services_.hide_main_window) services_.hide_main_window();
    }
  }
  // 5. The tray's status text.
  if (services_.take_tray_status) {
    if (auto text = services_.take_tray_status()) shared->set_host_status(std::move(*text));
  }
  // 6. Autostart and service.
  if (t - window.service_poll_timer > 2s) {
    window.service_poll_timer = t;
    bool installed = services_.service_installed && services_.service_installed();
    host.autostart_on = installed || (services_.autostart_run_entry && services_.autostart_run_entry().has_value());
    host.service_running = services_.service_running && services_.service_running();
  }
  // 7. Close to the tray while the tray icon runs.
  if (f.close_requested && services_.tray_started && services_.tray_started()) {
    // Without a running tray icon this branch is not entered and the close request stands, since
    // there would be no icon to bring the window back.
    f.cancel_close = true;
    f.send(main::ViewportCommand::Invisible);
    if (services_.hide_main_window) services_.hide_main_window();
    if (!window.tray_notice_shown) {
      window.tray_notice_shown = true;
      if (services_.tray_notify) {
        std::string product = "Brenvik Remote";
        services_.tray_notify(
            i18n::tr_fmt("{} läuft weiter", product),
            std::string(i18n::tr_literal("Das Fenster ist nur zugeklappt. Über das Symbol im Infobereich kommst du "
                                         "zurück - oder beendest Vantora ganz.")));
      }
    }
  }
  // 8.-10. The session window's hand-overs.
  if (steps.pending_connect) steps.pending_connect(*this);
  if (steps.password_needed) {
    steps.password_needed(*this);
  } else if (auto id = shared->password_request.exchange(std::nullopt)) {
    // The exchange has already emptied the request, so it is handled once. The old partner is
    // cleared before the new connection is tried.
    session.partner.reset();
    connect_to_id(*id);
  }
  if (steps.session_windows) {
    steps.session_windows(*this);
  } else if (services_.publish_child_counts) {
    services_.publish_child_counts(0, 0);
  }
  // 11. A set-up job from the command line, once the host has an ID.
  if (account.pending_setup_job && !shared->host_id.get().empty()) {
    auto job = std::move(*account.pending_setup_job);
    // Moving the value out leaves the optional engaged, so without this reset the dialog would be
    // opened afresh on each following frame.
    account.pending_setup_job.reset();
    SetupDialog d;
    d.code = job.first;
    std::string name(base::trim(job.second));
    // A name of only spaces counts as missing and is replaced by the device name, or stays empty
    // if no service provides one.
    d.name = name.empty() ? (services_.device_name ? services_.device_name() : std::string()) : name;
    d.started = true;
    account.setup = std::move(d);
  }
  // 12.-17. Dialogs.
  app_modals::update_running_step(*this);
  app_modals::uninstall_step(*this);
  if (steps.show_incoming_request) steps.show_incoming_request(*this, ctx);
  app_modals::overwrite_step(*this);
  app_modals::password_prompt_step(*this);
  app_modals::setup_step(*this);
  if (window.exit_at && now() >= *window.exit_at) close_now_ = true;
  // 18. The context handle other threads use to ask for a repaint.
  shared->ui_context.with([&](std::optional<UiContextHandle>& h) {
    // Stored once, from the first frame that brings a wake function, and not replaced later.
    if (!h && f.wake) h = UiContextHandle{f.wake};
  });
  // 19.
  if (steps.upload_remote_picture) steps.upload_remote_picture(*this, ctx);
  // 20. Theme.
  if (!main::theme_matches_ui(ctx)) main::apply_appearance(ctx, settings.appearance);
  // 21.
  if (steps.handle_file_drop) steps.handle_file_drop(*this, ctx, f);
  // 22. Inbox.
  app_modals::inbox_step(*this);
  // 23. Account sync.
  app_account::frame_step(*this);
  // 24.
  if (steps.show_transfer_list) steps.show_transfer_list(*this, ctx);
  // 25. Host-key signals.
  uint8_t key = shared->right_ctrl.exchange(0);
  // Reading the signal also set it back to 0, so each one acts in a single frame. 1 shows a notice
  // for 4 seconds, 2 ends the session, and other values do nothing.
  if (key == 1) {
    status = std::string(i18n::tr_literal("Eingabe freigegeben - ins Bild klicken übernimmt wieder"));
    status_until = t + 4s;
  } else if (key == 2) {
    if (steps.host_key) steps.host_key(*this);
    disconnect();
    status = std::string(i18n::tr_literal("Sitzung über die Host-Taste beendet"));
  }
  // 26.
  if (steps.no_session) steps.no_session(*this);
  // 27.
  web.wanted = false;
  // 28.-30. Background, panels and the partner dialogs; an in-window session has the
  // whole window as its viewport instead, its bar included.
  if (!(steps.session_shown && steps.session_shown(*this))) {
    // web.wanted was cleared just before, so a page must ask for the web panel again in each
    // frame. That is why the panels have to run between the reset and the web panel step.
    app_frame::background_decoration();
    app_frame::panels(*this);
    app_modals::add_device_step(*this);
    app_modals::edit_partner_step(*this);
  }
  // 31. Web panel (hidden while the page does not ask for it).
  app_web::web_panel_step(*this, ctx, f);
  // 32. Repaint.
  f.request_repaint_after(250ms, t);
  // 33. Session viewport.
  if (steps.session_viewport) {
    steps.session_viewport(*this, ctx, f);
  } else if (shared->loop_running.load() == 0) {
    // Without a viewport step, the last picture is kept while a session loop still runs and
    // released once the count is 0.
    session.last_frame.reset();
  }
  // 34. The meeting viewport belongs to the meeting screens (not in this build).
  // 35. Screenshot mode.
  app_friends::shot_step(*this, f);
}

std::unique_ptr<App> make_app(std::shared_ptr<AppShared> shared, bool start_hidden,
                              std::optional<std::pair<std::string, std::string>> setup_job, Services services) {
  return std::make_unique<App>(std::move(shared), start_hidden, std::move(setup_job), std::move(services));
}

}  // namespace app_core

namespace main {

AppCreator create_app(std::shared_ptr<app_core::AppShared> shared, bool start_hidden,
                      std::optional<std::pair<std::string, std::string>> setup_job) {
  // The job and the shared pointer are captured by value because the callable runs after this
  // function has returned. It passes on copies, so calling it again starts from the same
  // arguments. The style is installed before the App is built.
  return [shared, start_hidden, setup_job](ImGuiContext* context) -> std::unique_ptr<WindowApp> {
    widgets::install_style(context);
    return app_core::make_app(shared, start_hidden, setup_job);
  };
}

}  // namespace main
