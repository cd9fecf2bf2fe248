/*
 * Puts a meeting on the main window's screen, keeps slow work away from the GUI thread and takes
 * the screen down again. The state lives in a MeetScreen stored as the App's meeting extension.
 * launch_meeting fills it and starts workers that hold shared slots rather than the screen itself,
 * so a late result has somewhere to go even if the screen is gone. Such a worker writes its slot
 * under the lock and then asks for a repaint. Outside calls go through the replaceable functions
 * in MeetScreenServices, and install_meeting_steps connects everything to the main window.
 */
#include "meet/ui/meet_screen.hpp"

#include <unistd.h>

#include "app/state_files.hpp"
#include "base/files.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/worker.hpp"
#include "media/capture/window.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "media/codec/meetcam_list.hpp"
#include "net/my_meetings.hpp"
#include "meet/media/share_capture.hpp"
#include "meet/ui/meet_frame.hpp"
#include "meet/ui/meetings_page.hpp"
#include "meet/ui/meet_control_side.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/test_pictures.hpp"
#include "meet/ui/window.hpp"
#include "service/link.hpp"
#include "platform/capture_exclusion.hpp"
#include "app/extra_windows.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace app_meet {

using namespace std::chrono_literals;

namespace {

// Before the meeting nobody sends the engine's microphone frames: they are the meter's blocks.
class EngineMeter final : public LevelMeter {
 public:
  explicit EngineMeter(std::unique_ptr<meetui::MeetAudioEngine> e) : engine_(std::move(e)) {}
  // Drains the engine until it has no frame left; frames beyond the cap stay there for the next
  // call.
  std::vector<std::vector<int16_t>> take_blocks() override {
    std::vector<std::vector<int16_t>> out;
    // The engine keeps at most a second of frames; the cap only guards a runaway producer.
    while (out.size() < 100)
      if (auto f = engine_->take_mic_frame())
        out.push_back(std::move(*f));
      else
        break;
    return out;
  }

 private:
  // Owned by the meter, so dropping the meter, as stop_meeting_media does, also destroys the
  // engine.
  std::unique_ptr<meetui::MeetAudioEngine> engine_;
};

}  // namespace

// The slot is local, so refresh must be finished with it when it returns. The lists are moved out
// while the lock is held, and the lock is released before the slot is destroyed.
DeviceLists enumerate_with(const std::function<void(meetcam::DeviceListSlot&)>& refresh) {
  meetcam::DeviceListSlot slot;
  refresh(slot);
  std::lock_guard lk(slot.mu);
  return DeviceLists{std::move(slot.lists.microphones), std::move(slot.lists.cameras), std::move(slot.lists.speakers)};
}

// The wrappers also translate results for the screen: failed connect, reopen and create calls are
// reduced to their error text, and list entries are copied into the meeting window's own types, so
// the drawing code does not depend on the capture modules.
MeetScreenServices MeetScreenServices::real() {
  MeetScreenServices s;
  s.remember_meeting = [](const meet::MyMeeting& m) { meet::remember_meeting(m); };
  s.refresh_backgrounds = [] { bgeffect::catalog::start_refresh(); };
  s.choose_background = [](const meetwindow::BgChoice& c) { bgeffect::catalog::set_choice(c); };
  s.meeting_status = [](const std::string& id) { return meet::meeting_status(id); };
  s.enumerate_devices = [] {
    return enumerate_with([](meetcam::DeviceListSlot& slot) { meetcam::refresh_device_lists(slot); });
  };
  s.screen_list = [] {
    std::vector<meetwindow::Monitor> out;
    for (auto& m : meetschirm::screen_list()) out.push_back({m.name, m.w, m.h});
    return out;
  };
  s.list_windows = [] {
    std::vector<meetwindow::ShareableWindow> out;
    for (auto& w : window::list_windows()) out.push_back({w.title, w.hwnd, w.process});
    return out;
  };
  s.connect = [](const ConnectRequest& r) -> ConnectResult {
    auto c = meetui::connect_meeting(meet::relay_base(), r.room, r.pass, r.name, r.own_id, r.offer_control, r.mic,
                                     r.speaker, r.key);
    if (!c) return std::unexpected(c.error().text());
    return std::move(*c);
  };
  s.join_room = [](meetui::MeetConnection c) {
    return meetui::start_running(meetui::join_room(std::move(c)));
  };
  s.reopen = [](const std::string& id) -> ReopenResult {
    auto r = meet::reopen_meeting(id);
    if (!r) return std::unexpected(r.error().text());
    // The empty result means success; only the error branch carries a text.
    return {};
  };
  s.participants = [](const std::string& id, const std::string& pass)
      -> std::optional<std::vector<meet::ListedParticipant>> {
    auto r = meet::fetch_participants(id, pass);
    // A failed fetch gives no list at all, which callers can tell apart from a meeting with an
    // empty list.
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  s.create_meeting = [](const std::string& title, bool e2e) -> CreateResult {
    auto r = meet::create_meeting(title, e2e);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
  };
  s.load_my_meetings = [] { return meet::load_my_meetings(); };
  s.forget_my_meeting = [](const std::string& id) { meet::forget_my_meeting(id); };
  s.refresh_my_meetings = [](std::shared_ptr<MyMeetingsSlot> slot) { refresh_my_meetings_task(slot, {}); };
  s.invitation_text = [](const meet::MyMeeting& m) { return applink::meeting_invitation(m); };
  s.exclude_from_capture = [](const std::string& title) { return platform::x11::exclude_own_windows_titled(title); };
  s.start_level_meter = [](const std::optional<std::string>& mic) -> Result<std::unique_ptr<LevelMeter>> {
    auto e = meetui::start_audio(mic, std::nullopt);
    if (!e) return std::unexpected(e.error());
    return std::make_unique<EngineMeter>(std::move(*e));
  };
  s.open_preview_camera = []() -> Result<std::shared_ptr<meetcam::CameraHandle>> {
    auto c = meetcam::open_camera(std::nullopt, 640, 360, 30);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<meetcam::CameraHandle>(std::move(*c));
  };
  return s;
}

MeetScreen::MeetScreen() = default;
MeetScreen::~MeetScreen() = default;

// Serves both as the initial value of MeetScreen::ui and as the reset value in reset_meeting, so
// zoom and focus of one meeting do not carry over into the next. Zoom 1 goes with a centred focus
// and the full 0 to 1 visible range.
meetwindow::MeetWindowUi MeetScreen::fresh_ui() {
  meetwindow::MeetWindowUi ui;
  ui.zoom = 1;
  ui.focus = {0.5f, 0.5f};
  ui.focus_mode = 0;
  ui.show_self = true;
  ui.sharp_requested = true;
  ui.visible = {0, 0, 1, 1};
  return ui;
}

MeetScreen& screen(app_core::App& app) {
  // The cast gives null for an empty extension and for one of another type; in both cases a new
  // MeetScreen replaces what was there. The returned reference is valid only until the extension
  // is replaced.
  if (auto* s = dynamic_cast<MeetScreen*>(app.meeting.ext.get())) return *s;
  app.meeting.ext = std::make_unique<MeetScreen>();
  return static_cast<MeetScreen&>(*app.meeting.ext);
}

// A missing spawn service counts as a failed start, so callers have one result to test.
bool spawn(app_core::App& app, std::string name, std::function<void()> body) {
  auto& s = app.services().spawn;
  return s && s(std::move(name), std::move(body));
}

std::function<void()> repaint_handle(app_core::App& app) {
  // Held weakly so that a worker keeping this handle does not extend the life of the App's shared
  // state; once that is gone, the call does nothing.
  std::weak_ptr<app_core::AppShared> weak = app.shared;
  return [weak] {
    auto shared = weak.lock();
    if (!shared) return;
    std::optional<app_core::UiContextHandle> h = shared->ui_context.get();
    if (h && h->request_repaint) h->request_repaint();
  };
}

// The slot stores its status together with the trimmed id it was asked for. A status that belongs
// to another meeting therefore reads as pending instead of being shown for this one; " abc " finds
// the entry stored for "abc".
std::optional<meet::MeetingStatus> meeting_status_of(StatusSlot& slot, std::string_view id) {
  std::string_view want = base::trim(id);
  std::lock_guard lk(slot.mu);
  if (slot.value && slot.value->first == want) return slot.value->second;
  return std::nullopt;
}

void stop_meeting_media(PreviewMedia& media) {
  if (media.camera) {
    // The handle is shared, so dropping this reference need not end the camera; the flag tells any
    // other holder to stop.
    if (media.camera->stop) media.camera->stop->store(true);
    media.camera.reset();
  }
  media.camera_start.reset();  // a camera still opening stops on its worker
  media.audio.reset();
  media.audio_start.reset();
  media.bg_worker.reset();
  media.preview.reset();
  // Advanced although the picture is gone, so that anything comparing generations notices the
  // change.
  ++media.preview_generation;
  media.camera_running = false;
  media.mic_running = false;
  media.mic_device.reset();
  media.mic_level = 0;
  media.effect_frames = false;
  media.catalog_refresh_started = false;
}

// Takes the entry by value: its fields are read and copied for the worker first, and it is moved
// into app.meeting.info near the end. Code that needs entry must stay above that move.
void launch_meeting(app_core::App& app, meet::MyMeeting entry) {
  MeetScreen& s = screen(app);
  // Stored by a worker: reading, sealing and replacing the file held the window up to 50 ms
  // on a busy machine. The list of running meetings is read again once it is stored.
  if (auto remember = s.svc.remember_meeting) {
    auto slot = s.running;
    // Raised before the worker starts, so there is no gap in which a pending store goes unnoticed.
    // The store body lowers it again on both paths.
    slot->storing.fetch_add(1);
    auto store = [remember, entry, slot] {
      remember(entry);
      slot->storing.fetch_sub(1);
    };
    // If no worker can be started, the entry is stored right here, at the price of a short wait;
    // store is still callable because spawn received its own copy.
    if (!spawn(app, "meet-remember", store)) store();
    s.running_loaded = false;
  }
  // The picker's catalogue and the relay's stored choice; the refresh itself runs once per process.
  if (s.svc.refresh_backgrounds) s.svc.refresh_backgrounds();
  app.meeting.id_input = entry.id;
  app.meeting.password_input = entry.passwort;
  s.meeting_screen_open = true;
  // The name the user gave this PC (name.txt), else the PC's own.
  if (base::trim(s.own_name).empty()) s.own_name = main::device_name();
  s.meeting_error.reset();
  {
    std::lock_guard lk(s.status_slot->mu);
    // Cleared before the status worker starts, since clearing afterwards could wipe out its
    // answer.
    s.status_slot->value.reset();
  }
  s.reopen_error.clear();
  s.reopen_result.reset();
  // Used for the query and as the key in the slot, matching the trimmed comparison in
  // meeting_status_of.
  std::string trimmed(base::trim(entry.id));
  auto slot = s.status_slot;
  auto status = s.svc.meeting_status;
  auto repaint = repaint_handle(app);
  spawn(app, "meet-status", [trimmed, slot, status, repaint] {
    // Without a status service the answer is Failed rather than nothing, so the slot still gets
    // filled.
    meet::MeetingStatus st = status ? status(trimmed) : meet::MeetingStatus::Failed;
    {
      std::lock_guard lk(slot->mu);
      slot->value = std::pair{trimmed, st};
    }
    // Called after the inner block has released the lock, so a frame drawn at once does not have
    // to wait for it.
    if (repaint) repaint();
  });
  app.meeting.info = std::make_shared<meet::MyMeeting>(std::move(entry));
  {
    std::lock_guard lk(s.participants->mu);
    s.participants->list.clear();
  }
  const Instant now = app.now();
  // Due immediately, because the list of the previous meeting was just emptied.
  s.participants_due = now;
  if (auto& colours = app.services().apply_title_bar_colors) colours();
  if (s.svc.screen_list) s.share_screens = s.svc.screen_list();
  // Windows are listed at most once per 1.5 s here; launching again within that time keeps the
  // previous list. Screens are read on every launch.
  if (now >= s.window_scan_due) {
    s.window_scan_due = now + 1500ms;
    if (s.svc.list_windows) s.share_windows = s.svc.list_windows();
  }
  // Runs once per MeetScreen: reset_meeting leaves the flag set, so later meetings reuse the lists
  // found the first time.
  if (!s.device_scan_started) {
    s.device_scan_started = true;
    auto devices = s.device_slot;
    auto enumerate = s.svc.enumerate_devices;
    spawn(app, "meet-devices", [devices, enumerate, repaint] {
      DeviceLists lists = enumerate ? enumerate() : DeviceLists{};
      {
        std::lock_guard lk(devices->mu);
        // Set even when the lists are empty, which separates a finished scan from one still
        // running.
        devices->lists = std::move(lists);
      }
      if (repaint) repaint();
    });
  }
}

void reset_meeting(app_core::App& app) {
  MeetScreen& s = screen(app);
  stop_meeting_media(s.media);
  // Moved out first, so s.meeting is already null while control is being stopped and the meeting
  // destroyed. Control has to stop before the reset, because it works on the live meeting.
  if (auto m = std::move(s.meeting)) {
    meetui::stop_all_control(*m);
    m.reset();
  }
  s.camera_textures.clear();
  s.screen_textures.clear();
  s.preview_texture.reset();
  s.auto_join = false;
  s.camera_start_at.reset();
  // Device lists, the own name and the meeting's entry in the App are not touched here and remain
  // for the next launch.
  s.ui = MeetScreen::fresh_ui();
  s.meeting_screen_open = false;
}

bool demo_scene_frame(app_core::App& app, ImGuiContext* ctx, main::Frame& frame, uint32_t scene) {
  if (scene == 14) return false;
  MeetScreen& s = screen(app);
  // The record is rebuilt only when the scene number changes; otherwise it is kept between frames,
  // along with whatever its view has changed.
  if (!s.demo || s.demo->first != scene) {
    s.demo.emplace(scene, meetwindow::DemoRecord{});
    meetwindow::demo_scene(s.demo->second, scene);
  }
  // Built once: the three patterns are some 17 MB of pixels.
  if (!s.demo_pictures.own_camera) s.demo_pictures = meetwindow::test_pictures();
  (void)meetwindow::show(ctx, s.demo->second.input, s.demo->second.view, s.demo_pictures, &frame);
  return true;
}

void install_meeting_steps() {
  auto& steps = app_core::meeting_steps();
  steps.page = [](app_core::App& app) {
    // Read on each call, so a changed theme shows on the next frame.
    auto p = main::theme_palette();
    meetings_page(app, p.violet, p.text_muted, p.text);
  };
  steps.launch = [](app_core::App& app, const std::string& id, const std::string& password) {
    // Only id and password are known on this path; the other fields keep their defaults.
    meet::MyMeeting m;
    m.id = id;
    m.passwort = password;
    launch_meeting(app, std::move(m));
  };
  steps.frame = [](app_core::App& app, ImGuiContext* ctx, main::Frame& f) { return main_window_meeting(app, ctx, f); };
  steps.demo_scene = demo_scene_frame;
  steps.shot_meeting = [](app_core::App& app, const std::string& id, const std::string& password) {
    meet::MyMeeting m;
    m.id = id;
    m.passwort = password;
    launch_meeting(app, std::move(m));
    MeetScreen& s = screen(app);
    // Set after the launch, which touches neither flag. Nothing here clears them, so they also
    // apply to later meetings on this screen.
    s.auto_admit = true;
    s.window_commands_off = true;
  };
  // Dear ImGui keeps its style per context, so each extra window's context needs its own
  // installation; the second hook drops what was kept for a context.
  main::set_extra_context_hooks({[](ImGuiContext* c) { (void)widgets::install_style(c); },
                                 [](ImGuiContext* c) { ui::forget_context(c); }});
}

}  // namespace app_meet
