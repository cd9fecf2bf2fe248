// The running meeting: connecting on a worker (signalling link and audio), the
// record the GUI thread keeps while the meeting runs, and its small settings files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "meet/signal/connection.hpp"
#include "meet/signal/room.hpp"

namespace meetui {

enum class EchoMode : uint8_t { Auto = 0, Windows = 1, Webrtc = 2, Brenvik = 3 };
std::string_view echo_mode_name(EchoMode m);

std::filesystem::path echo_mode_path();
std::filesystem::path frame_off_path();
std::filesystem::path echo_marker_path();
EchoMode read_echo_mode(const std::filesystem::path& path);
EchoMode migrate_echo_mode();

// The meeting audio engine as the meeting side uses it. The engine itself
// comes with the audio subsystem, which registers its starter.
class MeetAudioEngine {
 public:
  virtual ~MeetAudioEngine() = default;
  virtual std::string mic_name() const = 0;
  virtual std::string speaker_name() const = 0;
  virtual void apply_settings(bool mic_muted, bool gate_on, uint8_t gate_strength) = 0;
};
using AudioStarter = std::function<Result<std::unique_ptr<MeetAudioEngine>>(
    const std::optional<std::string>& mic, const std::optional<std::string>& speaker)>;
// Without a registered starter every start fails with "keine Audio-Engine".
void set_audio_starter(AudioStarter s);
Result<std::unique_ptr<MeetAudioEngine>> start_audio(const std::optional<std::string>& mic,
                                                     const std::optional<std::string>& speaker);

struct MeetConnection {
  meetsig::MeetSigLink sig;
  std::unique_ptr<MeetAudioEngine> audio;
  std::string status_text;
  std::string room;
  std::string own_number;
  std::optional<std::string> mic_choice, speaker_choice;
  bool offer_control = false;
  bool e2e = false;
};

struct MeetRuntime {
  std::optional<meetsig::MeetSigLink> sig;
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
};

// Blocking; runs on a worker thread. `key` is the meeting link's key text.
Result<MeetConnection> connect_meeting(std::string_view base, std::string_view room, std::string_view pass,
                                       std::string_view name, std::string_view own_id, bool offer_control,
                                       std::optional<std::string> mic, std::optional<std::string> speaker,
                                       std::optional<std::string> key,
                                       const meetsig::ConnectOptions& opt = {});
MeetRuntime join_room(MeetConnection c);
void switch_audio_devices(MeetRuntime& rt, std::optional<std::string> mic, std::optional<std::string> speaker);
float bg_ms_per_frame();

// Counts the ASCII digits of a PC ID text.
std::size_t digit_count(std::string_view s);

}  // namespace meetui

namespace meetaudio_webrtc {

enum class CancellerKind : uint8_t { WindowsApo, WindowsDsp, Webrtc, Brenvik };
std::string describe_canceller(CancellerKind kind, meetui::EchoMode mode, std::string_view fallback);

}  // namespace meetaudio_webrtc
