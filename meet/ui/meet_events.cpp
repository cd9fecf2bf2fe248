/*
 * Runs a joined meeting one frame at a time: handle_event takes whatever the signalling and media
 * queues hold, turns it into changes of one RunningMeeting and then runs the rate, camera, share
 * and statistics steps on the result. Signalling goes before media, so a track assignment or a
 * departure is known before the pictures and sound of the same tick are handled. The connection is
 * built in a fixed order: the welcome event sends the offer, and the answer to it triggers the
 * publish messages. start_running and wrap_running create the object that all these steps share.
 */
#include "meet/ui/meet_events.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "host/host_log.hpp"
#include "base/overload.hpp"
#include "base/text_format.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/colour_convert.hpp"
#include "meet/control/control.hpp"
#include "meet/control/hooks.hpp"
#include "meet/media/share.hpp"
#include "meet/media/sounds.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/meet_control_side.hpp"

namespace meetui {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace ev = meetsig::ev;

namespace {

// Minimum spacing of honoured keyframe requests, kept separately for camera and screen, so many
// viewers asking together cost one keyframe.
constexpr auto kKeyframeGap = 400ms;

void raw(MeetRuntime& rt, const json& j) {
  if (rt.sig) rt.sig->commands.send(meetsig::cmd::Raw{j.dump()});
}

// The text waits in rt.notices until notice_log, at the start of the next tick, stamps it and
// moves it to rt.log.
void notice(MeetRuntime& rt, std::string text) { rt.notices.emplace_back(0, std::move(text)); }

// Works on a snapshot of the room state; without signalling it yields a default State, so callers
// need no check of their own.
meetsig::State room(const MeetRuntime& rt) { return rt.sig ? meetsig::snapshot_state(rt.sig->state) : meetsig::State{}; }

// Widens to 32 bits before taking the absolute value because 32768 does not fit into int16_t. A
// sample of -32768 gives 1.0, 16384 gives 0.5, and an empty frame gives 0.
float peak_of(const std::vector<int16_t>& samples) {
  int32_t peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
  return static_cast<float>(peak) / 32768.0f;
}

// Only raises the level; the fall comes from the decay at the end of handle_event. Non-finite
// values are refused because infinity would never shrink under that multiplication.
void raise_level(RunningMeeting& m, uint64_t who, float level) {
  float& l = m.levels[who];
  if (std::isfinite(level)) l = std::max(l, level);
}

void stop_share(MeetRuntime& rt) {
  if (rt.sharing) meetschirm::start_share(rt, false, meetschirm::SourceKind::Monitor, 0);
}

// Common end for being rejected, removed or the meeting closing. Setting meeting_over keeps the
// reason in status_text when a disconnect event follows.
void meeting_ends(RunningMeeting& m, const std::string& text) {
  MeetRuntime& rt = m.rt;
  rt.status_text = text;
  m.meeting_over = true;
  end_control(rt, false, 0, false);
  if (m.controlling) stop_controlling(m, false);
  stop_share(rt);
}

void notice_log(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (rt.notices.empty()) return;
  const std::string stamp = local_hhmm(m.clock->wall_now());
  for (auto& n : rt.notices) rt.log.push_back(stamp + " " + n.second);
  rt.notices.clear();
}

// The meeting sounds and the transport play into this meeting's audio engine, and its
// microphone frames go to the transport (again after the devices were switched).
void point_playout(RunningMeeting& m) {
  if (!m.rt.audio) return;
  auto playout = m.rt.audio->playout();
  // The weak pointer remembers the wired playout without keeping it alive. After a device switch
  // it is expired or differs, so the wiring is redone once per playout and not on every tick.
  if (!playout || m.playout_in_use.lock() == playout) return;
  meetklang::set_sink(playout);
  if (m.rtc) meetui::attach_audio(*m.rtc, m.rt.audio.get());
  m.playout_in_use = playout;
}

// The handlers get references into the event so that large texts such as an SDP can be moved out;
// the event is spent afterwards. Kinds without a handler of their own fall to the generic one at
// the end.
void apply(RunningMeeting& m, meetsig::MeetEvent&& e) {
  MeetRuntime& rt = m.rt;
  std::visit(
      base::Overload{
          [&](ev::Willkommen& w) {
            for (const auto& p : w.leute) m.names[p.id] = p.name;
            // The names above are refreshed by every welcome, but the offer goes out once per
            // meeting and only with a transport.
            if (m.offer_sent || !m.rtc) return;
            raw(rt, json{{"t", "offer"}, {"sdp", m.rtc->offer_sdp}});
            m.offer_sent = true;
          },
          [&](ev::Dazu& d) {
            m.names[d.peer.id] = d.peer.name;
            notice(rt, i18n::tr_fmt("{} ist dazugekommen", d.peer.name));
          },
          [&](ev::Weg& w) {
            const uint64_t p = w.peer;
            m.camera_rx.remove(p);
            m.screen_rx.remove(p);
            // Open requests of the departed participant go too, otherwise the user could still
            // answer somebody who is no longer there.
            std::erase_if(rt.control_requests, [&](const auto& r) { return r.first == p; });
            rt.control_request_ids.erase(p);
            m.rtc_requesters.erase(p);
            end_control(rt, true, p, false);
            if (m.viewer_offer && m.viewer_offer->participant == p) m.viewer_offer.reset();
            // The notice text is built from the label before the call, which clears controlling.
            if (m.controlling && m.controlling->participant == p)
              stop_controlling(m, false, i18n::tr_fmt("{} hat das Meeting verlassen", m.controlling->label));
            // The room state has already dropped the participant; its name is the one last seen.
            const auto known = m.names.find(p);
            // Without a recorded name the id is shown, for example "#7" for participant 7.
            std::string name = "#";
            if (known != m.names.end() && !known->second.empty())
              name = known->second;
            else
              name += std::to_string(p);
            notice(rt, i18n::tr_fmt("{} ist gegangen", name));
          },
          [&](ev::SchirmAus& s) {
            // The last picture, the region and the pointer would otherwise outlive the share they
            // belong to.
            m.screen_rx.remove(s.peer);
            m.regions.erase(s.peer);
            m.pointers.erase(s.peer);
          },
          [&](ev::Chat& c) {
            const meetsig::State st = room(rt);
            // Our own message coming back confirms one waiting entry with the same text. Only the
            // first match is removed, so sending "ok" twice needs two echoes. The comparison must
            // come before the text is moved into chat_in; with an own id of 0 nothing counts as
            // ours.
            if (st.ich != 0 && c.von == st.ich) {
              auto it = std::find_if(rt.chat_unconfirmed.begin(), rt.chat_unconfirmed.end(),
                                     [&](const auto& p) { return p.first == c.text; });
              if (it != rt.chat_unconfirmed.end()) rt.chat_unconfirmed.erase(it);
            }
            rt.chat_in.emplace_back(c.von, std::move(c.text));
          },
          [&](ev::Tippt& t) {
            if (t.an)
              m.typing.insert(t.peer);
            else
              m.typing.erase(t.peer);
          },
          [&](ev::ForceMuted& f) {
            if (f.art != "audio") return;
            // The mute has to reach three places: the flag in the runtime, the audio engine, and
            // the transport's own voice flag, which may be absent.
            rt.mic_muted = true;
            if (rt.audio) rt.audio->set_mic_muted(true);
            if (m.rtc && m.rtc->voice_muted) m.rtc->voice_muted->store(true);
            notice(rt, std::string(i18n::tr_literal("Der Gastgeber hat dich stummgeschaltet")));
          },
          [&](ev::Sprecher& s) { m.speaker = s.peer; },
          [&](ev::Fernsteuerung& f) {
            const meetsig::State st = room(rt);
            // Skips our own announcement and one without an id to show.
            if (f.peer == st.ich || f.vnid.empty()) return;
            notice(rt, base::fmt("{} erlaubt Fernsteuerung ({})", participant_label(st, f.peer), f.vnid));
          },
          [&](ev::ControlRequested& r) { on_control_requested(m, r); },
          [&](ev::ControlAnswered& a) { on_control_answered(m, a); },
          [&](ev::FernCtl& f) { on_fern_ctl(m, f); },
          [&](ev::ControlGiveBack&) { on_control_give_back(m); },
          [&](ev::Zeiger& z) { m.pointers[z.peer] = {z.x, z.y}; },
          [&](ev::Bereichswunsch& b) { m.region_wishes[b.peer] = RegionWish{b.x, b.y, b.w, b.h, m.clock->now()}; },
          [&](ev::Bereich& b) {
            m.region_senders.insert(b.peer);
            m.regions[b.peer] = Region{b.x, b.y, b.w, b.h};
          },
          [&](ev::Abgewiesen& a) { meeting_ends(m, a.text); },
          [&](ev::Rausgeworfen& r) { meeting_ends(m, r.text); },
          [&](ev::Beendet& b) { meeting_ends(m, b.text); },
          [&](ev::Spur& s) {
            if (m.rtc && m.rtc->tracks) meetrtc::set_track(*m.rtc->tracks, s.mid, {s.peer, s.display});
          },
          [&](ev::Sdp& s) {
            // Anything but an answer is handed to the transport as an offer from the server. The
            // reply it produces is picked up by take_answer in handle_event, possibly in a later
            // tick.
            if (s.art != "answer") {
              if (m.rtc) m.rtc->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Offer{std::move(s.sdp)}});
              return;
            }
            if (m.rtc) m.rtc->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{std::move(s.sdp)}});
            const std::string voice = m.rtc ? m.rtc->mid_voice : "", camera = m.rtc ? m.rtc->mid_camera : "",
                              screen = m.rtc ? m.rtc->mid_screen : rt.mid_screen;
            // Tracks are announced only once the answer is there. Without a transport the voice
            // and camera ids are empty and the screen id comes from the runtime.
            raw(rt, json{{"t", "publish"}, {"mid", voice}, {"screen", false}});
            raw(rt, json{{"t", "publish"}, {"mid", camera}, {"screen", false}});
            raw(rt, json{{"t", "publish"}, {"mid", screen}, {"screen", true}});
            m.published = true;
            rt.video_announced = true;
            // The video mute state follows the publish messages and is the inverse of camera_on.
            if (rt.sig) meetsig::send_mute(rt.sig->commands, "video", !rt.camera_on);
          },
          [&](ev::FriendError& f) {
            if (f.code == "keine-steuerung" && m.controlling) {
              hostside::log_capture("meeting control: the server reports no control pair (anymore) - control ends");
              stop_controlling(m, false, std::string(i18n::tr_literal("Keine Steuerungsfreigabe (mehr)")));
            }
            // Both codes mean the pending request can no longer succeed. The text at the end is
            // shown for every error code, including those handled here.
            if (f.code == "nicht-steuerbar" || f.code == "kein-teilender") rt.rtc_request_pending = false;
            // Nobody shares: the request reached nobody, so it is no longer open (a new one may be made).
            if (f.code == "kein-teilender") {
              rt.request_pending = false;
              m.request_asked.reset();
            }
            rt.status_text = f.code + ": " + f.text;
          },
          [&](ev::Getrennt& g) {
            if (m.controlling) stop_controlling(m, false);
            stop_share(rt);
            // Control and sharing end in either case, but a reason already set by meeting_ends is
            // not overwritten.
            if (m.meeting_over) return;
            rt.status_text = g.text.empty() ? std::string(i18n::tr_literal("Verbindung beendet"))
                                            : i18n::tr_fmt("Verbindung weg: {}", g.text);
          },
          [&](auto&) {},
      },
      e);
}

void microphone(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (!rt.audio) return;
  // Maps the engine's 0 to 10000 range to 0 to 1, capping larger values; 2500 becomes 0.25.
  const float level = static_cast<float>(std::min<uint32_t>(rt.audio->mic_level(), 10'000)) / 10'000.0f;
  // Smooths the meter: from 0, a constant level of 1.0 gives 0.3, then 0.51, then about 0.66.
  m.own_level = 0.7f * m.own_level + 0.3f * level;
  // Frames are taken even without a transport and then dropped, so they do not pile up in the
  // engine. The peak is read before the frame is moved away.
  while (auto frame = rt.audio->take_mic_frame()) {
    m.own_level = 0.7f * m.own_level + 0.3f * peak_of(*frame);
    if (m.rtc) m.rtc->voice_tx.send(std::move(*frame));
  }
}

// A refused request leaves the stored time alone, so a steady stream of requests still gets
// through once per gap. Requests at 0, 100 and 450 ms pass at 0 and 450.
bool keyframe_allowed(std::optional<base::Clock::time_point>& last, base::Clock::time_point now) {
  if (last && now - *last < kKeyframeGap) return false;
  last = now;
  return true;
}

void media_events(RunningMeeting& m) {
  if (!m.rtc) return;
  MeetRuntime& rt = m.rt;
  while (auto e = m.rtc->events.try_recv()) {
    std::visit(base::Overload{
                   [&](meetrtc::RtcEvent::Connected&) { rt.status_text = std::string(i18n::tr_literal("Ton verbunden")); },
                   [&](meetrtc::RtcEvent::Voice& v) {
                     raise_level(m, v.source, peak_of(v.samples));
                     auto playout = rt.audio ? rt.audio->playout() : nullptr;
                     if (playout)
                       if (auto p = playout->lock()) meetaudio_dsp::Playout::push(**p, v.source, v.samples);
                   },
                   [&](meetrtc::RtcEvent::Level& l) { raise_level(m, l.source, l.level); },
                   [&](meetrtc::RtcEvent::Video& v) {
                     (v.screen ? m.screen_rx : m.camera_rx).decode(v.peer, v.data);
                   },
                   [&](meetrtc::RtcEvent::KeyframeRequest& k) {
                     const auto now = m.clock->now();
                     if (k.screen) {
                       // The return leaves only the handler for this one event; the loop goes on
                       // with the next.
                       if (!keyframe_allowed(m.last_screen_keyframe_request, now)) return;
                       if (rt.share_encoder) rt.share_encoder->encoder.force_keyframe();
                       rt.share_last_keyframe = now;
                     } else {
                       if (!keyframe_allowed(m.last_camera_keyframe_request, now)) return;
                       // The camera track is fed by the pipeline if there is one, else by the
                       // avatar encoder, the same choice handle_event makes for its steps.
                       if (rt.campipe)
                         rt.campipe->push(campipe::Keyframe{});
                       else if (rt.avatar_encoder)
                         rt.avatar_encoder->encoder.force_keyframe();
                     }
                   },
                   [&](meetrtc::RtcEvent::Notice& n) { rt.status_text = std::move(n.text); },
                   [&](meetrtc::RtcEvent::Ended& n) {
                     // An empty text keeps the status shown before, which may already hold the
                     // cause.
                     if (!n.text.empty()) rt.status_text = std::move(n.text);
                   },
               },
               e->v);
  }
}

// The camera pipeline's pictures go out on the transport's camera track.
void forward_camera(RunningMeeting& m) {
  // Drains the queue even without a transport, so encoded pictures do not collect there.
  while (auto p = m.camera_packets_rx.try_recv())
    if (m.rtc) m.rtc->camera_tx.send(std::move(p->data));
}

}  // namespace

std::string local_hhmm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return "00:00";
  char buf[8];
  // The remainders keep both numbers at two digits, so the text fits the buffer; five past nine
  // gives "09:05".
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 24, tm.tm_min % 60);
  return buf;
}

std::unique_ptr<RunningMeeting> wrap_running(MeetRuntime joined, std::optional<meetrtc::MeetRtc> rtc,
                                             std::shared_ptr<base::Clock> clock) {
  // A null clock means the one from the meeting's hooks, else the system clock.
  if (!clock) clock = hooks_of(joined).clock ? hooks_of(joined).clock : base::system_clock();
  auto m = std::make_unique<RunningMeeting>();
  // A transport passed in wins. Otherwise it is taken out of joined before joined moves into rt,
  // so it has a single owner.
  if (!rtc) rtc = std::exchange(joined.rtc, std::nullopt);
  m->rt = std::move(joined);
  m->rtc = std::move(rtc);
  m->clock = std::move(clock);
  // The sending end goes into the runtime for the camera pipeline; forward_camera reads the other
  // end.
  auto [tx, rx] = base::channel<h264::H264Packet>();
  m->rt.camera_packets = std::move(tx);
  m->camera_packets_rx = std::move(rx);
  if (m->rtc) m->rt.video_backlog = m->rtc->backlog;
  // An empty id from the transport must not replace the one already in the runtime.
  if (m->rtc && !m->rtc->mid_screen.empty()) m->rt.mid_screen = m->rtc->mid_screen;
  m->stats.last = m->clock->now();
  return m;
}

// Uses the connection's own transport if it has one, else starts one with a copy of the meeting
// key. A failed start is no failed join: the meeting runs without media and the status text says
// why.
std::unique_ptr<RunningMeeting> start_running(MeetRuntime joined) {
  if (joined.rtc) return wrap_running(std::move(joined), std::nullopt, nullptr);
  std::optional<meete2e::E2eKey> key;
  if (joined.meeting_key) key.emplace(*joined.meeting_key);
  auto rtc = meetrtc::start(std::move(key));
  if (!rtc) {
    joined.status_text = i18n::tr_fmt("Medien: {}", rtc.error().text());
    return wrap_running(std::move(joined), std::nullopt, nullptr);
  }
  return wrap_running(std::move(joined), std::move(*rtc), nullptr);
}

// The order matters: notices of the last tick are logged first, signalling is applied before
// media, and the camera step runs before its packets are forwarded.
void handle_event(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  notice_log(m);
  controlled_step(m);
  picture_watchdog(m);
  grant_review(m);
  point_playout(m);
  if (rt.sig) {
    // Events are collected first and applied afterwards, so those arriving during the work wait
    // for the next tick.
    std::vector<meetsig::MeetEvent> events;
    while (auto e = rt.sig->events.try_recv()) events.push_back(std::move(*e));
    for (auto& e : events) apply(m, std::move(e));
  }
  // A request that was answered (or withdrawn with the share) no longer asks inside the meeting.
  std::erase_if(m.rtc_requesters, [&](uint64_t p) {
    return std::none_of(rt.control_requests.begin(), rt.control_requests.end(),
                        [&](const auto& r) { return r.first == p; });
  });
  if (m.rtc)
    while (auto answer = meetrtc::take_answer(*m.rtc)) raw(rt, json{{"t", "answer"}, {"sdp", *answer}});
  microphone(m);
  media_events(m);
  rates_step(m);
  if (rt.campipe)
    camera_preview_step(m);
  else
    avatar_step(m);
  forward_camera(m);
  share_send_step(m);
  // Decays after this tick's media raised the levels: 1.0 falls to 0.9, then 0.81, and below 0.1
  // after 22 silent ticks.
  for (auto& [who, level] : m.levels) level *= 0.9f;
  stats_step(m);
}

}  // namespace meetui
