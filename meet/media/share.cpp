/*
 * Starts and stops the screen share of a running meeting. A start spawns the capture thread, opens
 * an encoder of the size that thread reports, stores both in the runtime and then tells the others
 * and puts up frame and chip. A stop only flags the capture thread and parks it in share_stopping,
 * where the next start waits a short while for its end. Failures leave sharing false and a text in
 * share_status.
 */
#include "meet/media/share.hpp"

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "host/host_log.hpp"
#include "host/hostbar_chip.hpp"
#include "host/hostbar_thread.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/control/hooks.hpp"
#include "meet/signal/calls.hpp"
#include "security/meet_ticket.hpp"

namespace meetschirm {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Without signalling the message is dropped, so sharing also works outside a meeting.
void queue_raw(meetui::MeetRuntime& rt, const json& j) {
  if (rt.sig) rt.sig->commands.send(meetsig::cmd::Raw{j.dump()});
}

void close_frame(meetui::MeetRuntime& rt) {
  if (rt.share_frame_handle) rt.share_frame_handle->close();
  rt.share_frame_handle.reset();
  rt.share_frame_shown = false;
}

// Resets everything a share left in the runtime and can run when no share is active; the closing
// message goes out in that case too.
void stop_share(meetui::MeetRuntime& rt) {
  if (rt.share) {
    rt.share->shared->stop = true;
    rt.share_stopping.reset();
    // The capture is kept, not joined, so that start_share can look at its ended flag later.
    rt.share_stopping = std::move(rt.share);
    rt.share.reset();
  }
  rt.share_encoder.reset();
  rt.sharing = false;
  rt.share_peer_times.clear();
  rt.share_crop_request = {0, 0, 1, 1};
  rt.share_cursor_known = false;
  close_frame(rt);
  if (rt.share_chip) rt.share_chip->close();
  rt.share_chip.reset();
  rt.share_preview.clear();
  ++rt.share_preview_generation;
  rt.share_status.clear();
  std::vector<meetcontrol::Grant> withdrawn;
  {
    // The lock covers only the sorting of the list; tickets are removed and messages sent after it
    // is released.
    std::lock_guard lk(rt.grants->mu);
    std::vector<meetcontrol::Grant> kept;
    // Live grants stay. The others are moved to withdrawn, where their text and participant are
    // still needed below.
    for (auto& g : rt.grants->list) (g.live ? kept : withdrawn).push_back(std::move(g));
    rt.grants->list = std::move(kept);
  }
  for (const auto& g : withdrawn) {
    meetticket::remove(g.text);
    if (rt.sig) meetsig::send_control_revoke(rt.sig->commands, g.participant);
  }
  rt.control_requests.clear();
  rt.control_request_ids.clear();
  queue_raw(rt, json{{"t", "screen"}, {"on", false}});
}

}  // namespace

void start_share(meetui::MeetRuntime& rt, bool on, SourceKind kind, uint64_t target) {
  if (!on) {
    stop_share(rt);
    return;
  }
  const auto& h = meetui::hooks_of(rt);
  auto& clock = h.clock ? *h.clock : *base::system_clock();
  // Gives the old capture thread up to 500 ms to end, checking every 5 ms, so that two captures do
  // not normally overlap. A thread that takes longer is logged and the new start goes on.
  if (!rt.share && rt.share_stopping) {
    auto old = std::move(*rt.share_stopping);
    rt.share_stopping.reset();
    const auto until = clock.now() + 500ms;
    while (!old.shared->ended.load() && clock.now() < until) clock.sleep_for(5ms);
    if (!old.shared->ended.load())
      hostside::log_capture("meeting share: previous capture thread still running - starting anyway");
  }
  auto cap = spawn_capture(kind, target, h.capture, h.share_answer_wait);
  if (!cap) {
    rt.share_status = i18n::tr_fmt("Kein Bildschirm: {}", cap.error().text());
    rt.sharing = false;
    return;
  }
  auto enc = h.open_encoder ? h.open_encoder(cap->width, cap->height, kShareFps, kShareBitrate)
                            : Result<std::shared_ptr<meetvideo::VideoEncoder>>(base::fail("kein Kodierer"));
  if (!enc) {
    // The capture thread is already running at this point, so a missing encoder has to stop it.
    cap->shared->stop = true;
    rt.share_status = i18n::tr_fmt("Kein Kodierer: {}", enc.error().text());
    rt.sharing = false;
    return;
  }
  rt.share_status = "Teile ";
  rt.share_status += cap->description;
  // If a share is still active here, the move assignment stops its capture thread.
  rt.share = std::move(*cap);
  rt.share_encoder = std::move(*enc);
  rt.screen_bitrate = kShareBitrate;
  rt.sharing = true;
  rt.share_pictures = 0;
  const auto now = clock.now();
  rt.share_started_at = now;
  // Dated a minute back, so a shorter keyframe interval measured from it has already passed.
  rt.share_last_keyframe = now - 60s;
  rt.share_next_pump = now;
  rt.share_peer_times.clear();
  rt.share_crop_request = {0, 0, 1, 1};
  rt.share_cursor_known = false;

  queue_raw(rt, json{{"t", "publish"}, {"mid", rt.mid_screen}, {"screen", true}});
  queue_raw(rt, json{{"t", "screen"}, {"on", true}});
  // Announces the full picture, matching the crop request reset above.
  if (rt.sig) meetsig::send_region_on(rt.sig->commands, 0, 0, 1, 1);

  close_frame(rt);
  const auto rect = h.source_rect ? h.source_rect(kind, target) : std::nullopt;
  // One check for both uses: without a usable rectangle there is no frame, and the chip gets no
  // area.
  const bool valid = rect && rect_usable(*rect);
  if (valid && rt.show_share_frame && h.spawn_share_frame) {
    rt.share_frame_handle = h.spawn_share_frame(*rect);
    rt.share_frame_shown = true;
    rt.share_frame_rect = {rect->x, rect->y, rect->width, rect->height};
  }

  hostbar::set_chip_texts(std::string(i18n::tr_literal("Du teilst deinen Bildschirm")),
                          std::string(i18n::tr_literal("Beenden")));
  // Clears a stop request left over from an earlier share before the new chip starts.
  hostbar::clear_chip_stop_request();
  auto chip = std::make_shared<hostbar::ShareChip>();
  if (valid) chip->set_area(hostbar::Rect{rect->x, rect->y, rect->width, rect->height});
  if (h.start_chip) h.start_chip(chip, kind == SourceKind::Window);
  if (rt.share_chip) rt.share_chip->close();
  rt.share_chip = std::move(chip);
}

// Runs start_share and turns its outcome into a text; the fixed sentence covers a failure that
// left no status.
std::optional<std::string> share_refused_notice(meetui::MeetRuntime& rt, bool on, SourceKind kind, uint64_t target) {
  start_share(rt, on, kind, target);
  if (!on || rt.sharing) return std::nullopt;
  if (!rt.share_status.empty()) return rt.share_status;
  return std::string(i18n::tr_literal("Bildschirm lässt sich nicht teilen"));
}

void set_crop(meetui::MeetRuntime& rt, const CropRect& crop) {
  if (rt.share) rt.share->shared->set_crop(crop);
}

}  // namespace meetschirm
