// Starting the direct path of a session: gather the side's own candidates on the
// endpoint's socket, offer them to the peer over the relay (P2pOffer), then start
// the probing and receiving tasks. Called right after a successful
// P2pEndpoint::open; returns at once, the work runs on the global runtime.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/p2p_endpoint.hpp"

namespace p2p {

// The host session's queue of outgoing encoded messages (sealed and sent over the
// relay by its pipeline); false when the queue is closed.
using EncodedSink = std::function<bool(std::vector<uint8_t>)>;

// Viewer: the offer goes through HostState::send_msg; reassembled pictures go to `pictures`.
void start_viewer_path(EndpointPtr ep, std::shared_ptr<PictureSink> pictures,
                       std::shared_ptr<app_core::HostState> state);
// Host: the encoded offer goes into `outgoing`; `state` gets the path's status text.
void start_host_path(EndpointPtr ep, EncodedSink outgoing, std::shared_ptr<app_core::HostState> state);

// "[\"a\", \"b\"]": the candidate list as it is logged.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace p2p
