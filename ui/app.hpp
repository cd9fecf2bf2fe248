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

#include "app/appearance.hpp"
#include "app/gui_start.hpp"
#include "app/host_state.hpp"
#include "app/password_list.hpp"
#include "app/webpanel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/account_session.hpp"
#include "service/link.hpp"
#include "service/run_as_admin.hpp"
#include "ui/file_picker.hpp"

#include <imgui.h>

namespace app_friends {
struct MeetingJob;
}
namespace app_update {
struct WindowUpdates;
}
namespace app_teamviewer {
struct WindowList;
}
namespace meet {
struct MyMeeting;
}
namespace friends {
struct Friends;
}
namespace partners {
struct Book;
}
namespace app_account {
struct AccountState;
}
namespace app_settings {
struct Forms;
}
namespace rdp {
struct RdpJob;
}

namespace app_core {

namespace fs = std::filesystem;
using Instant = base::Clock::time_point;

// A lock around one optional value that a worker fills and the update takes.
template <class T>
class Slot {
 public:
  void put(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  std::optional<T> take() {
    std::lock_guard lk(mu_);
    return std::exchange(v_, std::nullopt);
  }
  bool has_value() const {
    std::lock_guard lk(mu_);
    return v_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> v_;
};
using BusyFlag = std::atomic<bool>;

// One saved partner as the pages show it.
struct PartnerView {
  std::string id;
  std::string name;
};

// What the relay says of one watched device; its name is already cleaned.
struct PresenceState {
  bool online = false;
  std::string name;
};

// The states the presence worker fills.
struct PresenceRecord {
  std::string relay;
  std::mutex mu;
  std::unordered_map<std::string, PresenceState> states;  // device ID -> last answer
  std::vector<std::string> lookup;
  bool started = false;
};

struct FriendView {
  std::string id;
  std::string label;
  bool online = false;
};

// The reply of the set-up claim.
struct SetupClaimReply {
  std::string password, consent, owner_org, name_hint;
};
using SetupOutcome = std::variant<SetupClaimReply, std::string>;  // reply or error text

struct SetupDialog {
  std::string code;
  std::string name;
  std::string error;
  std::string result_text;  // who made the link
  bool started = false;     // opened by a job: starts without a click
  bool done = false;
  std::shared_ptr<BusyFlag> busy = std::make_shared<BusyFlag>(false);
  std::shared_ptr<Slot<SetupOutcome>> result = std::make_shared<Slot<SetupOutcome>>();
};

struct AddDeviceForm {
  std::string id, name, group, password, error;
};

// A saved partner being edited: a new password replaces the saved one, an empty one keeps it.
struct EditPartnerForm {
  std::string id, name, group, password;
  bool forget_password = false;
  bool confirm_remove = false;  // the remove button was clicked once
};

// Closed, open with a random password, or open with a given one.
struct PasswordOverwrite {
  std::optional<std::string> given;  // none: a random one
};

struct OrgStatus {
  std::string enrolled_at, owner_org, vnid;
  bool owned = false;
};

// The outcome of a device password change.
struct PasswordChange {
  bool saved_directly = false;
};

// An elevated start of the program file: each argument its own argv item.
using RunAsAdmin = std::function<base::Status(const std::vector<std::string>& args)>;

class App;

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
  // The web-view library loads (a missing engine needs no check: opening reports it).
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

}  // namespace app_core
namespace app_org {
struct Console;
}
namespace app_account {
struct DeployState;
}
namespace app_core {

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

// Session-window state kept in the App by the session-window code.
struct AppExtension {
  virtual ~AppExtension() = default;
};

// Page in view.
enum : uint8_t { kPageMeet = 0, kPageHome = 1, kPageDevices = 2, kPageFriends = 3, kPageSettings = 4 };

struct StartPageState {
  bool remember_password = false;
  bool password_shown = false;
  std::optional<Instant> password_shown_at;
};

struct SettingsPageState {
  uint8_t settings_tab = 0;
  std::vector<std::string> input_devices, output_devices;
  std::string default_input = "-", default_output = "-";
  std::shared_ptr<Slot<base::Result<OrgStatus>>> org_status = std::make_shared<Slot<base::Result<OrgStatus>>>();
  std::optional<base::Result<OrgStatus>> org_status_value;  // the last answer taken
  bool org_status_requested = false;
  std::string org_error;  // a query that could not start
  uint32_t device_list_reads = 0;
  // The sound devices as a worker read them (the sound server may take its time to answer).
  struct DeviceListsRead {
    std::vector<std::string> inputs, outputs;
    std::string default_input, default_output;
  };
  std::shared_ptr<Slot<DeviceListsRead>> device_lists = std::make_shared<Slot<DeviceListsRead>>();
  bool device_read_pending = false;
  std::shared_ptr<app_settings::Forms> forms;  // the sections' inputs, made on first use
};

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

  // ---- Window state ----
  std::shared_ptr<AppShared> shared;
  std::string partner_id_input;
  std::string password_input;
  std::optional<main::WindowIcon> demo_picture_data;
  bool demo_picture = false;
  std::string status;
  // The saved partners: loaded once when the window is built, shared with the session code.
  std::shared_ptr<partners::Book> partner_list;
  std::shared_ptr<app_teamviewer::WindowList> teamviewer;  // app_teamviewer::window_list
  std::optional<std::string> session_partner;
  std::string search_text;
  std::optional<std::string> selected_partner;
  std::shared_ptr<PresenceRecord> presence;
  main::Appearance appearance;
  std::optional<AddDeviceForm> add_device;
  std::optional<EditPartnerForm> edit_partner;
  std::vector<main::PasswordEntry> extra_passwords;
  std::optional<PasswordOverwrite> password_overwrite;
  std::string meeting_id_input, meeting_password_input;
  std::optional<std::string> demo_name;
  std::vector<std::pair<std::string, ImVec2>> demo_clicks;
  std::optional<std::string> session_token;  // the signed-in account's token
  std::shared_ptr<app_account::AccountState> account_state;  // session, status line, device sync
  std::shared_ptr<app_org::Console> org_console;  // the Devices page while signed in
  std::shared_ptr<app_account::DeployState> deploy;  // the rollout section, made when first shown
  std::string new_password;
  std::optional<SetupDialog> setup;
  // A control or meeting link from the inbox, waiting for the user's yes.
  std::optional<applink::Link> link_to_confirm;
  std::optional<std::string> password_prompt;
  std::optional<std::pair<std::string, std::string>> pending_setup_job;
  // Session-window state (children, child job, pending connect): the session code's.
  std::unique_ptr<AppExtension> session_ext;
  std::unique_ptr<AppExtension> meet_ext;  // the meeting screen: the meeting-screen code's
  bool has_password = false;
  uint16_t viewer_view = 0;
  std::optional<Instant> status_until;
  bool meeting_running = false;  // a meeting shown inside the window
  bool meeting_window_open = false;
  bool uninstall_open = false;
  bool update_running = false;
  bool start_hidden = false;
  bool first_frame = true;
  std::optional<Instant> keep_hidden_until;
  bool tray_notice_shown = false;
  Instant titlebar_timer{}, service_poll_timer{}, inbox_poll_timer{}, update_poll_timer{};
  bool autostart_on = false;
  bool service_running = false;
  bool control_tab = true;
  std::optional<app_web::WebPanel> web_panel;
  bool web_panel_failed = false;
  bool web_panel_wanted = false;
  // The check that the web app is at its base: its outcome, set by a worker; until it
  // holds, the built-in screens show.
  std::shared_ptr<app_core::Locked<std::optional<base::Status>>> web_app_check;
  bool web_app_confirmed = false;
  // The person at this PC choosing files for the viewer of an incoming session.
  app_session::FilePicker host_file_picker;
  struct PointRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  } web_panel_rect;
  uint64_t native_window = 0;  // the main window's X11 window
  std::optional<Instant> last_session_frame;
  std::optional<uint8_t> demo_scene;
  bool is_child = false;  // set by the session-window child builder
  std::string region_view;  // "bereich": the session view's region view

  // Contacts: the friends store (made on first use), the page's status line, the add-friend input,
  // the meeting being made for a friend, and the meeting the Meet page shows.
  std::shared_ptr<friends::Friends> friends_store;
  std::string friends_status;
  std::string friend_input;
  std::shared_ptr<app_friends::MeetingJob> friend_meeting;
  std::shared_ptr<meet::MyMeeting> meeting_info;

  // The update status, the offered release and the seams of the about section's update row.
  std::shared_ptr<app_update::WindowUpdates> updates;

  // Page records.
  uint8_t page = kPageHome;
  StartPageState start;
  SettingsPageState settings;
  ShotState shot;
  uint32_t devices_page_field = 0;  // reset by the add-device dialog
  uint32_t appearance_saves = 0;

  // UI automation: the named items written to this file (VN_UI_ITEMS).
  std::optional<fs::path> items_file;
  std::optional<Instant> items_written;
  // Writes the items of the last drawn frame now (also between the periodic writes).
  void write_items_file();

  // Set when a worker could not be started (the status line shows it).
  std::string worker_error;

  // The frame being drawn (valid inside update_frame).
  main::Frame* frame = nullptr;
  ImGuiContext* context = nullptr;

  // Set true to end the window's loop after this frame.
  bool close_now_ = false;
  // When set, the window's loop ends at the first frame from then on (after a set-up).
  std::optional<Instant> exit_at;

  // Operations the pages and dialogs call (they go to the session steps).
  void connect();
  void connect_to_id(const std::string& id);
  void set_game_mode(bool game);
  bool is_own_id(std::string_view typed) const;
  void disconnect();

  // Sets the transient status text.
  void set_status(std::string text);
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
