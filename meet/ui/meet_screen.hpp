// The meeting screen of a main window: the meeting on it, the shared slots its
// worker threads fill, the pre-join media, the texture caches of the running
// meeting and the meetings page's fields; launching a meeting onto the screen
// and taking the screen down again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "net/meetings_api.hpp"
#include "meet/tasks.hpp"
#include "meet/running.hpp"
#include "meet/ui/demo_scene.hpp"
#include "meet/ui/frame_times.hpp"
#include "meet/ui/meet_types.hpp"
#include "ui/app.hpp"

namespace meetcam {
class CameraHandle;
struct DeviceListSlot;
}
namespace meetui {
struct RunningMeeting;
}
namespace bgeffect {
class Worker;
}

namespace app_meet {

using Instant = base::Clock::time_point;

struct DeviceLists {
  std::vector<std::string> microphones, cameras, speakers;
};
struct DeviceSlot {
  std::mutex mu;
  std::optional<DeviceLists> lists;
};
// The lists `refresh` leaves in its slot (meetcam::refresh_device_lists: the camera
// list falls back to the kernel's device names when no camera interface lists one).
DeviceLists enumerate_with(const std::function<void(meetcam::DeviceListSlot&)>& refresh);

struct RgbaPicture {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
};

// The microphone level meter of the pre-join screen: the engine and the blocks it hands out.
class LevelMeter {
 public:
  virtual ~LevelMeter() = default;
  // Every block waiting, without blocking.
  virtual std::vector<std::vector<int16_t>> take_blocks() = 0;
};

// The pre-join media, used on the GUI thread only.
struct PreviewMedia {
  std::unique_ptr<LevelMeter> audio;
  // A level meter starting on its worker: the sound server may take its time to answer.
  std::optional<base::Receiver<Result<std::unique_ptr<LevelMeter>>>> audio_start;
  std::string device_status;
  std::shared_ptr<meetcam::CameraHandle> camera;
  // A camera opening on its worker: a driver may take its time, the window must not wait.
  std::optional<base::Receiver<Result<std::shared_ptr<meetcam::CameraHandle>>>> camera_start;
  std::optional<std::string> mic_device;
  std::optional<RgbaPicture> preview;
  Instant next_preview{};
  uint64_t preview_generation = 0;
  std::shared_ptr<bgeffect::Worker> bg_worker;
  float mic_level = 0;
  bool camera_running = false;
  bool mic_running = false;
  bool effect_frames = false;
  bool catalog_refresh_started = false;
};

// A texture with the picture counter it shows.
struct CountedTexture {
  uint64_t generation = 0;
  meetwindow::TextureRef texture;
};

struct Toast {
  std::string text;
  Instant at{};
};

// What the screen asks of the meeting client and the machine; tests replace members.
struct MeetScreenServices {
  std::function<void(const meet::MyMeeting&)> remember_meeting;
  std::function<meet::MeetingStatus(const std::string& id)> meeting_status;
  std::function<DeviceLists()> enumerate_devices;
  std::function<std::vector<meetwindow::Monitor>()> screen_list;
  std::function<std::vector<meetwindow::ShareableWindow>()> list_windows;
  std::function<ConnectResult(const ConnectRequest&)> connect;
  std::function<std::unique_ptr<meetui::RunningMeeting>(meetui::MeetConnection)> join_room;
  std::function<ReopenResult(const std::string& id)> reopen;
  std::function<std::optional<std::vector<meet::ListedParticipant>>(const std::string& id, const std::string& pass)>
      participants;
  std::function<CreateResult(const std::string& title, bool e2e)> create_meeting;
  std::function<std::vector<meet::MyMeeting>()> load_my_meetings;
  std::function<void(const std::string& id)> forget_my_meeting;
  // The body of the running-list refresh (fills the slot, clears its busy flag).
  std::function<void(std::shared_ptr<MyMeetingsSlot>)> refresh_my_meetings;
  std::function<std::string(const meet::MyMeeting&)> invitation_text;
  // The pre-join level meter on a microphone (none: the default one).
  std::function<Result<std::unique_ptr<LevelMeter>>(const std::optional<std::string>& mic)> start_level_meter;
  // Excludes this process's topmost windows titled `title` from screen capture; true when one was.
  std::function<bool(const std::string& title)> exclude_from_capture;
  // The preview camera: the system's default camera at 640 x 360, 30 fps.
  std::function<Result<std::shared_ptr<meetcam::CameraHandle>>()> open_preview_camera;
  // The background catalogue's refresh (once per process) and the user's background choice.
  std::function<void()> refresh_backgrounds;
  std::function<void(const meetwindow::BgChoice&)> choose_background;

  static MeetScreenServices real();
};

struct MeetScreen final : app_core::AppExtension {
  MeetScreen();
  ~MeetScreen() override;
  MeetScreenServices svc = MeetScreenServices::real();

  // The meeting on the screen lives in the App (`meeting_info`); this is the joined one.
  std::unique_ptr<meetui::RunningMeeting> meeting;
  bool meeting_screen_open = false;
  bool auto_join = false;
  bool join_muted = false;
  bool join_camera_off = false;
  bool offer_control = true;
  std::string own_name;
  std::vector<std::string> microphones, cameras, speakers;
  bool device_lists_taken = false;
  bool device_scan_started = false;
  uint64_t mic_choice = 0, camera_choice = 0, speaker_choice = 0;
  std::vector<meetwindow::Monitor> share_screens;
  std::vector<meetwindow::ShareableWindow> share_windows;
  Instant window_scan_due{};
  Instant participants_due{};
  std::string reopen_error;
  std::optional<base::Receiver<ReopenResult>> reopen_result;
  std::optional<base::Receiver<ConnectResult>> join_result;
  // The running meeting's audio engine on newly chosen devices, started on a worker.
  std::optional<base::Receiver<Result<std::unique_ptr<meetui::MeetAudioEngine>>>> audio_switch;
  std::optional<Toast> meeting_error;
  PreviewMedia media;
  std::optional<CountedTexture> preview_texture;
  std::optional<Instant> camera_start_at;
  std::map<uint64_t, CountedTexture> camera_textures, screen_textures;
  std::optional<CountedTexture> screen_preview_texture;
  std::map<std::string, meetwindow::TextureRef> background_thumbs;
  std::optional<uint64_t> background_thumbs_generation;
  uint64_t chat_seen = 0;
  bool hand_up = false;  // the own raised hand of the running meeting
  std::optional<bool> pending_fullscreen;  // a full-screen change for the window, sent after the actions
  bool auto_admit = false;
  bool window_commands_off = false;
  bool sharing_seen = false;
  meetwindow::MeetWindowUi ui = fresh_ui();
  // The screenshot mode's demo scene (its number and record) and the test pictures it shows.
  std::optional<std::pair<uint32_t, meetwindow::DemoRecord>> demo;
  meetwindow::MeetPictures demo_pictures;

  std::shared_ptr<StatusSlot> status_slot = std::make_shared<StatusSlot>();
  std::shared_ptr<DeviceSlot> device_slot = std::make_shared<DeviceSlot>();
  std::shared_ptr<ParticipantSlot> participants = std::make_shared<ParticipantSlot>();

  // The meetings page.
  std::string page_meeting_title;
  bool page_e2e = false;
  std::optional<base::Receiver<CreateResult>> create_result;
  std::optional<meet::MyMeeting> created_meeting;
  std::shared_ptr<MyMeetingsSlot> running = std::make_shared<MyMeetingsSlot>();
  bool running_loaded = false;

  // The last region request sent for a shared screen, and when it is due again.
  std::optional<std::pair<uint64_t, std::array<float, 4>>> last_region;
  Instant region_due{};

  // The user closed the meeting window (the next main frame resets the screen).
  bool meet_window_closed = false;
  // The meeting window's frame times (its UI items carry the figure).
  FrameTimes frame_times;
  // The compact window: the input and pictures its body draws, the actions it handed back.
  std::optional<meetwindow::MeetWindowInput> compact_input;
  meetwindow::MeetPictures compact_pictures;
  meetwindow::MeetActions compact_actions;
  bool compact_closed = false;

  // The compact window's exclusion from screen capture.
  bool capture_excluded = false;
  std::optional<Instant> exclusion_tried;

  // The meeting window UI state a fresh meeting starts with.
  static meetwindow::MeetWindowUi fresh_ui();
};

// The App's meeting screen (made on first use).
MeetScreen& screen(app_core::App& app);

// Puts the meeting on the screen; the pre-join screen follows.
void launch_meeting(app_core::App& app, meet::MyMeeting entry);
// Leaves the meeting screen: media, meeting, textures and window state go.
void reset_meeting(app_core::App& app);
// The status the slot holds for `id` (compared after trimming `id`), none = pending.
std::optional<meet::MeetingStatus> meeting_status_of(StatusSlot& slot, std::string_view id);

// Stops the pre-join media (camera, microphone, background worker) and drops the preview.
void stop_meeting_media(PreviewMedia& media);

// Starts a worker thread through the App's spawn; false when it could not start.
bool spawn(app_core::App& app, std::string name, std::function<void()> body);
// Asks the App's window for a repaint from any thread.
std::function<void()> repaint_handle(app_core::App& app);

// Installs the meeting screens into the main window (the Meet page and the meeting frame work).
// One frame of a demo scene of the meeting window with the test pictures (scene 14,
// the dialog, is the main window's own: false).
bool demo_scene_frame(app_core::App& app, ImGuiContext* ctx, main::Frame& frame, uint32_t scene);
void install_meeting_steps();

}  // namespace app_meet
