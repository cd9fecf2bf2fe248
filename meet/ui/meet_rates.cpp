/*
 * Every 3 seconds this code turns the transport's capacity estimate into a camera and a screen bit
 * rate, and once a second it turns running byte counters into displayed rates. rates_step splits
 * the estimate, lets quality_check move the camera level, and then adjusts encoders only where
 * rate_changed sees a large enough difference. stats_step supplies the encode time that the next
 * quality check reads, so the two steps are coupled through RunningMeeting::rates. The arithmetic
 * is kept in functions without access to the meeting; the step functions apply its results.
 */
#include "meet/ui/meet_rates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/host_log.hpp"
#include "base/text_format.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/meet_video.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "meet/control/hooks.hpp"
#include "meet/media/camera.hpp"
#include "meet/ui/meet_events.hpp"

namespace meetui {

using namespace std::chrono_literals;

namespace {

// Bit/s. These stand in for both sides when there is no estimate, and for a side that is switched
// off when there is one.
constexpr uint32_t kFixedCamera = 700'000, kFixedScreen = 1'500'000;
constexpr uint32_t kAvatarFps = 20, kShareFps = 20;

// The negated comparison also sends NaN to the lower bound. Both bounds are tested before the cast
// because converting an out-of-range double to an integer is undefined.
uint32_t clamp_rate(double v, uint32_t lo, uint32_t hi) {
  if (!(v >= lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<uint32_t>(v);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::isfinite(v) ? v : 0.0);
  return buf;
}

double seconds(base::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// (now - before) * 8 / d / 1000, kept as 32-bit.
uint32_t kbps(uint64_t now, uint64_t before, double d) {
  // Both counters become doubles before the subtraction, so a counter that fell gives a negative
  // value, reported as 0, instead of wrapping to a huge one.
  const double v = (static_cast<double>(now) - static_cast<double>(before)) * 8.0 / d / 1000.0;
  if (!(v > 0)) return 0;
  if (v >= 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<uint32_t>(v);
}

}  // namespace

const CameraLevel& camera_level(uint8_t level) {
  // The table is static, so callers may keep the returned reference for as long as they like.
  static const CameraLevel levels[3] = {
      {640, 360, 15, 120'000, 300'000, "Niedrig"},
      {960, 540, 24, 350'000, 700'000, "Mittel"},
      {1280, 720, 30, 800'000, 1'500'000, "Hoch"},
  };
  return levels[level > 2 ? 2 : level];
}

// Budgets 85 % of the estimate minus 64,000 bit/s. An estimate of 1,000,000 leaves 786,000: with
// camera and screen on, the camera gets about 235,800 and the screen about 550,200; with the
// camera alone it gets all 786,000. The check value is the camera's share before any level bounds,
// and 0 tells quality_check that no estimate exists.
RateSplit split_rates(uint64_t estimate, bool camera_on, bool sharing) {
  if (estimate == 0) return {kFixedCamera, kFixedScreen, 0};
  const double share = std::min(0.85 * static_cast<double>(estimate), 4'294'967'295.0);
  // Below an estimate of about 75,300 the remainder would be negative; it becomes 0 and the lower
  // bounds in clamp_rate decide the rates.
  const double s = std::max(0.0, std::floor(share) - 64'000.0);
  RateSplit r{kFixedCamera, kFixedScreen, kFixedCamera};
  if (camera_on && sharing) {
    r.camera = clamp_rate(std::floor(0.3 * s), 150'000, 1'500'000);
    r.screen = clamp_rate(std::floor(0.7 * s), 300'000, 2'500'000);
    r.check = r.camera;
  } else if (camera_on) {
    r.camera = clamp_rate(s, 150'000, 1'500'000);
    r.check = r.camera;
  } else if (sharing) {
    r.screen = clamp_rate(s, 300'000, 2'500'000);
  }
  return r;
}

// The difference is measured against the last rate, so it is not symmetric: 1,000,000 to 700,000
// is 0.30 and does not count, while 700,000 back to 1,000,000 is about 0.43 and does.
bool rate_changed(uint32_t last, uint32_t next) {
  const double base = last == 0 ? 1.0 : static_cast<double>(last);
  return std::fabs(static_cast<double>(last) - static_cast<double>(next)) / base >= 0.34;
}

std::optional<QualityStep> quality_check(QualityMemory& mem, const QualityInput& in) {
  // Only every second call runs a check, starting with the second; n then numbers the checks that
  // ran, and all hold-off values count in those numbers.
  const bool runs = mem.checks % 2 == 1;
  ++mem.checks;
  if (!runs) return std::nullopt;
  const uint64_t n = mem.checks / 2;
  const uint8_t level = in.level > 2 ? 2 : in.level;
  const CameraLevel& l = camera_level(level);
  const double frame_ms = 1000.0 / l.fps;
  // Share of one frame's time spent on encoding and background work: 20 ms plus 10 ms at 30 fps is
  // 30 of 33.3 ms, a load of 0.9.
  const double load = (static_cast<double>(in.encode_ms) + static_cast<double>(in.background_ms)) / frame_ms;
  mem.overload = load > 0.6 ? mem.overload + 1 : 0;
  const uint32_t a = in.check_rate;

  uint8_t target = level;
  if (load > 0.6) {
    target = level == 2 ? 1 : 0;
  } else if (a == 0) {
    // Without an estimate only the processor load may move the level.
    return std::nullopt;
  } else if (level == 0) {
    // The one automatic step up; a step to level 2 is never taken (the split caps the
    // camera rate below what it would need), so level 2 comes only from the setting.
    const bool up = a >= 120'000 && load < 0.3 && load * 3.6 < 0.45 && a >= 840'000 && n >= mem.up_not_before;
    target = up ? 1 : 0;
  } else if (level == 1) {
    if (a < 350'000) target = 0;
  } else if (a < 800'000) {
    target = 1;
  }

  if (target < level) {
    const uint32_t step_rate = level == 2 ? 800'000 : 350'000;
    // A low rate steps down at once, but load alone needs two overloaded checks in a row, so a
    // single spike does not restart the camera.
    if (!((a != 0 && a < step_rate) || mem.overload > 1)) return std::nullopt;
    uint64_t hold = 10;
    // Repeated drops lengthen the wait before the next step up: steps down less than 100 checks
    // apart hold for 10, 20, 40 and then 50 checks. A longer quiet spell starts again at 10.
    if (mem.stepped_down && n - mem.last_down < 100) hold = std::min<uint64_t>(mem.hold_off * 2, 50);
    mem.stepped_down = true;
    mem.last_down = n;
    mem.hold_off = hold;
    mem.up_not_before = n + hold;
  }
  if (target == level) return std::nullopt;

  const uint64_t left = mem.up_not_before > n ? mem.up_not_before - n : 0;
  QualityStep step;
  step.from = level;
  step.to = target;
  step.line = base::fmt(
      "video quality auto: {} -> {} (line {} kbit/s, cpu {} % = encode {} ms + background {} ms of {} ms; next step "
      "up in >= {} checks)",
      l.name, camera_level(target).name, a / 1000, fixed(load * 100.0, 0),
      fixed(in.encode_ms, 1), fixed(in.background_ms, 1), fixed(frame_ms, 1), left);
  return step;
}

void rates_step(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  const auto now = m.clock->now();
  // The time is recorded before any work, so an early return below still waits the full 3 seconds.
  if (m.rates.last_split && now - *m.rates.last_split < 3s) return;
  m.rates.last_split = now;

  const meetrtc::RtcStats st = m.rtc && m.rtc->stats ? meetrtc::read_stats(*m.rtc->stats) : meetrtc::RtcStats{};
  RateSplit split = split_rates(st.bandbreite, rt.camera_on, rt.sharing);
  const bool camera_in_use = rt.camera != nullptr;

  // Automatic steps apply only to a real camera picture with the quality setting at 0; any other
  // setting leaves the level alone.
  if (camera_in_use && !rt.avatar_mode && rt.video_quality_setting == 0) {
    QualityInput in{rt.video_quality, split.check, m.rates.encode_ms, bg_ms_per_frame(rt.bg_state)};
    if (auto step = quality_check(m.rates.quality, in)) {
      hostside::log_debug("[camera] " + step->line);
      rt.log.push_back(step->line);
      rt.video_quality = step->to;
      restart_camera(rt, "level");
      // The encoders are left for the next split, so no rate computed for the old level is applied
      // to the restarted camera.
      return;
    }
  }

  const auto& h = hooks_of(rt);
  if (camera_in_use && !rt.avatar_mode) {
    const CameraLevel& l = camera_level(rt.video_quality);
    // Done after the quality check, which must see the unclamped share. At level 2 a share of
    // 150,000 is raised to 800,000 here, which would hide the shortage from it.
    split.camera = std::clamp(split.camera, l.least, l.most);
  }
  if (camera_in_use && rt.campipe) {
    if (rate_changed(rt.camera_bitrate, split.camera)) {
      const CameraLevel& l = camera_level(rt.video_quality);
      rt.campipe->push(campipe::Configure{{}, rt.camera->width, rt.camera->height, l.fps, split.camera});
      // This is the base of the next rate_changed call, so it moves only when a new rate was
      // really handed over.
      rt.camera_bitrate = split.camera;
    }
  } else if (rt.avatar_encoder && rate_changed(rt.camera_bitrate, split.camera) && h.open_encoder) {
    // On failure the old encoder and the old rate both stay, so the next split compares against
    // the same rate and tries again.
    if (auto enc = h.open_encoder(avatar::kWidth, avatar::kHeight, kAvatarFps, split.camera)) {
      rt.avatar_encoder = std::move(*enc);
      rt.camera_bitrate = split.camera;
    }
  }
  if (rt.share_encoder && rt.share && rate_changed(rt.screen_bitrate, split.screen) && h.open_encoder) {
    if (auto enc = h.open_encoder(rt.share->width, rt.share->height, kShareFps, split.screen)) {
      rt.share_encoder = std::move(*enc);
      rt.screen_bitrate = split.screen;
    }
  }
}

void camera_preview_step(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (!rt.campipe) return;
  const uint64_t count = rt.campipe->previews.load();
  if (!rt.campipe_preview_seen || *rt.campipe_preview_seen != count) {
    // Noted even if no picture comes back, so the slot is not asked again until the counter moves.
    rt.campipe_preview_seen = count;
    if (auto p = rt.campipe->preview.get()) {
      rt.own_preview = std::move(p->rgba);
      m.preview_width = p->width;
      m.preview_height = p->height;
      ++rt.own_preview_generation;
    }
  }
  if (rt.camera && rt.camera->error) {
    std::optional<std::string> text = rt.camera->error->get();
    // An empty text never erases an earlier notice.
    if (text && !text->empty() && *text != rt.camera_notice) rt.camera_notice = std::move(*text);
  }
}

void stats_step(RunningMeeting& m) {
  const auto now = m.clock->now();
  // The first call only sets the start of the measuring span.
  if (!m.stats.last) {
    m.stats.last = now;
    return;
  }
  if (now - *m.stats.last < 1s) return;
  // At least 1 here, so the divisions below cannot hit zero. Using the real span keeps late ticks
  // correct: 250,000 bytes in 2 s are 1000 kbit/s.
  const double d = seconds(now - *m.stats.last);
  const meetrtc::RtcStats st = m.rtc && m.rtc->stats ? meetrtc::read_stats(*m.rtc->stats) : meetrtc::RtcStats{};
  m.stats.send_kbps = kbps(st.bytes_raus, m.stats.bytes_out, d);
  m.stats.recv_kbps = kbps(st.bytes_rein, m.stats.bytes_in, d);
  m.stats.bytes_out = st.bytes_raus;
  m.stats.bytes_in = st.bytes_rein;
  if (auto& pipe = m.rt.campipe) {
    std::string status = pipe->status.get();
    if (!status.empty() && status != m.rt.camera_notice) m.rt.camera_notice = std::move(status);
    const uint64_t bytes = pipe->bytes_sent.load(), pictures = pipe->frames_sent.load();
    // The counter holds tenths of a millisecond, so 37 becomes 3.7 ms; rates_step passes the value
    // to quality_check.
    m.rates.encode_ms = static_cast<float>(pipe->encode_ms_x10.load()) / 10.0f;
    m.stats.camera_kbps = static_cast<float>((static_cast<double>(bytes) - static_cast<double>(m.stats.camera_bytes)) *
                                             8.0 / d / 1000.0);
    m.stats.camera_fps =
        static_cast<float>((static_cast<double>(pictures) - static_cast<double>(m.stats.camera_pictures)) / d);
    m.stats.camera_bytes = bytes;
    m.stats.camera_pictures = pictures;
  }
  m.stats.last = now;
}

}  // namespace meetui
