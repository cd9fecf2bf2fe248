/*
 * Moves the session's cells and callbacks into the media pipeline's arguments and starts it.
 */
#include "host/screen_pictures.hpp"

#include "host/session_media.hpp"

namespace hostside {

std::shared_ptr<void> start_screen_pictures(ScreenParts p) {
  SessionMediaArgs a;
  a.send = std::move(p.send);
  a.ended = std::move(p.ended);
  a.view_mode = std::move(p.view_mode);
  a.monitor = std::move(p.monitor);
  a.keyframe_wanted = std::move(p.keyframe_wanted);
  a.use_h264 = std::move(p.use_h264);
  a.use_layer = std::move(p.use_layer);
  a.stats = std::move(p.stats);
  a.watch_counter = std::move(p.watch_counter);
  a.capture_rect = std::move(p.capture_rect);
  a.host_state = std::move(p.host_state);
  a.clock = std::move(p.clock);
  // The shared_ptr<void> remembers how to destroy MediaThreads, so holders can drop it without
  // knowing the type.
  return std::make_shared<MediaThreads>(start_session_media(std::move(a)));
}

}  // namespace hostside
