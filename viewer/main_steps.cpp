/*
 * Fills the table of session steps with lambdas that tie the main window to the viewer code. The
 * steps reach one MainSession record through main_session, which builds it on first use; those
 * that only ask about a session test app.session.ext first, so asking creates nothing. The connect
 * steps copy the form into the StartFlow, run the operation and copy its results back. A session
 * started through the run_in_window hook is then followed by session_viewport, which draws it
 * while it is live and books and clears it once its task is done.
 */
#include "viewer/main_steps.hpp"


#include <GLFW/glfw3.h>
#include <imgui.h>

#include <array>
#include <charconv>

#include "app/i18n.hpp"
#include "app/instance_guard.hpp"
#include "app/webpanel.hpp"
#include "ui/session_frame.hpp"
#include "viewer/assistant_panel.hpp"
#include "viewer/file_drop.hpp"
#include "viewer/transfer_list.hpp"
#include "viewer/event_tap.hpp"
#include "viewer/incoming_request.hpp"

namespace app_sesswin {
namespace {

using app_core::App;

// Clearing the hint matters: flow_to_fields shows a non-empty hint as the status, so one left from
// an earlier operation would appear again.
void fields_to_flow(App& app, app_session::StartFlow& f) {
  f.partner_field = app.start.partner_id_input;
  f.password_field = app.start.password_input;
  f.remember = app.start.remember_password;
  f.hint.clear();
}

// Counterpart of fields_to_flow, run after the operation. The form is overwritten even if the
// operation left it alone, while the prompt id and the password_needed flag are taken out of the
// flow so that they act once.
void flow_to_fields(App& app, app_session::StartFlow& f) {
  app.set_connect_form(f.partner_field, f.password_field);
  if (!f.hint.empty()) app.set_status(f.hint);
  if (f.password_prompt_id) app.session.password_prompt = std::exchange(f.password_prompt_id, std::nullopt);
  if (f.last_partner) app.select_partner(f.last_partner);
  if (f.password_needed) {
    f.password_needed = false;
    app.shared->password_request.set(std::nullopt);
  }
}

// The session runs in this window and its screen is drawn this frame.
bool in_window_session_shown(App& app) {
  // Tested before main_session, which would otherwise create the record merely because somebody
  // asked.
  if (!app.session.ext) return false;
  MainSession& m = main_session(app);
  // task_done is a pointer here: non-null means a task was started in this window, and the value
  // behind it tells whether that task has finished.
  return m.view.task_done && app.shared->live.load() != 0;
}

// Only Ticket is mapped by name; a SessionAuth of another kind is passed on as a password.
viewer::Credential credential(const SessionAuth& a) {
  return {a.kind == SessionAuth::Kind::Ticket ? viewer::Credential::Kind::Ticket : viewer::Credential::Kind::Password,
          a.text};
}

}  // namespace

// Each point is the middle of its control, so x from 10 to 30 gives 20. A control without a
// rectangle keeps the point it had before.
void record_demo_points(const app_session::SessionView& v, std::vector<std::pair<std::string, ImVec2>>& points) {
  for (const char* name : {"shot", "ansicht", "mehr"}) {
    auto it = v.control_rects.find(name);
    if (it == v.control_rects.end()) continue;
    std::erase_if(points, [&](const auto& p) { return p.first == name; });
    const app_session::Rect& r = it->second;
    points.emplace_back(name, ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2));
  }
}

// Writes to the view only after the whole string has passed, so a false result leaves it
// unchanged. "0.1,0.2,0.5,0.6" is accepted; a trailing comma yields an empty last part and is
// refused.
bool apply_region_view(app_session::SessionView& v, std::string_view fractions) {
  std::vector<float> f;
  for (size_t at = 0;;) {
    size_t comma = std::min(fractions.find(',', at), fractions.size());
    std::string_view part = fractions.substr(at, comma - at);
    float x = -1;
    // from_chars: the decimal point does not follow the locale.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), x);
    // The range test is written as a negated "inside" check so that a NaN, which from_chars can
    // parse, fails it too. Comparing end with the end of the part refuses trailing characters such
    // as "0.5x".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || !(x >= 0 && x <= 1)) return false;
    f.push_back(x);
    if (comma == fractions.size()) break;
    at = comma + 1;
  }
  // The first corner must lie strictly left of and above the second, which rules out empty and
  // reversed selections.
  if (f.size() != 4 || f[0] >= f[2] || f[1] >= f[3]) return false;
  v.shots.selecting = true;
  v.shots.preset = std::array<float, 4>{f[0], f[1], f[2], f[3]};
  return true;
}

MainSession& main_session(App& app) {
  // The cast gives null both for an empty ext and for an extension of another type; in either case
  // a new record is built and takes its place.
  if (auto* m = dynamic_cast<MainSession*>(app.session.ext.get())) return *m;
  auto m = std::make_unique<MainSession>();
  App* a = &app;
  MainSession* self = m.get();
  m->view.shared = app.shared;
  m->view.zoom = app.session.viewer_view;  // the stored view mode, as the session window starts with
  m->flow.shared = app.shared;
  m->flow.partners = app.partner_book();
  // The flow points at its sibling member and the hooks hold raw pointers to the record and the
  // App. The record must therefore stay at its heap address, and the App must outlive it.
  m->flow.launcher = &m->launcher;
  m->flow.is_session_window = app.session.is_child;
  m->launcher.is_session_window = app.session.is_child;
  auto& h = m->launcher.hooks;
  h.clock = app.services().clock;
  // Hook for running the session in this window. A missing account token is passed as an empty
  // string, and the start time is kept in the flow beside the digits.
  h.run_in_window = [a, self](const std::string& id, const SessionAuth& auth) {
    std::string digits = id_digits(id);
    app_session::connect_in_window(self->view, digits, credential(auth), a->account.session_token.value_or(std::string()));
    self->flow.in_window = {{digits, std::chrono::steady_clock::now()}};
    a->session.partner = digits;
  };
  h.connect_to_id = [a](const std::string& id) { a->connect_to_id(id); };
  h.set_status = [a](const std::string& text) { a->shared->set_status(text); };
  h.set_notice = [a](const std::string& text) {
    a->set_status(text);
    app_web::pending_notice().set(text);
  };
  h.show_devices = [a] {
    a->page = app_core::kPageDevices;
    main::request_show_window();
  };
  h.token = [a] { return a->account.session_token.value_or(std::string()); };
  h.lang = [] { return std::string(i18n::language() == i18n::kEnglish ? "en" : "de"); };
  h.partners = m->flow.partners.get();
  // Moving the unique_ptr hands over ownership without moving the object, so self and the pointers
  // captured above remain valid.
  app.session.ext = std::move(m);
  return *self;
}

// The lambdas capture nothing and receive the App with each call, so the table does not depend on
// a particular App.
void install_session_steps() {
  app_session::install_assistant();
  auto& s = app_core::session_steps();
  s.session_windows = [](App& app) {
    if (!app.session.ext) {  // no session was asked for yet
      if (app.services().publish_child_counts) app.services().publish_child_counts(0, 0);
      return;
    }
    MainSession& m = main_session(app);
    // Runs before the counters are read, so whatever it changes in them is published in the same
    // update.
    supervise_children(m.launcher);
    if (app.services().publish_child_counts)
      app.services().publish_child_counts(OPEN_WINDOWS.load(), LIVE_WINDOWS.load());
  };
  // While the call returns true another frame is requested 250 ms later, so the display goes on
  // updating without user input.
  s.show_incoming_request = [](App& app, ImGuiContext*) {
    if (app_session::show_incoming_request(*app.shared, std::chrono::steady_clock::now()))
      app.request_repaint_after(std::chrono::milliseconds(250));
  };
  s.show_session = [](App& app, ImGuiContext*, main::Frame& frame) {
    // The demo picture path: the demo's picture shown as a running session.
    MainSession& m = main_session(app);
    m.view.window = glfwGetCurrentContext();
    m.view.demo_tip = app.demo.name == "tip";
    // The string is used up after one try, valid or not; a malformed one is not parsed again on
    // later frames.
    if (!app.session.region_view.empty()) {
      (void)apply_region_view(m.view, app.session.region_view);
      app.session.region_view.clear();
    }
    app_session::upload_remote_picture(m.view);
    // The clipboard reader handed over here returns an empty string, so the demo does not read the
    // real clipboard.
    auto events = app_session::session_events(frame.events, [] { return std::string(); });
    app_session::show_session(m.view, events);
    // Comes after show_session so that the points match the controls of the frame just drawn.
    record_demo_points(m.view, app.demo.clicks);
    frame.request_repaint_after(std::chrono::milliseconds(16), app.now());
  };
  s.connect = [](App& app) {
    MainSession& m = main_session(app);
    fields_to_flow(app, m.flow);
    app_session::connect(m.flow);
    flow_to_fields(app, m.flow);
  };
  s.connect_to_id = [](App& app, const std::string& id) {
    MainSession& m = main_session(app);
    fields_to_flow(app, m.flow);
    app_session::connect_to_id(m.flow, id);
    flow_to_fields(app, m.flow);
  };
  // Uses the ticket as the credential, so the password field is emptied. The own id is refused
  // before the form, the selection or the last error is touched.
  s.connect_by_id = [](App& app, const std::string& id, const std::string& ticket) {
    MainSession& m = main_session(app);
    if (app_session::is_own_id(m.flow, id)) {
      app.set_status(std::string(i18n::tr("start.self")));
      return;
    }
    std::string digits = app_session::typed_digits(id);
    app.set_connect_form(digits, std::string());
    app.select_partner(digits);
    app.shared->last_error.set(std::nullopt);
    open_session_window(m.launcher, digits, {SessionAuth::Kind::Ticket, ticket});
  };
  // Books the session first and then disconnects the view, in the same order as session_viewport
  // when a task has stopped.
  s.disconnect = [](App& app) {
    MainSession& m = main_session(app);
    app_session::finish_session(m.flow);
    app_session::disconnect(m.view);
    app.session.partner.reset();
  };
  s.set_game_mode = [](App& app, bool game) { app_session::set_game_mode(main_session(app).view, game ? 1 : 0); };
  s.upload_remote_picture = [](App& app, ImGuiContext*) {
    if (!app.session.ext) return;
    MainSession& m = main_session(app);
    if (m.view.task_done) app_session::upload_remote_picture(m.view);
  };
  s.handle_file_drop = [](App& app, ImGuiContext*, const main::Frame& frame) {
    if (frame.files_hovered) app_session::draw_drop_hover(*app.shared);
    auto note = app_session::handle_file_drop(*app.shared, frame.dropped_files);
    if (!note) return;
    // A visible session shows the note as its own hint for four seconds; otherwise it becomes the
    // status text.
    if (in_window_session_shown(app)) {
      auto& v = main_session(app).view;
      v.hint_text = *note;
      v.hint_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    } else {
      app.set_status(*note);
    }
  };
  s.show_transfer_list = [](App& app, ImGuiContext*) {
    // The in-window session screen has the list at its foot.
    if (in_window_session_shown(app)) return;
    auto rows = app.shared->file_list.get();
    if (rows.empty()) return;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot (1, 1) pins the window's lower right corner 12 pixels inside the work area, so the
    // list grows up and to the left.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x - 12, vp->WorkPos.y + vp->WorkSize.y - 12),
                            ImGuiCond_Always, ImVec2(1, 1));
    // A work area 800 wide gives 520; one 400 wide gives 376, leaving 12 pixels on both sides.
    // Height 0 lets the content decide.
    ImGui::SetNextWindowSize(ImVec2(std::min(520.0f, vp->WorkSize.x - 24), 0));
    ImGui::Begin("##transfer_list_main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                     ImGuiWindowFlags_AlwaysAutoResize);
    app_core::transfer_list_panel(*app.shared, rows);
    ImGui::End();
  };
  s.session_shown = [](App& app) { return in_window_session_shown(app); };
  s.session_viewport = [](App& app, ImGuiContext*, main::Frame& frame) {
    // The time between sessions is no frame time.
    if (!app.shared->live.load()) app.session.last_frame.reset();
    if (!app.session.ext) return;
    MainSession& m = main_session(app);
    if (!m.view.task_done) return;
    // Both conditions count: a task that is not live but still running may be connecting or
    // pausing before a retry, and must not be booked as ended.
    if (m.view.task_done->load() && !app.shared->live.load()) {
      // The in-window session has stopped: book it and leave the session view.
      app_session::finish_session(m.flow);
      app_session::disconnect(m.view);
      app.session.partner.reset();
      return;
    }
    if (!app.shared->live.load()) return;
    app_frame::session_window_frame(app, frame, [&] {
      m.view.window = glfwGetCurrentContext();
      auto events = app_session::session_events(frame.events, [&] {
        // GLFW returns null when the clipboard has no text, and a std::string must not be built
        // from null.
        const char* t = m.view.window ? glfwGetClipboardString(m.view.window) : nullptr;
        return std::string(t ? t : "");
      });
      app_session::assistant_upkeep(m.view);
      app_session::show_session(m.view, events);
    });
    // Reading and resetting the flag together makes the page change happen once per request.
    if (std::exchange(m.view.back_to_devices, false)) app.page = app_core::kPageDevices;
    if (!m.view.partner_id) {
      // The bar ended the session: book it like any other end.
      app_session::finish_session(m.flow);
      app.session.partner.reset();
      return;
    }
    app_session::log_viewer_diag(m.view);
  };
}

}  // namespace app_sesswin
