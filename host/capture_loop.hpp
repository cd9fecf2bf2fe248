// The capture loop of one host session: grabs the screen, decides when a picture goes
// to the viewer, hands it to the encoder thread, and keeps the viewer told about the
// screen (size, monitors, pointer, changed regions, sharp patches, heartbeat). It also
// recovers from a capture that stops delivering and from a picture that stops arriving.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "host/refine_control.hpp"
#include "host/screen_rect.hpp"
#include "host/screen_rows.hpp"
#include "media/capture/capturer.hpp"
#include "media/codec/h264_fallback.hpp"
#include "proto/msg.hpp"

namespace hostside {

// One picture for the encoder thread: NV12 (w*h*3/2 bytes) or packed RGB (w*h*3).
struct EncoderInput {
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  bool nv12 = false;
  // One byte per 16x16 macroblock, row by row: 1 where the picture equals the one handed
  // over before it. Empty when that is not known.
  std::vector<uint8_t> unchanged;
  // Which state of the sender's picture the pixels hold (0: none it keeps track of); the
  // buffer comes back with it, so only the rows changed since need copying again.
  uint64_t generation = 0;
  // Encoded messages that go out right before this picture (the layer's Damage and what
  // queued behind it), so that picture and region message take one hand-off.
  std::vector<std::vector<uint8_t>> ahead;
};

// The picture channel between capture loop and encoder thread: room for one picture;
// a picture offered while one waits is refused, so the encoder never works on a queue.
class PictureChannel {
 public:
  enum class Wait { Value, Timeout, Closed };
  // False when a picture is waiting or the receiver is gone. A picture the inline encoder
  // takes is encoded on the calling thread before this returns.
  bool try_send(EncoderInput&& in);
  // Pictures the sender may encode itself while the receiver waits with nothing to do: a
  // small change costs less to encode than to wake the receiver for. `take` decides; when
  // it answers true it has encoded the picture, else it leaves it as it was.
  void set_inline(std::function<bool(EncoderInput&)> take);
  // The receiver is done with the picture `recv` gave it (until then nothing is encoded inline).
  void encoded();
  // False while a picture waits (or the receiver is gone): one made now would be refused.
  bool has_room() const;
  // Waits at most `timeout` (real time).
  std::optional<EncoderInput> recv(std::chrono::nanoseconds timeout, Wait* why = nullptr);
  void close_sender();
  void close_receiver();
  bool sender_closed() const;
  // A used picture buffer goes back to the sender, which fills it again instead of
  // making (and zeroing) a new one for every picture.
  void give_back(std::vector<uint8_t>&& buffer, uint64_t generation = 0);
  // The buffer given back last and the generation it holds.
  std::vector<uint8_t> spare(uint64_t* generation = nullptr);
  // The receiver sent the `ahead` messages of a picture; counts such pictures.
  void ahead_sent() { ahead_sent_.fetch_add(1); }
  uint64_t ahead_sent_count() const { return ahead_sent_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<EncoderInput> slot_;
  // Shared, so that the sender takes it out of the lock without copying the function.
  std::shared_ptr<const std::function<bool(EncoderInput&)>> inline_;
  bool busy_ = false;  // a picture is being encoded, by the receiver or inline
  std::vector<uint8_t> spare_;
  uint64_t spare_generation_ = 0;
  bool sender_done_ = false, receiver_done_ = false;
  std::atomic<uint64_t> ahead_sent_{0};
};

// The captured area on the virtual desktop; written by the capture loop, read by input.
class CaptureRect {
 public:
  ScreenRect get() const {
    std::lock_guard lk(mu_);
    return r_;
  }
  void set(ScreenRect r) {
    std::lock_guard lk(mu_);
    r_ = r;
  }

 private:
  mutable std::mutex mu_;
  ScreenRect r_;
};

// The session's stale-picture record. Millisecond fields count from `created` plus one,
// so 0 means "never".
struct PictureWatch {
  explicit PictureWatch(base::Clock::time_point created_at) : created(created_at) {}
  const base::Clock::time_point created;
  std::atomic<uint64_t> last_input_ms{0};     // input gate
  std::atomic<uint64_t> last_delivery_ms{0};  // media loop: picture handed to the connection
  std::atomic<uint64_t> last_capture_ms{0};   // capture loop
  std::atomic<uint64_t> freeze_at_ms{0};      // test hook
  std::atomic<uint32_t> keyframes{0}, rebuilds{0}, refresh_requests{0};
  std::atomic<bool> refresh_requested{false};
  // The session's flag for the viewer's Refresh: the capture loop takes it on its next turn.
  std::shared_ptr<std::atomic<bool>> viewer_refresh;
  std::atomic<bool> frozen{false};  // while set the media loop discards pictures

  uint64_t ms(const base::Clock& clock) const;
};

using Flag = std::shared_ptr<std::atomic<bool>>;
using ByteCell = std::shared_ptr<std::atomic<uint8_t>>;
// Messages handed to the connection and not yet written (the relay writer's backlog).
using WatchCounter = std::shared_ptr<std::atomic<uint64_t>>;
// Queues one encoded session message; false once the session's channel is closed.
using MessageSink = std::function<bool(std::vector<uint8_t>)>;
using LogFn = std::function<void(std::string_view)>;
using CapturerPtr = std::unique_ptr<capture::Capturer>;

// Switches read from the environment once per loop (VN_NOREFINE on every decision).
struct LoopSettings {
  bool no_direct = false;       // VN_NODIREKT
  bool no_still = false;        // VN_NO_STILL
  bool no_idle_repeat = false;  // VN_TEST_NO_IDLE_REPEAT
  std::function<bool()> no_refine;  // VN_NOREFINE; none: never
  static LoopSettings from_env();
};

// The real world the loop talks to; tests put fakes in.
struct CaptureWorld {
  std::function<CapturerPtr(bool use_dxgi, unsigned monitor)> open;  // capture::open_shared
  // Watchdog rebuild: re-opens the backend "on request" and gives a fresh capturer.
  std::function<CapturerPtr(bool use_dxgi, unsigned monitor)> rebuild;
  std::function<std::vector<proto::MonitorInfo>()> monitors;
  std::function<std::vector<std::pair<uint32_t, uint32_t>>(unsigned monitor)> display_modes;
  std::function<void(ScreenRect)> capture_region;  // the host bar's red frame; may be empty
  std::function<size_t(bool use_dxgi, unsigned monitor)> subscribers;  // for the rebuild line
  // The capturer's frame as a graphics-card texture for the direct path; none here.
  std::function<std::optional<GpuFrame>(capture::Capturer&, uint32_t, uint32_t)> gpu_frame;
  LogFn log;  // capture.log

  static CaptureWorld real();
};

struct CaptureLoopArgs {
  std::shared_ptr<PictureChannel> pictures;
  ByteCell requested_monitor, session_mode;
  Flag keyframe_request, video_wanted, layer_wanted, session_stop;
  std::shared_ptr<CaptureRect> capture_rect;
  std::function<void(std::string)> set_status;  // the host status text
  std::function<void(float, float)> set_rates;  // pictures/s, kbit/s (direct path)
  MessageSink send;
  std::shared_ptr<PictureWatch> watch;
  WatchCounter watch_counter;
  std::shared_ptr<H264Fallback> health;
  Flag boost_request, rebuild_request;
  ByteCell video_source;  // 0 nobody, 1 direct path, 2 encoder thread
  bool no_dxgi = false, no_layer = false;
  LoopSettings settings;
  CaptureWorld world;
  std::shared_ptr<base::Clock> clock;
};

// The target picture size: the capture size limited to `cap` in width, even, at least 2.
std::pair<uint32_t, uint32_t> target_size(uint32_t width, uint32_t height, uint32_t cap);

// The loop as an object so that tests can drive single cycles.
class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureLoopArgs args);
  ~CaptureLoop();
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  // Opens the capture and tells the viewer about the screen; false when no screen opens.
  bool start();
  // One cycle; false once the session stops.
  bool cycle();
  // Drops layer state, direct encoder and capturer.
  void finish();

  capture::Capturer* capturer() const { return cap_.get(); }
  bool blocked() const { return blocked_; }
  uint32_t failures() const { return failures_; }
  uint64_t frames_handed_off() const { return handed_off_; }
  bool use_dxgi() const { return use_dxgi_; }

 private:
  using TimePoint = base::Clock::time_point;
  struct Limits {
    uint32_t cap_plain, cap_video, bitrate;
  };
  struct Decision {
    bool video = false;
    uint32_t width = 0, height = 0;
  };

  bool send(const proto::Msg& m);
  // The refine layer's messages: Damage waits to go with the next picture; nothing goes
  // past what waits or rides with a picture still at the encoder.
  bool send_layer(const proto::Msg& m);
  bool layer_in_flight() const;
  void flush_layer();
  void log(std::string_view line);
  void status(std::string text);
  void announce_capture();
  void send_monitor_info();
  Limits limits() const;
  Decision decide(const Limits& l);
  void handle_new_frame(const Limits& l);
  void handle_unchanged(const Limits& l);
  bool layer_refining(const Decision& d) const;
  uint32_t grab_limit_ms(const Limits& l);
  void handle_lost();
  void hand_off(const Decision& d, const Limits& l, bool key, bool boost);
  bool try_direct(const Decision& d, const Limits& l, bool key, bool boost);
  void send_picture(const Decision& d);
  void note_damage();
  bool incremental_nv12(uint32_t width, uint32_t height, std::vector<uint8_t>& out, uint64_t& generation);
  bool no_refine() const;
  void watchdog();
  void watchdog_keyframe(uint64_t now_ms);
  void watchdog_rebuild(uint64_t now_ms);
  void heartbeat();
  void cursor();
  void replace(CapturerPtr c, bool use_dxgi);

  CaptureLoopArgs a_;
  base::Clock& clock_;
  CapturerPtr cap_;
  std::string backend_;
  unsigned monitor_ = 0;
  bool use_dxgi_ = true;
  uint32_t sent_w_ = 0, sent_h_ = 0;
  int32_t sent_x_ = 0, sent_y_ = 0;
  TimePoint last_grab_, last_handoff_, last_new_picture_, session_start_;
  uint32_t failures_ = 0;
  uint64_t grabbed_ = 0, handed_off_ = 0;
  bool blocked_ = false, handed_off_once_ = false, boosted_ = false, layer_complete_ = false;
  bool screenshot_tried_ = false;
  uint64_t last_watch_key_ms_ = 0, last_rebuild_ms_ = 0;
  std::optional<capture::CursorState> last_cursor_;
  TimePoint last_cursor_sent_, last_still_sent_, last_grabber_line_;
  std::optional<bool> reported_blocked_;
  RefineControl refine_;
  DirectPath direct_;
  // The NV12 picture of the captured frame, kept up to date row by row from the damage
  // the capture reports, so that only changed rows are converted.
  std::vector<uint8_t> nv12_;
  uint32_t nv12_w_ = 0, nv12_h_ = 0;
  bool nv12_stale_ = true;
  bool whole_change_ = false;  // the changes since the last conversion cover the picture
  // Per row pair, the columns of `nv12_` its last pictures wrote; one generation per picture.
  RowPairWrites pair_writes_;
  uint64_t generation_ = 0;
  std::vector<capture::DirtyRect> unapplied_;
  // Changes since the last picture the encoder thread took.
  std::vector<capture::DirtyRect> since_sent_;
  bool since_sent_all_ = true;
  // A change the encoder thread refused (it was busy): offered again once it has room,
  // or the screen would show the old picture until the next change.
  bool unsent_change_ = false;
  std::vector<std::vector<uint8_t>> layer_held_;
  uint64_t layer_handed_ = 0;  // pictures handed over with `ahead` messages
  bool started_ = false, finished_ = false;
};

// The thread body: start, cycles until the session stops, finish. Closes the picture
// channel's sending side when it returns, so the encoder thread ends too.
void capture_loop(CaptureLoopArgs args);

}  // namespace hostside
