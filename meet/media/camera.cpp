/*
 * Switches a participant's own video between camera, avatar and nothing; MeetRuntime holds all the
 * state. Starting opens the camera through the hooks, hands its pictures to a pipeline and waits
 * for that pipeline to name its encoder before the runtime takes both over. Stopping sets stop
 * flags and drops the references without waiting for an end. Camera and avatar exclude each other,
 * so switching to one tears the other down first.
 */
#include "meet/media/camera.hpp"

#include "app/i18n.hpp"
#include "host/host_log.hpp"
#include "host/hostbar.hpp"
#include "base/text_format.hpp"
#include "media/audio/threadprio.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/meet_video.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "meet/control/hooks.hpp"
#include "meet/signal/calls.hpp"

namespace meetui {

using namespace std::chrono_literals;

namespace {

base::Clock& clock_of(const MeetRuntime& rt) {
  const auto& h = hooks_of(rt);
  return h.clock ? *h.clock : *base::system_clock();
}

void announce_video(MeetRuntime& rt, bool muted) {
  if (rt.video_announced && rt.sig) meetsig::send_mute(rt.sig->commands, "video", muted);
}

// Every pipeline this side started holds one count of the raised priority; this gives it back.
void stop_pipe(std::shared_ptr<campipe::PipeState>& pipe) {
  // An empty pointer means no count is held, so a second stop does not lower the priority twice.
  if (!pipe) return;
  pipe->stop = true;
  threadprio::hold_process_priority(false);
  pipe.reset();
}

void stop_camera(MeetRuntime& rt) {
  // The stop flag is set before the handle is dropped, since the flag is reached through the
  // handle.
  if (rt.camera && rt.camera->stop) *rt.camera->stop = true;
  rt.camera.reset();
}

void clear_preview(MeetRuntime& rt) {
  rt.own_preview.clear();
  // The generation moves with every clearing, so a reader that compares numbers notices that the
  // picture is gone.
  ++rt.own_preview_generation;
}

}  // namespace

VideoPreset video_preset(uint8_t quality) {
  switch (quality) {
    case 0: return {640, 360, 15, 300'000};
    case 1: return {960, 540, 24, 700'000};
    default: return {1280, 720, 30, 1'500'000};
  }
}

std::string_view quality_display_name(uint8_t quality) {
  return quality == 0 ? "Niedrig" : quality == 1 ? "Mittel" : "Hoch";
}

// Off clears camera, avatar encoder and preview alike. On leaves a running camera as it is, so a
// new quality or camera id takes effect through restart_camera, which goes through off first.
void start_camera(MeetRuntime& rt, bool on, bool announce) {
  if (!on) {
    stop_pipe(rt.campipe);
    stop_camera(rt);
    rt.avatar_encoder.reset();
    clear_preview(rt);
    rt.camera_on = false;
    if (announce) announce_video(rt, true);
    return;
  }
  // Leaving avatar mode drops its encoder and clears camera_on; both are set up anew below for the
  // camera.
  if (rt.avatar_mode) set_camera_off(rt, false);
  if (rt.camera) return;
  const auto& h = hooks_of(rt);
  const VideoPreset p = video_preset(rt.video_quality);
  bool started = false;
  auto cam = h.open_camera ? h.open_camera(rt.camera_id, p.width, p.height, p.fps)
                           : Result<std::shared_ptr<meetcam::CameraHandle>>(base::fail("keine Kamera"));
  if (!cam) {
    rt.camera_notice = i18n::tr_fmt("Keine Kamera: {}", cam.error().text());
    rt.camera_on = false;
  } else {
    auto pipe = std::make_shared<campipe::PipeState>();
    pipe->fps = p.fps;
    // Raised before the pipeline starts; each later end of this pipe goes through stop_pipe, which
    // gives the count back.
    threadprio::hold_process_priority(true);
    campipe::PipeInputs in;
    in.state = pipe;
    in.camera = (*cam)->latest;
    in.delivered = (*cam)->frames;
    in.packets = rt.camera_packets;
    in.make_encoder = campipe::meeting_encoder_factory();
    in.effects = rt.bg_state;
    in.remote_session = [] { return !hostbar::controller_names().empty(); };
    // The callback keeps its own copy of the backlog pointer and does not reach into rt.
    in.hold = [backlog = rt.video_backlog] { return meetrtc::hold_pictures(backlog.get()); };
    if (h.start_campipe) (void)h.start_campipe(std::move(in));  // a thread that did not start never answers
    auto [reply_tx, reply_rx] = base::channel<std::string>();
    pipe->push(campipe::Configure{std::move(reply_tx), (*cam)->width, (*cam)->height, p.fps, p.bitrate});
    // Bounded wait: with no answer in time, answer is empty and the start counts as failed.
    auto answer = reply_rx.recv_timeout(h.campipe_answer_wait);
    // The pipeline answers with the encoder's name, which it also publishes, or with the failure.
    const bool ok = answer && !answer->empty() && pipe->encoder_name.get() == *answer;
    // An answer that differs from the published encoder name is an error text, which goes into the
    // notice.
    if (!ok) {
      const std::string text = answer ? *answer : std::string("encoder did not answer");
      rt.camera_notice = i18n::tr_fmt("Kein Kodierer: {}", text);
      rt.camera_on = false;
      // Undoes only the local pipe and camera; rt.campipe has not been touched yet.
      stop_pipe(pipe);
      *(*cam)->stop = true;
    } else {
      rt.camera_notice = i18n::tr_fmt("Kamera: {}", *answer);
      rt.camera = std::move(*cam);
      // An earlier pipeline is stopped only now that the new one has answered. The new one already
      // holds its priority count, so the count does not drop to zero in between.
      stop_pipe(rt.campipe);
      rt.campipe = std::move(pipe);
      rt.campipe_preview_seen.reset();
      rt.camera_bitrate = p.bitrate;
      rt.camera_on = true;
      started = true;
    }
  }
  if (announce) announce_video(rt, !started);
}

// Both steps run unannounced, so the other participants see no short mute; only a failed reopening
// is announced. The logged total runs from t0 to t2, the close time from t0 to t1.
void restart_camera(MeetRuntime& rt, std::string_view reason) {
  auto& clock = clock_of(rt);
  const auto t0 = clock.now();
  start_camera(rt, false, false);
  const auto t1 = clock.now();
  start_camera(rt, true, false);
  const auto t2 = clock.now();
  auto ms = [](base::Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const std::string status = rt.camera_on ? std::string("running") : "FAILED - " + rt.camera_notice;
  hostside::log_debug(base::fmt("[camera] reopened ({}, {}) in {} ms (close {} ms): {}", reason,
                                    quality_display_name(rt.video_quality), ms(t2 - t0), ms(t1 - t0), status));
  if (!rt.camera_on) announce_video(rt, true);
}

// Enters or leaves avatar mode. If the avatar encoder cannot be opened, avatar_mode stays false
// and a later call can try again.
void set_camera_off(MeetRuntime& rt, bool avatar) {
  if (avatar == rt.avatar_mode) return;
  if (avatar) {
    stop_pipe(rt.campipe);
    stop_camera(rt);
    if (!rt.avatar_encoder) {
      const auto& h = hooks_of(rt);
      auto enc = h.open_encoder ? h.open_encoder(kAvatarVideo.width, kAvatarVideo.height, kAvatarVideo.fps,
                                                 kAvatarVideo.bitrate)
                                : Result<std::shared_ptr<meetvideo::VideoEncoder>>(base::fail("kein Kodierer"));
      if (!enc) {
        rt.camera_notice = i18n::tr_fmt("Kein Kodierer: {}", enc.error().text());
        // The camera is already stopped: nothing is sent any more, so say so.
        rt.camera_on = false;
        announce_video(rt, true);
        return;
      }
      rt.avatar_encoder = std::move(*enc);
      rt.camera_bitrate = kAvatarVideo.bitrate;
    }
    // camera_on means that video is sent, so it is also true for the avatar.
    rt.camera_on = true;
    rt.avatar_mode = true;
    rt.camera_notice = std::string(i18n::tr_literal("Avatar statt Kamera"));
  } else {
    rt.avatar_mode = false;
    rt.avatar_encoder.reset();
    clear_preview(rt);
    rt.camera_on = false;
    rt.camera_notice.clear();
  }
  announce_video(rt, !avatar);
}

}  // namespace meetui
