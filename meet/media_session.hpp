// A joined meeting with its WebRTC transport, and the signalling glue the meeting
// screens do in the GUI (offer out, server SDP in, answers out, track owners in), for
// the command-line meeting tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/overload.hpp"
#include "net/meetings_api.hpp"
#include "meet/cli_meet.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "meet/running.hpp"

namespace cli_meet {

using meetrtc::RtcEvent;

// The joined meeting with its transport, and the signalling glue the meeting screens do
// in the GUI: offer out, server SDP in, answers out, track owners in.
struct MediaSession {
  std::optional<meetui::MeetRuntime> rt;
  meetrtc::MeetRtc rtc;
  std::string ended;  // the transport's end text once it ended
  bool transport_ended = false, left = false;

  static Result<MediaSession> join(MeetArgs& o, const char* who) {
    if (o.create_title) {
      auto m = meet::create_meeting(*o.create_title, o.key.has_value());
      if (!m) return std::unexpected(m.error());
      o.id = m->id;
      o.pass = m->passwort;
      if (!o.key && !m->e2e.empty()) o.key = m->e2e;
      std::printf("created id=%s pass=%s\n", m->id.c_str(), m->passwort.c_str());
    }
    std::optional<meete2e::E2eKey> key;
    if (o.key) {
      key = meete2e::E2eKey::from_base64url(*o.key);
      if (!key) return base::fail("--key is not a meeting key");
    }
    auto conn = meetui::connect_meeting(meet::relay_base(), o.id, o.pass, o.name, "", false, std::nullopt,
                                        std::nullopt, o.key);
    if (!conn) return std::unexpected(conn.error());
    auto s = attach(meetui::join_room(std::move(*conn)), std::move(key));
    if (s) std::printf("%s joined room=%s e2e=%d\n", who, o.id.c_str(), o.key ? 1 : 0);
    return s;
  }
  // Takes the connection's transport (or starts one) and offers it to the meeting server.
  static Result<MediaSession> attach(meetui::MeetRuntime joined, std::optional<meete2e::E2eKey> key) {
    MediaSession s;
    s.rt.emplace(std::move(joined));
    if (s.rt->rtc) {
      s.rtc = std::move(*std::exchange(s.rt->rtc, std::nullopt));
    } else {
      auto rtc = meetrtc::start(std::move(key));
      if (!rtc) return std::unexpected(rtc.error());
      s.rtc = std::move(*rtc);
    }
    s.rt->mid_screen = s.rtc.mid_screen;
    s.raw({{"t", "offer"}, {"sdp", s.rtc.offer_sdp}});
    return s;
  }
  void raw(const nlohmann::json& j) { rt->sig->commands.send(meetsig::cmd::Raw{j.dump()}); }

  // Signalling and transport events; media events go to `on_media`.
  template <class F>
  void pump(F&& on_media) {
    pump(on_media, [](const meetsig::MeetEvent& e) { std::printf("%s\n", event_line(e).c_str()); });
  }
  // The same; the room events the glue does not take go to `on_event`.
  template <class F, class G>
  void pump(F&& on_media, G&& on_event) {
    while (auto e = rt->sig->events.try_recv()) {
      std::visit(base::Overload{
                     [&](const meetsig::ev::Sdp& s) {
                       if (s.art == "answer") rtc.commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{s.sdp}});
                       if (s.art == "offer") rtc.commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Offer{s.sdp}});
                     },
                     [&](const meetsig::ev::Spur& s) {
                       meetrtc::set_track(*rtc.tracks, s.mid, {s.peer, s.display});
                       std::printf("track mid=%s peer=%llu kind=%s screen=%d\n", s.mid.c_str(),
                                   (unsigned long long)s.peer, s.art.c_str(), s.display ? 1 : 0);
                     },
                     [&](const meetsig::ev::Getrennt& g) {
                       left = true;
                       if (!g.text.empty()) ended = g.text;
                     },
                     [&](const auto& other) { on_event(meetsig::MeetEvent(other)); },
                 },
                 *e);
    }
    while (auto a = meetrtc::take_answer(rtc)) raw({{"t", "answer"}, {"sdp", *a}});
    while (auto e = rtc.events.try_recv()) {
      if (auto* end = std::get_if<RtcEvent::Ended>(&e->v)) {
        transport_ended = true;
        ended = end->text;
        std::printf("ended text=%s\n", end->text.c_str());
      } else if (std::holds_alternative<RtcEvent::Connected>(e->v)) {
        std::printf("connected\n");
      } else if (auto* n = std::get_if<RtcEvent::Notice>(&e->v)) {
        std::printf("notice %s\n", n->text.c_str());
      } else {
        on_media(*e);
      }
    }
  }
  // Stops the transport and leaves the room; waits (at most 3 s) for the signalling's end
  // and for the transport's `Ended`, its last event.
  void leave() {
    rtc.stop->store(true);
    rt->sig->commands.send(meetsig::cmd::Leave{});
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!(left && transport_ended) && std::chrono::steady_clock::now() < end) {
      pump([](const RtcEvent&) {});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace cli_meet
