// The one record every role of a running process shares: the host's texts and
// password, and everything a viewer session publishes for the window that draws it.
// Each field has a lock of its own (Locked) or is an atomic; byte flags are
// relaxed atomics whose readers tolerate a stale value. No code holds two of the
// locks at once, except the headless loop: status, then session_status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/voice_status.hpp"
#include "app/locked.hpp"
#include "base/channel.hpp"
#include "proto/msg.hpp"

namespace xfer {
class FileTransfers;  // the file-transfer state of one session, built by the file transfer
}
namespace layer {
struct Layer;  // the damage and refinement layer of a session picture
}

namespace app_core {

namespace fs = std::filesystem;

// Initial texts of the host's status lines.
inline constexpr std::string_view kStatusStarting = "Starte...";
inline constexpr std::string_view kNoSession = "Keine aktive Sitzung";
inline constexpr std::string_view kServiceHosts = "Der Dienst betreibt den Host - auch am Anmeldebildschirm";

// relay_state values.
enum : uint8_t { kRelayConnecting = 0, kRelayRegistered = 1, kRelayNotConnected = 2 };
// picture_kind values.
enum : uint8_t { kPictureNone = 0, kPictureJpeg = 1, kPictureVideo = 2 };
// picture_state values, as the picture watchdog publishes them.
enum : uint8_t { kPictureFine = 0, kPictureBlocked = 1, kPictureStalled = 2, kPictureLost = 3 };

// One message for a relay connection's writer queue.
struct WsOutgoing {
  enum class Kind : uint8_t { Text, Binary, Ping, Close };
  Kind kind = Kind::Text;
  std::vector<uint8_t> data;
};

// The result of the background update check.
struct UpdateCheck {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  bool available = false;
};

// A viewer asking to connect, shown by the main window's request window. Each
// request gets a new number; the window's answer names it, so an answer given to
// an older request never decides a newer one.
struct IncomingRequest {
  uint64_t number = 0;
  std::string describe;
  std::string code;  // the 4-digit comparison code
  std::string name, email, org_name;
  uint32_t org = 0;
  bool verified = false;
  std::chrono::steady_clock::time_point asked_at{};
  bool unverified = true;
  bool friend_like = false;
  bool password_ok = false;
  bool auto_allow = false;
  bool dialog_showing = false;
};

// The request window's answer: 0 none, 1 allow, 2 decline, for request `number`.
struct RequestAnswer {
  uint64_t number = 0;
  uint8_t answer = 0;
};

// One RGBA picture with the sequence number it was published under.
struct Picture {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
  uint64_t seq = 0;
};

struct VideoPicture {
  uint64_t seq = 0;
  std::shared_ptr<const Picture> picture;
};

struct ScreenSize {
  uint32_t width = 1920, height = 1080;
};

struct RemotePointer {
  int32_t x = 0, y = 0;
  bool visible = false;
};

// One row of the program-wide file-transfer list; a row is identified by (id, incoming).
struct TransferRow {
  std::string name;
  std::string error;  // empty while running and on success, else the reason
  uint64_t size = 0, done = 0;
  uint32_t id = 0;  // the sender's numbering
  bool incoming = false;
  bool finished = false;
  bool operator==(const TransferRow&) const = default;
};

struct SessionStats {
  float fps = 0, kbps = 0, rtt_ms = 0;
};

// Copies of the direct path's counters, written by the viewer's receive task.
struct P2pCounters {
  std::atomic<uint64_t> missing{0}, recovered{0}, requests{0}, given_up{0};
};

// The picture watchdog's record; times are milliseconds since the process start.
struct PictureWatch {
  uint64_t still = 0;  // 0 or 1
  uint64_t blocked_at = 0;
  bool asked = false;
  uint64_t asked_at = 0;
  bool asked_before = false;
  uint64_t last_ask = 0;
  bool hint = false;
  uint64_t hint_at = 0;
  uint64_t last_change = 0;
  uint64_t running_at = 0;
  uint64_t last_message = 0;
  uint64_t last_request = 0;
  uint32_t probes = 0, refreshes = 0, hints = 0;
  bool still_seen = false;
  bool refresh_sent = false;
  uint8_t state = kPictureFine;

  // Flags and counters 0, the four times set to `now_ms`.
  static PictureWatch reset_at(uint64_t now_ms) {
    PictureWatch w;
    w.last_change = w.running_at = w.last_message = w.last_request = now_ms;
    return w;
  }
};

// The main window's UI context, through which the decoder thread asks for a redraw.
struct UiContextHandle {
  std::function<void()> request_repaint;
};

// Frame times of the main window while a session picture is shown.
struct FrameStats {
  std::atomic<uint64_t> sum_us{0};
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> max_us{0};
  void add(uint64_t us);
};

// The viewer's video figures, written by the picture decoder.
struct VideoFigures {
  std::atomic<uint32_t> received{0}, dropped{0}, keyframe_requests{0}, to_decoder{0}, decoded{0}, skipped{0},
      shown{0}, shown_since_poll{0}, queue_max{0};
  std::atomic<uint64_t> queue_len{0};
  std::atomic<uint64_t> wait_us_sum{0}, decode_us_sum{0}, convert_us_sum{0};
  std::atomic<uint32_t> wait_count{0}, wait_us_max{0}, decode_count{0}, decode_us_max{0}, convert_count{0},
      convert_us_max{0};
};

// Assistant answers by request number; the hash is seeded per process.
struct SeededHash {
  uint64_t seed;
  SeededHash();
  size_t operator()(uint32_t v) const noexcept;
};
using AiAnswers = std::unordered_map<uint32_t, std::string, SeededHash>;

// What the entry function fills the record with.
struct HostStateInit {
  std::string relay_url;
  std::string password;
  std::string device_name;
  fs::path download_dir;
  bool updates_disabled = false;
  bool clipboard_enabled = true;
  uint64_t start_ms = 0;  // process time of start-up, for picture_watch
};

struct HostState {
  explicit HostState(HostStateInit init);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // Queues one message for the host of the current viewer session; dropped when
  // no session runs. Key frame requests count either way, input only once queued.
  void send_msg(proto::Msg msg);
  // Replaces viewer_status.
  void set_status(std::string text);
  // Replaces the host's status line.
  void set_host_status(std::string text);

  // Host identity and texts.
  const std::string relay_url;
  Locked<std::string> host_id;
  Locked<std::string> password;
  Locked<std::string> status{std::string(kStatusStarting)};
  Locked<std::string> session_status{std::string(kNoSession)};
  Locked<std::string> device_name;
  std::atomic<uint8_t> relay_state{kRelayConnecting};
  Locked<fs::path> download_dir;
  std::atomic<uint8_t> updates_disabled{0};
  std::atomic<uint8_t> clipboard_enabled{1};
  Locked<std::optional<UpdateCheck>> update_check;
  Locked<std::string> update_status;
  Locked<std::optional<IncomingRequest>> incoming_request;
  std::atomic<uint8_t> request_pending{0};
  // Set by the request window with answer_request; read and reset by the confirmation.
  Locked<RequestAnswer> request_answer;
  // The voice link's report and switches, shared by the sessions and the user interface.
  const std::shared_ptr<audio::VoiceStatus> audio_settings = std::make_shared<audio::VoiceStatus>();

  // Viewer session.
  Locked<std::string> viewer_status;
  Locked<std::string> account_token;
  Locked<std::string> compare_code;
  Locked<std::optional<base::Sender<WsOutgoing>>> relay_sender;
  Locked<std::optional<base::Sender<proto::Msg>>> outgoing;
  Locked<std::optional<std::string>> password_request;
  Locked<std::optional<std::string>> last_error;
  std::atomic<uint8_t> live{0};
  std::atomic<uint8_t> loop_running{0};
  std::atomic<uint8_t> loop_ended{0};
  std::atomic<uint8_t> session_mode{0};  // 0 maintenance, 1 game
  Locked<std::optional<Picture>> picture;
  Locked<VideoPicture> video_picture;
  std::atomic<uint64_t> picture_seq{0};
  std::atomic<uint8_t> picture_kind{kPictureNone};
  Locked<std::shared_ptr<layer::Layer>> overlay_layer;
  Locked<ScreenSize> remote_screen;
  Locked<RemotePointer> remote_pointer;
  Locked<std::vector<proto::MonitorInfo>> monitors;
  std::atomic<uint8_t> active_monitor{0};
  Locked<std::vector<std::pair<uint32_t, uint32_t>>> resolutions;
  Locked<std::optional<std::string>> clipboard_inbox;
  std::atomic<uint32_t> clipboard_count{0};
  Locked<std::vector<TransferRow>> file_list;  // oldest first, at most 41 rows
  Locked<std::shared_ptr<xfer::FileTransfers>> file_transfers;
  Locked<SessionStats> stats;
  std::atomic<uint32_t> path_pictures{0};
  std::atomic<uint64_t> path_bytes{0};
  std::atomic<uint32_t> refine_count{0};
  P2pCounters p2p_counters;
  std::atomic<uint32_t> pending_keyframes{0};
  std::atomic<uint32_t> pending_input{0};
  Locked<PictureWatch> picture_watch;
  std::atomic<uint8_t> picture_state{kPictureFine};
  std::atomic<uint8_t> keyframe_wait{0};
  std::atomic<uint8_t> direct_path{0};
  std::atomic<uint8_t> right_ctrl{0};
  std::atomic<uint32_t> ai_version{0};
  Locked<AiAnswers> ai_answers;
  std::atomic<uint8_t> indicator{0};
  Locked<std::string> decoder_info;
  Locked<std::optional<UiContextHandle>> ui_context;
  std::atomic<uint32_t> decoded_count{0};
  FrameStats frame_stats;
  VideoFigures video;
};

using AppShared = HostState;

std::shared_ptr<HostState> make_host_state(HostStateInit init);

// The request window's answer (1 allow, 2 decline) to the request with `number`.
void answer_request(HostState& shared, uint64_t number, uint8_t answer);
// A new number for the next IncomingRequest.
uint64_t next_request_number();

}  // namespace app_core

namespace main {

// USERPROFILE (else HOME) + Downloads/Ondara, else the configuration folder + files.
std::filesystem::path default_download_dir();
// False when the configuration folder holds an entry "noclip" (file or folder).
bool clipboard_enabled_at_start();
// True when the configuration folder holds "noupdate".
bool updates_disabled_at_start();

}  // namespace main
