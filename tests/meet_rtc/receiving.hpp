// The receive step's surroundings for tests: a real peer pair, the shared records and the
// events the step sends.
#pragma once

#include <optional>

#include "meet/rtc/receive.hpp"
#include "pair.hpp"

namespace rtctest {

struct ReceiveHarness {
  Pair pair;
  meetrtc::SharedStats stats;
  meetrtc::SharedTracks tracks;
  meetrtc::PlayoutSlot playout;
  std::optional<meete2e::E2eKey> key;
  base::Receiver<meetrtc::RtcEvent> events;
  base::Sender<meetrtc::RtcEvent> events_tx;
  meetrtc::ReceiveSide side;

  explicit ReceiveHarness(std::optional<meete2e::E2eKey> k = std::nullopt) : key(std::move(k)) {
    std::tie(events_tx, events) = base::channel<meetrtc::RtcEvent>();
  }
  meetrtc::ReceiveContext context() { return {*pair.client.peer, stats, tracks, playout, key, events_tx}; }
  void receive(const webrtc::MediaData& d) { meetrtc::receive_media(side, context(), d, pair.now); }
  // The transport loop's pass: held voice whose wait is over plays.
  void timeouts() { meetrtc::voice_timeouts(side, context(), pair.now); }
};

}  // namespace rtctest
