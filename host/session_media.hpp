// The picture side of one live host session, as the session start calls it: the
// encoder thread with its capture loop, wired to the session's outgoing messages,
// its shared cells and the host state.
#pragma once

#include <memory>
#include <thread>

#include "base/clock.hpp"
#include "host/capture_loop.hpp"
#include "host/encoder_thread.hpp"

namespace app_core {
struct HostState;
}

namespace hostside {

struct SessionMediaArgs {
  // Queues one encoded message; false once the session is closed. Called from the
  // encoder thread and the capture loop at once, so it must be thread-safe.
  MessageSink send;
  Flag ended;                    // session_stop: set by anyone, also by the media side when it ends
  ByteCell view_mode;            // session_mode, 1 = game mode (SetMode)
  ByteCell monitor;              // requested_monitor (SetMonitor)
  Flag keyframe_wanted;          // keyframe_request (NeedKeyframe, Caps changes)
  Flag use_h264;                 // video_wanted (Caps)
  Flag use_layer;                // layer_wanted (Caps)
  std::shared_ptr<PictureWatch> stats;  // the stale-picture record (Refresh, input gate, media loop)
  // Messages handed to the connection and not yet written: pass the relay writer's
  // backlog. The watchdog acts only while it is at most 2. None: taken as 0.
  WatchCounter watch_counter;
  std::shared_ptr<CaptureRect> capture_rect;  // made when empty; the input gate reads it
  std::shared_ptr<app_core::HostState> host_state;  // status text and send rates
  std::shared_ptr<base::Clock> clock;               // the system clock when empty
  // Seams for tests; the real capture and environment when left alone.
  std::optional<CaptureWorld> world;
  std::optional<EncoderSwitches> switches;
  std::optional<LoopSettings> loop_settings;
};

// The running picture side. Dropping it stops the session's media and joins it.
class MediaThreads {
 public:
  MediaThreads() = default;
  MediaThreads(MediaThreads&&) noexcept = default;
  MediaThreads& operator=(MediaThreads&&) noexcept = default;
  ~MediaThreads();

  const std::shared_ptr<CaptureRect>& capture_rect() const { return rect_; }
  // Sets the end flag and waits for the threads.
  void stop();
  // Waits until the picture side has ended by itself (no screen, channel closed, ended set).
  void join();
  bool running() const { return thread_.joinable(); }

 private:
  friend MediaThreads start_session_media(SessionMediaArgs args);
  Flag ended_;
  std::shared_ptr<CaptureRect> rect_;
  std::jthread thread_;
};

// Starts the "encoder" thread, which starts the capture loop. Missing cells are made
// (so a partial wiring still runs); a thread that cannot start sets `ended`.
MediaThreads start_session_media(SessionMediaArgs args);

}  // namespace hostside
