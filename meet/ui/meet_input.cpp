/*
 * Turns the state of the running meeting into the input and the textures that the meeting window
 * draws in one frame. build_input is the centre: it first brings the texture caches in MeetScreen
 * up to date through upload_pictures, then fills the input from the signalling state, the media
 * state and those caches, and last hands out the textures. The caches outlive the frame and carry
 * a generation number, so an unchanged picture costs no new upload. The window's answers travel
 * the other way in apply_background_picks, which passes its picks on to the background effect.
 */
#include "meet/ui/meet_input.hpp"

#include <cmath>
#include <cstdio>

#include "app/state_files.hpp"
#include "app/i18n.hpp"
#include "base/files.hpp"
#include "host/hostbar_registry.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/worker.hpp"
#include "meet/control/control.hpp"
#include "meet/media/share_capture.hpp"
#include "meet/rtc/types.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/texture.hpp"

namespace app_meetrun {

using namespace std::chrono_literals;
namespace mw = meetwindow;
using app_meet::CountedTexture;
using app_meet::MeetScreen;

namespace {

// A level must lie above this value, not on it, for a tile to count as speaking; the own tile and
// the others share it.
constexpr float kSpeakingLevel = 0.06f;

// Keeps one texture per participant whose picture the receiver holds; uploads a changed counter only.
void sync_textures(std::map<uint64_t, CountedTexture>& cache, const meetvideo::VideoReceiver& rx, const char* prefix) {
  // A picture without a counter counts as generation 0, so it is uploaded once and then kept until
  // a counter other than 0 appears.
  for (const auto& [number, picture] : rx.pictures) {
    auto c = rx.counts.find(number);
    uint64_t counter = c == rx.counts.end() ? 0 : c->second;
    auto it = cache.find(number);
    if (it != cache.end() && it->second.generation == counter && it->second.texture) continue;
    auto tex = mw::load_texture(prefix + std::to_string(number), picture.rgba, picture.width, picture.height);
    // After a failed upload the old texture and its old generation stay in the cache, so the
    // mismatch makes the next call try again.
    if (!tex) continue;
    cache[number] = CountedTexture{counter, std::move(tex)};
  }
  // Drops the textures of participants whose picture the receiver no longer holds. build_input
  // lists shares from this cache, so a leftover entry would show as a share that has ended. The
  // iterator is taken from erase because the erased one is invalid.
  for (auto it = cache.begin(); it != cache.end();) {
    it = rx.pictures.count(it->first) ? std::next(it) : cache.erase(it);
  }
}

// The single-picture counterpart of sync_textures. An empty picture or a zero side clears the
// slot, which makes the preview vanish; a failed upload leaves the earlier texture in place and is
// tried again on the next call.
void sync_own(std::optional<CountedTexture>& slot, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h,
              uint64_t generation, const char* name) {
  if (rgba.empty() || w == 0 || h == 0) {
    slot.reset();
    return;
  }
  if (slot && slot->generation == generation) return;
  auto tex = mw::load_texture(name, rgba, w, h);
  if (!tex) return;
  slot = CountedTexture{generation, std::move(tex)};
}

// Returns the line shown beside the background choice, or an empty string when there is nothing to
// say. Avatar mode is tested before the camera, so its note wins when both apply.
std::string background_note(const MeetScreen& s, const meetui::RunningMeeting& m, const mw::BgChoice& c) {
  if (c.kind < 1 || c.kind > 3) return {};
  if (m.rt.avatar_mode) return std::string(i18n::tr("bg.avatar"));
  if (!m.rt.camera_on) return std::string(i18n::tr("bg.camera_off"));
  (void)s;
  bool lowered = false;
  // The worker pointer is read under the state's mutex. The lock ends with this block, before
  // bg_ms_per_frame gets the same state.
  if (m.rt.bg_state) {
    std::lock_guard lk(m.rt.bg_state->mu);
    lowered = m.rt.bg_state->worker && m.rt.bg_state->worker->lowered.load();
  }
  float ms = meetui::bg_ms_per_frame(m.rt.bg_state);
  // Without a measured time there is no cost to name, but a lowered worker is still reported.
  if (!lowered && ms <= 0) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", double(ms));
  std::string t(i18n::tr(lowered ? "bg.lowered" : "bg.cost"));
  // Puts the time where the translated text has its "{}": 12.34 ms goes in as "12.3". A
  // translation without the placeholder is shown unchanged.
  if (auto at = t.find("{}"); at != std::string::npos) t.replace(at, 2, buf);
  return t;
}

}  // namespace

std::string own_tile_name(const std::string& own_name, const std::string& device_name) {
  // A name made of blanks alone trims to nothing and gives way to the device name too.
  std::string n(base::trim(own_name));
  return n.empty() ? device_name : n;
}

std::string camera_line(uint32_t width, uint32_t height, float fps, uint32_t kbps, uint32_t limit_bps) {
  // NaN, infinite and negative rates become 0, so the line never prints "nan" or a minus sign.
  float f = std::isfinite(fps) ? std::max(0.0f, fps) : 0.0f;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%u×%u · %.0f fps · %u kbit/s (max %u)", width, height, double(f), kbps,
                limit_bps / 1000);
  return buf;
}

// Counts the messages past the chat_seen mark: with 5 seen and 8 present the result is 3. While
// the chat tab is open the mark moves up to n, so this call changes the screen state.
uint32_t unread_count(MeetScreen& s, uint64_t n) {
  if (s.ui.side_bar_open && s.ui.side_bar_tab == mw::SidebarTab::Chat) {
    s.chat_seen = n;
    return 0;
  }
  // A mark beyond the present size would make the unsigned subtraction wrap to a huge count.
  if (s.chat_seen > n) return 0;
  return uint32_t(std::min<uint64_t>(n - s.chat_seen, UINT32_MAX));
}

std::vector<mw::ChatLine> chat_lines(const MeetScreen& s, const meetsig::State& st, app_meet::Instant now) {
  std::vector<mw::ChatLine> out;
  if (!s.meeting) return out;
  const auto& rt = s.meeting->rt;
  for (const auto& [from, text] : rt.chat_in) {
    mw::ChatLine l;
    // Number 0 gets no label, so such a line has an empty sender.
    l.sender = from != 0 ? meetui::participant_label(st, from) : std::string();
    l.text = text;
    l.from = from;
    l.own = from == st.ich;
    l.state = mw::DeliveryState::Delivered;
    out.push_back(std::move(l));
  }
  for (const auto& [text, sent] : rt.chat_unconfirmed) {
    mw::ChatLine l;
    l.sender = meetui::participant_label(st, st.ich);
    l.text = text;
    l.from = st.ich;
    l.own = true;
    // A pending line turns to not delivered once 8 s have passed: at 7.9 s it is still sending, at
    // 8.0 s no longer. It stays in the list either way until it leaves chat_unconfirmed.
    l.state = now - sent >= 8s ? mw::DeliveryState::NotDelivered : mw::DeliveryState::Sending;
    out.push_back(std::move(l));
  }
  return out;
}

void upload_pictures(MeetScreen& s) {
  if (!s.meeting) return;
  auto& m = *s.meeting;
  sync_own(s.preview_texture, m.rt.own_preview, m.preview_width, m.preview_height, m.rt.own_preview_generation,
           "meeteigen");
  sync_textures(s.camera_textures, m.camera_rx, "meetcam");
  sync_textures(s.screen_textures, m.screen_rx, "meetschirm");
  sync_own(s.screen_preview_texture, m.rt.share_preview, m.share_preview_width, m.share_preview_height,
           m.rt.share_preview_generation, "meeteigenschirm");
}

void refresh_background_thumbnails(MeetScreen& s, ImGuiContext* ctx, const std::vector<mw::BgListEntry>& entries) {
  (void)ctx;
  // Read before the pictures are loaded, so a choice made during the loop leaves an older number
  // behind and causes another rebuild on the next call.
  uint64_t generation = bgeffect::catalog::choice_generation();
  if (s.background_thumbs_generation == generation) return;
  std::map<std::string, mw::TextureRef> fresh;
  for (const auto& e : entries) {
    auto picture = bgeffect::catalog::cached_image(e.name);
    if (!picture || !picture->rgba) continue;
    if (auto tex = mw::load_texture("bg-" + e.name, *picture->rgba, picture->width, picture->height))
      fresh[e.name] = std::move(tex);
  }
  // The whole map is replaced, so thumbnails of entries no longer in the list go with it.
  s.background_thumbs = std::move(fresh);
  s.background_thumbs_generation = generation;
}

void background_settings(mw::MeetWindowInput& in) {
  in.processor_choice = uint8_t(bgeffect::processor_choice());
  in.model_choice = uint8_t(bgeffect::model_choice());
  // Cleared first so that an input that already held figures doesn't keep them when the effect has
  // none.
  in.effect_stats.reset();
  if (auto st = bgeffect::current_stats()) {
    mw::EffectStats e;
    e.gpu_name = st->adapter;
    e.gpu_reason = st->gpu_error;
    e.model_kind = st->kind;
    e.model_reason = st->model_failure;
    e.ms_per_frame = st->compose_ms;
    e.fps = st->output_fps;
    e.interval = st->every;
    e.mask_per_s = st->masks_per_s;
    e.ms_per_mask = st->net_ms;
    e.gap_p95_ms = st->gap_p95_ms;
    in.effect_stats = e;
  }
  // The camera pipeline's own record: what its pictures take from capture to sending.
  in.camera_timing.reset();
  const campipe::PipeStats t = campipe::pipe_stats();
  if (t.latency_ms > 0 || t.latency_plain_ms > 0 || t.camera_fps > 0)
    in.camera_timing = mw::CameraTiming{t.latency_ms, t.latency_plain_ms, t.camera_fps, t.sent_fps};
}

void apply_background_picks(mw::MeetWindowState& ui) {
  // The worker reads both settings for every picture, so a pick takes effect with the next one.
  if (auto p = std::exchange(ui.processor_pick, std::nullopt); p && *p <= 2)
    bgeffect::set_processor_choice(bgeffect::BgProcessor(*p));
  if (auto m = std::exchange(ui.model_pick, std::nullopt); m && *m <= 1)
    bgeffect::set_model_choice(bgeffect::BgModelChoice(*m));
}

BuiltInput build_input(app_core::App& app, MeetScreen& s, ImGuiContext* ctx, const meet::MyMeeting& info,
                       const meetsig::State& st) {
  BuiltInput b;
  if (!s.meeting) return b;
  auto& m = *s.meeting;
  auto& rt = m.rt;
  const app_meet::Instant now = app.now();
  // Must come first: the list of shares and the picture set below are both read from the texture
  // caches this call updates.
  upload_pictures(s);
  mw::MeetWindowInput& in = b.input;

  in.background = bgeffect::catalog::load_state();
  in.room = st.raum.empty() ? info.id : st.raum;
  in.title = st.titel.empty() ? info.titel : st.titel;
  meetrtc::RtcStats rs;
  if (m.rtc && m.rtc->stats) rs = meetrtc::read_stats(*m.rtc->stats);
  bool direct = rs.verbunden;
  in.connection_text = direct ? std::string("direkt verbunden")
                              : std::string(st.verbunden ? i18n::tr_literal("Medien verbinden …")
                                                         : i18n::tr_literal("verbinde …"));
  uint64_t kbps = uint64_t(m.stats.send_kbps) + m.stats.recv_kbps;
  if (kbps != 0) in.extra_status = std::to_string(kbps) + " kbit/s";

  // Tiles: the own one, then the room's people in order.
  mw::MeetTile own;
  own.name = own_tile_name(s.own_name, main::device_name());
  own.number = st.ich;
  own.muted = rt.mic_muted;
  own.camera_off = !rt.camera_on;
  own.hand = s.hand_up;
  // The test for 0 keeps an unset host number from matching an own number that is also still 0.
  own.host = st.gastgeber != 0 && st.gastgeber == st.ich;
  own.is_self = true;
  own.speaking = m.own_level > kSpeakingLevel && !rt.mic_muted;
  in.tiles.push_back(std::move(own));
  for (const auto& p : st.leute) {
    // The server's list names this participant too; it has the own tile already.
    if (st.ich != 0 && p.id == st.ich) continue;
    mw::MeetTile t;
    t.name = p.name;
    t.vnid = p.vnid;
    t.number = p.id;
    t.muted = p.ton_aus;
    t.camera_off = p.bild_aus;
    t.hand = p.hand;
    t.host = st.gastgeber != 0 && st.gastgeber == p.id;
    t.controllable = p.steuerbar;
    auto lv = m.levels.find(p.id);
    // Either sign is enough: being named as the current speaker, or a level above the threshold.
    t.speaking = (m.speaker && *m.speaker == p.id) || (lv != m.levels.end() && lv->second > kSpeakingLevel);
    in.tiles.push_back(std::move(t));
  }
  for (const auto& [n, name] : st.wartende) in.waiting.push_back({n, name});

  in.chat = chat_lines(s, st, now);
  // Takes the size of the received chat only, so own lines still waiting for confirmation are
  // never unread.
  in.unread = unread_count(s, rt.chat_in.size());

  in.info_lines = rt.log;
  for (const std::string* t : {&rt.status_text, &rt.camera_notice, &rt.share_status})
    if (!t->empty()) in.info_lines.push_back(*t);
  in.info_lines.push_back(i18n::tr_fmt("Ton: {} raus / {} rein · Bild: {} raus / {} rein",
                                       std::to_string(rs.gesendet), std::to_string(rs.empfangen),
                                       std::to_string(rs.bild_gesendet), std::to_string(rs.bild_empfangen)));
  if (rt.sharing)
    in.info_lines.push_back(i18n::tr_fmt("Bildschirm geteilt: {} Bilder gesendet", std::to_string(rt.share_pictures)));
  in.info_lines.push_back("Meine Nummer: " + rt.own_number);

  for (const auto& [n, name] : rt.control_requests) in.control_requests.push_back({n, name});
  for (const auto& [n, label] : meetui::control_holders(rt)) in.control_holders.push_back({n, label});
  for (uint64_t t : m.typing) in.typing.push_back(meetui::participant_label(st, t));
  if (st.im_warteraum) in.waiting_text = rt.status_text;
  in.cameras = s.cameras;
  in.microphones = s.microphones;
  in.speakers = s.speakers;
  if (rt.camera) in.camera_in_use = rt.camera_id.value_or(std::string());
  if (rt.audio) {
    in.microphone_in_use = rt.audio->mic_name();
    in.speaker_in_use = rt.audio->speaker_name();
    // The level is capped at 10000 and scaled to 0..1, so 2500 becomes 0.25.
    in.microphone_level = float(std::min<uint32_t>(rt.audio->mic_level(), 10000)) / 10000.0f;
  }
  in.screens = s.share_screens;
  in.windows = s.share_windows;
  // In avatar mode the line stays empty even with a running camera. A negative rate is raised to 0
  // before the cast, since converting it to unsigned would be undefined.
  if (rt.camera && !rt.avatar_mode)
    in.camera_line = camera_line(m.preview_width, m.preview_height, m.stats.camera_fps,
                                 uint32_t(std::max(0.0f, m.stats.camera_kbps)), rt.camera_bitrate);
  for (auto& e : meetui::background_choices()) in.backgrounds.push_back({e.id, e.label, e.video});
  in.background_note = background_note(s, m, in.background);
  background_settings(in);
  if (m.viewer_offer)
    in.control_offer = mw::ControlOffer{meetui::participant_label(st, m.viewer_offer->participant), m.viewer_offer->vnid};
  if (m.controlling) {
    mw::ControlTarget c;
    c.label = m.controlling->label;
    c.note = m.controlling->last_status;
    c.number = m.controlling->participant;
    c.live = m.controlling->picture_seen;
    in.control = c;
  }
  in.camera_choice = s.camera_choice;
  in.microphone_choice = s.mic_choice;
  in.speaker_choice = s.speaker_choice;
  in.own_level = m.own_level;
  in.host = st.gastgeber != 0 && st.gastgeber == st.ich;
  in.connecting = !direct;
  in.end_to_end = rt.e2e;
  in.waiting_room_on = st.warteraum_an;
  in.mic_muted = rt.mic_muted;
  in.camera_on = rt.camera_on;
  in.sharing = rt.sharing;
  in.hand_up = s.hand_up;
  in.control_offered = rt.offers_control;
  in.control_live = meetui::control_live(rt);
  in.request_pending = rt.request_pending;
  in.in_waiting_room = st.im_warteraum;
  in.share_frame = rt.show_share_frame;
  in.noise_gate = rt.gate_on;
  in.gate_open = true;
  in.avatar_on = rt.avatar_mode;
  in.avatar_look = mw::AvatarLook::from_bytes(rt.avatar_look);
  // Counts as exposed when a whole monitor is shared, not just a window, or when the host bar
  // lists at least one controller.
  in.screen_exposed = (rt.sharing && rt.share && rt.share->kind == meetschirm::SourceKind::Monitor) ||
                      !hostbar::controller_names().empty();
  in.capture_excluded = s.capture_excluded;
  in.path_tone = direct ? 1 : 2;
  in.echo_mode = uint8_t(rt.echo_mode);
  if (rt.audio)
    if (auto e = rt.audio->echo_status()) in.echo_status = mw::EchoStatus{std::move(e->details), e->active, e->requested};
  in.video_quality = rt.video_quality_setting;
  in.noise_gate_level = rt.gate_strength;

  // Shares: the screen pictures of others, then the own one.
  for (const auto& [n, tex] : s.screen_textures) in.shares.push_back({n, meetui::participant_label(st, n)});
  // The own share is listed only once its preview has a texture, so it can be missing for a while
  // after sharing starts.
  if (rt.sharing && s.screen_preview_texture) in.shares.push_back({st.ich, std::string(i18n::tr_literal("Du"))});
  // Picks the share to show in three steps: the participant being controlled, else the first share
  // that isn't the own one, else the own. With shares 7, 9 and own 3 the choice is 7, or 9 while 9
  // is controlled.
  std::optional<uint64_t> shown;
  if (m.controlling) {
    for (auto& e : in.shares)
      if (e.number == m.controlling->participant) shown = e.number;
  }
  if (!shown) {
    for (auto& e : in.shares)
      if (e.number != st.ich) {
        shown = e.number;
        break;
      }
  }
  if (!shown && !in.shares.empty()) shown = in.shares.front().number;
  // Regions arrive as corner plus size and leave as two corners: x 10, y 20, w 30, h 40 gives 10,
  // 20, 40, 60. For a foreign share the pointer and region come from what that participant sent.
  if (shown && *shown != st.ich) {
    if (auto p = m.pointers.find(*shown); p != m.pointers.end()) in.pointer = mw::Point{p->second.first, p->second.second};
    if (auto r = m.regions.find(*shown); r != m.regions.end())
      in.region = mw::Rect{r->second.x, r->second.y, r->second.x + r->second.w, r->second.y + r->second.h};
    in.crop_capable = m.region_senders.count(*shown) > 0;
  } else if (shown) {
    // For the own share the pointer is looked up locally and the region is the crop that was
    // requested.
    if (rt.share) {
      if (auto c = meetschirm::cursor_in_source(rt.share->kind, rt.share->target)) in.pointer = mw::Point{c->first, c->second};
    }
    const auto& c = rt.share_crop_request;
    in.region = mw::Rect{c[0], c[1], c[0] + c[2], c[1] + c[3]};
    in.crop_capable = true;
  }
  b.shown_share = shown;
  // Control can be asked for as soon as one other participant with a received screen picture is
  // marked controllable or has a vnid. This goes by the receiver's pictures, not by the share
  // being shown.
  for (const auto& [n, pic] : m.screen_rx.pictures) {
    if (n == st.ich) continue;
    for (const auto& p : st.leute)
      if (p.id == n && (p.steuerbar || !p.vnid.empty())) in.can_request_control = true;
  }

  // Pictures.
  if (s.preview_texture) b.pictures.own_camera = s.preview_texture->texture;
  for (const auto& [n, t] : s.camera_textures) b.pictures.cameras[n] = t.texture;
  // Entered before the received screens: emplace keeps an existing entry, so the own preview wins
  // if a received picture carries the own number.
  if (s.screen_preview_texture) b.pictures.screens[st.ich] = s.screen_preview_texture->texture;
  for (const auto& [n, t] : s.screen_textures) b.pictures.screens.emplace(n, t.texture);
  // Needs in.backgrounds, filled further up, as the list of names to load.
  refresh_background_thumbnails(s, ctx, in.backgrounds);
  b.pictures.backgrounds = s.background_thumbs;
  return b;
}

}  // namespace app_meetrun
