// The main window's state, driven frame by frame by the window runner: the
// update order, the pages' records, the dialogs and the seams to the services
// of other subsystems (each a callable, so a headless harness can fake them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/gui_start.hpp"
#include "app/host_state.hpp"
#include "app/webpanel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/account_session.hpp"
#include "service/link.hpp"
#include "service/run_as_admin.hpp"
#include "ui/account_record.hpp"
#include "ui/app_parts.hpp"
#include "ui/friends_state.hpp"
#include "ui/host_status.hpp"
#include "ui/meeting_record.hpp"
#include "ui/partners_state.hpp"
#include "ui/session_record.hpp"
#include "ui/settings_state.hpp"
#include "ui/start_state.hpp"

#include <imgui.h>

namespace partners {
struct Book;
}
namespace rdp {
struct RdpJob;
}

namespace app_core {

namespace fs = std::filesystem;

// An elevated start of the program file: each argument its own argv item.
using RunAsAdmin = std::function<base::Status(const std::vector<std::string>& args)>;

class App;
class ItemsFile;

// What the main window needs of other subsystems. Every member has a working
// default in `Services::real()`; tests replace single members.
struct Services {
  std::shared_ptr<base::Clock> clock;
  // Starts a worker thread; false when it cannot be started.
  std::function<bool(std::string name, std::function<void()> body)> spawn;
  // Service, autostart, tray (subsystem 14).
  std::function<bool()> service_installed;
  std::function<bool()> service_running;
  std::function<std::optional<std::string>()> autostart_run_entry;
  RunAsAdmin run_as_admin;
  // The same, handing back what the elevated copy printed.
  std::function<base::Result<service::ElevatedOutput>(const std::vector<std::string>& args)> run_as_admin_output;
  std::function<fs::path()> inbox_file;
  std::function<bool()> tray_started;
  std::function<bool()> hidden_to_tray;
  std::function<void()> hide_main_window;
  std::function<void(const std::string& title, const std::string& text)> tray_notify;
  std::function<std::optional<std::string>()> take_tray_status;
  std::function<void(uint32_t children, uint32_t live)> publish_child_counts;
  std::function<bool()> runs_installed_copy;
  // The set-up marker appended to a copy of the program: (code, name).
  std::function<std::optional<std::pair<std::string, std::string>>()> embedded_setup;
  // Updates (subsystem 21).
  std::function<fs::path()> updating_flag;
  // Device password (subsystem 2).
  std::function<std::optional<std::string>()> load_device_password;
  std::function<base::Status(std::string_view)> store_device_password;
  std::function<base::Status(const fs::path&, std::string_view)> write_password_file;
  std::function<std::string()> random_password;
  // Partners (subsystem 19): the one list of the window (loaded on the first call) and what the pages ask of it.
  std::function<std::shared_ptr<partners::Book>()> partner_list;
  std::function<std::vector<PartnerView>()> live_partners;
  std::function<std::optional<std::string>(const std::string& id)> saved_password;
  std::function<bool(const std::string& id)> partner_known;
  std::function<void(const AddDeviceForm& form, const std::string& id)> add_partner;
  // The edit form of a live partner; none when the list does not hold it.
  std::function<std::optional<EditPartnerForm>(const std::string& id)> partner_form;
  std::function<void(const EditPartnerForm& form)> save_partner;
  std::function<void(const std::string& id)> remove_partner;
  std::function<std::string(const std::string& id)> partner_display_name;
  // Contacts (subsystem 12).
  std::function<void(std::shared_ptr<PresenceRecord>)> presence_worker;
  // The window's friends store (started on first use).
  std::function<bool(App&)> friends_present;
  std::function<std::vector<FriendView>(App&)> sorted_friends;
  std::function<size_t(App&)> incoming_requests;
  std::function<size_t(App&)> invitations;
  // Account and organisation (subsystem 13).
  std::function<SetupOutcome(const std::string& relay, const std::string& code, const std::string& id,
                             const std::string& name)>
      claim_setup_code;
  // The organisation's name a code would set this device up for; empty when unknown.
  std::function<std::string(const std::string& relay, const std::string& code, const std::string& id)>
      setup_org_name;
  std::function<std::optional<account::Session>()> load_session;
  std::function<base::Result<OrgStatus>(const std::string& relay)> fetch_org_status;
  std::function<std::optional<std::string>()> effective_consent;  // "unattended" / "ask"
  // Meetings (subsystem 9).
  std::function<std::optional<std::pair<std::string, std::string>>()> first_own_meeting;
  std::function<void(App&, const std::string& id, const std::string& password)> launch_meeting;
  // Sound devices.
  std::function<std::vector<std::string>()> input_device_names;
  std::function<std::vector<std::string>()> output_device_names;
  std::function<std::optional<std::string>()> default_input_name;
  std::function<std::optional<std::string>()> default_output_name;
  // Device name.
  std::function<std::string()> device_name;
  std::function<void(const std::string&)> set_device_name;
  // Ends the process (the exit after an install, the screenshot mode).
  std::function<void(int code)> exit_process;
  // The title-bar colours of the process's windows.
  std::function<void()> apply_title_bar_colors;
  // Clipboard output (the toolkit's by default).
  std::function<void(const std::string&)> set_clipboard;
  // The embedded web panel and what its page may ask for.
  std::function<std::expected<app_web::WebPanel, std::string>(const app_web::PanelSpec&)> open_web_panel;
  std::function<std::string()> meeting_web_base;
  // Whether the web app answers at the base (blocks; run off the GUI thread). Without it
  // the panel opens unchecked.
  std::function<base::Status(const std::string& base, const std::string& lang)> check_web_app;
  // The web-view library loads (blocks: run with the check, off the GUI thread; a missing
  // engine needs no check).
  std::function<bool()> web_engine_ready;
  std::function<void(const std::string& url)> open_in_browser;
  std::function<base::Status(const std::string& id)> teamviewer_launch;
  std::function<base::Status(const rdp::RdpJob& job)> rdp_open;
  std::function<void()> delete_session_file;
  // The browser sign-in (blocks until the browser came back, the limit passed or `cancel` was set).
  std::function<base::Result<account::Session>(const std::string& relay, const std::string& lang,
                                               const std::atomic<bool>& cancel)>
      sign_in;

  static Services real();
};

// The session window's steps of the update and its operations on the window's
// state; the session-window code fills them (the defaults do nothing).
struct SessionSteps {
  std::function<void(App&)> pending_connect;    // step 8
  std::function<void(App&)> password_needed;    // step 9
  std::function<void(App&)> session_windows;    // step 10
  std::function<void(App&, ImGuiContext*)> upload_remote_picture;  // step 19
  std::function<void(App&, ImGuiContext*, const main::Frame&)> handle_file_drop;  // step 21
  std::function<void(App&, ImGuiContext*)> show_transfer_list;  // step 24
  std::function<void(App&)> host_key;           // step 25: the byte is handled here; this is the disconnect
  std::function<void(App&)> no_session;         // step 26
  std::function<void(App&, ImGuiContext*, main::Frame&)> session_viewport;  // step 33
  // A session runs inside this window and its viewport is the window's this frame.
  std::function<bool(App&)> session_shown;
  std::function<void(App&, ImGuiContext*, main::Frame&)> child_update;      // the child path
  std::function<void(App&, ImGuiContext*)> show_incoming_request;           // step 14
  std::function<void(App&, ImGuiContext*, main::Frame&)> show_session;      // the demo picture path
  // Operations the pages call.
  std::function<void(App&)> connect;
  std::function<void(App&, const std::string& id)> connect_to_id;
  std::function<void(App&, const std::string& id, const std::string& ticket)> connect_by_id;
  std::function<void(App&)> disconnect;
  std::function<void(App&, bool game)> set_game_mode;
};
// The process-wide steps; the session window's module installs its own.
SessionSteps& session_steps();

// The meeting screens' steps; the meeting-screen code installs them (the defaults do nothing).
struct MeetingSteps {
  std::function<void(App&)> page;  // the Meet page
  // Puts a meeting (ID, password) on the meeting screen.
  std::function<void(App&, const std::string& id, const std::string& password)> launch;
  // The meeting work of the main window's update; true when it drew the whole window.
  std::function<bool(App&, ImGuiContext*, main::Frame&)> frame;
  // The screenshot mode's meeting: put on the screen, everybody waiting let in, no window commands.
  std::function<void(App&, const std::string& id, const std::string& password)> shot_meeting;
  // A demo scene of the meeting window drawn over the whole window; false when it has none of that number.
  std::function<bool(App&, ImGuiContext*, main::Frame&, uint32_t scene)> demo_scene;
};
MeetingSteps& meeting_steps();

// Page in view.
enum : uint8_t { kPageMeet = 0, kPageHome = 1, kPageDevices = 2, kPageFriends = 3, kPageSettings = 4 };

// The screenshot mode's record.
struct ShotState {
  std::optional<fs::path> target;
  uint32_t frame = 0;
  uint32_t shot_frame = 5;
  bool auto_meeting = false;
  uint32_t meeting_frame = 0;
  // Raised once when the meeting is on screen; the meeting screen joins when its devices are listed.
  bool join_request = false;
};

// The demo and UI-test scenes: a picture in place of a session, a named scene, recorded clicks.
struct DemoState {
  std::optional<main::WindowIcon> picture_data;
  bool picture = false;
  std::optional<std::string> name;
  std::vector<std::pair<std::string, ImVec2>> clicks;
  std::optional<uint8_t> scene;
};

// The embedded web panel in place of the built-in screens.
struct WebPanelState {
  std::optional<app_web::WebPanel> panel;
  bool failed = false;
  bool wanted = false;
  // The check that the web app is at its base: its outcome, set by a worker; until it
  // holds, the built-in screens show.
  std::shared_ptr<app_core::Locked<std::optional<base::Status>>> app_check;
  bool app_confirmed = false;
  struct PointRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  } rect;
};

// The window's own: showing and hiding, the periodic polls, the inbox's link and the UI
// automation file.
struct WindowState {
  bool start_hidden = false;
  bool first_frame = true;
  std::optional<Instant> keep_hidden_until;
  bool tray_notice_shown = false;
  Instant titlebar_timer{}, service_poll_timer{}, inbox_poll_timer{}, update_poll_timer{};
  uint64_t native_window = 0;  // the main window's X11 window
  // A control or meeting link from the inbox, waiting for the user's yes.
  std::optional<applink::Link> link_to_confirm;
  // UI automation: the named items written to this file (VN_UI_ITEMS).
  std::shared_ptr<ItemsFile> items_file;
  std::optional<Instant> items_written;
  // When set, the window's loop ends at the first frame from then on (after a set-up).
  std::optional<Instant> exit_at;
};

class App final : public main::WindowApp {
 public:
  App(std::shared_ptr<AppShared> shared, bool start_hidden,
      std::optional<std::pair<std::string, std::string>> pending_setup_job, Services services);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void update_frame(ImGuiContext* context, main::Frame& frame) override;
  void raw_input_hook(std::vector<main::InputEvent>& events) override;
  bool wants_close() const override { return close_now_; }
  void attach_window(void* glfw_window) override;

  Services& services() { return services_; }
  const Services& services() const { return services_; }
  Instant now() const { return services_.clock->now(); }

  std::shared_ptr<AppShared> shared;
  uint8_t page = kPageHome;
  std::string status;
  std::optional<Instant> status_until;
  // Set when a worker could not be started (the status line shows it).
  std::string worker_error;

  // The pages' and owners' records; each page's code writes its own.
  StartPageState start;
  PartnersPageState partners;
  FriendsPageState friends;
  SettingsPageState settings;
  HostStatus host;
  AccountRecord account;
  SessionRecord session;  // the session-window code's
  MeetingRecord meeting;  // the meeting-screen code's
  WebPanelState web;
  DemoState demo;
  ShotState shot;
  WindowState window;

  // Writes the items of the last drawn frame now (also between the periodic writes).
  // `at_once`: written before it returns (else by the file's own thread, soon).
  void write_items_file(bool at_once = false);

  // The frame being drawn (valid inside update_frame).
  main::Frame* frame = nullptr;
  ImGuiContext* context = nullptr;

  // Set true to end the window's loop after this frame.
  bool close_now_ = false;

  // Operations the pages and dialogs call (they go to the session steps).
  void connect();
  void connect_to_id(const std::string& id);
  // Connects with a one-time ticket as the password, neither remembered nor kept in the form.
  void connect_with_ticket(const std::string& id, const std::string& ticket);
  void set_game_mode(bool game);
  bool is_own_id(std::string_view typed) const;
  void disconnect();

  // Sets the transient status text.
  void set_status(std::string text);
  // What the session code hands back to the pages: the start page's connect form, the
  // partner chosen on the Devices page and the saved partners (loaded if not yet there).
  void set_connect_form(std::string id, std::string password);
  void select_partner(std::optional<std::string> id);
  std::shared_ptr<partners::Book> partner_book();
  void request_repaint_after(std::chrono::milliseconds d);

 private:
  void main_window_path(ImGuiContext* ctx, main::Frame& frame);
  void demo_picture_path(ImGuiContext* ctx, main::Frame& frame);
  void demo_scene_path(ImGuiContext* ctx, main::Frame& frame);

  Services services_;
};

// viewer-view.txt: 1 for "1:1", a zoom of 50/75/100/150/200 for "z{n}", else 0.
uint16_t parse_viewer_view(std::string_view text);

// The builder's arguments and the app it builds.
std::unique_ptr<App> make_app(std::shared_ptr<AppShared> shared, bool start_hidden,
                              std::optional<std::pair<std::string, std::string>> setup_job,
                              Services services = Services::real());

}  // namespace app_core

namespace main {

// The creator the window start calls once a window exists: installs the style
// and builds the main window's state.
AppCreator create_app(std::shared_ptr<app_core::AppShared> shared, bool start_hidden,
                      std::optional<std::pair<std::string, std::string>> setup_job);

}  // namespace main
