// One stack peer in an in-memory test call: the peer, its address and the events it gave.
#pragma once

#include <memory>
#include <vector>

#include "webrtc/peer.hpp"

namespace testsupport {

struct PeerSide {
  std::unique_ptr<webrtc::Peer> peer;
  webrtc::Address self;
  std::vector<webrtc::PeerEvent> events;
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
};

}  // namespace testsupport
