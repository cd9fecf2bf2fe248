/*
 * Turns the arguments of one session into a running encoder thread and returns a handle that owns
 * it. The end flag is shared between the caller, the thread and the handle: stop() sets it and
 * then joins, while join() only waits.
 */
#include "host/session_media.hpp"

#include "app/host_state.hpp"
#include "app/logs.hpp"
#include "base/thread.hpp"

namespace hostside {

namespace {

// A missing cell is made holding false or 0, so the encoder thread gets a pointer it can read
// without a check.
template <class T>
std::shared_ptr<std::atomic<T>> or_new(std::shared_ptr<std::atomic<T>> p) {
  return p ? std::move(p) : std::make_shared<std::atomic<T>>(T{});
}

}  // namespace

MediaThreads::~MediaThreads() { stop(); }

void MediaThreads::stop() {
  // Set before joining, or the join would wait for an end nobody asked for. A moved-from handle
  // has no flag and no thread, so nothing happens there.
  if (ended_) ended_->store(true);
  join();
}

void MediaThreads::join() {
  if (thread_.joinable()) thread_.join();
}

MediaThreads start_session_media(SessionMediaArgs a) {
  MediaThreads media;
  if (!a.clock) a.clock = base::system_clock();
  EncoderThreadArgs e;
  e.session_stop = or_new(std::move(a.ended));
  e.send = std::move(a.send);
  e.capture_rect = a.capture_rect ? std::move(a.capture_rect) : std::make_shared<CaptureRect>();
  e.requested_monitor = or_new(std::move(a.monitor));
  e.session_mode = or_new(std::move(a.view_mode));
  e.layer_wanted = or_new(std::move(a.use_layer));
  e.keyframe_request = or_new(std::move(a.keyframe_wanted));
  e.video_wanted = or_new(std::move(a.use_h264));
  e.watch = a.stats ? std::move(a.stats) : std::make_shared<PictureWatch>(a.clock->now());
  e.watch_counter = std::move(a.watch_counter);
  // The callbacks hold their own shared pointer, so the host state lives as long as they do.
  if (auto hs = a.host_state) {
    e.set_status = [hs](std::string text) { hs->set_host_status(std::move(text)); };
    e.set_rates = [hs](float pps, float kbps) {
      hs->stats.with([&](app_core::SessionStats& s) {
        s.fps = pps;
        s.kbps = kbps;
      });
    };
  }
  e.switches = a.switches ? *a.switches : EncoderSwitches::from_env();
  e.loop_settings = a.loop_settings ? std::move(*a.loop_settings) : LoopSettings::from_env();
  e.world = a.world ? std::move(*a.world) : CaptureWorld::real();
  e.log = [](std::string_view l) { main::capture_log(l); };
  if (!e.world.log) e.world.log = e.log;
  e.clock = a.clock;

  // Copied before e moves into the thread's lambda, which leaves its pointers empty.
  media.ended_ = e.session_stop;
  media.rect_ = e.capture_rect;
  try {
    media.thread_ = base::spawn_named("encoder", [e = std::move(e)]() mutable { encoder_thread(std::move(e)); });
  } catch (const std::exception& ex) {
    main::capture_log(std::string("encoder thread does not start: ") + ex.what());
    // Tells the other holders of the flag that no picture will come; thread_ stays empty, so
    // join() returns at once.
    media.ended_->store(true);
  }
  return media;
}

}  // namespace hostside
