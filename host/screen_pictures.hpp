// The picture side of a real screen session, started from plain cells so that the
// session start does not need the media pipeline's headers.
#pragma once

#include <memory>

#include "host/capture_loop.hpp"

namespace app_core {
struct HostState;
}

namespace hostside {

struct ScreenParts {
  MessageSink send;
  Flag ended, keyframe_wanted, use_h264, use_layer;
  ByteCell view_mode, monitor;
  std::shared_ptr<PictureWatch> stats;
  WatchCounter watch_counter;
  std::shared_ptr<CaptureRect> capture_rect;
  std::shared_ptr<app_core::HostState> host_state;
  std::shared_ptr<base::Clock> clock;
};

// Starts capture and encoder; dropping the handle stops them and waits for them.
std::shared_ptr<void> start_screen_pictures(ScreenParts parts);

}  // namespace hostside
