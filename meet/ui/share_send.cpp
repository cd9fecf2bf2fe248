/*
 * Runs the sending side of a screen share, one share_send_step per tick. A tick first places the
 * red frame and the chip, which can end the share; then it encodes at most one captured picture
 * for the screen track, reports the pointer, and finally derives the crop from the viewers' region
 * wishes. The steps keep their timers and last sent values in RunningMeeting and its MeetRuntime,
 * so each limits its own rate however often the tick runs.
 */
#include "meet/ui/share_send.hpp"

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "host/hostbar_chip.hpp"
#include "host/hostbar_thread.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/control/hooks.hpp"
#include "meet/media/share.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/meet_events.hpp"

namespace meetui {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr meetschirm::CropRect kWhole{0, 0, 1, 1};

// std::clamp would pass NaN through, so it is turned into 0 first.
float unit(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

meetschirm::CropRect crop_in_force(const MeetRuntime& rt) {
  const auto& c = rt.share_crop_request;
  return {c[0], c[1], c[2], c[3]};
}

json number_or_null(float v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// May be called without a handle. Clearing the handle is what lets frame_and_chip spawn a new
// frame later.
void close_frame(MeetRuntime& rt) {
  if (rt.share_frame_handle) rt.share_frame_handle->close();
  rt.share_frame_handle.reset();
  rt.share_frame_shown = false;
}

// Red frame and chip area; false when the chip ended the share.
bool frame_and_chip(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (rt.share_chip && hostbar::take_chip_stop_request()) {
    meetschirm::start_share(rt, false, meetschirm::SourceKind::Monitor, 0);
    // The caller must leave the tick on false, because its next steps use rt.share.
    return false;
  }
  const auto& h = hooks_of(rt);
  const auto rect = h.source_rect ? h.source_rect(rt.share->kind, rt.share->target) : std::nullopt;
  // Without a usable source rectangle only the frame goes away; the share itself carries on.
  if (!rect || !meetschirm::rect_usable(*rect)) {
    close_frame(rt);
    return true;
  }
  // Done before the frame setting is checked, so the chip follows the source even with the red
  // frame switched off.
  if (rt.share_chip) rt.share_chip->set_area(hostbar::Rect{rect->x, rect->y, rect->width, rect->height});
  if (!rt.show_share_frame) {
    close_frame(rt);
    return true;
  }
  const std::array<int32_t, 4> area{rect->x, rect->y, rect->width, rect->height};
  const hostbar::Rect hr{rect->x, rect->y, rect->width, rect->height};
  if (rt.share_frame_handle) {
    if (!rt.share_frame_shown || rt.share_frame_rect != area) {
      rt.share_frame_handle->set_area(hr);
      rt.share_frame_shown = true;
      rt.share_frame_rect = area;
    }
  } else if (h.spawn_share_frame) {
    close_frame(rt);
    rt.share_frame_handle = h.spawn_share_frame(*rect);
    // A failed spawn leaves the handle null, so the next tick tries again.
    rt.share_frame_shown = rt.share_frame_handle != nullptr;
    rt.share_frame_rect = area;
  }
  return true;
}

void pictures(RunningMeeting& m, base::Clock::time_point now) {
  MeetRuntime& rt = m.rt;
  if (!rt.share || !rt.share_encoder || now < rt.share_next_pump) return;
  // While video waits to leave, the newest picture stays in the capture's slot for a later
  // tick; a keyframe due or asked for comes with the first picture coded after the wait.
  if (m.rtc && meetrtc::hold_pictures(m.rtc->backlog.get(), m.rtc->screen_tx.backlog())) return;
  auto picture = rt.share->shared->take_picture();
  if (!picture) return;
  // Moved on only when a picture was taken, so an empty slot is polled again next tick; pictures
  // go out at most 20 times a second.
  rt.share_next_pump = now + 50ms;
  // Has to come before encoding, so that this very picture becomes the keyframe.
  if (share_keyframe_due(now - rt.share_started_at, now - rt.share_last_keyframe)) {
    rt.share_encoder->encoder.force_keyframe();
    rt.share_last_keyframe = now;
  }
  auto units = rt.share_encoder->encode_nv12(picture->data);
  if (!units) {
    rt.share_status = i18n::tr_fmt("Kodierer: {}", units.error().text());
  } else {
    for (auto& u : *units)
      if (m.rtc) m.rtc->screen_tx.send(std::move(u.data));
    ++rt.share_pictures;
    // The preview is converted for every second encoded picture only, and its generation rises
    // only when the conversion worked.
    if (rt.share_pictures % 2 == 0 &&
        h264::nv12_to_rgba(picture->data, picture->width, picture->height, picture->width, picture->height,
                           rt.share_preview)) {
      m.share_preview_width = picture->width;
      m.share_preview_height = picture->height;
      ++rt.share_preview_generation;
    }
  }
  // Runs after a failed encode as well, so a capture status that is not empty replaces the
  // encoder's message.
  std::string status = rt.share->shared->get_status();
  if (!status.empty()) rt.share_status = std::move(status);
}

void pointer(RunningMeeting& m, base::Clock::time_point now) {
  MeetRuntime& rt = m.rt;
  ShareSendState& s = m.share;
  if (s.next_pointer_check && now < *s.next_pointer_check) return;
  s.next_pointer_check = now + 100ms;
  const auto pos = s.cursor ? s.cursor(rt.share->kind, rt.share->target)
                            : meetschirm::cursor_in_source(rt.share->kind, rt.share->target);
  // While share_cursor_known is false the last position is ignored, so the next one is sent even
  // if it has not moved.
  const auto last = rt.share_cursor_known ? s.pointer_sent : std::nullopt;
  if (!pos || !pointer_moved(last, pos->first, pos->second)) return;
  if (rt.sig)
    rt.sig->commands.send(meetsig::cmd::Raw{
        json{{"t", "cursor"}, {"x", number_or_null(pos->first)}, {"y", number_or_null(pos->second)}}.dump()});
  s.pointer_sent = pos;
  rt.share_cursor_known = true;
}

void region(RunningMeeting& m, base::Clock::time_point now) {
  MeetRuntime& rt = m.rt;
  // A wish counts for less than 8 s after it arrived, so a viewer has to repeat it to keep the
  // crop.
  std::erase_if(m.region_wishes, [&](const auto& w) { return now - w.second.arrived_at >= 8s; });
  meetschirm::CropRect next = kWhole;
  // During in-meeting control the wishes are kept but ignored, and the whole picture is sent.
  if (!rt.inmeeting_control && !m.region_wishes.empty()) {
    std::vector<meetschirm::CropRect> wishes;
    for (const auto& [peer, w] : m.region_wishes) wishes.push_back({w.x, w.y, w.w, w.h});
    next = combine_wishes(wishes);
  }
  if (!crop_replaces(crop_in_force(rt), next)) return;
  rt.share_crop_request = {next.x, next.y, next.w, next.h};
  meetschirm::set_crop(rt, next);
  if (rt.share_encoder) rt.share_encoder->encoder.force_keyframe();
  // Restarts the periodic keyframe interval, as the crop change has just forced one.
  rt.share_last_keyframe = now;
  if (rt.sig) meetsig::send_region_on(rt.sig->commands, next.x, next.y, next.w, next.h);
}

}  // namespace

// Puts a box around all wishes and returns a square, in fractions of the picture, with 1.24 times
// its longer side. A single wish of 0.4 × 0.3 at (0.2, 0.2) gives s = 0.496 around the centre
// (0.4, 0.35), so x = 0.152 and y = 0.102.
meetschirm::CropRect combine_wishes(const std::vector<meetschirm::CropRect>& wishes) {
  bool any = false;
  float left = 1, top = 1, right = 0, bottom = 0;
  for (const auto& w : wishes) {
    // Written as a negated comparison so that NaN sizes are skipped too.
    if (!(w.w > 0.001f) || !(w.h > 0.001f)) continue;
    any = true;
    left = std::min(left, unit(w.x));
    top = std::min(top, unit(w.y));
    right = std::max(right, unit(w.x + w.w));
    bottom = std::max(bottom, unit(w.y + w.h));
  }
  if (!any) return kWhole;
  const float s = std::min(std::max(std::max(right - left, 0.02f), std::max(bottom - top, 0.02f)) * 1.24f, 1.0f);
  if (s > 0.92f) return kWhole;
  // Shifts the square back inside the picture near an edge instead of shrinking it.
  const float x = std::clamp((left + right) / 2 - s / 2, 0.0f, 1.0f - s);
  const float y = std::clamp((top + bottom) / 2 - s / 2, 0.0f, 1.0f - s);
  return {x, y, s, s};
}

// Small shifts are ignored, since each new crop costs a keyframe and a message; going to or from
// the whole picture always counts.
bool crop_replaces(const meetschirm::CropRect& in_force, const meetschirm::CropRect& next) {
  if (in_force == next) return false;
  return in_force == kWhole || next == kWhole || std::fabs(next.x - in_force.x) > 0.04f ||
         std::fabs(next.y - in_force.y) > 0.04f || std::fabs(next.w - in_force.w) > 0.06f ||
         std::fabs(next.h - in_force.h) > 0.06f;
}

// Once a second while the share is younger than 4 s, then every 10 s. Both durations are cut to
// whole seconds, so an age of 3.9 s still counts as young.
bool share_keyframe_due(base::Clock::duration age, base::Clock::duration since) {
  const auto age_s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  const auto since_s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return age_s < 4 ? since_s >= 1 : since_s >= 10;
}

bool pointer_moved(std::optional<std::pair<float, float>> last, float x, float y) {
  if (!last) return true;
  // A position that is not a number always counts as moved (it goes out as null).
  return !(std::fabs(x - last->first) <= 0.002f) || !(std::fabs(y - last->second) <= 0.002f);
}

void share_send_step(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (!rt.sharing) {
    // The next share thus starts from the whole picture.
    rt.share_crop_request = {0, 0, 1, 1};
    return;
  }
  const auto now = m.clock->now();
  if (rt.share) {
    if (!frame_and_chip(m)) return;
    pictures(m, now);
    pointer(m, now);
  }
  region(m, now);
}

}  // namespace meetui
