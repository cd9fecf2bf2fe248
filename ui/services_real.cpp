// The main window's services as this build provides them.
#include <cstdlib>
#include <thread>

#include <imgui.h>

#include "account/browser_login.hpp"
#include "account/setup_claim.hpp"
#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/install_paths.hpp"
#include "app/state_files.hpp"
#include "app/webpanel_loader.hpp"
#include "base/files.hpp"
#include "base/thread.hpp"
#include "contacts/partners/partners.hpp"
#include "media/audio/device_lists.hpp"
#include "net/my_meetings.hpp"
#include "platform/audio_device.hpp"
#include "host/consent.hpp"
#include "host/service_bits.hpp"
#include "net/account_session.hpp"
#include "platform/title_bar.hpp"
#include "security/device_password.hpp"
#include "service/autostart.hpp"
#include "service/install_service.hpp"
#include "service/link.hpp"
#include "service/run_as_admin.hpp"
#include "service/tray.hpp"
#include "service/tray_state.hpp"
#include "contacts/friends_sync.hpp"
#include "contacts/partners/rdp.hpp"
#include "contacts/partners/teamviewer_launch.hpp"
#include "ui/app.hpp"
#include "ui/friends_page.hpp"
#include "ui/webpanel_step.hpp"
#include "update/release_feed.hpp"
#include "update/updating_flag.hpp"

namespace app_core {

namespace {

// Empty in three cases: the query failed, there is no default device, or the device has no name.
// The tests run in that order because each one makes the next dereference valid.
std::optional<std::string> default_device_name(audiodev::Direction d) {
  auto dev = audiodev::current()->default_device(d);
  if (!dev || !*dev || !(*dev)->name) return std::nullopt;
  return (*dev)->name;
}

// Folds two kinds of failure into one text: the call itself failing, and a reply that arrives with
// its error field filled. The reply's values are passed on only when that field is empty.
SetupOutcome claim(const std::string& relay, const std::string& code, const std::string& id, const std::string& name) {
  auto r = account::claim_setup_code(relay, code, id, name);
  if (!r) return r.error().text();
  if (!r->error.empty()) return r->error;
  return SetupClaimReply{r->password, r->consent, r->owner, r->name_hint};
}

// The window's one partner list and the pages' questions to it (UI thread only).
void fill_partner_hooks(Services& s) {
  // The hooks below hold copies of `list`, but those copies share this one cell. The book is
  // loaded by the first hook that needs it, not while the services are built, and an edit through
  // one hook is seen by the others. Nothing locks the cell, which is why calls must stay on one
  // thread.
  auto held = std::make_shared<std::shared_ptr<partners::Book>>();
  auto list = [held] {
    if (!*held) *held = std::make_shared<partners::Book>(partners::load());
    return *held;
  };
  s.partner_list = list;
  s.live_partners = [list] {
    std::vector<PartnerView> out;
    for (const auto& p : partners::live_entries(list()->entries)) out.push_back({p.id, p.name});
    return out;
  };
  s.saved_password = [list](const std::string& id) { return partners::saved_password(*list(), id); };
  s.partner_known = [list](const std::string& id) { return partners::find(list()->entries, id) != nullptr; };
  s.partner_display_name = [list](const std::string& id) {
    const partners::Partner* p = partners::find(list()->entries, id);
    return p ? partners::display_name(*p) : std::string();
  };
  s.add_partner = [list](const AddDeviceForm& form, const std::string& id) {
    partners::add_by_hand(*list(), id, form.name, form.group, form.password);
  };
  // The stored password is left out of the form. When the form comes back, an empty password field
  // therefore means unchanged, not cleared.
  s.partner_form = [list](const std::string& id) -> std::optional<EditPartnerForm> {
    const partners::Partner* p = partners::find(list()->entries, id);
    if (!p) return std::nullopt;
    EditPartnerForm f;
    f.id = p->id;
    f.name = p->name;
    f.group = p->group;
    return f;
  };
  s.save_partner = [list](const EditPartnerForm& f) {
    auto& book = *list();
    if (!partners::find(book.entries, f.id)) return;  // removed meanwhile (account sync)
    partners::set_name(book, f.id, f.name);
    partners::set_group(book, f.id, f.group);
    // Forgetting wins over a password typed in the same form. With the box off and nothing typed,
    // the stored secret stays as it is.
    if (f.forget_password) partners::forget_secret(book, f.id);
    else if (!f.password.empty()) partners::set_secret(book, f.id, f.password);
  };
  s.remove_partner = [list](const std::string& id) { partners::remove(*list(), id, partners::unix_now()); };
}

}  // namespace

// Binds the window's hooks to the real modules. The settings code tests optional hooks such as
// `spawn`, `sign_in` and `run_as_admin` before calling them, so one left unset there makes its
// action fail or do nothing instead of throwing.
Services Services::real() {
  Services s;
  fill_partner_hooks(s);
  s.friends_present = [](App& app) { return app_friends::store_of(app) != nullptr; };
  s.sorted_friends = [](App& app) { return app_friends::friend_views(app); };
  s.incoming_requests = [](App& app) { return app_friends::request_count(app); };
  s.invitations = [](App& app) { return app_friends::invitation_count(app); };
  s.claim_setup_code = claim;
  // A failed lookup also ends as an empty string, so the caller cannot tell an error from a
  // missing name.
  s.setup_org_name = [](const std::string& relay, const std::string& code, const std::string& id) {
    auto r = account::lookup_setup_org(relay, code, id);
    return r ? *r : std::string();
  };
  s.first_own_meeting = []() -> std::optional<std::pair<std::string, std::string>> {
    auto list = meet::load_my_meetings();
    if (list.empty()) return std::nullopt;
    return std::pair{list.front().id, list.front().passwort};
  };
  s.launch_meeting = [](App& app, const std::string& id, const std::string& password) {
    // Looked up at each call, so a launch step registered after the services were built is still
    // found. Without one the call does nothing.
    if (auto& launch = meeting_steps().launch) launch(app, id, password);
  };
  s.input_device_names = [] { return audio::input_device_names(); };
  s.output_device_names = [] { return audio::output_device_names(); };
  s.default_input_name = [] { return default_device_name(audiodev::Direction::Input); };
  s.default_output_name = [] { return default_device_name(audiodev::Direction::Output); };
  s.clock = base::system_clock();
  s.load_session = [] { return account::load_session(); };
  s.fetch_org_status = [](const std::string& relay) -> base::Result<OrgStatus> {
    auto st = account::fetch_org_status(relay);
    if (!st) return base::fail(st.error().text());
    return OrgStatus{std::to_string(st->enrolled_at), std::to_string(st->owner_org), st->vnid, st->owned};
  };
  // Runs the body on a detached thread. Nothing waits for it, so the body must own or share what
  // it uses, as the settings workers do with their result slots. It must not throw either: an
  // exception leaving a thread function ends the process through std::terminate.
  s.spawn = [](std::string name, std::function<void()> body) {
    try {
      std::thread t([name, body = std::move(body)] {
        base::set_current_thread_name(name);
        body();
      });
      t.detach();
      return true;
    } catch (const std::system_error&) {
      // std::thread throws when no thread can be started. False tells the caller to take back its
      // busy or pending mark, which would otherwise stay set with no worker to clear it.
      return false;
    }
  };
  s.service_installed = service::is_installed;
  s.service_running = service::is_running;
  s.autostart_run_entry = autostart::run_entry;
  s.run_as_admin = service::run_as_admin;
  s.run_as_admin_output = service::run_as_admin_output;
  s.inbox_file = applink::inbox_file;
  // Close to the tray only where an icon leads back: with no tray host there is none.
  s.tray_started = [] { return tray::state().started.load() && tray::state().shown.load(); };
  s.hidden_to_tray = [] { return tray::state().hidden_to_tray.load(); };
  s.hide_main_window = tray::hide_main_window;
  s.tray_notify = [](const std::string& title, const std::string& text) { tray::notify(title, text); };
  // The exchange takes the text and leaves none behind, so the next call does not get the same
  // status again.
  s.take_tray_status = [] { return tray::state().status_text.exchange(std::nullopt); };
  s.publish_child_counts = [](uint32_t children, uint32_t live) {
    tray::state().children = children;
    tray::state().live_children = live;
  };
  s.runs_installed_copy = [] { return main::runs_installed_copy(); };
  s.embedded_setup = []() -> std::optional<std::pair<std::string, std::string>> {
    if (main::runs_installed_copy()) return std::nullopt;
    auto e = applink::embedded_setup_link();
    if (!e) return std::nullopt;
    return std::pair{e->code, e->name};
  };
  s.updating_flag = update::updating_flag;
  s.load_device_password = [] { return crypto::load_device_password(); };
  s.store_device_password = [](std::string_view pw) { return crypto::store_device_password(pw); };
  s.write_password_file = [](const fs::path& p, std::string_view pw) { return crypto::write_password_file(p, pw); };
  s.random_password = [] { return app_account::random_password(); };
  // A mode other than these two gives an empty value, not an error. The returns spell out the
  // optional type because a lambda without a declared return type needs the same type in each of
  // them.
  s.effective_consent = [] {
    auto m = hostside::effective_consent_mode();
    if (m == hostside::ConsentMode::Unattended) return std::optional<std::string>("unattended");
    if (m == hostside::ConsentMode::Ask) return std::optional<std::string>("ask");
    return std::optional<std::string>();
  };
  s.device_name = [] { return browser_login::device_name(); };
  s.set_device_name = [](const std::string& name) { (void)main::set_device_name(name); };
  s.exit_process = [](int code) { std::exit(code); };
  s.apply_title_bar_colors = [] { (void)window::apply_title_bar_colors(main::theme_palette().dark); };
  s.set_clipboard = [](const std::string& text) { ImGui::SetClipboardText(text.c_str()); };
  s.open_web_panel = [](const app_web::PanelSpec& spec) {
    // The caller's spec is const, so the build's version goes into a copy and replaces a version
    // the spec already had.
    app_web::PanelSpec with_version = spec;
    with_version.version = std::string(update::kBuildVersion);
    return app_web::WebPanel::open(with_version);
  };
  s.meeting_web_base = applink::meeting_web_base;
  s.check_web_app = app_web::check_web_app;
  s.web_engine_ready = [] { return webview2_loader::ensure_loaded() != nullptr; };
  s.open_in_browser = [](const std::string& url) { (void)app_web::open_in_browser(url); };
  s.teamviewer_launch = [](const std::string& id) { return teamviewer::launch(id, false); };
  s.rdp_open = [](const rdp::RdpJob& job) { return rdp::open_session(job); };
  s.delete_session_file = account::delete_session_file;
  // `cancel` is only a reference, so its owner must outlive the call; start_sign_in hands its
  // worker a shared pointer to the flag.
  s.sign_in = [](const std::string& relay, const std::string& lang, const std::atomic<bool>& cancel) {
    return browser_login::login(relay, lang, cancel);
  };
  s.presence_worker = [](std::shared_ptr<PresenceRecord> rec) { app_friends::presence_worker(std::move(rec)); };
  // Not a field of `s`: building the services also installs this body in the friends module, so
  // real() has an effect beyond the value it returns.
  friends::set_sync_body([](std::shared_ptr<friends::Friends> f) { friends::sync_loop(std::move(f)); });
  return s;
}

}  // namespace app_core
