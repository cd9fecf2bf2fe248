// Two real stack peers joined in memory on a manual clock: `client` is built like the
// meeting transport (controlling, voice + camera + screen), `remote` answers like the
// meeting server's media side.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/codecs.hpp"
#include "tests/support/webrtc_side.hpp"
#include "webrtc/peer.hpp"

namespace rtctest {

using namespace std::chrono_literals;
using webrtc::Clock;

using testsupport::PeerSide;

// Nothing here moves by itself. `now` is the only clock, stepped by run_for or set by a test, and
// a datagram crosses by a direct handle_input call, so there is no loss or delay.
struct Pair {
  PeerSide client, remote;
  Clock::time_point now = Clock::now();
  std::string mid_voice, mid_camera, mid_screen;
  // The client's events go here instead of `client.events` when set (e.g. the receive step).
  std::function<void(webrtc::PeerEvent&)> on_client_event;

  // Completes offer and answer but carries no datagrams yet, so both sides are still unconnected
  // until connect() runs.
  explicit Pair(std::vector<webrtc::SdpCodec> remote_video = {}) {
    webrtc::PeerConfig cc;
    webrtc::PeerConfig rc;
    rc.role = webrtc::IceRole::Controlled;
    rc.video_codecs = std::move(remote_video);
    client.peer = std::move(*webrtc::Peer::create(cc, now));
    remote.peer = std::move(*webrtc::Peer::create(rc, now));
    client.self = {{10, 9, 0, 1}, 4000};
    remote.self = {{10, 9, 0, 2}, 5000};
    // Done before accept_offer so that the answer can carry this address to the client.
    EXPECT_TRUE(remote.peer->add_local_candidate(remote.self));
    auto cs = client.peer->changes();
    mid_voice = cs.add_media(webrtc::MediaKind::Audio, webrtc::Direction::SendRecv);
    mid_camera = cs.add_media(webrtc::MediaKind::Video, webrtc::Direction::SendRecv);
    mid_screen = cs.add_media(webrtc::MediaKind::Video, webrtc::Direction::SendRecv);
    auto offer = cs.apply();
    // Both descriptions pass through text, so what render_sdp writes must also be readable by
    // parse_sdp.
    auto answer = remote.peer->accept_offer(*webrtc::parse_sdp(webrtc::render_sdp(offer->first)));
    EXPECT_TRUE(answer);
    EXPECT_TRUE(client.peer->accept_answer(offer->second, *webrtc::parse_sdp(webrtc::render_sdp(*answer))));
  }

  // Ends at the first OutTimeout and drops its deadline, since run_for calls handle_timeout on
  // every step anyway.
  void drain(PeerSide& from, PeerSide& to) {
    while (true) {
      auto out = from.peer->poll_output();
      if (std::holds_alternative<webrtc::OutTimeout>(out)) return;
      if (auto* t = std::get_if<webrtc::OutTransmit>(&out)) {
        to.peer->handle_input(t->bytes, from.self, now);
      } else if (&from == &client && on_client_event) {
        on_client_event(std::get<webrtc::PeerEvent>(out));
      } else {
        from.events.push_back(std::get<webrtc::PeerEvent>(out));
      }
    }
  }
  void pump() {
    drain(client, remote);
    drain(remote, client);
    // The second client pass sends what the client produced in reply to the remote's datagrams
    // within the same step.
    drain(client, remote);
  }
  void run_for(std::chrono::milliseconds d) {
    auto end = now + d;
    // Steps are whole 5 ms, so 12 ms advances `now` by 15 ms.
    while (now < end) {
      client.peer->handle_timeout(now);
      remote.peer->handle_timeout(now);
      pump();
      now += 5ms;
    }
  }
  void connect() {
    run_for(2s);
    ASSERT_FALSE(client.all<webrtc::EvConnected>().empty());
    ASSERT_FALSE(remote.all<webrtc::EvConnected>().empty());
  }
};

}  // namespace rtctest
