// What the meeting window reads each frame (MeetView, MeetPictures), what it keeps
// across frames (MeetWindowState) and what it hands back (MeetUiAction).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "media/bgeffect/catalog.hpp"

namespace meetfern {
struct ControlInput;
}

namespace meetwindow {

// A rectangle in points or in fractions (min and max corner).
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
  bool operator==(const Rect&) const = default;
};
struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The chosen background effect: kind 0 none, 1 light blur, 2 strong blur,
// 3 picture (text = catalogue name), 4 other (counts as none).
using BgChoice = bgeffect::catalog::BackgroundState;

// The drawn avatar's look, seven bytes in this order.
struct AvatarLook {
  uint8_t glasses = 0, beard = 0, skin = 0, hair = 0, hairstyle = 0, eyes = 0, backdrop = 0;
  bool operator==(const AvatarLook&) const = default;
  std::array<uint8_t, 7> bytes() const { return {glasses, beard, skin, hair, hairstyle, eyes, backdrop}; }
  static AvatarLook from_bytes(const std::array<uint8_t, 7>& b) { return {b[0], b[1], b[2], b[3], b[4], b[5], b[6]}; }
};

// One participant as the tiles and the people list show them (also the own row).
struct MeetTile {
  std::string name;
  std::string vnid;     // device number for a normal remote session, may be empty
  uint64_t number = 0;  // participant id
  bool muted = false;
  bool camera_off = false;
  bool hand = false;
  bool host = false;
  bool controllable = false;  // accepts in-meeting control on request
  bool is_self = false;
  bool speaking = false;
};
using PersonRow = MeetTile;

// 0 sending, 1 not delivered yet, 2 delivered.
enum class DeliveryState : uint8_t { Sending = 0, NotDelivered = 1, Delivered = 2 };

struct ChatLine {
  std::string sender;   // display label, empty for notices
  std::string text;
  uint64_t from = 0;    // 0: a notice line without sender
  bool own = false;
  DeliveryState state = DeliveryState::Delivered;
};

struct NumberedName {
  uint64_t number = 0;
  std::string name;
};
using WaitingEntry = NumberedName;
using ControlRequest = NumberedName;
using ControlHolder = NumberedName;
struct ShareEntry {
  uint64_t number = 0;
  std::string label;
};

struct BgListEntry {
  std::string name;   // catalogue key
  std::string label;  // in the active language
  bool video = false; // animated background
};

struct Monitor {
  std::string name;
  uint32_t width = 0, height = 0;
};
struct ShareableWindow {
  std::string title;
  uint64_t handle = 0;
  std::string app;  // program name, may be empty
};

struct ControlOffer {
  std::string label;
  std::string vnid;
};

// Requested: 0 auto, 1 windows, 2 webrtc, 3 own; active: 0 windows communications,
// 1 windows DSP, 2 WebRTC AEC3, 3 own.
struct EchoStatus {
  std::string details;
  uint8_t active = 0;
  uint8_t requested = 0;
};

// The participant whose PC this PC controls inside the meeting.
struct ControlTarget {
  std::string label;
  std::string note;  // last status text
  uint64_t number = 0;
  bool live = false;  // its picture arrives
};

// Effect statistics of the background effect (absent until it has run).
struct EffectStats {
  std::optional<std::string> gpu_name;
  std::string gpu_reason;
  uint8_t model_kind = 2;  // 0 standard, 1 fast, 2 none
  std::string model_reason;
  double ms_per_frame = 0;
  double fps = 0;
  uint32_t interval = 1;
  double mask_per_s = 0;
  double ms_per_mask = 0;
  double gap_p95_ms = 0;
};
struct CameraTiming {
  double delay_ms = 0;
  double delay_plain_ms = 0;
  double camera_fps = 0;
  double sent_fps = 0;
};

// The meeting as the window sees it in one frame; built by the caller, only read here.
struct MeetView {
  BgChoice background;
  std::string room;
  std::string title;
  std::string connection_text;
  std::string extra_status;
  std::vector<MeetTile> tiles;  // own tile first, then the others in room order
  std::vector<WaitingEntry> waiting;
  std::vector<ChatLine> chat;
  std::vector<std::string> info_lines;
  std::vector<ControlRequest> control_requests;
  std::vector<ControlHolder> control_holders;
  std::vector<ShareEntry> shares;
  std::vector<std::string> typing;
  std::string waiting_text;
  std::vector<std::string> cameras, microphones, speakers;
  std::string camera_in_use;
  std::string microphone_in_use, speaker_in_use;
  std::vector<Monitor> screens;
  std::vector<ShareableWindow> windows;
  std::string camera_line;  // what the camera sends
  std::vector<BgListEntry> backgrounds;
  std::string background_note;
  std::optional<ControlOffer> control_offer;
  std::optional<EchoStatus> echo_status;
  std::optional<ControlTarget> control;
  uint64_t camera_choice = 0, microphone_choice = 0, speaker_choice = 0;
  std::optional<Point> pointer;  // sharer's pointer, fractions of the shared screen
  std::optional<Rect> region;    // region the sender sends instead of the whole screen
  uint32_t unread = 0;
  float microphone_level = 0;  // 0..1
  float noise_floor = 0;       // amplitude, 1 = full scale
  float own_level = 0;
  bool host = false;
  bool connecting = false;
  bool joining = false;      // the meeting is being joined (join notice)
  bool dialog_mode = false;  // the screen shows a dialog frame instead of this window
  bool end_to_end = false;
  bool waiting_room_on = false;
  bool mic_muted = false;
  bool camera_on = false;
  bool sharing = false;
  bool hand_up = false;
  bool control_offered = false;
  bool control_live = false;
  bool request_pending = false;
  bool can_request_control = false;
  bool in_waiting_room = false;
  bool crop_capable = false;
  bool share_frame = true;
  bool noise_gate = false;
  bool gate_open = true;
  bool avatar_on = false;
  AvatarLook avatar_look;
  bool screen_exposed = false;
  bool capture_excluded = false;
  uint8_t path_tone = 2;  // meetwindow::Tone
  uint8_t echo_mode = 0;
  uint8_t video_quality = 0;
  uint8_t noise_gate_level = 0;
  // Background panel extras.
  uint8_t processor_choice = 0;  // 0 auto, 1 graphics card, 2 processor
  uint8_t model_choice = 0;      // 0 standard, 1 fast
  std::optional<EffectStats> effect_stats;
  std::optional<CameraTiming> camera_timing;
};
using MeetWindowInput = MeetView;

// A GUI texture with its pixel size; the loader's handle releases it with the last copy.
struct Texture {
  uintptr_t id = 0;  // toolkit texture id (a GL name)
  uint32_t width = 0, height = 0;
  std::string name;
};
using TextureRef = std::shared_ptr<const Texture>;

struct MeetPictures {
  TextureRef own_camera;
  std::map<uint64_t, TextureRef> cameras;
  std::map<uint64_t, TextureRef> screens;  // own share under the own number
  std::map<std::string, TextureRef> backgrounds;
};

// One control event as JSON object text (the controlled PC's input executor format).
using ControlEvent = std::string;

// Where the last frame drew its parts (screen points): read by tests and automation.
struct DrawnTile {
  uint64_t id = 0;
  bool screen = false;
  Rect rect;                  // the tile
  std::optional<Rect> image;  // where the picture went
  Rect uv{0, 0, 1, 1};        // its texture range (x0 > x1: mirrored)
};
struct MeetLayout {
  std::optional<Rect> top_bar, control_bar, side_bar, bg_panel, centre;
  std::optional<Rect> waiting, toasts, echo, requests, join, settings, share_picker;
  std::vector<DrawnTile> tiles;
  std::vector<std::pair<std::string, Rect>> buttons;  // by fixed id, in drawing order
  std::vector<std::string> texts;                     // every text drawn, in order
};

enum class SidebarTab : uint8_t { Chat = 0, People = 1, Info = 2 };

// The window's lasting UI state, owned by the caller and passed every frame.
struct MeetWindowState {
  // Chat.
  std::string chat_draft;
  bool typing_sent = false;
  bool refocus_chat = false;
  // In-meeting control: events waiting to be handed on, the target of the previous
  // frame and where its picture was drawn.
  std::shared_ptr<meetfern::ControlInput> control;  // made on first use; copies share it
  std::vector<ControlEvent> control_queue;
  std::optional<uint64_t> controlled_id;
  std::optional<Rect> control_rect;
  bool control_view_drawn = false;
  // Shared-screen zoom: 1 = whole picture; focus and visible in fractions.
  Point focus{0.5f, 0.5f};
  Rect visible{0, 0, 1, 1};
  float zoom = 1;
  uint8_t focus_mode = 0;  // 0 own pointer, 1 sharer's pointer, 2 fixed
  bool sharp_requested = true;
  // Panels and modes.
  bool side_bar_open = false;
  SidebarTab side_bar_tab = SidebarTab::Chat;
  bool full_size = false;   // the main share alone fills the video area
  bool fullscreen = false;  // the native window is in full screen
  bool pip = false;         // the compact stay-on-top window
  bool compact_auto = false;
  bool minimized_for_share = false;
  bool show_self = true;
  bool settings_open = false;
  bool share_picker_open = false;
  bool bg_panel_open = false;
  bool echo_notice_hidden = false;
  uint8_t share_layout = 0;  // 0 cameras right, 1 cameras below, 2 no strip
  // Processor and model picks of the background panel, applied by the caller.
  std::optional<uint8_t> processor_pick, model_pick;
  // Content heights measured in the previous frame (the panels size to them).
  float top_bar_h = 0, control_bar_h = 0, bg_panel_h = 0, settings_body_h = 0, picker_body_h = 0;
  MeetLayout drawn;
  // The clock for Escape holds and toasts (null: the system clock).
  std::shared_ptr<base::Clock> clock;
};
using MeetWindowUi = MeetWindowState;

// The user's wishes, numbered 0..38 in this order.
namespace act {
struct SetMuted { bool muted; };
struct SetCamera { bool on; };
struct SetSharing { bool on; };
struct RaiseHand { bool raised; };
struct AllowControl { bool on; };
struct Leave {};
struct EndForAll {};
struct MuteAll {};
struct SendChat { std::string text; };
struct Typing { bool on; };
struct Admit { uint64_t number; };
struct Deny { uint64_t number; };
struct AdmitAll {};
struct SetWaitingRoom { bool on; };
struct MuteParticipant { uint64_t number; };
struct Kick { uint64_t number; };
struct ControlNow { std::string vnid, name; };
struct CopyInvitation {};
struct ChooseCamera { uint64_t index; };
struct ChooseMicrophone { uint64_t index; };
struct ChooseSpeaker { uint64_t index; };
struct RescanDevices {};
struct ShareScreen { uint64_t index; };
struct ShareWindow { uint64_t handle; };
struct SetShareFrame { bool shown; };
struct SetNoiseGate { bool on; uint8_t level; };
struct SetEchoMode { uint8_t mode; };
struct SetVideoQuality { uint8_t quality; };
struct SetAvatar { bool on; };
struct SetAvatarLook { AvatarLook look; };
struct ChooseBackground { BgChoice choice; };
struct RequestControl {};
struct RequestControlOf { uint64_t number; };
struct AnswerControl { uint64_t number; bool allow; };
struct RevokeControl { std::optional<uint64_t> number; };
struct ControlInput { std::vector<ControlEvent> events; };
struct StopControlling {};
struct SendClipboard {};
struct SetFullscreen { bool on; };
}  // namespace act

using MeetUiAction =
    std::variant<act::SetMuted, act::SetCamera, act::SetSharing, act::RaiseHand, act::AllowControl, act::Leave,
                 act::EndForAll, act::MuteAll, act::SendChat, act::Typing, act::Admit, act::Deny, act::AdmitAll,
                 act::SetWaitingRoom, act::MuteParticipant, act::Kick, act::ControlNow, act::CopyInvitation,
                 act::ChooseCamera, act::ChooseMicrophone, act::ChooseSpeaker, act::RescanDevices,
                 act::ShareScreen, act::ShareWindow, act::SetShareFrame, act::SetNoiseGate, act::SetEchoMode,
                 act::SetVideoQuality, act::SetAvatar, act::SetAvatarLook, act::ChooseBackground,
                 act::RequestControl, act::RequestControlOf, act::AnswerControl, act::RevokeControl,
                 act::ControlInput, act::StopControlling, act::SendClipboard, act::SetFullscreen>;
using MeetWindowAction = MeetUiAction;
using MeetActions = std::vector<MeetUiAction>;

}  // namespace meetwindow
