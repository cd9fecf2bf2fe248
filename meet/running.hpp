// The running meeting: connecting on a worker (signalling link and audio), the
// record the GUI thread keeps while the meeting runs, and its small settings files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "media/audio/playout.hpp"
#include "media/codec/h264_encoder.hpp"
#include "meet/control/grants.hpp"
#include "meet/control/steuer.hpp"
#include "meet/control/ticket_seal.hpp"
#include "meet/media/share_capture.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "meet/signal/connection.hpp"
#include "meet/signal/room.hpp"

namespace hostbar {
struct ShareFrame;
struct ShareChip;
}  // namespace hostbar
namespace meetvideo {
class VideoEncoder;
}
namespace meetcam {
class CameraHandle;
}
namespace campipe {
struct PipeState;
}
namespace bgeffect {
struct EffectHolder;
}

namespace meetui {

enum class EchoMode : uint8_t { Auto = 0, Windows = 1, Webrtc = 2, Brenvik = 3 };
std::string_view echo_mode_name(EchoMode m);

std::filesystem::path echo_mode_path();
std::filesystem::path frame_off_path();
std::filesystem::path echo_marker_path();
EchoMode read_echo_mode(const std::filesystem::path& path);
EchoMode migrate_echo_mode();

// The engine's echo canceller as it runs: the mode asked for (as `EchoMode`), the canceller
// in use (0 windows communications, 1 windows DSP, 2 WebRTC AEC3, 3 the program's own)
// and the fallback text.
struct EngineEchoStatus {
  std::string details;
  uint8_t active = 3;
  uint8_t requested = 2;
};

// The meeting audio engine as the meeting side uses it. The engine itself
// comes with the audio subsystem, which registers its starter.
class MeetAudioEngine {
 public:
  virtual ~MeetAudioEngine() = default;
  virtual std::string mic_name() const = 0;
  virtual std::string speaker_name() const = 0;
  virtual void apply_settings(bool mic_muted, bool gate_on, uint8_t gate_strength) = 0;
  // What the meeting tick moves each frame; an engine without them moves nothing.
  virtual uint32_t mic_level() const { return 0; }  // 0..10000
  virtual std::optional<std::vector<int16_t>> take_mic_frame() { return std::nullopt; }
  virtual meetaudio_dsp::PlayoutRef playout() const { return {}; }
  virtual void set_mic_muted(bool) {}
  // Where the engine hands its microphone frames from now on (false from it: the receiver
  // is gone, and the frames wait for take_mic_frame again); none: back to take_mic_frame.
  virtual void set_frame_sink(std::function<bool(std::vector<int16_t>)>) {}
  // The canceller selector: 0 auto, 1 windows, 2 the program's own canceller, 3 webrtc.
  virtual void set_canceller(uint8_t) {}
  // None from an engine that does not report its canceller.
  virtual std::optional<EngineEchoStatus> echo_status() const { return std::nullopt; }
};
using AudioStarter = std::function<Result<std::unique_ptr<MeetAudioEngine>>(
    const std::optional<std::string>& mic, const std::optional<std::string>& speaker)>;
// Without a registered starter every start fails with "keine Audio-Engine".
void set_audio_starter(AudioStarter s);
Result<std::unique_ptr<MeetAudioEngine>> start_audio(const std::optional<std::string>& mic,
                                                     const std::optional<std::string>& speaker);

struct MeetConnection {
  meetsig::MeetSigLink sig;
  // None only in connections a caller assembles without a transport.
  std::optional<meetrtc::MeetRtc> rtc;
  std::unique_ptr<MeetAudioEngine> audio;
  std::string status_text;
  std::string room;
  std::string own_number;
  std::optional<std::string> mic_choice, speaker_choice;
  bool offer_control = false;
  bool e2e = false;
  std::optional<meetcontrol::MeetingKey> meeting_key;
};

struct MeetHooks;

// The in-meeting control running on this PC.
struct InMeetingControl {
  std::string id;
  std::chrono::steady_clock::time_point next_check;
  uint64_t participant = 0;
  uint64_t hostbar_session = 0;
  bool region_valid = false;
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool share_started = false;
};

struct MeetRuntime {
  std::optional<meetsig::MeetSigLink> sig;
  // The transport from the connection, until the running meeting takes it over.
  std::optional<meetrtc::MeetRtc> rtc;
  std::unique_ptr<MeetAudioEngine> audio;
  std::string room;
  std::string status_text;
  std::vector<std::string> log;
  std::vector<std::pair<uint8_t, std::string>> notices;
  std::vector<std::pair<uint64_t, std::string>> chat_in;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> chat_unconfirmed;
  std::vector<std::pair<uint64_t, std::string>> control_requests;
  std::string own_number;
  std::optional<std::string> mic_choice, speaker_choice, camera_id;
  bool mic_muted = false;
  bool gate_on = true;
  uint8_t gate_strength = 45;
  EchoMode echo_mode = EchoMode::Webrtc;
  uint8_t video_quality_setting = 0;
  uint8_t video_quality = 1;
  bool show_share_frame = true;
  std::array<float, 4> share_crop_request{0, 0, 1, 1};
  std::array<uint8_t, 7> avatar_look{0, 0, 1, 2, 0, 0, 0};
  bool e2e = false;
  bool offers_control = false;
  uint32_t camera_bitrate = 700'000;
  uint32_t screen_bitrate = 1'500'000;
  // Camera, share and control state start empty; their features give them behaviour.
  bool camera_on = false, avatar_mode = false, video_announced = false, sharing = false;
  uint64_t control_target = 0;
  bool request_pending = false, rtc_request_pending = false;
  std::chrono::steady_clock::time_point joined_at;

  // In-meeting control: grants given by this PC and the control running on it.
  std::optional<meetcontrol::MeetingKey> meeting_key;
  std::shared_ptr<meetcontrol::Grants> grants = std::make_shared<meetcontrol::Grants>();
  std::set<uint64_t> control_request_ids;
  std::optional<InMeetingControl> inmeeting_control;
  std::optional<meetsteuer::ControlInputHandle> control_input;
  std::string control_target_note;
  // Screen share.
  std::optional<meetschirm::ShareCapture> share, share_stopping;
  std::shared_ptr<meetvideo::VideoEncoder> share_encoder;
  std::string share_status;
  std::string mid_screen;
  std::chrono::steady_clock::time_point share_started_at, share_last_keyframe, share_next_pump;
  uint64_t share_pictures = 0;
  std::vector<uint8_t> share_preview;
  uint64_t share_preview_generation = 0;
  std::map<uint64_t, std::pair<std::array<float, 4>, std::chrono::steady_clock::time_point>> share_peer_times;
  bool share_cursor_known = false;
  std::shared_ptr<hostbar::ShareFrame> share_frame_handle;
  bool share_frame_shown = false;
  std::array<int32_t, 4> share_frame_rect{};
  std::shared_ptr<hostbar::ShareChip> share_chip;
  // Own video: camera and its pipeline, or the avatar picture.
  std::shared_ptr<meetcam::CameraHandle> camera;
  std::shared_ptr<campipe::PipeState> campipe;
  std::optional<uint64_t> campipe_preview_seen;
  std::shared_ptr<meetvideo::VideoEncoder> avatar_encoder;
  std::string camera_notice;
  std::vector<uint8_t> own_preview;
  uint64_t own_preview_generation = 0;
  base::Sender<h264::H264Packet> camera_packets;  // into the transport's camera track
  std::shared_ptr<meetrtc::VideoBacklog> video_backlog;  // the transport's, while one runs
  std::shared_ptr<bgeffect::EffectHolder> bg_state;
  // None: this PC's own input, screens, encoders and cameras.
  std::shared_ptr<MeetHooks> hooks;
};

// Blocking; runs on a worker thread. `key` is the meeting link's key text.
Result<MeetConnection> connect_meeting(std::string_view base, std::string_view room, std::string_view pass,
                                       std::string_view name, std::string_view own_id, bool offer_control,
                                       std::optional<std::string> mic, std::optional<std::string> speaker,
                                       std::optional<std::string> key,
                                       const meetsig::ConnectOptions& opt = {});
MeetRuntime join_room(MeetConnection c);
// Voice from the transport goes to the engine's playout; without an engine the slot is emptied.
void attach_audio(meetrtc::MeetRtc& rtc, MeetAudioEngine* audio);
void switch_audio_devices(MeetRuntime& rt, std::optional<std::string> mic, std::optional<std::string> speaker);
// The two halves of a switch, for callers that start the engine elsewhere (the sound
// server may take seconds to answer): false when the choices did not change, else the old
// engine is gone; then the new engine, or why there is none.
bool choose_audio_devices(MeetRuntime& rt, std::optional<std::string> mic, std::optional<std::string> speaker);
void take_audio_engine(MeetRuntime& rt, Result<std::unique_ptr<MeetAudioEngine>> engine);
// The background effect's cost per picture in milliseconds; 0 while no worker runs.
float bg_ms_per_frame(const std::shared_ptr<bgeffect::EffectHolder>& bg_state);

// Counts the ASCII digits of a PC ID text.
std::size_t digit_count(std::string_view s);

}  // namespace meetui

namespace meetaudio_webrtc {

enum class CancellerKind : uint8_t { WindowsApo, WindowsDsp, Webrtc, Brenvik };
std::string describe_canceller(CancellerKind kind, meetui::EchoMode mode, std::string_view fallback);

}  // namespace meetaudio_webrtc
