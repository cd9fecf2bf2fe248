// The two tasks of the direct path: probing (finds a working address and watches
// it) and receiving (reassembles, asks for lost chunks, judges the loss).
#pragma once

#include <memory>

#include "net/p2p_endpoint.hpp"

namespace p2p {

// The two tasks of one side, started on the global runtime (main::runtime()).
// `state` may be empty (nothing is shown then).
void probe_loop(EndpointPtr ep, std::shared_ptr<app_core::HostState> state);
// Viewer: reassembled Video messages go to `sink`; host: `sink` is empty and what
// is reassembled is dropped.
void receive_loop(EndpointPtr ep, std::shared_ptr<PictureSink> sink, std::shared_ptr<app_core::HostState> state);

}  // namespace p2p
